// The check of a host's printf-style format before the runtime formats it.
#include "Utility/MessageFormat.h"

#include "support/AllocationCount.h"

#include <gtest/gtest.h>

namespace
{
using qUtility::FormatRecordText;
using qUtility::FormatRecordTextAsWide;
using qUtility::IsFormatAccepted;

template <typename TChar>
std::basic_string<TChar> Format(const TChar* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    std::basic_string<TChar> strText = FormatRecordText(pszFormat, args);
    va_end(args);
    return strText;
}

TEST(MessageFormat, AcceptsTheRuntimesConversionsAndRejectsMalformedOnes)
{
    struct Case
    {
        const char* pszFormat;
        bool bAccepted;
    };
    const Case aCases[] = {
        {"plain text", true},
        {"100%% done", true},
        {"%d %i %u %o %x %X %c %C %s %S %p %e %E %f %g %G %Z", true},
        {"%-+ #08.3d", true},
        {"%*.*s %.f %.*e", true},
        {"%hd %ld %lld %Lf %I32d %I64d %Id %wc %ws", true},
        {"", true},
        {"bad %y end", false},
        {"trailing %", false},
        {"trailing width %5", false},
        {"trailing precision %.", false},
        {"%n", false},
        {"%5n", false},
        {"%F", false},
        {"%ll", false},
        {"%I6d", false},
        // Conversions that older system runtimes do not know.
        {"%hhd", false},
        {"%zu", false},
        {"%jd", false},
        {"%td", false},
        {"%a", false},
    };
    for (const Case& c : aCases)
    {
        EXPECT_EQ(IsFormatAccepted(c.pszFormat), c.bAccepted) << c.pszFormat;
        const std::wstring strWide(c.pszFormat, c.pszFormat + strlen(c.pszFormat));
        EXPECT_EQ(IsFormatAccepted(strWide.c_str()), c.bAccepted) << c.pszFormat;
    }
}

TEST(MessageFormat, FormatsAcceptedFormatsWithMicrosoftSemantics)
{
    EXPECT_EQ(Format("%s has %d items, %6.2f%%", "list", 3, 12.25), "list has 3 items,  12.25%");
    EXPECT_EQ(Format(L"%s and %hs", L"wide", "narrow"), L"wide and narrow");
    EXPECT_EQ(Format("%S", L"wide in narrow"), "wide in narrow");
    EXPECT_EQ(Format("%I64u", 0xFFFFFFFFFFFFFFFFull), "18446744073709551615");
    const std::string strLong(5000, 'x');
    EXPECT_EQ(Format("<%s>", strLong.c_str()), "<" + strLong + ">");
}

// The text is a C string: it ends at its first null character, and it is
// exactly as long as that.
TEST(MessageFormat, TextsEndAtTheirFirstNullCharacter)
{
    EXPECT_EQ(Format(""), "");
    EXPECT_EQ(Format(L""), L"");
    EXPECT_EQ(Format("%s", ""), "");
    EXPECT_EQ(Format("a%cb", 0), "a");
    EXPECT_EQ(Format(L"a%cb", 0), L"a");
    EXPECT_EQ(Format("%c", 0).size(), 0u);
    EXPECT_EQ(Format("%5d", 42).size(), 5u);
    EXPECT_EQ(Format(L"%-40s|", L"pad").size(), 41u);
    EXPECT_EQ(qUtility::WideFromAnsi(""), L"");
    EXPECT_EQ(qUtility::WideFromAnsi("ansi text").size(), 9u);
}

TEST(MessageFormat, RejectedFormatsAreKeptAsTheyStand)
{
    int iTarget = 7;
    EXPECT_EQ(Format("bad %y end", 5), "bad %y end");
    EXPECT_EQ(Format("count%n", &iTarget), "count%n");
    EXPECT_EQ(iTarget, 7);
    EXPECT_EQ(Format(L"trailing %"), L"trailing %");
    EXPECT_EQ(Format(L"bad %y end", 5), L"bad %y end");
}

std::wstring FormatAsWide(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    std::wstring strText = FormatRecordTextAsWide(pszFormat, args);
    va_end(args);
    return strText;
}

// A width or precision may ask for up to 2^31 characters. Where the text
// cannot be had (a 32-bit process cannot even hold such a string, and here
// every allocation of more than a megabyte fails), the record carries its
// format as it stands, as for a rejected one; the host goes on.
TEST(MessageFormat, TextsThatCannotBeAllocatedKeepTheFormatAsItStands)
{
    // Wide enough to fail here, and small enough to be counted at once.
    const int kHugeWidth = 1 << 22;
    testsupport::AllocationCount count;
    count.FailLargerThan(1 << 20);
    EXPECT_EQ(Format("%*d", kHugeWidth, 7), "%*d");
    EXPECT_EQ(Format(L"%*d", kHugeWidth, 7), L"%*d");
    EXPECT_EQ(Format("%.*f", kHugeWidth, 1.5), "%.*f");
    EXPECT_EQ(FormatAsWide("%*d", kHugeWidth, 7), L"%*d");
    // A narrow text that fits, but not in wide characters.
    EXPECT_EQ(FormatAsWide("%*d", (1 << 20) / 2 + 1, 7), L"%*d");
    EXPECT_EQ(FormatAsWide("%*d|", 3, 7), L"  7|");
}
}
