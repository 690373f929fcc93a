// The queued TCP server against real loopback clients: what Send accepts,
// sends to every connection and to one, the buffers a closing connection
// leaves behind, the timer's cadence, Stop and a Start after it. Every copy
// the server makes must be freed once: the ledger counts all array blocks.
#include "RefusedOperations.h"
#include "ServerRecorder.h"

#include <string>
#include <vector>

using namespace servertest;
using testsupport::LoopbackClient;

namespace
{
class ServerQueueTest : public ServerFixture<QueueServerRecorder>
{
protected:
    void TearDown() override
    {
        refusedops::StopRefusing();
        ServerFixture<QueueServerRecorder>::TearDown();
    }
};

const DWORD kGenerous = 20000;

// Waits until the array blocks of the program are back at nBaseline, that is
// every copy the server made has been freed.
bool WaitForArraysBackTo(long nBaseline)
{
    return WaitUntil([&] { return bufferledger::ArrayBlocksLive() == nBaseline; }, kGenerous);
}

// Whether an OnSend with these arguments came, at or after event nFrom.
bool HasSend(const QueueServerRecorder& server, int nSockID, int nLength, int bCompleted, size_t nFrom = 0)
{
    const std::vector<ServerEvent> events = server.Events();
    for (size_t i = nFrom; i < events.size(); ++i)
        if (events[i].kind == SERVER_SEND && events[i].nSockID == nSockID && events[i].nLength == nLength &&
            events[i].bCompleted == bCompleted)
            return true;
    return false;
}

TEST_F(ServerQueueTest, SendRefusesBadLengthsAndReportsWhatHasNowhereToGo)
{
    Start();
    const long nBaseline = bufferledger::ArrayBlocksLive();
    std::vector<char> vecData(0xA00001, 'q');
    struct Case
    {
        const char* pszName;
        bool bToOne;     // the form with an id
        int nSockID;     // for the form with an id
        unsigned int nLength;
        bool bExpected;
    } cases[] = {
        {"every connection, 0 bytes", false, 0, 0, false},
        {"every connection, 0xA00001 bytes", false, 0, 0xA00001, false},
        {"every connection, 0xA00000 bytes, none open", false, 0, 0xA00000, true},
        {"one connection, 0 bytes", true, 1234, 0, false},
        {"one connection, 0xA00001 bytes", true, 1234, 0xA00001, false},
        {"an id that never connected, 0xA00000 bytes", true, 1234, 0xA00000, true},
        {"an id that never connected, 10 bytes", true, 1236, 10, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        const bool bResult = c.bToOne ? m_server.Send(c.nSockID, vecData.data(), c.nLength, 0)
                                      : m_server.Send(vecData.data(), c.nLength);
        EXPECT_EQ(c.bExpected, bResult);
        if (c.bExpected)
        {
            // At the next pass the copy goes through OnSend with 0 and is
            // freed.
            EXPECT_TRUE(WaitUntil([&] { return HasSend(m_server, c.nSockID, static_cast<int>(c.nLength), 0); }));
        }
    }
    EXPECT_EQ(3u, m_server.CountOf(SERVER_SEND));
    EXPECT_TRUE(WaitForArraysBackTo(nBaseline));
}

TEST_F(ServerQueueTest, SendsToEveryConnectionAndToOneArriveInTheOrderGiven)
{
    Start();
    std::vector<int> vecIds(3);
    std::vector<LoopbackClient*> vecClients;
    for (int& nSockID : vecIds)
        vecClients.push_back(&Connect(&nSockID));
    const long nBaseline = bufferledger::ArrayBlocksLive();

    const std::string a(5000, 'A');
    const std::string b(3000, 'B');
    const std::string c(2000, 'C');
    const std::string d(100, 'D');
    ASSERT_TRUE(m_server.Send(a.data(), static_cast<unsigned int>(a.size())));
    ASSERT_TRUE(m_server.Send(vecIds[1], b.data(), static_cast<unsigned int>(b.size()), 0));
    ASSERT_TRUE(m_server.Send(c.data(), static_cast<unsigned int>(c.size())));
    // Id 0 in the form with an id names every connection too.
    ASSERT_TRUE(m_server.Send(0, d.data(), static_cast<unsigned int>(d.size()), 0));
    for (size_t i = 0; i < vecClients.size(); ++i)
    {
        const std::string strExpected = i == 1 ? a + b + c + d : a + c + d;
        ASSERT_TRUE(vecClients[i]->WaitForBytes(strExpected.size())) << "client " << i;
        EXPECT_EQ(strExpected, vecClients[i]->Received()) << "client " << i;
    }
    // One completed OnSend per copy, each with its connection's id.
    ASSERT_TRUE(m_server.WaitForCount(SERVER_SEND, 3 + 1 + 3 + 3));
    for (size_t i = 0; i < vecIds.size(); ++i)
    {
        const std::vector<ServerEvent> sends = m_server.SendsOf(vecIds[i]);
        ASSERT_EQ(i == 1 ? 4u : 3u, sends.size()) << "client " << i;
        for (const ServerEvent& event : sends)
            EXPECT_EQ(1, event.bCompleted);
    }
    EXPECT_TRUE(WaitForArraysBackTo(nBaseline));
}

// A message sent whole in pieces of which the raw send refuses one on an open
// connection: the connection ends there, so that its peer never reads what
// follows as the message's rest. Others are not touched.
TEST_F(ServerQueueTest, APieceRefusedOnAnOpenConnectionEndsThatConnection)
{
    Start();
    int nCut = 0;
    int nOther = 0;
    LoopbackClient& cut = Connect(&nCut);
    LoopbackClient& other = Connect(&nOther);
    const long nBaseline = bufferledger::ArrayBlocksLive();

    // Pieces of 1000, 1000 and 555 bytes; the last is refused for the one
    // connection it is sent to, the message to the other goes out whole.
    const std::string strMessage = std::string(2000, 'M') + std::string(refusedops::kRefusedLength, 'm');
    refusedops::RefuseQueuing(WSAENOBUFS);
    ASSERT_TRUE(m_server.SendWhole(nCut, strMessage.data(), static_cast<unsigned int>(strMessage.size()), 1000));
    ASSERT_TRUE(cut.WaitForServerClose()) << "the connection that missed a piece ends";
    EXPECT_GE(refusedops::RefusedCount(), 1);
    refusedops::StopRefusing();
    ASSERT_TRUE(m_server.Send("after", 5));
    ASSERT_TRUE(m_server.SendWhole(nOther, strMessage.data(), static_cast<unsigned int>(strMessage.size()), 1000));
    ASSERT_TRUE(other.WaitForBytes(5 + strMessage.size()));
    EXPECT_EQ("after" + strMessage, other.Received());

    ASSERT_TRUE(m_server.WaitForCount(SERVER_CLOSE, 1));
    EXPECT_EQ(nCut, m_server.EventsOf(SERVER_CLOSE).front().nSockID);
    // What went out before the refusal, or part of it (the close drops the
    // writes the worker has not issued yet), and nothing after it.
    const std::string strCut = cut.Received();
    EXPECT_LE(strCut.size(), 2000u);
    EXPECT_EQ(std::string(strCut.size(), 'M'), strCut) << "nothing follows the pieces before the refused one";
    EXPECT_TRUE(WaitForArraysBackTo(nBaseline));
}

// A message whose middle piece the raw send refuses for one connection, with
// another message right behind it: that connection ends at the refused piece,
// so that its peer reads neither the cut message's last piece nor the next
// message as the rest of it. The other connections get both messages whole.
TEST_F(ServerQueueTest, AMiddlePieceRefusedEndsThatConnectionBeforeTheRestOrTheNextMessage)
{
    struct Case
    {
        const char* pszName;
        bool bToEvery;  // nSockID 0; else to each connection by its id
    } cases[] = {
        {"to every connection", true},
        {"to each connection by its id", false},
    };
    Start();
    // Pieces of 555 bytes, the length the hook refuses: the first goes, the
    // second is refused; neither the last piece (100 bytes) nor the next
    // message would be.
    const unsigned int nPiece = refusedops::kRefusedLength;
    const std::string strMessage = std::string(nPiece, 'P') + std::string(nPiece, 'Q') + std::string(100, 'R');
    const std::string strNext(300, 'N');
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        std::vector<int> vecIds(3);
        std::vector<LoopbackClient*> vecClients;
        for (int& nSockID : vecIds)
            vecClients.push_back(&Connect(&nSockID));
        LoopbackClient& cut = *vecClients[1];
        const int nCut = vecIds[1];
        const size_t nClosesBefore = m_server.CountOf(SERVER_CLOSE);
        const long nBaseline = bufferledger::ArrayBlocksLive();

        const unsigned int nMessageLength = static_cast<unsigned int>(strMessage.size());
        const unsigned int nNextLength = static_cast<unsigned int>(strNext.size());
        refusedops::RefuseQueuingTo(WSAENOBUFS, cut.LocalPort(), 1);
        if (c.bToEvery)
        {
            ASSERT_TRUE(m_server.SendWhole(0, strMessage.data(), nMessageLength, nPiece));
            ASSERT_TRUE(m_server.Send(strNext.data(), nNextLength));
        }
        else
        {
            for (int nSockID : vecIds)
                ASSERT_TRUE(m_server.SendWhole(nSockID, strMessage.data(), nMessageLength, nPiece));
            for (int nSockID : vecIds)
                ASSERT_TRUE(m_server.Send(nSockID, strNext.data(), nNextLength, 0));
        }

        for (size_t i = 0; i < vecClients.size(); ++i)
        {
            if (vecClients[i] == &cut)
                continue;
            ASSERT_TRUE(vecClients[i]->WaitForBytes(strMessage.size() + strNext.size())) << "client " << i;
            EXPECT_EQ(strMessage + strNext, vecClients[i]->Received()) << "client " << i;
        }
        EXPECT_TRUE(cut.WaitForServerClose()) << "the connection that missed a piece must end";
        // The first piece, or a part of it (the close drops writes not yet
        // issued), and nothing after it.
        const std::string strCut = cut.Received();
        EXPECT_LE(strCut.size(), static_cast<size_t>(nPiece));
        EXPECT_EQ(std::string(strCut.size(), 'P'), strCut) << "the cut connection read past the refused piece";
        EXPECT_EQ(1, refusedops::RefusedCount()) << "the pieces behind the refused one were handed on";
        refusedops::StopRefusing();

        ASSERT_TRUE(m_server.WaitForCloseOf(nCut));
        EXPECT_EQ(nClosesBefore + 1, m_server.CountOf(SERVER_CLOSE)) << "another connection ended";
        EXPECT_TRUE(WaitForArraysBackTo(nBaseline));
        m_vecClients.clear();
        ASSERT_TRUE(m_server.WaitForCount(SERVER_CLOSE, nClosesBefore + vecIds.size()));
    }
}

TEST_F(ServerQueueTest, AClosedConnectionReportsEachBufferInFlightOnceAndFreesIt)
{
    enum Ending
    {
        PEER_RESETS,
        SERVER_CLOSES,
    };
    // A small send buffer keeps the writes pending (Wine does not take 0).
    ASSERT_EQ(1, m_server.SetOption(qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, 4096));
    for (Ending ending : {PEER_RESETS, SERVER_CLOSES})
    {
        SCOPED_TRACE(ending == PEER_RESETS ? "peer resets" : "server closes");
        Start();
        // An id may name a connection of the round before.
        const size_t nFirstEvent = m_server.Events().size();
        int nSockID = 0;
        int nOther = 0;
        LoopbackClient& client = Connect(&nSockID, 4096);
        LoopbackClient& other = Connect(&nOther);
        const long nBaseline = bufferledger::ArrayBlocksLive();
        // Nothing is read: the writes back up.
        client.StopReading();
        const int kBuffers = 20;
        const std::string strBlock(65536, 'x');
        for (int i = 0; i < kBuffers; ++i)
            ASSERT_TRUE(m_server.Send(nSockID, strBlock.data(), static_cast<unsigned int>(strBlock.size()), 0));
        ASSERT_TRUE(m_server.Send(strBlock.data(), 100));  // one copy each
        // Once the other client has its copy, the pass that made the copies
        // is over: the busy connection has its copy too.
        ASSERT_TRUE(other.WaitForBytes(100));

        const size_t nClosesBefore = m_server.CloseCountOf(nSockID);
        if (ending == PEER_RESETS)
            client.Reset();
        else
            ASSERT_EQ(1, m_server.CloseConnection(nSockID));
        ASSERT_TRUE(WaitUntil([&] { return m_server.CloseCountOf(nSockID) > nClosesBefore; }, kGenerous));

        // Every copy handed over is reported once: sent, or given back by
        // the close; the ones given back come before OnClose.
        const std::vector<ServerEvent> events = m_server.Events();
        size_t nCompleted = 0;
        std::vector<char*> vecGivenBack;
        bool bClosed = false;
        for (size_t i = nFirstEvent; i < events.size(); ++i)
        {
            const ServerEvent& event = events[i];
            if (event.nSockID != nSockID)
                continue;
            if (event.kind == SERVER_CLOSE)
            {
                bClosed = true;
                // Given up, the buffers are never freed and the count below
                // cannot come back.
                EXPECT_FALSE(event.bWritesAbandoned) << "the system kept writes past the drain limit";
            }
            if (event.kind != SERVER_SEND)
                continue;
            EXPECT_FALSE(bClosed) << "OnSend after OnClose";
            if (event.bCompleted)
                ++nCompleted;
            else
                vecGivenBack.push_back(event.pBuffer);
        }
        EXPECT_EQ(static_cast<size_t>(kBuffers + 1), nCompleted + vecGivenBack.size());
        EXPECT_GT(vecGivenBack.size(), 0u) << "writes must still have been in flight at the close";
        for (size_t i = 0; i < vecGivenBack.size(); ++i)
            for (size_t j = i + 1; j < vecGivenBack.size(); ++j)
                EXPECT_NE(vecGivenBack[i], vecGivenBack[j]) << "a buffer given back twice";

        // A send to the closed id has nowhere to go.
        ASSERT_TRUE(m_server.Send(nSockID, "late", 4, 0));
        EXPECT_TRUE(WaitUntil([&] { return HasSend(m_server, nSockID, 4, 0, nFirstEvent); }));
        // The other connection goes on.
        ASSERT_TRUE(m_server.Send(nOther, "on", 2, 0));
        EXPECT_TRUE(other.WaitForBytes(102));
        EXPECT_TRUE(WaitForArraysBackTo(nBaseline));
        m_server.Stop();
        m_vecClients.clear();
    }
}

struct TickCase
{
    unsigned int nInterval;
    size_t nTicks;          // how many ticks to look at
    double dShortestGap;    // lower bound of the time between two ticks
};

// The ticks from the event at nFrom on.
std::vector<double> TickTimes(const QueueServerRecorder& server, size_t nFrom)
{
    std::vector<double> vecTimes;
    const std::vector<ServerEvent> timers = server.EventsOf(SERVER_TIMER);
    for (size_t i = nFrom; i < timers.size(); ++i)
        if (!timers[i].bFinal)
            vecTimes.push_back(timers[i].dMilliseconds);
    return vecTimes;
}

TEST_F(ServerQueueTest, TheTimerTicksOncePerIntervalAtLeastTenMillisecondsApart)
{
    const TickCase cases[] = {
        {1000, 3, 800.0},
        {100, 6, 80.0},
        {5, 10, 8.0},  // the shortest wait is 10 ms
    };
    for (const TickCase& c : cases)
    {
        SCOPED_TRACE(c.nInterval);
        const size_t nFrom = m_server.CountOf(SERVER_TIMER) + 2;  // the first ticks may follow the old interval
        m_server.SetTimerInterval(c.nInterval);
        ASSERT_TRUE(m_server.WaitForCount(SERVER_TIMER, nFrom + c.nTicks, kGenerous + c.nTicks * c.nInterval));
        const std::vector<double> vecTimes = TickTimes(m_server, nFrom);
        for (size_t i = 1; i < vecTimes.size(); ++i)
            EXPECT_GE(vecTimes[i] - vecTimes[i - 1], c.dShortestGap) << "tick " << i;
    }
}

TEST_F(ServerQueueTest, TheTimerKeepsItsCadenceWhileSendsKeepWakingTheSender)
{
    // A send wakes the sender thread each time; the ticks come once per
    // interval all the same (the passive session's T8 check rides on them).
    m_server.SetTimerInterval(200);
    volatile LONG bStop = 0;
    struct Sender
    {
        QueueServerRecorder* pServer;
        volatile LONG* pbStop;
        static DWORD WINAPI Run(LPVOID pParam)
        {
            Sender* pThis = static_cast<Sender*>(pParam);
            while (!InterlockedCompareExchange(pThis->pbStop, 0, 0))
            {
                pThis->pServer->Send("tick", 4);
                Sleep(2);
            }
            return 0;
        }
    } sender = {&m_server, &bStop};
    const size_t nFrom = m_server.CountOf(SERVER_TIMER) + 1;
    HANDLE hSender = CreateThread(NULL, 0, &Sender::Run, &sender, 0, NULL);
    ASSERT_NE(nullptr, hSender);
    EXPECT_TRUE(m_server.WaitForCount(SERVER_TIMER, nFrom + 5, kGenerous));
    InterlockedExchange(&bStop, 1);
    WaitForSingleObject(hSender, INFINITE);
    CloseHandle(hSender);
    const std::vector<double> vecTimes = TickTimes(m_server, nFrom);
    for (size_t i = 1; i < vecTimes.size(); ++i)
        EXPECT_GE(vecTimes[i] - vecTimes[i - 1], 160.0) << "tick " << i;
    EXPECT_GT(m_server.CountOf(SERVER_SEND), vecTimes.size()) << "the sends must have come between the ticks";
}

TEST_F(ServerQueueTest, WithoutAnIntervalOrWithItSetBackToInfiniteNoTickComes)
{
    // INFINITE from the start: a pass runs, no tick follows.
    ASSERT_TRUE(m_server.Send("a", 1));
    ASSERT_TRUE(WaitUntil([&] { return HasSend(m_server, 0, 1, 0); }));
    Sleep(600);
    EXPECT_EQ(0u, m_server.CountOf(SERVER_TIMER));

    // Set back to INFINITE after a finite interval: once a pass has run after
    // the change, the ticks stop for good.
    m_server.SetTimerInterval(20);
    ASSERT_TRUE(m_server.WaitForCount(SERVER_TIMER, 3));
    m_server.SetTimerInterval(INFINITE);
    ASSERT_TRUE(m_server.Send("bb", 2));
    ASSERT_TRUE(WaitUntil([&] { return HasSend(m_server, 0, 2, 0); }));
    const size_t nTicks = m_server.CountOf(SERVER_TIMER);
    Sleep(600);
    EXPECT_EQ(nTicks, m_server.CountOf(SERVER_TIMER));
}

TEST_F(ServerQueueTest, StopSendsWhatWasQueuedThenTicksOnceWithTrue)
{
    // Writes complete into the socket's buffer at once, so Stop cannot cut
    // them short.
    ASSERT_EQ(1, m_server.SetOption(qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, 65536));
    m_server.SetTimerInterval(50);
    Start();
    int nSockID = 0;
    LoopbackClient& client = Connect(&nSockID);
    const long nBaseline = bufferledger::ArrayBlocksLive();
    std::string strExpected;
    for (int i = 0; i < 10; ++i)
    {
        const std::string strItem(100 + i, static_cast<char>('a' + i));
        strExpected += strItem;
        ASSERT_TRUE(m_server.Send(nSockID, strItem.data(), static_cast<unsigned int>(strItem.size()), 0));
    }
    m_server.Stop();
    EXPECT_TRUE(client.WaitForBytes(strExpected.size()));
    EXPECT_EQ(strExpected, client.Received());
    for (const ServerEvent& event : m_server.EventsOf(SERVER_SEND))
        EXPECT_EQ(1, event.bCompleted) << "nothing queued before Stop was dropped";

    const std::vector<ServerEvent> timers = m_server.EventsOf(SERVER_TIMER);
    ASSERT_FALSE(timers.empty());
    EXPECT_TRUE(timers.back().bFinal);
    size_t nFinal = 0;
    for (const ServerEvent& event : timers)
        nFinal += event.bFinal ? 1 : 0;
    EXPECT_EQ(1u, nFinal);

    // Queued after the last pass: freed by the next Stop, without OnSend.
    const size_t nEvents = m_server.Events().size();
    ASSERT_TRUE(m_server.Send("after", 5));
    m_server.Stop();
    EXPECT_EQ(nEvents, m_server.Events().size()) << "Stop twice raises nothing more";
    EXPECT_TRUE(WaitForArraysBackTo(nBaseline));
}

TEST_F(ServerQueueTest, AStartAfterStopSendsAgainAndDrainsWhatWasQueuedMeanwhile)
{
    Start();
    int nFirst = 0;
    Connect(&nFirst);
    m_server.Stop();
    ASSERT_EQ(1u, m_server.CountOf(SERVER_TIMER)) << "the final tick";
    m_vecClients.clear();
    const long nBaseline = bufferledger::ArrayBlocksLive();

    // Queued while stopped: the restarted sender drains it at its first pass,
    // to the connections open then (none).
    ASSERT_TRUE(m_server.Send("meanwhile", 9));
    Start();
    EXPECT_TRUE(WaitUntil([&] { return HasSend(m_server, 0, 9, 0); }));

    int nSockID = 0;
    LoopbackClient& client = Connect(&nSockID);
    ASSERT_TRUE(m_server.Send("again", 5));
    ASSERT_TRUE(m_server.Send(nSockID, "!", 1, 0));
    ASSERT_TRUE(client.WaitForBytes(6)) << "received \"" << client.Received() << "\", sends to the connection "
                                        << m_server.SendsOf(nSockID).size() << ", server closed "
                                        << client.ServerClosed();
    EXPECT_EQ("again!", client.Received());
    m_server.Stop();
    size_t nFinal = 0;
    for (const ServerEvent& event : m_server.EventsOf(SERVER_TIMER))
        nFinal += event.bFinal ? 1 : 0;
    EXPECT_EQ(2u, nFinal) << "each run of the sender ends with one final tick";
    m_vecClients.clear();
    EXPECT_TRUE(WaitForArraysBackTo(nBaseline));
}
}
