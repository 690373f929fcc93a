// A loopback port where connection attempts go unanswered, for tests of
// connects to a server that cannot be reached (a switched-off machine).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <vector>

namespace testsupport
{
// A listener on the given loopback address that never accepts, with its
// accept queue filled by connects of its own that are never accepted: the
// kernel then drops every further SYN, so a connect to the port neither
// succeeds nor is refused until the system gives up (minutes under Wine).
// Held for as long as the object lives.
class SilentPort
{
public:
    explicit SilentPort(const char* pszAddress = "127.0.0.1");
    ~SilentPort();

    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    // Whether a probe connect went unanswered once the queue was full.
    bool IsSilent() const { return m_bSilent; }
    // The port (host order); 0 if no listener could be made.
    int Port() const { return m_nPort; }

private:
    bool m_bWinsockStarted;
    SOCKET m_sockListen;
    int m_nPort;
    bool m_bSilent;
    // The connects that fill the accept queue.
    std::vector<SOCKET> m_vecFillers;
};
}
