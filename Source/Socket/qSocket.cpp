#include "Socket/qSocket.h"

#include "Socket/ImplForSocketClient.h"
#include "Utility/qUtility.h"

#include <string.h>

#include <atomic>
#include <list>
#include <new>

namespace qSocket
{
using qUtility::CScopedLock;

// ---------------------------------------------------------------------------
// CqClientRaw

CqClientRaw::CqClientRaw()
    : m_pImpl_(new Impl)
{
}

CqClientRaw::~CqClientRaw()
{
    Uninitialize();
    delete m_pImpl_;
}

BOOL CqClientRaw::Initialize(std::string strAddress, int nPort)
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (m_pImpl_->m_bInitialized)
        return 1;
    WSADATA wsaData;
    if (WSAStartup(0x0202, &wsaData) != 0)
        return 0;
    m_pImpl_->m_strAddress = strAddress;
    m_pImpl_->m_nPort = nPort;
    m_pImpl_->m_bInitialized = 1;
    return 1;
}

BOOL CqClientRaw::Uninitialize()
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (!m_pImpl_->m_bInitialized)
        return 1;
    if (m_pImpl_->m_bStarted)
        Stop();
    m_pImpl_->m_strAddress.clear();
    m_pImpl_->m_nPort = 0;
    m_pImpl_->m_bInitialized = 0;
    return 1;
}

BOOL CqClientRaw::Start()
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (!m_pImpl_->m_bInitialized)
        return 0;
    if (m_pImpl_->m_bStarted)
        return 1;
    if (!m_pImpl_->Connect(this))
        return 0;

    Impl::START_BLOCK* pStartBlock = new Impl::START_BLOCK;
    pStartBlock->pClient = this;
    pStartBlock->hCompletionPort = m_pImpl_->m_hCompletionPort;
    // Started before the worker exists: OnConnect may run before Start
    // returns, and a send made from it must reach the connection.
    m_pImpl_->m_bStarted = 1;
    m_pImpl_->m_hWorkerThread = CreateThread(NULL, 0x40000, &Impl::WorkerThreadProc, pStartBlock,
                                             STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (m_pImpl_->m_hWorkerThread == NULL)
    {
        m_pImpl_->m_bStarted = 0;
        delete pStartBlock;
        m_pImpl_->ReleaseConnection();
        return 0;
    }
    return 1;
}

BOOL CqClientRaw::Stop()
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (!m_pImpl_->m_bStarted)
        return 1;
    if (m_pImpl_->m_hWorkerThread != NULL)
    {
        PostQueuedCompletionStatus(m_pImpl_->m_hCompletionPort, 0, 0, NULL);
        WaitForSingleObject(m_pImpl_->m_hWorkerThread, INFINITE);
        CloseHandle(m_pImpl_->m_hWorkerThread);
        m_pImpl_->m_hWorkerThread = NULL;
    }
    // Objects are released only once the system is done with them.
    bool bDrained = m_pImpl_->CancelAndDrain();
    m_pImpl_->m_bWritesAbandoned = bDrained ? 0 : 1;
    m_pImpl_->DeleteWriteObjects(bDrained);
    if (!bDrained)
        m_pImpl_->m_pConnection = NULL;  // given up with its receive buffer
    m_pImpl_->ReleaseConnection();
    m_pImpl_->m_bStarted = 0;
    return 1;
}

BOOL CqClientRaw::SetOption(int nOption, int nValue)
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (m_pImpl_->m_bStarted)
        return 0;
    switch (nOption)
    {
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

std::pair<std::string, int> CqClientRaw::GetLocalAddress()
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    CScopedLock lockConnect(&m_pImpl_->m_csConnect);
    if (m_pImpl_->m_bStarted && m_pImpl_->m_pConnection != NULL)
        return m_pImpl_->m_pConnection->pairLocalAddress;
    return std::make_pair(std::string(), 0);
}

std::pair<std::string, int> CqClientRaw::GetRemoteAddress()
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    CScopedLock lockConnect(&m_pImpl_->m_csConnect);
    if (m_pImpl_->m_bStarted && m_pImpl_->m_pConnection != NULL)
        return m_pImpl_->m_pConnection->pairRemoteAddress;
    return std::make_pair(std::string(), 0);
}

BOOL CqClientRaw::Send(char* pBuffer, int nLength)
{
    // A negative length would turn into a huge unsigned byte count.
    if (nLength <= 0)
        return 0;
    if (!m_pImpl_->m_bStarted)
        return 1;

    Impl::BUFFER_OBJ* pObject = new Impl::BUFFER_OBJ;
    pObject->nOperation = Impl::OPERATION_WRITE;
    pObject->pOwner = this;
    pObject->pData = pBuffer;
    pObject->nLength = nLength;

    // The handle is read and written to under the lock that the worker holds
    // while it closes the socket on a lost connection: a closed handle is
    // never used, whatever the system has given its value to since.
    EnterCriticalSection(&m_pImpl_->m_csBufferForWrapping);
    pObject->sock = m_pImpl_->m_pConnection->sock;
    bool bPosted = false;
    if (pObject->sock != INVALID_SOCKET)
    {
        m_pImpl_->m_mapBufferForWrapping[pObject] = pObject;
        InterlockedIncrement(&m_pImpl_->m_nWritesInSystem);
        WSABUF wsaBuffer;
        wsaBuffer.len = static_cast<ULONG>(nLength);
        wsaBuffer.buf = pBuffer;
        DWORD dwSent = 0;
        if (WSASend(pObject->sock, &wsaBuffer, 1, &dwSent, 0, &pObject->overlapped, NULL) == 0)
        {
            bPosted = true;
        }
        else
        {
            int nError = WSAGetLastError();
            bPosted = nError == WSA_IO_PENDING || nError == WSAEWOULDBLOCK;
        }
        if (!bPosted)
        {
            m_pImpl_->m_mapBufferForWrapping.erase(pObject);
            InterlockedDecrement(&m_pImpl_->m_nWritesInSystem);
        }
    }
    LeaveCriticalSection(&m_pImpl_->m_csBufferForWrapping);
    if (bPosted)
        return 1;

    // The buffer stays the caller's and the connection stays open.
    pObject->pData = NULL;
    pObject->sock = INVALID_SOCKET;
    delete pObject;
    return 0;
}

// ---------------------------------------------------------------------------
// CqClientQueue

namespace
{
// Sends of at most this many bytes are accepted.
const unsigned int kMaxSendLength = 0xA00000;
// Outstanding sends above this close the gate; at or below it opens again.
const unsigned int kOpenGateCount = 5;
// How long a sender waits at the closed gate.
const DWORD kGateWaitMilliseconds = 100;
}

class CqClientQueue::Impl
{
public:
    Impl()
        : m_bConnected(0),
          m_nSentCount(0),
          m_bSendable(1),
          // CreateEvent is CreateEventW in wide builds, CreateEventA in narrow
          // ones; the event is unnamed, so both behave alike.
          m_hSendableEvent(CreateEvent(NULL, TRUE, TRUE, NULL))
    {
        InitializeCriticalSection(&m_csState);
        InitializeCriticalSection(&m_csSentBuffer);
    }
    ~Impl()
    {
        if (m_hSendableEvent != NULL)
            CloseHandle(m_hSendableEvent);
        DeleteCriticalSection(&m_csState);
        DeleteCriticalSection(&m_csSentBuffer);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Under m_csSentBuffer: forgets every tracked buffer and opens the gate.
    void ResetTracking()
    {
        m_listSentBuffer.clear();
        m_nSentCount = 0;
        m_bSendable = 1;
        SetEvent(m_hSendableEvent);
    }

    // Read without a lock by senders, hence atomic.
    std::atomic<int> m_bConnected;
    CRITICAL_SECTION m_csState;
    CRITICAL_SECTION m_csSentBuffer;
    std::list<WSABUF> m_listSentBuffer;
    unsigned int m_nSentCount;
    std::atomic<int> m_bSendable;
    HANDLE m_hSendableEvent;
};

CqClientQueue::CqClientQueue()
    : m_pImpl_(new Impl)
{
    // The socket's send buffer is 0 unless the caller sets a size before Start.
    CqClientRaw::SetOption(SOCKET_OPTION_SEND_BUFFER_SIZE, 0);
}

CqClientQueue::~CqClientQueue()
{
    Stop();
    delete m_pImpl_;
}

bool CqClientQueue::SendBuffer(char* pBuffer, unsigned int nLength, char** ppSentBuffer)
{
    if (ppSentBuffer != NULL)
        *ppSentBuffer = NULL;
    if (nLength == 0 || nLength > kMaxSendLength)
        return false;
    if (!m_pImpl_->m_bConnected)
        return false;
    return SendTracked(pBuffer, nLength, ppSentBuffer);
}

bool CqClientQueue::Send(const void* pData, unsigned int nLength, char** ppSentBuffer)
{
    if (ppSentBuffer != NULL)
        *ppSentBuffer = NULL;
    if (nLength == 0 || nLength > kMaxSendLength)
        return false;
    if (!m_pImpl_->m_bConnected)
        return false;
    char* pCopy = new (std::nothrow) char[nLength];
    if (pCopy == NULL)
        return false;
    memcpy(pCopy, pData, nLength);
    return SendTracked(pCopy, nLength, ppSentBuffer);
}

bool CqClientQueue::SendTracked(char* pBuffer, unsigned int nLength, char** ppSentBuffer)
{
    if (ppSentBuffer != NULL)
        *ppSentBuffer = pBuffer;

    // Held across the raw send, so that a completion reaches OnSend only after
    // its buffer is in the list.
    EnterCriticalSection(&m_pImpl_->m_csSentBuffer);
    if (!CqClientRaw::Send(pBuffer, static_cast<int>(nLength)))
    {
        delete[] pBuffer;
        LeaveCriticalSection(&m_pImpl_->m_csSentBuffer);
        return false;
    }
    WSABUF entry;
    entry.len = nLength;
    entry.buf = pBuffer;
    m_pImpl_->m_listSentBuffer.push_back(entry);
    ++m_pImpl_->m_nSentCount;
    if (m_pImpl_->m_nSentCount > kOpenGateCount && m_pImpl_->m_bSendable)
    {
        m_pImpl_->m_bSendable = 0;
        ResetEvent(m_pImpl_->m_hSendableEvent);
    }
    LeaveCriticalSection(&m_pImpl_->m_csSentBuffer);

    // The write is posted already; the gate only slows the caller down.
    if (!m_pImpl_->m_bSendable)
        WaitForSingleObject(m_pImpl_->m_hSendableEvent, kGateWaitMilliseconds);
    return true;
}

void CqClientQueue::Stop()
{
    // The worker has ended when this returns, so no OnSend follows for the
    // buffers freed below.
    CqClientRaw::Uninitialize();
    // Taken here, so that buffers tracked later are freed by a later Stop.
    bool bAbandoned = CqClientRaw::m_pImpl_->m_bWritesAbandoned != 0;
    CqClientRaw::m_pImpl_->m_bWritesAbandoned = 0;

    EnterCriticalSection(&m_pImpl_->m_csSentBuffer);
    // When the raw client could not get its writes back from the system, it
    // gave up their objects; their buffers are given up too, never freed
    // while the system may still read them.
    if (!bAbandoned)
    {
        for (std::list<WSABUF>::iterator it = m_pImpl_->m_listSentBuffer.begin();
             it != m_pImpl_->m_listSentBuffer.end(); ++it)
            delete[] it->buf;
    }
    m_pImpl_->ResetTracking();
    LeaveCriticalSection(&m_pImpl_->m_csSentBuffer);
}

void CqClientQueue::SetTimerInterval(int nMilliseconds)
{
    (void)nMilliseconds;
}

void CqClientQueue::OnConnect()
{
    EnterCriticalSection(&m_pImpl_->m_csState);
    m_pImpl_->m_bConnected = 1;
    LeaveCriticalSection(&m_pImpl_->m_csState);
}

void CqClientQueue::OnClose()
{
    EnterCriticalSection(&m_pImpl_->m_csState);
    m_pImpl_->m_bConnected = 0;
    EnterCriticalSection(&m_pImpl_->m_csSentBuffer);

    // The raw client has taken every write off the system before raising
    // OnClose, unless that ran out of time: then the buffers are reported but
    // given up, never freed while the system may still read them.
    const bool bAbandoned = CqClientRaw::m_pImpl_->m_bWritesAbandoned != 0;

    // Oldest first; OnSend (ours, or an override passing the call on) takes
    // each entry off the list, so every pass reaches the next buffer.
    size_t nTracked = m_pImpl_->m_listSentBuffer.size();
    for (size_t i = 0; i < nTracked && !m_pImpl_->m_listSentBuffer.empty(); ++i)
    {
        WSABUF entry = m_pImpl_->m_listSentBuffer.front();
        OnSend(entry.buf, static_cast<int>(entry.len), 0);
        // Derived classes must pass OnSend on, but one that does not would
        // leave this entry first in the list: every later pass would report
        // and free the same buffer again, and the others would never be
        // reached. Taking it off here keeps one report and one free each.
        if (!m_pImpl_->m_listSentBuffer.empty() && m_pImpl_->m_listSentBuffer.front().buf == entry.buf)
        {
            m_pImpl_->m_listSentBuffer.pop_front();
            --m_pImpl_->m_nSentCount;
        }
        if (!bAbandoned)
            delete[] entry.buf;
    }
    m_pImpl_->ResetTracking();

    LeaveCriticalSection(&m_pImpl_->m_csSentBuffer);
    LeaveCriticalSection(&m_pImpl_->m_csState);
}

void CqClientQueue::OnSend(char* pBuffer, int nLength, int bCompleted)
{
    (void)nLength;
    (void)bCompleted;
    EnterCriticalSection(&m_pImpl_->m_csSentBuffer);
    std::list<WSABUF>& listSent = m_pImpl_->m_listSentBuffer;
    if (!listSent.empty())
    {
        for (std::list<WSABUF>::iterator it = listSent.begin(); it != listSent.end(); ++it)
        {
            if (it->buf == pBuffer)
            {
                listSent.erase(it);
                --m_pImpl_->m_nSentCount;
                break;
            }
        }
        if (m_pImpl_->m_nSentCount <= kOpenGateCount && !m_pImpl_->m_bSendable)
        {
            m_pImpl_->m_bSendable = 1;
            SetEvent(m_pImpl_->m_hSendableEvent);
        }
    }
    LeaveCriticalSection(&m_pImpl_->m_csSentBuffer);
}

void CqClientQueue::OnReceive(char* pBuffer, int nLength)
{
    (void)pBuffer;
    (void)nLength;
}

void CqClientQueue::OnTimer(bool bFinal)
{
    (void)bFinal;
}
}
