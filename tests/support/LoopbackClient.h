// A TCP client on 127.0.0.1 for tests of the library's servers: it connects to
// a port, reads what arrives on a thread of its own, sends bytes and closes
// on request.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "support/ConnectionEnd.h"
#include "support/WaitUntil.h"

#include <string>

namespace testsupport
{
class LoopbackClient
{
public:
    // nReceiveBufferSize > 0 sets SO_RCVBUF before the connect; a small one
    // together with StopReading keeps a server's writes pending. 0 keeps the
    // system's size.
    explicit LoopbackClient(int nReceiveBufferSize = 0);
    // Closes the connection.
    ~LoopbackClient();

    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Connects (blocking) and starts reading. False if the connect failed.
    bool Connect(int nPort);
    bool IsConnected() const { return m_connection.IsOpen(); }
    // The client's own port (host order), 0 without a connection.
    int LocalPort() const;

    // Everything read so far, and its length.
    std::string Received() const { return m_connection.Received(); }
    size_t ReceivedCount() const { return m_connection.ReceivedCount(); }
    // Waits until at least nCount bytes have been read in all.
    bool WaitForBytes(size_t nCount, DWORD dwTimeoutMilliseconds = kGenerousWaitMilliseconds) const
    {
        return m_connection.WaitForBytes(nCount, dwTimeoutMilliseconds);
    }
    // Whether the server closed the connection (a read returned 0 or failed),
    // and a wait for it.
    bool ServerClosed() const { return m_connection.OtherEndClosed(); }
    bool WaitForServerClose(DWORD dwTimeoutMilliseconds = kGenerousWaitMilliseconds) const
    {
        return m_connection.WaitForOtherEndClose(dwTimeoutMilliseconds);
    }

    // Stops the reading thread; unread bytes stay in the system, so the
    // server's writes back up. StartReading resumes.
    void StopReading() { m_connection.StopReading(); }
    void StartReading() { m_connection.StartReading(); }

    // Sends all bytes (blocking); false if the connection failed.
    bool Send(const void* pData, size_t nLength) { return m_connection.Send(pData, nLength); }
    bool Send(const std::string& strData) { return Send(strData.data(), strData.size()); }

    // Closes the connection: the server reads end of stream (or a reset when
    // unread bytes are left).
    void Close() { m_connection.Close(); }
    // Closes abortively: the server sees a reset.
    void Reset() { m_connection.Reset(); }

private:
    int m_nReceiveBufferSize;
    ConnectionEnd m_connection;
};
}
