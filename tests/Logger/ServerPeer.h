// A log-server peer for the logger's tests: a real TCP listener that accepts
// the library's connections one after the other, splits what arrives into
// HSMS frames, records them and hands each to a handler that may answer or
// drop the connection. It binds 127.0.0.2 by default: an address that the
// library connects to as configured, without the local discovery that
// 127.0.0.1 means.
#pragma once

#include "SecsItems.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace loggertest
{
class ServerPeer
{
public:
    struct Received
    {
        size_t nConnection;  // 1 for the first connection accepted
        Bytes frame;
        Message message;     // valid when bDecoded
        bool bDecoded;
    };
    // Runs on the connection's reading thread for each frame, after the
    // frame is recorded; it may Send and Drop, but not SetHandler.
    typedef std::function<void(ServerPeer& peer, const Received& received)> Handler;

    explicit ServerPeer(const char* pszAddress = "127.0.0.2");
    // Drops the connection and stops listening.
    ~ServerPeer();

    ServerPeer(const ServerPeer&) = delete;
    ServerPeer& operator=(const ServerPeer&) = delete;

    bool IsListening() const { return m_sockListen != INVALID_SOCKET; }
    int Port() const { return m_nPort; }
    // Set before the library connects. Once it returns, the handler it
    // replaces runs no more, so a test may then destroy what that handler
    // uses (the peer reads on until it is destroyed).
    void SetHandler(const Handler& handler);
    // Whether received frames are kept for Frames() (the default); a long
    // run that checks each frame in its handler keeps none.
    void SetKeepFrames(bool bKeep);
    // Asked for each accepted connection (1 for the first): false resets it
    // at once, before anything is read.
    void SetAcceptFilter(const std::function<bool(size_t nConnection)>& filter);

    // Connections accepted so far, and whether the latest one is open.
    size_t ConnectionCount() const;
    bool IsConnected() const;
    bool WaitForConnectionCount(size_t nCount, DWORD dwTimeoutMilliseconds = 20000) const;
    // Waits until the latest connection was closed by either side.
    bool WaitForDisconnect(DWORD dwTimeoutMilliseconds = 20000) const;

    std::vector<Received> Frames() const;
    // The frames of one stream and function, in arrival order.
    std::vector<Received> FramesOf(unsigned int nStream, unsigned int nFunction) const;
    bool WaitForFrames(unsigned int nStream, unsigned int nFunction, size_t nCount,
                       DWORD dwTimeoutMilliseconds = 20000) const;

    // Sends the bytes on the latest connection; false without one.
    bool Send(const Bytes& bytes);
    // Resets the latest connection (the library sees it lost).
    void Drop();
    // Later connection attempts are refused.
    void CloseListener();
    // While false, no connection's bytes are read (a hung server: the
    // connections stay up and the sender's writes stay pending); true again
    // reads on from where it stopped.
    void SetReading(bool bReading) { m_bReading = bReading; }
    // Set before the library connects: each connection accepted from then on
    // is read at most nBytesPerSecond (0, the default, reads at once), with a
    // receive buffer of nReceiveBufferSize bytes (0 keeps the system's): a
    // server behind a slow line, or one slower than its host.
    void SetReadRate(size_t nBytesPerSecond, int nReceiveBufferSize = 0)
    {
        m_nReadRate = nBytesPerSecond;
        m_nReceiveBufferSize = nReceiveBufferSize;
    }

    // S101F2 answering a registration: L[2]{L[1]{U4[4]}, L[n]{entries}}.
    static Bytes RegistrationReply(uint32_t nSystemBytes, const std::vector<Bytes>& entries = std::vector<Bytes>());
    // A handler that answers every S101F1 at once with an empty S101F2.
    static Handler AnswerRegistration();

private:
    struct Connection;

    static DWORD WINAPI AcceptThread(LPVOID pParam);
    static DWORD WINAPI ReadThread(LPVOID pParam);
    void AcceptLoop();
    void ReadLoop(const std::shared_ptr<Connection>& pConnection);

    SOCKET m_sockListen;
    int m_nPort;
    HANDLE m_hStop;  // manual reset: every thread of the peer ends
    HANDLE m_hAcceptThread;
    std::atomic<bool> m_bListening;
    std::atomic<bool> m_bReading{true};
    std::atomic<size_t> m_nReadRate{0};
    std::atomic<int> m_nReceiveBufferSize{0};
    mutable CRITICAL_SECTION m_csLock;
    // Held shared by each call of the handler, exclusive to replace it.
    std::shared_mutex m_handlerLock;
    Handler m_handler;
    bool m_bKeepFrames;
    std::function<bool(size_t)> m_acceptFilter;
    std::shared_ptr<Connection> m_pCurrent;
    size_t m_nConnections;
    std::vector<HANDLE> m_vecReadThreads;
    std::vector<Received> m_vecReceived;
};
}
