// One end of a TCP connection that a test holds: it reads what arrives on a
// thread of its own, sends bytes, and closes gracefully or abortively. The
// loopback peer and the loopback client each hold one.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <string>

namespace testsupport
{
class ConnectionEnd
{
public:
    ConnectionEnd();
    // Closes the connection.
    ~ConnectionEnd();

    ConnectionEnd(const ConnectionEnd&) = delete;
    ConnectionEnd& operator=(const ConnectionEnd&) = delete;

    // Takes a connected socket, forgets what the previous one read and starts
    // reading; a connection held before is closed first.
    void Attach(SOCKET sock);
    SOCKET Socket() const { return m_sock; }
    bool IsOpen() const { return m_sock != INVALID_SOCKET; }

    // Everything read so far, and its length.
    std::string Received() const;
    size_t ReceivedCount() const;
    bool WaitForBytes(size_t nCount, DWORD dwTimeoutMilliseconds) const;
    // Whether the other end closed (a read returned 0 or failed), and a wait
    // for it.
    bool OtherEndClosed() const;
    bool WaitForOtherEndClose(DWORD dwTimeoutMilliseconds) const;

    // Stops the reading thread; unread bytes stay in the system, so the other
    // end's writes back up. StartReading resumes.
    void StopReading();
    void StartReading();
    // Reads at most this many bytes per second from the next start of
    // reading on (Attach or StartReading); 0, the default, reads at once.
    void SetReadRate(size_t nBytesPerSecond) { m_nReadRate = nBytesPerSecond; }

    // Sends all bytes (blocking); false if the connection failed.
    bool Send(const void* pData, size_t nLength);

    // Closes the connection. With unread bytes left the system resets it;
    // otherwise the other end reads end of stream.
    void Close();
    // Closes abortively: the other end sees a reset.
    void Reset();

private:
    static DWORD WINAPI ReadThread(LPVOID pParam);
    void ReadLoop();

    SOCKET m_sock;
    HANDLE m_hReadThread;
    HANDLE m_hStopReading;  // manual-reset: the reading thread ends
    mutable CRITICAL_SECTION m_csReceived;
    std::string m_strReceived;
    bool m_bOtherEndClosed;
    std::atomic<size_t> m_nReadRate{0};
};
}
