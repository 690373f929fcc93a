#include "Socket/qSocket.h"

#include "Utility/qUtility.h"

using qUtility::CScopedLock;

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
// has not taken yet. A host faster than its peer (a server that reads, but
// more slowly than records come) would otherwise queue without end. 64 MB
// holds a burst of the largest records (a host that logs a few megabyte
// texts or screen captures back to back queues tens of MB while a reading
// server decodes them); past it, a send is refused, as it is while no
// connection is open, while the connection stays and what is queued still
// goes out, whole and in order. It stays far below what a 32-bit host can
// spare.
const unsigned long long kMaxQueuedBytes = 64ull * 1024 * 1024;
// What reserved sends may take beyond that: the owner's own messages, a
// few hundred bytes each, or a registration of some thousand logger names.
// It holds far more of them than a peer that reads at all lets pile up; one
// that fills it (a server that keeps asking while it reads nothing, say)
// is given up like one that takes nothing.
const unsigned long long kReservedBytes = 16ull * 1024 * 1024;
// How long the peer may take nothing of what the system holds for it before
// the connection counts as lost: a hung peer that keeps the connection up
// but reads nothing. Judged by the writes themselves (see
// CqClientRaw::WriteStallMilliseconds): a write waiting behind a large
// backlog, or for this client's own busy worker, is no sign of it, and a
// peer that reads completes one piece of 32 KB within a second or so even
// behind a slow line.
const double kMaxSilenceMilliseconds = 10000.0;
}

class CqClientQueue::Impl
{
public:
    Impl()
        : m_bConnected(0),
          m_nSentCount(0),
          m_nQueuedBytes(0),
          m_bSendable(1)
    {
        InitializeConditionVariable(&m_cvSendable);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Under m_csSentBuffer: forgets every tracked buffer and opens the gate.
    void ResetTracking()
    {
        m_listSentBuffer.clear();
        m_nSentCount = 0;
        m_nQueuedBytes = 0;
        OpenGate();
    }

    // Under m_csSentBuffer: whether nLength more bytes would take what is
    // tracked past the bound of their class.
    bool IsOverBound(unsigned long long nLength, CqClientQueue::SendClass sendClass) const
    {
        const unsigned long long nBound =
            sendClass == CqClientQueue::SEND_CLASS_RESERVED ? kMaxQueuedBytes + kReservedBytes : kMaxQueuedBytes;
        return m_nQueuedBytes + nLength > nBound;
    }

    // Under m_csSentBuffer: the buffers of one send are tracked.
    void Track(std::list<WSABUF>& listTracked, unsigned long long nBytes, size_t nCount)
    {
        m_listSentBuffer.splice(m_listSentBuffer.end(), listTracked);
        m_nSentCount += static_cast<unsigned int>(nCount);
        m_nQueuedBytes += nBytes;
    }

    // Under m_csSentBuffer, once the send's buffers are on their way: the
    // gate closes while more than kOpenGateCount are outstanding.
    void CloseGateIfFull()
    {
        if (m_nSentCount > kOpenGateCount)
            m_bSendable = 0;
    }
    // Under m_csSentBuffer: the gate opens, and the senders waiting at it go
    // on.
    void OpenGate()
    {
        if (m_bSendable)
            return;
        m_bSendable = 1;
        WakeAllConditionVariable(&m_cvSendable);
    }

    // Under m_csSentBuffer: forgets the last tracked entry, of a buffer the
    // raw send refused.
    void UntrackLast()
    {
        m_nQueuedBytes -= m_listSentBuffer.back().len;
        --m_nSentCount;
        m_listSentBuffer.pop_back();
    }

    // Read without a lock by senders, hence atomic.
    std::atomic<int> m_bConnected;
    qUtility::CCriticalSection m_csState;
    qUtility::CCriticalSection m_csSentBuffer;
    std::list<WSABUF> m_listSentBuffer;
    unsigned int m_nSentCount;
    // The bytes of the tracked buffers, under m_csSentBuffer.
    unsigned long long m_nQueuedBytes;
    // The gate, under m_csSentBuffer (read without it as a hint). Senders
    // wait on a condition variable rather than an event: closing the gate
    // then costs no system call, and opening it only when someone waits,
    // which for a single sender is the difference between a gate's worth of
    // sends going out as one gathered write or as several.
    std::atomic<int> m_bSendable;
    CONDITION_VARIABLE m_cvSendable;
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
    return SendTracked(&pBuffer, &nLength, 1, ppSentBuffer, false, SEND_CLASS_BOUNDED) == SEND_ALL;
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
    return SendTracked(&pCopy, &nLength, 1, ppSentBuffer, true, SEND_CLASS_BOUNDED) == SEND_ALL;
}

CqClientQueue::SendResult CqClientQueue::SendAllNoWait(char* const* ppBuffers, const unsigned int* pnLengths,
                                                       size_t nCount, SendClass sendClass)
{
    bool bAcceptable = nCount > 0 && m_pImpl_->m_bConnected;
    for (size_t i = 0; i < nCount && bAcceptable; ++i)
        bAcceptable = pnLengths[i] != 0 && pnLengths[i] <= kMaxSendLength;
    if (bAcceptable)
    {
        switch (SendTracked(ppBuffers, pnLengths, nCount, NULL, true, sendClass))
        {
        case SEND_ALL:
            return SEND_RESULT_SENT;
        case SEND_NONE:
        case SEND_CUT:  // the connection is ended already
            return SEND_RESULT_REFUSED;
        case SEND_NO_MEMORY:
            return SEND_RESULT_NO_MEMORY;
        }
    }
    for (size_t i = 0; i < nCount; ++i)
        delete[] ppBuffers[i];
    return SEND_RESULT_REFUSED;
}

void CqClientQueue::WaitAtGate()
{
    // The write is posted already; the gate only slows the caller down, for
    // at most kGateWaitMilliseconds however it is woken.
    if (m_pImpl_->m_bSendable)
        return;
    const qUtility::CElapsedTime objWaiting;
    CScopedLock lock(m_pImpl_->m_csSentBuffer);
    while (!m_pImpl_->m_bSendable)
    {
        const double dLeft = kGateWaitMilliseconds - objWaiting.GetElapsedMilliseconds();
        if (dLeft <= 0.0 ||
            !SleepConditionVariableCS(&m_pImpl_->m_cvSendable, m_pImpl_->m_csSentBuffer.Get(),
                                      static_cast<DWORD>(dLeft) + 1))
            return;
    }
}

unsigned long long CqClientQueue::GetQueuedBytes()
{
    CScopedLock lock(m_pImpl_->m_csSentBuffer);
    return m_pImpl_->m_nQueuedBytes;
}

CqClientQueue::SendOutcome CqClientQueue::SendTracked(char* const* ppBuffers, const unsigned int* pnLengths,
                                                      size_t nCount, char** ppSentBuffer, bool bOwned,
                                                      SendClass sendClass)
{
    unsigned long long nBytes = 0;
    for (size_t i = 0; i < nCount; ++i)
        nBytes += pnLengths[i];
    // The entries are made before the lock is taken: a process that cannot
    // get memory for them has queued nothing. They join the tracked list, and
    // the raw sends follow, under the lock, which is held across the raw
    // sends so that a completion reaches OnSend only after its buffer is in
    // the list.
    std::list<WSABUF> listTracked;
    try
    {
        for (size_t i = 0; i < nCount; ++i)
        {
            WSABUF entry;
            entry.len = pnLengths[i];
            entry.buf = ppBuffers[i];
            listTracked.push_back(entry);
        }
    }
    catch (...)
    {
        return Refuse(ppBuffers, nCount, bOwned, SEND_NO_MEMORY);
    }

    bool bGiveUp = false;
    {
        CScopedLock lock(m_pImpl_->m_csSentBuffer);
        if (WriteStallMilliseconds() > kMaxSilenceMilliseconds)
        {
            // The peer takes nothing: the connection is given up as lost
            // rather than let it hold ever more of the host's memory. Sends
            // are refused from here on; the worker closes the connection and
            // hands every tracked buffer back through OnClose, as for any
            // lost connection.
            bGiveUp = true;
        }
        else if (!m_pImpl_->IsOverBound(nBytes, sendClass))
        {
            m_pImpl_->Track(listTracked, nBytes, nCount);
            for (size_t i = 0; i < nCount; ++i)
            {
                if (ppSentBuffer != NULL)
                    *ppSentBuffer = ppBuffers[i];
                if (CqClientRaw::Send(ppBuffers[i], static_cast<int>(pnLengths[i])))
                    continue;
                // The connection is lost, or the process is out of memory
                // (the one reason for a refusal while the connection stays
                // open to writes): this buffer and those behind it are freed
                // here, untracked.
                for (size_t k = nCount; k > i; --k)
                {
                    m_pImpl_->UntrackLast();
                    delete[] ppBuffers[k - 1];
                }
                if (i > 0)
                {
                    // Some buffers are on their way and the rest are not:
                    // whatever followed would be read as their rest. The
                    // connection ends before this lock is left, so that no
                    // other sender's buffers can follow them.
                    CloseConnection();
                    m_pImpl_->CloseGateIfFull();
                    return SEND_CUT;
                }
                return IsOpenToWrites() ? SEND_NO_MEMORY : SEND_NONE;
            }
            m_pImpl_->CloseGateIfFull();
            return SEND_ALL;
        }
        else if (sendClass == SEND_CLASS_RESERVED && m_pImpl_->m_nQueuedBytes > kMaxQueuedBytes)
        {
            // Past even the reserve, which the owner's own messages have
            // begun to fill: the peer lets everything pile up, those messages
            // too, and is given up.
            bGiveUp = true;
        }
        // Otherwise over the bound: refused like a send while no connection
        // is open, and the connection goes on with what it holds. So is a
        // message longer than the whole reserve while the reserve is unused:
        // it is too long for the room the queue ever makes, not a sign that
        // the peer stopped reading.
    }
    if (bGiveUp)
        GiveUpConnection();
    return Refuse(ppBuffers, nCount, bOwned, SEND_NONE);
}

CqClientQueue::SendOutcome CqClientQueue::Refuse(char* const* ppBuffers, size_t nCount, bool bOwned,
                                                 SendOutcome outcome)
{
    if (bOwned)
        for (size_t i = 0; i < nCount; ++i)
            delete[] ppBuffers[i];
    return outcome;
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

    CScopedLock lock(m_pImpl_->m_csSentBuffer);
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
}

void CqClientQueue::SetTimerInterval(int nMilliseconds)
{
    (void)nMilliseconds;
}

void CqClientQueue::OnConnect()
{
    CScopedLock lock(m_pImpl_->m_csState);
    m_pImpl_->m_bConnected = 1;
}

void CqClientQueue::OnClose()
{
    CScopedLock lockState(m_pImpl_->m_csState);
    m_pImpl_->m_bConnected = 0;
    CScopedLock lock(m_pImpl_->m_csSentBuffer);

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
        // An override that throws must not keep the others from being
        // handed back; its buffer is freed all the same, once.
        try
        {
            OnSend(entry.buf, static_cast<int>(entry.len), 0);
        }
        catch (...)
        {
        }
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
}

void CqClientQueue::OnSend(char* pBuffer, int nLength, int bCompleted)
{
    (void)nLength;
    (void)bCompleted;
    CScopedLock lock(m_pImpl_->m_csSentBuffer);
    std::list<WSABUF>& listSent = m_pImpl_->m_listSentBuffer;
    if (!listSent.empty())
    {
        for (std::list<WSABUF>::iterator it = listSent.begin(); it != listSent.end(); ++it)
        {
            if (it->buf == pBuffer)
            {
                m_pImpl_->m_nQueuedBytes -= it->len;
                listSent.erase(it);
                --m_pImpl_->m_nSentCount;
                break;
            }
        }
        if (m_pImpl_->m_nSentCount <= kOpenGateCount)
            m_pImpl_->OpenGate();
    }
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
    if (m_pImpl_->m_bConnected && WriteStallMilliseconds() > kMaxSilenceMilliseconds)
        GiveUpConnection();
}
}
