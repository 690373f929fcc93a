/*
 * Tests how CProtocolSession::Impl turns received HSMS frames into stored messages. Each frame is
 * a 4-byte length L, then a 10-byte header, then SECS-II items. ParseMessage reports success, sets
 * m_iErrorCode and returns a message ID that the cases expect to be 0 only when nothing was
 * stored. Table-driven cases check the error code and the items kept for truncated, malformed and
 * over-long input. Other tests round-trip messages built with CreateMessage and AddItem through
 * WireImage, check how ValidateMessage and ValidateList judge List child counts and the cursor,
 * and run a seeded random mutation loop.
 */
#include "HSMS/MessageStore.h"

#include "StoreTestHelpers.h"

#include <gtest/gtest.h>

#include <random>

using namespace qHSMS;
using hsmstest::Bytes;
using hsmstest::Concat;
using hsmstest::DataFrame;
using hsmstest::GuardedBuffer;
using hsmstest::ItemBytes;
using hsmstest::WireImage;

namespace
{
// One row of the malformed-frame table: the frame to parse, the m_iErrorCode expected afterwards,
// whether a message is expected to be stored (a nonzero ID) and how many items it then holds.
struct ParseCase
{
    const char* pszName;
    Bytes frame;
    int iExpectedCode; // 0: the parse succeeds
    bool bStored;
    unsigned int nItemsStored;
};

// Overwrites one byte of a copy of the frame. Offsets count the 4-byte length, so the 10-byte
// header spans offsets 4 to 13, and the cases use 8 as the PType and 9 as the SType.
Bytes WithHeaderByte(Bytes frame, size_t nOffset, unsigned char chValue)
{
    frame[nOffset] = chValue;
    return frame;
}

// Keeps the first nLength bytes of a copy and leaves L unchanged, so the frame claims more than it
// carries.
Bytes Truncated(Bytes frame, size_t nLength)
{
    frame.resize(nLength);
    return frame;
}

// Every frame lies at the very end of readable memory: a read past the
// received bytes faults instead of passing unnoticed.
TEST(MessageParserTest, MalformedFramesFailWithTheirCodeAndReadNothingOutside)
{
    // The second DataFrame argument, when given, sets L in place of the item length. In a format
    // byte the low two bits count the length bytes: 0x41 is ASCII with one, 0x43 ASCII with three,
    // and 0x40 has none. Example: 0x1000009 is 10 + 0xFFFFFF, fewer bytes than the 4 + 0xFFFFFF
    // the item claims. A List declaring more children than L holds fails, while one merely short
    // of children inside L parses and is left to ValidateMessage.
    const ParseCase cases[] = {
        {"13 bytes", Truncated(DataFrame({}), 13), HSMS_ERROR_DATA_TOO_SHORT, false, 0},
        {"no bytes", Bytes(), HSMS_ERROR_DATA_TOO_SHORT, false, 0},
        {"header-only frame", DataFrame({}), 0, true, 0},
        {"L 10 with 6 more bytes: ignored", DataFrame({0x4D, 0x40, 1, 2, 3, 4}, 10), 0, true, 0},
        {"L 11 with nothing after the header", DataFrame({}, 11), HSMS_ERROR_DATA_TOO_SHORT, true, 0},
        {"PType 1", WithHeaderByte(DataFrame({0x41, 0x00}), 8, 1), HSMS_ERROR_INVALID_DATA, false, 0},
        {"SType 8", WithHeaderByte(WithHeaderByte(DataFrame({}), 6, 0), 9, 8), HSMS_ERROR_INVALID_DATA, false, 0},
        {"Linktest.req with session 1", WithHeaderByte(WithHeaderByte(WithHeaderByte(DataFrame({}), 6, 0), 7, 0), 9, 5),
         HSMS_ERROR_INVALID_DATA, false, 0},
        {"L below 10, a valid item after the header", DataFrame({0x41, 0x00}, 5), HSMS_ERROR_DATA_TOO_SHORT, true, 0},
        {"L below 10, no format after the header", DataFrame({0x4D, 0x00}, 5), HSMS_ERROR_DATA_TOO_SHORT, true, 0},
        {"unknown format code 0x4C", DataFrame({0x4D, 0x00}), HSMS_ERROR_INVALID_FORMAT, true, 0},
        {"unknown format code 0xFC", DataFrame({0xFD, 0x00}), HSMS_ERROR_INVALID_FORMAT, true, 0},
        {"zero length bytes", DataFrame({0x40, 0x00}), HSMS_ERROR_INVALID_DATA, true, 0},
        {"item header past the received bytes", DataFrame({0x42, 0x01}, 13), HSMS_ERROR_DATA_TOO_SHORT, true, 0},
        {"item header past L", DataFrame({0x42, 0x00, 0x00}, 12), HSMS_ERROR_DATA_TOO_SHORT, true, 0},
        {"ASCII data one past L", DataFrame({0x41, 0x03, 'a', 'b', 'c'}, 14), HSMS_ERROR_DATA_TOO_SHORT, true, 0},
        {"ASCII data one past the received bytes", DataFrame({0x41, 0x03, 'a', 'b'}, 15), HSMS_ERROR_DATA_TOO_SHORT,
         true, 0},
        {"3-byte length claiming 0xFFFFFF bytes", DataFrame({0x43, 0xFF, 0xFF, 0xFF, 'a'}, 0x1000009),
         HSMS_ERROR_DATA_TOO_SHORT, true, 0},
        {"item starting exactly at L", DataFrame({0x41, 0x00, 0x41, 0x00}, 12), HSMS_ERROR_DATA_TOO_SHORT, true, 1},
        {"no format byte after L, which is not read", DataFrame({0x41, 0x00, 0x4D}, 12), HSMS_ERROR_DATA_TOO_SHORT,
         true, 1},
        {"received bytes end with an item while L goes on", DataFrame({0x41, 0x01, 'a'}, 18),
         HSMS_ERROR_DATA_TOO_SHORT, true, 1},
        {"List declaring more children than L holds", DataFrame({0x01, 0x05}), HSMS_ERROR_DATA_TOO_SHORT, true, 0},
        {"2-byte text of length 3", DataFrame({0x49, 0x03, 0, 1, 0}), HSMS_ERROR_INVALID_DATA, true, 0},
        {"2-byte text of length 0", DataFrame({0x49, 0x00}), HSMS_ERROR_INVALID_DATA, true, 0},
        {"2-byte text of length 2: no characters", DataFrame({0x49, 0x02, 0, 7}), 0, true, 1},
        {"U2 of 3 bytes", DataFrame({0xA9, 0x03, 1, 2, 3}), HSMS_ERROR_INVALID_DATA, true, 0},
        {"I2 of 1 byte", DataFrame({0x69, 0x01, 1}), HSMS_ERROR_INVALID_DATA, true, 0},
        {"U4 of 6 bytes", DataFrame({0xB1, 0x06, 1, 2, 3, 4, 5, 6}), HSMS_ERROR_INVALID_DATA, true, 0},
        {"I4 of 5 bytes", DataFrame({0x71, 0x05, 1, 2, 3, 4, 5}), HSMS_ERROR_INVALID_DATA, true, 0},
        {"F4 of 2 bytes", DataFrame({0x91, 0x02, 1, 2}), HSMS_ERROR_INVALID_DATA, true, 0},
        {"U8 of 12 bytes", DataFrame(Concat({{0xA1, 0x0C}, Bytes(12, 1)})), HSMS_ERROR_INVALID_DATA, true, 0},
        {"I8 of 12 bytes", DataFrame(Concat({{0x61, 0x0C}, Bytes(12, 1)})), HSMS_ERROR_INVALID_DATA, true, 0},
        {"F8 of 12 bytes", DataFrame(Concat({{0x81, 0x0C}, Bytes(12, 1)})), HSMS_ERROR_INVALID_DATA, true, 0},
        {"U8 of 16 bytes: 2 values", DataFrame(Concat({{0xA1, 0x10}, Bytes(16, 1)})), 0, true, 1},
        {"failure in the third item", DataFrame({0x41, 0x01, 'a', 0xA5, 0x01, 0x07, 0x4D, 0x00}),
         HSMS_ERROR_INVALID_FORMAT, true, 2},
        {"List lacking children still parses", DataFrame({0x01, 0x02, 0x41, 0x00}), 0, true, 2},
    };
    GuardedBuffer guarded(4096);
    for (const ParseCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        CProtocolSession::Impl store;
        // A sentinel, so the checks below show that ParseMessage writes m_iErrorCode, 0 on success
        // included, whatever the outcome.
        store.m_iErrorCode = 4242;
        // Starts nonzero so that a failure which stores nothing must still set the ID to 0.
        int iMessageID = -1;
        const char* pFrame = guarded.Place(c.frame);
        const bool bParsed = store.ParseMessage(pFrame, static_cast<unsigned int>(c.frame.size()), &iMessageID);
        EXPECT_EQ(c.iExpectedCode == 0, bParsed);
        EXPECT_EQ(c.iExpectedCode, store.m_iErrorCode);
        // A nonzero ID marks a stored message even when the parse failed, and then the store holds
        // exactly that one message.
        EXPECT_EQ(c.bStored, iMessageID != 0);
        EXPECT_EQ(c.bStored ? 1u : 0u, store.m_mapMessage.size());
        if (iMessageID != 0)
        {
            // 99 is no count the table expects, so an unwritten output would show.
            unsigned int nItems = 99;
            ASSERT_TRUE(store.GetItemCount(iMessageID, &nItems));
            EXPECT_EQ(c.nItemsStored, nItems);
            // Proves that a partly parsed message can be released like any other.
            EXPECT_TRUE(store.DeleteMessage(iMessageID));
        }
    }
}

// A case whose stored items are given as the bytes the store holds afterwards, each item in
// shortest length form.
struct PartialCase
{
    const char* pszName;
    Bytes frame;
    int iExpectedCode;
    Bytes storedItems; // what the store holds afterwards, each item re-encoded
};

// The store makes a parsed message at its final size from a first walk over
// the item headers: whatever ends the walk, the message holds exactly the
// items before the end, re-encoded, and a MessageLength that matches them.
TEST(MessageParserTest, AFailedParseKeepsExactlyTheItemsBeforeTheFailure)
{
    // Each expected list is the re-encoding, with long length fields shrunk to one byte. So 0x43
    // 00 00 02 'h' 'i' is kept as 0x41 02 'h' 'i', and the three nested Lists with 1-, 2- and
    // 3-byte length fields become 0x01 0x01, 0x01 0x01, 0x01 0x00. In 0x4B 00 00 02 00 09 the two
    // data bytes are the encoding of a two-byte text, kept as 0x49 02 00 09.
    const PartialCase cases[] = {
        {"failure in the third item", DataFrame({0x41, 0x01, 'a', 0xA5, 0x01, 0x07, 0x4D, 0x00}),
         HSMS_ERROR_INVALID_FORMAT, {0x41, 0x01, 'a', 0xA5, 0x01, 0x07}},
        {"a long length field, then data past the received bytes",
         DataFrame({0x43, 0x00, 0x00, 0x02, 'h', 'i', 0x42, 0x00, 0x05, 'a'}, 10 + 14), HSMS_ERROR_DATA_TOO_SHORT,
         {0x41, 0x02, 'h', 'i'}},
        {"a List cut short after its first child", DataFrame({0x01, 0x02, 0x41, 0x01, 'x'}, 10 + 7),
         HSMS_ERROR_DATA_TOO_SHORT, {0x01, 0x02, 0x41, 0x01, 'x'}},
        {"length bytes beyond the received bytes", DataFrame({0x41, 0x00, 0x42, 0x01}, 10 + 5),
         HSMS_ERROR_DATA_TOO_SHORT, {0x41, 0x00}},
        {"length bytes beyond L", DataFrame({0x41, 0x00, 0x43, 0x00, 0x00, 0x00}, 10 + 4),
         HSMS_ERROR_DATA_TOO_SHORT, {0x41, 0x00}},
        {"nested Lists ending in a bad format", DataFrame({0x01, 0x01, 0x02, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x4D}),
         HSMS_ERROR_INVALID_FORMAT, {0x01, 0x01, 0x01, 0x01, 0x01, 0x00}},
        {"a List whose child count runs past L", DataFrame({0x21, 0x01, 0x07, 0x01, 0x09}), HSMS_ERROR_DATA_TOO_SHORT,
         {0x21, 0x01, 0x07}},
        {"empty items in long form, parsed whole", DataFrame({0x42, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x02, 0x00, 0x09}),
         0, {0x41, 0x00, 0x49, 0x02, 0x00, 0x09}},
        {"received bytes going on after L", DataFrame({0xA5, 0x01, 0x07, 0x41, 0x00}, 10 + 3),
         HSMS_ERROR_DATA_TOO_SHORT, {0xA5, 0x01, 0x07}},
    };
    GuardedBuffer guarded(4096);
    for (const PartialCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        CProtocolSession::Impl store;
        int iMessageID = 0;
        const bool bParsed =
            store.ParseMessage(guarded.Place(c.frame), static_cast<unsigned int>(c.frame.size()), &iMessageID);
        EXPECT_EQ(c.iExpectedCode == 0, bParsed);
        EXPECT_EQ(c.iExpectedCode, store.m_iErrorCode);
        // Every case here stores a message, whether the parse failed or not.
        ASSERT_NE(0, iMessageID);
        // DataFrame of the expected items yields the same header and an L of 10 plus their size,
        // so this also checks the MessageLength the store recomputed.
        EXPECT_EQ(DataFrame(c.storedItems), WireImage(store, iMessageID));
        // An item without data has no array, as one appended by a caller.
        for (const WSABUF& buffer : store.GetMessageBuffers(iMessageID)->vecBuffer)
            EXPECT_EQ(buffer.len == 0, buffer.buf == NULL);
        EXPECT_TRUE(store.DeleteMessage(iMessageID));
    }
}

TEST(MessageParserTest, TheStoredMessageKeepsTheHeaderAndTheDataOfTheFrame)
{
    // A List of two children: ASCII "ok", and a two-byte text whose first two data bytes, 0x0002,
    // give the encoding and whose one character is 0x3042.
    const Bytes frame = DataFrame({0x01, 0x02, 0x41, 0x02, 'o', 'k', 0x49, 0x04, 0x00, 0x02, 0x30, 0x42});
    CProtocolSession::Impl store;
    int iMessageID = 0;
    ASSERT_TRUE(store.ParseMessage(reinterpret_cast<const char*>(frame.data()), static_cast<unsigned int>(frame.size()),
                                   &iMessageID));
    EXPECT_EQ(0, store.m_iErrorCode);
    // Byte-for-byte equality holds because every length field here already has its shortest form.
    EXPECT_TRUE(frame == WireImage(store, iMessageID));

    unsigned short sSessionID = 0;
    unsigned char b2 = 0, b3 = 0, pt = 9, st = 9;
    unsigned int iSystemBytes = 0;
    ASSERT_TRUE(store.GetHeader(iMessageID, &sSessionID, &b2, &b3, &pt, &st, &iSystemBytes));
    // DataFrame writes session 1, bytes 0x81 and 0x01 and system bytes 0x01020304 into its header,
    // and GetHeader hands them back unchanged.
    EXPECT_EQ(1, sSessionID);
    EXPECT_EQ(0x81, b2);
    EXPECT_EQ(0x01, b3);
    EXPECT_EQ(0x01020304u, iSystemBytes);

    // Positions count items from 0 in order, Lists included: 0 is the List, 1 the ASCII item, 2
    // the two-byte text.
    ASSERT_TRUE(store.SetItemPosition(iMessageID, 2));
    wchar_t szText[2] = {0, 0};
    unsigned short sEncodingType = 0;
    // The encoding 2 reported here comes from the item's first two data bytes, not from its
    // characters.
    ASSERT_TRUE(store.GetItem(iMessageID, szText, 2, &sEncodingType));
    EXPECT_EQ(2, sEncodingType);
    EXPECT_EQ(0x3042, szText[0]);
}

TEST(MessageParserTest, LongLengthFieldsAreStoredInTheShortestForm)
{
    const Bytes frame = DataFrame({0x43, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'});
    CProtocolSession::Impl store;
    int iMessageID = 0;
    ASSERT_TRUE(store.ParseMessage(reinterpret_cast<const char*>(frame.data()), static_cast<unsigned int>(frame.size()),
                                   &iMessageID));
    EXPECT_EQ(Bytes({0x41, 0x05, 'h', 'e', 'l', 'l', 'o'}), ItemBytes(store, iMessageID));
    unsigned int nLength = 0;
    ASSERT_TRUE(store.GetTotalLength(iMessageID, &nLength));
    // GetTotalLength gives L, which excludes the 4-byte length field. The frame is 4 + 10 + 9 = 23
    // bytes and the stored item is 2 bytes shorter, so L is 23 - 4 - 2 = 17.
    EXPECT_EQ(frame.size() - 4 - 2, nLength);
}

// A message of every format, nested, built by the store: its wire image
// parses back into the same image.
Bytes FrameOfEveryFormat(CProtocolSession::Impl& store)
{
    int iMessageID = 0;
    EXPECT_TRUE(store.CreateMessage(7, 0x85, 0x03, 0, 0, 0xA1B2C3D4, &iMessageID));
    const unsigned char bytes[] = {0, 1, 0x7F, 0x80, 0xFF};
    const wchar_t szText[] = L"w\x3042";
    const unsigned short units[] = {1, 0xFFFF};
    const unsigned int values[] = {0, 0x89ABCDEF};
    const unsigned long long wide[] = {0x0102030405060708ULL, ~0ULL};
    const float floats[] = {1.0f, -0.5f};
    const double doubles[] = {1.0, -1e-300};
    // The first List holds three children: the empty List, the Binary item, and a List of two
    // holding the Boolean and the ASCII item. The items from JIS8 on follow at top level. The data
    // includes boundary values such as 0x7F, 0x80, 0xFF, ~0ULL and negative floats.
    store.AddItem(iMessageID, FORMAT_LIST, NULL, 3, 0, false);
    store.AddItem(iMessageID, FORMAT_LIST, NULL, 0, 0, false);
    store.AddItem(iMessageID, FORMAT_BINARY, bytes, 5, 0, false);
    store.AddItem(iMessageID, FORMAT_LIST, NULL, 2, 0, false);
    store.AddItem(iMessageID, FORMAT_BOOLEAN, bytes, 2, 0, false);
    store.AddItem(iMessageID, FORMAT_ASCII, "text", 4, 0, false);
    store.AddItem(iMessageID, FORMAT_JIS8, bytes, 5, 0, false);
    store.AddItem(iMessageID, FORMAT_TWO_BYTE_CHAR, szText, 2, 3, false);
    store.AddItem(iMessageID, FORMAT_I1, bytes, 5, 0, false);
    store.AddItem(iMessageID, FORMAT_I2, units, 2, 0, false);
    store.AddItem(iMessageID, FORMAT_I4, values, 2, 0, false);
    store.AddItem(iMessageID, FORMAT_I8, wide, 2, 0, false);
    store.AddItem(iMessageID, FORMAT_U1, bytes, 5, 0, false);
    store.AddItem(iMessageID, FORMAT_U2, units, 2, 0, false);
    store.AddItem(iMessageID, FORMAT_U4, values, 2, 0, false);
    store.AddItem(iMessageID, FORMAT_U8, wide, 2, 0, false);
    store.AddItem(iMessageID, FORMAT_F4, floats, 2, 0, false);
    store.AddItem(iMessageID, FORMAT_F8, doubles, 2, 0, false);
    // The image is taken before the delete, so the store keeps no message of this function's
    // making, which the mutation test's final emptiness check relies on.
    const Bytes image = WireImage(store, iMessageID);
    store.DeleteMessage(iMessageID);
    return image;
}

TEST(MessageParserTest, EveryFormatParsesBackToTheSameImage)
{
    CProtocolSession::Impl store;
    const Bytes frame = FrameOfEveryFormat(store);
    // A buffer of exactly the frame's size puts the frame's last byte against unreadable memory.
    GuardedBuffer guarded(frame.size());
    int iMessageID = 0;
    ASSERT_TRUE(store.ParseMessage(guarded.Place(frame), static_cast<unsigned int>(frame.size()), &iMessageID));
    EXPECT_TRUE(frame == WireImage(store, iMessageID));
    // A frame built by the store must also pass the List checks after parsing.
    EXPECT_TRUE(store.ValidateMessage(iMessageID));
}

// One validation case: the items in append order, each a format and, for a List, its declared
// child count.
struct ValidationCase
{
    const char* pszName;
    std::vector<std::pair<unsigned char, unsigned int>> items; // format and List child count
    bool bValid;
};

TEST(MessageParserTest, ListsMustBeFollowedByTheChildrenTheyDeclare)
{
    const unsigned char L = FORMAT_LIST, A = FORMAT_ASCII;
    const ValidationCase cases[] = {
        {"L,0 alone", {{L, 0}}, true},
        {"L,2 with two ASCII children", {{L, 2}, {A, 0}, {A, 0}}, true},
        {"L,2 with one child", {{L, 2}, {A, 0}}, false},
        {"ASCII, then L,1 with nothing after it", {{A, 0}, {L, 1}}, false},
        {"L,0 then ASCII", {{L, 0}, {A, 0}}, true},
        {"L,1 holding L,0, then ASCII", {{L, 1}, {L, 0}, {A, 0}}, true},
        {"L,1 alone", {{L, 1}}, false},
        {"L,2 holding L,1 and ASCII", {{L, 2}, {L, 1}, {A, 0}, {A, 0}}, true},
        {"L,2 holding L,1 that lacks its child's sibling", {{L, 2}, {L, 1}, {A, 0}}, false},
        {"L,1 holding L,2 with one child", {{L, 1}, {L, 2}, {A, 0}}, false},
        {"two complete Lists, one after the other", {{L, 1}, {A, 0}, {L, 2}, {L, 0}, {A, 0}}, true},
        {"three Lists nested, the innermost lacking its child", {{L, 1}, {L, 1}, {L, 1}}, false},
        {"a complete List, then one lacking children", {{L, 1}, {A, 0}, {L, 3}, {A, 0}, {A, 0}}, false},
        {"no items", {}, true},
    };
    for (const ValidationCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        CProtocolSession::Impl store;
        int iMessageID = 0;
        ASSERT_TRUE(store.CreateMessage(0, 0, 0, 0, 0, 0, &iMessageID));
        for (const auto& item : c.items)
            ASSERT_TRUE(store.AddItem(iMessageID, item.first, "", item.first == L ? item.second : 0, 0, false));
        // The cursor is put one past the last item, a position SetItemPosition accepts, to see
        // that ValidateMessage restores it instead of leaving it where its walk ended.
        const unsigned int nCursor = static_cast<unsigned int>(c.items.size());
        ASSERT_TRUE(store.SetItemPosition(iMessageID, nCursor));
        // The sentinel shows that ValidateMessage sets the code to 0 on success and to
        // INVALID_DATA on failure.
        store.m_iErrorCode = 4242;

        EXPECT_EQ(c.bValid, store.ValidateMessage(iMessageID));
        EXPECT_EQ(c.bValid ? 0 : HSMS_ERROR_INVALID_DATA, store.m_iErrorCode);
        unsigned int nPosition = 0;
        ASSERT_TRUE(store.GetItemPosition(iMessageID, &nPosition));
        EXPECT_EQ(nCursor, nPosition) << "the cursor is put back";
    }
}

TEST(MessageParserTest, ValidateListStartsOnAListAndEndsOnItsLastDescendant)
{
    CProtocolSession::Impl store;
    int iMessageID = 0;
    ASSERT_TRUE(store.CreateMessage(0, 0, 0, 0, 0, 0, &iMessageID));
    // Items in order: 0 ASCII, 1 L,2, 2 L,1, 3 to 5 ASCII. The List at 1 holds the List at 2,
    // which holds item 3, and then item 4.
    store.AddItem(iMessageID, FORMAT_ASCII, "", 0, 0, false);
    store.AddItem(iMessageID, FORMAT_LIST, NULL, 2, 0, false);
    store.AddItem(iMessageID, FORMAT_LIST, NULL, 1, 0, false);
    store.AddItem(iMessageID, FORMAT_ASCII, "", 0, 0, false);
    store.AddItem(iMessageID, FORMAT_ASCII, "", 0, 0, false);
    store.AddItem(iMessageID, FORMAT_ASCII, "", 0, 0, false);

    // With the cursor where the appends left it, ValidateList fails with INVALID_FORMAT.
    EXPECT_FALSE(store.ValidateList(iMessageID));
    EXPECT_EQ(HSMS_ERROR_INVALID_FORMAT, store.m_iErrorCode);

    ASSERT_TRUE(store.SetItemPosition(iMessageID, 1));
    // Starting on the List at 1, the walk ends on its last descendant, item 4, and leaves the
    // cursor there, unlike ValidateMessage.
    EXPECT_TRUE(store.ValidateList(iMessageID));
    unsigned int nPosition = 0;
    store.GetItemPosition(iMessageID, &nPosition);
    EXPECT_EQ(4u, nPosition);

    // Position 6 is one past the last of the six items: SetItemPosition accepts it, but
    // ValidateList reports OUT_OF_RANGE.
    ASSERT_TRUE(store.SetItemPosition(iMessageID, 6));
    EXPECT_FALSE(store.ValidateList(iMessageID));
    EXPECT_EQ(HSMS_ERROR_OUT_OF_RANGE, store.m_iErrorCode);
}

// Nesting is bounded only by the frame length; a received frame of deeply
// nested Lists is checked without exhausting the stack.
TEST(MessageParserTest, DeeplyNestedListsAreParsedAndValidated)
{
    // 300000 levels of 0x01 0x01, each a List of one child with a 1-byte length field: 600000
    // bytes before the innermost item.
    const size_t nDepth = 300000;
    Bytes text;
    text.reserve(nDepth * 2 + 3);
    for (size_t i = 0; i < nDepth; ++i)
    {
        text.push_back(0x01);
        text.push_back(0x01);
    }
    // Ends in ASCII 'x', so every List holds its one child and the message is well formed.
    const Bytes complete = DataFrame(Concat({text, {0x41, 0x01, 'x'}}));
    // The innermost List declares two children but holds one; the frame
    // itself is intact.
    const Bytes lacking = DataFrame(Concat({text, {0x01, 0x02, 0x41, 0x00}}));

    CProtocolSession::Impl store;
    int iComplete = 0, iLacking = 0;
    ASSERT_TRUE(store.ParseMessage(reinterpret_cast<const char*>(complete.data()),
                                   static_cast<unsigned int>(complete.size()), &iComplete));
    ASSERT_TRUE(store.ParseMessage(reinterpret_cast<const char*>(lacking.data()),
                                   static_cast<unsigned int>(lacking.size()), &iLacking));
    // Both frames parse. Only validation sees that the innermost List of the second lacks a child,
    // and it reports INVALID_DATA.
    EXPECT_TRUE(store.ValidateMessage(iComplete));
    EXPECT_FALSE(store.ValidateMessage(iLacking));
    EXPECT_EQ(HSMS_ERROR_INVALID_DATA, store.m_iErrorCode);
}

// Random damage to valid frames: whatever the bytes, the parse stays inside
// the frame, the stored message is consistent, and everything can be
// validated, traced and released.
TEST(MessageParserTest, MutatedFramesNeverEscapeTheFrameOrLeakMessages)
{
    CProtocolSession::Impl store;
    // The store is shared by all iterations, and FrameOfEveryFormat leaves it without messages, so
    // the final emptiness check counts only messages parsed here.
    std::vector<Bytes> vecSeeds;
    vecSeeds.push_back(FrameOfEveryFormat(store));
    // A header-only frame with L 10: session 1, PType 0, SType 1 and system bytes 5.
    vecSeeds.push_back({0x00, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05});
    // Nested Lists ending in a U4 of one value.
    vecSeeds.push_back(DataFrame({0x01, 0x02, 0x01, 0x01, 0x01, 0x00, 0xB1, 0x04, 0, 0, 0, 1}));
    // Long length fields, and a two-byte text of encoding 1 holding the single character 0x0041.
    vecSeeds.push_back(DataFrame({0x43, 0x00, 0x00, 0x02, 'h', 'i', 0x4A, 0x00, 0x04, 0x00, 0x01, 0x00, 0x41}));

    // A fixed seed makes every run see the same frames, so a reported iteration number can be
    // replayed.
    std::mt19937 random(20261212u);
    GuardedBuffer guarded(8192);
    const int nIterations = 100000;
    int nParsed = 0, nValid = 0;
    for (int iteration = 0; iteration < nIterations; ++iteration)
    {
        // Each iteration starts from an unchanged copy of a seed and applies 1 to 4 mutations.
        Bytes frame = vecSeeds[random() % vecSeeds.size()];
        const int nMutations = 1 + static_cast<int>(random() % 4);
        for (int m = 0; m < nMutations; ++m)
        {
            switch (random() % 5)
            {
            case 0: // any byte, any value
                if (!frame.empty())
                    frame[random() % frame.size()] = static_cast<unsigned char>(random());
                break;
            case 1: // a bit of the item area
                // Offset 14 is the first byte after the header, so only item bytes flip; frames of
                // 14 bytes or fewer are left alone.
                if (frame.size() > 14)
                    frame[14 + random() % (frame.size() - 14)] ^= static_cast<unsigned char>(1u << (random() % 8));
                break;
            case 2: // cut short
                // The new size runs from 0 to the current size, so empty frames and cuts inside
                // the length field occur.
                frame.resize(random() % (frame.size() + 1));
                break;
            case 3: // bytes beyond the frame
                for (unsigned int n = 1 + random() % 8; n > 0; --n)
                    frame.push_back(static_cast<unsigned char>(random()));
                break;
            default: // a length field that lies
                if (frame.size() >= 4)
                {
                    // Sets L within 4 of its true value, size - 4. In unsigned arithmetic, frames
                    // under 8 bytes can wrap L to a value near 2^32.
                    const unsigned int L = static_cast<unsigned int>(frame.size()) - 4 + (random() % 9) - 4;
                    frame[0] = static_cast<unsigned char>(L >> 24);
                    frame[1] = static_cast<unsigned char>(L >> 16);
                    frame[2] = static_cast<unsigned char>(L >> 8);
                    frame[3] = static_cast<unsigned char>(L);
                }
                break;
            }
        }

        int iMessageID = 0;
        const bool bParsed = store.ParseMessage(guarded.Place(frame), static_cast<unsigned int>(frame.size()), &iMessageID);
        // An ID of 0 means nothing was stored, which is allowed only when the parse failed.
        if (iMessageID == 0)
        {
            ASSERT_FALSE(bParsed);
            continue;
        }
        nParsed += bParsed ? 1 : 0;
        const Bytes image = WireImage(store, iMessageID);
        unsigned int nLength = 0;
        ASSERT_TRUE(store.GetTotalLength(iMessageID, &nLength));
        // Whatever the outcome, the stored L must equal the bytes of the image after its length
        // field.
        ASSERT_EQ(image.size() - 4, nLength) << "iteration " << iteration;
        if (bParsed)
        {
            // After a successful parse the image may be smaller than the frame, as when long
            // length fields shrink or bytes beyond L are dropped, but never larger.
            ASSERT_LE(image.size(), frame.size()) << "iteration " << iteration;
        }
        // ValidateMessage and DumpMessage run on every stored message, partial ones included. Only
        // the count of valid messages is checked.
        nValid += store.ValidateMessage(iMessageID) ? 1 : 0;
        store.DumpMessage(iMessageID);
        ASSERT_TRUE(store.DeleteMessage(iMessageID)) << "iteration " << iteration;
    }
    // Every stored message was deleted in the loop, so none may remain.
    EXPECT_TRUE(store.m_mapMessage.empty());
    // The damage must leave both outcomes common, or the loop tests little.
    EXPECT_GT(nParsed, nIterations / 20);
    EXPECT_GT(nValid, nIterations / 20);
    EXPECT_LT(nParsed, nIterations - nIterations / 20);
    // The counts are written to the test report to show how the damage split the outcomes.
    RecordProperty("parsed", nParsed);
    RecordProperty("valid", nValid);
}
}
