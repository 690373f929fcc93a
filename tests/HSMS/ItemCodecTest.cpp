/*
 * Checks how CProtocolSession::Impl encodes items and reads them back, using only its public
 * calls. AddItem appends one item to a message made by CreateMessage, and GetTotalLength reports
 * the message length. SetItemPosition moves an item cursor, and GetItemFormat and GetItem read at
 * that cursor. Most cases build a fresh Impl, so the message holds only the item under test, and
 * ItemBytes returns exactly that item. Refused calls are checked by m_iErrorCode and by comparing
 * the WireImage before and after the call.
 */
#include "HSMS/MessageStore.h"

#include "StoreTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <limits>

using namespace qHSMS;
using hsmstest::Bytes;
using hsmstest::Concat;
using hsmstest::HostBytes;
using hsmstest::ItemBytes;
using hsmstest::Repeat;
using hsmstest::WireImage;

namespace
{
// Gives each test one message in store, created before the test body runs; if CreateMessage fails,
// the fatal assertion in SetUp stops the test before its body runs.
class ItemCodecTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(store.CreateMessage(0, 0x81, 1, 0, 0, 1, &iMessageID)); }

    // Returns the length GetTotalLength reports. It uses EXPECT instead of ASSERT because gtest's
    // ASSERT macros cannot be used in a function that returns a value; a failed call therefore
    // yields 0 and a recorded failure.
    unsigned int MessageLength()
    {
        unsigned int nLength = 0;
        EXPECT_TRUE(store.GetTotalLength(iMessageID, &nLength));
        return nLength;
    }

    CProtocolSession::Impl store;
    int iMessageID = 0;
};

// One AddItem input and the exact item bytes it must produce. hostElements is in host byte order.
// nCount counts elements, or children for a List. sEncodingType only matters for the
// 2-byte-character cases.
struct EncodingCase
{
    const char* pszName;
    unsigned char chFormat;
    Bytes hostElements;
    unsigned int nCount;
    unsigned short sEncodingType;
    Bytes expectedItem;
};

// Items as the wire carries them: the smallest length field, big-endian
// elements, floating point by bit pattern, the encoding type in front of
// 2-byte characters.
TEST_F(ItemCodecTest, ItemsAreEncodedAsOnTheWire)
{
    // The cases sit on the boundaries of the length field. 255 ASCII bytes fit one length byte
    // (0x41, 0xFF), while 256 need two (0x42, 0x01, 0x00). 65535 Binary bytes fit two length bytes
    // and 65536 need three. For 2-byte characters the length includes the two encoding-type bytes,
    // so "AB" gives 6 and no characters gives 2.
    const EncodingCase cases[] = {
        {"empty List", FORMAT_LIST, {}, 0, 0, {0x01, 0x00}},
        {"List of 3", FORMAT_LIST, {}, 3, 0, {0x01, 0x03}},
        {"ASCII of 0", FORMAT_ASCII, {}, 0, 0, {0x41, 0x00}},
        {"ASCII of 255", FORMAT_ASCII, Repeat('a', 255), 255, 0, Concat({{0x41, 0xFF}, Repeat('a', 255)})},
        {"ASCII of 256", FORMAT_ASCII, Repeat('b', 256), 256, 0, Concat({{0x42, 0x01, 0x00}, Repeat('b', 256)})},
        {"Binary of 65535", FORMAT_BINARY, Repeat(0xEE, 65535), 65535, 0,
         Concat({{0x22, 0xFF, 0xFF}, Repeat(0xEE, 65535)})},
        {"Binary of 65536", FORMAT_BINARY, Repeat(0xEF, 65536), 65536, 0,
         Concat({{0x23, 0x01, 0x00, 0x00}, Repeat(0xEF, 65536)})},
        {"U4 holding 1", FORMAT_U4, HostBytes<unsigned int>({1}), 1, 0, {0xB1, 0x04, 0x00, 0x00, 0x00, 0x01}},
        {"F4 holding 1.0", FORMAT_F4, HostBytes<float>({1.0f}), 1, 0, {0x91, 0x04, 0x3F, 0x80, 0x00, 0x00}},
        {"F8 holding 1.0", FORMAT_F8, HostBytes<double>({1.0}), 1, 0,
         {0x81, 0x08, 0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"I8 holding -2", FORMAT_I8, HostBytes<long long>({-2}), 1, 0,
         {0x61, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"2-byte AB, encoding 1", FORMAT_TWO_BYTE_CHAR, HostBytes<wchar_t>({L'A', L'B'}), 2, 1,
         {0x49, 0x06, 0x00, 0x01, 0x00, 0x41, 0x00, 0x42}},
        {"2-byte abc, encoding 1", FORMAT_TWO_BYTE_CHAR, HostBytes<wchar_t>({L'a', L'b', L'c'}), 3, 1,
         {0x49, 0x08, 0x00, 0x01, 0x00, 0x61, 0x00, 0x62, 0x00, 0x63}},
        {"2-byte without characters", FORMAT_TWO_BYTE_CHAR, {}, 0, 1, {0x49, 0x02, 0x00, 0x01}},
        {"2-byte encoding in network order", FORMAT_TWO_BYTE_CHAR, HostBytes<wchar_t>({0x3042}), 1, 0x0102,
         {0x49, 0x04, 0x01, 0x02, 0x30, 0x42}},
        {"U1 of 0xFFFFFF", FORMAT_U1, Repeat(7, 0xFFFFFF), 0xFFFFFF, 0,
         Concat({{0xA7, 0xFF, 0xFF, 0xFF}, Repeat(7, 0xFFFFFF)})},
        {"I2 pair", FORMAT_I2, HostBytes<short>({-2, 0x1234}), 2, 0, {0x69, 0x04, 0xFF, 0xFE, 0x12, 0x34}},
        {"Boolean pair", FORMAT_BOOLEAN, {0x01, 0x00}, 2, 0, {0x25, 0x02, 0x01, 0x00}},
        {"JIS8 of 1", FORMAT_JIS8, {'x'}, 1, 0, {0x45, 0x01, 'x'}},
        {"I1 holding -1", FORMAT_I1, HostBytes<signed char>({-1}), 1, 0, {0x65, 0x01, 0xFF}},
        {"I4 holding -3", FORMAT_I4, HostBytes<int>({-3}), 1, 0, {0x71, 0x04, 0xFF, 0xFF, 0xFF, 0xFD}},
        {"I8 holding 0x0102030405060708", FORMAT_I8, HostBytes<long long>({0x0102030405060708LL}), 1, 0,
         {0x61, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {"U1 holding 200", FORMAT_U1, {200}, 1, 0, {0xA5, 0x01, 0xC8}},
        {"U2 holding 0x1234", FORMAT_U2, HostBytes<unsigned short>({0x1234}), 1, 0, {0xA9, 0x02, 0x12, 0x34}},
        {"U8 holding 0xF1F2F3F4F5F6F7F8", FORMAT_U8, HostBytes<unsigned long long>({0xF1F2F3F4F5F6F7F8ULL}), 1, 0,
         {0xA1, 0x08, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8}},
        {"F8 holding -2.0", FORMAT_F8, HostBytes<double>({-2.0}), 1, 0,
         {0x81, 0x08, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    // Each case gets its own Impl, so earlier items never shift the bytes or the length checked
    // here.
    for (const EncodingCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        CProtocolSession::Impl local;
        int iLocalID = 0;
        ASSERT_TRUE(local.CreateMessage(0, 0, 0, 0, 0, 0, &iLocalID));
        ASSERT_TRUE(local.AddItem(iLocalID, c.chFormat, c.hostElements.data(), c.nCount, c.sEncodingType, false));
        // A successful AddItem must leave the error code at 0, not just return true.
        EXPECT_EQ(0, local.m_iErrorCode);
        const Bytes item = ItemBytes(local, iLocalID);
        EXPECT_EQ(c.expectedItem.size(), item.size());
        EXPECT_TRUE(c.expectedItem == item);
        unsigned int nLength = 0;
        ASSERT_TRUE(local.GetTotalLength(iLocalID, &nLength));
        // The length starts at 10 with no items and grows by the header plus the data. For
        // example, ASCII of 256 gives 10 + 3 + 256 = 269.
        EXPECT_EQ(10 + c.expectedItem.size(), nLength) << "MessageLength grows by exactly the item";
        // A List or an empty item has no data array at all.
        const HSMSMessage* pMessage = local.GetMessageBuffers(iLocalID);
        // vecBuffer[2] holds the item header. If the header is the whole item, vecBuffer[3] must
        // carry no buffer; if data follows, it must carry one. The equality checks both directions
        // at once.
        EXPECT_EQ(c.expectedItem.size() == pMessage->vecBuffer[2].len, pMessage->vecBuffer[3].buf == NULL);
    }
}

TEST_F(ItemCodecTest, MessageLengthAccumulatesOverItems)
{
    // Worked numbers: 10 bytes before any item, plus 2 for the List header, gives 12.
    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_LIST, NULL, 2, 0, false));
    EXPECT_EQ(12u, MessageLength());
    const char szText[] = "hello";
    // "hello" adds a 2-byte header and 5 bytes: 12 + 7 = 19.
    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_ASCII, szText, 5, 0, false));
    EXPECT_EQ(19u, MessageLength());
    const unsigned int values[] = {1, 2, 3};
    // Three U4 values add 2 + 3 × 4 = 14: 19 + 14 = 33.
    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_U4, values, 3, 0, false));
    EXPECT_EQ(33u, MessageLength());
    // The wire image is the 33 counted bytes plus the 4-byte length in front of them, written
    // big-endian.
    const Bytes image = WireImage(store, iMessageID);
    EXPECT_EQ(37u, image.size());
    EXPECT_EQ(Bytes({0x00, 0x00, 0x00, 33}), Bytes(image.begin(), image.begin() + 4));
}

// One AddItem call that must fail, together with the error code it must leave behind.
struct RefusedCase
{
    const char* pszName;
    unsigned char chFormat;
    unsigned int nCount;
    int iExpectedCode;
};

TEST_F(ItemCodecTest, ItemsThatCannotBeEncodedAreRefusedAndNothingIsAppended)
{
    // A List is added first, so "nothing appended" is checked against a message that already has
    // an item.
    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_LIST, NULL, 1, 0, false));
    const Bytes before = WireImage(store, iMessageID);
    // Big enough for the largest count of every case; never read past.
    const std::vector<unsigned char> vecData(0x1000000, 0);
    // Every count makes the item need more than the 0xFFFFFF bytes three length bytes can hold.
    // U4: 0x400000 × 4 = 0x1000000. F8: 0x200000 × 8. I2: 0x800000 × 2. 2-byte text: 0x7FFFFF × 2
    // + 2 encoding bytes = 0x1000000. The third case passes an invalid format with an oversized
    // count and must still report ITEM_TOO_LARGE, so the size check has to run first.
    const RefusedCase cases[] = {
        {"one-byte count 0x1000000", FORMAT_BINARY, 0x1000000, HSMS_ERROR_ITEM_TOO_LARGE},
        {"List count 0x1000000", FORMAT_LIST, 0x1000000, HSMS_ERROR_ITEM_TOO_LARGE},
        {"count above the limit comes before the format check", 0x41, 0x1000000, HSMS_ERROR_ITEM_TOO_LARGE},
        {"U4 of 0x400000 values: 0x1000000 data bytes", FORMAT_U4, 0x400000, HSMS_ERROR_ITEM_TOO_LARGE},
        {"F8 of 0x200000 values", FORMAT_F8, 0x200000, HSMS_ERROR_ITEM_TOO_LARGE},
        {"I2 of 0x800000 values", FORMAT_I2, 0x800000, HSMS_ERROR_ITEM_TOO_LARGE},
        {"2-byte text of 0x7FFFFF characters", FORMAT_TWO_BYTE_CHAR, 0x7FFFFF, HSMS_ERROR_ITEM_TOO_LARGE},
        {"format byte with length bits", 0x41, 1, HSMS_ERROR_INVALID_FORMAT},
        {"code 0x4C", 0x4C, 1, HSMS_ERROR_INVALID_FORMAT},
        {"code 0xFC", 0xFC, 1, HSMS_ERROR_INVALID_FORMAT},
    };
    for (const RefusedCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        // All cases share the fixture's message, so after each refusal it must still match the
        // image taken before the loop, byte for byte.
        EXPECT_FALSE(store.AddItem(iMessageID, c.chFormat, vecData.data(), c.nCount, 0, false));
        EXPECT_EQ(c.iExpectedCode, store.m_iErrorCode);
        EXPECT_TRUE(before == WireImage(store, iMessageID));
    }
}

// The largest counts that still fit. 0x3FFFFF U4 values give 0xFFFFFC bytes. 0x7FFFFF U2 values
// give 0xFFFFFE. 0x7FFFFE characters give 0xFFFFFC plus 2 encoding bytes, again 0xFFFFFE. Each
// header needs three length bytes. vecData holds 0xFFFFFE bytes, which covers the largest case.
TEST_F(ItemCodecTest, LargestEncodableMultiByteItemsAreAccepted)
{
    const std::vector<unsigned char> vecData(0xFFFFFE, 0x5A);
    struct
    {
        unsigned char chFormat;
        unsigned int nCount;
        Bytes header;
    } cases[] = {
        {FORMAT_U4, 0x3FFFFF, {0xB3, 0xFF, 0xFF, 0xFC}},
        {FORMAT_U2, 0x7FFFFF, {0xAB, 0xFF, 0xFF, 0xFE}},
        {FORMAT_TWO_BYTE_CHAR, 0x7FFFFE, {0x4B, 0xFF, 0xFF, 0xFE}},
    };
    for (const auto& c : cases)
    {
        CProtocolSession::Impl local;
        int iLocalID = 0;
        ASSERT_TRUE(local.CreateMessage(0, 0, 0, 0, 0, 0, &iLocalID));
        ASSERT_TRUE(local.AddItem(iLocalID, c.chFormat, vecData.data(), c.nCount, 0, false));
        const HSMSMessage* pMessage = local.GetMessageBuffers(iLocalID);
        EXPECT_EQ(c.header, Bytes(pMessage->vecBuffer[2].buf, pMessage->vecBuffer[2].buf + pMessage->vecBuffer[2].len));
        // vecBuffer[3] holds the data plus, for 2-byte characters, the encoding type, so its
        // length equals the header's length field.
        EXPECT_EQ(0xFFFFFCu + (c.chFormat == FORMAT_U4 ? 0 : 2), pMessage->vecBuffer[3].len);
    }
}

// GetItemFormat reports the length field, not the element count. The two 2-byte characters report
// 6 because the encoding type is included. The List reports its child count, 3. The 300-byte
// Binary reports 300, which is read from a two-byte length field.
TEST_F(ItemCodecTest, FormatAndLengthFieldOfTheItemAtTheCursor)
{
    const wchar_t szText[] = L"AB";
    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_TWO_BYTE_CHAR, szText, 2, 1, false));
    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_LIST, NULL, 3, 0, false));
    const Bytes big(300, 1);
    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_BINARY, big.data(), 300, 0, false));

    const struct
    {
        unsigned int nPosition;
        unsigned char chFormat;
        unsigned int nLength;
    } expected[] = {{0, FORMAT_TWO_BYTE_CHAR, 6}, {1, FORMAT_LIST, 3}, {2, FORMAT_BINARY, 300}};
    for (const auto& e : expected)
    {
        // Positions count items, not bytes: 0, 1 and 2 select the three items in the order they
        // were added.
        ASSERT_TRUE(store.SetItemPosition(iMessageID, e.nPosition));
        unsigned char chFormat = 0xFF;
        unsigned int nLength = 0;
        ASSERT_TRUE(store.GetItemFormat(iMessageID, &chFormat, &nLength));
        EXPECT_EQ(e.chFormat, chFormat);
        EXPECT_EQ(e.nLength, nLength);
        unsigned int nPosition = 99;
        store.GetItemPosition(iMessageID, &nPosition);
        EXPECT_EQ(e.nPosition, nPosition) << "reading does not move the cursor";
    }
}

// An empty message has nothing at position 0, so both readers fail with HSMS_ERROR_OUT_OF_RANGE.
// After one item is added, position 1 is past the end and fails the same way.
TEST_F(ItemCodecTest, NothingToReadAfterTheLastItem)
{
    unsigned char chFormat = 0x55;
    unsigned int nLength = 0x55;
    unsigned char out[4] = {9, 9, 9, 9};
    unsigned short sEncodingType = 0x55;
    EXPECT_FALSE(store.GetItemFormat(iMessageID, &chFormat, &nLength));
    EXPECT_EQ(HSMS_ERROR_OUT_OF_RANGE, store.m_iErrorCode);
    EXPECT_FALSE(store.GetItem(iMessageID, out, 4, &sEncodingType));
    EXPECT_EQ(HSMS_ERROR_OUT_OF_RANGE, store.m_iErrorCode);

    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_BINARY, out, 4, 0, false));
    ASSERT_TRUE(store.SetItemPosition(iMessageID, 1));
    EXPECT_FALSE(store.GetItem(iMessageID, out, 4, &sEncodingType));
    EXPECT_EQ(HSMS_ERROR_OUT_OF_RANGE, store.m_iErrorCode);
    // Failed reads write none of their outputs, so the 0x55 markers must survive every call above.
    EXPECT_EQ(0x55, chFormat);
    EXPECT_EQ(0x55u, nLength);
    EXPECT_EQ(0x55, sEncodingType);
}

// GetItem's capacity counts elements, not bytes.
TEST_F(ItemCodecTest, ReadCopiesAtMostTheCapacity)
{
    const unsigned int values[] = {10, 20, 30, 40, 50};
    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_U4, values, 5, 0, false));
    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_LIST, NULL, 4, 0, false));
    const wchar_t szText[] = L"wxyz";
    ASSERT_TRUE(store.AddItem(iMessageID, FORMAT_TWO_BYTE_CHAR, szText, 4, 3, false));

    unsigned int out[5] = {0, 0, 0, 0xDEAD, 0xDEAD};
    unsigned short sEncodingType = 0;
    // No SetItemPosition call comes before this, so the cursor is still on the first item, the U4
    // values. A capacity of 2 copies 10 and 20 and leaves out[2] at 0.
    EXPECT_TRUE(store.GetItem(iMessageID, out, 2, &sEncodingType));
    EXPECT_EQ(10u, out[0]);
    EXPECT_EQ(20u, out[1]);
    EXPECT_EQ(0u, out[2]);

    ASSERT_TRUE(store.SetItemPosition(iMessageID, 1));
    unsigned char listOut[4] = {1, 2, 3, 4};
    // A List carries no elements, so even a capacity of 4 leaves listOut unchanged.
    EXPECT_TRUE(store.GetItem(iMessageID, listOut, 4, &sEncodingType));
    EXPECT_EQ(Bytes({1, 2, 3, 4}), Bytes(listOut, listOut + 4)) << "a List has no data to copy";

    ASSERT_TRUE(store.SetItemPosition(iMessageID, 2));
    wchar_t textOut[4] = {L'.', L'.', L'.', L'.'};
    // A capacity of 2 copies 'w' and 'x' and leaves the last two dots. The encoding type 3 given
    // to AddItem comes back with the characters.
    EXPECT_TRUE(store.GetItem(iMessageID, textOut, 2, &sEncodingType));
    EXPECT_EQ(std::wstring(L"wx.."), std::wstring(textOut, 4)) << "no terminator is written";
    EXPECT_EQ(3, sEncodingType);
}

// nWidth is the byte size of one element. It is used to count the elements and to reverse each one
// into network order.
struct RoundTripCase
{
    const char* pszName;
    unsigned char chFormat;
    unsigned int nWidth;
    Bytes hostElements;
};

// Reverses the bytes of each nWidth-sized element in a copy; for example, width 2 turns 01 02 03
// 04 into 02 01 04 03. The loop stops once fewer than nWidth bytes remain, so a trailing partial
// element is left as it is.
Bytes SwapEachElement(const Bytes& elements, unsigned int nWidth)
{
    Bytes swapped(elements);
    for (size_t i = 0; i + nWidth <= swapped.size(); i += nWidth)
        std::reverse(swapped.begin() + i, swapped.begin() + i + nWidth);
    return swapped;
}

// Every format written from host order, and written as received (network
// order, bAsIs), gives the same wire bytes and reads back the host values.
TEST_F(ItemCodecTest, EveryFormatRoundTripsFromHostOrderAndAsReceived)
{
    // The values include an embedded zero, 0xFFFF, a quiet NaN and denormals. The checks compare
    // bytes, not numbers, so these must survive by bit pattern.
    const RoundTripCase cases[] = {
        {"Binary", FORMAT_BINARY, 1, {0x00, 0x7F, 0x80, 0xFF}},
        {"Boolean", FORMAT_BOOLEAN, 1, {0, 1, 0xFF}},
        {"ASCII", FORMAT_ASCII, 1, {'t', 'e', 'x', 't', 0, 'z'}},
        {"JIS-8", FORMAT_JIS8, 1, {0xB1, 0xB2, 0x41}},
        {"2-byte characters", FORMAT_TWO_BYTE_CHAR, 2, HostBytes<wchar_t>({L'A', 0x3042, 0xFFFF, 0})},
        {"I1", FORMAT_I1, 1, HostBytes<signed char>({-128, -1, 0, 127})},
        {"I2", FORMAT_I2, 2, HostBytes<short>({SHRT_MIN, -2, 0, SHRT_MAX})},
        {"I4", FORMAT_I4, 4, HostBytes<int>({INT_MIN, -2, 0x01020304, INT_MAX})},
        {"I8", FORMAT_I8, 8, HostBytes<long long>({LLONG_MIN, -2, 0x0102030405060708LL, LLONG_MAX})},
        {"U1", FORMAT_U1, 1, {0, 1, 0xFE, 0xFF}},
        {"U2", FORMAT_U2, 2, HostBytes<unsigned short>({0, 0x0102, 0xFFFF})},
        {"U4", FORMAT_U4, 4, HostBytes<unsigned int>({0, 0x01020304u, 0xFFFFFFFFu})},
        {"U8", FORMAT_U8, 8, HostBytes<unsigned long long>({0, 0x0102030405060708ULL, ULLONG_MAX})},
        {"F4", FORMAT_F4, 4,
         HostBytes<float>({-1.5f, 0.0f, std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::denorm_min()})},
        {"F8", FORMAT_F8, 8,
         HostBytes<double>({-1.5, 1e300, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::denorm_min()})},
    };
    for (const RoundTripCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        const unsigned int nCount = static_cast<unsigned int>(c.hostElements.size() / c.nWidth);
        const Bytes networkElements = SwapEachElement(c.hostElements, c.nWidth);
        // Only the 2-byte format gets a nonzero encoding type, so the expected data can put
        // exactly those two bytes in front of the elements.
        const unsigned short sEncodingType = c.chFormat == FORMAT_TWO_BYTE_CHAR ? 0x0A0B : 0;

        CProtocolSession::Impl local;
        int iLocalID = 0;
        ASSERT_TRUE(local.CreateMessage(0, 0, 0, 0, 0, 0, &iLocalID));
        ASSERT_TRUE(local.AddItem(iLocalID, c.chFormat, c.hostElements.data(), nCount, sEncodingType, false));
        // The same elements, already swapped to network order, are written with the last argument
        // true and must not be swapped again.
        ASSERT_TRUE(local.AddItem(iLocalID, c.chFormat, networkElements.data(), nCount, sEncodingType, true));

        const Bytes items = ItemBytes(local, iLocalID);
        // Both items encode the same elements and so have the same size. The message therefore
        // splits evenly, and an odd total would already show a mismatch.
        ASSERT_EQ(0u, items.size() % 2);
        const Bytes first(items.begin(), items.begin() + items.size() / 2);
        const Bytes second(items.begin() + items.size() / 2, items.end());
        EXPECT_TRUE(first == second) << "both ways give the same wire bytes";
        const Bytes encodingBytes = sEncodingType != 0 ? Bytes({0x0A, 0x0B}) : Bytes();
        // Skips 2 header bytes. Every case here has at most 32 data bytes, so the header is one
        // format byte and one length byte.
        EXPECT_TRUE(Concat({encodingBytes, networkElements}) == Bytes(first.begin() + 2, first.end()))
            << "elements go big-endian, each by its own width";

        for (unsigned int nPosition = 0; nPosition < 2; ++nPosition)
        {
            ASSERT_TRUE(local.SetItemPosition(iLocalID, nPosition));
            // The 0xCC fill makes a short or missing copy show up as a mismatch.
            Bytes out(c.hostElements.size(), 0xCC);
            unsigned short sReadEncoding = 0;
            ASSERT_TRUE(local.GetItem(iLocalID, out.data(), nCount, &sReadEncoding));
            EXPECT_TRUE(c.hostElements == out);
            if (c.chFormat == FORMAT_TWO_BYTE_CHAR)
            {
                EXPECT_EQ(sEncodingType, sReadEncoding);
            }
        }
    }

    // The List carries no elements either way: only its child count.
    CProtocolSession::Impl local;
    int iLocalID = 0;
    ASSERT_TRUE(local.CreateMessage(0, 0, 0, 0, 0, 0, &iLocalID));
    ASSERT_TRUE(local.AddItem(iLocalID, FORMAT_LIST, NULL, 300, 0, false));
    ASSERT_TRUE(local.AddItem(iLocalID, FORMAT_LIST, NULL, 300, 0, true));
    // A count of 300 needs two length bytes, 0x01 0x2C, and both calls produce the same header.
    EXPECT_EQ(Bytes({0x02, 0x01, 0x2C, 0x02, 0x01, 0x2C}), ItemBytes(local, iLocalID));
    unsigned char chFormat = 0xFF;
    unsigned int nLength = 0;
    // The cursor is still at position 0, the first List, whose length field is its child count.
    ASSERT_TRUE(local.GetItemFormat(iLocalID, &chFormat, &nLength));
    EXPECT_EQ(FORMAT_LIST, chFormat);
    EXPECT_EQ(300u, nLength);
}
}
