// The passive network session against real loopback clients: the connection
// limit, frames reassembled per connection, T8 per connection, and the
// passive branches of the protocol session. Debug builds only: release
// builds carry no passive path.
#include "SessionTestHelpers.h"

#include <gtest/gtest.h>

#if defined(OSTREL_DEBUG)

#include "ArrayLedger.h"
#include "HSMS/NetworkSessionClient.h"
#include "HSMS/NetworkSessionServer.h"
#include "support/LoopbackClient.h"
#include "support/ProcessResources.h"

#include <memory>
#include <string>
#include <vector>

using namespace qHSMS;
using namespace hsmstest;
using testsupport::LoopbackClient;
using testsupport::WaitUntil;

namespace
{
bool Send(LoopbackClient& client, const Bytes& bytes)
{
    return client.Send(bytes.data(), bytes.size());
}

// A recording session whose connection limit a test may raise.
class WideSession : public RecordingSession
{
public:
    using CProtocolSession::SetMaxConnections;
};

// Connects the client and waits for the owner's next OnConnect; its id, or 0.
int ConnectAdmitted(const RecordingSession& owner, LoopbackClient& client, int nPort)
{
    const size_t nConnects = owner.CountOf(SLOT_CONNECT);
    if (!client.Connect(nPort) || !owner.WaitForCount(SLOT_CONNECT, nConnects + 1))
        return 0;
    return owner.EventsOf(SLOT_CONNECT)[nConnects].nSockID;
}

// The session opened in passive mode.
class PassiveSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_nPort = OpenPassive(m_session);
        ASSERT_NE(0, m_nPort);
    }
    void TearDown() override
    {
        m_session.Close();
        for (const testsupport::AssertionRecorder::Failure& failure : m_assertions.Take())
            ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
    }

    testsupport::AssertionRecorder m_assertions;
    WideSession m_session;
    int m_nPort = 0;
};

TEST_F(PassiveSessionTest, OnlyOneConnectionIsAdmittedAndTheNextOneAfterItLeaves)
{
    LoopbackClient first;
    const int nFirst = ConnectAdmitted(m_session, first, m_nPort);
    ASSERT_NE(0, nFirst);
    EXPECT_EQ(kLoopback, m_session.GetPeerAddress(nFirst));

    // While the session keeps sending to every connection, a second client
    // is accepted by the socket layer and closed at once, unseen, without a
    // byte.
    const int iMessageID = m_session.CreateDataMessage(1, 1, 1, false, 7);
    ASSERT_NE(0, iMessageID);
    volatile LONG bStop = 0;
    struct Sender
    {
        WideSession* pSession;
        int iMessageID;
        volatile LONG* pbStop;
        static DWORD WINAPI Run(LPVOID pParam)
        {
            Sender* pThis = static_cast<Sender*>(pParam);
            while (!InterlockedCompareExchange(pThis->pbStop, 0, 0))
            {
                pThis->pSession->SendMessage(0, pThis->iMessageID);
                Sleep(2);
            }
            return 0;
        }
    } sender = {&m_session, iMessageID, &bStop};
    HANDLE hSender = CreateThread(NULL, 0, &Sender::Run, &sender, 0, NULL);
    ASSERT_NE(nullptr, hSender);
    ASSERT_TRUE(first.WaitForBytes(14));
    LoopbackClient second;
    ASSERT_TRUE(second.Connect(m_nPort));
    EXPECT_TRUE(second.WaitForServerClose(kGenerous));
    InterlockedExchange(&bStop, 1);
    WaitForSingleObject(hSender, INFINITE);
    CloseHandle(hSender);
    EXPECT_EQ(0u, second.ReceivedCount()) << "a refused connection gets nothing";
    EXPECT_EQ(1u, m_session.CountOf(SLOT_CONNECT));
    EXPECT_EQ(0u, m_session.CountOf(SLOT_CLOSE));

    first.Close();
    ASSERT_TRUE(m_session.WaitForCount(SLOT_CLOSE, 1));
    EXPECT_EQ(nFirst, m_session.EventsOf(SLOT_CLOSE).front().nSockID);
    LoopbackClient third;
    const int nThird = ConnectAdmitted(m_session, third, m_nPort);
    EXPECT_NE(0, nThird) << "the next client is admitted once the first has left";
    EXPECT_EQ(2u, m_session.CountOf(SLOT_CONNECT));
    EXPECT_EQ(0u, m_session.CountOf(SLOT_ERROR));
}

TEST_F(PassiveSessionTest, DisconnectEndsOneConnectionAndTheSessionStaysOpen)
{
    LoopbackClient client;
    const int nSockID = ConnectAdmitted(m_session, client, m_nPort);
    ASSERT_NE(0, nSockID);

    m_session.SetErrorCode(HSMS_ERROR_NOT_OPEN);
    EXPECT_FALSE(m_session.Disconnect(nSockID + 4)) << "no open connection has that id";
    EXPECT_EQ(0, m_session.GetErrorCode());
    EXPECT_EQ("", m_session.GetPeerAddress(nSockID + 4));
    EXPECT_EQ(kLoopback, m_session.GetPeerAddress(nSockID));

    EXPECT_TRUE(m_session.Disconnect(nSockID));
    ASSERT_TRUE(m_session.WaitForCount(SLOT_CLOSE, 1));
    EXPECT_EQ(nSockID, m_session.EventsOf(SLOT_CLOSE).front().nSockID);
    EXPECT_TRUE(client.WaitForServerClose());
    EXPECT_EQ("", m_session.GetPeerAddress(nSockID)) << "after its OnClose";

    // Still passive: the same mode again changes nothing, the other is
    // refused, and a send to every connection with none open succeeds.
    EXPECT_TRUE(m_session.Open(CONNECTION_MODE_PASSIVE, m_nPort, NULL));
    EXPECT_FALSE(m_session.Open(CONNECTION_MODE_ACTIVE, m_nPort, kLoopback));
    EXPECT_EQ(HSMS_ERROR_MODE_MISMATCH, m_session.GetErrorCode());
    const int iMessageID = m_session.CreateDataMessage(1, 1, 1, false, 8);
    EXPECT_TRUE(m_session.SendMessage(0, iMessageID));
    EXPECT_EQ(0, m_session.GetErrorCode());

    LoopbackClient next;
    EXPECT_NE(0, ConnectAdmitted(m_session, next, m_nPort));
    EXPECT_TRUE(m_session.Close());
    EXPECT_EQ("", m_session.GetPeerAddress(nSockID)) << "closed";
}

TEST_F(PassiveSessionTest, AMessageWhosePieceCannotBeCopiedIsNotBegun)
{
    LoopbackClient client;
    const int nSockID = ConnectAdmitted(m_session, client, m_nPort);
    ASSERT_NE(0, nSockID);
    CutMessages messages;
    ASSERT_TRUE(messages.Create(m_session));

    // To the one connection, and to every connection.
    for (int nTarget : {nSockID, 0})
    {
        SCOPED_TRACE(nTarget);
        const size_t nBefore = client.ReceivedCount();
        arrayledger::Start();
        arrayledger::RefuseAllocation(SEND_PIECE_LENGTH, 2);
        m_session.SendMessage(nTarget, messages.iLarge);
        arrayledger::Stop();
        ASSERT_TRUE(m_session.SendMessage(nTarget, messages.iSmall));
        ASSERT_TRUE(m_session.SendMessage(nTarget, messages.iSmall));
        EXPECT_TRUE(WaitUntil([&] {
            const Bytes received = ToBytes(client.Received());
            return client.ServerClosed() ||
                   (received.size() >= nBefore && messages.EndsWithMarker(Slice(received, nBefore, received.size())));
        }));
        ASSERT_FALSE(client.ServerClosed()) << "nothing of the message went out: the connection stays";
        const Bytes all = ToBytes(client.Received());
        const Bytes received = Slice(all, nBefore, all.size() - messages.small.size());
        messages.ExpectWholeOrEnded(received, false);
        EXPECT_EQ(messages.small, received) << "a message whose piece could not be copied is not begun";
    }
    EXPECT_EQ(0u, m_session.CountOf(SLOT_CLOSE));
}

TEST_F(PassiveSessionTest, CloseWithConnectionsOpenRaisesNoOnCloseAndEndsWithTheFinalTick)
{
    ASSERT_TRUE(m_session.Close());
    const size_t nFirstEvent = m_session.Events().size();
    ASSERT_TRUE(m_session.SetMaxConnections(2));
    m_nPort = OpenPassive(m_session);
    ASSERT_NE(0, m_nPort);
    LoopbackClient a;
    LoopbackClient b;
    ASSERT_NE(0, ConnectAdmitted(m_session, a, m_nPort));
    ASSERT_NE(0, ConnectAdmitted(m_session, b, m_nPort));
    ASSERT_TRUE(m_session.Close());
    EXPECT_TRUE(a.WaitForServerClose());
    EXPECT_TRUE(b.WaitForServerClose());
    EXPECT_EQ(0u, m_session.CountOf(SLOT_CLOSE));
    const std::vector<SlotEvent> events = m_session.Events();
    size_t nFinal = 0;
    for (size_t i = nFirstEvent; i < events.size(); ++i)
        nFinal += events[i].kind == SLOT_TIMER && events[i].bFinal ? 1 : 0;
    EXPECT_EQ(1u, nFinal) << "one final tick for the session opened again";
    EXPECT_EQ(SLOT_TIMER, events.back().kind) << "nothing after the final tick";
    EXPECT_TRUE(events.back().bFinal);
}

TEST(PassiveOpenTest, AFailedOpenDoesNotWaitForAnOwnerThatUsesTheStoreFromOnTimer)
{
    // A peer listens on the port, so the server cannot. The owner sends a
    // Linktest from every tick, and the failed Open ends the server, whose
    // last tick comes while Open still runs: Open must not wait for that tick
    // while it holds what the tick needs.
    testsupport::AssertionRecorder assertions;
    testsupport::LoopbackPeer held;
    ASSERT_TRUE(held.IsListening());
    // Left alive should Open hang: its destruction would wait for the same
    // lock.
    RecordingSession* pSession = new RecordingSession;
    pSession->onTimerHook = [pSession] { pSession->SendLinktestRequest(0, 1); };
    struct Opener
    {
        RecordingSession* pSession;
        int nPort;
        volatile bool bOpened;
        static DWORD WINAPI Run(LPVOID pParam)
        {
            Opener* pOpener = static_cast<Opener*>(pParam);
            pOpener->bOpened = pOpener->pSession->Open(CONNECTION_MODE_PASSIVE, pOpener->nPort, NULL);
            return 0;
        }
    };
    Opener* pOpener = new Opener{pSession, held.Port(), true};
    HANDLE hOpener = CreateThread(NULL, 0, &Opener::Run, pOpener, 0, NULL);
    ASSERT_NE(nullptr, hOpener);
    if (WaitForSingleObject(hOpener, kGenerous) != WAIT_OBJECT_0)
    {
        CloseHandle(hOpener);
        FAIL() << "Open waits for the owner's last OnTimer, which waits for Open";
    }
    CloseHandle(hOpener);
    EXPECT_FALSE(pOpener->bOpened);
    EXPECT_EQ(HSMS_ERROR_NETWORK_START_FAILED, pSession->GetErrorCode());
    ASSERT_FALSE(pSession->EventsOf(SLOT_TIMER).empty());
    EXPECT_TRUE(pSession->EventsOf(SLOT_TIMER).back().bFinal) << "the owner's last tick came before Open returned";
    EXPECT_EQ(0u, pSession->CountOf(SLOT_CONNECT));
    delete pOpener;
    delete pSession;
    for (const testsupport::AssertionRecorder::Failure& failure : assertions.Take())
        ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
}

// The network session itself, with a raised limit, so that a test can see
// how much of a frame each connection holds.
class NetworkSessionServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_owner.SetMaxConnections(2));
        m_pServer.reset(new CNetworkSessionServer(&m_owner));
        ASSERT_EQ(1, m_pServer->SetOption(qSocket::SOCKET_OPTION_ACCEPT_COUNT, 3));
    }
    void TearDown() override
    {
        m_pServer->Stop();
        m_pServer.reset();
        for (const testsupport::AssertionRecorder::Failure& failure : m_assertions.Take())
            ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
    }

    void Start(unsigned int nTimerInterval)
    {
        m_pServer->SetTimerInterval(nTimerInterval);
        m_nPort = testsupport::StartOnUnusedPort(*m_pServer);
        ASSERT_NE(0, m_nPort);
    }

    // Sends the piece and waits until the connection's record holds
    // nPending bytes: the next piece then surely comes in a chunk of its own.
    void SendAndWaitForPending(LoopbackClient& client, int nSockID, const Bytes& piece, unsigned int nPending)
    {
        ASSERT_TRUE(Send(client, piece));
        ASSERT_TRUE(WaitUntil([&] { return m_pServer->GetPendingSize(nSockID) == nPending; }))
            << "pending " << m_pServer->GetPendingSize(nSockID) << " of " << nPending;
    }

    // Until nFrames have reached the owner, or a report came first.
    bool WaitForFramesOrAReport(size_t nFrames) const
    {
        return WaitUntil([&] { return m_owner.CountOf(SLOT_RECEIVE) >= nFrames || m_owner.CountOf(SLOT_ERROR) > 0; });
    }

    testsupport::AssertionRecorder m_assertions;
    WideSession m_owner;
    std::unique_ptr<CNetworkSessionServer> m_pServer;
    int m_nPort = 0;
};

TEST_F(NetworkSessionServerTest, TwoConnectionsReassembleTheirSplitFramesEachOnItsOwn)
{
    Start(500);
    LoopbackClient a;
    LoopbackClient b;
    const int nA = ConnectAdmitted(m_owner, a, m_nPort);
    const int nB = ConnectAdmitted(m_owner, b, m_nPort);
    ASSERT_NE(0, nA);
    ASSERT_NE(0, nB);
    const Bytes frameA = DataFrame(Repeat(0xA1, 3000));
    const Bytes frameB = DataFrame(Repeat(0xB2, 500));

    // Pieces of both interleaved: inside a length field, inside a header,
    // inside a body.
    SendAndWaitForPending(a, nA, Slice(frameA, 0, 3), 3);
    SendAndWaitForPending(b, nB, Slice(frameB, 0, 9), 9);
    SendAndWaitForPending(a, nA, Slice(frameA, 3, 1000), 1000);
    SendAndWaitForPending(b, nB, Slice(frameB, 9, 200), 200);
    EXPECT_EQ(0u, m_owner.CountOf(SLOT_RECEIVE));
    ASSERT_TRUE(Send(b, Slice(frameB, 200, frameB.size())));
    ASSERT_TRUE(m_owner.WaitForCount(SLOT_RECEIVE, 1));
    EXPECT_EQ(1000u, m_pServer->GetPendingSize(nA)) << "b's frame does not touch a's";
    ASSERT_TRUE(Send(a, Slice(frameA, 1000, frameA.size())));
    ASSERT_TRUE(m_owner.WaitForCount(SLOT_RECEIVE, 2));

    const std::vector<SlotEvent> frames = m_owner.EventsOf(SLOT_RECEIVE);
    EXPECT_EQ(nB, frames[0].nSockID);
    EXPECT_EQ(frameB, frames[0].data);
    EXPECT_EQ(nA, frames[1].nSockID);
    EXPECT_EQ(frameA, frames[1].data);

    // Two frames in one chunk and one split at once on both connections.
    const Bytes small = DataFrame(Repeat(0x11, 5));
    const Bytes both = Concat({small, small, Slice(frameA, 0, 20)});
    ASSERT_TRUE(Send(a, both));
    ASSERT_TRUE(Send(b, both));
    ASSERT_TRUE(m_owner.WaitForCount(SLOT_RECEIVE, 6));
    ASSERT_TRUE(WaitUntil([&] { return m_pServer->GetPendingSize(nA) == 20 && m_pServer->GetPendingSize(nB) == 20; }));
    ASSERT_TRUE(Send(a, Slice(frameA, 20, frameA.size())));
    ASSERT_TRUE(Send(b, Slice(frameA, 20, frameA.size())));
    ASSERT_TRUE(m_owner.WaitForCount(SLOT_RECEIVE, 8));
    size_t nFromA = 0;
    size_t nFromB = 0;
    for (const SlotEvent& event : m_owner.EventsOf(SLOT_RECEIVE))
    {
        EXPECT_TRUE(event.data == small || event.data == frameA || event.data == frameB);
        nFromA += event.nSockID == nA ? 1 : 0;
        nFromB += event.nSockID == nB ? 1 : 0;
    }
    EXPECT_EQ(4u, nFromA);
    EXPECT_EQ(4u, nFromB);
    EXPECT_EQ(0u, m_owner.CountOf(SLOT_ERROR));
    EXPECT_EQ(0, m_owner.GetErrorCode());
}

TEST_F(NetworkSessionServerTest, AStalledFrameIsReportedWithT8WhileAnotherConnectionStaysBusy)
{
    ASSERT_TRUE(m_owner.SetTimeouts(45, 10, 5, 10, 1));
    Start(100);
    LoopbackClient stalled;
    LoopbackClient busy;
    const int nStalled = ConnectAdmitted(m_owner, stalled, m_nPort);
    const int nBusy = ConnectAdmitted(m_owner, busy, m_nPort);
    ASSERT_NE(0, nStalled);
    ASSERT_NE(0, nBusy);
    const Bytes frame = DataFrame(Repeat(0x5A, 2000));
    SendAndWaitForPending(stalled, nStalled, Slice(frame, 0, 500), 500);

    // The other connection keeps the server busy until the report comes.
    const Bytes small = DataFrame(Repeat(0x33, 40));
    size_t nBusyFrames = 0;
    const ULONGLONG ullDeadline = GetTickCount64() + kGenerous;
    while (m_owner.CountOf(SLOT_ERROR) == 0 && GetTickCount64() < ullDeadline)
    {
        ASSERT_TRUE(Send(busy, small));
        ++nBusyFrames;
        Sleep(10);
    }
    ASSERT_EQ(1u, m_owner.CountOf(SLOT_ERROR)) << "no T8 report";
    const SlotEvent error = m_owner.EventsOf(SLOT_ERROR).front();
    EXPECT_EQ(0, error.nSockID) << "reports name no connection";
    EXPECT_EQ("Timeout occurred. T8 network inter character timeout. Pending buffer size:500 , Required size:" +
                  std::to_string(frame.size()),
              error.strText);
    EXPECT_EQ(Slice(frame, 0, 500), error.data);
    EXPECT_TRUE(WaitUntil([&] { return m_owner.GetErrorCode() == HSMS_ERROR_T8_TIMEOUT; }));
    EXPECT_EQ(0u, m_pServer->GetPendingSize(nStalled));

    // The busy connection's frames all arrived whole; the stalled one starts
    // afresh.
    ASSERT_TRUE(m_owner.WaitForCount(SLOT_RECEIVE, nBusyFrames));
    for (const SlotEvent& event : m_owner.EventsOf(SLOT_RECEIVE))
    {
        EXPECT_EQ(nBusy, event.nSockID);
        EXPECT_EQ(small, event.data);
    }
    ASSERT_TRUE(Send(stalled, frame));
    ASSERT_TRUE(m_owner.WaitForCount(SLOT_RECEIVE, nBusyFrames + 1));
    EXPECT_EQ(nStalled, m_owner.EventsOf(SLOT_RECEIVE).back().nSockID);
    EXPECT_EQ(frame, m_owner.EventsOf(SLOT_RECEIVE).back().data);
    EXPECT_EQ(1u, m_owner.CountOf(SLOT_ERROR));
}

TEST_F(NetworkSessionServerTest, AWorkerHeldBackPastT8KeepsTheFrameWhoseRestArrivedMeanwhile)
{
    // T8 counts the peer's silence. One worker serves every connection, and
    // the owner's OnConnect for another connection holds it back longer than
    // T8 while the rest of a frame arrives: the sender thread's ticks see the
    // frame stalled but its bytes waiting, and the worker, when it comes
    // back, finds the frame whole and the stream in step.
    ASSERT_TRUE(m_owner.SetTimeouts(45, 10, 5, 10, WorkerHold::kHeldT8Seconds));
    Start(500);
    const std::shared_ptr<WorkerHold> pHold = std::make_shared<WorkerHold>();
    m_owner.onConnectHook = [pHold] { pHold->Hold(); };
    LoopbackClient client;
    const int nSockID = ConnectAdmitted(m_owner, client, m_nPort);
    ASSERT_NE(0, nSockID);
    const Bytes frame = DataFrame(Repeat(0x77, 40));
    const Bytes next = DataFrame(Repeat(0x78, 10));
    SendAndWaitForPending(client, nSockID, Slice(frame, 0, 20), 20);

    pHold->bArmed = true;
    LoopbackClient other;
    ASSERT_TRUE(other.Connect(m_nPort));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pHold->hHeld, kGenerous)) << "no OnConnect held the worker";
    ASSERT_TRUE(Send(client, Concat({Slice(frame, 20, frame.size()), next})));
    SetEvent(pHold->hSent);

    ASSERT_TRUE(WaitForFramesOrAReport(2));
    EXPECT_EQ((std::vector<Bytes>{frame, next}), m_owner.Frames());
    EXPECT_EQ(nSockID, m_owner.EventsOf(SLOT_RECEIVE).back().nSockID);
    EXPECT_EQ(0u, m_owner.CountOf(SLOT_ERROR));
    EXPECT_EQ(0, m_owner.GetErrorCode());
}

TEST_F(NetworkSessionServerTest, BytesThatArriveAfterT8WithoutATickContinueThePendingFrame)
{
    // Received bytes always continue the pending frame: only a tick, while
    // the peer is silent, gives a frame up.
    ASSERT_TRUE(m_owner.SetTimeouts(45, 10, 5, 10, 1));
    Start(INFINITE);
    LoopbackClient client;
    const int nSockID = ConnectAdmitted(m_owner, client, m_nPort);
    ASSERT_NE(0, nSockID);
    const Bytes frame = DataFrame(Repeat(0x77, 300));
    SendAndWaitForPending(client, nSockID, Slice(frame, 0, 100), 100);
    Sleep(1300);  // at least T8

    const Bytes next = DataFrame(Repeat(0x88, 30));
    ASSERT_TRUE(Send(client, Concat({Slice(frame, 100, frame.size()), next})));
    ASSERT_TRUE(WaitForFramesOrAReport(2));
    EXPECT_EQ((std::vector<Bytes>{frame, next}), m_owner.Frames());
    EXPECT_EQ(0u, m_owner.CountOf(SLOT_ERROR));
    EXPECT_EQ(0, m_owner.GetErrorCode());
}

TEST_F(NetworkSessionServerTest, ABadLengthIsReportedWithZeroAsIdAndTheConnectionGoesOn)
{
    Start(500);
    LoopbackClient client;
    const int nSockID = ConnectAdmitted(m_owner, client, m_nPort);
    ASSERT_NE(0, nSockID);
    const Bytes bad = DataFrame(Bytes(), 9);
    ASSERT_TRUE(Send(client, bad));
    ASSERT_TRUE(m_owner.WaitForCount(SLOT_ERROR, 1));
    const SlotEvent error = m_owner.EventsOf(SLOT_ERROR).front();
    EXPECT_EQ(0, error.nSockID);
    EXPECT_EQ("Invalid HSMS message data. Total length should greater than 10. Total length:9", error.strText);
    EXPECT_TRUE(WaitUntil([&] { return m_owner.GetErrorCode() == HSMS_ERROR_INVALID_DATA; }));
    const Bytes good = DataFrame(Repeat(0x44, 4));
    ASSERT_TRUE(Send(client, good));
    ASSERT_TRUE(m_owner.WaitForCount(SLOT_RECEIVE, 1));
    EXPECT_EQ(good, m_owner.Frames().front());
    EXPECT_EQ(nSockID, m_owner.EventsOf(SLOT_RECEIVE).front().nSockID);
}
}

#else

TEST(PassiveSessionTest, DebugBuildsOnly)
{
    GTEST_SKIP() << "release builds carry no passive session";
}

#endif
