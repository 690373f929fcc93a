#include "ClientRecorder.h"
#include "QueuedWriteCount.h"
#include "RefusedOperations.h"

#include "Socket/OverlappedIo.h"
#include "Utility/qUtility.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace sockettest;
using testsupport::LoopbackPeer;

namespace
{
using testsupport::kLoopback;
const unsigned int kMaxLength = 0xA00000;
// Large enough that a write stays pending while the peer does not read.
const unsigned int kPendingLength = 1u << 20;

class ClientQueueTest : public ClientFixture<QueueRecorder>
{
protected:
    // A small receive buffer on the peer lets a test hold writes back by
    // stopping the peer's reads.
    ClientQueueTest()
        : ClientFixture<QueueRecorder>(4096)
    {
    }
    void TearDown() override
    {
        refusedops::StopRefusing();
        ClientFixture<QueueRecorder>::TearDown();
    }

    // Sends buffers that stay pending: the peer stops reading first. Returns
    // once the system has stopped taking bytes, so that a close gets them
    // back.
    std::vector<char*> SendPending(const std::vector<unsigned int>& vecLengths)
    {
        m_peer.StopReading();
        std::vector<char*> vecBuffers;
        for (size_t i = 0; i < vecLengths.size(); ++i)
        {
            char* pBuffer = bufferledger::NewBuffer(vecLengths[i], static_cast<char>('a' + i));
            vecBuffers.push_back(pBuffer);
            EXPECT_TRUE(m_client.SendBuffer(pBuffer, vecLengths[i], NULL));
        }
        EXPECT_TRUE(WaitUntilWritesStall(m_client)) << "the peer's buffers did not fill";
        return vecBuffers;
    }
};

TEST_F(ClientQueueTest, RefusedSendsLeaveEverythingWithTheCaller)
{
    struct Case
    {
        const char* pszName;
        bool bConnected;
        unsigned int nLength;
    } cases[] = {
        {"not connected", false, 16},
        {"length 0", true, 0},
        {"length above the limit", true, kMaxLength + 1},
    };
    const char bytes[16] = "caller's bytes";
    for (const Case& c : cases)
    {
        if (c.bConnected && m_client.CountOf(EVENT_CONNECT) == 0)
            Connect();
        char* pBuffer = bufferledger::NewBuffer(16);
        char* pSent = pBuffer;
        EXPECT_FALSE(m_client.SendBuffer(pBuffer, c.nLength, &pSent)) << c.pszName;
        EXPECT_EQ(nullptr, pSent) << c.pszName;
        EXPECT_TRUE(bufferledger::IsLive(pBuffer)) << c.pszName;
        delete[] pBuffer;

        pSent = pBuffer;
        EXPECT_FALSE(m_client.Send(bytes, c.nLength, &pSent)) << c.pszName;
        EXPECT_EQ(nullptr, pSent) << c.pszName;
    }
    EXPECT_EQ(0u, m_client.CountOf(EVENT_SEND));
    EXPECT_EQ(0u, m_peer.ReceivedCount());
}

TEST_F(ClientQueueTest, TheLargestLengthIsSentAndFreedAfterItsCompletion)
{
    Connect();
    char* pBuffer = bufferledger::NewBuffer(kMaxLength, 'L');
    char* pSent = NULL;
    ASSERT_TRUE(m_client.SendBuffer(pBuffer, kMaxLength, &pSent));
    EXPECT_EQ(pBuffer, pSent);
    ASSERT_TRUE(m_peer.WaitForBytes(kMaxLength, 60000));
    EXPECT_EQ(std::string(kMaxLength, 'L'), m_peer.Received());
    ASSERT_TRUE(m_client.WaitForCount(EVENT_SEND, 1));
    ASSERT_TRUE(WaitUntil([&] { return !bufferledger::IsLive(pBuffer); }));
    const Event event = m_client.EventsOf(EVENT_SEND).front();
    EXPECT_EQ(pBuffer, event.pBuffer);
    EXPECT_EQ(static_cast<int>(kMaxLength), event.nLength);
    EXPECT_EQ(1, event.bCompleted);
    EXPECT_TRUE(event.bBufferLive);
}

TEST_F(ClientQueueTest, SendCopiesSoTheCallerMayReuseItsBytesAtOnce)
{
    Connect();
    char bytes[6] = "first";
    char* pSent = NULL;
    ASSERT_TRUE(m_client.Send(bytes, 5, &pSent));
    ASSERT_NE(nullptr, pSent);
    EXPECT_NE(bytes, pSent);
    memcpy(bytes, "XXXXX", 5);
    ASSERT_TRUE(m_peer.WaitForBytes(5));
    EXPECT_EQ("first", m_peer.Received());
    ASSERT_TRUE(m_client.WaitForCount(EVENT_SEND, 1));
    EXPECT_EQ(pSent, m_client.EventsOf(EVENT_SEND).front().pBuffer) << "the copy is what was sent";
}

// A caller held at the closed gate returns 100 ms later at the earliest when
// no completion comes (less the system timer's granularity). That is the
// gate's only effect; no bound is put on a call that passes the open gate,
// since on a loaded machine any call may take that long.
const double kWaitedMilliseconds = 80.0;

TEST_F(ClientQueueTest, TheSixthOutstandingSendWaitsAtTheGate)
{
    Connect();
    m_peer.StopReading();
    std::vector<char*> vecBuffers;
    // The first five pass the open gate.
    for (int i = 0; i < 5; ++i)
    {
        char* pBuffer = bufferledger::NewBuffer(kPendingLength);
        vecBuffers.push_back(pBuffer);
        EXPECT_TRUE(m_client.SendBuffer(pBuffer, kPendingLength, NULL)) << "send " << i + 1;
    }
    ASSERT_EQ(0u, m_client.CountOf(EVENT_SEND)) << "the writes must still be pending";

    // The sixth and seventh are posted, then their callers wait for a
    // completion that does not come, up to 100 ms each.
    for (int i = 0; i < 2; ++i)
    {
        char* pBuffer = bufferledger::NewBuffer(kPendingLength);
        vecBuffers.push_back(pBuffer);
        qUtility::CElapsedTime objElapsed;
        EXPECT_TRUE(m_client.SendBuffer(pBuffer, kPendingLength, NULL));
        EXPECT_GE(objElapsed.GetElapsedMilliseconds(), kWaitedMilliseconds) << "send " << 6 + i;
    }

    // Once the peer reads, every write completes and every buffer is freed.
    m_peer.StartReading();
    ASSERT_TRUE(m_peer.WaitForBytes(7 * static_cast<size_t>(kPendingLength), 60000));
    ASSERT_TRUE(m_client.WaitForCount(EVENT_SEND, 7));
    ASSERT_TRUE(WaitUntil([&] { return bufferledger::LiveCount() == 0; }));
    for (const Event& event : m_client.EventsOf(EVENT_SEND))
        EXPECT_EQ(1, event.bCompleted);
}

TEST_F(ClientQueueTest, TheGateOpensAgainAfterOnCloseAndAfterStop)
{
    // Seven tracked buffers close the gate; whatever ends the connection
    // must forget them all, so the first send on the next connection passes.
    struct Case
    {
        const char* pszName;
        bool bPeerCloses;  // else the client is stopped while they are tracked
    } cases[] = {
        {"OnClose", true},
        {"Stop", false},
    };
    size_t nConnections = 0;
    for (const Case& c : cases)
    {
        if (nConnections == 0)
            Connect();
        else
        {
            ASSERT_EQ(1, m_client.Initialize(kLoopback, m_peer.Port())) << c.pszName;
            ASSERT_EQ(1, m_client.Start()) << c.pszName;
            ASSERT_TRUE(m_peer.Accept()) << c.pszName;
        }
        ASSERT_TRUE(m_client.WaitForCount(EVENT_CONNECT, ++nConnections)) << c.pszName;
        const size_t nSendsBefore = m_client.CountOf(EVENT_SEND);
        SendPending(std::vector<unsigned int>(7, kPendingLength));
        ASSERT_EQ(nSendsBefore, m_client.CountOf(EVENT_SEND)) << c.pszName << ": the writes must still be pending";

        if (c.bPeerCloses)
        {
            m_peer.ResetConnection();
            ASSERT_TRUE(m_client.WaitForCount(EVENT_CLOSE, 1)) << c.pszName;
            // Only the raw client is restarted: the queued Stop would forget
            // the buffers itself.
            ASSERT_EQ(1, m_client.qSocket::CqClientRaw::Stop()) << c.pszName;
            ASSERT_EQ(1, m_client.Start()) << c.pszName;
            ASSERT_TRUE(m_peer.Accept()) << c.pszName;
            ASSERT_TRUE(m_client.WaitForCount(EVENT_CONNECT, ++nConnections)) << c.pszName;
        }
        else
        {
            m_client.Stop();
            ASSERT_EQ(1, m_client.Initialize(kLoopback, m_peer.Port())) << c.pszName;
            ASSERT_EQ(1, m_client.Start()) << c.pszName;
            ASSERT_TRUE(m_peer.Accept()) << c.pszName;
            ASSERT_TRUE(m_client.WaitForCount(EVENT_CONNECT, ++nConnections)) << c.pszName;
        }
        EXPECT_TRUE(bufferledger::WaitUntilNoneLive()) << c.pszName << ": every tracked buffer was freed";

        // Had the gate stayed closed, with the seven old buffers still
        // counted, each of these five would hold its caller at least as long
        // as the gate holds one: the completions of the new writes could not
        // bring the count down to five. With the gate open, none waits; the
        // fastest of five tells the two apart without timing any one call.
        double dFastestMilliseconds = 1e9;
        for (int i = 0; i < 5; ++i)
        {
            qUtility::CElapsedTime objElapsed;
            EXPECT_TRUE(m_client.Send("next", 4, NULL)) << c.pszName;
            dFastestMilliseconds = std::min(dFastestMilliseconds, objElapsed.GetElapsedMilliseconds());
        }
        EXPECT_LT(dFastestMilliseconds, kWaitedMilliseconds) << c.pszName << ": every send waited at the gate";
        ASSERT_TRUE(m_peer.WaitForBytes(5 * 4)) << c.pszName;
        EXPECT_EQ("nextnextnextnextnext", m_peer.Received()) << c.pszName;
        m_client.Stop();
    }
}

TEST_F(ClientQueueTest, OnCloseReportsEveryTrackedBufferOnceOldestFirst)
{
    Connect();
    // The first buffer fills the way to the peer and may make some progress
    // before the connection breaks; the three after it make none.
    const std::vector<unsigned int> vecLengths = {kPendingLength, kPendingLength + 1, kPendingLength + 2,
                                                  kPendingLength + 3};
    std::vector<char*> vecBuffers = SendPending(vecLengths);
    ASSERT_EQ(0u, m_client.CountOf(EVENT_SEND));

    // Unread bytes make the peer's close a reset.
    m_peer.CloseConnection();
    ASSERT_TRUE(m_client.WaitForCount(EVENT_CLOSE, 1));

    const std::vector<Event> events = m_client.Events();
    EXPECT_EQ(EVENT_CONNECT, events.front().kind);
    EXPECT_EQ(EVENT_CLOSE, events.back().kind);
    std::vector<size_t> vecReportedInClose;
    std::vector<int> vecReports(vecBuffers.size(), 0);
    for (const Event& event : events)
    {
        if (event.kind != EVENT_SEND)
            continue;
        size_t nIndex = 0;
        while (nIndex < vecBuffers.size() && vecBuffers[nIndex] != event.pBuffer)
            ++nIndex;
        ASSERT_LT(nIndex, vecBuffers.size());
        ++vecReports[nIndex];
        EXPECT_EQ(static_cast<int>(vecLengths[nIndex]), event.nLength);
        EXPECT_TRUE(event.bBufferLive) << "reported before it is freed";
        if (event.bCompleted == 0)
            vecReportedInClose.push_back(nIndex);
        else
            EXPECT_EQ(0u, nIndex) << "only the first buffer can have made progress";
    }
    EXPECT_EQ(std::vector<int>(vecBuffers.size(), 1), vecReports) << "each buffer reported once";
    std::vector<size_t> vecLastThree(vecReportedInClose.end() - std::min<size_t>(3, vecReportedInClose.size()),
                                     vecReportedInClose.end());
    EXPECT_EQ(std::vector<size_t>({1, 2, 3}), vecLastThree) << "oldest first";
    EXPECT_TRUE(bufferledger::WaitUntilNoneLive());
    EXPECT_EQ(4u, bufferledger::FreedCount());

    // From now on sends are refused and take nothing.
    char* pBuffer = bufferledger::NewBuffer(8);
    char* pSent = pBuffer;
    EXPECT_FALSE(m_client.SendBuffer(pBuffer, 8, &pSent));
    EXPECT_EQ(nullptr, pSent);
    EXPECT_TRUE(bufferledger::IsLive(pBuffer));
    delete[] pBuffer;

    // Stop after the loss frees nothing twice and raises nothing.
    m_client.Stop();
    EXPECT_EQ(5u, bufferledger::FreedCount());
    EXPECT_EQ(events.size(), m_client.Events().size());
}

// A peer that does not keep up holds back at most the client's bound of the
// host's memory: the send that would take the tracked bytes past it is
// refused and stays the caller's, while the connection goes on. (That what
// was accepted then still arrives, whole and in order, is ClientQueuePacing's
// case of a host faster than its peer.)
TEST_F(ClientQueueTest, AtTheQueuedBytesBoundSendsAreRefusedAndTheConnectionStays)
{
    const unsigned long long nBound = 64ull << 20;
    // Large sends, so that the bound is met after a few gate waits, long
    // before the peer's silence would end the connection.
    const unsigned int nLength = 4u << 20;
    Connect();
    m_peer.StopReading();
    size_t nAccepted = 0;
    char* pRefused = NULL;
    // More than the bound, however much the system takes off the client.
    for (int i = 0; i < 48 && pRefused == NULL; ++i)
    {
        char* pBuffer = bufferledger::NewBuffer(nLength);
        char* pSent = pBuffer;
        if (m_client.SendBuffer(pBuffer, nLength, &pSent))
        {
            ++nAccepted;
            EXPECT_LE(m_client.GetQueuedBytes(), nBound);
        }
        else
        {
            EXPECT_EQ(nullptr, pSent) << "a refused buffer stays the caller's";
            pRefused = pBuffer;
        }
    }
    ASSERT_NE(nullptr, pRefused) << "sends past the bound must be refused";
    EXPECT_TRUE(bufferledger::IsLive(pRefused));
    EXPECT_GT(nAccepted, 8u) << "the bound is bytes, not a few sends";
    EXPECT_EQ(0u, m_client.CountOf(EVENT_CLOSE)) << "the bound alone does not end the connection";
    EXPECT_TRUE(m_client.IsOpenToWrites());
    delete[] pRefused;
}

using qSocket::CqClientQueue;

// SendAllNoWait takes the buffers of one message whole or not at all, at the
// queued bound (64 MB) as anywhere else. Bounded, a set that would take the
// tracked bytes past the bound is refused whole: none of its buffers goes to
// the raw send, the client frees them all, and the connection goes on.
// Reserved, the same set is taken past the bound into the reserve (16 MB)
// above it; one that would take them past even the reserve gives the
// connection up, as a peer that takes nothing would be.
TEST_F(ClientQueueTest, SendAllNoWaitTakesASetWholeOrNotAtAllAtTheBoundAndPastItIntoTheReserve)
{
    const unsigned int kBound = 64u << 20;
    const unsigned int kReserve = 16u << 20;
    // What fills the queue to 1000 bytes below the bound. The peer reads
    // nothing, so none of it completes: the tracked bytes change only by what
    // the steps below send.
    std::vector<unsigned int> vecFillLengths(6, kMaxLength);
    vecFillLengths.push_back(kBound - 1000 - 6 * kMaxLength);
    struct Step
    {
        const char* pszName;
        CqClientQueue::SendClass sendClass;
        std::vector<unsigned int> vecLengths;
        CqClientQueue::SendResult expected;
    };
    const std::vector<Step> steps = {
        {"bounded, one byte past the bound", CqClientQueue::SEND_CLASS_BOUNDED, {600, 401},
         CqClientQueue::SEND_RESULT_REFUSED},
        {"bounded, up to the bound", CqClientQueue::SEND_CLASS_BOUNDED, {600, 400}, CqClientQueue::SEND_RESULT_SENT},
        {"bounded, at the bound", CqClientQueue::SEND_CLASS_BOUNDED, {1}, CqClientQueue::SEND_RESULT_REFUSED},
        {"reserved, longer than the whole reserve, which is unused", CqClientQueue::SEND_CLASS_RESERVED,
         {kMaxLength, kReserve + 1 - kMaxLength}, CqClientQueue::SEND_RESULT_REFUSED},
        {"reserved, past the bound", CqClientQueue::SEND_CLASS_RESERVED, {600, 401},
         CqClientQueue::SEND_RESULT_SENT},
        {"reserved, up to the end of the reserve", CqClientQueue::SEND_CLASS_RESERVED,
         {kMaxLength, kReserve - 1001 - kMaxLength}, CqClientQueue::SEND_RESULT_SENT},
        {"reserved, past the reserve", CqClientQueue::SEND_CLASS_RESERVED, {1}, CqClientQueue::SEND_RESULT_REFUSED},
    };

    // Every buffer is made before the first send: the peer's silence, which
    // gives the connection up after 10 s, counts from there, and the steps
    // must be over well before.
    std::vector<char*> vecTracked;
    for (size_t i = 0; i < vecFillLengths.size(); ++i)
        vecTracked.push_back(bufferledger::NewBuffer(vecFillLengths[i], static_cast<char>('A' + i)));
    std::vector<std::vector<char*>> vecStepBuffers;
    for (size_t i = 0; i < steps.size(); ++i)
    {
        vecStepBuffers.emplace_back();
        for (unsigned int nLength : steps[i].vecLengths)
            vecStepBuffers.back().push_back(bufferledger::NewBuffer(nLength, static_cast<char>('a' + i)));
    }

    Connect();
    m_peer.StopReading();
    for (size_t i = 0; i < vecTracked.size(); ++i)
        ASSERT_TRUE(m_client.SendBufferNoWait(vecTracked[i], vecFillLengths[i], NULL)) << "fill " << i;
    unsigned long long nQueued = kBound - 1000;
    ASSERT_EQ(nQueued, m_client.GetQueuedBytes());
    // Once the system has stopped taking bytes, the give-up at the end gets
    // every cancelled write back from it.
    ASSERT_TRUE(WaitUntilWritesStall(m_client));

    queuedwrites::StartCounting();
    for (size_t i = 0; i < steps.size(); ++i)
    {
        const Step& step = steps[i];
        SCOPED_TRACE(step.pszName);
        std::vector<char*>& vecBuffers = vecStepBuffers[i];
        unsigned long long nBytes = 0;
        for (unsigned int nLength : step.vecLengths)
            nBytes += nLength;
        const LONG nQueuedWritesBefore = queuedwrites::Count();
        EXPECT_EQ(step.expected,
                  m_client.SendAllNoWait(vecBuffers.data(), step.vecLengths.data(), vecBuffers.size(), step.sendClass));
        const bool bGivenUp = i + 1 == steps.size();
        if (step.expected == CqClientQueue::SEND_RESULT_SENT)
        {
            nQueued += nBytes;
            EXPECT_EQ(nQueuedWritesBefore + static_cast<LONG>(vecBuffers.size()), queuedwrites::Count());
            for (char* pBuffer : vecBuffers)
                EXPECT_TRUE(bufferledger::IsLive(pBuffer)) << "a buffer the client tracks was freed";
            vecTracked.insert(vecTracked.end(), vecBuffers.begin(), vecBuffers.end());
        }
        else
        {
            EXPECT_EQ(nQueuedWritesBefore, queuedwrites::Count()) << "a buffer of the refused set went to the raw send";
            for (char* pBuffer : vecBuffers)
                EXPECT_FALSE(bufferledger::IsLive(pBuffer)) << "the client takes every buffer, refused or not";
        }
        if (!bGivenUp)
        {
            EXPECT_EQ(nQueued, m_client.GetQueuedBytes());
            EXPECT_TRUE(m_client.IsOpenToWrites()) << "the connection goes on";
            EXPECT_EQ(0u, m_client.CountOf(EVENT_CLOSE));
        }
        else
        {
            EXPECT_FALSE(m_client.IsOpenToWrites()) << "the connection is given up";
        }
    }
    qSocket::overlapped::SetIssueHook(NULL);

    // The connection ends, and every buffer it took is handed back once.
    ASSERT_TRUE(m_client.WaitForCount(EVENT_CLOSE, 1));
    const std::vector<Event> sends = m_client.EventsOf(EVENT_SEND);
    EXPECT_EQ(vecTracked.size(), sends.size());
    for (char* pBuffer : vecTracked)
    {
        size_t nReports = 0;
        for (const Event& event : sends)
            nReports += event.pBuffer == pBuffer ? 1 : 0;
        EXPECT_EQ(1u, nReports);
    }
    EXPECT_TRUE(WaitUntil([] { return bufferledger::LiveCount() == 0; }));
    EXPECT_EQ(0u, m_client.GetQueuedBytes());

    // What reached the peer is the start of the first buffer, nothing else.
    m_peer.StartReading();
    ASSERT_TRUE(m_peer.WaitForClientClose());
    const std::string strReceived = m_peer.Received();
    EXPECT_LE(strReceived.size(), static_cast<size_t>(vecFillLengths[0]));
    EXPECT_EQ(std::string(strReceived.size(), 'A'), strReceived);
}

// A peer that stops reading while nobody sends any more is found by the
// tick once it has taken nothing of what the system holds for it for the
// silence limit (seconds): the connection is lost and its buffers are handed
// back, each once, and later sends are refused.
TEST_F(ClientQueueTest, AWriteThatWaitsTooLongEndsTheConnectionWithoutAnotherSend)
{
    Connect();
    std::vector<char*> vecBuffers = SendPending({kPendingLength, kPendingLength, kPendingLength});
    ASSERT_TRUE(m_client.WaitForCount(EVENT_CLOSE, 1, 60000));
    EXPECT_EQ(vecBuffers.size(), m_client.CountOf(EVENT_SEND));
    EXPECT_TRUE(bufferledger::WaitUntilNoneLive());
    EXPECT_EQ(vecBuffers.size(), bufferledger::FreedCount());
    EXPECT_EQ(0u, m_client.GetQueuedBytes());
    char* pLater = bufferledger::NewBuffer(8);
    char* pSent = pLater;
    EXPECT_FALSE(m_client.SendBuffer(pLater, 8, &pSent));
    EXPECT_EQ(nullptr, pSent);
    delete[] pLater;
}

TEST_F(ClientQueueTest, StopFreesTrackedBuffersWithoutOnSend)
{
    Connect();
    std::vector<char*> vecBuffers = SendPending({kPendingLength, kPendingLength, kPendingLength});
    ASSERT_EQ(0u, m_client.CountOf(EVENT_SEND));
    // The raw client gets the cancelled writes back from the system first;
    // the buffers are freed then, by Stop, or by the worker once the system
    // hands them back, if that took longer than Stop waits.
    m_client.Stop();
    EXPECT_EQ(0u, m_client.CountOf(EVENT_SEND));
    EXPECT_EQ(0u, m_client.CountOf(EVENT_CLOSE));
    EXPECT_TRUE(bufferledger::WaitUntilNoneLive());
    EXPECT_EQ(3u, bufferledger::FreedCount());
    EXPECT_EQ(0, m_client.Start()) << "the client is no longer initialised";
}

TEST_F(ClientQueueTest, DestroyingTheClientFreesTrackedBuffers)
{
    std::unique_ptr<QueueRecorder> pClient(new QueueRecorder);
    ASSERT_EQ(1, pClient->Initialize(kLoopback, m_peer.Port()));
    ASSERT_EQ(1, pClient->Start());
    ASSERT_TRUE(m_peer.Accept());
    ASSERT_TRUE(pClient->WaitForCount(EVENT_CONNECT, 1));
    m_peer.StopReading();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pClient->SendBuffer(bufferledger::NewBuffer(kPendingLength), kPendingLength, NULL));
    ASSERT_TRUE(WaitUntilWritesStall(*pClient)) << "the peer's buffers did not fill";
    pClient.reset();
    EXPECT_TRUE(bufferledger::WaitUntilNoneLive());
    EXPECT_EQ(3u, bufferledger::FreedCount());
}

TEST_F(ClientQueueTest, ARawSendThatFailsAtOnceFreesTheBuffer)
{
    // OnClose is held back while the socket is already closed and the client
    // still counts as connected: sends pass the connection check, and the raw
    // send fails at once.
    HANDLE hInClose = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE hSendsDone = CreateEventW(NULL, TRUE, FALSE, NULL);
    m_client.onCloseHook = [&] {
        SetEvent(hInClose);
        WaitForSingleObject(hSendsDone, 10000);
    };
    Connect();
    m_peer.CloseConnection();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hInClose, 10000));

    char* pBuffer = bufferledger::NewBuffer(32);
    char* pSent = NULL;
    EXPECT_FALSE(m_client.SendBuffer(pBuffer, 32, &pSent));
    EXPECT_EQ(pBuffer, pSent) << "the buffer went to the raw send";
    EXPECT_FALSE(bufferledger::IsLive(pBuffer)) << "and was freed";

    char bytes[8] = "mine";
    pSent = NULL;
    EXPECT_FALSE(m_client.Send(bytes, 8, &pSent));
    EXPECT_NE(nullptr, pSent);
    EXPECT_NE(bytes, pSent);
    EXPECT_STREQ("mine", bytes);

    SetEvent(hSendsDone);
    ASSERT_TRUE(m_client.WaitForCount(EVENT_CLOSE, 1));
    EXPECT_EQ(0u, m_client.CountOf(EVENT_SEND));
    EXPECT_EQ(1u, bufferledger::FreedCount());
    CloseHandle(hInClose);
    CloseHandle(hSendsDone);
}

// A message whose raw send is refused after some of its buffers went is cut:
// SendAllNoWait refuses it and the connection ends, before the sender leaves
// the lock that every sender takes. Another thread's send, waiting at that
// lock meanwhile, then finds the connection ended: its peer never reads it
// as the rest of the cut message. Every buffer is freed once.
TEST_F(ClientQueueTest, SendAllNoWaitCutByARefusedBufferEndsTheConnectionBeforeAnotherSenderFollows)
{
    Connect();
    const std::vector<unsigned int> vecLengths = {100, 200, static_cast<unsigned int>(refusedops::kRefusedLength), 300};
    std::vector<char*> vecBuffers;
    for (size_t i = 0; i < vecLengths.size(); ++i)
        vecBuffers.push_back(bufferledger::NewBuffer(vecLengths[i], static_cast<char>('a' + i)));
    char* pOther = bufferledger::NewBuffer(400, 'X');

    // The third buffer is refused as it is handed to the raw send, and the
    // refusal holds its sender there, inside the lock, until released.
    HANDLE hRelease = CreateEventW(NULL, TRUE, FALSE, NULL);
    refusedops::RefuseQueuing(WSAENOBUFS);
    refusedops::HoldRefusalsUntil(hRelease);
    CqClientQueue::SendResult result = CqClientQueue::SEND_RESULT_SENT;
    std::thread cutter([&] {
        result = m_client.SendAllNoWait(vecBuffers.data(), vecLengths.data(), vecBuffers.size(),
                                        CqClientQueue::SEND_CLASS_BOUNDED);
    });
    const bool bHeld = WaitUntil([] { return refusedops::HeldCount() == 1; });

    // Another sender comes to the lock meanwhile. It is given a moment to
    // reach it; should it come later, its send must be refused all the same.
    bool bOtherSent = true;
    char* pOtherSent = NULL;
    std::thread other([&] { bOtherSent = m_client.SendBuffer(pOther, 400, &pOtherSent); });
    Sleep(100);
    SetEvent(hRelease);
    cutter.join();
    other.join();
    CloseHandle(hRelease);
    ASSERT_TRUE(bHeld) << "the third buffer did not reach the raw send";

    EXPECT_EQ(CqClientQueue::SEND_RESULT_REFUSED, result);
    EXPECT_FALSE(bOtherSent) << "a send after the cut was taken";
    if (!bOtherSent && pOtherSent == NULL)
        delete[] pOther;  // refused before the raw send: still the caller's
    ASSERT_TRUE(m_client.WaitForCount(EVENT_CLOSE, 1)) << "the cut must end the connection";
    ASSERT_TRUE(m_peer.WaitForClientClose());

    // The peer read a part of the buffers before the refused one (the close
    // drops writes not yet issued), and nothing after them.
    const std::string strSent = std::string(100, 'a') + std::string(200, 'b');
    const std::string strReceived = m_peer.Received();
    EXPECT_EQ(strSent.substr(0, strReceived.size()), strReceived);

    // The two buffers that went are handed back once each; the refused one
    // and the one behind it, and the other sender's, are freed at once.
    const std::vector<Event> sends = m_client.EventsOf(EVENT_SEND);
    for (size_t i = 0; i < 2; ++i)
    {
        size_t nReports = 0;
        for (const Event& event : sends)
            nReports += event.pBuffer == vecBuffers[i] ? 1 : 0;
        EXPECT_EQ(1u, nReports) << "buffer " << i;
    }
    EXPECT_TRUE(WaitUntil([] { return bufferledger::LiveCount() == 0; }));
}

// A write that the system never gives back (under Wine a cancelled send was
// seen never to complete) holds a close up for the short grace only: what
// the system keeps is left to the worker, which waits for it on its own (up
// to 30 s), and nothing else waits for that: not Stop, not the OnClose of a
// connection the peer closed, not the next connection. The writes count as
// abandoned, and the queued client leaves their buffers alone: never freed
// while the system may still read them.
TEST_F(ClientQueueTest, AWriteTheSystemNeverGivesBackHoldsUpNeitherTheCloseNorTheNextConnection)
{
    // Far below the worker's drain limit, far above the grace.
    const double kPromptMilliseconds = 10000.0;
    struct Case
    {
        const char* pszName;
        bool bPeerCloses;  // else the client is stopped
    } cases[] = {
        {"Stop", false},
        {"the peer closes", true},
    };
    volatile LONG bAbandonedInClose = 0;
    m_client.onCloseHook = [&] { bAbandonedInClose = m_client.AreWritesAbandoned() ? 1 : 0; };
    size_t nConnections = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        ASSERT_EQ(1, m_client.Initialize(kLoopback, m_peer.Port()));
        ASSERT_EQ(1, m_client.Start());
        ASSERT_TRUE(m_peer.Accept());
        ASSERT_TRUE(m_client.WaitForCount(EVENT_CONNECT, ++nConnections));

        // A write that comes back, then one that the system takes and never
        // gives back.
        char* pDone = bufferledger::NewBuffer(100, 'd');
        ASSERT_TRUE(m_client.SendBuffer(pDone, 100, NULL));
        ASSERT_TRUE(WaitUntil([&] { return !bufferledger::IsLive(pDone); }));
        ASSERT_TRUE(m_peer.WaitForBytes(100));
        refusedops::LoseWrites();
        char* pLost = bufferledger::NewBuffer(refusedops::kRefusedLength, 'l');
        ASSERT_TRUE(m_client.SendBuffer(pLost, refusedops::kRefusedLength, NULL));
        ASSERT_TRUE(WaitUntil([] { return refusedops::RefusedCount() == 1; })) << "the write was not issued";
        refusedops::StopRefusing();

        const qUtility::CElapsedTime objClosing;
        const size_t nClosesBefore = m_client.CountOf(EVENT_CLOSE);
        if (c.bPeerCloses)
        {
            m_peer.CloseConnection();
            ASSERT_TRUE(m_client.WaitForCount(EVENT_CLOSE, nClosesBefore + 1));
            EXPECT_LT(objClosing.GetElapsedMilliseconds(), kPromptMilliseconds) << "OnClose waited for the write";
            EXPECT_EQ(1, bAbandonedInClose) << "the write that did not come back is not reported abandoned";
            // Handed back, once, but not freed.
            size_t nReports = 0;
            for (const Event& event : m_client.EventsOf(EVENT_SEND))
                if (event.pBuffer == pLost)
                {
                    ++nReports;
                    EXPECT_EQ(0, event.bCompleted);
                }
            EXPECT_EQ(1u, nReports);
            ASSERT_EQ(1, m_client.qSocket::CqClientRaw::Stop());
        }
        else
        {
            ASSERT_EQ(1, m_client.qSocket::CqClientRaw::Stop());
            EXPECT_LT(objClosing.GetElapsedMilliseconds(), kPromptMilliseconds) << "Stop waited for the write";
            EXPECT_TRUE(m_client.AreWritesAbandoned()) << "the write that did not come back is not reported abandoned";
            EXPECT_EQ(nClosesBefore, m_client.CountOf(EVENT_CLOSE));
        }
        // The queued client's own Stop frees what it tracks, but not this.
        m_client.Stop();
        EXPECT_TRUE(bufferledger::IsLive(pLost)) << "a buffer the system may still read was freed";
        EXPECT_EQ(0u, bufferledger::DoubleFreeCount());

        // The next connection does not wait for the worker either.
        ASSERT_EQ(1, m_client.Initialize(kLoopback, m_peer.Port()));
        ASSERT_EQ(1, m_client.Start());
        ASSERT_TRUE(m_peer.Accept());
        ASSERT_TRUE(m_client.WaitForCount(EVENT_CONNECT, ++nConnections));
        EXPECT_LT(objClosing.GetElapsedMilliseconds(), kPromptMilliseconds) << "the next connection waited";
        ASSERT_TRUE(m_client.Send("next", 4, NULL));
        ASSERT_TRUE(m_peer.WaitForBytes(4));
        EXPECT_EQ("next", m_peer.Received());
        m_client.Stop();
    }
}
}

namespace
{
// A callback that throws (an allocation that failed in an owner's handler)
// must not end the worker thread, and with it the process: the exception ends
// there, the connection ends through the usual close, every tracked buffer is
// handed back and freed once, and the client connects again afterwards.
TEST_F(ClientQueueTest, ACallbackThatThrowsEndsTheConnectionNotTheWorker)
{
    enum Where
    {
        IN_CONNECT,
        IN_RECEIVE,
        IN_SEND,
    };
    struct Case
    {
        const char* pszName;
        Where where;
    } cases[] = {
        {"OnConnect", IN_CONNECT},
        {"OnReceive", IN_RECEIVE},
        {"OnSend", IN_SEND},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        bool bThrown = false;
        auto throwOnce = [&bThrown] {
            if (!bThrown)
            {
                bThrown = true;
                throw std::bad_alloc();
            }
        };
        m_client.onConnectHook = c.where == IN_CONNECT ? std::function<void()>(throwOnce) : nullptr;
        m_client.onReceiveHook = c.where == IN_RECEIVE ? std::function<void()>(throwOnce) : nullptr;
        m_client.onSendHook = c.where == IN_SEND ? std::function<void(char*)>([&](char*) { throwOnce(); }) : nullptr;
        const size_t nClosesBefore = m_client.CountOf(EVENT_CLOSE);
        const size_t nConnectsBefore = m_client.CountOf(EVENT_CONNECT);
        const size_t nFreedBefore = bufferledger::FreedCount();
        char* pBuffer = NULL;

        ASSERT_EQ(1, m_client.Initialize(kLoopback, m_peer.Port()));
        ASSERT_EQ(1, m_client.Start());
        ASSERT_TRUE(m_peer.Accept());
        if (c.where != IN_CONNECT)
        {
            ASSERT_TRUE(m_client.WaitForCount(EVENT_CONNECT, nConnectsBefore + 1));
        }
        if (c.where == IN_RECEIVE)
        {
            ASSERT_TRUE(m_peer.Send("x", 1));
        }
        if (c.where == IN_SEND)
        {
            pBuffer = bufferledger::NewBuffer(64, 's');
            ASSERT_TRUE(m_client.SendBuffer(pBuffer, 64, NULL));
        }

        ASSERT_TRUE(m_client.WaitForCount(EVENT_CLOSE, nClosesBefore + 1)) << "the connection ends";
        EXPECT_TRUE(m_peer.WaitForClientClose());
        EXPECT_TRUE(bThrown);
        if (pBuffer != NULL)
        {
            EXPECT_TRUE(bufferledger::WaitUntilNoneLive()) << "the tracked buffer is freed with the connection";
            EXPECT_EQ(nFreedBefore + 1, bufferledger::FreedCount()) << "once";
        }
        EXPECT_EQ(0u, m_client.GetQueuedBytes());
        m_client.Stop();
    }

    // Nothing of it is left: a new connection works.
    m_client.onConnectHook = nullptr;
    m_client.onReceiveHook = nullptr;
    m_client.onSendHook = nullptr;
    Connect();
    ASSERT_TRUE(m_client.Send("after", 5, NULL));
    EXPECT_TRUE(m_peer.WaitForBytes(5));
}
}
