#include "Socket/ImplForSocketServer.h"

#define Q_ASSERT_SOURCE "Source\\Socket\\ImplForSocketServer"
#include "Utility/DebugAssert.h"

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace qSocket
{
namespace
{
// listen's backlog: a constant of its own, whatever the pool size.
const int kListenBacklog = 100;
// Closed slots are re-armed once this long has passed without a completion.
const double kRearmSilenceMilliseconds = 100.0;
// The address areas of AcceptEx: the first arm of a slot uses the larger
// layout, every re-arm the smaller one. Each must exceed the largest address
// by 16 bytes (sizeof(sockaddr_in) + 16 is 32).
const DWORD kFirstArmAddressLength = 144;
const DWORD kRearmAddressLength = 32;
// The completion key of a close request; the byte count carries the
// generation of the connection it is meant for. Neither it nor the wake key
// is the value of a socket handle (those are multiples of 4).
const ULONG_PTR kCloseKey = static_cast<ULONG_PTR>(~static_cast<ULONG_PTR>(1));

void SetConnectionOptions(SOCKET sock, int bKeepAlive, int nKeepAliveTime, int nKeepAliveInterval)
{
    // The results are not examined: a connection works without them.
    int nNoDelay = 1;
    int nKeepAlive = bKeepAlive;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nNoDelay), sizeof(int));
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&nKeepAlive), sizeof(int));
    tcp_keepalive keepAlive;
    keepAlive.onoff = static_cast<ULONG>(bKeepAlive);
    keepAlive.keepalivetime = static_cast<ULONG>(nKeepAliveTime);
    keepAlive.keepaliveinterval = static_cast<ULONG>(nKeepAliveInterval);
    DWORD dwBytesReturned = 0;
    WSAIoctl(sock, SIO_KEEPALIVE_VALS, &keepAlive, sizeof(keepAlive), NULL, 0, &dwBytesReturned, NULL, NULL);
}
}

CqServerRaw::Impl::BUFFER_OBJ::BUFFER_OBJ()
    : sockListen(INVALID_SOCKET),
      sock(INVALID_SOCKET),
      pData(NULL),
      nLength(0),
      nOperation(OPERATION_ACCEPT),
      bAssociated(0),
      pairLocalAddress(std::string(), 0),
      pairRemoteAddress(std::string(), 0),
      pOwner(NULL),
      nState(SLOT_WAITING),
      nSockID(0),
      nGeneration(0),
      dwAddressLength(kFirstArmAddressLength),
      nReceiveLength(0),
      bAcceptInSystem(0),
      bReceiveInSystem(0),
      nWritesInSystem(0),
      pSlot(NULL),
      nSlotGeneration(0),
      bInSystem(0),
      pNextGathered(NULL)
{
    memset(&overlapped, 0, sizeof(overlapped));
}

CqServerRaw::Impl::BUFFER_OBJ::~BUFFER_OBJ()
{
    if (sock != INVALID_SOCKET)
    {
        closesocket(sock);
        sock = INVALID_SOCKET;
    }
    if (pData != NULL)
    {
        delete[] pData;
        pData = NULL;
    }
}

CqServerRaw::Impl::Impl()
    : m_sockListen(INVALID_SOCKET),
      m_nPort(5100),
      m_hCompletionPort(NULL),
      m_hWorkerThread(NULL),
      m_bInitialized(0),
      m_bStarted(0),
      m_nAcceptCount(100),
      m_nSendBufferSize(8192),
      m_nRecvBufferSize(8192),
      m_bKeepAlive(1),
      m_nKeepAliveTime(10000),
      m_nKeepAliveInterval(3000),
      m_dwWorkerThreadId(0),
      m_bWritesAbandoned(0),
      m_nStopDrain(0)
{
    m_extensions.pfnAcceptEx = NULL;
    m_extensions.pfnGetAcceptExSockaddrs = NULL;
}

CqServerRaw::Impl::~Impl()
{
    if (m_hWorkerThread != NULL)
    {
        CloseHandle(m_hWorkerThread);
        m_hWorkerThread = NULL;
    }
    // Empty after Uninitialize; the system holds none of these any more.
    for (size_t i = 0; i < m_queBuffer.size(); ++i)
        delete m_queBuffer[i];
    m_queBuffer.clear();
    for (std::map<void*, BUFFER_OBJ*>::iterator it = m_mapBufferForWrapping.begin();
         it != m_mapBufferForWrapping.end(); ++it)
    {
        it->second->sock = INVALID_SOCKET;
        it->second->pData = NULL;
        delete it->second;
    }
    m_mapBufferForWrapping.clear();
}

bool CqServerRaw::Impl::CreateListenSocket()
{
    // WSASocket is WSASocketW in wide builds and WSASocketA in narrow ones;
    // without protocol information both behave alike.
    SOCKET sock = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_OVERLAPPED);
    if (sock == INVALID_SOCKET)
        return false;
    int nOne = 1;
    sockaddr_in addrListen;
    memset(&addrListen, 0, sizeof(addrListen));
    addrListen.sin_family = AF_INET;
    addrListen.sin_addr.s_addr = htonl(INADDR_ANY);
    addrListen.sin_port = htons(static_cast<u_short>(m_nPort & 0xFFFF));
    const bool bListening =
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nOne), sizeof(int)) == 0 &&
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&nOne), sizeof(int)) == 0 &&
        bind(sock, reinterpret_cast<const sockaddr*>(&addrListen), sizeof(addrListen)) == 0 &&
        listen(sock, kListenBacklog) == 0 &&
        CreateIoCompletionPort(reinterpret_cast<HANDLE>(sock), m_hCompletionPort, static_cast<ULONG_PTR>(sock), 0) !=
            NULL &&
        overlapped::LoadAcceptExtensions(sock, &m_extensions);
    if (!bListening)
    {
        closesocket(sock);
        return false;
    }
    m_sockListen = sock;
    return true;
}

void CqServerRaw::Impl::CloseListenSocket()
{
    if (m_sockListen != INVALID_SOCKET)
    {
        closesocket(m_sockListen);
        m_sockListen = INVALID_SOCKET;
    }
}

SOCKET CqServerRaw::Impl::CreateAcceptSocket()
{
    SOCKET sock = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_OVERLAPPED);
    if (sock == INVALID_SOCKET)
        return INVALID_SOCKET;
    int nNoDelay = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nNoDelay), sizeof(int)) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&m_nSendBufferSize), sizeof(int)) !=
            0 ||
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&m_nRecvBufferSize), sizeof(int)) != 0)
    {
        closesocket(sock);
        return INVALID_SOCKET;
    }
    return sock;
}

CqServerRaw::Impl::BUFFER_OBJ* CqServerRaw::Impl::CreateAcceptObject(CqServerRaw* pOwner)
{
    SOCKET sock = CreateAcceptSocket();
    if (sock == INVALID_SOCKET)
        return NULL;
    BUFFER_OBJ* pSlot = new (std::nothrow) BUFFER_OBJ;
    if (pSlot == NULL)
    {
        closesocket(sock);
        return NULL;
    }
    pSlot->sockListen = m_sockListen;
    pSlot->sock = sock;
    pSlot->nOperation = OPERATION_ACCEPT;
    pSlot->pOwner = pOwner;
    // AcceptEx writes both address areas at the start of the vector, 288
    // bytes in the first layout, whatever receive size was asked for: the
    // vector is never smaller than that, and a receive still asks for no more
    // than the receive size, so OnReceive sees chunks of at most that size.
    pSlot->nReceiveLength = m_nRecvBufferSize;
    try
    {
        pSlot->vecBuffer.resize(std::max(static_cast<size_t>(m_nRecvBufferSize),
                                         static_cast<size_t>(2 * kFirstArmAddressLength)),
                                0);
    }
    catch (...)
    {
        delete pSlot;  // closes its socket
        return NULL;
    }
    pSlot->dwAddressLength = kFirstArmAddressLength;
    if (!overlapped::IssueAccept(m_extensions, m_sockListen, sock, pSlot->vecBuffer.data(),
                                 pSlot->dwAddressLength, &pSlot->overlapped))
    {
        delete pSlot;  // closes its socket
        return NULL;
    }
    pSlot->bAcceptInSystem = 1;
    pSlot->nState = SLOT_ACCEPTING;
    return pSlot;
}

BOOL CqServerRaw::Impl::RenewAcceptObject(BUFFER_OBJ* pBufferObj)
{
    Q_ASSERT(0 != pBufferObj->vecBuffer.size());
    SOCKET sock = CreateAcceptSocket();
    if (sock == INVALID_SOCKET)
        return 0;
    pBufferObj->sock = sock;
    pBufferObj->bAssociated = 0;
    pBufferObj->pairLocalAddress = std::make_pair(std::string(), 0);
    pBufferObj->pairRemoteAddress = std::make_pair(std::string(), 0);
    pBufferObj->nOperation = OPERATION_ACCEPT;
    pBufferObj->dwAddressLength = kRearmAddressLength;
    if (!overlapped::IssueAccept(m_extensions, pBufferObj->sockListen, sock, pBufferObj->vecBuffer.data(),
                                 pBufferObj->dwAddressLength, &pBufferObj->overlapped))
    {
        closesocket(sock);
        pBufferObj->sock = INVALID_SOCKET;
        return 0;
    }
    pBufferObj->bAcceptInSystem = 1;
    pBufferObj->nState = SLOT_ACCEPTING;
    return 1;
}

bool CqServerRaw::Impl::ReleasePool()
{
    // Every accept (issued on the listening socket), receive and write is
    // cancelled, and its completion taken off the port, before the object it
    // names is freed: a later Start on the same port must never meet a
    // completion of an object that no longer exists (nor would Wine complete
    // them on a mere close). Writes queued and never issued are dropped.
    m_writeQueue.Clear();
    if (m_sockListen != INVALID_SOCKET)
        CancelIoEx(reinterpret_cast<HANDLE>(m_sockListen), NULL);
    for (size_t i = 0; i < m_queBuffer.size(); ++i)
        if (m_queBuffer[i]->sock != INVALID_SOCKET)
            CancelIoEx(reinterpret_cast<HANDLE>(m_queBuffer[i]->sock), NULL);

    struct Local
    {
        static bool AnyInSystem(Impl* pImpl)
        {
            for (size_t i = 0; i < pImpl->m_queBuffer.size(); ++i)
                if (pImpl->m_queBuffer[i]->bAcceptInSystem || pImpl->m_queBuffer[i]->bReceiveInSystem)
                    return true;
            for (std::map<void*, BUFFER_OBJ*>::iterator it = pImpl->m_mapBufferForWrapping.begin();
                 it != pImpl->m_mapBufferForWrapping.end(); ++it)
                if (it->second->bInSystem)
                    return true;
            return false;
        }
    };

    bool bDrained = true;
    qUtility::CElapsedTime objElapsed;
    while (Local::AnyInSystem(this))
    {
        DWORD dwBytes = 0;
        ULONG_PTR nKey = 0;
        OVERLAPPED* pOverlapped = NULL;
        BOOL bResult = GetQueuedCompletionStatus(m_hCompletionPort, &dwBytes, &nKey, &pOverlapped,
                                                 overlapped::DrainWait(objElapsed));
        if (pOverlapped == NULL)
        {
            if (!bResult)
            {
                // The limit passed and the port had nothing more.
                bDrained = false;
                break;
            }
            continue;  // a quit or wake packet
        }
        if (nKey == kCloseKey)
            continue;
        BUFFER_OBJ* pObject = reinterpret_cast<BUFFER_OBJ*>(pOverlapped);
        if (std::find(m_queBuffer.begin(), m_queBuffer.end(), pObject) != m_queBuffer.end())
        {
            if (pObject->nOperation == OPERATION_ACCEPT)
                pObject->bAcceptInSystem = 0;
            else
                pObject->bReceiveInSystem = 0;
        }
        else if (m_mapBufferForWrapping.find(pObject) != m_mapBufferForWrapping.end())
        {
            // A gathered write comes back once, for all of its objects.
            --pObject->pSlot->nWritesInSystem;
            for (BUFFER_OBJ* pGathered = pObject; pGathered != NULL; pGathered = pGathered->pNextGathered)
                pGathered->bInSystem = 0;
        }
        // Anything else was given up earlier: never freed, nothing to do.
    }
    // Close requests and wake packets may still wait on the port and name
    // objects about to be freed: nobody posts any more, so empty it.
    for (;;)
    {
        DWORD dwBytes = 0;
        ULONG_PTR nKey = 0;
        OVERLAPPED* pOverlapped = NULL;
        BOOL bResult = GetQueuedCompletionStatus(m_hCompletionPort, &dwBytes, &nKey, &pOverlapped, 0);
        if (!bResult && pOverlapped == NULL)
            break;
    }

    // Write buffers stay with whoever tracks them; objects the system may
    // still write to are given up rather than freed.
    {
        qUtility::CScopedLock lockWrites(&m_csBufferForWrapping);
        for (std::map<void*, BUFFER_OBJ*>::iterator it = m_mapBufferForWrapping.begin();
             it != m_mapBufferForWrapping.end(); ++it)
        {
            BUFFER_OBJ* pWrite = it->second;
            pWrite->sock = INVALID_SOCKET;
            pWrite->pData = NULL;
            if (pWrite->bInSystem)
                GiveUpObject(pWrite);
            else
                delete pWrite;
        }
        m_mapBufferForWrapping.clear();
        m_mapOpenConnection.clear();
    }

    qUtility::CScopedLock lockConnect(&m_csConnect);
    for (size_t i = 0; i < m_queBuffer.size(); ++i)
    {
        BUFFER_OBJ* pSlot = m_queBuffer[i];
        if (pSlot->bAcceptInSystem || pSlot->bReceiveInSystem)
        {
            if (pSlot->sock != INVALID_SOCKET)
                closesocket(pSlot->sock);
            pSlot->sock = INVALID_SOCKET;
            GiveUpObject(pSlot);
        }
        else
        {
            delete pSlot;  // closes its socket: open connections end here
        }
    }
    m_queBuffer.clear();
    return bDrained;
}

void CqServerRaw::Impl::GiveUpObject(BUFFER_OBJ* pObject)
{
    // Without memory to remember it, the object is merely lost: a late
    // completion of an object the server does not know is ignored anyway.
    try
    {
        m_setGivenUp.insert(pObject);
    }
    catch (...)
    {
    }
}

CqServerRaw::Impl::BUFFER_OBJ* CqServerRaw::Impl::FindConnection(int nSockID)
{
    // Only open connections: an id names a connection from its OnConnect to
    // its OnClose, and a closed connection's handle value may since name
    // another socket.
    for (size_t i = 0; i < m_queBuffer.size(); ++i)
    {
        BUFFER_OBJ* pSlot = m_queBuffer[i];
        if ((pSlot->nState == SLOT_CONNECTED || pSlot->nState == SLOT_CLOSING) && pSlot->nSockID == nSockID)
            return pSlot;
    }
    return NULL;
}

BOOL CqServerRaw::Impl::PostClose(BUFFER_OBJ* pSlot)
{
    // A close request does not rewrite the slot's operation code: the slot's
    // receive is still in the system on the same OVERLAPPED and must be
    // recognised, and counted, when it comes back. The request names the
    // connection by its generation, so one that arrives after that connection
    // closed leaves a later connection on the slot alone.
    if (!PostQueuedCompletionStatus(m_hCompletionPort, static_cast<DWORD>(pSlot->nGeneration), kCloseKey,
                                    &pSlot->overlapped))
    {
        Q_ASSERT(0);
        return 0;
    }
    return 1;
}

BOOL CqServerRaw::Impl::PostReceive(BUFFER_OBJ* pSlot)
{
    WSABUF wsaBuffer;
    wsaBuffer.len = static_cast<ULONG>(pSlot->nReceiveLength);
    wsaBuffer.buf = pSlot->vecBuffer.data();
    pSlot->nOperation = OPERATION_READ;
    pSlot->bReceiveInSystem = 1;
    if (overlapped::IssueReceive(pSlot->sock, &wsaBuffer, &pSlot->overlapped))
        return 1;
    pSlot->bReceiveInSystem = 0;
    return 0;
}

void CqServerRaw::Impl::UpdateAddressInfo(BUFFER_OBJ* pSlot)
{
    // Read with the layout the slot was armed with; reading one layout as the
    // other would find some address in the wrong bytes.
    sockaddr* pLocal = NULL;
    sockaddr* pRemote = NULL;
    int nLocalLength = 0;
    int nRemoteLength = 0;
    m_extensions.pfnGetAcceptExSockaddrs(pSlot->vecBuffer.data(), 0, pSlot->dwAddressLength,
                                         pSlot->dwAddressLength, &pLocal, &nLocalLength, &pRemote,
                                         &nRemoteLength);
    pSlot->pairLocalAddress =
        pLocal != NULL ? GetAddressInfo(pLocal, nLocalLength) : std::make_pair(std::string(), 0);
    pSlot->pairRemoteAddress =
        pRemote != NULL ? GetAddressInfo(pRemote, nRemoteLength) : std::make_pair(std::string(), 0);
}

std::pair<std::string, int> CqServerRaw::Impl::GetAddressInfo(const sockaddr* pAddress, int nAddressLength)
{
    char szHost[1025] = {0};
    char szService[32] = {0};
    if (getnameinfo(pAddress, nAddressLength, szHost, sizeof(szHost), szService, sizeof(szService),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0 &&
        pAddress->sa_family == AF_INET)
        return std::make_pair(std::string(szHost), atoi(szService));
    return std::make_pair(std::string(), 0);
}

bool CqServerRaw::Impl::IsWorkerThread() const
{
    const DWORD dwWorker = m_dwWorkerThreadId;
    return dwWorker != 0 && dwWorker == GetCurrentThreadId();
}

// The worker: one thread takes every completion of the server's port and
// raises every callback.
//
// One worker serves many connections, so closing one of them must not wait
// for anything: a connection that ends (the peer closed, an operation failed,
// a write came back short, a close was requested) is first closed to new
// writes and its operations in the system cancelled (SLOT_CLOSING). Its
// socket stays open meanwhile, so that its handle value, which is the
// connection's id, cannot name a new connection before this one's OnClose.
// The slot counts its receive and its writes in the system; each completion
// of a closing slot lowers the count, and when it reaches 0 the socket is
// closed and OnClose raised: only then may the owner free, or be handed, the
// connection's buffers. Should the system keep an operation past the time
// limit, with nothing more on the port, OnClose comes anyway with the writes marked abandoned (their buffers
// are given up, never freed) and the slot itself is given up and replaced, as
// its receive buffer may still be written to.
class CqServerRaw::Impl::Worker
{
public:
    explicit Worker(CqServerRaw* pCqServerRaw)
        : m_pCqServerRaw(pCqServerRaw),
          m_pImpl(pCqServerRaw->m_pImpl_),
          m_hCompletionPort(pCqServerRaw->m_pImpl_->m_hCompletionPort)
    {
    }

    void Run()
    {
        for (;;)
        {
            DWORD dwBytes = 0;
            ULONG_PTR nKey = 0;
            OVERLAPPED* pOverlapped = NULL;
            const DWORD dwWait = NextWait();
            m_pImpl->m_waitClock.BeginWait(m_pImpl->m_waitClock.Now());
            BOOL bResult = GetQueuedCompletionStatus(m_hCompletionPort, &dwBytes, &nKey, &pOverlapped, dwWait);
            DWORD dwError = bResult ? 0 : GetLastError();
            m_pImpl->m_waitClock.EndWait(m_pImpl->m_waitClock.Now());
            if (pOverlapped == NULL && bResult && nKey == 0)
                return;  // the quit packet
            // No exception may leave the worker. The callbacks are raised
            // through Raise and end their connection when they throw; what
            // the worker does itself allocates nothing but where it takes a
            // connection in. Should anything else throw all the same, the
            // packet's handling ends there and the worker goes on with the
            // next one.
            try
            {
                Handle(bResult, dwError, dwBytes, nKey, pOverlapped);
            }
            catch (...)
            {
            }
        }
    }

private:
    void Handle(BOOL bResult, DWORD dwError, DWORD dwBytes, ULONG_PTR nKey, OVERLAPPED* pOverlapped)
    {
        if (pOverlapped == NULL)
        {
            if (!bResult)
            {
                Q_ASSERT(WAIT_TIMEOUT == dwError);
                (void)dwError;
                // Only a wait that found the port empty may give a closing
                // connection up: completions still queued were late, not
                // lost.
                CheckClosingLimits();
            }
            else if (nKey == overlapped::kWakeKey)
                IssueQueuedWrites();
            else
                Q_ASSERT(false);
        }
        else if (nKey == kCloseKey)
        {
            m_objSilence.Restart();
            CloseRequested(reinterpret_cast<BUFFER_OBJ*>(pOverlapped), dwBytes);
        }
        else
        {
            m_objSilence.Restart();
            Completed(reinterpret_cast<BUFFER_OBJ*>(pOverlapped), bResult, dwBytes);
        }

        if (AnyInState(SLOT_WAITING) && m_objSilence.GetElapsedMilliseconds() >= kRearmSilenceMilliseconds)
            RearmPass();
    }

    // Raises a callback of the owner (see RaiseCallback).
    template <typename Callback>
    static bool Raise(Callback callback)
    {
        return overlapped::RaiseCallback(callback);
    }

    // The slots closing and those waiting to be re-armed are found by their
    // state in the pool, not kept in lists of their own: a list that had to
    // grow could fail for want of memory after a slot was already closing,
    // and the slot would never get its OnClose nor return to the pool.
    bool AnyInState(int nState) const
    {
        const std::deque<BUFFER_OBJ*>& queBuffer = m_pImpl->m_queBuffer;
        for (size_t i = 0; i < queBuffer.size(); ++i)
            if (queBuffer[i]->nState == nState)
                return true;
        return false;
    }

    // INFINITE while nothing waits; otherwise until the next re-arm pass or
    // the time limit of the first closing slot.
    DWORD NextWait()
    {
        bool bAny = false;
        double dWait = 0.0;
        const std::deque<BUFFER_OBJ*>& queBuffer = m_pImpl->m_queBuffer;
        for (size_t i = 0; i < queBuffer.size(); ++i)
        {
            double dLeft = 0.0;
            if (queBuffer[i]->nState == SLOT_WAITING)
                dLeft = kRearmSilenceMilliseconds - m_objSilence.GetElapsedMilliseconds();
            else if (queBuffer[i]->nState == SLOT_CLOSING)
                dLeft = overlapped::kDrainLimitMilliseconds - queBuffer[i]->objClosing.GetElapsedMilliseconds();
            else
                continue;
            if (!bAny || dLeft < dWait)
                dWait = dLeft;
            bAny = true;
        }
        if (!bAny)
            return INFINITE;
        return dWait <= 0.0 ? 0 : static_cast<DWORD>(dWait) + 1;
    }

    bool IsSlot(BUFFER_OBJ* pObject) const
    {
        return std::find(m_pImpl->m_queBuffer.begin(), m_pImpl->m_queBuffer.end(), pObject) !=
               m_pImpl->m_queBuffer.end();
    }

    void CloseRequested(BUFFER_OBJ* pSlot, DWORD dwGeneration)
    {
        // For a connection that is closing or gone already: nothing to do.
        if (IsSlot(pSlot) && pSlot->nState == SLOT_CONNECTED &&
            pSlot->nGeneration == static_cast<unsigned int>(dwGeneration))
            BeginClose(pSlot);
    }

    void Completed(BUFFER_OBJ* pObject, BOOL bResult, DWORD dwBytes)
    {
        if (m_pImpl->m_setGivenUp.count(pObject) != 0)
            return;  // a late completion of something given up
        if (!IsSlot(pObject))
        {
            WriteCompleted(pObject, bResult, dwBytes);
            return;
        }
        if (pObject->nOperation == OPERATION_ACCEPT)
        {
            pObject->bAcceptInSystem = 0;
            if (!bResult)
            {
                // A failed accept: the slot waits for the re-arm pass.
                qUtility::CScopedLock lockConnect(&m_pImpl->m_csConnect);
                closesocket(pObject->sock);
                pObject->sock = INVALID_SOCKET;
                AddWaiting(pObject);
                return;
            }
            Q_ASSERT(0 == dwBytes);
            Accepted(pObject);
            return;
        }

        pObject->bReceiveInSystem = 0;
        if (pObject->nState == SLOT_CLOSING)
        {
            TryFinishClose(pObject);  // data after a close is dropped with it
            return;
        }
        Q_ASSERT(pObject->nState == SLOT_CONNECTED);
        if (pObject->nState != SLOT_CONNECTED)
            return;
        if (!bResult || dwBytes == 0)
        {
            BeginClose(pObject);  // failed, or the peer closed
            return;
        }
        // An OnReceive that threw may have taken part of the bytes: the
        // connection's stream cannot be followed any further.
        CqServerRaw* pOwner = m_pCqServerRaw;
        const int nSockID = pObject->nSockID;
        char* pData = pObject->vecBuffer.data();
        if (!Raise([pOwner, nSockID, pData, dwBytes] { pOwner->OnReceive(nSockID, pData, static_cast<int>(dwBytes)); }) ||
            !m_pImpl->PostReceive(pObject))
            BeginClose(pObject);
    }

    // Enters a new connection where the worker and Send find it; false,
    // with neither entry made, when memory for them cannot be had.
    bool Register(BUFFER_OBJ* pSlot, int nSockID)
    {
        try
        {
            mapConnectedSocketID[nSockID] = nSockID;
        }
        catch (...)
        {
            return false;
        }
        try
        {
            qUtility::CScopedLock lock(&m_pImpl->m_csBufferForWrapping);
            m_pImpl->m_mapOpenConnection[nSockID] = pSlot;
        }
        catch (...)
        {
            mapConnectedSocketID.erase(nSockID);
            return false;
        }
        return true;
    }

    void Accepted(BUFFER_OBJ* pSlot)
    {
        bool bConnected = false;
        {
            qUtility::CScopedLock lockConnect(&m_pImpl->m_csConnect);
            // Without memory for the address texts the connection keeps
            // empty ones.
            Raise([this, pSlot] { m_pImpl->UpdateAddressInfo(pSlot); });
            // Under Wine the buffer sizes given to the accept socket before
            // its accept do not reach the connection: they are set again.
            // The results are not examined, as for the options below.
            setsockopt(pSlot->sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&m_pImpl->m_nSendBufferSize),
                       sizeof(int));
            setsockopt(pSlot->sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&m_pImpl->m_nRecvBufferSize),
                       sizeof(int));
            if (!pSlot->bAssociated)
            {
                const bool bAssociated =
                    CreateIoCompletionPort(reinterpret_cast<HANDLE>(pSlot->sock), m_hCompletionPort,
                                           static_cast<ULONG_PTR>(pSlot->sock), 0) != NULL;
                Q_ASSERT(bAssociated);
                if (!bAssociated)
                {
                    // Dropped unseen; the slot accepts again on a new socket,
                    // associated at once where possible.
                    closesocket(pSlot->sock);
                    pSlot->sock = INVALID_SOCKET;
                    if (!m_pImpl->RenewAcceptObject(pSlot))
                    {
                        AddWaiting(pSlot);
                        return;
                    }
                    const bool bRenewedAssociated =
                        CreateIoCompletionPort(reinterpret_cast<HANDLE>(pSlot->sock), m_hCompletionPort,
                                               static_cast<ULONG_PTR>(pSlot->sock), 0) != NULL;
                    Q_ASSERT(bRenewedAssociated);
                    if (bRenewedAssociated)
                    {
                        pSlot->bAssociated = 1;
                        SetConnectionOptions(pSlot->sock, m_pImpl->m_bKeepAlive, m_pImpl->m_nKeepAliveTime,
                                             m_pImpl->m_nKeepAliveInterval);
                    }
                    return;
                }
                pSlot->bAssociated = 1;
                SetConnectionOptions(pSlot->sock, m_pImpl->m_bKeepAlive, m_pImpl->m_nKeepAliveTime,
                                     m_pImpl->m_nKeepAliveInterval);
            }

            const int nSockID = static_cast<int>(pSlot->sock);
            Q_ASSERT(mapConnectedSocketID.end() == mapConnectedSocketID.find(nSockID));
            // The connection's id, generation and state before Send and
            // EndConnection can find it: from Register on, a write queued
            // for it, or a close request, names it by this generation, and
            // one that named the slot's last connection would be dropped.
            pSlot->nSockID = nSockID;
            ++pSlot->nGeneration;
            pSlot->nState = SLOT_CONNECTED;
            // A server that has no memory to take the connection in drops it
            // unseen, as a failed accept: the slot accepts again.
            if (!Register(pSlot, nSockID))
            {
                closesocket(pSlot->sock);
                pSlot->sock = INVALID_SOCKET;
                pSlot->nSockID = 0;
                AddWaiting(pSlot);
                return;
            }
            CqServerRaw* pOwner = m_pCqServerRaw;
            bConnected = Raise([pOwner, nSockID] { pOwner->OnConnect(nSockID); });
        }
        // An owner that could not take the connection in ends it again.
        if (!bConnected || !m_pImpl->PostReceive(pSlot))
            BeginClose(pSlot);
    }

    void WriteCompleted(BUFFER_OBJ* pObject, BOOL bResult, DWORD dwBytes)
    {
        CqServerRaw* pCqServerRaw = m_pCqServerRaw;
        bool bKnown = false;
        {
            qUtility::CScopedLock lock(&m_pImpl->m_csBufferForWrapping);
            bKnown = m_pImpl->m_mapBufferForWrapping.find(pObject) != m_pImpl->m_mapBufferForWrapping.end();
        }
        Q_ASSERT(bKnown);
        if (!bKnown)
            return;

        BUFFER_OBJ* pSlot = pObject->pSlot;
        --pSlot->nWritesInSystem;
        int anLengths[overlapped::kGatherBuffers];
        size_t nCount = 0;
        DWORD dwTotal = 0;
        for (BUFFER_OBJ* pGathered = pObject; pGathered != NULL; pGathered = pGathered->pNextGathered)
        {
            pGathered->bInSystem = 0;
            anLengths[nCount++] = pGathered->nLength;
            dwTotal += static_cast<DWORD>(pGathered->nLength);
        }
        // Only a write that sent exactly its buffers counts. Anything else
        // (failed, aborted, short, or empty as Wine reports a write whose
        // thread ended) left a gap in the stream that no later write can
        // fill: the connection is lost, and none of the write's buffers is
        // issued again.
        const DWORD dwReported = overlapped::ReportedWriteBytes(dwBytes, anLengths, nCount);
        if (bResult && dwReported == 0)
            Q_ASSERT(false);  // Send refuses length 0
        const bool bOwnConnection = pSlot->nGeneration == pObject->nSlotGeneration &&
                                    (pSlot->nState == SLOT_CONNECTED || pSlot->nState == SLOT_CLOSING);
        const bool bSent = bResult && dwReported == dwTotal && bOwnConnection;
        // Each buffer's own OnSend, in the order they were sent; or, for a
        // write that left a gap, no OnSend: the buffers stay the caller's and
        // are never freed here. The buffer of an OnSend that threw is not
        // freed either: whoever tracks it may still hold it.
        const int nSockID = pSlot->nSockID;
        while (pObject != NULL)
        {
            BUFFER_OBJ* pNext = pObject->pNextGathered;
            bool bReported = false;
            if (bSent)
            {
                char* pData = pObject->pData;
                const int nLength = pObject->nLength;
                bReported = Raise([pCqServerRaw, nSockID, pData, nLength] {
                    pCqServerRaw->OnSend(nSockID, pData, nLength, 1);
                });
            }
            DeleteWrite(pObject, bReported);
            pObject = pNext;
        }
        if (!bSent && bOwnConnection && pSlot->nState == SLOT_CONNECTED)
            BeginClose(pSlot);
        if (pSlot->nState == SLOT_CLOSING)
            TryFinishClose(pSlot);
    }

    // Takes the object out of the map and deletes it, with its buffer only
    // when bFreeData.
    void DeleteWrite(BUFFER_OBJ* pObject, bool bFreeData)
    {
        pObject->sock = INVALID_SOCKET;
        if (!bFreeData)
            pObject->pData = NULL;
        {
            qUtility::CScopedLock lock(&m_pImpl->m_csBufferForWrapping);
            m_pImpl->m_mapBufferForWrapping.erase(pObject);
        }
        delete pObject;
    }

    // On a wake packet: issues the queued writes in the order Send accepted
    // them, those of one connection that follow each other gathered into one
    // WSASend (see OverlappedIo.h). A write whose connection is no longer
    // open to writes is dropped unissued; one the system refuses ends its
    // connection.
    void IssueQueuedWrites()
    {
        std::deque<overlapped::QueuedWrite>& queWrite = m_queIssuing;
        const size_t nBatch = m_pImpl->m_writeQueue.TakeBatch(m_hCompletionPort, &queWrite);
        size_t nTaken = 0;
        while (nTaken < nBatch && !queWrite.empty())
        {
            BUFFER_OBJ* pFirst = reinterpret_cast<BUFFER_OBJ*>(queWrite.front().pOverlapped);
            const SOCKET sock = queWrite.front().sock;
            BUFFER_OBJ* pSlot = pFirst->pSlot;
            if (pSlot->nState != SLOT_CONNECTED || pSlot->nGeneration != pFirst->nSlotGeneration)
            {
                queWrite.pop_front();
                ++nTaken;
                DeleteWrite(pFirst, false);
                continue;
            }
            // Writes of the same socket that follow each other go out
            // gathered, as long as they are meant for this very connection.
            const size_t nLimit = overlapped::GatherCount(queWrite, 0);
            size_t nCount = 0;
            WSABUF aBuffers[overlapped::kGatherBuffers];
            BUFFER_OBJ* pPrevious = NULL;
            while (nCount < nLimit)
            {
                BUFFER_OBJ* pObject = reinterpret_cast<BUFFER_OBJ*>(queWrite[nCount].pOverlapped);
                if (pObject->pSlot != pSlot || pObject->nSlotGeneration != pFirst->nSlotGeneration)
                    break;
                aBuffers[nCount].len = static_cast<ULONG>(pObject->nLength);
                aBuffers[nCount].buf = pObject->pData;
                pObject->bInSystem = 1;
                pObject->pNextGathered = NULL;
                if (pPrevious != NULL)
                    pPrevious->pNextGathered = pObject;
                pPrevious = pObject;
                ++nCount;
            }
            for (size_t k = 0; k < nCount; ++k)
                queWrite.pop_front();
            nTaken += nCount;
            ++pSlot->nWritesInSystem;
            if (!overlapped::IssueWrite(sock, &pFirst->overlapped, aBuffers, static_cast<DWORD>(nCount)))
            {
                --pSlot->nWritesInSystem;
                for (BUFFER_OBJ* pObject = pFirst; pObject != NULL;)
                {
                    BUFFER_OBJ* pNext = pObject->pNextGathered;
                    pObject->bInSystem = 0;
                    DeleteWrite(pObject, false);
                    pObject = pNext;
                }
                BeginClose(pSlot);
            }
        }
    }

    // The first step of a close; see the class comment.
    void BeginClose(BUFFER_OBJ* pSlot)
    {
        Q_ASSERT(pSlot->nState == SLOT_CONNECTED);
        {
            qUtility::CScopedLock lockConnect(&m_pImpl->m_csConnect);
            {
                qUtility::CScopedLock lock(&m_pImpl->m_csBufferForWrapping);
                m_pImpl->m_mapOpenConnection.erase(pSlot->nSockID);
                // The writes queued for it and not yet issued are dropped
                // (DeleteWrite takes the lock held here again).
                m_pImpl->m_writeQueue.TakeWritesOf(pSlot->sock, [this](const overlapped::QueuedWrite& write) {
                    DeleteWrite(reinterpret_cast<BUFFER_OBJ*>(write.pOverlapped), false);
                });
            }
            pSlot->nState = SLOT_CLOSING;
            pSlot->objClosing.Restart();
            CancelIoEx(reinterpret_cast<HANDLE>(pSlot->sock), NULL);
        }
        TryFinishClose(pSlot);
    }

    void TryFinishClose(BUFFER_OBJ* pSlot)
    {
        if (!pSlot->bReceiveInSystem && pSlot->nWritesInSystem == 0)
            FinishClose(pSlot, false);
    }

    void FinishClose(BUFFER_OBJ* pSlot, bool bGiveUp)
    {
        qUtility::CScopedLock lockConnect(&m_pImpl->m_csConnect);
        overlapped::CancelAndCloseSocket(pSlot->sock);
        pSlot->sock = INVALID_SOCKET;
        const int nSockID = pSlot->nSockID;
        m_pImpl->m_bWritesAbandoned = bGiveUp ? 1 : 0;
        CqServerRaw* pOwner = m_pCqServerRaw;
        Raise([pOwner, nSockID] { pOwner->OnClose(nSockID); });
        m_pImpl->m_bWritesAbandoned = 0;
        mapConnectedSocketID.erase(nSockID);
        pSlot->nState = SLOT_WAITING;
        pSlot->nSockID = 0;
        if (bGiveUp)
            GiveUpSlot(pSlot);
        else
            AddWaiting(pSlot);
    }

    // Under m_csConnect: the slot and its writes in the system leave the
    // server's hands for good; a new slot takes the slot's place in the pool.
    void GiveUpSlot(BUFFER_OBJ* pSlot)
    {
        std::deque<BUFFER_OBJ*>& queBuffer = m_pImpl->m_queBuffer;
        queBuffer.erase(std::remove(queBuffer.begin(), queBuffer.end(), pSlot), queBuffer.end());
        m_pImpl->GiveUpObject(pSlot);
        qUtility::CScopedLock lock(&m_pImpl->m_csBufferForWrapping);
        std::map<void*, BUFFER_OBJ*>& mapWrites = m_pImpl->m_mapBufferForWrapping;
        for (std::map<void*, BUFFER_OBJ*>::iterator it = mapWrites.begin(); it != mapWrites.end();)
        {
            if (it->second->pSlot == pSlot)
            {
                it->second->pData = NULL;
                it->second->sock = INVALID_SOCKET;
                m_pImpl->GiveUpObject(it->second);
                mapWrites.erase(it++);
            }
            else
            {
                ++it;
            }
        }
        // The replacement's place is made before its accept is issued: an
        // accept in the system must never belong to an object nobody holds.
        try
        {
            queBuffer.push_back(NULL);
        }
        catch (...)
        {
            return;  // the pool goes on one slot smaller
        }
        queBuffer.back() = m_pImpl->CreateAcceptObject(m_pCqServerRaw);
        if (queBuffer.back() == NULL)
            queBuffer.pop_back();
    }

    void CheckClosingLimits()
    {
        // FinishClose may give the slot up and replace it in the pool, so
        // the pool is looked at afresh after each.
        for (bool bFinished = true; bFinished;)
        {
            bFinished = false;
            const std::deque<BUFFER_OBJ*>& queBuffer = m_pImpl->m_queBuffer;
            for (size_t i = 0; i < queBuffer.size() && !bFinished; ++i)
            {
                BUFFER_OBJ* pSlot = queBuffer[i];
                if (pSlot->nState == SLOT_CLOSING &&
                    pSlot->objClosing.GetElapsedMilliseconds() >= overlapped::kDrainLimitMilliseconds)
                {
                    FinishClose(pSlot, true);
                    bFinished = true;
                }
            }
        }
    }

    // The slot is re-armed by the next pass.
    static void AddWaiting(BUFFER_OBJ* pSlot) { pSlot->nState = SLOT_WAITING; }

    void RearmPass()
    {
        qUtility::CScopedLock lockConnect(&m_pImpl->m_csConnect);
        const std::deque<BUFFER_OBJ*>& queBuffer = m_pImpl->m_queBuffer;
        for (size_t i = 0; i < queBuffer.size(); ++i)
            if (queBuffer[i]->nState == SLOT_WAITING)
                m_pImpl->RenewAcceptObject(queBuffer[i]);
        // A slot whose re-arm failed is tried again after the next 100 ms
        // without a packet, not at once: while the failure lasts (no socket
        // or no accept to be had) the worker would otherwise make and close a
        // socket in a loop at full speed.
        m_objSilence.Restart();
    }

    CqServerRaw* m_pCqServerRaw;
    Impl* m_pImpl;
    HANDLE m_hCompletionPort;
    // Every open connection's id, from its accept to its OnClose.
    std::map<int, int> mapConnectedSocketID;
    // The batch of queued writes being issued (empty between batches).
    std::deque<overlapped::QueuedWrite> m_queIssuing;
    // Since the last completion (or close request) of any connection; wake
    // packets are the server's own traffic and do not count.
    qUtility::CElapsedTime m_objSilence;
};

DWORD WINAPI CqServerRaw::Impl::WorkerThreadProc(LPVOID pParam)
{
    CqServerRaw* pCqServerRaw = static_cast<CqServerRaw*>(pParam);
    pCqServerRaw->m_pImpl_->m_dwWorkerThreadId = GetCurrentThreadId();
    Worker worker(pCqServerRaw);
    worker.Run();
    // Stop's request: nothing of this thread's may still pend when it ends.
    pCqServerRaw->m_pImpl_->m_nStopDrain = pCqServerRaw->m_pImpl_->ReleasePool() ? 1 : -1;
    return 0;
}
}
