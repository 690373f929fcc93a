// The active network session against a real loopback peer: frames whole,
// split and packed into chunks, bad lengths, the T8 timeout and the ticks.
#include "SessionTestHelpers.h"

#include <string>

using namespace qHSMS;
using namespace hsmstest;

namespace
{
const char kGreaterThan10[] = "Invalid HSMS message data. Total length should greater than 10. Total length:";
const char kLessThan256MB[] =
    "Invalid HSMS message data. Total length should less than 0x10000000 (256MB). Total length:";

// Long enough for the client to take the bytes sent before as a chunk of
// their own.
const DWORD kChunkGap = 60;

Bytes Slice(const Bytes& bytes, size_t nBegin, size_t nEnd)
{
    return Bytes(bytes.begin() + nBegin, bytes.begin() + nEnd);
}

// Frames of different sizes, told apart by their contents.
Bytes Frame(size_t nTextLength, unsigned char chFill)
{
    return DataFrame(Repeat(chFill, nTextLength));
}

// Sends each chunk on its own, a pause apart.
void SendChunks(testsupport::LoopbackPeer& peer, const std::vector<Bytes>& chunks)
{
    for (size_t i = 0; i < chunks.size(); ++i)
    {
        if (i != 0)
            Sleep(kChunkGap);
        ASSERT_TRUE(peer.Send(chunks[i].data(), chunks[i].size()));
    }
}

typedef SessionFixture NetworkSessionTest;

TEST_F(NetworkSessionTest, FramesArriveWholeWhateverTheChunks)
{
    const Bytes a = Frame(0, 0);       // header only: MessageLength 10
    const Bytes b = Frame(20, 0xB0);
    const Bytes c = Frame(3000, 0xC0);
    const Bytes bc = Concat({b, c});
    struct Case
    {
        std::string strName;
        std::vector<Bytes> chunks;
        std::vector<Bytes> frames;
    };
    std::vector<Case> cases = {
        {"one frame per chunk", {a, b, c}, {a, b, c}},
        {"three frames in one chunk", {Concat({a, b, c})}, {a, b, c}},
        {"a frame byte by byte over its first 16 bytes",
         {Slice(b, 0, 1), Slice(b, 1, 2), Slice(b, 2, 3), Slice(b, 3, 4), Slice(b, 4, 13), Slice(b, 13, 14),
          Slice(b, 14, 15), Slice(b, 15, 16), Slice(b, 16, b.size())},
         {b}},
        {"the end of one frame with two more", {Slice(c, 0, 100), Concat({Slice(c, 100, c.size()), a, b})}, {c, a, b}},
        {"a header-only frame split in its header", {Slice(a, 0, 7), Slice(a, 7, 14)}, {a}},
    };
    // Every split point in the length field and the header, and some in the
    // body, with the next frame behind the rest.
    for (size_t nSplit : {1, 2, 3, 4, 5, 9, 13, 14, 15, 33})
        cases.push_back({"split at " + std::to_string(nSplit),
                         {Slice(bc, 0, nSplit), Slice(bc, nSplit, bc.size())},
                         {b, c}});

    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.strName);
        testsupport::LoopbackPeer peer;
        RecordingSession session;
        ASSERT_TRUE(session.Open(CONNECTION_MODE_ACTIVE, peer.Port(), "127.0.0.1"));
        ASSERT_TRUE(peer.Accept());
        SendChunks(peer, test.chunks);
        ASSERT_TRUE(session.WaitForCount(SLOT_RECEIVE, test.frames.size()));
        Sleep(kChunkGap);
        EXPECT_EQ(test.frames, session.Frames());
        EXPECT_EQ(0u, session.CountOf(SLOT_ERROR));
        EXPECT_EQ(0, session.GetErrorCode());
    }
}

struct LengthCase
{
    unsigned int nDeclared;
    std::string strText;
};

TEST_F(NetworkSessionTest, BadLengthsAreReportedAndTheRestOfTheChunkDropped)
{
    const LengthCase cases[] = {
        {9, std::string(kGreaterThan10) + "9"},
        {0, std::string(kGreaterThan10) + "0"},
        {0x10000001, std::string(kLessThan256MB) + "268435457"},
        // Never allocated: the length is checked first.
        {0xFFFFFFF0u, std::string(kLessThan256MB) + "-16"},
    };
    const Bytes good = Frame(5, 0x11);
    Connect();
    size_t nErrors = 0;
    size_t nFrames = 0;
    for (const LengthCase& c : cases)
    {
        SCOPED_TRACE(c.strText);
        const Bytes bad = DataFrame(Repeat(0x22, 30), c.nDeclared);

        // A good frame, then the bad one and another good one in the same
        // chunk: the first is delivered, the report follows, the rest is gone.
        const Bytes chunk = Concat({good, bad, good});
        ASSERT_TRUE(m_peer.Send(chunk.data(), chunk.size()));
        ASSERT_TRUE(m_session.WaitForCount(SLOT_ERROR, ++nErrors));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return m_session.GetErrorCode() == HSMS_ERROR_INVALID_DATA; }));
        ++nFrames;
        SlotEvent error = m_session.EventsOf(SLOT_ERROR).back();
        EXPECT_EQ(c.strText, error.strText);
        EXPECT_EQ(0, error.nSockID);
        // The bytes reported lie within the chunk and start with the bad frame.
        EXPECT_EQ(chunk.size() - good.size(), error.nLength);
        EXPECT_EQ(Slice(bad, 0, 14), Slice(error.data, 0, 14));
        const std::vector<SlotEvent> events = m_session.Events();
        EXPECT_EQ(SLOT_RECEIVE, events[events.size() - 2].kind) << "the good frame comes before the report";

        // The same length completed only across chunks: reported, the
        // pending bytes dropped, and the next chunk starts a new frame.
        m_session.SetErrorCode(0);
        SendChunks(m_peer, {Slice(bad, 0, 3), Slice(bad, 3, 14)});
        ASSERT_TRUE(m_session.WaitForCount(SLOT_ERROR, ++nErrors));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return m_session.GetErrorCode() == HSMS_ERROR_INVALID_DATA; }));
        error = m_session.EventsOf(SLOT_ERROR).back();
        EXPECT_EQ(c.strText, error.strText);
        EXPECT_EQ(Slice(bad, 0, 14), error.data);
        Sleep(kChunkGap);
        ASSERT_TRUE(m_peer.Send(good.data(), good.size()));
        ASSERT_TRUE(m_session.WaitForCount(SLOT_RECEIVE, ++nFrames));
        EXPECT_EQ(good, m_session.Frames().back());
        EXPECT_EQ(nErrors, m_session.CountOf(SLOT_ERROR));
    }
}

TEST_F(NetworkSessionTest, AStalledFrameIsDroppedAfterT8)
{
    ASSERT_TRUE(m_session.SetTimeouts(45, 10, 5, 10, 1));
    Connect();
    const Bytes frame = Frame(40, 0x33);
    ASSERT_TRUE(m_peer.Send(frame.data(), 5));
    ASSERT_TRUE(m_session.WaitForCount(SLOT_ERROR, 1, 5000));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return m_session.GetErrorCode() == HSMS_ERROR_T8_TIMEOUT; }));
    SlotEvent error = m_session.EventsOf(SLOT_ERROR).front();
    EXPECT_EQ("Timeout occurred. T8 network inter character timeout. Pending buffer size:5 , Required size:14",
              error.strText);
    EXPECT_EQ(Slice(frame, 0, 5), error.data);
    EXPECT_EQ(0, error.nSockID);

    // The next chunk starts a new frame.
    ASSERT_TRUE(m_peer.Send(frame.data(), frame.size()));
    ASSERT_TRUE(m_session.WaitForCount(SLOT_RECEIVE, 1));
    EXPECT_EQ(frame, m_session.Frames().front());

    // Once its length is known, the whole frame is waited for; a length of
    // 0x10000000 is accepted.
    const Bytes huge = DataFrame(Bytes(), 0x10000000);
    const Bytes start = Concat({huge, Repeat(0x44, 100)});
    ASSERT_TRUE(m_peer.Send(start.data(), start.size()));
    ASSERT_TRUE(m_session.WaitForCount(SLOT_ERROR, 2, 5000));
    error = m_session.EventsOf(SLOT_ERROR).back();
    EXPECT_EQ("Timeout occurred. T8 network inter character timeout. Pending buffer size:114 , Required size:268435460",
              error.strText);
    EXPECT_EQ(114u, error.nLength);
    EXPECT_EQ(1u, m_session.CountOf(SLOT_RECEIVE));
}

TEST_F(NetworkSessionTest, EveryPieceRestartsTheT8Clock)
{
    ASSERT_TRUE(m_session.SetTimeouts(45, 10, 5, 10, 2));
    Connect();
    const Bytes frame = Frame(40, 0x55);
    // Six pieces a second apart: each gap stays well under T8 (2 s), the five
    // together are more than twice as long, so a clock that only started with
    // the first byte would expire.
    for (size_t nOffset = 0; nOffset < frame.size(); nOffset += 10)
    {
        if (nOffset != 0)
            Sleep(1000);
        const size_t nEnd = std::min(frame.size(), nOffset + 10);
        ASSERT_TRUE(m_peer.Send(frame.data() + nOffset, nEnd - nOffset));
    }
    ASSERT_TRUE(m_session.WaitForCount(SLOT_RECEIVE, 1));
    EXPECT_EQ(frame, m_session.Frames().front());
    EXPECT_EQ(0u, m_session.CountOf(SLOT_ERROR));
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
}
