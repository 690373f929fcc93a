// A TCP peer on 127.0.0.1 for tests of the library's network code: it listens
// on a port of its own choosing, accepts one connection at a time, reads what
// arrives on a thread of its own, sends bytes and closes on request.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "support/ConnectionEnd.h"
#include "support/WaitUntil.h"

#include <string>

namespace testsupport
{
// The address the peers listen on and the library's clients connect to.
const char kLoopback[] = "127.0.0.1";

// A socket listening on the IPv4 address (host order) and a port the system
// picks, which *pnPort receives; nReceiveBufferSize > 0 sets SO_RCVBUF first;
// nBacklog is listen's. INVALID_SOCKET on failure. Winsock must be started.
SOCKET ListenOnFreePort(u_long nAddress, int nReceiveBufferSize, int* pnPort, int nBacklog = 8);

class LoopbackPeer
{
public:
    // nReceiveBufferSize > 0 sets SO_RCVBUF of the listener, which accepted
    // connections inherit; a small one together with StopReading keeps a
    // client's writes pending. 0 keeps the system's size.
    explicit LoopbackPeer(int nReceiveBufferSize = 0);
    // Closes the connection and the listener.
    ~LoopbackPeer();

    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    bool IsListening() const { return m_sockListen != INVALID_SOCKET; }
    // The listening port (host order).
    int Port() const { return m_nPort; }

    // Waits for the next connection and starts reading it; a connection
    // accepted before is closed then. False, with the current connection
    // left alone, if none arrived in time.
    bool Accept(DWORD dwTimeoutMilliseconds = kGenerousWaitMilliseconds);
    bool IsConnected() const { return m_connection.IsOpen(); }
    // The connected client's port (host order), 0 without a connection.
    int RemotePort() const;

    // Everything read so far, and its length.
    std::string Received() const { return m_connection.Received(); }
    size_t ReceivedCount() const { return m_connection.ReceivedCount(); }
    // Waits until at least nCount bytes have been read in all.
    bool WaitForBytes(size_t nCount, DWORD dwTimeoutMilliseconds = kGenerousWaitMilliseconds) const
    {
        return m_connection.WaitForBytes(nCount, dwTimeoutMilliseconds);
    }
    // Waits until the client has closed its end (the read returned 0 or
    // failed).
    bool WaitForClientClose(DWORD dwTimeoutMilliseconds = kGenerousWaitMilliseconds) const
    {
        return m_connection.WaitForOtherEndClose(dwTimeoutMilliseconds);
    }

    // Stops the reading thread; unread bytes stay in the system, so the
    // client's writes back up. StartReading resumes.
    void StopReading() { m_connection.StopReading(); }
    void StartReading() { m_connection.StartReading(); }
    // Reads at most this many bytes per second from the next Accept or
    // StartReading on: a server behind a slow line, or one slower than its
    // host. 0, the default, reads at once.
    void SetReadRate(size_t nBytesPerSecond) { m_connection.SetReadRate(nBytesPerSecond); }

    // Sends all bytes on the connection (blocking).
    bool Send(const void* pData, size_t nLength) { return m_connection.Send(pData, nLength); }
    bool Send(const std::string& strData) { return Send(strData.data(), strData.size()); }

    // Closes the connection. With unread bytes left the system resets it;
    // otherwise the client reads end of stream.
    void CloseConnection() { m_connection.Close(); }
    // Closes the connection abortively: the client sees a reset.
    void ResetConnection() { m_connection.Reset(); }
    // Closes the listener: later connects to Port() are refused.
    void CloseListener();

private:
    SOCKET m_sockListen;
    int m_nPort;
    ConnectionEnd m_connection;
};
}
