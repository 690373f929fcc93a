// The protocol session in active mode against a real loopback peer: opening
// and closing, sending stored messages and control requests, timeouts.
#include "ArrayLedger.h"
#include "HSMS/NetworkSessionClient.h"
#include "SessionTestHelpers.h"
#include "Socket/OverlappedIo.h"
#include "support/ClosedPort.h"
#include "support/ProcessResources.h"

#include <thread>
#include <vector>

using namespace qHSMS;
using namespace hsmstest;

namespace
{
// Each test below uses the shared session fixture under this name: m_session records slot events,
// m_peer is the loopback peer it connects to, and Connect and PeerBytes come from the same
// fixture.
typedef SessionFixture ProtocolSessionTest;

TEST_F(ProtocolSessionTest, OpenInTheSameModeAgainChangesNothing)
{
    Connect();
    testsupport::LoopbackPeer other;
    // The session is already open in active mode, so a second active Open returns true and changes
    // nothing: the other listener, on a port of its own, must see no connection within 300 ms.
    EXPECT_TRUE(m_session.Open(CONNECTION_MODE_ACTIVE, other.Port(), kLoopback));
    EXPECT_EQ(0, m_session.GetErrorCode());
    EXPECT_FALSE(other.Accept(300)) << "a second Open must not connect anywhere";

    EXPECT_FALSE(m_session.Open(CONNECTION_MODE_PASSIVE, 5000, NULL));
    EXPECT_EQ(HSMS_ERROR_MODE_MISMATCH, m_session.GetErrorCode());
    // Mode NONE opens an active session when the session is closed (see the next test), but while
    // open the requested mode is compared exactly as given, so 0 does not match the stored active
    // mode and is refused like passive.
    EXPECT_FALSE(m_session.Open(CONNECTION_MODE_NONE, m_peer.Port(), kLoopback))
        << "mode 0 opened as active, but the open mode is compared as given";
    EXPECT_EQ(HSMS_ERROR_MODE_MISMATCH, m_session.GetErrorCode());
}

TEST_F(ProtocolSessionTest, EveryModeButPassiveOpensAnActiveSession)
{
    // Every value but passive, including ones outside the enum, opens an active connection; the
    // active Open that follows then counts as the same mode and succeeds without a second connect.
    for (int mode : {0, 2, 7, -1})
    {
        ASSERT_TRUE(m_session.Open(mode, m_peer.Port(), kLoopback)) << "mode " << mode;
        ASSERT_TRUE(m_peer.Accept());
        EXPECT_TRUE(m_session.Open(CONNECTION_MODE_ACTIVE, m_peer.Port(), kLoopback))
            << "mode " << mode << " leaves the session in active mode";
        EXPECT_TRUE(m_session.Close());
        // The peer must see the client close before the next round, or its next Accept could find
        // the old connection.
        EXPECT_TRUE(m_peer.WaitForClientClose());
    }
#if !defined(OSTREL_DEBUG)
    // Release builds carry no server side.
    EXPECT_FALSE(m_session.Open(CONNECTION_MODE_PASSIVE, 0, NULL));
    EXPECT_EQ(HSMS_ERROR_NETWORK_START_FAILED, m_session.GetErrorCode());
#endif
    // After the loop, and after the refused passive Open in release builds, the session is closed,
    // so this active Open connects again.
    EXPECT_TRUE(m_session.Open(CONNECTION_MODE_ACTIVE, m_peer.Port(), kLoopback)) << "still closed";
}

TEST_F(ProtocolSessionTest, OpenWithNobodyListeningFailsAndLeavesNothingBehind)
{
    // The held port has nobody listening, so every connect to it fails.
    testsupport::ClosedPort closed;
    ASSERT_TRUE(closed.IsHeld());
    const int nPort = closed.Port();
    // The first failed connect lets the system set up what it keeps per
    // process.
    EXPECT_FALSE(m_session.Open(CONNECTION_MODE_ACTIVE, nPort, kLoopback));
    // The baselines are taken after the first failure, so a one-time setup by the system does not
    // count as a leak.
    const size_t nHandles = testsupport::CountOpenHandles();
    const size_t nThreads = testsupport::CountProcessThreads();

    // The code is set to NOT_OPEN first, so the check that follows shows the failed Open leaves
    // code 0 and not a stale value.
    m_session.SetErrorCode(HSMS_ERROR_NOT_OPEN);
    EXPECT_FALSE(m_session.Open(CONNECTION_MODE_ACTIVE, nPort, kLoopback));
    EXPECT_EQ(0, m_session.GetErrorCode());
    EXPECT_EQ(nHandles, testsupport::CountOpenHandles());
    EXPECT_EQ(nThreads, testsupport::CountProcessThreads());
    EXPECT_EQ(0u, m_session.CountOf(SLOT_CONNECT));

    // Still closed: a send is refused as such, and a later Open succeeds.
    const int iMessageID = m_session.CreateDataMessage(0, 1, 1, false, 1);
    // The single-argument SendMessage on a closed session fails with NOT_OPEN and does not
    // connect.
    EXPECT_FALSE(m_session.SendMessage(iMessageID));
    EXPECT_EQ(HSMS_ERROR_NOT_OPEN, m_session.GetErrorCode());
    Connect();
}

TEST_F(ProtocolSessionTest, OpenAndCloseAHundredTimesKeepsTheHandleCountFlat)
{
    Connect();
    ASSERT_TRUE(m_session.Close());
    m_peer.CloseConnection();
    // The baseline follows one full Open and Close cycle, so the loop measures steady-state cycles
    // only.
    const size_t nHandles = testsupport::CountOpenHandles();
    const size_t nThreads = testsupport::CountProcessThreads();
    for (int i = 0; i < 100; ++i)
    {
        ASSERT_TRUE(m_session.Open(CONNECTION_MODE_ACTIVE, m_peer.Port(), kLoopback)) << "round " << i;
        ASSERT_TRUE(m_peer.Accept()) << "round " << i;
        ASSERT_TRUE(m_session.Close());
    }
    m_peer.CloseConnection();
    EXPECT_EQ(nHandles, testsupport::CountOpenHandles());
    EXPECT_EQ(nThreads, testsupport::CountProcessThreads());
    // One OnConnect from the initial Connect plus one per round gives 1 + 100 = 101 events, while
    // Close itself raises none.
    EXPECT_TRUE(m_session.WaitForCount(SLOT_CONNECT, 101));
    EXPECT_EQ(0u, m_session.CountOf(SLOT_CLOSE)) << "Close raises no OnClose";
}

// Close stops the client that other threads may be sending on: they must see
// the session closed and never reach a client that is stopping.
TEST_F(ProtocolSessionTest, SendsRacingCloseAndOpenNeverTouchAStoppedClient)
{
    Connect();
    volatile LONG lStop = 0;
    std::vector<std::thread> vecSenders;
    // Four threads call ForcedLogW without pause, so sends overlap every Close and Open in the
    // loop below.
    for (int i = 0; i < 4; ++i)
        vecSenders.emplace_back([this, &lStop] {
            const FILETIME ftTime = {1, 2};
            while (InterlockedCompareExchange(&lStop, 0, 0) == 0)
                m_session.ForcedLogW(ftTime, L"racer", 1, 0, 0x3F, 8, 0xDF, 4, L"f.cpp", L"Run", 1, NULL, 0, NULL, 0,
                                     7, L"a record racing Close", NULL);
        });
    for (int i = 0; i < 50; ++i)
    {
        ASSERT_TRUE(m_session.Close()) << "round " << i;
        m_peer.CloseConnection();
        ASSERT_TRUE(m_session.Open(CONNECTION_MODE_ACTIVE, m_peer.Port(), kLoopback)) << "round " << i;
        ASSERT_TRUE(m_peer.Accept()) << "round " << i;
    }
    // The stop flag is set and every sender joined before the final Close, so no sender is still
    // running when the test ends.
    InterlockedExchange(&lStop, 1);
    for (std::thread& sender : vecSenders)
        sender.join();
    EXPECT_TRUE(m_session.Close());
}

TEST_F(ProtocolSessionTest, CloseDropsStoredMessagesOnlyWhenOpen)
{
    // The W-bit is set, so once sent this message would also leave an image in the sent-primary
    // queue.
    const int iKept = m_session.CreateDataMessage(0, 1, 1, true, 1);
    ASSERT_NE(0, iKept);
    EXPECT_TRUE(m_session.Close());
    // Disconnect on a closed session returns true and leaves the error code at 0.
    EXPECT_TRUE(m_session.Disconnect(3));
    EXPECT_EQ(0, m_session.GetErrorCode());
    unsigned short sStream = 0;
    EXPECT_TRUE(m_session.GetStream(iKept, &sStream)) << "a closed session keeps its messages";

    Connect();
    const int iUnsent = m_session.CreateDataMessage(0, 2, 1, false, 2);
    // A Select.req keeps its image in the sent-control queue, and the W-bit message keeps one in
    // the sent-primary queue; both are checked just below.
    ASSERT_TRUE(m_session.SendSelectRequest(0, 1, 5));
    ASSERT_TRUE(m_session.SendMessage(iKept));
    EXPECT_EQ(1u, m_session.GetSentControlQueue()->size());
    EXPECT_EQ(1u, m_session.GetSentPrimaryQueue()->size());
    // Disconnect closes an active session whatever its argument.
    EXPECT_TRUE(m_session.Disconnect(12345));
    EXPECT_TRUE(m_peer.WaitForClientClose());
    // Closing an open session drops every stored message, sent or not, so both lookups fail with
    // MESSAGE_NOT_FOUND and both queues are empty.
    EXPECT_FALSE(m_session.GetStream(iKept, &sStream));
    EXPECT_FALSE(m_session.GetStream(iUnsent, &sStream));
    EXPECT_EQ(HSMS_ERROR_MESSAGE_NOT_FOUND, m_session.GetErrorCode());
    EXPECT_TRUE(m_session.GetSentControlQueue()->empty());
    EXPECT_TRUE(m_session.GetSentPrimaryQueue()->empty());
    EXPECT_EQ("", m_session.GetPeerAddress(0));
}

TEST_F(ProtocolSessionTest, SendMessageFailures)
{
    const int iMessageID = m_session.CreateDataMessage(0, 1, 1, false, 9);
    // A send on a closed session fails with NOT_OPEN but does not delete the message, as
    // GetFunction then shows.
    EXPECT_FALSE(m_session.SendMessage(0, iMessageID));
    EXPECT_EQ(HSMS_ERROR_NOT_OPEN, m_session.GetErrorCode());
    unsigned short sFunction = 0;
    EXPECT_TRUE(m_session.GetFunction(iMessageID, &sFunction)) << "the message stays stored";

    Connect();
    // An id that was never created fails with MESSAGE_NOT_FOUND once the session is open.
    EXPECT_FALSE(m_session.SendMessage(iMessageID + 1000));
    EXPECT_EQ(HSMS_ERROR_MESSAGE_NOT_FOUND, m_session.GetErrorCode());
}

TEST_F(ProtocolSessionTest, AMessageWithoutItemsGoesOutAsFourteenBytes)
{
    Connect();
    const int iMessageID = m_session.CreateDataMessage(0, 101, 1, true, 7);
    ASSERT_TRUE(m_session.SendMessage(iMessageID));
    EXPECT_EQ(0, m_session.GetErrorCode());
    // Worked image: a length of 0x0000000A for the 10 header bytes, session id 0, stream 101 =
    // 0x65 with the W-bit 0x80 giving 0xE5, function 1, both type bytes 0, and system bytes 7.
    const Bytes expected = {0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0xE5, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07};
    EXPECT_EQ(expected, PeerBytes(14));
    // The message stays stored, its image in the sent-primary queue (W-bit).
    unsigned int nCount = 99;
    EXPECT_TRUE(m_session.GetItemCount(iMessageID, &nCount));
    EXPECT_EQ(0u, nCount);
    ASSERT_EQ(1u, m_session.GetSentPrimaryQueue()->size());
    EXPECT_EQ(expected, Bytes(m_session.GetSentPrimaryQueue()->front(), m_session.GetSentPrimaryQueue()->front() + 14));

    // Without the W-bit nothing stays behind.
    ASSERT_TRUE(m_session.SendMessage(m_session.CreateDataMessage(0, 101, 2, false, 8)));
    // The message without the W-bit leaves no image, so the queue still holds one entry, and the
    // peer has 2 x 14 = 28 bytes.
    EXPECT_EQ(1u, m_session.GetSentPrimaryQueue()->size());
    EXPECT_TRUE(m_session.GetSentControlQueue()->empty());
    EXPECT_EQ(28u, PeerBytes(28).size());
}

// A message of exactly nTotal bytes on the wire: one Binary item fills it.
struct LargeMessageCase
{
    unsigned int nTotal;
    // Expected size of each copy the client makes, in order: whole 0x100000-byte pieces, then the
    // remainder.
    std::vector<size_t> pieces;
};

// Refuses the second write of one piece's length that the client queues, as
// if its wake packet could not be posted.
volatile LONG g_nPieceWritesQueued = 0;
// Counts queued writes whose first buffer is exactly one piece long and returns WSAENOBUFS for the
// second of them; every other issue returns 0 and goes ahead.
int RefuseTheSecondPiece(qSocket::overlapped::IssueKind kind, SOCKET, const WSABUF* pBuffers, DWORD)
{
    // The counter is incremented with InterlockedIncrement because the hook runs on the issuing
    // thread, not on the test thread.
    if (kind == qSocket::overlapped::ISSUE_QUEUE_WRITE && pBuffers[0].len == SEND_PIECE_LENGTH &&
        InterlockedIncrement(&g_nPieceWritesQueued) == 2)
        return WSAENOBUFS;
    return 0;
}

TEST_F(ProtocolSessionTest, AMessageWhosePieceIsRefusedGoesOutWholeOrEndsTheConnection)
{
    struct Case
    {
        const char* pszName;
        bool bRefusedByTheQueue;  // else its copy cannot be made
    } cases[] = {
        {"copy of the second piece", false},
        {"second piece queued", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        Connect();
        const size_t nClosesBefore = m_session.CountOf(SLOT_CLOSE);
        CutMessages messages;
        ASSERT_TRUE(messages.Create(m_session));

        // Either the second piece-sized allocation is refused through the ledger or the queue hook
        // refuses the second piece write; the hook is removed before the small sends so that they
        // go out normally.
        arrayledger::Start();
        g_nPieceWritesQueued = 0;
        if (c.bRefusedByTheQueue)
            qSocket::overlapped::SetIssueHook(&RefuseTheSecondPiece);
        else
            arrayledger::RefuseAllocation(SEND_PIECE_LENGTH, 2);
        m_session.SendMessage(messages.iLarge);
        qSocket::overlapped::SetIssueHook(NULL);
        arrayledger::Stop();
        // Two small messages follow the large one as a marker: the wait ends once the peer's bytes
        // end with that marker, or once the connection has closed.
        m_session.SendMessage(messages.iSmall);
        m_session.SendMessage(messages.iSmall);
        EXPECT_TRUE(testsupport::WaitUntil([&] {
            return m_session.CountOf(SLOT_CLOSE) > nClosesBefore || messages.EndsWithMarker(ToBytes(m_peer.Received()));
        }));
        const bool bClosed = m_session.CountOf(SLOT_CLOSE) > nClosesBefore;
        if (bClosed)
        {
            EXPECT_TRUE(m_peer.WaitForClientClose());
        }
        Bytes received = ToBytes(m_peer.Received());
        // With the connection still up, the last small message is cut off; the first small message
        // remains, so a large message that was never begun leaves exactly messages.small.
        if (!bClosed)
            received.resize(received.size() - messages.small.size());
        messages.ExpectWholeOrEnded(received, bClosed);
        // A refused queue write comes after the first piece has gone out, so the frame is cut and
        // the connection must end; a refused copy happens before any byte is sent.
        EXPECT_EQ(c.bRefusedByTheQueue, bClosed) << "a cut frame must end the connection; a message never begun must not";
        if (!c.bRefusedByTheQueue)
        {
            EXPECT_EQ(messages.small, received) << "a message whose piece could not be copied is not begun";
        }

        EXPECT_TRUE(m_session.DeleteMessage(messages.iLarge));
        EXPECT_TRUE(m_session.DeleteMessage(messages.iSmall));
        ASSERT_TRUE(m_session.Close());
    }
}

TEST_F(ProtocolSessionTest, LargeMessagesGoOutInPiecesOfOneMegabyte)
{
    // Exactly 0x100000 bytes go out as one piece, 0x100001 as a full piece plus 1 byte, and
    // 0x250000 as two full pieces plus 0x50000.
    const LargeMessageCase cases[] = {
        {0x100000, {0x100000}},
        {0x100001, {0x100000, 1}},
        {0x250000, {0x100000, 0x100000, 0x50000}},
    };
    Connect();
    size_t nPeerBytes = 0;
    for (const LargeMessageCase& c : cases)
    {
        // 14 is the length field plus the header; the other 4 are the Binary item's format byte
        // and 3 length bytes, since every nData here exceeds 0xFFFF.
        const unsigned int nData = c.nTotal - 14 - 4;
        Bytes data(nData);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 7 + c.nTotal);
        const int iMessageID = m_session.CreateDataMessage(0, 6, 11, false, 3);
        ASSERT_TRUE(m_session.AddBinaryItem(iMessageID, data.data(), nData));
        // ASSERT_EQ on the image size confirms the arithmetic above before any piece sizes are
        // compared.
        const Bytes expected = WireImage(*m_session.GetImpl(), iMessageID);
        ASSERT_EQ(c.nTotal, expected.size());

        arrayledger::Start();
        ASSERT_TRUE(m_session.SendMessage(iMessageID));
        arrayledger::Pause();
        // The joined message, then one copy per piece inside the client.
        std::vector<size_t> sizes;
        for (const arrayledger::Block& block : arrayledger::Blocks())
            sizes.push_back(block.nSize);
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(c.nTotal, sizes.front());
        EXPECT_EQ(c.pieces, std::vector<size_t>(sizes.begin() + 1, sizes.end())) << "total " << c.nTotal;

        // Peer bytes add up across the cases, so only the last nTotal bytes received are compared
        // with this message's image.
        nPeerBytes += c.nTotal;
        const Bytes received = PeerBytes(nPeerBytes);
        ASSERT_EQ(nPeerBytes, received.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), received.end() - c.nTotal)) << "total " << c.nTotal;
        // The piece copies may be freed on the client thread after the bytes arrive, so the test
        // waits until every recorded block has exactly one free.
        ASSERT_TRUE(testsupport::WaitUntil([] {
            for (const arrayledger::Block& block : arrayledger::Blocks())
                if (block.nFrees != 1)
                    return false;
            return true;
        })) << "every buffer freed exactly once";
        arrayledger::Stop();
        ASSERT_TRUE(m_session.DeleteMessage(iMessageID));
    }
}

struct ControlFrameCase
{
    const char* pszName;
    std::function<bool(CProtocolSession&)> send;
    Bytes expected;
    // Whether the sent request's image stays in the sent-control queue; the three requests that
    // expect a response are kept, while Reject and Separate are not.
    bool bKeptAsControl;
};

TEST_F(ProtocolSessionTest, ControlRequestsAreFourteenHeaderBytes)
{
    // Byte 9 holds the request type: Select 1, Deselect 3, Linktest 5, Reject 7, Separate 9.
    // Linktest's session id goes out as 0xFFFF, and Reject carries its two extra arguments in
    // bytes 6 and 7.
    const ControlFrameCase cases[] = {
        {"Select.req", [](CProtocolSession& s) { return s.SendSelectRequest(0, 1, 5); },
         {0x00, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05}, true},
        {"Deselect.req", [](CProtocolSession& s) { return s.SendDeselectRequest(0, 0x1234, 0x01020304); },
         {0x00, 0x00, 0x00, 0x0A, 0x12, 0x34, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04}, true},
        {"Linktest.req", [](CProtocolSession& s) { return s.SendLinktestRequest(0, 0xFFFFFFFE); },
         {0x00, 0x00, 0x00, 0x0A, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFE}, true},
        {"Reject.req", [](CProtocolSession& s) { return s.SendRejectRequest(0, 2, 0x01, 4, 9); },
         {0x00, 0x00, 0x00, 0x0A, 0x00, 0x02, 0x01, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09}, false},
        {"Separate.req", [](CProtocolSession& s) { return s.SendSeparateRequest(0, 3, 10); },
         {0x00, 0x00, 0x00, 0x0A, 0x00, 0x03, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x0A}, false},
    };
    Connect();
    size_t nPeerBytes = 0;
    size_t nControlImages = 0;
    for (const ControlFrameCase& c : cases)
    {
        ASSERT_TRUE(c.send(m_session)) << c.pszName;
        nPeerBytes += 14;
        const Bytes received = PeerBytes(nPeerBytes);
        EXPECT_EQ(c.expected, Bytes(received.end() - 14, received.end())) << c.pszName;
        // Each request is built as a stored message and then deleted, so the message map is empty
        // after every send.
        EXPECT_TRUE(m_session.GetImpl()->m_mapMessage.empty()) << c.pszName << ": the message is deleted";
        if (c.bKeptAsControl)
        {
            ++nControlImages;
            ASSERT_EQ(nControlImages, m_session.GetSentControlQueue()->size()) << c.pszName;
            const char* pImage = m_session.GetSentControlQueue()->back();
            EXPECT_EQ(c.expected, Bytes(pImage, pImage + 14)) << c.pszName;
        }
        EXPECT_EQ(nControlImages, m_session.GetSentControlQueue()->size()) << c.pszName;
        EXPECT_TRUE(m_session.GetSentPrimaryQueue()->empty()) << c.pszName;
    }

    // A header the store refuses sends nothing.
    EXPECT_FALSE(m_session.SendRejectRequest(0, 2, 0x81, 0, 9));
    EXPECT_EQ(HSMS_ERROR_INVALID_DATA, m_session.GetErrorCode());
    // Closed: the message is created and deleted again, which resets the code.
    ASSERT_TRUE(m_session.Close());
    for (const ControlFrameCase& c : cases)
    {
        EXPECT_FALSE(c.send(m_session)) << c.pszName;
        // On a closed session each request fails, yet the code is 0 because deleting the temporary
        // message resets it.
        EXPECT_EQ(0, m_session.GetErrorCode()) << c.pszName;
    }
    EXPECT_TRUE(m_session.GetImpl()->m_mapMessage.empty());
    // The peer's count equals the bytes from the open phase alone, so nothing went out after the
    // refused Reject or after Close.
    EXPECT_EQ(nPeerBytes, m_peer.ReceivedCount());
}

TEST_F(ProtocolSessionTest, SlotsMaySendFromOnConnect)
{
    // The hook sends from inside OnConnect; the Linktest's system bytes, 77, make up the last byte
    // of the expected image.
    m_session.onConnectHook = [this] { m_session.SendLinktestRequest(0, 77); };
    Connect();
    const Bytes expected = {0x00, 0x00, 0x00, 0x0A, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 77};
    EXPECT_EQ(expected, PeerBytes(14));
    EXPECT_EQ(0, m_session.EventsOf(SLOT_CONNECT).front().nSockID);
    // OnConnect runs on a thread of the session and not on the test thread, and an active
    // connection reports id 0.
    EXPECT_NE(GetCurrentThreadId(), m_session.EventsOf(SLOT_CONNECT).front().dwThreadId);
}

TEST_F(ProtocolSessionTest, ALostConnectionKeepsTheSessionOpenUntilClose)
{
    Connect();
    m_peer.CloseConnection();
    // A lost connection raises OnClose with id 0, but the session itself stays open.
    ASSERT_TRUE(m_session.WaitForCount(SLOT_CLOSE, 1));
    EXPECT_EQ(0, m_session.EventsOf(SLOT_CLOSE).front().nSockID);
    // Still open: sends succeed while the client drops every piece.
    const int iMessageID = m_session.CreateDataMessage(0, 1, 3, false, 4);
    EXPECT_TRUE(m_session.SendMessage(iMessageID));
    EXPECT_EQ(0, m_session.GetErrorCode());
    // The session is still open in active mode, so Open returns true without reconnecting, and the
    // peer sees no new connection.
    EXPECT_TRUE(m_session.Open(CONNECTION_MODE_ACTIVE, m_peer.Port(), kLoopback));
    EXPECT_FALSE(m_peer.Accept(300)) << "still open: no new connection";

    ASSERT_TRUE(m_session.Close());
    // Only after an explicit Close does a new Open connect again.
    Connect();
}

struct TimeoutCase
{
    unsigned int values[5];
    bool bAccepted;
};

TEST(ProtocolSessionSettings, TimeoutsKeepTheirRanges)
{
    // From these cases: the first and last values accept 1 to 120, and the three middle ones
    // accept 1 to 240; zero and anything above the limit fail.
    const TimeoutCase cases[] = {
        {{45, 10, 5, 10, 5}, true},     {{1, 1, 1, 1, 1}, true},       {{120, 240, 240, 240, 120}, true},
        {{0, 10, 5, 10, 5}, false},     {{121, 10, 5, 10, 5}, false},  {{45, 0, 5, 10, 5}, false},
        {{45, 241, 5, 10, 5}, false},   {{45, 10, 0, 10, 5}, false},   {{45, 10, 241, 10, 5}, false},
        {{45, 10, 5, 0, 5}, false},     {{45, 10, 5, 241, 5}, false},  {{45, 10, 5, 10, 0}, false},
        {{45, 10, 5, 10, 121}, false},  {{45, 10, 5, 10, 0xFFFFFFFFu}, false},
    };
    CProtocolSession session;
    unsigned int t[5] = {};
    session.GetTimeouts(&t[0], &t[1], &t[2], &t[3], &t[4]);
    // A new session starts with these defaults and a limit of one connection.
    EXPECT_EQ((std::vector<unsigned int>{45, 10, 5, 10, 5}), std::vector<unsigned int>(t, t + 5)) << "defaults";
    EXPECT_EQ(1, session.GetMaxConnections());

    std::vector<unsigned int> current(t, t + 5);
    for (const TimeoutCase& c : cases)
    {
        const std::vector<unsigned int> given(c.values, c.values + 5);
        EXPECT_EQ(c.bAccepted, session.SetTimeouts(c.values[0], c.values[1], c.values[2], c.values[3], c.values[4]))
            << ::testing::PrintToString(given);
        EXPECT_EQ(c.bAccepted ? 0 : HSMS_ERROR_INVALID_TIMEOUT, session.GetErrorCode());
        // A refused set leaves the previous values in place, so current changes only when a case
        // is accepted.
        if (c.bAccepted)
            current = given;
        // The code is preset to 1234 to show that GetTimeouts neither clears nor sets it.
        session.SetErrorCode(1234);
        session.GetTimeouts(&t[0], &t[1], &t[2], &t[3], &t[4]);
        EXPECT_EQ(current, std::vector<unsigned int>(t, t + 5)) << ::testing::PrintToString(given);
        EXPECT_EQ(1234, session.GetErrorCode()) << "GetTimeouts leaves the code alone";
    }
}
}
