// The library's active session talking to its own passive session over
// loopback: control requests and data messages both ways, a message larger
// than one piece, and many Open/Close cycles. Debug builds only: release
// builds carry no passive path.
#include "ArrayLedger.h"
#include "SessionTestHelpers.h"

#include <gtest/gtest.h>

#if defined(OSTREL_DEBUG)

#include "support/ProcessResources.h"

#include <string.h>

#include <functional>
#include <string>
#include <vector>

using namespace qHSMS;
using namespace hsmstest;
using testsupport::WaitUntil;

namespace
{
// Runs the library's active session against its own passive session in one process over loopback.
// Connect opens the passive side on an unused port once, keeps that port in m_nPort while the
// passive side stays open, then opens the active side to it and waits until both record a new
// OnConnect. Each test then sends through either session and checks what the other recorded under
// SLOT_RECEIVE, SLOT_CLOSE or SLOT_ERROR. Tests that close the passive side set m_nPort back to 0
// so that the next Connect opens it again. TearDown turns every recorded debug assertion into a
// test failure.
class SessionLoopbackTest : public ::testing::Test
{
protected:
    // Both sessions are closed before the recorder's failures are taken, so assertions raised
    // during Close are reported as well.
    void TearDown() override
    {
        m_active.Close();
        m_passive.Close();
        for (const testsupport::AssertionRecorder::Failure& failure : m_assertions.Take())
            ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
    }

    // Both sessions open and connected; the id the passive side gave.
    int Connect()
    {
        // Counts taken before opening make the waits below wait for this connection. After one
        // earlier cycle, for example, the passive side holds 1 connect and waits for 2.
        const size_t nPassiveConnects = m_passive.CountOf(SLOT_CONNECT);
        const size_t nActiveConnects = m_active.CountOf(SLOT_CONNECT);
        if (m_nPort == 0)
            m_nPort = OpenPassive(m_passive);
        EXPECT_NE(0, m_nPort);
        EXPECT_TRUE(m_active.Open(CONNECTION_MODE_ACTIVE, m_nPort, kLoopback));
        EXPECT_TRUE(m_passive.WaitForCount(SLOT_CONNECT, nPassiveConnects + 1));
        EXPECT_TRUE(m_active.WaitForCount(SLOT_CONNECT, nActiveConnects + 1));
        const std::vector<SlotEvent> connects = m_passive.EventsOf(SLOT_CONNECT);
        // The passive side's id for this connection, taken from its new OnConnect event at index
        // nPassiveConnects. It is 0 if none came, which callers assert against.
        return connects.size() > nPassiveConnects ? connects[nPassiveConnects].nSockID : 0;
    }

    testsupport::AssertionRecorder m_assertions;
    RecordingSession m_passive;
    RecordingSession m_active;
    int m_nPort = 0;
};

// One control request, sent by a lambda to a given connection id, and the SType byte it must
// carry.
struct BothWaysCase
{
    const char* pszName;
    std::function<bool(CProtocolSession&, int nSockID)> send;
    unsigned char chSType;
};

TEST_F(SessionLoopbackTest, ControlRequestsGoBothWays)
{
    const int nSockID = Connect();
    ASSERT_NE(0, nSockID);
    const BothWaysCase cases[] = {
        {"select", [](CProtocolSession& s, int n) { return s.SendSelectRequest(n, 1, 5); }, 1},
        {"deselect", [](CProtocolSession& s, int n) { return s.SendDeselectRequest(n, 1, 6); }, 3},
        {"linktest", [](CProtocolSession& s, int n) { return s.SendLinktestRequest(n, 7); }, 5},
        {"reject", [](CProtocolSession& s, int n) { return s.SendRejectRequest(n, 1, 0x81, 2, 8); }, 7},
        {"separate", [](CProtocolSession& s, int n) { return s.SendSeparateRequest(n, 1, 9); }, 9},
    };
    // Each case adds one received frame on each side, so the k-th case waits for k frames on both.
    size_t nFrames = 0;
    for (const BothWaysCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        ++nFrames;
        // The active side sends with id 0. The passive side must name the connection, and its
        // frames arrive at the active side with id 0.
        ASSERT_TRUE(c.send(m_active, 0));
        ASSERT_TRUE(m_passive.WaitForCount(SLOT_RECEIVE, nFrames));
        ASSERT_TRUE(c.send(m_passive, nSockID));
        ASSERT_TRUE(m_active.WaitForCount(SLOT_RECEIVE, nFrames));

        const SlotEvent atPassive = m_passive.EventsOf(SLOT_RECEIVE).back();
        const SlotEvent atActive = m_active.EventsOf(SLOT_RECEIVE).back();
        EXPECT_EQ(nSockID, atPassive.nSockID);
        EXPECT_EQ(0, atActive.nSockID);
        // Both sides sent the same request: the same 14 bytes.
        ASSERT_EQ(14u, atPassive.data.size());
        EXPECT_EQ(atPassive.data, atActive.data);
        // Byte 9 is the SType: 4 length bytes, then session id (2), two header bytes and PType.
        EXPECT_EQ(c.chSType, atPassive.data[9]);
    }
}

TEST_F(SessionLoopbackTest, DataMessagesGoBothWaysAndParseBack)
{
    const int nSockID = Connect();
    ASSERT_NE(0, nSockID);

    // Active to passive: S1F1 with a list of a text and a number.
    const int iRequest = m_active.CreateDataMessage(1, 1, 1, true, 0x1234);
    ASSERT_TRUE(m_active.AddListItem(iRequest, 2));
    ASSERT_TRUE(m_active.AddASCIIItem(iRequest, "hello passive", 13));
    const unsigned int nNumber = 0xCAFEF00D;
    ASSERT_TRUE(m_active.AddU4Item(iRequest, &nNumber, 1));
    ASSERT_TRUE(m_active.SendMessage(iRequest));
    ASSERT_TRUE(m_passive.WaitForCount(SLOT_RECEIVE, 1));
    const SlotEvent request = m_passive.EventsOf(SLOT_RECEIVE).front();
    EXPECT_EQ(nSockID, request.nSockID);
    // The bytes that arrived are exactly the wire image the active side's store holds for the
    // message.
    EXPECT_EQ(WireImage(*m_active.GetImpl(), iRequest), request.data);

    int iParsed = 0;
    ASSERT_TRUE(m_passive.ParseMessage(reinterpret_cast<const char*>(request.data.data()),
                                       static_cast<unsigned int>(request.data.size()), &iParsed));
    unsigned short sStream = 0;
    unsigned short sFunction = 0;
    unsigned int iSystemBytes = 0;
    bool bWait = false;
    unsigned short sSession = 0;
    ASSERT_TRUE(m_passive.GetHeader(iParsed, &sSession, &sStream, &sFunction, &bWait, &iSystemBytes));
    EXPECT_EQ(1, sStream);
    EXPECT_EQ(1, sFunction);
    EXPECT_TRUE(bWait);
    EXPECT_EQ(0x1234u, iSystemBytes);
    // The list header is read first; stepping past it puts the ASCII item next.
    ASSERT_TRUE(m_passive.NextItem(iParsed));  // past the list
    char szText[32] = {0};
    // One byte short of the zeroed buffer, so the text always ends in a zero.
    ASSERT_TRUE(m_passive.GetASCIIItem(iParsed, szText, sizeof(szText) - 1));
    EXPECT_STREQ("hello passive", szText);

    // Passive to active: S1F2 to that connection, and one to every
    // connection.
    const int iReply = m_passive.CreateDataMessage(1, 1, 2, false, 0x1234);
    ASSERT_TRUE(m_passive.AddASCIIItem(iReply, "hello active", 12));
    ASSERT_TRUE(m_passive.SendMessage(nSockID, iReply));
    // Id 0 sends to every connection; with one connection the active side gets the same frame
    // twice.
    ASSERT_TRUE(m_passive.SendMessage(0, iReply));
    ASSERT_TRUE(m_active.WaitForCount(SLOT_RECEIVE, 2));
    const Bytes replyImage = WireImage(*m_passive.GetImpl(), iReply);
    for (const Bytes& frame : m_active.Frames())
        EXPECT_EQ(replyImage, frame);
    int iParsedReply = 0;
    const Bytes reply = m_active.Frames().front();
    ASSERT_TRUE(m_active.ParseMessage(reinterpret_cast<const char*>(reply.data()),
                                      static_cast<unsigned int>(reply.size()), &iParsedReply));
    char szReply[32] = {0};
    ASSERT_TRUE(m_active.GetASCIIItem(iParsedReply, szReply, sizeof(szReply) - 1));
    EXPECT_STREQ("hello active", szReply);
    EXPECT_EQ(0u, m_passive.CountOf(SLOT_ERROR));
    EXPECT_EQ(0u, m_active.CountOf(SLOT_ERROR));
}

TEST_F(SessionLoopbackTest, AMessageOfOneMegabyteAndOneByteGoesInTwoPiecesAndArrivesWhole)
{
    const int nSockID = Connect();
    ASSERT_NE(0, nSockID);
    // One megabyte and one byte. The Binary item takes 14 header bytes and 4 item-header bytes,
    // leaving 0x100001 - 18 data bytes.
    const unsigned int nTotal = 0x100001;
    struct Direction
    {
        const char* pszName;
        RecordingSession* pSender;
        RecordingSession* pReceiver;
        int nTarget;
    } directions[] = {
        {"active to passive", &m_active, &m_passive, 0},
        {"passive to one", &m_passive, &m_active, nSockID},
        {"passive to every connection", &m_passive, &m_active, 0},
    };
    for (const Direction& d : directions)
    {
        SCOPED_TRACE(d.pszName);
        Bytes data(nTotal - 14 - 4);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 13 + d.nTarget);
        const int iMessageID = d.pSender->CreateDataMessage(0, 6, 11, false, 3);
        ASSERT_TRUE(d.pSender->AddBinaryItem(iMessageID, data.data(), static_cast<unsigned int>(data.size())));
        const Bytes expected = WireImage(*d.pSender->GetImpl(), iMessageID);
        ASSERT_EQ(nTotal, expected.size());

        const size_t nFrames = d.pReceiver->CountOf(SLOT_RECEIVE);
        // The ledger records array allocations only between Start and Pause, so only the send's
        // buffers are counted.
        arrayledger::Start();
        ASSERT_TRUE(d.pSender->SendMessage(d.nTarget, iMessageID));
        arrayledger::Pause();
        // The joined message, then one copy per piece.
        std::vector<size_t> vecSizes;
        for (const arrayledger::Block& block : arrayledger::Blocks())
            vecSizes.push_back(block.nSize);
        // 0x100001 splits into a full piece of 0x100000 and a last piece of 1 byte.
        EXPECT_EQ((std::vector<size_t>{nTotal, 0x100000, 1}), vecSizes);

        ASSERT_TRUE(d.pReceiver->WaitForCount(SLOT_RECEIVE, nFrames + 1, kGenerous));
        const SlotEvent frame = d.pReceiver->EventsOf(SLOT_RECEIVE).back();
        EXPECT_EQ(nTotal, frame.nLength);
        EXPECT_TRUE(frame.data == expected) << "the frame arrived changed";
        EXPECT_EQ(d.pReceiver == &m_passive ? nSockID : 0, frame.nSockID);
        // The buffers are freed on the worker after sending, so the test waits for each block's
        // free count to reach exactly 1.
        ASSERT_TRUE(WaitUntil([] {
            for (const arrayledger::Block& block : arrayledger::Blocks())
                if (block.nFrees != 1)
                    return false;
            return true;
        })) << "every buffer freed exactly once";
        arrayledger::Stop();
        // Deleted so that each direction builds its own message.
        ASSERT_TRUE(d.pSender->DeleteMessage(iMessageID));
    }
}

TEST_F(SessionLoopbackTest, AHundredOpenAndCloseCyclesLeaveHandlesAndThreadsFlat)
{
    // A first cycle lets the system set up what it keeps per process.
    ASSERT_NE(0, Connect());
    // The first cycle runs before the baseline, so what the system sets up once per process is not
    // counted as growth.
    m_passive.Close();
    ASSERT_TRUE(m_active.WaitForCount(SLOT_CLOSE, 1));
    m_active.Close();
    m_nPort = 0;
    // The baseline for the active side's OnClose count, which rises by one in each later cycle.
    const size_t nActiveClosesBefore = m_active.CountOf(SLOT_CLOSE);
    // Handles and threads are counted after the first cycle, and the counts after all 100 cycles
    // must match them.
    const size_t nHandles = testsupport::CountOpenHandles();
    const size_t nThreads = testsupport::CountProcessThreads();
    for (int nCycle = 0; nCycle < 100; ++nCycle)
    {
        ASSERT_NE(0, Connect()) << "cycle " << nCycle;
        ASSERT_TRUE(m_active.SendLinktestRequest(0, static_cast<unsigned int>(nCycle)));
        // One linktest per cycle, so after cycle n the passive side holds n + 1 received frames.
        ASSERT_TRUE(m_passive.WaitForCount(SLOT_RECEIVE, static_cast<size_t>(nCycle) + 1)) << "cycle " << nCycle;
        // The passive side first: it raises no OnClose, and the active side
        // sees its connection lost.
        ASSERT_TRUE(m_passive.Close());
        // Closing the passive side drops the connection, and the active side reports it through
        // OnClose.
        ASSERT_TRUE(m_active.WaitForCount(SLOT_CLOSE, nActiveClosesBefore + static_cast<size_t>(nCycle) + 1))
            << "cycle " << nCycle;
        ASSERT_TRUE(m_active.Close());
        m_nPort = 0;
    }
    // Worker threads may still be exiting after Close returns, so their count is waited for. The
    // handle count is compared once that wait ends.
    EXPECT_TRUE(WaitUntil([&] { return testsupport::CountProcessThreads() == nThreads; }, kGenerous))
        << testsupport::CountProcessThreads() << " threads, " << nThreads << " before";
    EXPECT_EQ(nHandles, testsupport::CountOpenHandles());
    // The passive side closed each time by its own call and recorded no OnClose.
    EXPECT_EQ(0u, m_passive.CountOf(SLOT_CLOSE)) << "Close raises no OnClose";
}
}

#else

TEST(SessionLoopbackTest, DebugBuildsOnly)
{
    // Without a passive path there is no peer to run these tests against.
    GTEST_SKIP() << "release builds carry no passive session";
}

#endif
