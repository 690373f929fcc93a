/*
 * Tests the message store that a protocol session holds: how CreateMessage checks a header against
 * its SType and hands out handles, how GetNewSystemBytes picks values, and how the item cursor,
 * the error code and the release paths behave. Each TEST_F gets a fresh CProtocolSession::Impl
 * from the fixture and reads its members directly (m_iErrorCode, both counters, m_mapMessage, the
 * sent queues), so it checks state as well as return values. The handle and system-bytes counters
 * both advance before use, skip zero, and skip values already held by stored messages. Later tests
 * parse a frame while an array ledger records new[] and delete[], run four threads on one store,
 * and check a logger's settings through a record probe.
 */
#include "HSMS/MessageStore.h"

#include "ArrayLedger.h"
#include "StoreTestHelpers.h"
#include "support/RecordProbe.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <set>

using namespace qHSMS;
using hsmstest::Bytes;
using hsmstest::WireImage;

namespace
{
// Gives each test a fresh store and a helper that makes a header-only data message.
class MessageStoreTest : public ::testing::Test
{
protected:
    // Creates a message with session 0, header bytes 0x81 and 0x01, PType and SType 0, and the
    // given system bytes, then returns its handle; if creation fails, the expectation fails and 0
    // is returned.
    int CreateData(unsigned int iSystemBytes = 0)
    {
        int iMessageID = 0;
        EXPECT_TRUE(store.CreateMessage(0, 0x81, 0x01, 0, 0, iSystemBytes, &iMessageID));
        return iMessageID;
    }

    // The store under test; its members are reachable here, so expectations can read the counters
    // and the message map directly.
    CProtocolSession::Impl store;
};

// Both counters start at 0 and are incremented before use, so the first handle and the first
// system bytes are each 1; the two counters advance independently of each other.
TEST_F(MessageStoreTest, NewStoreHandsOutHandleOneAndSystemBytesOne)
{
    EXPECT_EQ(1u, store.GetNewSystemBytes());
    EXPECT_EQ(1, CreateData());
    EXPECT_EQ(2u, store.GetNewSystemBytes());
    EXPECT_EQ(2, CreateData());
}

// For a header-only message, the wire image is the four-byte big-endian length 10 followed by the
// ten header bytes in argument order: session 0x0102 high byte first, then 0x81, 0x05, PType,
// SType and system bytes 0x0A0B0C0D. The total length counts the header but not the length field.
TEST_F(MessageStoreTest, NewMessageIsItsFourteenByteWireImage)
{
    int iMessageID = 0;
    ASSERT_TRUE(store.CreateMessage(0x0102, 0x81, 0x05, 0, 0, 0x0A0B0C0D, &iMessageID));
    EXPECT_EQ(Bytes({0x00, 0x00, 0x00, 0x0A, 0x01, 0x02, 0x81, 0x05, 0x00, 0x00, 0x0A, 0x0B, 0x0C, 0x0D}),
              WireImage(store, iMessageID));

    // Count and position start at 99, so reading back 0 proves that the getter wrote them.
    unsigned int nLength = 0, nCount = 99, nPosition = 99;
    EXPECT_TRUE(store.GetTotalLength(iMessageID, &nLength));
    EXPECT_TRUE(store.GetItemCount(iMessageID, &nCount));
    EXPECT_TRUE(store.GetItemPosition(iMessageID, &nPosition));
    EXPECT_EQ(10u, nLength);
    EXPECT_EQ(0u, nCount);
    EXPECT_EQ(0u, nPosition);
}

// SType 1 with session 1 and system bytes 5, while header bytes 2 and 3 stay zero, gives this
// fixed fourteen-byte image.
TEST_F(MessageStoreTest, SelectRequestHasTheDocumentedBytes)
{
    int iMessageID = 0;
    ASSERT_TRUE(store.CreateMessage(1, 0, 0, 0, 1, 5, &iMessageID));
    EXPECT_EQ(Bytes({0x00, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05}),
              WireImage(store, iMessageID));
}

// One row of the header table: the six header fields passed to CreateMessage, and whether the
// store must accept them.
struct HeaderCase
{
    const char* pszName;
    unsigned short sSessionID;
    unsigned char chHeaderByte2;
    unsigned char chHeaderByte3;
    unsigned char chPType;
    unsigned char chSType;
    bool bStored;
};

// Per the rows, a nonzero PType is refused, and SType 0 accepts any session and header bytes.
// SType 1, 3 and 9 need both header bytes zero, while 2 and 4 allow a status in byte 3 but not
// byte 2. SType 5 and 6 need session 0xFFFF and zero bytes, and 7 needs a nonzero byte 3. SType 8,
// 10 and 255 are refused.
TEST_F(MessageStoreTest, HeadersAreStoredOnlyWhenTheirSTypeRulesHold)
{
    const HeaderCase cases[] = {
        {"data message, any stream, W-bit, function, session", 0xABCD, 0xFF, 0xFF, 0, 0, true},
        {"data message without W-bit", 0, 0x01, 0x00, 0, 0, true},
        {"PType 1 data message", 0, 0, 0, 1, 0, false},
        {"PType 1 Select.req", 0, 0, 0, 1, 1, false},
        {"Select.req", 0x1234, 0, 0, 0, 1, true},
        {"Select.req with byte 2", 0, 1, 0, 0, 1, false},
        {"Select.req with byte 3", 0, 0, 1, 0, 1, false},
        {"Select.rsp with status 5", 7, 0, 5, 0, 2, true},
        {"Select.rsp with byte 2", 0, 1, 0, 0, 2, false},
        {"Deselect.req", 0, 0, 0, 0, 3, true},
        {"Deselect.req with byte 3", 0, 0, 2, 0, 3, false},
        {"Deselect.rsp with status", 0, 0, 9, 0, 4, true},
        {"Deselect.rsp with byte 2", 0, 2, 0, 0, 4, false},
        {"Linktest.req", 0xFFFF, 0, 0, 0, 5, true},
        {"Linktest.req with session 0", 0, 0, 0, 0, 5, false},
        {"Linktest.req with byte 2", 0xFFFF, 1, 0, 0, 5, false},
        {"Linktest.rsp", 0xFFFF, 0, 0, 0, 6, true},
        {"Linktest.rsp with session 1", 1, 0, 0, 0, 6, false},
        {"Reject.req with reason 1", 0, 0xEE, 1, 0, 7, true},
        {"Reject.req with reason 0", 0, 0, 0, 0, 7, false},
        {"SType 8", 0, 0, 0, 0, 8, false},
        {"Separate.req", 3, 0, 0, 0, 9, true},
        {"Separate.req with byte 3", 3, 0, 1, 0, 9, false},
        {"SType 10", 0, 0, 0, 0, 10, false},
        {"SType 255", 0, 0, 0, 0, 255, false},
    };
    for (const HeaderCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        // The error code, the handle and the counter snapshot are taken from odd starting values.
        // A rejection must then be seen to set the code while leaving the handle, the map and the
        // handle counter untouched.
        store.m_iErrorCode = 4242;
        int iMessageID = -7;
        const LONG iCounterBefore = store.m_iMessageIDCounter;
        const size_t nStoredBefore = store.m_mapMessage.size();
        const bool bStored = store.CreateMessage(c.sSessionID, c.chHeaderByte2, c.chHeaderByte3, c.chPType,
                                                 c.chSType, 0x11223344, &iMessageID);
        EXPECT_EQ(c.bStored, bStored);
        if (c.bStored)
        {
            // An accepted header resets the error code to 0.
            EXPECT_EQ(0, store.m_iErrorCode);
            unsigned short sSessionID = 0;
            // pt starts at 9, so a PType of 0 must actually be written by GetHeader.
            unsigned char b2 = 0, b3 = 0, pt = 9, st = 0;
            unsigned int iSystemBytes = 0;
            ASSERT_TRUE(store.GetHeader(iMessageID, &sSessionID, &b2, &b3, &pt, &st, &iSystemBytes));
            EXPECT_EQ(c.sSessionID, sSessionID);
            EXPECT_EQ(c.chHeaderByte2, b2);
            EXPECT_EQ(c.chHeaderByte3, b3);
            EXPECT_EQ(c.chPType, pt);
            EXPECT_EQ(c.chSType, st);
            EXPECT_EQ(0x11223344u, iSystemBytes);
        }
        else
        {
            // A rejected header sets HSMS_ERROR_INVALID_DATA, writes no handle, stores nothing and
            // spends no handle number.
            EXPECT_EQ(HSMS_ERROR_INVALID_DATA, store.m_iErrorCode);
            EXPECT_EQ(-7, iMessageID);
            EXPECT_EQ(nStoredBefore, store.m_mapMessage.size());
            EXPECT_EQ(iCounterBefore, store.m_iMessageIDCounter);
        }
    }
}

// Handles run through the negative ints: from a counter of INT_MAX - 1 the next handle is INT_MAX,
// and the one after wraps to INT_MIN. From -2 the handles are -1 and then 1, because 0 is never
// handed out.
TEST_F(MessageStoreTest, HandlesWrapThroughTheNegativeValuesAndSkipZero)
{
    store.m_iMessageIDCounter = INT_MAX - 1;
    EXPECT_EQ(INT_MAX, CreateData());
    EXPECT_EQ(INT_MIN, CreateData());

    store.m_iMessageIDCounter = -2;
    EXPECT_EQ(-1, CreateData());
    EXPECT_EQ(1, CreateData()) << "0 is skipped";
}

// With the counter set back to 0, the search starts again at 1. Handle 1 is taken, so the freed
// handle 2 is given out next; then 3 is taken, so 4 follows.
TEST_F(MessageStoreTest, HandlesStillInUseAreSkipped)
{
    ASSERT_EQ(1, CreateData());
    ASSERT_EQ(2, CreateData());
    ASSERT_EQ(3, CreateData());
    ASSERT_TRUE(store.DeleteMessage(2));
    store.m_iMessageIDCounter = 0;
    EXPECT_EQ(2, CreateData()) << "a released handle may come again";
    EXPECT_EQ(4, CreateData()) << "handles 1 to 3 are in use";
}

// Stored messages hold system bytes 2 and 3, so the generator gives 1 and then skips to 4. Next,
// the LONG counter is set to the bit pattern 0xFFFFFFFE and a message takes 1. The generator gives
// 0xFFFFFFFF, then wraps to 0, which is skipped, then steps past 1, 2 and 3 to reach 4.
TEST_F(MessageStoreTest, SystemBytesSkipZeroAndValuesCarriedByStoredMessages)
{
    CreateData(2);
    CreateData(3);
    EXPECT_EQ(1u, store.GetNewSystemBytes());
    EXPECT_EQ(4u, store.GetNewSystemBytes()) << "2 and 3 are carried by stored messages";

    store.m_iSystemBytesCounter = static_cast<LONG>(0xFFFFFFFEu);
    CreateData(1);
    EXPECT_EQ(0xFFFFFFFFu, store.GetNewSystemBytes());
    EXPECT_EQ(4u, store.GetNewSystemBytes()) << "0 is skipped, and 1, 2 and 3 are in use";
}

// The skip check covers control messages too: a stored Linktest.req that holds system bytes 1
// makes the first new value 2.
TEST_F(MessageStoreTest, SystemBytesSkipValuesOfControlMessagesToo)
{
    int iMessageID = 0;
    ASSERT_TRUE(store.CreateMessage(0xFFFF, 0, 0, 0, 5, 1, &iMessageID));
    EXPECT_EQ(2u, store.GetNewSystemBytes());
}

// GetHeader does not depend on the item cursor. With one ASCII item added and the cursor moved
// past it, every field still reads back, and each out-parameter starts from a value unlike the one
// expected.
TEST_F(MessageStoreTest, HeaderIsReadWhateverTheCursor)
{
    const int iMessageID = CreateData(0xCAFEBABE);
    unsigned char chItem = 'x';
    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_ASCII, &chItem, 1, 0, false));
    ASSERT_TRUE(store.SetItemPosition(iMessageID, 1));

    unsigned short sSessionID = 1;
    unsigned char b2 = 0, b3 = 0, pt = 1, st = 1;
    unsigned int iSystemBytes = 0;
    ASSERT_TRUE(store.GetHeader(iMessageID, &sSessionID, &b2, &b3, &pt, &st, &iSystemBytes));
    EXPECT_EQ(0, sSessionID);
    EXPECT_EQ(0x81, b2);
    EXPECT_EQ(0x01, b3);
    EXPECT_EQ(0, pt);
    EXPECT_EQ(0, st);
    EXPECT_EQ(0xCAFEBABEu, iSystemBytes);
}

// With two empty lists, position 2 (just after the last item) is allowed. Position 3 is refused
// with HSMS_ERROR_OUT_OF_RANGE and leaves the cursor at 2.
TEST_F(MessageStoreTest, CursorMayStandAfterTheLastItemButNotBeyond)
{
    const int iMessageID = CreateData();
    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_LIST, NULL, 0, 0, false));
    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_LIST, NULL, 0, 0, false));

    EXPECT_TRUE(store.SetItemPosition(iMessageID, 2));
    EXPECT_FALSE(store.SetItemPosition(iMessageID, 3));
    EXPECT_EQ(HSMS_ERROR_OUT_OF_RANGE, store.m_iErrorCode);
    unsigned int nPosition = 0;
    ASSERT_TRUE(store.GetItemPosition(iMessageID, &nPosition));
    EXPECT_EQ(2u, nPosition);
}

// The first delete succeeds and clears the error code; the second finds nothing and reports
// HSMS_ERROR_MESSAGE_NOT_FOUND.
TEST_F(MessageStoreTest, DeletingTwiceFailsTheSecondTime)
{
    const int iMessageID = CreateData();
    EXPECT_TRUE(store.DeleteMessage(iMessageID));
    EXPECT_EQ(0, store.m_iErrorCode);
    EXPECT_FALSE(store.DeleteMessage(iMessageID));
    EXPECT_EQ(HSMS_ERROR_MESSAGE_NOT_FOUND, store.m_iErrorCode);
    EXPECT_TRUE(store.m_mapMessage.empty());
}

// Every operation is given handle 5 while only handle 1 exists. Each must return false, set
// HSMS_ERROR_MESSAGE_NOT_FOUND and leave the map at one message; GetMessageBuffers counts as
// failing when it returns NULL.
TEST_F(MessageStoreTest, EveryOperationOnAnUnknownHandleFailsWithNotFound)
{
    unsigned int n = 0;
    unsigned short s = 0;
    unsigned char c = 0;
    const std::pair<const char*, std::function<bool()>> operations[] = {
        {"DeleteMessage", [&] { return store.DeleteMessage(5); }},
        {"GetHeader", [&] { return store.GetHeader(5, &s, &c, &c, &c, &c, &n); }},
        {"GetTotalLength", [&] { return store.GetTotalLength(5, &n); }},
        {"GetItemCount", [&] { return store.GetItemCount(5, &n); }},
        {"SetItemPosition", [&] { return store.SetItemPosition(5, 0); }},
        {"GetItemPosition", [&] { return store.GetItemPosition(5, &n); }},
        {"GetMessageBuffers", [&] { return store.GetMessageBuffers(5) != NULL; }},
        {"AddItem", [&] { return store.AddItem(5, FORMAT_LIST, NULL, 0, 0, false); }},
        {"GetItemFormat", [&] { return store.GetItemFormat(5, &c, &n); }},
        {"GetItem", [&] { return store.GetItem(5, &c, 1, &s); }},
        {"ValidateMessage", [&] { return store.ValidateMessage(5); }},
        {"ValidateList", [&] { return store.ValidateList(5); }},
    };
    // One stored message makes each failure come from the handle lookup rather than from an empty
    // map.
    CreateData();
    for (const auto& operation : operations)
    {
        SCOPED_TRACE(operation.first);
        // The code is cleared before each call, so a match proves that this call set it.
        store.m_iErrorCode = 0;
        EXPECT_FALSE(operation.second());
        EXPECT_EQ(HSMS_ERROR_MESSAGE_NOT_FOUND, store.m_iErrorCode);
    }
    EXPECT_EQ(1u, store.m_mapMessage.size());
}

// Operations that succeed fall into two groups: those that leave an earlier error code in place,
// and those that reset it to 0.
TEST_F(MessageStoreTest, OnlyTheResettingOperationsClearAnEarlierCode)
{
    const int iMessageID = CreateData();
    unsigned int n = 0;
    unsigned short s = 0;
    unsigned char c = 0;
    // These succeed on the stored message and must keep the earlier code. The ClearAll row only
    // returns true, because ClearAll would empty the store and is checked at the end instead.
    const std::pair<const char*, std::function<bool()>> keep[] = {
        {"GetTotalLength", [&] { return store.GetTotalLength(iMessageID, &n); }},
        {"GetItemCount", [&] { return store.GetItemCount(iMessageID, &n); }},
        {"SetItemPosition", [&] { return store.SetItemPosition(iMessageID, 0); }},
        {"GetItemPosition", [&] { return store.GetItemPosition(iMessageID, &n); }},
        {"GetNewSystemBytes", [&] { return store.GetNewSystemBytes() != 0; }},
        {"ClearAll", [&] { return true; }}, // run last, below
    };
    for (const auto& operation : keep)
    {
        SCOPED_TRACE(operation.first);
        store.m_iErrorCode = HSMS_ERROR_OUT_OF_RANGE;
        EXPECT_TRUE(operation.second());
        EXPECT_EQ(HSMS_ERROR_OUT_OF_RANGE, store.m_iErrorCode);
    }

    // These succeed and reset the code to 0. DeleteMessage comes last so the earlier rows still
    // find the message, and CreateMessage with an all-zero header builds a valid data message.
    const std::pair<const char*, std::function<bool()>> reset[] = {
        {"GetHeader", [&] { return store.GetHeader(iMessageID, &s, &c, &c, &c, &c, &n); }},
        {"GetMessageBuffers", [&] { return store.GetMessageBuffers(iMessageID) != NULL; }},
        {"CreateMessage", [&] {
             int iOther = 0;
             return store.CreateMessage(0, 0, 0, 0, 0, 0, &iOther);
         }},
        {"DeleteMessage", [&] { return store.DeleteMessage(iMessageID); }},
    };
    for (const auto& operation : reset)
    {
        SCOPED_TRACE(operation.first);
        store.m_iErrorCode = HSMS_ERROR_OUT_OF_RANGE;
        EXPECT_TRUE(operation.second());
        EXPECT_EQ(0, store.m_iErrorCode);
    }

    store.m_iErrorCode = HSMS_ERROR_OUT_OF_RANGE;
    // ClearAll keeps whatever code was there before.
    store.ClearAll();
    EXPECT_EQ(HSMS_ERROR_OUT_OF_RANGE, store.m_iErrorCode);
}

// ClearAll empties the message map and both sent queues. The next handle is 3, because ClearAll
// resets neither counter.
TEST_F(MessageStoreTest, ClearAllReleasesMessagesAndBothSentQueues)
{
    CreateData();
    CreateData();
    store.m_queSentControlBuffer.push_back(new char[14]);
    store.m_queSentPrimaryBuffer.push_back(new char[20]);
    store.m_queSentPrimaryBuffer.push_back(new char[30]);

    store.ClearAll();
    EXPECT_TRUE(store.m_mapMessage.empty());
    EXPECT_TRUE(store.m_queSentControlBuffer.empty());
    EXPECT_TRUE(store.m_queSentPrimaryBuffer.empty());
    EXPECT_EQ(3, CreateData()) << "the counters never go back";
}

// A header-only message's record holds two buffers, and the handle one above it gives NULL along
// with the not-found code.
TEST_F(MessageStoreTest, GetMessageBuffersGivesTheRecordOrNull)
{
    const int iMessageID = CreateData();
    const HSMSMessage* pMessage = store.GetMessageBuffers(iMessageID);
    ASSERT_NE(nullptr, pMessage);
    EXPECT_EQ(2u, pMessage->vecBuffer.size());
    EXPECT_EQ(nullptr, store.GetMessageBuffers(iMessageID + 1));
    EXPECT_EQ(HSMS_ERROR_MESSAGE_NOT_FOUND, store.m_iErrorCode);
}

// A parsed message keeps its items in the block allocated with its record;
// items appended afterwards have arrays of their own. Releasing the message
// frees each of those arrays once and gives delete[] nothing else.
TEST_F(MessageStoreTest, ArraysOfAppendedItemsAreFreedOnceAndParsedItemsNever)
{
    // The parsed frame's items live in its record's block. The expected image is that frame with
    // the encodings of a two-value U4 item and an empty list appended after its body.
    const Bytes frame = hsmstest::DataFrame({0x01, 0x02, 0x41, 0x02, 'o', 'k', 0xA5, 0x01, 0x07});
    const unsigned int values[] = {1, 2};
    const Bytes expected = hsmstest::DataFrame(
        {0x01, 0x02, 0x41, 0x02, 'o', 'k', 0xA5, 0x01, 0x07, 0xB1, 0x08, 0, 0, 0, 1, 0, 0, 0, 2, 0x01, 0x00});
    struct Ending
    {
        const char* pszName;
        std::function<void(CProtocolSession::Impl&, int)> release;
    };
    // Both release paths are checked: deleting the single message and clearing the whole store.
    const Ending endings[] = {
        {"DeleteMessage", [](CProtocolSession::Impl& s, int iMessageID) { EXPECT_TRUE(s.DeleteMessage(iMessageID)); }},
        {"ClearAll", [](CProtocolSession::Impl& s, int) { s.ClearAll(); }},
    };
    for (const Ending& ending : endings)
    {
        // Each release path runs with and without appended items, so a record holding only parsed
        // items is checked as well.
        for (const bool bAppend : {false, true})
        {
            SCOPED_TRACE(std::string(ending.pszName) + (bAppend ? ", items appended" : ", parsed items only"));
            // From Start to Pause, the ledger records each new[] block and each delete[].
            arrayledger::Start();
            int iMessageID = 0;
            ASSERT_TRUE(store.ParseMessage(reinterpret_cast<const char*>(frame.data()),
                                           static_cast<unsigned int>(frame.size()), &iMessageID));
            if (bAppend)
            {
                ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_U4, values, 2, 0, false));
                ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_LIST, NULL, 0, 0, false));
            }
            // Before release, the store reproduces the expected wire image, which proves that the
            // appended items really sit in the message.
            EXPECT_TRUE((bAppend ? expected : frame) == WireImage(store, iMessageID));
            ending.release(store, iMessageID);
            // Recording stops before the checks read the ledger. Every block seen must then have
            // been freed exactly once, and no delete[] may hit memory that new[] did not give.
            arrayledger::Pause();
            EXPECT_TRUE(store.m_mapMessage.empty());
            EXPECT_EQ(0u, arrayledger::UnknownFrees()) << "delete[] of memory that new[] did not give";
            for (const arrayledger::Block& block : arrayledger::Blocks())
                EXPECT_EQ(1u, block.nFrees) << "an array of " << block.nSize << " bytes";
            arrayledger::Stop();
        }
    }
}

// Threads that create and release messages at once never get the same
// handle or system bytes as another holder.
TEST_F(MessageStoreTest, ConcurrentCreatorsGetDistinctHandlesAndSystemBytes)
{
    // Each worker takes 2000 system bytes and creates one message with each, keeping both lists; a
    // failed CreateMessage ends its thread with exit code 1.
    struct Worker
    {
        CProtocolSession::Impl* pStore;
        std::vector<int> vecHandles;
        std::vector<unsigned int> vecSystemBytes;
        static DWORD WINAPI Run(LPVOID p)
        {
            Worker* pWorker = static_cast<Worker*>(p);
            for (int i = 0; i < 2000; ++i)
            {
                const unsigned int iSystemBytes = pWorker->pStore->GetNewSystemBytes();
                int iMessageID = 0;
                if (!pWorker->pStore->CreateMessage(0, 0x81, 1, 0, 0, iSystemBytes, &iMessageID))
                    return 1;
                pWorker->vecHandles.push_back(iMessageID);
                pWorker->vecSystemBytes.push_back(iSystemBytes);
            }
            return 0;
        }
    };
    // Four threads share one store. After all of them end, the 8000 handles and the 8000
    // system-bytes values must each be distinct, and the map must hold every message, since none
    // is deleted.
    Worker workers[4];
    HANDLE hThreads[4];
    for (int i = 0; i < 4; ++i)
    {
        workers[i].pStore = &store;
        hThreads[i] = CreateThread(NULL, 0, Worker::Run, &workers[i], 0, NULL);
        ASSERT_NE(nullptr, hThreads[i]);
    }
    WaitForMultipleObjects(4, hThreads, TRUE, INFINITE);
    std::set<int> setHandles;
    std::set<unsigned int> setSystemBytes;
    for (int i = 0; i < 4; ++i)
    {
        // dwExit starts at 1, so a failed GetExitCodeThread reads as a failed worker.
        DWORD dwExit = 1;
        GetExitCodeThread(hThreads[i], &dwExit);
        CloseHandle(hThreads[i]);
        EXPECT_EQ(0u, dwExit);
        setHandles.insert(workers[i].vecHandles.begin(), workers[i].vecHandles.end());
        setSystemBytes.insert(workers[i].vecSystemBytes.begin(), workers[i].vecSystemBytes.end());
    }
    EXPECT_EQ(8000u, setHandles.size());
    EXPECT_EQ(8000u, setSystemBytes.size());
    EXPECT_EQ(8000u, store.m_mapMessage.size());
}

// GetImpl returns the same store on every call, and a new session's store starts with error code 0
// and hands out handle 1.
TEST(ProtocolSessionStoreTest, SessionOwnsOneStoreForItsLife)
{
    CProtocolSession session;
    CProtocolSession::Impl* pStore = session.GetImpl();
    ASSERT_NE(nullptr, pStore);
    EXPECT_EQ(pStore, session.GetImpl());
    EXPECT_EQ(0, pStore->m_iErrorCode);
    int iMessageID = 0;
    EXPECT_TRUE(pStore->CreateMessage(0, 0, 0, 0, 0, 0, &iMessageID));
    EXPECT_EQ(1, iMessageID);
}

// While a store exists, the probe sees the default settings with displayOption 0. Once the store
// is destroyed, the defaults alone are back.
TEST(MessageStoreLoggers, TheSmlTraceLoggerShowsNoDisplayPartsWhileItsStoreLives)
{
    testsupport::Settings expected = testsupport::DefaultSettings();
    expected.displayOption = 0;
    {
        CProtocolSession::Impl store;
        testsupport::RecordProbe probe(L"qHSMSSMLLOG");
        EXPECT_EQ(expected, probe.Current());
    }
    // This probe runs after the store's scope has ended, so it sees the settings left once the
    // store is gone.
    testsupport::RecordProbe probe(L"qHSMSSMLLOG");
    EXPECT_EQ(testsupport::DefaultSettings(), probe.Current()) << "the store's logger outlived it";
}
}
