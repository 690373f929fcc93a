// What the store's work on a received frame costs in memory, counted by the
// program's replaced operator new, and what it does when memory cannot be
// had. The log server's frames are outside input of up to 256 MB, handled
// on the connection's worker thread: the cost must follow the frame's size,
// and an allocation that fails must not leave the parse.
#include "HSMS/MessageStore.h"

#include "StoreTestHelpers.h"
#include "support/AllocationCount.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace qHSMS;
using hsmstest::Bytes;
using hsmstest::Concat;
using hsmstest::DataFrame;
using hsmstest::Repeat;
using hsmstest::WireImage;

namespace
{
Bytes Repeated(const Bytes& unit, size_t nCount)
{
    Bytes result;
    result.reserve(unit.size() * nCount);
    for (size_t i = 0; i < nCount; ++i)
        result.insert(result.end(), unit.begin(), unit.end());
    return result;
}

// An item of the one-byte formats with 3 length bytes, its data all chByte.
Bytes LongItem(unsigned char chFormatByte, size_t nLength, unsigned char chByte)
{
    return Concat({{static_cast<unsigned char>(chFormatByte | 3), static_cast<unsigned char>(nLength >> 16),
                    static_cast<unsigned char>(nLength >> 8), static_cast<unsigned char>(nLength)},
                   Repeat(chByte, nLength)});
}

bool Parse(CProtocolSession::Impl& store, const Bytes& frame, int* iMessageID)
{
    return store.ParseMessage(reinterpret_cast<const char*>(frame.data()), static_cast<unsigned int>(frame.size()),
                              iMessageID);
}

const size_t kItems = 100000;

struct ShapeCase
{
    const char* pszName;
    Bytes text;
};

// Items of 2 bytes on the wire, the smallest there are: two WSABUFs per item
// would cost 8 (x86) or 16 (x64) times the frame.
TEST(ReceivedFrameMemory, ManySmallItemsCostASmallMultipleOfTheFrame)
{
    const ShapeCase cases[] = {
        {"empty U1 items", Repeated({0xA5, 0x00}, kItems)},
        {"empty Lists", Repeated({0x01, 0x00}, kItems)},
        {"Lists nested deep", Concat({Repeated({0x01, 0x01}, kItems - 1), {0x41, 0x00}})},
        {"empty texts in one List", Concat({{0x03, 0x01, 0x86, 0x9F}, Repeated({0x41, 0x00}, kItems - 1)})},
    };
    for (const ShapeCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        const Bytes frame = DataFrame(c.text);
        CProtocolSession::Impl store;
        int iMessageID = 0;
        bool bParsed = false;
        size_t nBytes = 0;
        {
            testsupport::AllocationCount count;
            bParsed = Parse(store, frame, &iMessageID);
            nBytes = count.Bytes();
        }
        ASSERT_TRUE(bParsed);
        unsigned int nItemCount = 0;
        ASSERT_TRUE(store.GetItemCount(iMessageID, &nItemCount));
        EXPECT_EQ(kItems, nItemCount);
        EXPECT_EQ(frame, WireImage(store, iMessageID));
        EXPECT_LE(nBytes, 4 * frame.size());
        EXPECT_TRUE(store.ValidateMessage(iMessageID));
    }
}

// Each allocation of the parse fails in turn, as it may on a 32-bit host for
// a frame of hundreds of megabytes: the frame is refused as invalid data,
// nothing of it is stored, and the store takes the next frame as usual.
TEST(ReceivedFrameMemory, AnAllocationThatFailsRefusesTheFrameAndStoresNothing)
{
    const Bytes frame = DataFrame(Concat({{0x01, 0x03}, LongItem(0x40, 0x10000, 'a'), {0xB1, 0x04, 0, 0, 0, 7},
                                          Repeated({0xA5, 0x00}, 1000)}));
    size_t nAllocations = 0;
    {
        CProtocolSession::Impl store;
        int iMessageID = 0;
        testsupport::AllocationCount count;
        EXPECT_TRUE(Parse(store, frame, &iMessageID));
        nAllocations = count.Count();
    }
    ASSERT_GT(nAllocations, 0u);

    struct FailureCase
    {
        size_t nNumber;        // 0: none by its number
        size_t nLargerThan;    // SIZE_MAX: none by its size
    };
    std::vector<FailureCase> cases;
    for (size_t n = 1; n <= nAllocations; ++n)
        cases.push_back(FailureCase{n, SIZE_MAX});
    // Every allocation of half the frame or more.
    cases.push_back(FailureCase{0, frame.size() / 2});
    for (const FailureCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "allocation " << c.nNumber << ", larger than " << c.nLargerThan);
        CProtocolSession::Impl store;
        int iMessageID = 7;
        bool bParsed = true;
        {
            testsupport::AllocationCount count;
            count.FailNumber(c.nNumber);
            count.FailLargerThan(c.nLargerThan);
            bParsed = Parse(store, frame, &iMessageID);
        }
        EXPECT_FALSE(bParsed);
        EXPECT_EQ(HSMS_ERROR_ITEM_TOO_LARGE, store.m_iErrorCode);
        EXPECT_EQ(0, iMessageID);
        EXPECT_TRUE(store.m_mapMessage.empty());

        EXPECT_TRUE(Parse(store, frame, &iMessageID));
        EXPECT_EQ(frame, WireImage(store, iMessageID));
    }
}

struct TraceCase
{
    const char* pszName;
    Bytes text;
    int iExpectedCode;
};

// With nowhere for the lines to go, the trace builds none and allocates
// nothing: its lines would take 3 bytes per nesting level each, 1.5 bytes
// times the depth squared in all, and every value formatted. It still walks
// every item, with the error code and the cursor the traced walk leaves.
TEST(SmlTraceWithoutLines, BuildsNoText)
{
    const unsigned int nDepth = 3000;
    const Bytes nested = Repeated({0x01, 0x01}, nDepth);
    const Bytes values = Concat({{0x01, 0x03}, LongItem(0x80, 8 * 4096, 0x3F), LongItem(0x40, 5000, 'a'),
                                 LongItem(0x48, 2 + 2 * 1000, 0x30)});
    const TraceCase cases[] = {
        {"Lists nested deep around large items, then a top-level item",
         Concat({nested, values, {0xB1, 0x08, 0, 0, 0, 1, 0, 0, 0, 2}}), 0},
        {"a List deep down lacking children", Concat({nested, {0x01, 0x02, 0xA5, 0x01, 9}}),
         HSMS_ERROR_INVALID_DATA},
    };
    for (const TraceCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        CProtocolSession::Impl store;
        int iMessageID = 0;
        ASSERT_TRUE(Parse(store, DataFrame(c.text), &iMessageID));
        unsigned int nItemCount = 0;
        ASSERT_TRUE(store.GetItemCount(iMessageID, &nItemCount));
        ASSERT_TRUE(store.SetItemPosition(iMessageID, 2));
        store.m_iErrorCode = 4242;
        size_t nAllocations = 0;
        {
            testsupport::AllocationCount count;
            store.DumpMessage(iMessageID);
            nAllocations = count.Count();
        }
        EXPECT_EQ(0u, nAllocations);
        EXPECT_EQ(c.iExpectedCode, store.m_iErrorCode);
        unsigned int nPosition = 0;
        ASSERT_TRUE(store.GetItemPosition(iMessageID, &nPosition));
        EXPECT_EQ(2u, nPosition);

        // The same walk with lines gives one per item and the same code.
        std::vector<SmlTraceLine> vecLines;
        store.TraceMessage(iMessageID, &vecLines);
        EXPECT_EQ(nItemCount, vecLines.size());
        EXPECT_EQ(c.iExpectedCode, store.m_iErrorCode);
    }
}

// One step of building a message in the store.
struct BuildStep
{
    const char* pszName;
    std::function<bool(CProtocolSession::Impl& store, int* iMessageID)> run;
};

// Building a message when memory cannot be had: each allocation of the
// building fails in turn. The step that cannot get its memory fails with
// HSMS_ERROR_ITEM_TOO_LARGE and leaves the store as it was (no message, or
// the message with the items before), which goes on to take items.
TEST(StoreMemory, ABuildingStepThatCannotAllocateFailsAndLeavesTheStoreAsItWas)
{
    const unsigned int aValues[3] = {1, 2, 3};
    const unsigned char abData[300] = {};
    const BuildStep aSteps[] = {
        {"create", [](CProtocolSession::Impl& store, int* iMessageID) {
             return store.CreateMessage(0, 101, 1, 0, 0, 7, iMessageID);
         }},
        {"List", [](CProtocolSession::Impl& store, int* iMessageID) {
             return store.AddItem(*iMessageID, FORMAT_LIST, NULL, 3, 0, false);
         }},
        {"U4", [&aValues](CProtocolSession::Impl& store, int* iMessageID) {
             return store.AddItem(*iMessageID, FORMAT_U4, aValues, 3, 0, false);
         }},
        {"text", [](CProtocolSession::Impl& store, int* iMessageID) {
             return store.AddItem(*iMessageID, FORMAT_TWO_BYTE_CHAR, L"text", 4, 1, false);
         }},
        {"Binary", [&abData](CProtocolSession::Impl& store, int* iMessageID) {
             return store.AddItem(*iMessageID, FORMAT_BINARY, abData, sizeof(abData), 0, false);
         }},
    };
    const size_t nSteps = sizeof(aSteps) / sizeof(aSteps[0]);
    for (size_t nFail = 1;; ++nFail)
    {
        SCOPED_TRACE("allocation " + std::to_string(nFail) + " fails");
        CProtocolSession::Impl store;
        int iMessageID = 0;
        size_t nFailedStep = nSteps;
        bool bFailed = false;
        {
            testsupport::AllocationCount count;
            count.FailNumber(nFail);
            for (size_t i = 0; i < nSteps && nFailedStep == nSteps; ++i)
                if (!aSteps[i].run(store, &iMessageID))
                    nFailedStep = i;
            count.Stop();
            bFailed = count.HasFailed();
        }
        if (!bFailed)
        {
            EXPECT_EQ(nFailedStep, nSteps);
            break;
        }
        ASSERT_LT(nFailedStep, nSteps) << "an allocation failed, and no step said so";
        SCOPED_TRACE(aSteps[nFailedStep].pszName);
        EXPECT_EQ(HSMS_ERROR_ITEM_TOO_LARGE, store.m_iErrorCode);
        if (nFailedStep == 0)
        {
            EXPECT_TRUE(store.m_mapMessage.empty());
            continue;
        }
        // The same steps that went through, on a store of their own.
        CProtocolSession::Impl reference;
        int iReference = 0;
        for (size_t i = 0; i < nFailedStep; ++i)
            ASSERT_TRUE(aSteps[i].run(reference, &iReference));
        EXPECT_EQ(WireImage(reference, iReference), WireImage(store, iMessageID));
        EXPECT_EQ(1u, store.m_mapMessage.size());
        // The message takes the item once the memory is there.
        EXPECT_TRUE(aSteps[nFailedStep].run(store, &iMessageID));
    }
}
}
