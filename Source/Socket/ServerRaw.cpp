#include "Socket/qSocket.h"

#include "Socket/ImplForSocketServer.h"
#include "Utility/qUtility.h"

#include <new>

#define Q_ASSERT_SOURCE "Source\\Socket\\ImplForSocketServer"
#include "Utility/DebugAssert.h"

namespace qSocket
{
using qUtility::CScopedLock;

namespace
{
// The worker's stack reservation.
const SIZE_T kWorkerStackReservation = 0x100000;
}

CqServerRaw::CqServerRaw()
    : m_pImpl_(new Impl)
{
}

CqServerRaw::~CqServerRaw()
{
    Uninitialize();
    delete m_pImpl_;
}

BOOL CqServerRaw::Initialize(int nPort)
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (m_pImpl_->m_bInitialized)
        return 1;
    WSADATA wsaData;
    if (WSAStartup(0x0202, &wsaData) != 0)
        return 0;
    m_pImpl_->m_hCompletionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
    if (m_pImpl_->m_hCompletionPort == NULL)
        return 0;
    m_pImpl_->m_nPort = nPort;
    m_pImpl_->m_bInitialized = 1;
    return 1;
}

BOOL CqServerRaw::Uninitialize()
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (!m_pImpl_->m_bInitialized)
        return 1;
    if (m_pImpl_->m_bStarted && !Stop())
        return 0;
    CloseHandle(m_pImpl_->m_hCompletionPort);
    m_pImpl_->m_hCompletionPort = NULL;
    m_pImpl_->m_bInitialized = 0;
    return 1;
}

BOOL CqServerRaw::Start()
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (!m_pImpl_->m_bInitialized)
        return 0;
    if (m_pImpl_->m_bStarted)
        return 1;

    // A restart finds the port empty: Stop, and a Start that failed, take
    // every completion off it before they free the objects it would name.
    m_pImpl_->m_writeQueue.Clear();
    m_pImpl_->m_bWritesAbandoned = 0;
    if (!m_pImpl_->CreateListenSocket())
        return 0;

    // Each slot's place is made before its accept is issued, so that an
    // accept in the system always has an owner that ReleasePool finds.
    bool bArmed = true;
    for (int i = 0; i < m_pImpl_->m_nAcceptCount && bArmed; ++i)
    {
        try
        {
            m_pImpl_->m_queBuffer.push_back(NULL);
        }
        catch (...)
        {
            bArmed = false;
            break;
        }
        m_pImpl_->m_queBuffer.back() = m_pImpl_->CreateAcceptObject(this);
        if (m_pImpl_->m_queBuffer.back() == NULL)
        {
            m_pImpl_->m_queBuffer.pop_back();
            bArmed = false;
        }
    }

    HANDLE hWorkerThread = NULL;
    if (bArmed)
    {
        // Started before the worker exists: OnConnect may come at once, and
        // a send made from it must reach the connection.
        m_pImpl_->m_bStarted = 1;
        hWorkerThread = CreateThread(NULL, kWorkerStackReservation, &Impl::WorkerThreadProc, this,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        m_pImpl_->m_bStarted = hWorkerThread != NULL ? 1 : 0;
    }
    if (hWorkerThread == NULL)
    {
        // The accepts already armed are cancelled and drained before their
        // slots are freed.
        m_pImpl_->ReleasePool();
        Q_ASSERT(m_pImpl_->m_queBuffer.empty());
        m_pImpl_->CloseListenSocket();
        return 0;
    }
    m_pImpl_->m_hWorkerThread = hWorkerThread;
    return 1;
}

BOOL CqServerRaw::Stop()
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (!m_pImpl_->m_bStarted)
        return 1;
    if (m_pImpl_->m_hWorkerThread != NULL)
    {
        if (!PostQueuedCompletionStatus(m_pImpl_->m_hCompletionPort, 0, 0, NULL))
            return 0;
        WaitForSingleObject(m_pImpl_->m_hWorkerThread, INFINITE);
        CloseHandle(m_pImpl_->m_hWorkerThread);
        m_pImpl_->m_hWorkerThread = NULL;
        m_pImpl_->m_dwWorkerThreadId = 0;
    }
    // Open connections end here, without OnClose; objects are freed only once
    // the system has given them back. The worker did so before it ended,
    // unless it had not started.
    const bool bReleased = m_pImpl_->m_nStopDrain != 0 ? m_pImpl_->m_nStopDrain > 0 : m_pImpl_->ReleasePool();
    m_pImpl_->m_nStopDrain = 0;
    m_pImpl_->m_bWritesAbandoned = bReleased ? 0 : 1;
    if (m_pImpl_->m_sockListen != INVALID_SOCKET)
    {
        if (closesocket(m_pImpl_->m_sockListen) != 0)
            return 0;
        m_pImpl_->m_sockListen = INVALID_SOCKET;
    }
    m_pImpl_->m_bStarted = 0;
    return 1;
}

BOOL CqServerRaw::SetOption(int nOption, int nValue)
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (m_pImpl_->m_bStarted)
        return 0;
    switch (nOption)
    {
    case SOCKET_OPTION_ACCEPT_COUNT:
        if (nValue <= 0)
            return 0;
        m_pImpl_->m_nAcceptCount = nValue;
        return 1;
    case SOCKET_OPTION_SEND_BUFFER_SIZE:
        if (nValue < 0)
            return 0;
        m_pImpl_->m_nSendBufferSize = nValue;
        return 1;
    case SOCKET_OPTION_RECV_BUFFER_SIZE:
        if (nValue <= 0)
            return 0;
        m_pImpl_->m_nRecvBufferSize = nValue;
        return 1;
    case SOCKET_OPTION_KEEP_ALIVE:
        m_pImpl_->m_bKeepAlive = nValue;
        return 1;
    case SOCKET_OPTION_KEEP_ALIVE_TIME:
        if (nValue <= 0)
            return 0;
        m_pImpl_->m_nKeepAliveTime = nValue;
        return 1;
    case SOCKET_OPTION_KEEP_ALIVE_INTERVAL:
        if (nValue <= 0)
            return 0;
        m_pImpl_->m_nKeepAliveInterval = nValue;
        return 1;
    default:
        return 0;
    }
}

// The address getters and CloseConnection take the API lock and then the
// connection lock. Stop holds the API lock while it waits for the worker, and
// the worker holds the connection lock while it raises OnConnect and OnClose,
// so a callback that took the API lock could wait for Stop while Stop waits
// for it. Called on the worker itself they therefore take only the connection
// lock, which the worker may already hold: the worker is running, so the
// server is started, and nothing the worker waits for can wait for it.

std::pair<std::string, int> CqServerRaw::GetLocalAddress(int nSockID)
{
    if (m_pImpl_->IsWorkerThread())
    {
        CScopedLock lockConnect(&m_pImpl_->m_csConnect);
        Impl::BUFFER_OBJ* pSlot = m_pImpl_->FindConnection(nSockID);
        return pSlot != NULL ? pSlot->pairLocalAddress : std::make_pair(std::string(), 0);
    }
    CScopedLock lock(&m_pImpl_->m_csLock);
    CScopedLock lockConnect(&m_pImpl_->m_csConnect);
    Impl::BUFFER_OBJ* pSlot = m_pImpl_->m_bStarted ? m_pImpl_->FindConnection(nSockID) : NULL;
    return pSlot != NULL ? pSlot->pairLocalAddress : std::make_pair(std::string(), 0);
}

std::pair<std::string, int> CqServerRaw::GetRemoteAddress(int nSockID)
{
    if (m_pImpl_->IsWorkerThread())
    {
        CScopedLock lockConnect(&m_pImpl_->m_csConnect);
        Impl::BUFFER_OBJ* pSlot = m_pImpl_->FindConnection(nSockID);
        return pSlot != NULL ? pSlot->pairRemoteAddress : std::make_pair(std::string(), 0);
    }
    CScopedLock lock(&m_pImpl_->m_csLock);
    CScopedLock lockConnect(&m_pImpl_->m_csConnect);
    Impl::BUFFER_OBJ* pSlot = m_pImpl_->m_bStarted ? m_pImpl_->FindConnection(nSockID) : NULL;
    return pSlot != NULL ? pSlot->pairRemoteAddress : std::make_pair(std::string(), 0);
}

BOOL CqServerRaw::CloseConnection(int nSockID)
{
    if (m_pImpl_->IsWorkerThread())
    {
        // A callback refusing a connection: the close request is posted and
        // handled once the callback has returned.
        CScopedLock lockConnect(&m_pImpl_->m_csConnect);
        Impl::BUFFER_OBJ* pSlot = m_pImpl_->FindConnection(nSockID);
        return pSlot != NULL ? m_pImpl_->PostClose(pSlot) : 0;
    }
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (!m_pImpl_->m_bStarted)
        return 1;
    CScopedLock lockConnect(&m_pImpl_->m_csConnect);
    Impl::BUFFER_OBJ* pSlot = m_pImpl_->FindConnection(nSockID);
    return pSlot != NULL ? m_pImpl_->PostClose(pSlot) : 0;
}

void CqServerRaw::EndConnection(int nSockID)
{
    // Taken out of the open connections at once, under the lock Send looks
    // them up under: no write is queued for it after this. The worker closes
    // it when the request comes (the request names the connection by its
    // generation, so it cannot meet a later connection on the same slot).
    CScopedLock lock(&m_pImpl_->m_csBufferForWrapping);
    std::map<int, Impl::BUFFER_OBJ*>::iterator it = m_pImpl_->m_mapOpenConnection.find(nSockID);
    if (it == m_pImpl_->m_mapOpenConnection.end())
        return;
    // Should the request not go out, the connection stays open to the
    // peer, whose reads are unaffected; only writes to it end.
    m_pImpl_->PostClose(it->second);
    m_pImpl_->m_mapOpenConnection.erase(it);
}

double CqServerRaw::WorkerWaitMilliseconds() const
{
    return m_pImpl_->m_waitClock.Read();
}

BOOL CqServerRaw::Send(int nSockID, char* pBuffer, int nLength)
{
    // A negative length would turn into a huge unsigned byte count.
    if (nLength <= 0)
        return 0;
    if (!m_pImpl_->m_bStarted)
        return 1;

    // A process short of memory refuses the write (0, the buffer stays the
    // caller's); nothing here throws.
    Impl::BUFFER_OBJ* pObject = new (std::nothrow) Impl::BUFFER_OBJ;
    if (pObject == NULL)
        return 0;
    pObject->nOperation = Impl::OPERATION_WRITE;
    pObject->pOwner = this;
    pObject->pData = pBuffer;
    pObject->nLength = nLength;

    // The write is queued for the worker, which issues it (see OverlappedIo.h
    // for why never here). The connection is looked up and the write queued
    // under the lock under which the worker closes a connection to writes: a
    // write is only ever queued for an open connection, never for a handle
    // value that the system may since have given to another socket.
    bool bQueued = false;
    {
        CScopedLock lock(&m_pImpl_->m_csBufferForWrapping);
        std::map<int, Impl::BUFFER_OBJ*>::iterator itConnection = m_pImpl_->m_mapOpenConnection.find(nSockID);
        if (itConnection != m_pImpl_->m_mapOpenConnection.end())
        {
            Impl::BUFFER_OBJ* pSlot = itConnection->second;
            pObject->sock = pSlot->sock;
            pObject->pSlot = pSlot;
            pObject->nSlotGeneration = pSlot->nGeneration;
            try
            {
                m_pImpl_->m_mapBufferForWrapping[pObject] = pObject;
                overlapped::QueuedWrite write;
                write.sock = pSlot->sock;
                write.pOverlapped = &pObject->overlapped;
                write.pData = pBuffer;
                write.nLength = nLength;
                bQueued = m_pImpl_->m_writeQueue.Push(m_pImpl_->m_hCompletionPort, write);
            }
            catch (...)
            {
                bQueued = false;
            }
            if (!bQueued)
                m_pImpl_->m_mapBufferForWrapping.erase(pObject);
        }
    }
    if (bQueued)
        return 1;

    // The buffer stays the caller's.
    pObject->pData = NULL;
    pObject->sock = INVALID_SOCKET;
    delete pObject;
    return 0;
}

bool CqServerRaw::AreWritesAbandoned() const
{
    return m_pImpl_->m_bWritesAbandoned != 0;
}

bool CqServerRaw::TakeWritesAbandoned()
{
    const bool bAbandoned = m_pImpl_->m_bWritesAbandoned != 0;
    m_pImpl_->m_bWritesAbandoned = 0;
    return bAbandoned;
}
}
