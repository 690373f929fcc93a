#include "Socket/qSocket.h"

#include "Utility/qUtility.h"

#define Q_ASSERT_SOURCE "Source\\Socket\\qSocket"
#include "Utility/DebugAssert.h"

#include <string.h>

#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <memory>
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
    // One queued send: the target (0 for every connection) and its copy;
    // bPiece: one of several pieces of one message (SendWhole), which a
    // peer must get whole or not at all.
    struct THREADBUFFER_
    {
        int nSockID;
        WSABUF wbBuffer;
        bool bPiece;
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

    // Tracks the buffer in the connection's list and hands it to the raw
    // send, under m_csSentBuffer; false (nothing tracked, the buffer still
    // the caller's) when either cannot be done.
    bool SendTracked(CqServerQueue* pOwner, int nSockID, SentList& listSent, char* pBuffer, unsigned int nLength);

    HANDLE m_hSenderThread;
    volatile LONG m_bStop;
    CRITICAL_SECTION m_csSend;
    CRITICAL_SECTION m_csPending;
    CRITICAL_SECTION m_csSentBuffer;
    HANDLE m_hEvent;
    std::deque<THREADBUFFER_> m_quePendingBuffer;
    // The sender thread's own: what it took from m_quePendingBuffer and has
    // yet to hand on (their storage is swapped, so taking allocates nothing).
    std::deque<THREADBUFFER_> m_queDraining;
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
    const bool bPieces = nLength > nPieceLength;
    if (IsDebuggerPresent())
        return SendNow(nSockID, pBytes, nLength, nPieceLength, bPieces);
    // A peer that got only some of the pieces would read whatever follows as
    // their rest: so all the copies are made first, and a refused one leaves
    // nothing queued; the pieces then enter the queue together, in order.
    std::vector<Impl::THREADBUFFER_> vecItems;
    try
    {
        vecItems.reserve((nLength - 1) / nPieceLength + 1);
    }
    catch (...)
    {
        return false;
    }
    for (unsigned int nOffset = 0; nOffset < nLength; nOffset += nPieceLength)
    {
        Impl::THREADBUFFER_ item;
        item.nSockID = nSockID;
        item.bPiece = bPieces;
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
        std::deque<Impl::THREADBUFFER_>& quePending = m_pImpl_->m_quePendingBuffer;
        const size_t nBefore = quePending.size();
        try
        {
            quePending.insert(quePending.end(), vecItems.begin(), vecItems.end());
        }
        catch (...)
        {
            // All the pieces or none: the queue is put back as it was.
            quePending.resize(nBefore);
            for (size_t i = 0; i < vecItems.size(); ++i)
                delete[] vecItems[i].wbBuffer.buf;
            return false;
        }
    }
    SetEvent(m_pImpl_->m_hEvent);
    return true;
}

bool CqServerQueue::SendNow(int nSockID, const char* pData, unsigned int nLength, unsigned int nPieceLength,
                           bool bPieces)
{
    // On the caller's thread. The raw send only queues the write for the
    // worker, so the caller may end at once without cutting it short. The
    // locks are held across every piece for every connection: OnConnect
    // takes them to enter a new connection, so a connection gets all the
    // pieces of the message or none of them, never only its tail; and the
    // sender thread's pass, which holds m_csSend across a queued message's
    // pieces, cannot have this message's pieces land among them.
    CScopedLock lockSend(&m_pImpl_->m_csSend);
    CScopedLock lockSent(&m_pImpl_->m_csSentBuffer);
    std::map<int, Impl::SentList*>& mapSent = m_pImpl_->m_mapSentBuffer;
    // Hands the pieces to one connection in order; the first one refused
    // stops the rest and, for a message in pieces, ends that connection.
    auto sendPieces = [&](int nTarget, Impl::SentList& listSent) {
        for (unsigned int nOffset = 0; nOffset < nLength; nOffset += nPieceLength)
        {
            const unsigned int nPiece = std::min(nPieceLength, nLength - nOffset);
            char* pCopy = CopyOf(pData + nOffset, nPiece);
            if (pCopy != NULL && m_pImpl_->SendTracked(this, nTarget, listSent, pCopy, nPiece))
                continue;
            delete[] pCopy;
            if (bPieces)
                EndConnection(nTarget);
            return false;
        }
        return true;
    };
    if (nSockID != 0)
    {
        std::map<int, Impl::SentList*>::iterator it = mapSent.find(nSockID);
        return it != mapSent.end() && sendPieces(nSockID, *it->second);
    }
    for (std::map<int, Impl::SentList*>::iterator it = mapSent.begin(); it != mapSent.end(); ++it)
        sendPieces(it->first, *it->second);
    return true;
}

bool CqServerQueue::Impl::SendTracked(CqServerQueue* pOwner, int nSockID, SentList& listSent, char* pBuffer,
                                      unsigned int nLength)
{
    // Under m_csSentBuffer. The entry is made first: a write the raw send
    // took must be found in the list when it completes, and one that could
    // not be tracked would be lost with its connection.
    WSABUF entry;
    entry.len = nLength;
    entry.buf = pBuffer;
    try
    {
        listSent.push_back(entry);
    }
    catch (...)
    {
        return false;
    }
    if (pOwner->CqServerRaw::Send(nSockID, pBuffer, static_cast<int>(nLength)))
        return true;
    listSent.pop_back();
    return false;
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
        // Left by a pass that ended early; the sender thread has ended.
        for (size_t i = 0; i < m_pImpl_->m_queDraining.size(); ++i)
            delete[] m_pImpl_->m_queDraining[i].wbBuffer.buf;
        m_pImpl_->m_queDraining.clear();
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
                Tick(false);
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
                Tick(false);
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
                Tick(true);
                return;
            }
            // One more pass, for what was queued while this one ran.
            bStopSeen = true;
            SetEvent(m_pImpl_->m_hEvent);
        }
    }
}

void CqServerQueue::Tick(bool bFinal)
{
    // No exception leaves the sender thread: a tick that threw is dropped.
    try
    {
        OnTimer(bFinal);
    }
    catch (...)
    {
    }
}

void CqServerQueue::DrainPass()
{
    CScopedLock lockSend(&m_pImpl_->m_csSend);
    std::deque<Impl::THREADBUFFER_>& queDraining = m_pImpl_->m_queDraining;
    {
        CScopedLock lockPending(&m_pImpl_->m_csPending);
        queDraining.swap(m_pImpl_->m_quePendingBuffer);
    }

    std::map<int, Impl::SentList*>& mapSent = m_pImpl_->m_mapSentBuffer;
    while (!queDraining.empty())
    {
        const Impl::THREADBUFFER_ item = queDraining.front();
        queDraining.pop_front();
        const int nSockID = item.nSockID;
        char* pBuffer = item.wbBuffer.buf;
        const unsigned int nLength = item.wbBuffer.len;
        // Held across each raw send and the append, so that a write that
        // completes at once finds its buffer in the list.
        CScopedLock lockSent(&m_pImpl_->m_csSentBuffer);
        if (nSockID == 0)
        {
            for (std::map<int, Impl::SentList*>::iterator it = mapSent.begin(); it != mapSent.end(); ++it)
            {
                char* pCopy = CopyOf(pBuffer, nLength);
                if (pCopy != NULL && m_pImpl_->SendTracked(this, it->first, *it->second, pCopy, nLength))
                    continue;
                if (pCopy != NULL)
                {
                    Report(it->first, pCopy, nLength);
                    delete[] pCopy;
                }
                // A piece that one connection misses would leave it reading
                // whatever follows as the rest of the message: it ends.
                if (item.bPiece)
                    EndConnection(it->first);
            }
            if (mapSent.empty())
                Report(0, pBuffer, nLength);
            delete[] pBuffer;
            continue;
        }
        std::map<int, Impl::SentList*>::iterator it = mapSent.find(nSockID);
        if (it != mapSent.end() && m_pImpl_->SendTracked(this, nSockID, *it->second, pBuffer, nLength))
            continue;
        // Never opened, closed, or the raw send refused it. A piece refused
        // on an open connection ends that connection, as above.
        if (it != mapSent.end() && item.bPiece)
            EndConnection(nSockID);
        Report(nSockID, pBuffer, nLength);
        delete[] pBuffer;
    }
}

void CqServerQueue::Report(int nSockID, char* pBuffer, unsigned int nLength)
{
    // A send that could not be made goes through OnSend with 0; an override
    // that throws must not end the sender thread nor keep the buffer from
    // being freed.
    try
    {
        OnSend(nSockID, pBuffer, static_cast<int>(nLength), 0);
    }
    catch (...)
    {
    }
}

void CqServerQueue::OnConnect(int nSockID)
{
    CScopedLock lockSend(&m_pImpl_->m_csSend);
    CScopedLock lockSent(&m_pImpl_->m_csSentBuffer);
    std::map<int, Impl::SentList*>& mapSent = m_pImpl_->m_mapSentBuffer;
    Q_ASSERT(mapSent.end() == mapSent.find(nSockID));
    if (mapSent.find(nSockID) != mapSent.end())
        return;
    // Without memory for its list the connection cannot be served: the
    // exception ends it (the raw server closes a connection whose OnConnect
    // threw), and nothing is left behind.
    std::unique_ptr<Impl::SentList> pList(new Impl::SentList);
    mapSent[nSockID] = pList.get();
    pList.release();
}

void CqServerQueue::OnClose(int nSockID)
{
    CScopedLock lockSend(&m_pImpl_->m_csSend);
    CScopedLock lockSent(&m_pImpl_->m_csSentBuffer);
    {
        // The sends still queued for the connection are handed back in their
        // order, the others stay queued in theirs; nothing is allocated.
        CScopedLock lockPending(&m_pImpl_->m_csPending);
        std::deque<Impl::THREADBUFFER_>& quePending = m_pImpl_->m_quePendingBuffer;
        const std::deque<Impl::THREADBUFFER_>::iterator itTaken =
            std::stable_partition(quePending.begin(), quePending.end(),
                                  [nSockID](const Impl::THREADBUFFER_& item) { return item.nSockID != nSockID; });
        for (std::deque<Impl::THREADBUFFER_>::iterator it = itTaken; it != quePending.end(); ++it)
        {
            Report(nSockID, it->wbBuffer.buf, it->wbBuffer.len);
            delete[] it->wbBuffer.buf;
        }
        quePending.erase(itTaken, quePending.end());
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
        Report(nSockID, entry.buf, entry.len);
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
