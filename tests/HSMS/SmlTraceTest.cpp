/*
 * Checks the text trace of a stored message. Each test builds a message item by item through
 * MessageUnderTrace, then compares TraceMessage's lines, turned into wide text, with the expected
 * layout. It also checks the error code and the item cursor that the walk leaves. DumpMessage
 * gives no lines, so its tests look only at that code and cursor. A table covers every format's
 * tag, count and values; other tests cover nesting, a List missing children, unknown IDs, the
 * widest double and very deep nesting.
 */
#include "HSMS/MessageStore.h"

#include "StoreTestHelpers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <functional>

using namespace qHSMS;

namespace
{
// A trace line as wide text, whatever its kind, with a mark for wide lines.
std::wstring Text(const SmlTraceLine& line)
{
    // The "W:" mark lets an expected line tell a wide trace line from a narrow one with the same
    // text.
    if (line.bWide)
        return L"W:" + line.strWide;
    // Each narrow byte becomes one wide character, which is enough for the ASCII text the
    // expectations use.
    return std::wstring(line.strNarrow.begin(), line.strNarrow.end());
}

// A message to trace, built item by item.
class MessageUnderTrace
{
public:
    // The check is EXPECT rather than ASSERT, so a failed creation shows up while the test still
    // runs with ID 0.
    MessageUnderTrace() { EXPECT_TRUE(store.CreateMessage(0, 0x81, 1, 0, 0, 1, &iMessageID)); }

    template <typename T>
    void Add(unsigned char chFormat, std::initializer_list<T> values, unsigned short sEncodingType = 0)
    {
        // The copy gives AddItem one contiguous block; the count passed is the number of elements,
        // not bytes, and it is shown as ",2" in the tag.
        const std::vector<T> vecValues(values);
        EXPECT_TRUE(store.AddItem(iMessageID, chFormat, vecValues.data(), static_cast<unsigned int>(vecValues.size()),
                                  sEncodingType, false));
    }
    // A List carries no data: nCount is its number of children, which are the items added after
    // it.
    void AddList(unsigned int nCount) { EXPECT_TRUE(store.AddItem(iMessageID, FORMAT_LIST, NULL, nCount, 0, false)); }

    std::vector<std::wstring> Trace()
    {
        std::vector<SmlTraceLine> vecLines;
        // Lines come back narrow or wide, so they are converted to one type that the expectations
        // can compare.
        store.TraceMessage(iMessageID, &vecLines);
        std::vector<std::wstring> vecText;
        for (const SmlTraceLine& line : vecLines)
            vecText.push_back(Text(line));
        return vecText;
    }

    unsigned int Cursor()
    {
        unsigned int nPosition = 0;
        EXPECT_TRUE(store.GetItemPosition(iMessageID, &nPosition));
        return nPosition;
    }

    // Tests reach the store directly, including its m_iErrorCode.
    CProtocolSession::Impl store;
    int iMessageID = 0;
};

class SmlTraceTest : public ::testing::Test, public MessageUnderTrace
{
};

typedef std::vector<std::wstring> Lines;

TEST_F(SmlTraceTest, MessageWithoutItemsGivesNoLine)
{
    EXPECT_EQ(Lines(), Trace());
    EXPECT_EQ(0, store.m_iErrorCode);
    EXPECT_EQ(0u, Cursor());
}

TEST_F(SmlTraceTest, U4ValuesAreRightAlignedInTenColumns)
{
    Add<unsigned int>(FORMAT_U4, {1, 2});
    // After the tag come two spaces, then each value right-aligned in ten columns and followed by
    // two spaces: "  " + "         1" puts 11 spaces before the 1.
    EXPECT_EQ(Lines({L"   1. <4-UINT ,2>           1           2  "}), Trace());
}

TEST_F(SmlTraceTest, ChildrenAreIndentedOneLevelDeeperAndCountedWithinTheirList)
{
    AddList(2);
    Add<unsigned char>(FORMAT_U1, {7});
    AddList(0);
    // The trace still starts from item 1 whatever the cursor is, and it puts the cursor back at 2
    // afterwards.
    ASSERT_TRUE(store.SetItemPosition(iMessageID, 2));
    // Each level adds three spaces of indent, and children are numbered from 1 within their List;
    // U1 values take four columns.
    EXPECT_EQ(Lines({L"   1. L,2", L"      1. <1-UINT ,1>     7  ", L"      2. L,0"}), Trace());
    EXPECT_EQ(2u, Cursor());
}

TEST_F(SmlTraceTest, TopLevelItemsAfterAListAreTracedOnceEach)
{
    AddList(2);
    Add<char>(FORMAT_ASCII, {'x'});
    AddList(1);
    Add<char>(FORMAT_ASCII, {'y'});
    Add<unsigned int>(FORMAT_U4, {5});
    // Once the inner List's one child is read, numbering goes back to the top level, so the U4 is
    // "2." with three spaces.
    EXPECT_EQ(Lines({L"   1. L,2", L"      1. <ASCII  ,1>  x", L"      2. L,1", L"         1. <ASCII  ,1>  y",
                     L"   2. <4-UINT ,1>           5  "}),
              Trace());
}

TEST_F(SmlTraceTest, ListLackingChildrenEndsTheTraceWithInvalidData)
{
    AddList(3);
    Add<unsigned char>(FORMAT_BINARY, {1});
    Add<unsigned char>(FORMAT_BINARY, {2, 3});
    ASSERT_TRUE(store.SetItemPosition(iMessageID, 1));
    // The List declares 3 children but only 2 follow: both are traced, the missing third ends the
    // walk, and Binary shows no values.
    EXPECT_EQ(Lines({L"   1. L,3", L"      1. <BINARY ,1>  ", L"      2. <BINARY ,2>  "}), Trace());
    EXPECT_EQ(HSMS_ERROR_INVALID_DATA, store.m_iErrorCode);
    EXPECT_EQ(1u, Cursor());
}

TEST_F(SmlTraceTest, UnknownMessageGivesNotFound)
{
    std::vector<SmlTraceLine> vecLines;
    // The only message is iMessageID, so one past it is unknown.
    store.TraceMessage(iMessageID + 1, &vecLines);
    EXPECT_TRUE(vecLines.empty());
    EXPECT_EQ(HSMS_ERROR_MESSAGE_NOT_FOUND, store.m_iErrorCode);
    // Cleared so that the next check sees the code set by DumpMessage itself.
    store.m_iErrorCode = 0;
    store.DumpMessage(iMessageID + 1);
    EXPECT_EQ(HSMS_ERROR_MESSAGE_NOT_FOUND, store.m_iErrorCode);
}

TEST_F(SmlTraceTest, DiscardingTraceLeavesTheCodeOfItsLastReadAndTheCursor)
{
    AddList(1);
    Add<double>(FORMAT_F8, {2.5});
    Add<short>(FORMAT_I2, {-1});
    ASSERT_TRUE(store.SetItemPosition(iMessageID, 3));
    // 4242 is a marker: reading 0 afterwards shows that the dump wrote the code of its last
    // successful read.
    store.m_iErrorCode = 4242;
    store.DumpMessage(iMessageID);
    EXPECT_EQ(0, store.m_iErrorCode);
    EXPECT_EQ(3u, Cursor());
}

struct LineCase
{
    const char* pszName;
    std::function<void(MessageUnderTrace&)> add;
    std::wstring expected;
};

// One line per format: the tag, the element count and the values exactly.
TEST(SmlTraceLines, EveryFormatHasItsTagCountAndValues)
{
    // Examples from the table: any nonzero Boolean byte shows T, ASCII stops at its first zero
    // byte yet counts 4, an I1 minus sign stays at the left of its four columns ("-  1"), and
    // F4/F8 use six decimals.
    const LineCase cases[] = {
        {"List", [](MessageUnderTrace& t) { t.AddList(0); }, L"   1. L,0"},
        {"Binary shows no values", [](MessageUnderTrace& t) { t.Add<unsigned char>(FORMAT_BINARY, {1, 2, 3}); },
         L"   1. <BINARY ,3>  "},
        {"Boolean", [](MessageUnderTrace& t) { t.Add<unsigned char>(FORMAT_BOOLEAN, {1, 0, 2}); },
         L"   1. <BOOLEAN,3>  T  F  T  "},
        {"ASCII up to its first zero byte", [](MessageUnderTrace& t) { t.Add<char>(FORMAT_ASCII, {'a', 'b', 0, 'c'}); },
         L"   1. <ASCII  ,4>  ab"},
        {"JIS-8", [](MessageUnderTrace& t) { t.Add<char>(FORMAT_JIS8, {'j', 'i', 's'}); }, L"   1. <JIS-8  ,3>  jis"},
        {"2-byte text is a wide line", [](MessageUnderTrace& t) { t.Add<wchar_t>(FORMAT_TWO_BYTE_CHAR, {L'A', L'B'}, 1); },
         L"W:   1. <2-CHAR ,2>  AB"},
        {"2-byte text without characters", [](MessageUnderTrace& t) { t.Add<wchar_t>(FORMAT_TWO_BYTE_CHAR, {}, 1); },
         L"W:   1. <2-CHAR ,0>  "},
        {"I1, negative values keep four columns", [](MessageUnderTrace& t) { t.Add<signed char>(FORMAT_I1, {-1, 5}); },
         L"   1. <1-INT  ,2>  -  1     5  "},
        {"I1 extremes", [](MessageUnderTrace& t) { t.Add<signed char>(FORMAT_I1, {-128, 127}); },
         L"   1. <1-INT  ,2>  -128   127  "},
        {"U1", [](MessageUnderTrace& t) { t.Add<unsigned char>(FORMAT_U1, {0, 255}); }, L"   1. <1-UINT ,2>     0   255  "},
        {"I2, negative values keep six columns", [](MessageUnderTrace& t) { t.Add<short>(FORMAT_I2, {-300, 7}); },
         L"   1. <2-INT  ,2>  -  300       7  "},
        {"I2 extremes", [](MessageUnderTrace& t) { t.Add<short>(FORMAT_I2, {SHRT_MIN, SHRT_MAX}); },
         L"   1. <2-INT  ,2>  -32768   32767  "},
        {"U2", [](MessageUnderTrace& t) { t.Add<unsigned short>(FORMAT_U2, {65535}); }, L"   1. <2-UINT ,1>   65535  "},
        {"I4", [](MessageUnderTrace& t) { t.Add<int>(FORMAT_I4, {-5, INT_MIN}); },
         L"   1. <4-INT  ,2>          -5  -2147483648  "},
        {"U4", [](MessageUnderTrace& t) { t.Add<unsigned int>(FORMAT_U4, {0xFFFFFFFFu}); },
         L"   1. <4-UINT ,1>  4294967295  "},
        {"F4", [](MessageUnderTrace& t) { t.Add<float>(FORMAT_F4, {1.5f, -2.0f}); },
         L"   1. <4-FLOAT,2>  1.500000  -2.000000  "},
        {"I8", [](MessageUnderTrace& t) { t.Add<long long>(FORMAT_I8, {-2, LLONG_MIN}); },
         L"   1. <8-INT  ,2>  -2  -9223372036854775808  "},
        {"U8", [](MessageUnderTrace& t) { t.Add<unsigned long long>(FORMAT_U8, {ULLONG_MAX}); },
         L"   1. <8-UINT ,1>  18446744073709551615  "},
        {"F8", [](MessageUnderTrace& t) { t.Add<double>(FORMAT_F8, {-0.25}); }, L"   1. <8-FLOAT,1>  -0.250000  "},
    };
    // Each case gets a fresh message, so its item is numbered 1 and the error code is that case's
    // own.
    for (const LineCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        MessageUnderTrace t;
        c.add(t);
        EXPECT_EQ(Lines({c.expected}), t.Trace());
        EXPECT_EQ(0, t.store.m_iErrorCode);
    }
}

// "%f" of the largest doubles needs more than 300 characters; the line
// holds the whole value.
TEST_F(SmlTraceTest, LargestDoubleIsShownWhole)
{
    Add<double>(FORMAT_F8, {-DBL_MAX});
    const Lines lines = Trace();
    ASSERT_EQ(1u, lines.size());
    const std::wstring strPrefix = L"   1. <8-FLOAT,1>  -1";
    EXPECT_EQ(strPrefix, lines[0].substr(0, strPrefix.size()));
    const std::wstring strSuffix = L".000000  ";
    // %f of DBL_MAX has 309 integer digits; the prefix already holds the first of them, hence the
    // minus one.
    ASSERT_EQ(strPrefix.size() - 1 + 309 + strSuffix.size(), lines[0].size());
    EXPECT_EQ(strSuffix, lines[0].substr(lines[0].size() - strSuffix.size()));
}

// The walk keeps no recursion per nesting level: a deeply nested received
// message is traced line by line and the cursor comes back.
TEST_F(SmlTraceTest, DeepNestingIsTracedWithoutRecursion)
{
    const unsigned int nDepth = 5000;
    for (unsigned int i = 0; i < nDepth; ++i)
        AddList(1);
    Add<unsigned char>(FORMAT_U1, {9});
    const Lines lines = Trace();
    ASSERT_EQ(nDepth + 1, lines.size());
    // The U1 sits under 5000 Lists at level 5001, so it is indented 3 × 5001 spaces.
    EXPECT_EQ(std::wstring(3 * (nDepth + 1), L' ') + L"1. <1-UINT ,1>     9  ", lines.back());
    EXPECT_EQ(0, store.m_iErrorCode);
    EXPECT_EQ(0u, Cursor());

    // These Lists follow the first tree as a second top-level item, nesting 15000 deep, and are
    // walked with no lines.
    for (unsigned int i = 0; i < 15000; ++i)
        AddList(1);
    Add<unsigned char>(FORMAT_U1, {9});
    store.DumpMessage(iMessageID);
    EXPECT_EQ(0, store.m_iErrorCode);
}
}
