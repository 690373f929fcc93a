// The active network session against a real loopback peer: frames reach the
// owner through a real connection, also when the wire splits them, reports
// reach the owner's OnError and its error code, T8 runs on the worker's
// ticks. The reassembly itself (every split, every bad length, T8 to the
// millisecond) is tested without a connection (FrameReassemblyTest).
#include "HSMS/NetworkSessionClient.h"

#include "SessionTestHelpers.h"
#include "support/BurstReader.h"
#include "Utility/qUtility.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

using namespace qHSMS;
using namespace hsmstest;

namespace
{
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

TEST_F(NetworkSessionTest, AStalledFrameIsDroppedWhileTheOwnerKeepsSending)
{
    // A Linktest every 200 ms keeps the worker from ever going 500 ms
    // without a completion, so no tick comes: T8 must hold all the same.
    ASSERT_TRUE(m_session.SetTimeouts(45, 10, 5, 10, 1));
    Connect();
    const Bytes stalled = Frame(990, 0x44);  // 1004 bytes, of which 14 come
    ASSERT_EQ(1004u, stalled.size());
    ASSERT_TRUE(m_peer.Send(stalled.data(), 14));
    qUtility::CElapsedTime objElapsed;
    unsigned int nSystemBytes = 0;
    while (m_session.CountOf(SLOT_ERROR) == 0 && objElapsed.GetElapsedMilliseconds() < kReportBound)
    {
        ASSERT_TRUE(m_session.SendLinktestRequest(0, ++nSystemBytes));
        Sleep(200);
    }
    ASSERT_EQ(1u, m_session.CountOf(SLOT_ERROR)) << "no T8 report while the owner sent";
    // The report's text tells T8. The session's error code is not looked at
    // here: it is the last operation's, and a Linktest the owner was sending
    // when the worker set it may have set it back (seen on a loaded machine);
    // AStalledFrameIsDroppedOnATick checks it.
    const SlotEvent error = m_session.EventsOf(SLOT_ERROR).front();
    EXPECT_EQ("Timeout occurred. T8 network inter character timeout. Pending buffer size:14 , Required size:1004",
              error.strText);
    EXPECT_EQ(Slice(stalled, 0, 14), error.data);

    // What the peer sends once T8 has passed starts new frames.
    const Bytes next = Concat({Frame(30, 0x55), Frame(3000, 0x66)});
    ASSERT_TRUE(m_peer.Send(next.data(), next.size()));
    ASSERT_TRUE(m_session.WaitForCount(SLOT_RECEIVE, 2));
    EXPECT_EQ((std::vector<Bytes>{Frame(30, 0x55), Frame(3000, 0x66)}), m_session.Frames());
    EXPECT_EQ(1u, m_session.CountOf(SLOT_ERROR));
}

// One 0x100001-byte message a thread, sent in two pieces; the thread ends
// right after, while its pieces may still pend.
struct LargeMessageSender
{
    CProtocolSession* pSession;
    unsigned int nNumber;
    bool bSent;
};

const unsigned int kLargeMessageLength = 0x100001;
// The binary item fills the message: 14 bytes of length and header, 4 of
// item header.
const unsigned int kLargeItemLength = kLargeMessageLength - 18;

Bytes LargeItemData(unsigned int nNumber)
{
    Bytes data(kLargeItemLength);
    for (unsigned int i = 0; i < kLargeItemLength; ++i)
        data[i] = static_cast<unsigned char>((nNumber * 13 + i) & 0xFF);
    return data;
}

DWORD WINAPI SendLargeMessage(LPVOID pParam)
{
    LargeMessageSender* pSender = static_cast<LargeMessageSender*>(pParam);
    const Bytes data = LargeItemData(pSender->nNumber);
    const int iMessageID = pSender->pSession->CreateDataMessage(1, 1, 1, false, pSender->nNumber);
    pSender->bSent = iMessageID != 0 && pSender->pSession->AddBinaryItem(iMessageID, data.data(), kLargeItemLength) &&
                     pSender->pSession->SendMessage(iMessageID);
    pSender->pSession->DeleteMessage(iMessageID);
    return 0;
}

// T8 counts the peer's silence. A worker that its own callbacks or a loaded
// machine hold back longer than T8 finds the rest of a frame waiting when it
// comes back: the frame is whole, not given up, and the stream stays in
// step. The rest may arrive in one piece or in several while the worker is
// held (the first completes the worker's receive, the others wait in the
// socket). With bWriteCompletes, a write of the session's completes while
// the worker is held too, so the worker takes that completion, and checks T8
// on it, before the bytes: only what the worker itself has taken may count,
// since Windows need not write an operation's status before its packet is
// taken off the port.
struct WorkerHeldCase
{
    const char* pszName;
    bool bWriteCompletes;
    size_t nRestPieces;
};

void PrintTo(const WorkerHeldCase& c, std::ostream* pStream)
{
    *pStream << c.pszName;
}

class WorkerHeldTest : public SessionFixture, public ::testing::WithParamInterface<WorkerHeldCase>
{
};

TEST_P(WorkerHeldTest, PastT8TheFrameWhoseRestArrivedMeanwhileIsKept)
{
    const WorkerHeldCase& c = GetParam();
    ASSERT_TRUE(m_session.SetTimeouts(45, 10, 5, 10, WorkerHold::kHeldT8Seconds));
    const std::shared_ptr<WorkerHold> pHold = std::make_shared<WorkerHold>();
    m_session.onTimerHook = [pHold] { pHold->Hold(); };
    Connect();
    if (c.bWriteCompletes)
    {
        // The peer reads nothing yet: the message's writes stay pending.
        m_peer.StopReading();
        LargeMessageSender sender{&m_session, 7, false};
        SendLargeMessage(&sender);
        ASSERT_TRUE(sender.bSent);
    }
    const Bytes frame = Frame(40, 0x77);
    const Bytes next = Frame(10, 0x78);
    const size_t nTicks = m_session.CountOf(SLOT_TIMER);
    ASSERT_TRUE(m_peer.Send(frame.data(), 20));
    // The second tick after the send comes 500 ms after the worker took the
    // bytes at the latest; the tick after it holds the worker, well within
    // T8 of the bytes.
    ASSERT_TRUE(m_session.WaitForCount(SLOT_TIMER, nTicks + 2));
    pHold->bArmed = true;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pHold->hHeld, kReportBound)) << "no tick held the worker";
    if (c.bWriteCompletes)
    {
        m_peer.StartReading();
        ASSERT_TRUE(m_peer.WaitForBytes(kLargeMessageLength));
    }
    // The rest in pieces a little apart, each well within T8 of the one
    // before, all while the worker is held.
    const Bytes rest = Concat({Slice(frame, 20, frame.size()), next});
    const size_t nPiece = (rest.size() + c.nRestPieces - 1) / c.nRestPieces;
    for (size_t nOffset = 0; nOffset < rest.size(); nOffset += nPiece)
    {
        if (nOffset > 0)
            Sleep(300);
        ASSERT_TRUE(m_peer.Send(rest.data() + nOffset, std::min(nPiece, rest.size() - nOffset)));
    }
    SetEvent(pHold->hSent);

    ASSERT_TRUE(m_session.WaitForCount(SLOT_RECEIVE, 2));
    EXPECT_EQ((std::vector<Bytes>{frame, next}), m_session.Frames());
    EXPECT_EQ(0u, m_session.CountOf(SLOT_ERROR));
    EXPECT_EQ(0, m_session.GetErrorCode());
}

const WorkerHeldCase kWorkerHeldCases[] = {
    {"RestInOnePiece", false, 1},
    {"AWriteCompletesMeanwhile", true, 1},
    {"RestInPiecesWhileAWriteCompletes", true, 4},
};

INSTANTIATE_TEST_SUITE_P(Holds, WorkerHeldTest, ::testing::ValuesIn(kWorkerHeldCases),
                         [](const ::testing::TestParamInfo<WorkerHeldCase>& info) { return info.param.pszName; });

TEST_F(NetworkSessionTest, LargeMessagesFromThreadsThatEndAtOnceArriveWhole)
{
    const unsigned int kMessages = 8;
    Connect();
    std::vector<LargeMessageSender> vecSenders(kMessages);
    {
        testsupport::BurstReader reader(m_peer);
        std::vector<HANDLE> vecThreads;
        for (unsigned int n = 0; n < kMessages; ++n)
        {
            vecSenders[n] = LargeMessageSender{&m_session, 100 + n, false};
            vecThreads.push_back(CreateThread(NULL, 0, &SendLargeMessage, &vecSenders[n], 0, NULL));
            ASSERT_NE(nullptr, vecThreads.back());
        }
        ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(kMessages, vecThreads.data(), TRUE, 300000));
        for (HANDLE hThread : vecThreads)
            CloseHandle(hThread);
    }
    for (const LargeMessageSender& sender : vecSenders)
        EXPECT_TRUE(sender.bSent) << "message " << sender.nNumber;

    const Bytes received = PeerBytes(kMessages * kLargeMessageLength);
    ASSERT_EQ(kMessages * kLargeMessageLength, received.size());
    std::vector<bool> vecSeen(kMessages, false);
    for (size_t nOffset = 0; nOffset < received.size(); nOffset += kLargeMessageLength)
    {
        const unsigned int nNumber = (static_cast<unsigned int>(received[nOffset + 10]) << 24) |
                                     (static_cast<unsigned int>(received[nOffset + 11]) << 16) |
                                     (static_cast<unsigned int>(received[nOffset + 12]) << 8) | received[nOffset + 13];
        ASSERT_TRUE(nNumber >= 100 && nNumber < 100 + kMessages) << "out of step at byte " << nOffset;
        ASSERT_FALSE(vecSeen[nNumber - 100]) << "message " << nNumber << " twice";
        vecSeen[nNumber - 100] = true;
        const Bytes expected = Concat({{0x00, 0x0F, 0xFF, 0xFD, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00,
                                        static_cast<unsigned char>(nNumber >> 24), static_cast<unsigned char>(nNumber >> 16),
                                        static_cast<unsigned char>(nNumber >> 8), static_cast<unsigned char>(nNumber),
                                        0x23, 0x0F, 0xFF, 0xEF},
                                       LargeItemData(nNumber)});
        ASSERT_TRUE(expected == Slice(received, nOffset, nOffset + kLargeMessageLength))
            << "message " << nNumber << " arrived cut or mixed";
    }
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
