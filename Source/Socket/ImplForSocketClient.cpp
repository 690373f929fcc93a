#include "Socket/ImplForSocketClient.h"

#include "Utility/qUtility.h"

#define Q_ASSERT_SOURCE "Source\\Socket\\ImplForSocketClient"
#include "Utility/DebugAssert.h"

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <stdlib.h>
#include <string.h>

#include <new>
#include <type_traits>

namespace qSocket
{
namespace
{
// The worker's wait: without any completion for this long it raises OnTimer.
const DWORD kWorkerWaitMilliseconds = 500;

// How long a connect may take before it is given up. A blocking connect to an
// address where nothing answers (every SYN dropped) returns only when the
// system gives up, after about 21 s on Windows and 130 s under Wine, and the
// caller (a host's first logger, the logger's connection thread) would wait
// all that time. The logger waits 2 s for a connection, so the connect is
// bounded by the same 2 s: a server that has not accepted by then counts as
// unreachable.
const DWORD kConnectLimitMilliseconds = 2000;

// Connects the socket to the address within dwLimit milliseconds: a
// non-blocking connect whose outcome is awaited with select, then the socket
// is put back into blocking mode (overlapped operations do not care, but
// nothing else of the client expects a non-blocking socket). False when the
// connect was refused, failed or did not complete in time; the caller then
// closes the socket, which abandons the attempt.
bool ConnectWithin(SOCKET sock, const sockaddr_in& addrServer, DWORD dwLimit)
{
    u_long nNonBlocking = 1;
    if (ioctlsocket(sock, FIONBIO, &nNonBlocking) != 0)
        return false;
    bool bConnected = connect(sock, reinterpret_cast<const sockaddr*>(&addrServer), sizeof(addrServer)) == 0;
    if (!bConnected && WSAGetLastError() == WSAEWOULDBLOCK)
    {
        fd_set setWrite;
        fd_set setError;
        FD_ZERO(&setWrite);
        FD_ZERO(&setError);
        FD_SET(sock, &setWrite);
        FD_SET(sock, &setError);
        timeval tvLimit;
        tvLimit.tv_sec = static_cast<long>(dwLimit / 1000);
        tvLimit.tv_usec = static_cast<long>(dwLimit % 1000) * 1000;
        // Writable: connected; in the error set: refused or failed.
        if (select(0, NULL, &setWrite, &setError, &tvLimit) > 0 && FD_ISSET(sock, &setWrite) &&
            !FD_ISSET(sock, &setError))
        {
            int nError = 0;
            int nLength = sizeof(nError);
            bConnected = getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nError), &nLength) == 0 &&
                         nError == 0;
        }
    }
    u_long nBlocking = 0;
    return bConnected && ioctlsocket(sock, FIONBIO, &nBlocking) == 0;
}

// The connect packet's socket as the worker keeps it: truncated to 32 bits,
// -1 (INVALID_SOCKET) until the connect packet has been taken.
const int kNoConnectedSocket = -1;
}

CqClientRaw::Impl::IO_OBJ::IO_OBJ()
    : nOperation(0)
{
    memset(&overlapped, 0, sizeof(overlapped));
}

CqClientRaw::Impl::BUFFER_OBJ::BUFFER_OBJ()
    : sock(INVALID_SOCKET),
      pairLocalAddress(std::string(), 0),
      pairRemoteAddress(std::string(), 0),
      pOwner(NULL)
{
}

CqClientRaw::Impl::BUFFER_OBJ::~BUFFER_OBJ()
{
    if (sock != INVALID_SOCKET)
    {
        closesocket(sock);
        sock = INVALID_SOCKET;
    }
}

CqClientRaw::Impl::WRITE_PIECE::WRITE_PIECE()
    : pWrite(NULL),
      pData(NULL),
      nLength(0),
      pNextGathered(NULL),
      pOlderInSystem(NULL),
      pNewerInSystem(NULL),
      dIssuedWaited(0.0)
{
    nOperation = OPERATION_WRITE;
}

CqClientRaw::Impl::WRITE_OBJ::WRITE_OBJ()
    : pData(NULL),
      nLength(0),
      pOwner(NULL),
      nPieces(1),
      nPiecesLeft(1),
      pMorePieces(NULL),
      pPreviousLive(NULL),
      pNextLive(NULL)
{
}

CqClientRaw::Impl::WRITE_OBJ* CqClientRaw::Impl::WRITE_OBJ::Create(int nPieces)
{
    static_assert(sizeof(WRITE_OBJ) % alignof(WRITE_PIECE) == 0, "the pieces follow the object");
    const size_t nBytes = sizeof(WRITE_OBJ) + static_cast<size_t>(nPieces - 1) * sizeof(WRITE_PIECE);
    void* pMemory = ::operator new(nBytes, std::nothrow);
    if (pMemory == NULL)
        return NULL;
    WRITE_OBJ* pWrite = new (pMemory) WRITE_OBJ;
    pWrite->nPieces = nPieces;
    pWrite->nPiecesLeft = nPieces;
    if (nPieces > 1)
    {
        pWrite->pMorePieces = reinterpret_cast<WRITE_PIECE*>(pWrite + 1);
        for (int i = 1; i < nPieces; ++i)
            new (&pWrite->pMorePieces[i - 1]) WRITE_PIECE;
    }
    return pWrite;
}

void CqClientRaw::Impl::WRITE_OBJ::Destroy(WRITE_OBJ* pWrite)
{
    static_assert(std::is_trivially_destructible<WRITE_PIECE>::value, "pieces need no destructor");
    pWrite->~WRITE_OBJ();
    ::operator delete(pWrite);
}

CqClientRaw::Impl::WRITE_PIECE* CqClientRaw::Impl::WRITE_OBJ::Piece(int nIndex)
{
    return nIndex == 0 ? &firstPiece : &pMorePieces[nIndex - 1];
}

CqClientRaw::Impl::Impl()
    : m_pConnection(NULL),
      m_pLiveWrites(NULL),
      m_strAddress("127.0.0.1"),
      m_nPort(5100),
      m_hCompletionPort(NULL),
      m_hWorkerThread(NULL),
      m_hReleased(NULL),
      m_pRemains(NULL),
      m_bInitialized(0),
      m_bStarted(0),
      m_nSendBufferSize(8192),
      m_nRecvBufferSize(8192),
      m_bKeepAlive(1),
      m_nKeepAliveTime(10000),
      m_nKeepAliveInterval(3000),
      m_nWritesInSystem(0),
      m_pOldestInSystem(NULL),
      m_pNewestInSystem(NULL),
      m_dLastWriteCompletion(0.0),
      m_bReceiveInSystem(0),
      m_bWritesAbandoned(0),
      m_nStopDrain(0),
      m_bCloseRequested(0)
{
}

CqClientRaw::Impl::~Impl()
{
    delete m_pConnection;
    m_pConnection = NULL;
    if (m_hWorkerThread != NULL)
    {
        CloseHandle(m_hWorkerThread);
        m_hWorkerThread = NULL;
    }
    DeleteWriteObjects(true);
    if (m_hCompletionPort != NULL)
    {
        CloseHandle(m_hCompletionPort);
        m_hCompletionPort = NULL;
    }
    if (m_hReleased != NULL)
    {
        CloseHandle(m_hReleased);
        m_hReleased = NULL;
    }
    delete m_pRemains;
    m_pRemains = NULL;
}

BOOL CqClientRaw::Impl::Connect(CqClientRaw* pOwner)
{
    m_writeQueue.Clear();
    m_queIssuing.clear();
    m_nWritesInSystem = 0;
    {
        qUtility::CScopedLock lockInSystem(m_csInSystem);
        m_pOldestInSystem = NULL;
        m_pNewestInSystem = NULL;
    }
    m_bReceiveInSystem = 0;
    m_bWritesAbandoned = 0;
    m_bCloseRequested = 0;

    // Made now, so that handing the remains of the connection over to the
    // worker never needs memory; the worker keeps the one it takes over.
    if (m_pRemains == NULL)
        m_pRemains = new (std::nothrow) REMAINS;
    if (m_pRemains == NULL)
        return 0;

    m_hCompletionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
    if (m_hCompletionPort == NULL)
        return 0;

    // WSASocket is WSASocketW in wide builds and WSASocketA in narrow ones;
    // without protocol information both behave alike.
    SOCKET sock = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_OVERLAPPED);
    bool bConnected = false;
    if (sock != INVALID_SOCKET)
    {
        int nNoDelay = 1;
        int nKeepAlive = m_bKeepAlive;
        bool bOptionsSet =
            setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nNoDelay), sizeof(int)) == 0 &&
            setsockopt(sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&m_nSendBufferSize), sizeof(int)) == 0 &&
            setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&m_nRecvBufferSize), sizeof(int)) == 0;
        if (bOptionsSet)
        {
            // Its result is not examined: the keep-alive control below sets
            // the same switch and fails the connect if it cannot.
            setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&nKeepAlive), sizeof(int));

            tcp_keepalive keepAlive;
            keepAlive.onoff = static_cast<ULONG>(m_bKeepAlive);
            keepAlive.keepalivetime = static_cast<ULONG>(m_nKeepAliveTime);
            keepAlive.keepaliveinterval = static_cast<ULONG>(m_nKeepAliveInterval);
            DWORD dwBytesReturned = 0;
            bOptionsSet = WSAIoctl(sock, SIO_KEEPALIVE_VALS, &keepAlive, sizeof(keepAlive), NULL, 0,
                                   &dwBytesReturned, NULL, NULL) == 0;
        }
        // The connection object and its receive buffer: a process that
        // cannot get them makes no connection (the connect fails).
        if (bOptionsSet)
        {
            m_pConnection = new (std::nothrow) BUFFER_OBJ;
            if (m_pConnection == NULL)
                bOptionsSet = false;
        }
        if (bOptionsSet)
        {
            m_pConnection->pOwner = pOwner;
            m_pConnection->sock = sock;
            try
            {
                m_pConnection->vecBuffer.resize(static_cast<size_t>(m_nRecvBufferSize), 0);
            }
            catch (...)
            {
                bOptionsSet = false;
            }
        }
        if (bOptionsSet)
        {
            // No name is resolved: only a dotted IPv4 address connects.
            sockaddr_in addrServer;
            memset(&addrServer, 0, sizeof(addrServer));
            addrServer.sin_family = AF_INET;
            addrServer.sin_port = htons(static_cast<u_short>(m_nPort & 0xFFFF));
            addrServer.sin_addr.s_addr = inet_addr(m_strAddress.c_str());

            bConnected = ConnectWithin(sock, addrServer, kConnectLimitMilliseconds);
            bConnected = bConnected &&
                         CreateIoCompletionPort(reinterpret_cast<HANDLE>(sock), m_hCompletionPort,
                                                static_cast<ULONG_PTR>(sock), 1) != NULL;
            if (bConnected)
            {
                // The connect packet goes in before the worker exists, so it is
                // the first packet the worker takes.
                bConnected = PostQueuedCompletionStatus(m_hCompletionPort, 0, static_cast<ULONG_PTR>(sock),
                                                        &m_pConnection->overlapped) ||
                             GetLastError() == ERROR_IO_PENDING;
            }
        }
        else if (m_pConnection == NULL)
        {
            closesocket(sock);
        }
    }
    if (bConnected)
        return 1;

    // Nothing is left behind: the connection object owns the socket once it
    // exists.
    delete m_pConnection;
    m_pConnection = NULL;
    CloseHandle(m_hCompletionPort);
    m_hCompletionPort = NULL;
    return 0;
}

void CqClientRaw::Impl::ReleaseConnection()
{
    delete m_pConnection;
    m_pConnection = NULL;
    if (m_hCompletionPort != NULL)
    {
        CloseHandle(m_hCompletionPort);
        m_hCompletionPort = NULL;
    }
}

BOOL CqClientRaw::Impl::PostReceive(BUFFER_OBJ* pObject)
{
    WSABUF wsaBuffer;
    wsaBuffer.len = static_cast<ULONG>(pObject->vecBuffer.size());
    wsaBuffer.buf = pObject->vecBuffer.data();
    pObject->nOperation = OPERATION_RECEIVE;
    m_bReceiveInSystem = 1;
    if (overlapped::IssueReceive(pObject->sock, &wsaBuffer, &pObject->overlapped))
        return 1;
    // Refused: no completion will come, and without a receive the connection
    // would hear nothing more; it ends through the close packet.
    m_bReceiveInSystem = 0;
    PostClose(pObject);
    return 0;
}

BOOL CqClientRaw::Impl::PostClose(BUFFER_OBJ* pObject)
{
    pObject->nOperation = OPERATION_CLOSE;
    if (!PostQueuedCompletionStatus(m_hCompletionPort, 0, 0, &pObject->overlapped))
    {
        Q_ASSERT(0);
        return 0;
    }
    return 1;
}

CqClientRaw::Impl::REMAINS* CqClientRaw::Impl::CloseConnection(int nConnectedSocketID)
{
    // The socket's integer value against INVALID_SOCKET: -1 compares equal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    Q_ASSERT(nConnectedSocketID != INVALID_SOCKET);
#pragma GCC diagnostic pop
    (void)nConnectedSocketID;

    CqClientRaw* pOwner = m_pConnection->pOwner;
    // Cancelling does not wait for the cancelled operations: they complete
    // later. OnClose lets the owner free the buffers of pending writes, so
    // their completions are taken off the port first; those the system
    // keeps past the grace stay with the worker, and the owner is told to
    // leave their buffers alone. No lock is held meanwhile: a sender finds
    // the connection closed, and the address getters do not wait.
    REMAINS* pRemains = EndOnWorker();
    m_bWritesAbandoned = pRemains != NULL ? 1 : 0;
    // The connection ends here whatever OnClose does.
    Raise([pOwner] { pOwner->OnClose(); });
    return pRemains;
}

CqClientRaw::Impl::REMAINS* CqClientRaw::Impl::EndOnWorker()
{
    // A worker runs only on a connection that Connect made whole, the
    // remains' record included.
    Q_ASSERT(m_pRemains != NULL);
    CloseConnectionSocket();
    m_pRemains->objSinceClose.Restart();
    if (DrainCompletions(m_pRemains->objSinceClose, overlapped::kDrainGraceMilliseconds))
        return NULL;
    return HandOverRemains();
}

CqClientRaw::Impl::REMAINS* CqClientRaw::Impl::HandOverRemains()
{
    // First out of sight of WriteStallMilliseconds, which other threads may
    // call at any time.
    {
        qUtility::CScopedLock lockInSystem(m_csInSystem);
        m_pOldestInSystem = NULL;
        m_pNewestInSystem = NULL;
    }
    qUtility::CScopedLock lockConnect(&m_csConnect);
    qUtility::CScopedLock lock(&m_csBufferForWrapping);
    REMAINS* pRemains = m_pRemains;
    m_pRemains = NULL;
    pRemains->hCompletionPort = m_hCompletionPort;
    m_hCompletionPort = NULL;
    pRemains->pConnection = m_pConnection;
    m_pConnection = NULL;
    pRemains->pLiveWrites = m_pLiveWrites;
    m_pLiveWrites = NULL;
    pRemains->nWritesInSystem = m_nWritesInSystem;
    m_nWritesInSystem = 0;
    pRemains->bReceiveInSystem = m_bReceiveInSystem;
    m_bReceiveInSystem = 0;
    return pRemains;
}

void CqClientRaw::Impl::Release()
{
    // The last thing the worker does with the client.
    SetEvent(m_hReleased);
}

void CqClientRaw::Impl::UpdateAddressInfo(BUFFER_OBJ* pObject)
{
    sockaddr_storage addrLocal;
    sockaddr_storage addrRemote;
    int nLocalLength = sizeof(addrLocal);
    int nRemoteLength = sizeof(addrRemote);
    std::pair<std::string, int> pairLocal(std::string(), 0);
    std::pair<std::string, int> pairRemote(std::string(), 0);
    if (getsockname(pObject->sock, reinterpret_cast<sockaddr*>(&addrLocal), &nLocalLength) == 0)
        pairLocal = GetAddressInfo(reinterpret_cast<const sockaddr*>(&addrLocal), nLocalLength);
    if (getpeername(pObject->sock, reinterpret_cast<sockaddr*>(&addrRemote), &nRemoteLength) == 0)
        pairRemote = GetAddressInfo(reinterpret_cast<const sockaddr*>(&addrRemote), nRemoteLength);

    qUtility::CScopedLock lockConnect(&m_csConnect);
    pObject->pairLocalAddress.swap(pairLocal);
    pObject->pairRemoteAddress.swap(pairRemote);
}

std::pair<std::string, int> CqClientRaw::Impl::GetAddressInfo(const sockaddr* pAddress, int nAddressLength)
{
    char szHost[1025] = {0};
    char szService[32] = {0};
    if (getnameinfo(pAddress, nAddressLength, szHost, sizeof(szHost), szService, sizeof(szService),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0 &&
        pAddress->sa_family == AF_INET)
        return std::make_pair(std::string(szHost), atoi(szService));
    return std::make_pair(std::string(), 0);
}

void CqClientRaw::Impl::CloseConnectionSocket()
{
    qUtility::CScopedLock lock(&m_csBufferForWrapping);
    if (m_pConnection != NULL && m_pConnection->sock != INVALID_SOCKET)
    {
        overlapped::CancelAndCloseSocket(m_pConnection->sock);
        m_pConnection->sock = INVALID_SOCKET;
    }
    m_writeQueue.Clear();
    // Runs on the worker, or once it has ended: its own deque is free.
    m_queIssuing.clear();
}

void CqClientRaw::Impl::LinkInSystem(WRITE_PIECE* pPiece)
{
    qUtility::CScopedLock lock(m_csInSystem);
    pPiece->pOlderInSystem = m_pNewestInSystem;
    pPiece->pNewerInSystem = NULL;
    if (m_pNewestInSystem != NULL)
        m_pNewestInSystem->pNewerInSystem = pPiece;
    else
        m_pOldestInSystem = pPiece;
    m_pNewestInSystem = pPiece;
}

void CqClientRaw::Impl::UnlinkInSystem(WRITE_PIECE* pPiece)
{
    qUtility::CScopedLock lock(m_csInSystem);
    UnlinkInSystemLocked(pPiece);
}

void CqClientRaw::Impl::UnlinkInSystemLocked(WRITE_PIECE* pPiece)
{
    if (pPiece->pOlderInSystem != NULL)
        pPiece->pOlderInSystem->pNewerInSystem = pPiece->pNewerInSystem;
    else if (m_pOldestInSystem == pPiece)
        m_pOldestInSystem = pPiece->pNewerInSystem;
    if (pPiece->pNewerInSystem != NULL)
        pPiece->pNewerInSystem->pOlderInSystem = pPiece->pOlderInSystem;
    else if (m_pNewestInSystem == pPiece)
        m_pNewestInSystem = pPiece->pOlderInSystem;
    pPiece->pOlderInSystem = NULL;
    pPiece->pNewerInSystem = NULL;
}

void CqClientRaw::Impl::LinkLive(WRITE_OBJ* pWrite)
{
    pWrite->pPreviousLive = NULL;
    pWrite->pNextLive = m_pLiveWrites;
    if (m_pLiveWrites != NULL)
        m_pLiveWrites->pPreviousLive = pWrite;
    m_pLiveWrites = pWrite;
}

void CqClientRaw::Impl::UnlinkLive(WRITE_OBJ* pWrite)
{
    if (pWrite->pPreviousLive != NULL)
        pWrite->pPreviousLive->pNextLive = pWrite->pNextLive;
    else if (m_pLiveWrites == pWrite)
        m_pLiveWrites = pWrite->pNextLive;
    if (pWrite->pNextLive != NULL)
        pWrite->pNextLive->pPreviousLive = pWrite->pPreviousLive;
    pWrite->pPreviousLive = NULL;
    pWrite->pNextLive = NULL;
}

double CqClientRaw::Impl::WriteStallMilliseconds()
{
    qUtility::CScopedLock lock(m_csInSystem);
    const WRITE_PIECE* pOldest = m_pOldestInSystem;
    // Nothing in the system: whatever waits, waits for this client's own
    // worker, not for the peer.
    if (pOldest == NULL)
        return 0.0;
    // Since the worker last took a whole WSASend off the port, or since the
    // oldest one was issued if that came later (the peer had nothing of ours
    // before), counted on the worker's wait clock: only time in which the
    // worker waited with nothing to take counts against the peer. A write
    // the system finished while the worker was busy elsewhere is no silence
    // of the peer's, and the worker takes it as soon as it waits again.
    const double dSince = std::max(pOldest->dIssuedWaited, m_dLastWriteCompletion);
    const double dStall = m_waitClock.Read() - dSince;
    return dStall > 0.0 ? dStall : 0.0;
}

bool CqClientRaw::Impl::IssuePiece(SOCKET sock, WRITE_PIECE* pFirst)
{
    WSABUF aBuffers[overlapped::kGatherBuffers];
    DWORD dwCount = 0;
    for (WRITE_PIECE* pPiece = pFirst; pPiece != NULL && dwCount < overlapped::kGatherBuffers;
         pPiece = pPiece->pNextGathered)
    {
        aBuffers[dwCount].len = static_cast<ULONG>(pPiece->nLength);
        aBuffers[dwCount].buf = pPiece->pData;
        ++dwCount;
    }
    pFirst->dIssuedWaited = m_waitClock.ReadBetweenWaits();
    // Linked before the system has it: its completion may come at once, and
    // the worker unlinks it only when it takes that completion.
    LinkInSystem(pFirst);
    ++m_nWritesInSystem;
    if (overlapped::IssueWrite(sock, &pFirst->overlapped, aBuffers, dwCount))
        return true;
    --m_nWritesInSystem;
    UnlinkInSystem(pFirst);
    return false;
}

bool CqClientRaw::Impl::IssueQueuedWrites()
{
    // Only the worker closes the socket while it runs, so the handle the
    // writes were queued for is still this connection's.
    std::deque<overlapped::QueuedWrite>& queWrite = m_queIssuing;
    const size_t nBatch = m_writeQueue.TakeBatch(m_hCompletionPort, &queWrite);
    size_t nIssued = 0;
    while (nIssued < nBatch && !queWrite.empty())
    {
        const SOCKET sock = queWrite.front().sock;
        WRITE_PIECE* pFirst = CONTAINING_RECORD(queWrite.front().pOverlapped, WRITE_PIECE, overlapped);
        WRITE_OBJ* pWrite = pFirst->pWrite;
        if (pWrite->nPieces > 1)
        {
            // A long write: every piece its own WSASend, in order.
            queWrite.pop_front();
            ++nIssued;
            for (int i = 0; i < pWrite->nPieces; ++i)
                if (!IssuePiece(sock, pWrite->Piece(i)))
                    return false;
            continue;
        }
        // Short writes that follow each other: one gathered WSASend.
        const size_t nCount = overlapped::GatherCount(queWrite, 0);
        WRITE_PIECE* pPrevious = NULL;
        for (size_t k = 0; k < nCount; ++k)
        {
            WRITE_PIECE* pPiece = CONTAINING_RECORD(queWrite[k].pOverlapped, WRITE_PIECE, overlapped);
            pPiece->pNextGathered = NULL;
            if (pPrevious != NULL)
                pPrevious->pNextGathered = pPiece;
            pPrevious = pPiece;
        }
        for (size_t k = 0; k < nCount; ++k)
            queWrite.pop_front();
        nIssued += nCount;
        if (!IssuePiece(sock, pFirst))
            return false;
    }
    return true;
}

bool CqClientRaw::Impl::PieceCompleted(WRITE_PIECE* pFirst, BOOL bResult, DWORD dwBytes)
{
    int anLengths[overlapped::kGatherBuffers];
    size_t nCount = 0;
    DWORD dwTotal = 0;
    for (WRITE_PIECE* pPiece = pFirst; pPiece != NULL; pPiece = pPiece->pNextGathered)
    {
        anLengths[nCount++] = pPiece->nLength;
        dwTotal += static_cast<DWORD>(pPiece->nLength);
    }
    // A WSASend that did not send exactly its buffers, or was aborted, left
    // a gap in the stream that no later one can fill: the connection is
    // lost, and none of its buffers is issued again. They stay with
    // whoever tracks them.
    const DWORD dwReported = overlapped::ReportedWriteBytes(dwBytes, anLengths, nCount);
    if (bResult && dwReported == 0)
        Q_ASSERT(false);  // Send refuses length 0
    const bool bSent = bResult && dwReported == dwTotal;
    {
        // Out of the list and the completion's time together: a sender that
        // looked in between would measure the next WSASend against the
        // completion before this one, and see a silence that was not there.
        qUtility::CScopedLock lock(m_csInSystem);
        UnlinkInSystemLocked(pFirst);
        if (bSent)
            m_dLastWriteCompletion = m_waitClock.ReadBetweenWaits();
    }
    if (!bSent)
        return false;
    // Each write whose last piece this was gets its own OnSend, in the order
    // they were sent; one that threw ends the connection once all are done.
    bool bReported = true;
    while (pFirst != NULL)
    {
        WRITE_PIECE* pNext = pFirst->pNextGathered;
        WRITE_OBJ* pWrite = pFirst->pWrite;
        if (--pWrite->nPiecesLeft == 0 && !WriteCompleted(pWrite))
            bReported = false;
        pFirst = pNext;
    }
    return bReported;
}

bool CqClientRaw::Impl::WriteCompleted(WRITE_OBJ* pWrite)
{
    CqClientRaw* pOwner = pWrite->pOwner;
    const bool bReported =
        Raise([pOwner, pWrite] { pOwner->OnSend(pWrite->pData, pWrite->nLength, 1); });
    // An OnSend that threw may not have finished with the buffer (a tracker
    // may still hold it, to free it when the connection closes, which the
    // throw brings about). The write then stays live, like one that failed,
    // and its buffer goes the way of the connection's other writes: its
    // tracker frees it at the close, or, when the close reports the writes
    // abandoned, the worker frees it with them. Freed here too, it could be
    // freed twice; left out of the hand-over, it would never be.
    if (!bReported)
        return false;
    {
        qUtility::CScopedLock lock(&m_csBufferForWrapping);
        UnlinkLive(pWrite);
    }
    // The buffer is freed right after its OnSend.
    delete[] pWrite->pData;
    WRITE_OBJ::Destroy(pWrite);
    return true;
}

bool CqClientRaw::Impl::CancelAndDrain()
{
    CloseConnectionSocket();
    return DrainCompletions(qUtility::CElapsedTime(), overlapped::kDrainLimitMilliseconds);
}

template <typename OnWrite>
bool CqClientRaw::Impl::DrainPort(HANDLE hCompletionPort, const BUFFER_OBJ* pConnection, int* pnWritesInSystem,
                                  int* pbReceiveInSystem, const qUtility::CElapsedTime& objSince,
                                  double dLimitMilliseconds, OnWrite onWrite)
{
    // Every operation still in the system completes now, cancelled; each
    // completion lands on the port, where nobody else takes it any more.
    while (*pnWritesInSystem > 0 || *pbReceiveInSystem)
    {
        if (hCompletionPort == NULL)
            return false;
        DWORD dwBytes = 0;
        ULONG_PTR nKey = 0;
        OVERLAPPED* pOverlapped = NULL;
        BOOL bResult = GetQueuedCompletionStatus(hCompletionPort, &dwBytes, &nKey, &pOverlapped,
                                                 overlapped::DrainWait(objSince, dLimitMilliseconds));
        if (pOverlapped == NULL)
        {
            if (!bResult)
                return false;  // the limit passed and the port had nothing more
            continue;  // a quit, wake or close packet: the connection ends anyway
        }
        IO_OBJ* pObject = CONTAINING_RECORD(pOverlapped, IO_OBJ, overlapped);
        if (pObject->nOperation == OPERATION_WRITE)
        {
            onWrite(static_cast<WRITE_PIECE*>(pObject));
            --*pnWritesInSystem;
        }
        else if (pObject == pConnection && pObject->nOperation == OPERATION_RECEIVE)
        {
            *pbReceiveInSystem = 0;
        }
    }
    return true;
}

bool CqClientRaw::Impl::DrainCompletions(const qUtility::CElapsedTime& objSince, double dLimitMilliseconds)
{
    return DrainPort(m_hCompletionPort, m_pConnection, &m_nWritesInSystem, &m_bReceiveInSystem, objSince,
                     dLimitMilliseconds, [this](WRITE_PIECE* pPiece) { UnlinkInSystem(pPiece); });
}

void CqClientRaw::Impl::FinishDrain(REMAINS* pRemains)
{
    const bool bDrained = DrainPort(pRemains->hCompletionPort, pRemains->pConnection, &pRemains->nWritesInSystem,
                                    &pRemains->bReceiveInSystem, pRemains->objSinceClose,
                                    overlapped::kDrainLimitMilliseconds, [](WRITE_PIECE*) {});
    // Back from the system: the buffers are freed here, since the client
    // reported them abandoned and nobody else frees them. Still out at the
    // limit: everything is given up, never freed while the system may use it.
    if (bDrained)
    {
        while (pRemains->pLiveWrites != NULL)
        {
            WRITE_OBJ* pWrite = pRemains->pLiveWrites;
            pRemains->pLiveWrites = pWrite->pNextLive;
            delete[] pWrite->pData;
            WRITE_OBJ::Destroy(pWrite);
        }
        delete pRemains->pConnection;
    }
    if (pRemains->hCompletionPort != NULL)
        CloseHandle(pRemains->hCompletionPort);
    delete pRemains;
}

void CqClientRaw::Impl::DeleteWriteObjects(bool bReleaseMemory)
{
    // First out of sight of WriteStallMilliseconds, which other threads may
    // call at any time.
    {
        qUtility::CScopedLock lockInSystem(m_csInSystem);
        m_pOldestInSystem = NULL;
        m_pNewestInSystem = NULL;
    }
    // The buffers are not freed: they stay with whoever tracks them. Objects
    // the system may still write to are given up rather than reused.
    qUtility::CScopedLock lock(&m_csBufferForWrapping);
    while (m_pLiveWrites != NULL)
    {
        WRITE_OBJ* pWrite = m_pLiveWrites;
        UnlinkLive(pWrite);
        if (bReleaseMemory)
            WRITE_OBJ::Destroy(pWrite);
    }
}

DWORD WINAPI CqClientRaw::Impl::WorkerThreadProc(LPVOID pStartBlock)
{
    START_BLOCK* pBlock = static_cast<START_BLOCK*>(pStartBlock);
    CqClientRaw* pCqClientRaw = pBlock->pClient;
    HANDLE hCompletionPort = pBlock->hCompletionPort;
    delete pBlock;

    Impl* pImpl = pCqClientRaw->m_pImpl_;
    int nConnectedSocketID = kNoConnectedSocket;

    struct Local
    {
        static void AssertConnected(int nConnectedSocketID)
        {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
            Q_ASSERT(nConnectedSocketID != INVALID_SOCKET);
#pragma GCC diagnostic pop
            (void)nConnectedSocketID;
        }
        // The worker's end: the client is released (Stop may go on, and the
        // client may be deleted), and what the system kept past the grace is
        // drained here, on the thread that issued it, which must outlive it.
        static DWORD End(Impl* pImpl, REMAINS* pRemains)
        {
            pImpl->Release();
            if (pRemains != NULL)
                FinishDrain(pRemains);
            return 0;
        }
    };

    // Nothing below allocates but the callbacks, and each callback is
    // raised through Raise: no exception leaves this thread, and a callback
    // that threw ends the connection through the usual close.
    //
    // OnTimer marks 500 ms without a completion of the connection. Wake
    // packets are the client's own traffic, not the connection's, so they
    // do not put the tick off. Every wait on the port runs the wait clock.
    overlapped::CPortWaitClock& waitClock = pImpl->m_waitClock;
    double dLastActivity = waitClock.Now();
    for (;;)
    {
        const double dBefore = waitClock.Now();
        const double dSilence = dBefore - dLastActivity;
        const DWORD dwWait = dSilence >= kWorkerWaitMilliseconds
                                 ? 0
                                 : kWorkerWaitMilliseconds - static_cast<DWORD>(dSilence > 0.0 ? dSilence : 0.0);
        DWORD dwBytes = 0;
        ULONG_PTR nKey = 0;
        OVERLAPPED* pOverlapped = NULL;
        waitClock.BeginWait(dBefore);
        BOOL bResult = GetQueuedCompletionStatus(hCompletionPort, &dwBytes, &nKey, &pOverlapped, dwWait);
        DWORD dwError = bResult ? 0 : GetLastError();
        const double dAfter = waitClock.Now();
        waitClock.EndWait(dAfter);

        if (pOverlapped == NULL)
        {
            if (bResult && nKey == 0)
            {
                // Stop's request: nothing of this thread's may still pend
                // when it ends, and what the system keeps past the grace is
                // this thread's to drain.
                REMAINS* pRemains = pImpl->EndOnWorker();
                pImpl->m_nStopDrain = pRemains == NULL ? 1 : -1;
                return Local::End(pImpl, pRemains);
            }
            // A close that CloseConnection asked for: its own packet, or, if
            // that could not be posted, the next wake or tick. Writes queued
            // before the request may go unissued: the stream has a gap
            // anyway, and the connection ends with it.
            if (pImpl->m_bCloseRequested && nConnectedSocketID != kNoConnectedSocket)
                return Local::End(pImpl, pImpl->CloseConnection(nConnectedSocketID));
            if (!bResult)
            {
                dLastActivity = dAfter;
                Raise([pCqClientRaw] { pCqClientRaw->OnTimer(false); });
                continue;
            }
            if (nKey == overlapped::kWakeKey && !pImpl->IssueQueuedWrites())
                return Local::End(pImpl, pImpl->CloseConnection(nConnectedSocketID));
            continue;
        }
        dLastActivity = dAfter;

        IO_OBJ* pIo = CONTAINING_RECORD(pOverlapped, IO_OBJ, overlapped);
        if (pIo->nOperation == OPERATION_WRITE)
        {
            // This completion is off the system's hands now.
            --pImpl->m_nWritesInSystem;
            Local::AssertConnected(nConnectedSocketID);
            if (!pImpl->PieceCompleted(static_cast<WRITE_PIECE*>(pIo), bResult, dwBytes))
                return Local::End(pImpl, pImpl->CloseConnection(nConnectedSocketID));
            continue;
        }

        BUFFER_OBJ* pObject = static_cast<BUFFER_OBJ*>(pIo);
        if (pObject->nOperation == OPERATION_RECEIVE)
            pImpl->m_bReceiveInSystem = 0;

        if (!bResult)
        {
            if (dwBytes == 0)
            {
                if (dwError == ERROR_OPERATION_ABORTED)
                    continue;
                // Any other failure without data is a lost connection (under
                // Wine a cancelled operation reports its own status code).
                return Local::End(pImpl, pImpl->CloseConnection(nConnectedSocketID));
            }
            continue;
        }

        switch (pObject->nOperation)
        {
        case OPERATION_CONNECT:
            if (dwBytes == 0)
            {
                nConnectedSocketID = static_cast<int>(pObject->sock);
                // Without memory for the address texts the connection keeps
                // empty ones: what GetLocalAddress reports before OnConnect.
                Raise([pImpl, pObject] { pImpl->UpdateAddressInfo(pObject); });
                CqClientRaw* pOwner = pObject->pOwner;
                // An owner that could not take the connection in.
                if (!Raise([pOwner] { pOwner->OnConnect(); }))
                    return Local::End(pImpl, pImpl->CloseConnection(nConnectedSocketID));
                pImpl->PostReceive(pObject);
            }
            break;
        case OPERATION_RECEIVE:
        {
            Local::AssertConnected(nConnectedSocketID);
            // The peer closed the connection.
            if (dwBytes == 0)
                return Local::End(pImpl, pImpl->CloseConnection(nConnectedSocketID));
            CqClientRaw* pOwner = pObject->pOwner;
            char* pData = pObject->vecBuffer.data();
            // An OnReceive that threw may have taken part of the bytes: the
            // stream cannot be followed any further.
            if (!Raise([pOwner, pData, dwBytes] { pOwner->OnReceive(pData, static_cast<int>(dwBytes)); }))
                return Local::End(pImpl, pImpl->CloseConnection(nConnectedSocketID));
            pImpl->PostReceive(pObject);
            break;
        }
        case OPERATION_CLOSE:
            if (dwBytes == 0)
                return Local::End(pImpl, pImpl->CloseConnection(nConnectedSocketID));
            break;
        default:
            Q_ASSERT(false);
            break;
        }
    }
}
}
