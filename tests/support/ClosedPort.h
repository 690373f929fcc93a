// A port on 127.0.0.1 where nothing listens, for tests of connects that must
// be refused.
#pragma once

#include <winsock2.h>
#include <windows.h>

namespace testsupport
{
// Holds a socket bound to a port of the system's choosing that never
// listens, for as long as the object lives: a connect to the port is refused
// at once, and no other socket (of this process or a test running beside it)
// can bind the port meanwhile. A port that a listener merely gave up could be
// taken by such a test before the connect.
class ClosedPort
{
public:
    ClosedPort();
    ~ClosedPort();

    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    bool IsHeld() const { return m_sock != INVALID_SOCKET; }
    // The port (host order); 0 if no port could be held.
    int Port() const { return m_nPort; }

private:
    bool m_bWinsockStarted;
    SOCKET m_sock;
    int m_nPort;
};
}
