// The protocol session's message and item operations: creation with range
// checks, typed appends and reads of every format, header getters and the
// item cursor.
#include "HSMS/qHSMS.h"

#include "StoreTestHelpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

using namespace qHSMS;
using hsmstest::Bytes;
using hsmstest::HostBytes;
using hsmstest::ItemBytes;
using hsmstest::WireImage;

namespace
{
class MessageOperationsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Creates S1F1 with the wait bit set, session ID 1 and system bytes 1; the argument order
        // is session ID, stream, function, wait bit, system bytes. Each test then has exactly one
        // stored message, so iMessageID + 1 names a message that is not stored, and
        // HeaderGettersWriteNothingForAMessageNotStored relies on this stream and wait bit.
        iMessageID = session.CreateDataMessage(1, 1, 1, true, 1);
        ASSERT_NE(0, iMessageID);
    }
    unsigned int Cursor()
    {
        // UINT_MAX is a position no test expects, so a GetItemPosition that fails without writing
        // also fails the caller's comparison, not only the EXPECT_TRUE.
        unsigned int nPosition = UINT_MAX;
        EXPECT_TRUE(session.GetItemPosition(iMessageID, &nPosition));
        return nPosition;
    }

    CProtocolSession session;
    int iMessageID = 0;
};

// One call to CreateDataMessage with the header byte 2 it must store. The stream goes in the low
// seven bits and the wait bit in 0x80, so S101 W gives 0x65 | 0x80 = 0xE5 and S127 W gives 0xFF.
struct CreateCase
{
    unsigned short sStream;
    unsigned short sFunction;
    bool bWaitReply;
    int iError;                // 0: created
    unsigned char chHeaderByte2;
};

TEST(MessageCreation, DataMessagesKeepStreamAndFunctionInRange)
{
    // Streams above 127 and functions above 255 are refused with HSMS_ERROR_OUT_OF_RANGE, because
    // they do not fit their header byte; 127 and 255 are the largest accepted.
    const CreateCase cases[] = {
        {0, 0, false, 0, 0x00},       {127, 255, false, 0, 0x7F},
        {127, 255, true, 0, 0xFF},    {101, 1, true, 0, 0xE5},
        {128, 1, false, HSMS_ERROR_OUT_OF_RANGE, 0}, {1, 256, false, HSMS_ERROR_OUT_OF_RANGE, 0},
        {0xFFFF, 0xFFFF, true, HSMS_ERROR_OUT_OF_RANGE, 0},
    };
    for (const CreateCase& c : cases)
    {
        // A new session for each case, so a refused case can be checked for leaving the message
        // map empty.
        CProtocolSession session;
        const std::string strCase = "S" + std::to_string(c.sStream) + "F" + std::to_string(c.sFunction);
        const int iMessageID = session.CreateDataMessage(0x0102, c.sStream, c.sFunction, c.bWaitReply, 0xA0B0C0D0);
        EXPECT_EQ(c.iError, session.GetErrorCode()) << strCase;
        if (c.iError != 0)
        {
            EXPECT_EQ(0, iMessageID) << strCase;
            // A refused creation must store nothing at all, not even a partly filled message.
            EXPECT_TRUE(session.GetImpl()->m_mapMessage.empty()) << strCase;
            continue;
        }
        ASSERT_NE(0, iMessageID) << strCase;
        // Ten header bytes after a four-byte length of 0x0000000A, since no item follows: session
        // ID 0x0102 big-endian, byte 2, the function, PType 0, SType 0, then the system bytes
        // big-endian.
        const Bytes expected = {0x00, 0x00, 0x00, 0x0A, 0x01, 0x02, c.chHeaderByte2,
                                static_cast<unsigned char>(c.sFunction), 0x00, 0x00, 0xA0, 0xB0, 0xC0, 0xD0};
        EXPECT_EQ(expected, WireImage(*session.GetImpl(), iMessageID)) << strCase;

        unsigned short sSessionID = 0, sStream = 0, sFunction = 0;
        // Starts as the opposite of the expected wait bit, so a GetHeader that leaves it unwritten
        // is caught.
        bool bWaitReply = !c.bWaitReply;
        unsigned int iSystemBytes = 0;
        ASSERT_TRUE(session.GetHeader(iMessageID, &sSessionID, &sStream, &sFunction, &bWaitReply, &iSystemBytes));
        EXPECT_EQ(0x0102, sSessionID);
        EXPECT_EQ(c.sStream, sStream) << strCase << ": the stream without the W-bit";
        EXPECT_EQ(c.sFunction, sFunction);
        EXPECT_EQ(c.bWaitReply, bWaitReply);
        EXPECT_EQ(0xA0B0C0D0u, iSystemBytes);
        unsigned char chByte2 = 0;
        ASSERT_TRUE(session.GetHeaderByte2(iMessageID, &chByte2));
        EXPECT_EQ(c.chHeaderByte2, chByte2) << strCase << ": the byte as stored, W-bit included";
    }
}

TEST(MessageCreation, CreateMessageTakesEveryHeaderTheStoreAccepts)
{
    CProtocolSession session;
    // A control header with SType 1, session ID 1 and system bytes 5; the getters below read each
    // field back.
    const int iSelect = session.CreateMessage(1, 0, 0, 0, 1, 5);
    ASSERT_NE(0, iSelect);
    unsigned char chSType = 0, chPType = 9, chByte3 = 9;
    unsigned short sSessionID = 0;
    unsigned int iSystemBytes = 0;
    EXPECT_TRUE(session.GetSType(iSelect, &chSType));
    EXPECT_TRUE(session.GetPType(iSelect, &chPType));
    EXPECT_TRUE(session.GetHeaderByte3(iSelect, &chByte3));
    EXPECT_TRUE(session.GetSessionID(iSelect, &sSessionID));
    EXPECT_TRUE(session.GetSystemBytes(iSelect, &iSystemBytes));
    EXPECT_EQ((std::vector<unsigned int>{1, 0, 0, 1, 5}),
              (std::vector<unsigned int>{chSType, chPType, chByte3, sSessionID, iSystemBytes}));

    // The store refuses these headers, so CreateMessage returns 0 and sets HSMS_ERROR_INVALID_DATA
    // instead of storing them.
    EXPECT_EQ(0, session.CreateMessage(1, 0, 0, 1, 0, 5)) << "PType 1";
    EXPECT_EQ(HSMS_ERROR_INVALID_DATA, session.GetErrorCode());
    EXPECT_EQ(0, session.CreateMessage(1, 0x81, 0, 0, 7, 5)) << "Reject.req without a reason";
    EXPECT_EQ(HSMS_ERROR_INVALID_DATA, session.GetErrorCode());
}

// One typed append, together with the same item written directly through the store. The test
// compares the two byte images, so it checks only that the append passes format, elements and
// encoding type through unchanged.
struct AppendCase
{
    const char* pszName;
    std::function<bool(CProtocolSession&, int)> append;
    // The same item through the store: the format, host-order elements and
    // encoding type that the typed append must pass on. The store's encoding
    // of each format is ItemCodecTest's.
    unsigned char chFormat;
    Bytes hostElements;
    unsigned int nCount;
    unsigned short sEncodingType;
};

// The item bytes the store writes for that format and those elements.
Bytes StoreItem(const AppendCase& c)
{
    // A separate store for each case, so the result holds only this one item and can be appended
    // to the running expected image.
    CProtocolSession::Impl store;
    int iMessageID = 0;
    if (!store.CreateMessage(0, 0, 0, 0, 0, 0, &iMessageID) ||
        !store.AddItem(iMessageID, c.chFormat, c.hostElements.data(), c.nCount, c.sEncodingType, false))
    {
        ADD_FAILURE() << c.pszName << ": the store refuses the item";
        return Bytes();
    }
    return ItemBytes(store, iMessageID);
}

TEST_F(MessageOperationsTest, TypedAppendsWriteTheirFormatFromHostOrder)
{
    const bool booleans[] = {true, false};
    const unsigned char bytes[] = {0x01, 0xFE};
    const signed char i1[] = {-1};
    const short i2[] = {-2};
    const int i4[] = {-3};
    const long long i8[] = {0x0102030405060708LL};
    const unsigned char u1[] = {200};
    const unsigned short u2[] = {0x1234};
    const unsigned int u4[] = {1};
    const unsigned long long u8[] = {0xF1F2F3F4F5F6F7F8ULL};
    const float f4[] = {1.0f};
    const double f8[] = {-2.0};
    const AppendCase cases[] = {
        {"List of 0", [](CProtocolSession& s, int id) { return s.AddListItem(id, 0); }, FORMAT_LIST, {}, 0, 0},
        {"List of 2", [](CProtocolSession& s, int id) { return s.AddListItem(id, 2); }, FORMAT_LIST, {}, 2, 0},
        {"Boolean", [&](CProtocolSession& s, int id) { return s.AddBooleanItem(id, booleans, 2); }, FORMAT_BOOLEAN,
         {0x01, 0x00}, 2, 0},
        {"Binary", [&](CProtocolSession& s, int id) { return s.AddBinaryItem(id, bytes, 2); }, FORMAT_BINARY,
         {0x01, 0xFE}, 2, 0},
        {"ASCII", [](CProtocolSession& s, int id) { return s.AddASCIIItem(id, "ab", 2); }, FORMAT_ASCII,
         {'a', 'b'}, 2, 0},
        {"JIS8", [](CProtocolSession& s, int id) { return s.AddJIS8Item(id, "x", 1); }, FORMAT_JIS8, {'x'}, 1, 0},
        {"2-byte characters", [](CProtocolSession& s, int id) { return s.AddTwoByteCharItem(id, 1, L"abc", 3); },
         FORMAT_TWO_BYTE_CHAR, HostBytes<wchar_t>({L'a', L'b', L'c'}), 3, 1},
        {"2-byte characters, none", [](CProtocolSession& s, int id) { return s.AddTwoByteCharItem(id, 7, L"", 0); },
         FORMAT_TWO_BYTE_CHAR, {}, 0, 7},
        {"I1", [&](CProtocolSession& s, int id) { return s.AddI1Item(id, i1, 1); }, FORMAT_I1,
         HostBytes<signed char>({-1}), 1, 0},
        {"I2", [&](CProtocolSession& s, int id) { return s.AddI2Item(id, i2, 1); }, FORMAT_I2,
         HostBytes<short>({-2}), 1, 0},
        {"I4", [&](CProtocolSession& s, int id) { return s.AddI4Item(id, i4, 1); }, FORMAT_I4,
         HostBytes<int>({-3}), 1, 0},
        {"I8", [&](CProtocolSession& s, int id) { return s.AddI8Item(id, i8, 1); }, FORMAT_I8,
         HostBytes<long long>({0x0102030405060708LL}), 1, 0},
        {"U1", [&](CProtocolSession& s, int id) { return s.AddU1Item(id, u1, 1); }, FORMAT_U1, {200}, 1, 0},
        {"U2", [&](CProtocolSession& s, int id) { return s.AddU2Item(id, u2, 1); }, FORMAT_U2,
         HostBytes<unsigned short>({0x1234}), 1, 0},
        {"U4", [&](CProtocolSession& s, int id) { return s.AddU4Item(id, u4, 1); }, FORMAT_U4,
         HostBytes<unsigned int>({1}), 1, 0},
        {"U8", [&](CProtocolSession& s, int id) { return s.AddU8Item(id, u8, 1); }, FORMAT_U8,
         HostBytes<unsigned long long>({0xF1F2F3F4F5F6F7F8ULL}), 1, 0},
        {"F4", [&](CProtocolSession& s, int id) { return s.AddF4Item(id, f4, 1); }, FORMAT_F4,
         HostBytes<float>({1.0f}), 1, 0},
        {"F8", [&](CProtocolSession& s, int id) { return s.AddF8Item(id, f8, 1); }, FORMAT_F8,
         HostBytes<double>({-2.0}), 1, 0},
    };
    // Grows by one item per case, because the session's message keeps every earlier append and is
    // compared whole after each one.
    Bytes expected;
    for (const AppendCase& c : cases)
    {
        // Appended after the last item wherever the cursor stands.
        ASSERT_TRUE(session.SetItemPosition(iMessageID, 0));
        ASSERT_TRUE(c.append(session, iMessageID)) << c.pszName;
        EXPECT_EQ(0, session.GetErrorCode()) << c.pszName;
        const Bytes item = StoreItem(c);
        expected.insert(expected.end(), item.begin(), item.end());
        EXPECT_EQ(expected, ItemBytes(*session.GetImpl(), iMessageID)) << c.pszName;

        // Each append must look the message up before it writes: the unstored ID fails with
        // HSMS_ERROR_MESSAGE_NOT_FOUND, and the message's bytes stay as compared above.
        EXPECT_FALSE(c.append(session, iMessageID + 1)) << c.pszName << " on a message not stored";
        EXPECT_EQ(HSMS_ERROR_MESSAGE_NOT_FOUND, session.GetErrorCode()) << c.pszName;
    }
    // 0x1000000 is one more than 0xFFFFFF, the largest length three SECS-II length bytes can hold.
    // Both a Binary of that many bytes and a List of that many children are refused with
    // HSMS_ERROR_ITEM_TOO_LARGE.
    EXPECT_FALSE(session.AddBinaryItem(iMessageID, bytes, 0x1000000));
    EXPECT_EQ(HSMS_ERROR_ITEM_TOO_LARGE, session.GetErrorCode());
    EXPECT_FALSE(session.AddListItem(iMessageID, 0x1000000));
    EXPECT_EQ(HSMS_ERROR_ITEM_TOO_LARGE, session.GetErrorCode());
}

// A read of one format: its result, and what it copied as bytes.
struct ReadCase
{
    // The expected values are held as long double, so every format, from Boolean to F8, is
    // compared through one vector type after the same conversion.
    const char* pszName;
    unsigned char chFormat;
    unsigned int nElements;
    std::function<bool(CProtocolSession&, int, std::vector<long double>*)> read;
    std::vector<long double> expected;
};

template <typename T>
std::function<bool(CProtocolSession&, int, std::vector<long double>*)> Reader(
    bool (CProtocolSession::*pfnRead)(int, T*, unsigned int))
{
    // Fills up to four elements of type T into pValues. It returns false, leaving pValues empty,
    // when the getter refuses and the buffer still holds the pattern.
    return [pfnRead](CProtocolSession& s, int id, std::vector<long double>* pValues) {
        // A pattern that no read writes by chance: a refused read must leave
        // it, and one that writes anyway shows as a single value of -1.
        unsigned char pattern[4 * sizeof(T)];
        memset(pattern, 0xA5, sizeof(pattern));
        T values[4];
        memcpy(values, pattern, sizeof(values));
        unsigned int nCount = 0;
        // The count is read first and more than four is refused, because the buffer has room for
        // four values and four is the capacity the getter is told.
        if (!s.GetItemElementCount(id, &nCount) || nCount > 4 || !(s.*pfnRead)(id, values, 4))
        {
            if (memcmp(values, pattern, sizeof(values)) != 0)
                pValues->push_back(-1);
            return false;
        }
        // Only nCount values are taken, so the pattern bytes left in unused slots never reach the
        // comparison.
        pValues->assign(values, values + nCount);
        return true;
    };
}

TEST_F(MessageOperationsTest, TypedReadsGiveBackWhatWasAppended)
{
    const bool booleans[] = {true, false};
    const unsigned char bytes[] = {0x01, 0xFE, 0x7F};
    const signed char i1[] = {-1, 5};
    const short i2[] = {-2, 300};
    const int i4[] = {-3, 70000};
    const long long i8[] = {-4, 0x0102030405060708LL};
    const unsigned char u1[] = {200};
    const unsigned short u2[] = {0x1234, 0xFFFF};
    const unsigned int u4[] = {1, 0xFFFFFFFF};
    const unsigned long long u8[] = {0xF1F2F3F4F5F6F7F8ULL};
    const float f4[] = {1.5f, -0.25f};
    const double f8[] = {-2.0, 1e300};
    // A List announcing three children, followed by fourteen items. The cursor and GetItemCount
    // count every item, list or not, so there are fifteen positions with items.
    ASSERT_TRUE(session.AddListItem(iMessageID, 3));
    ASSERT_TRUE(session.AddBooleanItem(iMessageID, booleans, 2));
    ASSERT_TRUE(session.AddBinaryItem(iMessageID, bytes, 3));
    ASSERT_TRUE(session.AddASCIIItem(iMessageID, "ab", 2));
    ASSERT_TRUE(session.AddJIS8Item(iMessageID, "xyz", 3));
    ASSERT_TRUE(session.AddI1Item(iMessageID, i1, 2));
    ASSERT_TRUE(session.AddI2Item(iMessageID, i2, 2));
    ASSERT_TRUE(session.AddI4Item(iMessageID, i4, 2));
    ASSERT_TRUE(session.AddI8Item(iMessageID, i8, 2));
    ASSERT_TRUE(session.AddU1Item(iMessageID, u1, 1));
    ASSERT_TRUE(session.AddU2Item(iMessageID, u2, 2));
    ASSERT_TRUE(session.AddU4Item(iMessageID, u4, 2));
    ASSERT_TRUE(session.AddU8Item(iMessageID, u8, 1));
    ASSERT_TRUE(session.AddF4Item(iMessageID, f4, 2));
    ASSERT_TRUE(session.AddF8Item(iMessageID, f8, 2));

    const ReadCase cases[] = {
        {"Boolean", FORMAT_BOOLEAN, 2, Reader(&CProtocolSession::GetBooleanItem), {1, 0}},
        {"Binary", FORMAT_BINARY, 3, Reader(&CProtocolSession::GetBinaryItem), {1, 0xFE, 0x7F}},
        {"ASCII", FORMAT_ASCII, 2, Reader(&CProtocolSession::GetASCIIItem), {'a', 'b'}},
        {"JIS8", FORMAT_JIS8, 3, Reader(&CProtocolSession::GetJIS8Item), {'x', 'y', 'z'}},
        {"I1", FORMAT_I1, 2, Reader(&CProtocolSession::GetI1Item), {-1, 5}},
        {"I2", FORMAT_I2, 2, Reader(&CProtocolSession::GetI2Item), {-2, 300}},
        {"I4", FORMAT_I4, 2, Reader(&CProtocolSession::GetI4Item), {-3, 70000}},
        {"I8", FORMAT_I8, 2, Reader(&CProtocolSession::GetI8Item), {-4, 0x0102030405060708LL}},
        {"U1", FORMAT_U1, 1, Reader(&CProtocolSession::GetU1Item), {200}},
        {"U2", FORMAT_U2, 2, Reader(&CProtocolSession::GetU2Item), {0x1234, 0xFFFF}},
        {"U4", FORMAT_U4, 2, Reader(&CProtocolSession::GetU4Item), {1, 0xFFFFFFFFu}},
        {"U8", FORMAT_U8, 1, Reader(&CProtocolSession::GetU8Item), {0xF1F2F3F4F5F6F7F8ULL}},
        {"F4", FORMAT_F4, 2, Reader(&CProtocolSession::GetF4Item), {1.5, -0.25}},
        {"F8", FORMAT_F8, 2, Reader(&CProtocolSession::GetF8Item), {-2.0, 1e300}},
    };

    unsigned int nChildren = 0;
    ASSERT_TRUE(session.GetListItemCount(iMessageID, &nChildren));
    EXPECT_EQ(3u, nChildren);
    unsigned int nCount = 0;
    ASSERT_TRUE(session.GetItemElementCount(iMessageID, &nCount));
    // For a List the element count is the number of children it announces, not a byte count.
    EXPECT_EQ(3u, nCount) << "a List counts its children";
    // Moves from the List at position 0 to the Boolean at position 1, where the first case starts.
    ASSERT_TRUE(session.NextItem(iMessageID));

    for (const ReadCase& c : cases)
    {
        // Taken before the reads, so the check below proves that a successful read leaves the
        // cursor where it was.
        const unsigned int nPosition = Cursor();
        unsigned char chFormat = 0xFF;
        ASSERT_TRUE(session.GetItemFormat(iMessageID, &chFormat)) << c.pszName;
        EXPECT_EQ(c.chFormat, chFormat) << c.pszName;
        ASSERT_TRUE(session.GetItemElementCount(iMessageID, &nCount));
        EXPECT_EQ(c.nElements, nCount) << c.pszName;
        std::vector<long double> values;
        ASSERT_TRUE(c.read(session, iMessageID, &values)) << c.pszName;
        EXPECT_EQ(c.expected, values) << c.pszName;
        EXPECT_EQ(nPosition, Cursor()) << c.pszName << ": a read does not move the cursor";

        // Every other read refuses this item, also one of the same width.
        for (const ReadCase& other : cases)
        {
            // Skipped only for its own format. Binary, U1 and Boolean share a width and must still
            // refuse one another.
            if (other.chFormat == c.chFormat)
                continue;
            std::vector<long double> untouched;
            EXPECT_FALSE(other.read(session, iMessageID, &untouched)) << other.pszName << " at " << c.pszName;
            EXPECT_EQ(HSMS_ERROR_INVALID_FORMAT, session.GetErrorCode()) << other.pszName << " at " << c.pszName;
            EXPECT_TRUE(untouched.empty()) << other.pszName << " at " << c.pszName << " wrote into the array";
        }
        unsigned int nUntouched = 77;
        // The list-count getter must also refuse a non-List item and leave 77 in its output.
        EXPECT_FALSE(session.GetListItemCount(iMessageID, &nUntouched)) << c.pszName;
        EXPECT_EQ(HSMS_ERROR_INVALID_FORMAT, session.GetErrorCode()) << c.pszName;
        EXPECT_EQ(77u, nUntouched);
        // Advances to the next case's item; after the fourteenth case this lands on position 15,
        // the end.
        ASSERT_TRUE(session.NextItem(iMessageID)) << c.pszName;
    }
    // At the end: the cursor stands after the last item.
    unsigned int nTotal = 0;
    ASSERT_TRUE(session.GetItemCount(iMessageID, &nTotal));
    // Fifteen items give an end position of 15. NextItem may reach the end but not go past it, and
    // a read there fails with HSMS_ERROR_OUT_OF_RANGE rather than HSMS_ERROR_INVALID_FORMAT.
    EXPECT_EQ(nTotal, Cursor());
    EXPECT_FALSE(session.NextItem(iMessageID));
    EXPECT_EQ(HSMS_ERROR_OUT_OF_RANGE, session.GetErrorCode());
    bool bValue = false;
    EXPECT_FALSE(session.GetBooleanItem(iMessageID, &bValue, 1));
    EXPECT_EQ(HSMS_ERROR_OUT_OF_RANGE, session.GetErrorCode());
}

TEST_F(MessageOperationsTest, AReadOfAnotherFormatIsRefused)
{
    const bool booleans[] = {true};
    ASSERT_TRUE(session.AddBooleanItem(iMessageID, booleans, 1));
    unsigned int nValue = 0xABCDEF01;
    // A refused read writes nothing: 0xABCDEF01 must survive, and the cursor stays on item 0.
    EXPECT_FALSE(session.GetU4Item(iMessageID, &nValue, 1));
    EXPECT_EQ(HSMS_ERROR_INVALID_FORMAT, session.GetErrorCode());
    EXPECT_EQ(0xABCDEF01u, nValue);
    EXPECT_EQ(0u, Cursor());
    unsigned char chByte = 0x5A;
    EXPECT_FALSE(session.GetU1Item(iMessageID, &chByte, 1)) << "same width, another format";
    EXPECT_EQ(0x5A, chByte);
    // An unknown message is reported as HSMS_ERROR_MESSAGE_NOT_FOUND, not as a format error.
    EXPECT_FALSE(session.GetU4Item(iMessageID + 1, &nValue, 1));
    EXPECT_EQ(HSMS_ERROR_MESSAGE_NOT_FOUND, session.GetErrorCode());
}

TEST_F(MessageOperationsTest, TwoByteCharactersCopyAtMostTheRoomGiven)
{
    // Items at positions 0 and 1, with encoding types 3 and 1. The empty one shows that the
    // encoding type is stored apart from the elements.
    ASSERT_TRUE(session.AddTwoByteCharItem(iMessageID, 3, L"hello", 5));
    ASSERT_TRUE(session.AddTwoByteCharItem(iMessageID, 1, L"", 0));

    unsigned int nCount = 0;
    ASSERT_TRUE(session.GetItemElementCount(iMessageID, &nCount));
    EXPECT_EQ(5u, nCount);
    wchar_t szOut[8];
    // The '#' fill shows how far the read wrote: room for three units gives "hel" followed by
    // untouched '#', with no terminator added.
    wmemset(szOut, L'#', 8);
    unsigned short sEncodingType = 0;
    ASSERT_TRUE(session.GetTwoByteCharItem(iMessageID, &sEncodingType, szOut, 3));
    EXPECT_EQ(3, sEncodingType);
    EXPECT_EQ(std::wstring(L"hel#####"), std::wstring(szOut, 8)) << "three units, no terminator";

    ASSERT_TRUE(session.NextItem(iMessageID));
    ASSERT_TRUE(session.GetItemElementCount(iMessageID, &nCount));
    EXPECT_EQ(0u, nCount) << "the encoding type is not an element";

    // A failed read leaves the encoding type alone.
    ASSERT_TRUE(session.SetItemPosition(iMessageID, 2));
    sEncodingType = 99;
    EXPECT_FALSE(session.GetTwoByteCharItem(iMessageID, &sEncodingType, szOut, 8));
    EXPECT_EQ(99, sEncodingType);
}

TEST_F(MessageOperationsTest, ReadsAtAPositionPutTheCursorBack)
{
    ASSERT_TRUE(session.AddListItem(iMessageID, 2));
    ASSERT_TRUE(session.AddASCIIItem(iMessageID, "abcd", 4));
    const unsigned int u4[] = {1, 2, 3};
    ASSERT_TRUE(session.AddU4Item(iMessageID, u4, 3));
    // Items are List(2) at 0, ASCII at 1 and U4 at 2; the cursor is put at the end, 2 only by
    // coincidence with the U4's index.
    ASSERT_TRUE(session.SetItemPosition(iMessageID, 2));

    unsigned char chFormat = 0xFF;
    unsigned int nCount = 0;
    EXPECT_TRUE(session.GetItemFormatAt(iMessageID, 0, &chFormat));
    EXPECT_EQ(FORMAT_ASCII, chFormat) << "the item after item 0";
    // Position 1 names the U4 item at index 2, which has three elements.
    EXPECT_TRUE(session.GetItemElementCountAt(iMessageID, 1, &nCount));
    EXPECT_EQ(3u, nCount);
    EXPECT_EQ(2u, Cursor());

    // Beyond the items: refused, and the cursor is still put back.
    for (unsigned int nPosition : {2u, 3u, 100u, UINT_MAX})
    {
        chFormat = 0xEE;
        // Cleared so that each expected HSMS_ERROR_OUT_OF_RANGE comes from this call and not from
        // an earlier one.
        session.SetErrorCode(0);
        EXPECT_FALSE(session.GetItemFormatAt(iMessageID, nPosition, &chFormat)) << nPosition;
        EXPECT_EQ(HSMS_ERROR_OUT_OF_RANGE, session.GetErrorCode()) << nPosition;
        EXPECT_EQ(0xEE, chFormat) << nPosition;
        EXPECT_FALSE(session.GetItemElementCountAt(iMessageID, nPosition, &nCount)) << nPosition;
        EXPECT_EQ(HSMS_ERROR_OUT_OF_RANGE, session.GetErrorCode()) << nPosition;
        EXPECT_EQ(2u, Cursor()) << nPosition;
    }
    // With three items, positions 0 to 3 are valid; 3 is the end and 4 is refused.
    EXPECT_FALSE(session.SetItemPosition(iMessageID, 4));
    EXPECT_EQ(HSMS_ERROR_OUT_OF_RANGE, session.GetErrorCode());
    EXPECT_TRUE(session.SetItemPosition(iMessageID, 3));
    EXPECT_FALSE(session.GetItemFormatAt(iMessageID + 1, 0, &chFormat));
    EXPECT_EQ(HSMS_ERROR_MESSAGE_NOT_FOUND, session.GetErrorCode());
}

TEST_F(MessageOperationsTest, HeaderGettersWriteNothingForAMessageNotStored)
{
    unsigned short sValue = 0x1111;
    unsigned int nValue = 0x2222;
    unsigned char chValue = 0x33;
    bool bValue = true;
    // Every header getter with an unstored ID. They share the output variables, so one stray write
    // by any of them shows in the checks after the loop.
    const std::function<bool()> getters[] = {
        [&] { return session.GetHeader(iMessageID + 1, &sValue, &sValue, &sValue, &bValue, &nValue); },
        [&] { return session.GetSessionID(iMessageID + 1, &sValue); },
        [&] { return session.GetStream(iMessageID + 1, &sValue); },
        [&] { return session.GetFunction(iMessageID + 1, &sValue); },
        [&] { return session.GetWaitBit(iMessageID + 1, &bValue); },
        [&] { return session.GetSystemBytes(iMessageID + 1, &nValue); },
        [&] { return session.GetHeaderByte2(iMessageID + 1, &chValue); },
        [&] { return session.GetHeaderByte3(iMessageID + 1, &chValue); },
        [&] { return session.GetPType(iMessageID + 1, &chValue); },
        [&] { return session.GetSType(iMessageID + 1, &chValue); },
    };
    for (size_t i = 0; i < sizeof(getters) / sizeof(getters[0]); ++i)
    {
        session.SetErrorCode(0);
        EXPECT_FALSE(getters[i]()) << "getter " << i;
        EXPECT_EQ(HSMS_ERROR_MESSAGE_NOT_FOUND, session.GetErrorCode()) << "getter " << i;
    }
    // The sentinels survive only if no getter wrote before finding that the message is missing.
    EXPECT_EQ(0x1111, sValue);
    EXPECT_EQ(0x2222u, nValue);
    EXPECT_EQ(0x33, chValue);
    EXPECT_TRUE(bValue);

    bool bWaitReply = false;
    unsigned short sStream = 0;
    // The stored message still answers; these values are the ones SetUp created it with.
    ASSERT_TRUE(session.GetWaitBit(iMessageID, &bWaitReply));
    ASSERT_TRUE(session.GetStream(iMessageID, &sStream));
    EXPECT_TRUE(bWaitReply);
    EXPECT_EQ(1, sStream);
}

TEST(MessageLife, ReceivedFramesAreParsedCheckedTracedAndDeleted)
{
    CProtocolSession session;
    // S1F1 W with a List of one ASCII item.
    const Bytes frame = hsmstest::DataFrame({0x01, 0x01, 0x41, 0x02, 'o', 'k'});
    int iMessageID = 0;
    ASSERT_TRUE(session.ParseMessage(reinterpret_cast<const char*>(frame.data()),
                                     static_cast<unsigned int>(frame.size()), &iMessageID));
    ASSERT_NE(0, iMessageID);
    // Parsing keeps the frame's bytes exactly, so the message's wire image equals the input.
    EXPECT_EQ(frame, WireImage(*session.GetImpl(), iMessageID));
    EXPECT_TRUE(session.ValidateMessage(iMessageID));
    session.DumpMessage(iMessageID);
    // Starts at 9, so a GetItemPosition that fails without writing cannot pass as position 0.
    EXPECT_EQ(0u, [&] {
        unsigned int n = 9;
        session.GetItemPosition(iMessageID, &n);
        return n;
    }()) << "the trace puts the cursor back";
    // Asked for while the parsed message is still stored. The test requires the answer to differ
    // from that message's system bytes, 0x01020304, and from 0, so the order of these steps
    // matters.
    const unsigned int iSystemBytes = session.GetNewSystemBytes();
    EXPECT_NE(0x01020304u, iSystemBytes) << "a value in use is not handed out";
    EXPECT_NE(0u, iSystemBytes);
    EXPECT_TRUE(session.DeleteMessage(iMessageID));
    // The first delete removed the message, so the second finds nothing and sets
    // HSMS_ERROR_MESSAGE_NOT_FOUND.
    EXPECT_FALSE(session.DeleteMessage(iMessageID));
    EXPECT_EQ(HSMS_ERROR_MESSAGE_NOT_FOUND, session.GetErrorCode());

    // A List that announces more items than follow is stored but invalid.
    const Bytes bad = hsmstest::DataFrame({0x01, 0x02, 0x41, 0x00});
    // The List announces two children, but only one empty ASCII follows. ParseMessage still stores
    // it; ValidateMessage refuses it with HSMS_ERROR_INVALID_DATA.
    ASSERT_TRUE(session.ParseMessage(reinterpret_cast<const char*>(bad.data()),
                                     static_cast<unsigned int>(bad.size()), &iMessageID));
    EXPECT_FALSE(session.ValidateMessage(iMessageID));
    EXPECT_EQ(HSMS_ERROR_INVALID_DATA, session.GetErrorCode());
}
}
