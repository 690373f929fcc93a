// The byte stream of the queued client is never cut, reordered or duplicated:
// writes handed over by threads that end at once, while the peer reads in
// bursts so that writes pend, arrive whole, once and in the order their sends
// returned; a write that the system completes short, or refuses to start,
// ends the connection, and every buffer is given back once; so does a receive
// that the system refuses.
#include "ClientRecorder.h"
#include "RefusedOperations.h"
#include "SendTickets.h"
#include "ShortWrites.h"

#include "support/BurstReader.h"

#include "Socket/OverlappedIo.h"
#include "Utility/qUtility.h"

#include <string>
#include <vector>

using namespace sockettest;
using testsupport::LoopbackPeer;

namespace
{
// A queued client whose test waits for the state it needs: connected.
class ConnectedClient : public qSocket::CqClientQueue
{
public:
    ConnectedClient()
        : m_hConnected(CreateEventW(NULL, TRUE, FALSE, NULL))
    {
    }
    ~ConnectedClient()
    {
        Stop();
        CloseHandle(m_hConnected);
    }
    bool WaitConnected()
    {
        return WaitForSingleObject(m_hConnected, testsupport::kGenerousWaitMilliseconds) == WAIT_OBJECT_0;
    }

protected:
    void OnConnect() override
    {
        CqClientQueue::OnConnect();
        SetEvent(m_hConnected);
    }

private:
    HANDLE m_hConnected;
};

// A numbered frame: a 4-byte big-endian length of what follows, the 4-byte
// number, and filler bytes that depend on the number and the position, so
// that a cut, a shift or a mix-up shows.
std::string NumberedFrame(unsigned int nNumber, size_t nBodyLength)
{
    std::string strFrame(8 + nBodyLength, '\0');
    const unsigned int nFollowing = static_cast<unsigned int>(4 + nBodyLength);
    for (int i = 0; i < 4; ++i)
    {
        strFrame[static_cast<size_t>(i)] = static_cast<char>(nFollowing >> (24 - 8 * i));
        strFrame[static_cast<size_t>(4 + i)] = static_cast<char>(nNumber >> (24 - 8 * i));
    }
    for (size_t i = 0; i < nBodyLength; ++i)
        strFrame[8 + i] = static_cast<char>((nNumber * 7 + i) & 0xFF);
    return strFrame;
}

const unsigned int kFrames = 1000;
// Senders alive at one time; each ends right after its send.
const LONG kSendersAtOnce = 48;

struct SendOrderState
{
    qSocket::CqClientQueue* pClient;
    CRITICAL_SECTION csFrame;  // both pieces of a frame go out together
    HANDLE hSlots;             // limits the senders alive at one time
    SendTickets tickets{kFrames};
    volatile LONG nRefused;
};

struct SenderArgument
{
    SendOrderState* pState;
    unsigned int nNumber;
};

DWORD WINAPI OneFrameSender(LPVOID pParam)
{
    SenderArgument* pArgument = static_cast<SenderArgument*>(pParam);
    SendOrderState* pState = pArgument->pState;
    const unsigned int nNumber = pArgument->nNumber;
    delete pArgument;

    pState->tickets.Starting(nNumber);
    const std::string strFrame = NumberedFrame(nNumber, 100 + (nNumber * 37) % 1100);
    const size_t nCut = 1 + (nNumber * 131) % (strFrame.size() - 1);
    EnterCriticalSection(&pState->csFrame);
    const bool bSent = pState->pClient->Send(strFrame.data(), static_cast<unsigned int>(nCut), NULL) &&
                       pState->pClient->Send(strFrame.data() + nCut,
                                             static_cast<unsigned int>(strFrame.size() - nCut), NULL);
    pState->tickets.Returned(nNumber);
    LeaveCriticalSection(&pState->csFrame);
    if (!bSent)
        InterlockedIncrement(&pState->nRefused);
    ReleaseSemaphore(pState->hSlots, 1, NULL);
    return 0;  // the thread ends while its writes may still pend
}

TEST(ClientWriteOrderTest, FramesFromThreadsThatEndAtOnceArriveWholeOnceAndInOrder)
{
    testsupport::AssertionRecorder assertions;
    LoopbackPeer peer(4096);
    ASSERT_TRUE(peer.IsListening());
    ConnectedClient client;
    ASSERT_EQ(1, client.Initialize("127.0.0.1", peer.Port()));
    ASSERT_EQ(1, client.Start());
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(client.WaitConnected());

    SendOrderState state;
    state.pClient = &client;
    InitializeCriticalSection(&state.csFrame);
    state.hSlots = CreateSemaphoreW(NULL, kSendersAtOnce, kSendersAtOnce, NULL);
    state.nRefused = 0;

    size_t nExpectedBytes = 0;
    {
        testsupport::BurstReader reader(peer);
        for (unsigned int n = 0; n < kFrames; ++n)
        {
            nExpectedBytes += NumberedFrame(n, 100 + (n * 37) % 1100).size();
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(state.hSlots, 120000));
            SenderArgument* pArgument = new SenderArgument{&state, n};
            HANDLE hThread = CreateThread(NULL, 0x10000, &OneFrameSender, pArgument,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
            ASSERT_NE(nullptr, hThread);
            CloseHandle(hThread);
        }
        for (LONG i = 0; i < kSendersAtOnce; ++i)
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(state.hSlots, 120000));
    }
    EXPECT_EQ(0, state.nRefused);
    ASSERT_TRUE(peer.WaitForBytes(nExpectedBytes, 120000))
        << "the peer has " << peer.ReceivedCount() << " of " << nExpectedBytes << " bytes";

    // Every frame whole and once, in an order that keeps every send that
    // returned before another frame's thread started ahead of that frame.
    const std::string strReceived = peer.Received();
    EXPECT_EQ(nExpectedBytes, strReceived.size()) << "bytes beyond the frames arrived";
    std::vector<unsigned int> vecArrival;
    std::vector<int> vecPosition(kFrames, -1);
    size_t nOffset = 0;
    while (nOffset + 8 <= strReceived.size())
    {
        const unsigned int nFollowing = ReadBigEndian(strReceived, nOffset);
        const unsigned int nNumber = ReadBigEndian(strReceived, nOffset + 4);
        ASSERT_LT(nNumber, kFrames) << "out of step after " << vecArrival.size() << " frames";
        ASSERT_EQ(NumberedFrame(nNumber, nFollowing - 4), strReceived.substr(nOffset, 4 + nFollowing))
            << "frame " << nNumber << " arrived cut or mixed after " << vecArrival.size() << " frames";
        ASSERT_EQ(-1, vecPosition[nNumber]) << "frame " << nNumber << " arrived twice";
        vecPosition[nNumber] = static_cast<int>(vecArrival.size());
        vecArrival.push_back(nNumber);
        nOffset += 4 + nFollowing;
    }
    ASSERT_EQ(kFrames, vecArrival.size());

    state.tickets.ExpectNoFrameOvertookAReturnedSend(vecPosition);

    CloseHandle(state.hSlots);
    DeleteCriticalSection(&state.csFrame);
    EXPECT_TRUE(assertions.Take().empty());
}

class ShortWriteTest : public ClientFixture<QueueRecorder>,
                       public ::testing::WithParamInterface<shortwrites::ReportCase>
{
protected:
    void TearDown() override
    {
        shortwrites::StopReportingShort();
        ClientFixture<QueueRecorder>::TearDown();
    }
};

TEST_P(ShortWriteTest, EndsTheConnectionAndEveryBufferIsFreedOnce)
{
    shortwrites::ReportShort(GetParam().bNothingSent);
    Connect();

    const shortwrites::SentBuffers sent = shortwrites::SendAroundTheShortWrite([&](char* pBuffer, int nLength) {
        return m_client.SendBuffer(pBuffer, static_cast<unsigned int>(nLength), NULL);
    });
    const std::vector<char*>& vecBuffers = sent.accepted;
    ASSERT_GE(vecBuffers.size(), 3u);
    ASSERT_TRUE(m_client.WaitForCount(EVENT_CLOSE, 1)) << "the short write must end the connection";
    m_client.Stop();
    EXPECT_TRUE(bufferledger::WaitUntilFreed(vecBuffers));
    EXPECT_EQ(vecBuffers.size(), bufferledger::FreedCount());
    EXPECT_EQ(0u, bufferledger::DoubleFreeCount());
    for (char* pBuffer : sent.refused)
        delete[] pBuffer;
    for (const Event& event : m_client.EventsOf(EVENT_SEND))
        if (event.pBuffer == vecBuffers[2])
        {
            EXPECT_EQ(0, event.bCompleted) << "the short write is not reported as sent";
        }

    shortwrites::ExpectOnlyTheEmptyWriteAssertion(m_assertions.Take(), GetParam().bNothingSent,
                                                  "Source\\Socket\\ImplForSocketClient");
}

INSTANTIATE_TEST_SUITE_P(Reports, ShortWriteTest, shortwrites::Cases(), shortwrites::CaseName);

class ClientRefusedOperationTest : public ClientFixture<QueueRecorder>,
                                   public ::testing::WithParamInterface<refusedops::RefusalCase>
{
protected:
    void TearDown() override
    {
        refusedops::StopRefusing();
        ClientFixture<QueueRecorder>::TearDown();
    }

    // Each buffer the client took comes back through OnSend exactly once,
    // and only the one that went out counts as sent; all are freed (never
    // twice: the fixture checks that).
    void ExpectEachGivenBackOnce(const std::vector<char*>& vecAccepted, const char* pSent)
    {
        EXPECT_TRUE(bufferledger::WaitUntilFreed(vecAccepted));
        const std::vector<Event> sends = m_client.EventsOf(EVENT_SEND);
        EXPECT_EQ(vecAccepted.size(), sends.size());
        for (char* pBuffer : vecAccepted)
        {
            size_t nReports = 0;
            for (const Event& event : sends)
                if (event.pBuffer == pBuffer)
                {
                    ++nReports;
                    EXPECT_EQ(pBuffer == pSent ? 1 : 0, event.bCompleted);
                }
            EXPECT_EQ(1u, nReports);
            EXPECT_FALSE(bufferledger::IsLive(pBuffer));
        }
    }
};

TEST_P(ClientRefusedOperationTest, ARefusedWriteEndsTheConnectionAndNothingBehindItIsSent)
{
    refusedops::RefuseWrites(GetParam().nError);
    Connect();

    std::vector<char*> vecAccepted;
    char* pFirst = bufferledger::NewBuffer(100, 'a');
    ASSERT_TRUE(m_client.SendBuffer(pFirst, 100, NULL));
    vecAccepted.push_back(pFirst);
    ASSERT_TRUE(m_peer.WaitForBytes(100));
    // Its completion, not only its bytes: on a loaded machine the bytes were
    // seen at the peer before the worker had taken the completion, and a close
    // that comes first rightly reports the write as not known to be sent.
    ASSERT_TRUE(m_client.WaitForCount(EVENT_SEND, 1));

    // Taken, then refused by the system when the worker issues it.
    char* pRefused = bufferledger::NewBuffer(refusedops::kRefusedLength, 'r');
    ASSERT_TRUE(m_client.SendBuffer(pRefused, refusedops::kRefusedLength, NULL));
    vecAccepted.push_back(pRefused);
    ASSERT_TRUE(WaitUntil([] { return refusedops::RefusedCount() == 1; }));

    // A record behind the refused one: taken only while the connection was
    // not yet seen lost, and then given back, never sent.
    char* pBehind = bufferledger::NewBuffer(300, 'c');
    char* pSentBuffer = NULL;
    if (m_client.SendBuffer(pBehind, 300, &pSentBuffer))
        vecAccepted.push_back(pBehind);
    else if (pSentBuffer == NULL)
        delete[] pBehind;

    EXPECT_TRUE(m_client.WaitForCount(EVENT_CLOSE, 1)) << "the refused write must end the connection";
    EXPECT_TRUE(m_peer.WaitForClientClose());
    EXPECT_EQ(std::string(100, 'a'), m_peer.Received()) << "bytes behind the refused write reached the peer";
    m_client.Stop();
    EXPECT_EQ(1u, m_client.CountOf(EVENT_CLOSE));
    ExpectEachGivenBackOnce(vecAccepted, pFirst);
}

TEST_P(ClientRefusedOperationTest, ARefusedReceiveEndsTheConnection)
{
    Connect();
    // The receive posted right after OnConnect, or the one after "hello".
    refusedops::RefuseNextReceive(GetParam().nError, INVALID_SOCKET);
    ASSERT_TRUE(m_peer.Send("hello"));

    ASSERT_TRUE(m_client.WaitForCount(EVENT_CLOSE, 1)) << "a client that cannot receive must end the connection";
    EXPECT_TRUE(m_peer.WaitForClientClose());
    EXPECT_EQ(1, refusedops::RefusedCount());
    const std::string strReceived = m_client.Received();
    EXPECT_TRUE(strReceived.empty() || strReceived == "hello") << strReceived;

    // The next connection hears its peer again.
    m_client.Stop();
    EXPECT_EQ(1u, m_client.CountOf(EVENT_CLOSE));
    ASSERT_EQ(1, m_client.Initialize("127.0.0.1", m_peer.Port()));
    ASSERT_EQ(1, m_client.Start());
    ASSERT_TRUE(m_peer.Accept());
    ASSERT_TRUE(m_peer.Send("again"));
    EXPECT_TRUE(WaitUntil([&] { return m_client.Received() == strReceived + "again"; }));
}

INSTANTIATE_TEST_SUITE_P(Refusals, ClientRefusedOperationTest, refusedops::Cases(), refusedops::CaseName);

// A write longer than 32 KB goes to the system as consecutive WSASends of
// 32 KB pieces. One after the first that fails, refused as it is issued or
// reported short, leaves a gap that no later byte may close over: the
// connection ends there, nothing behind the failed piece is issued, and the
// write's buffer is handed back (as not sent) and freed, once.
class LongWriteCutTest : public ClientFixture<QueueRecorder>
{
public:
    // Where the bytes read part from those expected: a message that does not
    // print tens of kilobytes.
    static std::string Mismatch(const std::string& strExpected, const std::string& strRead)
    {
        size_t nAt = 0;
        while (nAt < strExpected.size() && nAt < strRead.size() && strExpected[nAt] == strRead[nAt])
            ++nAt;
        return "expected " + std::to_string(strExpected.size()) + " bytes, read " + std::to_string(strRead.size()) +
               ", the first difference at " + std::to_string(nAt);
    }

protected:
    void TearDown() override
    {
        refusedops::StopRefusing();
        shortwrites::StopReportingShort();
        ClientFixture<QueueRecorder>::TearDown();
    }
};

TEST_F(LongWriteCutTest, APieceAfterTheFirstThatFailsEndsTheConnectionAndNothingBehindItIsSent)
{
    const unsigned int kPiece = qSocket::overlapped::kWritePieceBytes;
    enum Failure
    {
        REFUSED_AT_ISSUE,
        REPORTED_SHORT,
    };
    struct Case
    {
        const char* pszName;
        Failure failure;
        bool bNothingSent;  // a short report: empty, else one byte short
    } cases[] = {
        {"the last piece refused at issue", REFUSED_AT_ISSUE, false},
        {"the last piece reported empty", REPORTED_SHORT, true},
        {"the last piece reported one byte short", REPORTED_SHORT, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        const size_t nConnects = m_client.CountOf(EVENT_CONNECT);
        const size_t nCloses = m_client.CountOf(EVENT_CLOSE);
        const size_t nEvents = m_client.Events().size();
        ASSERT_EQ(1, m_client.Initialize("127.0.0.1", m_peer.Port()));
        ASSERT_EQ(1, m_client.Start());
        ASSERT_TRUE(m_peer.Accept());
        ASSERT_TRUE(m_client.WaitForCount(EVENT_CONNECT, nConnects + 1));

        // Two whole pieces and a last one of the length the hook fails; bytes
        // that differ by position, so that a cut or a shift shows.
        const unsigned int nLastPiece =
            c.failure == REFUSED_AT_ISSUE ? refusedops::kRefusedLength : shortwrites::kShortLength;
        const unsigned int nLength = 2 * kPiece + nLastPiece;
        char* pLong = bufferledger::NewBuffer(nLength);
        for (unsigned int i = 0; i < nLength; ++i)
            pLong[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        const std::string strLong(pLong, nLength);
        char* pLater = bufferledger::NewBuffer(300, 'z');
        HANDLE hRelease = CreateEventW(NULL, TRUE, FALSE, NULL);

        if (c.failure == REFUSED_AT_ISSUE)
        {
            // The refusal holds the worker until the peer has read the two
            // pieces before it: the close then finds nothing of the write
            // still on its way, and the peer's bytes are exactly those.
            refusedops::RefuseWrites(WSAENOBUFS);
            refusedops::HoldRefusalsUntil(hRelease);
            ASSERT_TRUE(m_client.SendBuffer(pLong, nLength, NULL));
            // Taken before the refusal: it waits behind the long write.
            ASSERT_TRUE(m_client.SendBuffer(pLater, 300, NULL));
            const bool bHeld = WaitUntil([] { return refusedops::HeldCount() == 1; });
            const bool bRead = bHeld && m_peer.WaitForBytes(2 * kPiece);
            SetEvent(hRelease);
            ASSERT_TRUE(bHeld) << "the last piece was not issued";
            ASSERT_TRUE(bRead) << "the first two pieces did not arrive";
        }
        else
        {
            shortwrites::ReportShort(c.bNothingSent);
            ASSERT_TRUE(m_client.SendBuffer(pLong, nLength, NULL));
        }

        ASSERT_TRUE(m_client.WaitForCount(EVENT_CLOSE, nCloses + 1)) << "the failed piece must end the connection";
        ASSERT_TRUE(m_peer.WaitForClientClose());
        CloseHandle(hRelease);
        refusedops::StopRefusing();
        shortwrites::StopReportingShort();

        // What the peer read is the long write's start: exactly its first
        // two pieces when the last was refused; when it was reported short,
        // its bytes went out all the same, but nothing after them.
        const std::string strReceived = m_peer.Received();
        const std::string strExpected =
            c.failure == REFUSED_AT_ISSUE ? strLong.substr(0, 2 * kPiece) : strLong.substr(0, strReceived.size());
        EXPECT_TRUE(strExpected == strReceived) << Mismatch(strExpected, strReceived);

        // A send after the close is refused and stays the caller's.
        if (c.failure == REPORTED_SHORT)
        {
            char* pSent = pLater;
            EXPECT_FALSE(m_client.SendBuffer(pLater, 300, &pSent));
            EXPECT_EQ(nullptr, pSent);
            delete[] pLater;
        }

        // Every buffer the client took is handed back once, as not sent, and
        // freed once.
        std::vector<char*> vecTaken = {pLong};
        if (c.failure == REFUSED_AT_ISSUE)
            vecTaken.push_back(pLater);
        const std::vector<Event> events = m_client.Events();
        for (char* pBuffer : vecTaken)
        {
            size_t nReports = 0;
            for (size_t i = nEvents; i < events.size(); ++i)
                if (events[i].kind == EVENT_SEND && events[i].pBuffer == pBuffer)
                {
                    ++nReports;
                    EXPECT_EQ(0, events[i].bCompleted) << "a write with a failed piece was reported as sent";
                }
            EXPECT_EQ(1u, nReports);
        }
        m_client.Stop();
        EXPECT_TRUE(bufferledger::WaitUntilNoneLive());
        EXPECT_EQ(0u, bufferledger::DoubleFreeCount());
        const bool bEmptyReport = c.failure == REPORTED_SHORT && c.bNothingSent;
        shortwrites::ExpectOnlyTheEmptyWriteAssertion(m_assertions.Take(), bEmptyReport,
                                                      "Source\\Socket\\ImplForSocketClient");
    }
}
}
