// Frame reassembly as plain byte logic: chunks in, whole frames and reports
// out, with the clock given by the test. Every chunk is fed from memory that
// ends at an inaccessible page, so a read past a chunk faults at once.
#include "HSMS/FrameReassembly.h"
#include "HSMS/qHSMS.h"

#include "StoreTestHelpers.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

using namespace qHSMS;
using hsmstest::Bytes;
using hsmstest::Concat;
using hsmstest::DataFrame;
using hsmstest::Frame;
using hsmstest::GuardedBuffer;
using hsmstest::Repeat;
using hsmstest::Slice;

namespace
{
const char kGreaterThan10[] = "Invalid HSMS message data. Total length should greater than 10. Total length:";
const char kLessThan256MB[] =
    "Invalid HSMS message data. Total length should less than 0x10000000 (256MB). Total length:";
const char kOutOfMemory[] = "Invalid HSMS message data. Out of memory for the message. Total length:";

std::string T8Text(unsigned int nReceived, unsigned int nRequired)
{
    return "Timeout occurred. T8 network inter character timeout. Pending buffer size:" + std::to_string(nReceived) +
           " , Required size:" + std::to_string(nRequired);
}

struct Report
{
    int iErrorCode;
    std::string strText;  // formatted
    Bytes data;
    const char* pData;
};

// Records what comes out, in order, and can refuse frame buffers.
class RecordingSink : public IFrameSink
{
public:
    void OnFrame(char* pFrame, unsigned int nLength) override
    {
        frames.push_back(Bytes(pFrame, pFrame + nLength));
        framePointers.push_back(pFrame);
        order.push_back('F');
        if (onFrame)
            onFrame();
    }
    void OnFrameError(const FrameError& error) override
    {
        char szText[512];
        if (error.nValueCount == 1)
            _snprintf_s(szText, sizeof(szText), _TRUNCATE, error.pszFormat, error.nValues[0]);
        else
            _snprintf_s(szText, sizeof(szText), _TRUNCATE, error.pszFormat, error.nValues[0], error.nValues[1]);
        reports.push_back(Report{error.iErrorCode, szText, Bytes(error.pData, error.pData + error.nLength),
                                 error.pData});
        order.push_back('E');
    }
    char* AllocateFrameBuffer(unsigned int nSize) override
    {
        allocations.push_back(nSize);
        return bRefuseAllocations ? NULL : IFrameSink::AllocateFrameBuffer(nSize);
    }

    std::vector<Bytes> frames;
    std::vector<const char*> framePointers;
    std::vector<Report> reports;
    std::string order;
    std::vector<unsigned int> allocations;
    bool bRefuseAllocations = false;
    std::function<void()> onFrame;
};

::testing::AssertionResult IsIdle(const PendingBufferInfo& pending)
{
    if (pending.pBuffer == NULL && pending.nRequiredSize == 0 && pending.nReceivedSize == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pending: " << pending.nReceivedSize << " of " << pending.nRequiredSize;
}

// The invariants that hold between calls whatever was fed.
::testing::AssertionResult IsConsistent(const PendingBufferInfo& pending)
{
    if (pending.pBuffer == NULL)
        return IsIdle(pending);
    if (pending.nReceivedSize < pending.nRequiredSize)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a complete frame left pending: " << pending.nReceivedSize << " of "
                                         << pending.nRequiredSize;
}

// A reassembler and its sink, fed from guarded memory at a clock the test
// sets.
class FrameReassemblyTest : public ::testing::Test
{
protected:
    // Feeds one chunk; returns where it lay.
    const char* Feed(const Bytes& chunk)
    {
        char* p = const_cast<char*>(m_guard.Place(chunk));
        m_pending.Feed(p, static_cast<unsigned int>(chunk.size()), m_dNow, m_sink);
        EXPECT_TRUE(IsConsistent(m_pending));
        return p;
    }
    void FeedAll(const std::vector<Bytes>& chunks)
    {
        for (const Bytes& chunk : chunks)
            Feed(chunk);
    }
    bool CheckT8(unsigned int nT8Seconds) { return m_pending.CheckT8(nT8Seconds, m_dNow, m_sink); }

    GuardedBuffer m_guard{0x10000};
    PendingBufferInfo m_pending;
    RecordingSink m_sink;
    double m_dNow = 1000.0;
};

TEST_F(FrameReassemblyTest, FramesWhollyInAChunkGoOutInPlaceInOrder)
{
    const Bytes a = Frame(0, 0);  // header only: MessageLength 10
    const Bytes b = Frame(20, 0xB0);
    const Bytes c = Frame(3000, 0xC0);

    const char* p = Feed(b);
    ASSERT_EQ(std::vector<Bytes>{b}, m_sink.frames);
    EXPECT_EQ(p, m_sink.framePointers[0]) << "the chunk's own pointer, no copy";
    EXPECT_TRUE(IsIdle(m_pending));

    p = Feed(Concat({a, b, c}));
    EXPECT_EQ((std::vector<Bytes>{b, a, b, c}), m_sink.frames);
    ASSERT_EQ(4u, m_sink.framePointers.size());
    EXPECT_EQ(p, m_sink.framePointers[1]);
    EXPECT_EQ(p + a.size(), m_sink.framePointers[2]);
    EXPECT_EQ(p + a.size() + b.size(), m_sink.framePointers[3]);

    // An empty chunk starts nothing.
    Feed(Bytes());
    EXPECT_TRUE(IsIdle(m_pending));
    EXPECT_TRUE(m_sink.reports.empty());
    EXPECT_TRUE(m_sink.allocations.empty()) << "nothing pending, nothing allocated";
}

// Three frames, one of them header-only, cut in two at every byte and in
// three at every pair of bytes: the frames come out whole, once each.
TEST_F(FrameReassemblyTest, EverySplitDeliversTheSameFrames)
{
    const Bytes a = Frame(0, 0xA0);
    const Bytes b = Frame(20, 0xB0);
    const Bytes c = Frame(300, 0xC0);
    const Bytes stream = Concat({a, b, c});
    const std::vector<Bytes> expected = {a, b, c};

    for (size_t nSplit = 1; nSplit < stream.size(); ++nSplit)
    {
        SCOPED_TRACE("split at " + std::to_string(nSplit));
        RecordingSink sink;
        PendingBufferInfo pending;
        for (const Bytes& piece : {Slice(stream, 0, nSplit), Slice(stream, nSplit, stream.size())})
            pending.Feed(const_cast<char*>(m_guard.Place(piece)), static_cast<unsigned int>(piece.size()), 0, sink);
        ASSERT_EQ(expected, sink.frames);
        ASSERT_TRUE(sink.reports.empty());
        ASSERT_TRUE(IsIdle(pending));
    }

    const Bytes ab = Concat({a, b});
    for (size_t nFirst = 1; nFirst < ab.size(); ++nFirst)
        for (size_t nSecond = nFirst + 1; nSecond < ab.size(); ++nSecond)
        {
            SCOPED_TRACE("split at " + std::to_string(nFirst) + " and " + std::to_string(nSecond));
            RecordingSink sink;
            PendingBufferInfo pending;
            for (const Bytes& piece :
                 {Slice(ab, 0, nFirst), Slice(ab, nFirst, nSecond), Slice(ab, nSecond, ab.size())})
            {
                pending.Feed(const_cast<char*>(m_guard.Place(piece)), static_cast<unsigned int>(piece.size()), 0,
                             sink);
                ASSERT_TRUE(IsConsistent(pending));
            }
            ASSERT_EQ((std::vector<Bytes>{a, b}), sink.frames);
            ASSERT_TRUE(sink.reports.empty());
            ASSERT_TRUE(IsIdle(pending));
        }
}

TEST_F(FrameReassemblyTest, RandomChunksOverManyFramesFromAFixedSeed)
{
    std::mt19937 random(20240611);
    for (int nRound = 0; nRound < 4; ++nRound)
    {
        SCOPED_TRACE("round " + std::to_string(nRound));
        std::vector<Bytes> frames;
        Bytes stream;
        for (int i = 0; i < 300; ++i)
        {
            // Mostly small frames, some header-only, some longer than a chunk.
            const unsigned int nPick = random() % 10;
            const size_t nText = nPick == 0 ? 0 : nPick < 8 ? random() % 60 : random() % 5000;
            frames.push_back(Frame(nText, static_cast<unsigned char>(i)));
            stream.insert(stream.end(), frames.back().begin(), frames.back().end());
        }
        RecordingSink sink;
        PendingBufferInfo pending;
        // Chunks from 1 byte to a few frames long; rounds differ in their mix.
        const size_t nLongest = nRound % 2 == 0 ? 40 : 9000;
        for (size_t nOffset = 0; nOffset < stream.size();)
        {
            const size_t nChunk = std::min<size_t>(1 + random() % nLongest, stream.size() - nOffset);
            const Bytes piece = Slice(stream, nOffset, nOffset + nChunk);
            pending.Feed(const_cast<char*>(m_guard.Place(piece)), static_cast<unsigned int>(nChunk), 0, sink);
            ASSERT_TRUE(IsConsistent(pending)) << "at " << nOffset;
            nOffset += nChunk;
        }
        EXPECT_TRUE(frames == sink.frames) << sink.frames.size() << " of " << frames.size() << " frames";
        EXPECT_TRUE(sink.reports.empty());
        EXPECT_TRUE(IsIdle(pending));
    }
}

// A frame split after its first 14 bytes is gathered in one buffer of its
// final size, allocated once its length is known.
TEST_F(FrameReassemblyTest, APartialFrameIsHeldAtItsFinalSize)
{
    const Bytes frame = Frame(40, 0x44);  // 54 bytes
    Feed(Slice(frame, 0, 5));
    EXPECT_NE(static_cast<char*>(NULL), m_pending.pBuffer);
    EXPECT_EQ(14u, m_pending.nRequiredSize);
    EXPECT_EQ(5u, m_pending.nReceivedSize);
    EXPECT_TRUE(m_sink.allocations.empty()) << "the length is not known yet";

    Feed(Slice(frame, 5, 20));
    EXPECT_EQ(54u, m_pending.nRequiredSize);
    EXPECT_EQ(20u, m_pending.nReceivedSize);
    EXPECT_EQ(std::vector<unsigned int>{54}, m_sink.allocations);
    EXPECT_EQ(Slice(frame, 0, 20), Bytes(m_pending.pBuffer, m_pending.pBuffer + 20));

    Feed(Slice(frame, 20, frame.size()));
    EXPECT_EQ(std::vector<Bytes>{frame}, m_sink.frames);
    EXPECT_TRUE(IsIdle(m_pending));

    // A frame whose start comes whole but whose body does not is allocated
    // at once.
    Feed(Slice(frame, 0, 30));
    EXPECT_EQ((std::vector<unsigned int>{54, 54}), m_sink.allocations);
    EXPECT_EQ(30u, m_pending.nReceivedSize);
}

struct LengthCase
{
    unsigned int nDeclared;
    std::string strText;
};

TEST_F(FrameReassemblyTest, BadLengthsAreReportedNeverAllocatedAndTheRestOfTheChunkDropped)
{
    const LengthCase cases[] = {
        {9, std::string(kGreaterThan10) + "9"},
        {0, std::string(kGreaterThan10) + "0"},
        {0x10000001, std::string(kLessThan256MB) + "268435457"},
        {0xFFFFFFF0u, std::string(kLessThan256MB) + "-16"},
    };
    const Bytes good = Frame(5, 0x11);
    for (const LengthCase& c : cases)
    {
        SCOPED_TRACE(c.strText);
        const Bytes bad = DataFrame(Repeat(0x22, 30), c.nDeclared);

        // Whole: a good frame, then the bad one and another good one in the
        // same chunk. The first is delivered, the report follows with the
        // bytes not yet used, the rest is gone.
        {
            RecordingSink sink;
            PendingBufferInfo pending;
            const Bytes chunk = Concat({good, bad, good});
            const char* p = m_guard.Place(chunk);
            pending.Feed(const_cast<char*>(p), static_cast<unsigned int>(chunk.size()), 0, sink);
            EXPECT_EQ("FE", sink.order);
            EXPECT_EQ(std::vector<Bytes>{good}, sink.frames);
            ASSERT_EQ(1u, sink.reports.size());
            EXPECT_EQ(c.strText, sink.reports[0].strText);
            EXPECT_EQ(HSMS_ERROR_INVALID_DATA, sink.reports[0].iErrorCode);
            EXPECT_EQ(p + good.size(), sink.reports[0].pData) << "the first byte not yet used";
            EXPECT_EQ(Concat({bad, good}), sink.reports[0].data);
            EXPECT_TRUE(IsIdle(pending));
            EXPECT_TRUE(sink.allocations.empty());
        }

        // Split anywhere in its first 14 bytes: the length shows when they
        // complete. The pending bytes are reported and dropped with the rest
        // of that chunk, and the next chunk starts a new frame.
        for (size_t nSplit = 1; nSplit < 14; ++nSplit)
        {
            SCOPED_TRACE("split at " + std::to_string(nSplit));
            RecordingSink sink;
            PendingBufferInfo pending;
            for (const Bytes& piece : {Slice(bad, 0, nSplit), Concat({Slice(bad, nSplit, bad.size()), good}), good})
                pending.Feed(const_cast<char*>(m_guard.Place(piece)), static_cast<unsigned int>(piece.size()), 0,
                             sink);
            EXPECT_EQ("EF", sink.order);
            ASSERT_EQ(1u, sink.reports.size());
            EXPECT_EQ(c.strText, sink.reports[0].strText);
            EXPECT_EQ(HSMS_ERROR_INVALID_DATA, sink.reports[0].iErrorCode);
            EXPECT_EQ(Slice(bad, 0, 14), sink.reports[0].data);
            EXPECT_EQ(std::vector<Bytes>{good}, sink.frames);
            EXPECT_TRUE(IsIdle(pending));
            EXPECT_TRUE(sink.allocations.empty());
        }
    }
}

TEST_F(FrameReassemblyTest, TheLengthLimitsThemselvesAreAccepted)
{
    // MessageLength 10: a header-only frame, whole and split.
    const Bytes header = Frame(0, 0x10);
    Feed(header);
    FeedAll({Slice(header, 0, 13), Slice(header, 13, 14)});
    EXPECT_EQ((std::vector<Bytes>{header, header}), m_sink.frames);

    // MessageLength 0x10000000: its buffer is allocated and the bytes wait
    // for the rest.
    const Bytes huge = Concat({DataFrame(Bytes(), 0x10000000), Repeat(0x44, 100)});
    Feed(huge);
    EXPECT_EQ((std::vector<unsigned int>{14, 0x10000004u}), m_sink.allocations) << "each at its final size";
    EXPECT_EQ(0x10000004u, m_pending.nRequiredSize);
    EXPECT_EQ(114u, m_pending.nReceivedSize);
    EXPECT_TRUE(m_sink.reports.empty());
    m_pending.Drop();
    EXPECT_TRUE(IsIdle(m_pending));
}

TEST_F(FrameReassemblyTest, AFrameBufferThatCannotBeHadIsReportedAndDropped)
{
    const Bytes frame = Frame(40, 0x55);  // MessageLength 50
    const Bytes next = Frame(3, 0x66);
    m_sink.bRefuseAllocations = true;

    // Its start whole in one chunk.
    const char* p = Feed(Slice(frame, 0, 20));
    ASSERT_EQ(1u, m_sink.reports.size());
    EXPECT_EQ(std::string(kOutOfMemory) + "50", m_sink.reports[0].strText);
    EXPECT_EQ(HSMS_ERROR_INVALID_DATA, m_sink.reports[0].iErrorCode);
    EXPECT_EQ(p, m_sink.reports[0].pData);
    EXPECT_EQ(20u, m_sink.reports[0].data.size());
    EXPECT_TRUE(IsIdle(m_pending));
    Feed(next);

    // Its start split: the 14 bytes gathered are reported.
    FeedAll({Slice(frame, 0, 5), Slice(frame, 5, 30), next});
    ASSERT_EQ(2u, m_sink.reports.size());
    EXPECT_EQ(std::string(kOutOfMemory) + "50", m_sink.reports[1].strText);
    EXPECT_EQ(Slice(frame, 0, 14), m_sink.reports[1].data);
    EXPECT_TRUE(IsIdle(m_pending));
    EXPECT_EQ((std::vector<unsigned int>{54, 54}), m_sink.allocations);
    EXPECT_EQ((std::vector<Bytes>{next, next}), m_sink.frames) << "the next frame arrives whole";
}

// The owner's handling of a frame may throw (memory it cannot get); the
// worker that feeds the bytes must go on, with the frame reported as one the
// memory did not suffice for, whether the frame lay whole in its chunk or was
// reassembled.
TEST_F(FrameReassemblyTest, AFrameWhoseHandlingThrowsIsReportedAndTheFeedGoesOn)
{
    const Bytes frame = Frame(40, 0x55);  // MessageLength 50
    const Bytes next = Frame(3, 0x66);
    struct Case
    {
        const char* pszName;
        std::vector<Bytes> chunks;
    };
    const Case cases[] = {
        {"whole in its chunk", {Concat({frame, next})}},
        {"reassembled", {Slice(frame, 0, 20), Concat({Slice(frame, 20, frame.size()), next})}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        m_sink = RecordingSink();
        m_sink.onFrame = [this] {
            if (m_sink.frames.size() == 1)
                throw std::bad_alloc();
        };
        FeedAll(c.chunks);
        EXPECT_EQ("FEF", m_sink.order);
        ASSERT_EQ(1u, m_sink.reports.size());
        EXPECT_EQ(HSMS_ERROR_INVALID_DATA, m_sink.reports[0].iErrorCode);
        EXPECT_EQ(std::string(kOutOfMemory) + "50", m_sink.reports[0].strText);
        EXPECT_EQ(frame, m_sink.reports[0].data);
        EXPECT_EQ((std::vector<Bytes>{frame, next}), m_sink.frames);
        EXPECT_TRUE(IsIdle(m_pending));
    }
}

struct StallCase
{
    const char* pszName;
    Bytes piece;
    unsigned int nRequired;
};

TEST_F(FrameReassemblyTest, AStalledFrameIsReportedOnceAtT8AndDropped)
{
    const Bytes frame = Frame(40, 0x33);
    const StallCase cases[] = {
        {"in its first 14 bytes", Slice(frame, 0, 5), 14},
        {"after its length", Slice(frame, 0, 20), 54},
        {"the longest frame", Concat({DataFrame(Bytes(), 0x10000000), Repeat(0x44, 100)}), 0x10000004},
    };
    const unsigned int nT8 = 2;
    for (const StallCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        RecordingSink sink;
        PendingBufferInfo pending;
        const double dPiece = 5000.0;
        pending.Feed(const_cast<char*>(m_guard.Place(c.piece)), static_cast<unsigned int>(c.piece.size()), dPiece,
                     sink);
        for (double dNow : {dPiece, dPiece + 1000.0, dPiece + 1999.9})
            EXPECT_FALSE(pending.CheckT8(nT8, dNow, sink)) << dNow;
        EXPECT_TRUE(sink.reports.empty()) << "not before T8";

        EXPECT_TRUE(pending.CheckT8(nT8, dPiece + 2000.0, sink));
        ASSERT_EQ(1u, sink.reports.size());
        EXPECT_EQ(T8Text(static_cast<unsigned int>(c.piece.size()), c.nRequired), sink.reports[0].strText);
        EXPECT_EQ(HSMS_ERROR_T8_TIMEOUT, sink.reports[0].iErrorCode);
        EXPECT_EQ(c.piece, sink.reports[0].data);
        EXPECT_TRUE(IsIdle(pending));

        EXPECT_FALSE(pending.CheckT8(nT8, dPiece + 100000.0, sink)) << "reported once";
        EXPECT_EQ(1u, sink.reports.size());

        // The next frame arrives whole.
        pending.Feed(const_cast<char*>(m_guard.Place(frame)), static_cast<unsigned int>(frame.size()),
                     dPiece + 100001.0, sink);
        EXPECT_EQ(std::vector<Bytes>{frame}, sink.frames);
    }
}

TEST_F(FrameReassemblyTest, EveryPieceRestartsT8)
{
    const Bytes frame = Frame(50, 0x77);  // 64 bytes
    const unsigned int nT8 = 1;
    // Pieces 900 ms apart: each gap is under T8, together they are far
    // beyond it.
    for (size_t nOffset = 0; nOffset < frame.size(); nOffset += 8)
    {
        EXPECT_FALSE(CheckT8(nT8)) << "at " << nOffset;
        Feed(Slice(frame, nOffset, std::min(frame.size(), nOffset + 8)));
        m_dNow += 900.0;
    }
    EXPECT_EQ(std::vector<Bytes>{frame}, m_sink.frames);
    EXPECT_TRUE(m_sink.reports.empty());

    // Expiry counts from the last piece, not the first.
    const double dFirst = m_dNow;
    Feed(Slice(frame, 0, 3));
    m_dNow = dFirst + 800.0;
    Feed(Slice(frame, 3, 10));
    m_dNow = dFirst + 1000.0;
    EXPECT_FALSE(CheckT8(nT8));
    m_dNow = dFirst + 1799.0;
    EXPECT_FALSE(CheckT8(nT8));
    m_dNow = dFirst + 1800.0;
    EXPECT_TRUE(CheckT8(nT8));
    ASSERT_EQ(1u, m_sink.reports.size());
    EXPECT_EQ(T8Text(10, 14), m_sink.reports[0].strText);
}

TEST_F(FrameReassemblyTest, NothingPendingNothingToReport)
{
    EXPECT_FALSE(CheckT8(1));
    m_dNow = 1e12;
    EXPECT_FALSE(CheckT8(1));
    Feed(Frame(3, 1));
    EXPECT_FALSE(CheckT8(1)) << "a frame delivered leaves nothing behind";
    EXPECT_TRUE(m_sink.reports.empty());
}

// A sink may run the T8 check while a reassembled frame is in its hands
// (a network session may check T8 from any callback): the frame it holds is
// no longer pending, so the check cannot free it.
TEST_F(FrameReassemblyTest, AT8CheckFromTheSinkLeavesTheFrameInItsHands)
{
    const Bytes frame = Frame(30, 0x88);
    bool bReported = true;
    Bytes seenAfterCheck;
    m_sink.onFrame = [&] {
        const char* pFrame = m_sink.framePointers.back();
        bReported = m_pending.CheckT8(1, m_dNow + 60000.0, m_sink);
        seenAfterCheck.assign(pFrame, pFrame + frame.size());
    };
    FeedAll({Slice(frame, 0, 10), Slice(frame, 10, frame.size())});
    EXPECT_FALSE(bReported);
    EXPECT_EQ(frame, seenAfterCheck);
    EXPECT_TRUE(m_sink.reports.empty());
    EXPECT_TRUE(IsIdle(m_pending));
}
}
