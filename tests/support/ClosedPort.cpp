/*
 * Holds the port in steps: start Winsock, make an exclusive socket, bind port 0 on loopback, read
 * back the assigned port. It gives up at the first step that fails and leaves Port at 0. The
 * destructor undoes only the steps that succeeded.
 */
#include "support/ClosedPort.h"

namespace testsupport
{
ClosedPort::ClosedPort()
    : m_bWinsockStarted(false),
      m_sock(INVALID_SOCKET),
      m_nPort(0)
{
    WSADATA wsaData;
    if (WSAStartup(0x0202, &wsaData) != 0)
        return;
    m_bWinsockStarted = true;
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET)
        return;
    // Without it, a socket that asks for SO_REUSEADDR could still bind the
    // port on Windows.
    const BOOL bExclusive = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&bExclusive),
               sizeof(bExclusive));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reports.
    addr.sin_port = 0;
    int nLength = sizeof(addr);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &nLength) != 0)
    {
        closesocket(sock);
        return;
    }
    m_sock = sock;
    m_nPort = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort()
{
    if (m_sock != INVALID_SOCKET)
        closesocket(m_sock);
    if (m_bWinsockStarted)
        WSACleanup();
}
}
