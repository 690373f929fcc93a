#include "support/SilentPort.h"

#include "support/LoopbackPeer.h"

namespace testsupport
{
namespace
{
// How long a probe connect must stay unanswered to count the port as silent;
// an accept queue with room answers a loopback connect at once.
const long kProbeMicroseconds = 500000;
// More than any listen backlog of 0 or 1 lets the kernel queue.
const int kMaxFillers = 8;

// A non-blocking connect to the address; the socket, or INVALID_SOCKET.
SOCKET StartConnect(const sockaddr_in& addr)
{
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET)
        return INVALID_SOCKET;
    u_long nNonBlocking = 1;
    ioctlsocket(sock, FIONBIO, &nNonBlocking);
    if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK)
    {
        closesocket(sock);
        return INVALID_SOCKET;
    }
    return sock;
}

// Whether the connect completed within the probe time.
bool IsAnswered(SOCKET sock)
{
    fd_set setWrite;
    fd_set setError;
    FD_ZERO(&setWrite);
    FD_ZERO(&setError);
    FD_SET(sock, &setWrite);
    FD_SET(sock, &setError);
    timeval tvProbe = {0, kProbeMicroseconds};
    return select(0, NULL, &setWrite, &setError, &tvProbe) > 0;
}
}

SilentPort::SilentPort(const char* pszAddress)
    : m_bWinsockStarted(false),
      m_sockListen(INVALID_SOCKET),
      m_nPort(0),
      m_bSilent(false)
{
    WSADATA wsaData;
    if (WSAStartup(0x0202, &wsaData) != 0)
        return;
    m_bWinsockStarted = true;
    // Backlog 0: the kernel queues one connection (or so) and drops the SYNs
    // of every later one.
    m_sockListen = ListenOnFreePort(ntohl(inet_addr(pszAddress)), 0, &m_nPort, 0);
    if (m_sockListen == INVALID_SOCKET)
        return;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(pszAddress);
    addr.sin_port = htons(static_cast<u_short>(m_nPort));

    // Connect until one goes unanswered: the queue is full from then on.
    for (int i = 0; i < kMaxFillers && !m_bSilent; ++i)
    {
        SOCKET sockConnect = StartConnect(addr);
        if (sockConnect == INVALID_SOCKET)
            return;
        if (IsAnswered(sockConnect))
        {
            m_vecFillers.push_back(sockConnect);
        }
        else
        {
            // Given up again; its SYNs were dropped.
            closesocket(sockConnect);
            m_bSilent = true;
        }
    }
}

SilentPort::~SilentPort()
{
    for (SOCKET sock : m_vecFillers)
        closesocket(sock);
    if (m_sockListen != INVALID_SOCKET)
        closesocket(m_sockListen);
    if (m_bWinsockStarted)
        WSACleanup();
}
}
