// The active network session against a real loopback peer: frames reach the
// owner through a real connection, also when the wire splits them, reports
// reach the owner's OnError and its error code, T8 runs on the worker's
// ticks. The reassembly itself (every split, every bad length, T8 to the
// millisecond) is tested without a connection (FrameReassemblyTest).
#include "HSMS/NetworkSessionClient.h"

#include "SessionTestHelpers.h"

#include <memory>
#include <string>

using namespace qHSMS;
using namespace hsmstest;

namespace
{
Bytes Slice(const Bytes& bytes, size_t nBegin, size_t nEnd)
{
    return Bytes(bytes.begin() + nBegin, bytes.begin() + nEnd);
}

// Frames of different sizes, told apart by their contents.
Bytes Frame(size_t nTextLength, unsigned char chFill)
{
    return DataFrame(Repeat(chFill, nTextLength));
}

// Generous: a stalled frame is reported at the first tick at least T8 after
// its last piece; the bound only catches a report that never comes.
const DWORD kReportBound = 30000;

typedef SessionFixture NetworkSessionTest;

TEST_F(NetworkSessionTest, FramesReachTheOwnerWholeAndInOrder)
{
    const Bytes a = Frame(0, 0);  // header only: MessageLength 10
    const Bytes b = Frame(20, 0xB0);
    const Bytes c = Frame(70000, 0xC0);
    Connect();
    const DWORD dwWorker = m_session.EventsOf(SLOT_CONNECT).front().dwThreadId;

    // However the connection cuts these up, the owner gets the frames.
    const Bytes abc = Concat({a, b, c});
    ASSERT_TRUE(m_peer.Send(abc.data(), abc.size()));
    for (const Bytes& frame : {c, b, a})
        ASSERT_TRUE(m_peer.Send(frame.data(), frame.size()));
    ASSERT_TRUE(m_session.WaitForCount(SLOT_RECEIVE, 6));

    EXPECT_EQ((std::vector<Bytes>{a, b, c, c, b, a}), m_session.Frames());
    for (const SlotEvent& event : m_session.EventsOf(SLOT_RECEIVE))
    {
        EXPECT_EQ(0, event.nSockID);
        EXPECT_EQ(dwWorker, event.dwThreadId);
    }
    EXPECT_EQ(0u, m_session.CountOf(SLOT_ERROR));
    EXPECT_EQ(0, m_session.GetErrorCode());
}

TEST_F(NetworkSessionTest, ABadLengthReachesTheOwnersOnErrorAndTheConnectionGoesOn)
{
    const Bytes bad = DataFrame(Bytes(), 9);
    const Bytes good = Frame(5, 0x11);
    Connect();
    ASSERT_TRUE(m_peer.Send(bad.data(), bad.size()));
    ASSERT_TRUE(m_session.WaitForCount(SLOT_ERROR, 1));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return m_session.GetErrorCode() == HSMS_ERROR_INVALID_DATA; }));
    const SlotEvent error = m_session.EventsOf(SLOT_ERROR).front();
    EXPECT_EQ("Invalid HSMS message data. Total length should greater than 10. Total length:9", error.strText);
    EXPECT_EQ(0, error.nSockID);
    EXPECT_EQ(bad, error.data);

    // Sent only once the report is in, so it cannot share the bad chunk.
    ASSERT_TRUE(m_peer.Send(good.data(), good.size()));
    ASSERT_TRUE(m_session.WaitForCount(SLOT_RECEIVE, 1));
    EXPECT_EQ(good, m_session.Frames().front());
    EXPECT_EQ(1u, m_session.CountOf(SLOT_ERROR));
}

TEST_F(NetworkSessionTest, AStalledFrameIsDroppedOnATick)
{
    ASSERT_TRUE(m_session.SetTimeouts(45, 10, 5, 10, 1));
    Connect();
    const Bytes frame = Frame(40, 0x33);
    ASSERT_TRUE(m_peer.Send(frame.data(), 5));
    ASSERT_TRUE(m_session.WaitForCount(SLOT_ERROR, 1, kReportBound));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return m_session.GetErrorCode() == HSMS_ERROR_T8_TIMEOUT; }));
    const SlotEvent error = m_session.EventsOf(SLOT_ERROR).front();
    EXPECT_EQ("Timeout occurred. T8 network inter character timeout. Pending buffer size:5 , Required size:14",
              error.strText);
    EXPECT_EQ(Slice(frame, 0, 5), error.data);
    EXPECT_EQ(0, error.nSockID);
    EXPECT_EQ(m_session.EventsOf(SLOT_CONNECT).front().dwThreadId, error.dwThreadId) << "on the worker";

    // The next chunk starts a new frame.
    ASSERT_TRUE(m_peer.Send(frame.data(), frame.size()));
    ASSERT_TRUE(m_session.WaitForCount(SLOT_RECEIVE, 1));
    EXPECT_EQ(frame, m_session.Frames().front());
    EXPECT_EQ(1u, m_session.CountOf(SLOT_ERROR));
}

TEST_F(NetworkSessionTest, TicksReachTheOwnerOnTheWorker)
{
    Connect();
    ASSERT_TRUE(m_session.WaitForCount(SLOT_TIMER, 2));
    const DWORD dwWorker = m_session.EventsOf(SLOT_CONNECT).front().dwThreadId;
    for (const SlotEvent& event : m_session.EventsOf(SLOT_TIMER))
    {
        EXPECT_FALSE(event.bFinal);
        EXPECT_EQ(dwWorker, event.dwThreadId);
    }
    EXPECT_EQ(0u, m_session.CountOf(SLOT_ERROR)) << "nothing pending, nothing to report";
    EXPECT_EQ(0, m_session.GetErrorCode());
}

// The network session on its own, with a recording owner, so that a test
// can see how much of a frame it holds.
class NetworkSessionClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_peer.IsListening());
        m_pClient.reset(new CNetworkSessionClient(&m_owner));
        ASSERT_TRUE(m_pClient->Initialize("127.0.0.1", m_peer.Port()));
        ASSERT_EQ(1, m_pClient->Start());
        ASSERT_TRUE(m_peer.Accept());
        ASSERT_TRUE(m_owner.WaitForCount(SLOT_CONNECT, 1));
    }
    void TearDown() override
    {
        if (m_pClient)
            m_pClient->Stop();
        m_pClient.reset();
        for (const testsupport::AssertionRecorder::Failure& failure : m_assertions.Take())
            ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
    }

    // Sends the piece and waits until the session holds nPending bytes of
    // the frame: the next piece then surely comes in a chunk of its own.
    void SendAndWaitForPending(const Bytes& piece, unsigned int nPending)
    {
        ASSERT_TRUE(m_peer.Send(piece.data(), piece.size()));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return m_pClient->GetPendingSize() == nPending; }))
            << "pending " << m_pClient->GetPendingSize() << " of " << nPending;
    }

    testsupport::AssertionRecorder m_assertions;
    testsupport::LoopbackPeer m_peer;
    RecordingSession m_owner;
    std::unique_ptr<CNetworkSessionClient> m_pClient;
};

TEST_F(NetworkSessionClientTest, AFrameSplitOnTheWireReachesTheOwnerWhole)
{
    const Bytes frame = Frame(3000, 0x5A);
    // In the length field, in the header, in the body, then the rest.
    SendAndWaitForPending(Slice(frame, 0, 3), 3);
    SendAndWaitForPending(Slice(frame, 3, 9), 9);
    SendAndWaitForPending(Slice(frame, 9, 1000), 1000);
    EXPECT_EQ(0u, m_owner.CountOf(SLOT_RECEIVE));
    const Bytes rest = Slice(frame, 1000, frame.size());
    ASSERT_TRUE(m_peer.Send(rest.data(), rest.size()));
    ASSERT_TRUE(m_owner.WaitForCount(SLOT_RECEIVE, 1));
    EXPECT_EQ(frame, m_owner.Frames().front());
    EXPECT_EQ(0u, m_pClient->GetPendingSize());
    EXPECT_EQ(0u, m_owner.CountOf(SLOT_ERROR));
    EXPECT_EQ(0, m_owner.GetErrorCode());
}
}
