/*
 * A TCP server for tests that listens on a free port and accepts connections one after another.
 * The accept thread makes each new connection the current one and starts a reading thread for it.
 * The reading thread splits the incoming bytes into length-prefixed frames, records them under
 * m_csLock and passes each one to the handler while holding m_handlerLock shared. Send and Drop
 * act on the current connection. Each connection's csSend lets a send and a close of that socket
 * run only one at a time. The destructor stops the listener first, then signals m_hStop and joins
 * every reading thread.
 */
#include "ServerPeer.h"

#include "support/LoopbackPeer.h"
#include "support/ReadPacer.h"
#include "support/WaitUntil.h"

#include <ws2tcpip.h>

#include <atomic>

namespace loggertest
{
// One accepted connection. Its reading thread alone closes the socket, so
// that no thread is left blocked on a socket closed under it; Drop asks the
// thread and waits.
struct ServerPeer::Connection
{
    // Written by CloseSocket under csSend, and Send checks it under the same lock, so Send sees
    // either the open socket or INVALID_SOCKET.
    SOCKET sock = INVALID_SOCKET;
    // Taken from ++m_nConnections, so the first connection accepted is 1.
    size_t nIndex = 0;
    // 0 until AcceptLoop stores the id that CreateThread returned; Drop compares it with the
    // calling thread to tell whether it is running inside a handler.
    std::atomic<DWORD> dwReaderThreadId{0};
    // Set by Drop, by AcceptLoop when a newer connection arrives, or by a refusing accept filter;
    // the reader polls it on every pass.
    std::atomic<bool> bDropRequested{false};
    // Read without csSend by IsConnected, by Drop's wait, and by ReadLoop after each handler call.
    std::atomic<bool> bClosed{false};
    CRITICAL_SECTION csSend;

    Connection() { InitializeCriticalSection(&csSend); }
    ~Connection() { DeleteCriticalSection(&csSend); }

    // Under csSend, so that no Send runs on a closed socket.
    void CloseSocket(bool bReset)
    {
        EnterCriticalSection(&csSend);
        if (sock != INVALID_SOCKET)
        {
            if (bReset)
            {
                // Linger on with a zero timeout makes closesocket abort the connection with a
                // reset instead of a graceful shutdown.
                linger lingerReset = {1, 0};
                setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerReset),
                           sizeof(lingerReset));
            }
            closesocket(sock);
            sock = INVALID_SOCKET;
        }
        // Set even when the socket was already closed, so a second call still leaves the
        // connection marked closed.
        bClosed = true;
        LeaveCriticalSection(&csSend);
    }
};

namespace
{
// Allocated by AcceptLoop and deleted by ReadThread; the shared_ptr keeps the connection alive
// until the thread holds its own reference.
struct ReadStart
{
    ServerPeer* pPeer;
    std::shared_ptr<void> pConnection;
};
}

ServerPeer::ServerPeer(const char* pszAddress)
    : m_sockListen(INVALID_SOCKET)
    , m_nPort(0)
    , m_hStop(CreateEventW(NULL, TRUE, FALSE, NULL))
    , m_hAcceptThread(NULL)
    , m_bListening(false)
    , m_bKeepFrames(true)
    , m_nConnections(0)
{
    InitializeCriticalSection(&m_csLock);
    WSADATA wsaData;
    // On failure here or below, m_sockListen stays INVALID_SOCKET, IsListening is false, no accept
    // thread exists, and CloseListener returns at once.
    if (WSAStartup(0x0202, &wsaData) != 0)
        return;
    // inet_addr yields network byte order, so ntohl converts it to host order; the chosen port is
    // written to m_nPort.
    SOCKET sock = testsupport::ListenOnFreePort(ntohl(inet_addr(pszAddress)), 0, &m_nPort);
    if (sock == INVALID_SOCKET)
        return;
    m_sockListen = sock;
    // Set before the thread starts, so AcceptLoop's first test of m_bListening passes.
    m_bListening = true;
    m_hAcceptThread = CreateThread(NULL, 0, &ServerPeer::AcceptThread, this, 0, NULL);
}

ServerPeer::~ServerPeer()
{
    // Joining the accept thread first means no reading thread is added to m_vecReadThreads while
    // the loop below walks it.
    CloseListener();
    SetEvent(m_hStop);
    // The reading threads see the stop within their select timeout and
    // close their sockets.
    for (HANDLE hThread : m_vecReadThreads)
    {
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
    }
    CloseHandle(m_hStop);
    DeleteCriticalSection(&m_csLock);
    WSACleanup();
}

void ServerPeer::SetHandler(const Handler& handler)
{
    // Waits for every running handler call, each of which holds the lock shared, so the replaced
    // handler cannot be mid-call once this returns.
    const std::unique_lock<std::shared_mutex> lock(m_handlerLock);
    m_handler = handler;
}

void ServerPeer::SetKeepFrames(bool bKeep)
{
    EnterCriticalSection(&m_csLock);
    m_bKeepFrames = bKeep;
    LeaveCriticalSection(&m_csLock);
}

void ServerPeer::SetAcceptFilter(const std::function<bool(size_t nConnection)>& filter)
{
    EnterCriticalSection(&m_csLock);
    m_acceptFilter = filter;
    LeaveCriticalSection(&m_csLock);
}

size_t ServerPeer::ConnectionCount() const
{
    EnterCriticalSection(&m_csLock);
    const size_t nCount = m_nConnections;
    LeaveCriticalSection(&m_csLock);
    return nCount;
}

bool ServerPeer::IsConnected() const
{
    EnterCriticalSection(&m_csLock);
    const bool bConnected = m_pCurrent && !m_pCurrent->bClosed;
    LeaveCriticalSection(&m_csLock);
    return bConnected;
}

bool ServerPeer::WaitForConnectionCount(size_t nCount, DWORD dwTimeoutMilliseconds) const
{
    return testsupport::WaitUntil([&] { return ConnectionCount() >= nCount; }, dwTimeoutMilliseconds);
}

bool ServerPeer::WaitForDisconnect(DWORD dwTimeoutMilliseconds) const
{
    return testsupport::WaitUntil([&] { return !IsConnected(); }, dwTimeoutMilliseconds);
}

std::vector<ServerPeer::Received> ServerPeer::Frames() const
{
    EnterCriticalSection(&m_csLock);
    // Copied under the lock so the readers can keep appending while the caller walks the copy.
    std::vector<Received> vecReceived = m_vecReceived;
    LeaveCriticalSection(&m_csLock);
    return vecReceived;
}

std::vector<ServerPeer::Received> ServerPeer::FramesOf(unsigned int nStream, unsigned int nFunction) const
{
    std::vector<Received> vecFrames;
    for (const Received& received : Frames())
        if (received.bDecoded && received.message.Stream() == nStream && received.message.Function() == nFunction)
            vecFrames.push_back(received);
    return vecFrames;
}

bool ServerPeer::WaitForFrames(unsigned int nStream, unsigned int nFunction, size_t nCount,
                               DWORD dwTimeoutMilliseconds) const
{
    return testsupport::WaitUntil([&] { return FramesOf(nStream, nFunction).size() >= nCount; },
                                  dwTimeoutMilliseconds);
}

bool ServerPeer::Send(const Bytes& bytes)
{
    EnterCriticalSection(&m_csLock);
    // The local reference keeps the connection object alive even if AcceptLoop replaces m_pCurrent
    // during the send.
    std::shared_ptr<Connection> pConnection = m_pCurrent;
    LeaveCriticalSection(&m_csLock);
    if (!pConnection)
        return false;
    // csSend is held across the whole loop, so CloseSocket cannot close the socket between pieces
    // and two concurrent Sends cannot interleave their bytes.
    EnterCriticalSection(&pConnection->csSend);
    bool bSent = pConnection->sock != INVALID_SOCKET;
    size_t nOffset = 0;
    // send may take only part of the buffer, so this loop resends the rest. A result of zero or
    // less ends the loop with false. Empty bytes on an open socket return true.
    while (bSent && nOffset < bytes.size())
    {
        const int nSent = send(pConnection->sock, reinterpret_cast<const char*>(bytes.data() + nOffset),
                               static_cast<int>(bytes.size() - nOffset), 0);
        bSent = nSent > 0;
        if (bSent)
            nOffset += static_cast<size_t>(nSent);
    }
    LeaveCriticalSection(&pConnection->csSend);
    return bSent;
}

void ServerPeer::Drop()
{
    EnterCriticalSection(&m_csLock);
    std::shared_ptr<Connection> pConnection = m_pCurrent;
    LeaveCriticalSection(&m_csLock);
    if (!pConnection)
        return;
    // A handler runs on this reader thread, so waiting for the reader to close the socket would
    // never end. It closes the socket itself, and ReadLoop returns when it sees bClosed after the
    // handler.
    if (pConnection->dwReaderThreadId == GetCurrentThreadId())
    {
        // From a handler: its own thread may close the socket at once.
        pConnection->CloseSocket(true);
        return;
    }
    pConnection->bDropRequested = true;
    // The reader sees the flag within one pass of at most about 20 ms; the wait is bounded at 20
    // s.
    testsupport::WaitUntil([&] { return pConnection->bClosed.load(); }, 20000);
}

void ServerPeer::CloseListener()
{
    if (m_hAcceptThread == NULL)
        return;
    // The accept loop notices this within its 20 ms select timeout. The listening socket is closed
    // only after the join, so select never runs on a closed socket.
    m_bListening = false;
    WaitForSingleObject(m_hAcceptThread, INFINITE);
    CloseHandle(m_hAcceptThread);
    m_hAcceptThread = NULL;
    closesocket(m_sockListen);
    m_sockListen = INVALID_SOCKET;
}

Bytes ServerPeer::RegistrationReply(uint32_t nSystemBytes, const std::vector<Bytes>& entries)
{
    // S101F2 with the wait bit clear; echoing the request's system bytes pairs the reply with its
    // S101F1.
    return MakeFrame(101, 2, false, nSystemBytes,
                     item::List({item::List({item::U4({1, 0, 1, 0})}), item::List(entries)}));
}

ServerPeer::Handler ServerPeer::AnswerRegistration()
{
    return [](ServerPeer& peer, const Received& received) {
        // Undecoded frames and every other stream or function are ignored.
        if (received.bDecoded && received.message.Stream() == 101 && received.message.Function() == 1)
            peer.Send(RegistrationReply(received.message.nSystemBytes));
    };
}

DWORD WINAPI ServerPeer::AcceptThread(LPVOID pParam)
{
    static_cast<ServerPeer*>(pParam)->AcceptLoop();
    return 0;
}

void ServerPeer::AcceptLoop()
{
    const SOCKET sockListen = m_sockListen;
    while (m_bListening)
    {
        fd_set setRead;
        FD_ZERO(&setRead);
        FD_SET(sockListen, &setRead);
        timeval tvTimeout = {0, 20000};
        // The 20 ms timeout lets the loop recheck m_bListening; a timeout or an error simply
        // retries.
        if (select(0, &setRead, NULL, NULL, &tvTimeout) != 1)
            continue;
        SOCKET sock = accept(sockListen, NULL, NULL);
        if (sock == INVALID_SOCKET)
            continue;
        const BOOL bNoDelay = TRUE;
        // TCP_NODELAY sends small replies at once instead of holding them back.
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
        // The atomic is read once, so the test and the setsockopt call use the same value.
        const int nReceiveBufferSize = m_nReceiveBufferSize;
        if (nReceiveBufferSize > 0)
            setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nReceiveBufferSize),
                       sizeof(nReceiveBufferSize));

        std::shared_ptr<Connection> pConnection = std::make_shared<Connection>();
        pConnection->sock = sock;
        EnterCriticalSection(&m_csLock);
        // The library holds one connection at a time: an older one is over.
        if (m_pCurrent)
            m_pCurrent->bDropRequested = true;
        pConnection->nIndex = ++m_nConnections;
        m_pCurrent = pConnection;
        // A refused connection is still counted and made current. Its reader checks bDropRequested
        // before any read, so it resets the connection without reading a byte.
        if (m_acceptFilter && !m_acceptFilter(pConnection->nIndex))
            pConnection->bDropRequested = true;
        ReadStart* pStart = new ReadStart{this, pConnection};
        DWORD dwThreadId = 0;
        HANDLE hThread = CreateThread(NULL, 0, &ServerPeer::ReadThread, pStart, 0, &dwThreadId);
        // Stored after the thread has started; ReadLoop waits below until this becomes nonzero.
        pConnection->dwReaderThreadId = dwThreadId;
        if (hThread != NULL)
            m_vecReadThreads.push_back(hThread);
        LeaveCriticalSection(&m_csLock);
    }
}

DWORD WINAPI ServerPeer::ReadThread(LPVOID pParam)
{
    ReadStart* pStart = static_cast<ReadStart*>(pParam);
    ServerPeer* pPeer = pStart->pPeer;
    // Converts the type-erased pointer back and keeps it, since pStart is deleted on the next
    // line.
    std::shared_ptr<Connection> pConnection = std::static_pointer_cast<Connection>(pStart->pConnection);
    delete pStart;
    pPeer->ReadLoop(pConnection);
    return 0;
}

void ServerPeer::ReadLoop(const std::shared_ptr<Connection>& pConnection)
{
    // The thread identifier is stored by CreateThread; wait until it is.
    testsupport::WaitUntil([&] { return pConnection->dwReaderThreadId != 0; }, 5000);
    Bytes pending;
    std::vector<char> buffer(65536);
    // The rate is read once per connection, so SetReadRate affects only connections accepted
    // afterwards.
    testsupport::ReadPacer pacer(m_nReadRate);
    for (;;)
    {
        // Stopping or a drop request closes with a reset; the stop event is manual-reset, so every
        // reader sees it.
        if (WaitForSingleObject(m_hStop, 0) == WAIT_OBJECT_0 || pConnection->bDropRequested)
        {
            pConnection->CloseSocket(true);
            return;
        }
        if (pConnection->bClosed)
            return;
        // At most one buffer's worth. 0 means the pacer's budget for now is spent.
        const size_t nAllowed = pacer.Allowance(buffer.size());
        if (!m_bReading || nAllowed == 0)
        {
            // Paused reading polls every 20 ms, a spent pace allowance every 5 ms; the stop and
            // drop checks still run on each pass.
            Sleep(m_bReading ? 5 : 20);
            continue;
        }
        fd_set setRead;
        FD_ZERO(&setRead);
        FD_SET(pConnection->sock, &setRead);
        timeval tvTimeout = {0, 20000};
        const int nReady = select(0, &setRead, NULL, NULL, &tvTimeout);
        if (nReady == 0)
            continue;
        // A select error is treated like a failed recv. Zero (the client shut down) or an error
        // closes gracefully, without a reset.
        const int nRead = nReady > 0 ? recv(pConnection->sock, buffer.data(), static_cast<int>(nAllowed), 0) : -1;
        if (nRead <= 0)
        {
            pConnection->CloseSocket(false);
            return;
        }
        pacer.Took(static_cast<size_t>(nRead));
        pending.insert(pending.end(), buffer.begin(), buffer.begin() + nRead);
        // A frame is a 4-byte big-endian length followed by that many bytes. For example, a prefix
        // of 00 00 00 0A gives nLength 10, so the frame is complete at 14 bytes; with fewer, the
        // loop waits for the next recv.
        while (pending.size() >= 4)
        {
            const size_t nLength = static_cast<size_t>(pending[0]) << 24 | static_cast<size_t>(pending[1]) << 16 |
                                   static_cast<size_t>(pending[2]) << 8 | pending[3];
            if (pending.size() < nLength + 4)
                break;
            Received received;
            received.nConnection = pConnection->nIndex;
            // The stored frame keeps its length prefix, so frame.size() is nLength + 4.
            received.frame.assign(pending.begin(), pending.begin() + nLength + 4);
            pending.erase(pending.begin(), pending.begin() + nLength + 4);
            // The frame is recorded even when decoding fails; bDecoded tells FramesOf and the
            // handlers to skip it.
            received.bDecoded = DecodeFrame(received.frame, &received.message);
            // Recorded before the handler runs, so anything the handler triggers already finds
            // this frame in Frames().
            EnterCriticalSection(&m_csLock);
            if (m_bKeepFrames)
                m_vecReceived.push_back(received);
            LeaveCriticalSection(&m_csLock);
            {
                // The handler is called outside m_csLock, so a slow handler does not block Frames
                // or ConnectionCount on other threads.
                const std::shared_lock<std::shared_mutex> lock(m_handlerLock);
                if (m_handler)
                    m_handler(*this, received);
            }
            // The handler may have dropped the connection. Any complete frames still in pending
            // are then discarded.
            if (pConnection->bClosed)
                return;
        }
    }
}
}
