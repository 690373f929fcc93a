#include "Socket/qSocket.h"

#include "Utility/qUtility.h"

#include <string.h>

#include <atomic>
#include <list>
#include <new>

namespace qSocket
{
namespace
{
// Sends of at most this many bytes are accepted.
const unsigned int kMaxSendLength = 0xA00000;
// Outstanding sends above this close the gate; at or below it opens again.
const unsigned int kOpenGateCount = 5;
// How long a sender waits at the closed gate.
const DWORD kGateWaitMilliseconds = 100;
// What one connection may hold of the host's memory in buffers that the peer
// has not taken yet. A peer that stops reading (a hung log server) would
// otherwise keep every later record of the host for as long as it hangs.
// 64 MB holds a burst of the largest records (a host that logs a few
// megabyte texts or screen captures back to back queues tens of MB while a
// reading server decodes them), so a peer that reads, however slowly, does
// not meet it in practice; past it, the connection counts as lost and later
// sends are refused until a new connection is made. It stays far below what
// a 32-bit host can spare.
const unsigned long long kMaxQueuedBytes = 64ull * 1024 * 1024;
// How long writes may stay outstanding with none of them completing before
// the connection counts as lost. The clock is the peer's progress, not the
// age of the oldest write: behind a large backlog a write waits as long as a
// slow but reading peer takes to read what was queued before it, yet
// completions keep coming; a peer that reads nothing completes none. A
// reading peer completes a write within milliseconds (under Wine a closed
// window reopens within about 200 ms).
const double kMaxSilenceMilliseconds = 10000.0;
}

class CqClientQueue::Impl
{
public:
    Impl()
        : m_bConnected(0),
          m_nSentCount(0),
          m_nQueuedBytes(0),
          m_dLastProgress(0.0),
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
        m_nQueuedBytes = 0;
        m_bSendable = 1;
        SetEvent(m_hSendableEvent);
    }

    // Under m_csSentBuffer: whether the peer has stopped taking what is
    // sent, so that the connection is to be given up before nLength more
    // bytes are tracked.
    bool IsPeerStuck(unsigned long long nLength) const
    {
        if (m_nQueuedBytes + nLength > kMaxQueuedBytes)
            return true;
        return !m_listSentBuffer.empty() &&
               m_clock.GetElapsedMilliseconds() - m_dLastProgress > kMaxSilenceMilliseconds;
    }

    // Read without a lock by senders, hence atomic.
    std::atomic<int> m_bConnected;
    CRITICAL_SECTION m_csState;
    CRITICAL_SECTION m_csSentBuffer;
    std::list<WSABUF> m_listSentBuffer;
    unsigned int m_nSentCount;
    // The bytes of the tracked buffers, under m_csSentBuffer.
    unsigned long long m_nQueuedBytes;
    // When the peer last made progress, under m_csSentBuffer: the last
    // completion of a tracked write, or the first write tracked while none
    // was; on m_clock.
    double m_dLastProgress;
    qUtility::CElapsedTime m_clock;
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
    const bool bSent = SendBufferNoWait(pBuffer, nLength, ppSentBuffer);
    if (bSent)
        WaitAtGate();
    return bSent;
}

bool CqClientQueue::Send(const void* pData, unsigned int nLength, char** ppSentBuffer)
{
    const bool bSent = SendNoWait(pData, nLength, ppSentBuffer);
    if (bSent)
        WaitAtGate();
    return bSent;
}

bool CqClientQueue::SendBufferNoWait(char* pBuffer, unsigned int nLength, char** ppSentBuffer)
{
    if (ppSentBuffer != NULL)
        *ppSentBuffer = NULL;
    if (nLength == 0 || nLength > kMaxSendLength)
        return false;
    if (!m_pImpl_->m_bConnected)
        return false;
    return SendTracked(pBuffer, nLength, ppSentBuffer, false);
}

bool CqClientQueue::SendNoWait(const void* pData, unsigned int nLength, char** ppSentBuffer)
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
    return SendTracked(pCopy, nLength, ppSentBuffer, true);
}

void CqClientQueue::WaitAtGate()
{
    // The write is posted already; the gate only slows the caller down.
    if (!m_pImpl_->m_bSendable)
        WaitForSingleObject(m_pImpl_->m_hSendableEvent, kGateWaitMilliseconds);
}

unsigned long long CqClientQueue::GetQueuedBytes()
{
    EnterCriticalSection(&m_pImpl_->m_csSentBuffer);
    const unsigned long long nBytes = m_pImpl_->m_nQueuedBytes;
    LeaveCriticalSection(&m_pImpl_->m_csSentBuffer);
    return nBytes;
}

bool CqClientQueue::SendTracked(char* pBuffer, unsigned int nLength, char** ppSentBuffer, bool bOwnCopy)
{
    // Held across the raw send, so that a completion reaches OnSend only after
    // its buffer is in the list.
    EnterCriticalSection(&m_pImpl_->m_csSentBuffer);
    if (m_pImpl_->IsPeerStuck(nLength))
    {
        // The peer takes nothing: the connection is given up as lost rather
        // than let it hold ever more of the host's memory. Sends are refused
        // from here on; the worker closes the connection and hands every
        // tracked buffer back through OnClose, as for any lost connection.
        LeaveCriticalSection(&m_pImpl_->m_csSentBuffer);
        if (bOwnCopy)
            delete[] pBuffer;
        GiveUpConnection();
        return false;
    }
    if (ppSentBuffer != NULL)
        *ppSentBuffer = pBuffer;
    if (!CqClientRaw::Send(pBuffer, static_cast<int>(nLength)))
    {
        delete[] pBuffer;
        LeaveCriticalSection(&m_pImpl_->m_csSentBuffer);
        return false;
    }
    WSABUF entry;
    entry.len = nLength;
    entry.buf = pBuffer;
    if (m_pImpl_->m_listSentBuffer.empty())
        m_pImpl_->m_dLastProgress = m_pImpl_->m_clock.GetElapsedMilliseconds();
    m_pImpl_->m_listSentBuffer.push_back(entry);
    ++m_pImpl_->m_nSentCount;
    m_pImpl_->m_nQueuedBytes += nLength;
    if (m_pImpl_->m_nSentCount > kOpenGateCount && m_pImpl_->m_bSendable)
    {
        m_pImpl_->m_bSendable = 0;
        ResetEvent(m_pImpl_->m_hSendableEvent);
    }
    LeaveCriticalSection(&m_pImpl_->m_csSentBuffer);
    return true;
}

void CqClientQueue::GiveUpConnection()
{
    // Once per connection: the first to see the peer stuck asks the worker.
    if (m_pImpl_->m_bConnected.exchange(0) != 0)
        CloseConnection();
}

void CqClientQueue::Stop()
{
    // The worker has ended when this returns, so no OnSend follows for the
    // buffers freed below.
    CqClientRaw::Uninitialize();
    // Taken here, so that buffers tracked later are freed by a later Stop.
    const bool bAbandoned = TakeWritesAbandoned();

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
    const bool bAbandoned = AreWritesAbandoned();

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
            m_pImpl_->m_nQueuedBytes -= entry.len;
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
                m_pImpl_->m_nQueuedBytes -= it->len;
                m_pImpl_->m_dLastProgress = m_pImpl_->m_clock.GetElapsedMilliseconds();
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
    // A peer that stopped reading while nobody sends any more is found on
    // the tick, so that the connection does not stay up holding the last
    // writes until the next send.
    EnterCriticalSection(&m_pImpl_->m_csSentBuffer);
    const bool bStuck = m_pImpl_->m_bConnected && m_pImpl_->IsPeerStuck(0);
    LeaveCriticalSection(&m_pImpl_->m_csSentBuffer);
    if (bStuck)
        GiveUpConnection();
}
}
