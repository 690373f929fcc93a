/*
 * Each client starts Winsock itself and ends it in its destructor after closing, so it needs no
 * other setup. Connect closes any earlier connection, makes a fresh socket and hands it to the
 * ConnectionEnd once connected.
 */
#include "support/LoopbackClient.h"

#include "support/WaitUntil.h"

namespace testsupport
{
LoopbackClient::LoopbackClient(int nReceiveBufferSize)
    : m_nReceiveBufferSize(nReceiveBufferSize)
{
    WSADATA wsaData;
    WSAStartup(0x0202, &wsaData);
}

LoopbackClient::~LoopbackClient()
{
    Close();
    WSACleanup();
}

bool LoopbackClient::Connect(int nPort)
{
    Close();
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET)
        return false;
    // Set before connect, since the receive buffer size bears on the window agreed when the
    // connection opens.
    if (m_nReceiveBufferSize > 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&m_nReceiveBufferSize), sizeof(int));
    // Each Send goes out as it is given, so that a test's pieces reach the
    // server as separate chunks where the server reads them in time.
    const BOOL bNoDelay = TRUE;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(nPort));
    if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        // A socket that failed to connect is closed here and never attached, so IsConnected stays
        // false.
        closesocket(sock);
        return false;
    }
    m_connection.Attach(sock);
    return true;
}

int LoopbackClient::LocalPort() const
{
    sockaddr_in addr = {};
    int nLength = sizeof(addr);
    if (!m_connection.IsOpen() || getsockname(m_connection.Socket(), reinterpret_cast<sockaddr*>(&addr), &nLength) != 0)
        return 0;
    return ntohs(addr.sin_port);
}
}
