#include "Socket/qSocket.h"

#include "Utility/qUtility.h"

#define Q_ASSERT_SOURCE "Source\\Socket\\qSocket"
#include "Utility/DebugAssert.h"

#include <string.h>

#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <new>
#include <vector>

namespace qSocket
{
using qUtility::CScopedLock;

namespace
{
// Sends of at most this many bytes are accepted.
const unsigned int kMaxSendLength = 0xA00000;
// The sender thread's stack reservation.
const SIZE_T kSenderStackReservation = 0x40000;
// The shortest wait between two ticks.
const double kShortestTimerWait = 10.0;

char* CopyOf(const void* pData, unsigned int nLength)
{
    char* pCopy = new (std::nothrow) char[nLength];
    if (pCopy != NULL)
        memcpy(pCopy, pData, nLength);
    return pCopy;
}
}

class CqServerQueue::Impl
{
public:
    // One queued send: the target (0 for every connection) and its copy.
    struct THREADBUFFER_
    {
        int nSockID;
        WSABUF wbBuffer;
    };
    typedef std::list<WSABUF> SentList;

    Impl()
        : m_hSenderThread(NULL),
          m_bStop(0),
          // CreateEvent is CreateEventW in wide builds, CreateEventA in narrow
          // ones; the event is unnamed, so both behave alike.
          m_hEvent(CreateEvent(NULL, FALSE, FALSE, NULL)),
          m_dwTimerInterval(INFINITE)
    {
        InitializeCriticalSection(&m_csSend);
        InitializeCriticalSection(&m_csPending);
        InitializeCriticalSection(&m_csSentBuffer);
    }
    ~Impl()
    {
        if (m_hSenderThread != NULL)
            CloseHandle(m_hSenderThread);
        if (m_hEvent != NULL)
            CloseHandle(m_hEvent);
        DeleteCriticalSection(&m_csSend);
        DeleteCriticalSection(&m_csPending);
        DeleteCriticalSection(&m_csSentBuffer);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    HANDLE m_hSenderThread;
    volatile LONG m_bStop;
    CRITICAL_SECTION m_csSend;
    CRITICAL_SECTION m_csPending;
    CRITICAL_SECTION m_csSentBuffer;
    HANDLE m_hEvent;
    std::deque<THREADBUFFER_> m_quePendingBuffer;
    std::map<int, SentList*> m_mapSentBuffer;
    // Written by SetTimerInterval and read by the sender thread, no lock.
    volatile DWORD m_dwTimerInterval;
};

CqServerQueue::CqServerQueue()
    : m_pImpl_(new Impl)
{
    StartSenderThread();
    // Accepted sockets get no send buffer unless the owner sets a size before
    // Start: writes go out straight from the queued copies.
    CqServerRaw::SetOption(SOCKET_OPTION_SEND_BUFFER_SIZE, 0);
}

CqServerQueue::~CqServerQueue()
{
    Stop();
    delete m_pImpl_;
}

void CqServerQueue::StartSenderThread()
{
    // A failure is not reported: Start tries again.
    m_pImpl_->m_hSenderThread = CreateThread(NULL, kSenderStackReservation, &CqServerQueue::SenderThreadProc, this,
                                             STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
}

bool CqServerQueue::Send(const void* pData, unsigned int nLength)
{
    return Send(0, pData, nLength, 0);
}

bool CqServerQueue::Send(int nSockID, const void* pData, unsigned int nLength, int nReserved)
{
    (void)nReserved;
    if (nLength == 0 || nLength > kMaxSendLength)
        return false;
    return SendWhole(nSockID, pData, nLength, nLength);
}

bool CqServerQueue::SendWhole(int nSockID, const void* pData, unsigned int nLength, unsigned int nPieceLength)
{
    if (nLength == 0 || nPieceLength == 0 || nPieceLength > kMaxSendLength)
        return false;
    const char* pBytes = static_cast<const char*>(pData);
    // Id 0 names every connection on both paths: the queue has always read it
    // so, and a send must not mean something else because a debugger is
    // attached.
    if (IsDebuggerPresent())
    {
        for (unsigned int nOffset = 0; nOffset < nLength; nOffset += nPieceLength)
            if (!SendNow(nSockID, pBytes + nOffset, std::min(nPieceLength, nLength - nOffset)))
                return false;
        return true;
    }
    // A peer that got only some of the pieces would read whatever follows as
    // their rest: so all the copies are made first, and a refused one leaves
    // nothing queued; the pieces then enter the queue together, in order.
    std::vector<Impl::THREADBUFFER_> vecItems;
    vecItems.reserve((nLength - 1) / nPieceLength + 1);
    for (unsigned int nOffset = 0; nOffset < nLength; nOffset += nPieceLength)
    {
        Impl::THREADBUFFER_ item;
        item.nSockID = nSockID;
        item.wbBuffer.len = std::min(nPieceLength, nLength - nOffset);
        item.wbBuffer.buf = CopyOf(pBytes + nOffset, item.wbBuffer.len);
        if (item.wbBuffer.buf == NULL)
        {
            for (size_t i = 0; i < vecItems.size(); ++i)
                delete[] vecItems[i].wbBuffer.buf;
            return false;
        }
        vecItems.push_back(item);
    }
    {
        CScopedLock lockPending(&m_pImpl_->m_csPending);
        m_pImpl_->m_quePendingBuffer.insert(m_pImpl_->m_quePendingBuffer.end(), vecItems.begin(), vecItems.end());
    }
    SetEvent(m_pImpl_->m_hEvent);
    return true;
}

bool CqServerQueue::SendNow(int nSockID, const void* pData, unsigned int nLength)
{
    // On the caller's thread. The raw send only queues the write for the
    // worker, so the caller may end at once without cutting it short.
    CScopedLock lockSent(&m_pImpl_->m_csSentBuffer);
    std::map<int, Impl::SentList*>& mapSent = m_pImpl_->m_mapSentBuffer;
    if (nSockID != 0)
    {
        std::map<int, Impl::SentList*>::iterator it = mapSent.find(nSockID);
        if (it == mapSent.end())
            return false;
        char* pCopy = CopyOf(pData, nLength);
        if (pCopy == NULL)
            return false;
        if (!CqServerRaw::Send(nSockID, pCopy, static_cast<int>(nLength)))
        {
            delete[] pCopy;
            return false;
        }
        WSABUF entry;
        entry.len = nLength;
        entry.buf = pCopy;
        it->second->push_back(entry);
        return true;
    }
    for (std::map<int, Impl::SentList*>::iterator it = mapSent.begin(); it != mapSent.end(); ++it)
    {
        char* pCopy = CopyOf(pData, nLength);
        if (pCopy == NULL)
            continue;
        if (!CqServerRaw::Send(it->first, pCopy, static_cast<int>(nLength)))
        {
            delete[] pCopy;
            continue;
        }
        WSABUF entry;
        entry.len = nLength;
        entry.buf = pCopy;
        it->second->push_back(entry);
    }
    return true;
}

void CqServerQueue::SetTimerInterval(unsigned int nMilliseconds)
{
    m_pImpl_->m_dwTimerInterval = nMilliseconds;
    SetEvent(m_pImpl_->m_hEvent);
}

BOOL CqServerQueue::Start()
{
    // Stop ended the sender thread; a server started again needs it back, or
    // what is queued from now on would never be sent (nor freed before the
    // next Stop). What was queued after the Stop goes out at its first pass,
    // to the connections open then.
    if (m_pImpl_->m_hSenderThread == NULL || m_pImpl_->m_bStop)
    {
        if (m_pImpl_->m_hSenderThread != NULL)
        {
            WaitForSingleObject(m_pImpl_->m_hSenderThread, INFINITE);  // ended already
            CloseHandle(m_pImpl_->m_hSenderThread);
            m_pImpl_->m_hSenderThread = NULL;
        }
        InterlockedExchange(&m_pImpl_->m_bStop, 0);
        StartSenderThread();
        SetEvent(m_pImpl_->m_hEvent);
    }
    return CqServerRaw::Start();
}

void CqServerQueue::Stop()
{
    InterlockedExchange(&m_pImpl_->m_bStop, 1);
    SetEvent(m_pImpl_->m_hEvent);
    if (m_pImpl_->m_hSenderThread != NULL)
        WaitForSingleObject(m_pImpl_->m_hSenderThread, INFINITE);

    {
        CScopedLock lockPending(&m_pImpl_->m_csPending);
        for (size_t i = 0; i < m_pImpl_->m_quePendingBuffer.size(); ++i)
            delete[] m_pImpl_->m_quePendingBuffer[i].wbBuffer.buf;
        m_pImpl_->m_quePendingBuffer.clear();
    }

    // The worker has ended when this returns, so no OnSend follows for the
    // buffers freed below. Should the raw server not stop, they stay tracked
    // for the next Stop.
    if (!CqServerRaw::Uninitialize())
        return;
    // When the raw server could not get writes back from the system, it gave
    // their objects up; their buffers are given up too, never freed while the
    // system may still read them.
    const bool bAbandoned = TakeWritesAbandoned();

    CScopedLock lockSent(&m_pImpl_->m_csSentBuffer);
    std::map<int, Impl::SentList*>& mapSent = m_pImpl_->m_mapSentBuffer;
    for (std::map<int, Impl::SentList*>::iterator it = mapSent.begin(); it != mapSent.end(); ++it)
    {
        if (!bAbandoned)
            for (Impl::SentList::iterator itEntry = it->second->begin(); itEntry != it->second->end(); ++itEntry)
                delete[] itEntry->buf;
        delete it->second;
    }
    mapSent.clear();
}

DWORD WINAPI CqServerQueue::SenderThreadProc(LPVOID pParam)
{
    static_cast<CqServerQueue*>(pParam)->RunSender();
    return 0;
}

void CqServerQueue::RunSender()
{
    // OnTimer keeps a clock of its own: a tick comes once per interval whether
    // the thread woke because the interval ran out or because sends arrived,
    // so a busy server ticks as regularly as an idle one.
    qUtility::CElapsedTime objElapsedTime;
    bool bPreviousTimedOut = false;
    bool bStopSeen = false;
    for (;;)
    {
        const DWORD dwInterval = m_pImpl_->m_dwTimerInterval;
        DWORD dwWait = INFINITE;
        // An interval set back to INFINITE stops the ticks: the last finite
        // wait is not kept in force.
        if (dwInterval != INFINITE)
        {
            const double dInterval = static_cast<double>(dwInterval);
            double dElapsed = objElapsedTime.GetElapsedMilliseconds();
            if (!bPreviousTimedOut && dElapsed >= dInterval)
            {
                objElapsedTime.Restart();
                OnTimer(false);
                dElapsed = objElapsedTime.GetElapsedMilliseconds();
            }
            dwWait = dInterval - dElapsed > kShortestTimerWait ? static_cast<DWORD>(dInterval - dElapsed)
                                                                : static_cast<DWORD>(kShortestTimerWait);
        }

        const DWORD dwResult = WaitForSingleObject(m_pImpl_->m_hEvent, dwWait);
        bPreviousTimedOut = dwResult == WAIT_TIMEOUT;
        if (dwResult == WAIT_ABANDONED)
            return;
        if (dwResult == WAIT_TIMEOUT)
        {
            objElapsedTime.Restart();
            if (bStopSeen)
                SetEvent(m_pImpl_->m_hEvent);
            else
                OnTimer(false);
            continue;
        }
        if (dwResult == WAIT_FAILED)
            Sleep(static_cast<DWORD>(kShortestTimerWait));  // no event: poll for work and the stop
        else if (dwResult != WAIT_OBJECT_0)
            continue;

        DrainPass();
        if (m_pImpl_->m_bStop)
        {
            if (bStopSeen)
            {
                OnTimer(true);
                return;
            }
            // One more pass, for what was queued while this one ran.
            bStopSeen = true;
            SetEvent(m_pImpl_->m_hEvent);
        }
    }
}

void CqServerQueue::DrainPass()
{
    CScopedLock lockSend(&m_pImpl_->m_csSend);
    std::vector<Impl::THREADBUFFER_> vecItems;
    {
        CScopedLock lockPending(&m_pImpl_->m_csPending);
        vecItems.assign(m_pImpl_->m_quePendingBuffer.begin(), m_pImpl_->m_quePendingBuffer.end());
        m_pImpl_->m_quePendingBuffer.clear();
    }

    std::map<int, Impl::SentList*>& mapSent = m_pImpl_->m_mapSentBuffer;
    for (size_t i = 0; i < vecItems.size(); ++i)
    {
        const int nSockID = vecItems[i].nSockID;
        char* pBuffer = vecItems[i].wbBuffer.buf;
        const unsigned int nLength = vecItems[i].wbBuffer.len;
        // Held across each raw send and the append, so that a write that
        // completes at once finds its buffer in the list.
        CScopedLock lockSent(&m_pImpl_->m_csSentBuffer);
        if (nSockID == 0)
        {
            for (std::map<int, Impl::SentList*>::iterator it = mapSent.begin(); it != mapSent.end(); ++it)
            {
                char* pCopy = CopyOf(pBuffer, nLength);
                if (pCopy == NULL)
                    continue;
                if (CqServerRaw::Send(it->first, pCopy, static_cast<int>(nLength)))
                {
                    WSABUF entry;
                    entry.len = nLength;
                    entry.buf = pCopy;
                    it->second->push_back(entry);
                }
                else
                {
                    OnSend(it->first, pCopy, static_cast<int>(nLength), 0);
                    delete[] pCopy;
                }
            }
            if (mapSent.empty())
                OnSend(0, pBuffer, static_cast<int>(nLength), 0);
            delete[] pBuffer;
            continue;
        }
        std::map<int, Impl::SentList*>::iterator it = mapSent.find(nSockID);
        if (it != mapSent.end() && CqServerRaw::Send(nSockID, pBuffer, static_cast<int>(nLength)))
        {
            WSABUF entry;
            entry.len = nLength;
            entry.buf = pBuffer;
            it->second->push_back(entry);
            continue;
        }
        // Never opened, closed, or the raw send refused it.
        OnSend(nSockID, pBuffer, static_cast<int>(nLength), 0);
        delete[] pBuffer;
    }
}

void CqServerQueue::OnConnect(int nSockID)
{
    CScopedLock lockSend(&m_pImpl_->m_csSend);
    CScopedLock lockSent(&m_pImpl_->m_csSentBuffer);
    Q_ASSERT(m_pImpl_->m_mapSentBuffer.end() == m_pImpl_->m_mapSentBuffer.find(nSockID));
    if (m_pImpl_->m_mapSentBuffer.find(nSockID) == m_pImpl_->m_mapSentBuffer.end())
        m_pImpl_->m_mapSentBuffer[nSockID] = new Impl::SentList;
}

void CqServerQueue::OnClose(int nSockID)
{
    CScopedLock lockSend(&m_pImpl_->m_csSend);
    std::deque<Impl::THREADBUFFER_> qTempPendingBuffer;
    {
        CScopedLock lockPending(&m_pImpl_->m_csPending);
        std::deque<Impl::THREADBUFFER_>& quePending = m_pImpl_->m_quePendingBuffer;
        std::deque<Impl::THREADBUFFER_> queKept;
        for (size_t i = 0; i < quePending.size(); ++i)
            (quePending[i].nSockID == nSockID ? qTempPendingBuffer : queKept).push_back(quePending[i]);
        quePending.swap(queKept);
    }

    CScopedLock lockSent(&m_pImpl_->m_csSentBuffer);
    for (size_t i = 0; i < qTempPendingBuffer.size(); ++i)
    {
        OnSend(nSockID, qTempPendingBuffer[i].wbBuffer.buf, static_cast<int>(qTempPendingBuffer[i].wbBuffer.len), 0);
        delete[] qTempPendingBuffer[i].wbBuffer.buf;
    }

    std::map<int, Impl::SentList*>::iterator it = m_pImpl_->m_mapSentBuffer.find(nSockID);
    if (it == m_pImpl_->m_mapSentBuffer.end())
        return;
    // The raw server raises OnClose once the system has given back every
    // write of the connection, unless that ran out of time: then the buffers
    // are reported but given up, never freed while the system may read them.
    const bool bAbandoned = AreWritesAbandoned();
    Impl::SentList* pList = it->second;
    const size_t nTracked = pList->size();
    for (size_t i = 0; i < nTracked && !pList->empty(); ++i)
    {
        const WSABUF entry = pList->front();
        OnSend(nSockID, entry.buf, static_cast<int>(entry.len), 0);
        // A derived OnSend must pass the call on; one that does not would
        // leave the entry first, and every later pass would report and free
        // the same buffer. Taking it off here keeps one report and one free
        // for each.
        if (!pList->empty() && pList->front().buf == entry.buf)
            pList->pop_front();
        if (!bAbandoned)
            delete[] entry.buf;
    }
    delete pList;
    m_pImpl_->m_mapSentBuffer.erase(it);
}

void CqServerQueue::OnSend(int nSockID, char* pBuffer, int nLength, int bCompleted)
{
    (void)nLength;
    (void)bCompleted;
    CScopedLock lockSent(&m_pImpl_->m_csSentBuffer);
    std::map<int, Impl::SentList*>::iterator it = m_pImpl_->m_mapSentBuffer.find(nSockID);
    if (it == m_pImpl_->m_mapSentBuffer.end())
        return;
    for (Impl::SentList::iterator itEntry = it->second->begin(); itEntry != it->second->end(); ++itEntry)
    {
        if (itEntry->buf == pBuffer)
        {
            it->second->erase(itEntry);
            return;
        }
    }
}

void CqServerQueue::OnReceive(int nSockID, char* pBuffer, int nLength)
{
    (void)nSockID;
    (void)pBuffer;
    (void)nLength;
}
}
