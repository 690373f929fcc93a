/*
 * Plays the test's server side. The constructor starts Winsock and listens on a loopback port the
 * system chooses, and Accept waits for one connection and hands the accepted socket to a
 * ConnectionEnd that reads it. The destructor closes the connection, then the listener, then ends
 * Winsock. ListenOnFreePort takes the address and backlog as arguments.
 */
#include "support/LoopbackPeer.h"

#include "support/WaitUntil.h"

#include <ws2tcpip.h>

namespace testsupport
{
SOCKET ListenOnFreePort(u_long nAddress, int nReceiveBufferSize, int* pnPort, int nBacklog)
{
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET)
        return INVALID_SOCKET;
    // Accepted sockets inherit SO_RCVBUF from the listener, so it is set before listen.
    if (nReceiveBufferSize > 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nReceiveBufferSize), sizeof(int));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(nAddress);
    addr.sin_port = 0;
    int nLength = sizeof(addr);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(sock, nBacklog) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &nLength) != 0)
    {
        closesocket(sock);
        return INVALID_SOCKET;
    }
    *pnPort = ntohs(addr.sin_port);
    return sock;
}

LoopbackPeer::LoopbackPeer(int nReceiveBufferSize)
    : m_sockListen(INVALID_SOCKET), m_nPort(0)
{
    WSADATA wsaData;
    if (WSAStartup(0x0202, &wsaData) == 0)
        m_sockListen = ListenOnFreePort(INADDR_LOOPBACK, nReceiveBufferSize, &m_nPort);
}

LoopbackPeer::~LoopbackPeer()
{
    CloseConnection();
    CloseListener();
    WSACleanup();
}

bool LoopbackPeer::Accept(DWORD dwTimeoutMilliseconds)
{
    if (m_sockListen == INVALID_SOCKET)
        return false;
    fd_set setRead;
    FD_ZERO(&setRead);
    FD_SET(m_sockListen, &setRead);
    timeval tvTimeout;
    tvTimeout.tv_sec = static_cast<long>(dwTimeoutMilliseconds / 1000);
    // The wait is split into whole seconds and microseconds; for example, 2500 ms gives 2 s and
    // 500000 µs.
    tvTimeout.tv_usec = static_cast<long>((dwTimeoutMilliseconds % 1000) * 1000);
    // Anything other than one ready socket, whether a timeout (0) or an error (-1), counts as no
    // connection.
    if (select(0, &setRead, NULL, NULL, &tvTimeout) != 1)
        return false;
    SOCKET sock = accept(m_sockListen, NULL, NULL);
    if (sock == INVALID_SOCKET)
        return false;
    // Each Send goes out as it is given, so that a test's pieces reach the
    // client as separate chunks rather than merged.
    const BOOL bNoDelay = TRUE;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
    m_connection.Attach(sock);
    return true;
}

int LoopbackPeer::RemotePort() const
{
    sockaddr_in addr = {};
    int nLength = sizeof(addr);
    if (!m_connection.IsOpen() ||
        getpeername(m_connection.Socket(), reinterpret_cast<sockaddr*>(&addr), &nLength) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

void LoopbackPeer::CloseListener()
{
    if (m_sockListen != INVALID_SOCKET)
    {
        closesocket(m_sockListen);
        m_sockListen = INVALID_SOCKET;
    }
}
}
