// Utility-logger records on the console, read back from the screen buffer:
// the prefix pieces, the quoted text, function and file, the newline rule and
// the hex dump rows.
#include "Utility/LoggerRegistry.h"
#include "Utility/UtilityLogger.h"

#include "support/ConsoleReadBack.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using qUtility::CLogger;
using qUtility::CLoggerRegistry;
using qUtility::UtilityLoggerEnableState;
using testsupport::ConsoleReadBack;

namespace
{
// The same path in narrow and wide form, so that narrow and wide records can expect the same row;
// every expected row shows it whole, backslashes and all.
const char kFile[] = "C:\\src\\app\\main.c";
const wchar_t kFileW[] = L"C:\\src\\app\\main.c";

// ASCII text, widened.
std::wstring Widened(const char* pszText)
{
    // Each char is widened by value through the iterator range, so only ASCII maps unchanged; NULL
    // gives an empty string, which is why callers check the original pointer before passing NULL
    // on.
    return pszText == NULL ? std::wstring() : std::wstring(pszText, pszText + strlen(pszText));
}

// Each test starts on a cleared screen buffer, so row 0 is the first row the test writes.
class UtilityConsole : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ConsoleReadBack::Available());
        ASSERT_TRUE(ConsoleReadBack::Reset());
    }

    // A logger of its own name on the console alone, with exactly the given
    // display options.
    static void Configure(CLogger& log, unsigned int displayOption)
    {
        // The console is turned on and 0x02 and 0x08 off, so a fresh logger's records land only on
        // the screen buffer.
        log.AddLoggingTarget(0x01);
        log.RemoveLoggingTarget(0x02);
        log.RemoveLoggingTarget(0x08);
        // Each of the six display bits 1 to 32 is set or cleared one call at a time. For example,
        // 0x09 adds 1 and 8 and removes 2, 4, 16 and 32.
        for (unsigned int option = 1; option <= 32; option <<= 1)
        {
            if (displayOption & option)
                log.AddDisplayOption(option);
            else
                log.RemoveDisplayOption(option);
        }
    }

    // The rows from the top to the cursor; a record's last "\n" leaves the
    // cursor on an empty row of its own.
    static std::vector<std::wstring> Rows() { return ConsoleReadBack::Lines(); }

    // One row cell by cell, trailing blanks included.
    static std::wstring RowCells(SHORT nRow, DWORD nCount)
    {
        // Unlike Rows, this keeps the blanks after the text, so the padding of a short dump row
        // can be checked.
        std::wstring strRow;
        for (const testsupport::ConsoleCell& cell : ConsoleReadBack::Cells(nRow, nCount))
            strRow += cell.ch;
        return strRow;
    }
};

TEST_F(UtilityConsole, PrefixPiecesQuoteTheTextAndFunctionAndFileFollow)
{
    struct Case
    {
        unsigned int displayOption;
        int level;
        uint32_t msgId;
        const char* pszFunction;
        const char* pszFile;
        uint32_t line;
        const wchar_t* pszExpected;
    };
    // Worked example: 0x39 is 0x20|0x10|0x08|0x01, so the row is the letter, the identifier, the
    // quoted text, the function, then file(line); level 4 gives W. The identifier prints signed,
    // so 4294967295 gives -1, while the line prints unsigned.
    const Case aCases[] = {
        {0x00, 1, 7, "Run", kFile, 17, L"text"},
        {0x01, 1, 7, NULL, NULL, 0, L"[D] 'text'"},
        {0x01, 2, 7, NULL, NULL, 0, L"[I] 'text'"},
        {0x01, 4, 7, NULL, NULL, 0, L"[W] 'text'"},
        {0x01, 8, 7, NULL, NULL, 0, L"[E] 'text'"},
        {0x01, 16, 7, NULL, NULL, 0, L"[F] 'text'"},
        {0x08, 1, 7, NULL, NULL, 0, L"(7) 'text'"},
        {0x08, 1, 4294967295u, NULL, NULL, 0, L"(-1) 'text'"},
        {0x08, 1, 0x80000000u, NULL, NULL, 0, L"(-2147483648) 'text'"},
        // Eight characters of prefix: the letter in brackets, a blank, the
        // identifier in parentheses, a blank.
        {0x09, 8, 7, NULL, NULL, 0, L"[E] (7) 'text'"},
        {0x10, 1, 7, "Run", kFile, 17, L"text Run"},
        {0x10, 1, 7, NULL, kFile, 17, L"text"},
        // The whole path, and the line unsigned.
        {0x20, 1, 7, "Run", kFile, 17, L"text C:\\src\\app\\main.c(17)"},
        {0x20, 1, 7, "Run", kFile, 4294967295u, L"text C:\\src\\app\\main.c(4294967295)"},
        {0x20, 1, 7, "Run", NULL, 17, L"text"},
        {0x30, 1, 7, "Run", "main.c", 3, L"text Run main.c(3)"},
        {0x39, 4, 12, "Run", "main.c", 3, L"[W] (12) 'text' Run main.c(3)"},
    };
    // This counts both runs of every case, so the 17 cases give case numbers 1 to 34, with each
    // narrow run odd and each wide run even.
    int iCase = 0;
    for (const Case& c : aCases)
    {
        for (bool bWide : {false, true})
        {
            ++iCase;
            ASSERT_TRUE(ConsoleReadBack::Reset());
            CLogger log(L"Console.Case");
            Configure(log, c.displayOption);
            if (bWide)
            {
                // The wide copies live until the call ends, so their c_str pointers stay valid;
                // NULL is passed where the narrow pointer is NULL, because Widened would turn NULL
                // into "".
                const std::wstring strFunction = Widened(c.pszFunction);
                const std::wstring strFile = Widened(c.pszFile);
                log.LogW(c.level, c.msgId, false, c.pszFunction ? strFunction.c_str() : NULL,
                         c.pszFile ? strFile.c_str() : NULL, c.line, NULL, 0, L"%s", L"text");
            }
            else
            {
                log.LogA(c.level, c.msgId, false, c.pszFunction, c.pszFile, c.line, NULL, 0, "%s", "text");
            }
            // The record's row, then the empty row the cursor sits on after its newline.
            const std::vector<std::wstring> vecExpected = {c.pszExpected, L""};
            EXPECT_EQ(Rows(), vecExpected) << "case " << iCase << (bWide ? " wide" : " narrow");
        }
    }
}

TEST_F(UtilityConsole, DateAndTimeAreLocalYearFirst)
{
    // The local date is read before and after the record, so the logged date must equal one of
    // them even if midnight falls between the two reads.
    SYSTEMTIME before;
    GetLocalTime(&before);
    CLogger log(L"Console.Time");
    // 0x3F sets all six bits, which puts the date and time between the letter and the identifier.
    Configure(log, 0x3F);
    log.LogW(4, 42, false, L"Run", kFileW, 17, NULL, 0, L"value %d", 5);
    log.LogA(2, 1, false, "Run", "main.c", 3, NULL, 0, "narrow");
    SYSTEMTIME after;
    GetLocalTime(&after);

    const std::vector<std::wstring> vecRows = Rows();
    // Two records plus the empty cursor row.
    ASSERT_EQ(vecRows.size(), 3u);
    const std::wregex reWide(L"\\[W\\] (\\d{4})-(\\d{2})-(\\d{2}) \\d{2}:\\d{2}:\\d{2}:\\d{3} \\(42\\) "
                             L"'value 5' Run C:\\\\src\\\\app\\\\main\\.c\\(17\\)");
    std::wsmatch match;
    ASSERT_TRUE(std::regex_match(vecRows[0], match, reWide)) << testing::PrintToString(vecRows[0]);
    wchar_t szBefore[16];
    wchar_t szAfter[16];
    // "YYYY-MM-DD" is 10 characters, well within the 16-character buffers.
    swprintf(szBefore, 16, L"%04d-%02d-%02d", before.wYear, before.wMonth, before.wDay);
    swprintf(szAfter, 16, L"%04d-%02d-%02d", after.wYear, after.wMonth, after.wDay);
    const std::wstring strDate = match[1].str() + L"-" + match[2].str() + L"-" + match[3].str();
    EXPECT_TRUE(strDate == szBefore || strDate == szAfter) << testing::PrintToString(strDate);

    const std::wregex reNarrow(L"\\[I\\] \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3} \\(1\\) "
                               L"'narrow' Run main\\.c\\(3\\)");
    // The narrow record keeps the file exactly as given, here a bare name.
    EXPECT_TRUE(std::regex_match(vecRows[1], reNarrow)) << testing::PrintToString(vecRows[1]);
    EXPECT_EQ(vecRows[2], L"");
}

TEST_F(UtilityConsole, NewlineRuleAndHexDumpRows)
{
    // Bytes 0x41 upward print as A, B, C and so on; 20 bytes end at T, byte 16 is Q.
    unsigned char abData[32];
    for (int i = 0; i < 32; ++i)
        abData[i] = static_cast<unsigned char>(0x41 + i);
    // Row layout: a blank, the offset as 0x and 8 hex digits, two blanks, one "XX " column per
    // byte, one more blank, then the characters.
    const std::wstring strFull = L" 0x00000000  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP";
    // 15 missing bytes of 3 columns each, plus the 2 blanks before the characters, make 47 blanks
    // before the Q.
    const std::wstring strOne = L" 0x00000010  51" + std::wstring(15 * 3 + 2, L' ') + L"Q";
    const std::wstring strFour = L" 0x00000010  51 52 53 54" + std::wstring(12 * 3 + 2, L' ') + L"QRST";

    struct Case
    {
        unsigned int displayOption;
        const char* pszText;
        uint32_t nBytes;
        std::vector<std::wstring> vecRows;
    };
    // With no options and empty text, the dump starts on row 0. With text or a prefix, the text
    // row comes first. Sixteen bytes fill exactly one row; seventeen spill one byte into a second
    // row.
    const Case aCases[] = {
        // Without display options and text, the dump has no empty line above.
        {0x00, "", 20, {strFull, strFour, L""}},
        {0x00, "", 0, {L"", L""}},
        {0x00, "x", 20, {L"x", strFull, strFour, L""}},
        {0x01, "", 20, {L"[D] ''", strFull, strFour, L""}},
        {0x10, "", 20, {L" Run", strFull, strFour, L""}},
        {0x00, "", 16, {strFull, L""}},
        {0x00, "", 17, {strFull, strOne, L""}},
    };
    int iCase = 0;
    for (const Case& c : aCases)
    {
        for (bool bWide : {false, true})
        {
            ++iCase;
            ASSERT_TRUE(ConsoleReadBack::Reset());
            CLogger log(L"Console.Dump");
            Configure(log, c.displayOption);
            if (bWide)
            {
                // The temporary wide string lives until the end of the full expression, which
                // covers the whole LogW call.
                log.LogW(1, 1, false, L"Run", NULL, 0, abData, c.nBytes, L"%s", Widened(c.pszText).c_str());
            }
            else
            {
                log.LogA(1, 1, false, "Run", NULL, 0, abData, c.nBytes, "%s", c.pszText);
            }
            EXPECT_EQ(Rows(), c.vecRows) << "case " << iCase << (bWide ? " wide" : " narrow");
        }
    }

    // A short row is padded to its full width: 12 blank columns and 12 blank
    // characters after 4 bytes.
    ASSERT_TRUE(ConsoleReadBack::Reset());
    // No text and no options put the dump on rows 0 and 1, so row 1 is the 4-byte row.
    CLogger log(L"Console.Dump");
    Configure(log, 0);
    log.LogA(1, 1, false, NULL, NULL, 0, abData, 20, "");
    // strFour is 66 cells; the 14 blanks after it bring the count to the 80 cells that are read.
    EXPECT_EQ(RowCells(1, 80), strFour + std::wstring(12 + 2, L' '));
}

TEST_F(UtilityConsole, DumpShowsPrintableBytesOnlyAndNothingWithoutBytes)
{
    // Chosen around the printable edges: 0x20 and 0x7E show as themselves, while 0x1F, 0x7F, 0x80,
    // 0xFF and 0x00 show as '.'.
    const unsigned char abData[] = {0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF, 0x00, 0x41};
    CLoggerRegistry* pRegistry = CLoggerRegistry::GetInstance();
    pRegistry->DumpHex(abData, sizeof(abData), 1, 0);
    // A NULL buffer or a zero count writes nothing, so only the first call yields a row.
    pRegistry->DumpHex(NULL, 8, 1, 0);
    pRegistry->DumpHex(abData, 0, 1, 0);
    // Without a debugger the debugger flag alone writes nothing anywhere.
    pRegistry->DumpHex(abData, sizeof(abData), 0, 1);
    const std::vector<std::wstring> vecRows = Rows();
    const std::vector<std::wstring> vecExpected = {
        L" 0x00000000  1F 20 7E 7F 80 FF 00 41" + std::wstring(8 * 3 + 2, L' ') + L". ~....A", L""};
    EXPECT_EQ(vecRows, vecExpected);
}

TEST_F(UtilityConsole, RecordsGoOnlyWhereTheirTargetsAndFilterAllow)
{
    unsigned char abData[4] = {1, 2, 3, 4};
    CLogger log(L"Console.Targets");
    Configure(log, 0);
    // Console only, with no display options, so the row is the bare text.
    log.LogA(1, 1, false, NULL, NULL, 0, NULL, 0, "first");
    // Refused by the filter: a level that is none of the five, or no target.
    log.LogA(3, 1, false, NULL, NULL, 0, abData, 4, "refused");
    log.LogW(32, 1, false, NULL, NULL, 0, abData, 4, L"refused");
    // Configure already removed 0x02 and 0x08, so no target is left.
    log.RemoveLoggingTarget(0x01);
    log.LogA(1, 1, false, NULL, NULL, 0, abData, 4, "refused");

    // Straight to the output routine: the debugger target without a debugger
    // writes nothing, and the console target does, whatever the flag.
    UtilityLoggerEnableState record;
    // The output routines are called with a record directly, so the logger's filter plays no part
    // in what they write.
    record.loggingTarget = 0x02;
    record.displayOption = 0;
    CLoggerRegistry::GetInstance()->OutputA(&record, 1, NULL, NULL, 0, abData, 4, true, 1, "debugger only");
    record.loggingTarget = 0x01;
    CLoggerRegistry::GetInstance()->OutputW(&record, 1, NULL, NULL, 0, NULL, 0, true, 1, L"last");

    // Only the unfiltered console record and the direct console output reach the screen.
    const std::vector<std::wstring> vecExpected = {L"first", L"last", L""};
    EXPECT_EQ(Rows(), vecExpected);
}

TEST_F(UtilityConsole, FormatsUseTheRuntimesMeaningAndMalformedOnesStand)
{
    CLogger log(L"Console.Formats");
    Configure(log, 0);
    // iTarget is a marker: the %n record must leave it at 7.
    int iTarget = 7;
    // In the Microsoft runtime, %S in a narrow format takes a wide string, and %hs in a wide
    // format takes a narrow one.
    log.LogA(1, 1, false, NULL, NULL, 0, NULL, 0, "%s has %d, %S", "list", 3, L"wide");
    log.LogW(1, 1, false, NULL, NULL, 0, NULL, 0, L"%s and %hs", L"wide", "narrow");
    log.LogW(1, 1, false, NULL, NULL, 0, NULL, 0, L"caf\u00E9");
    // The whole text stands as written, so even the valid %d is not filled in and the 5 goes
    // unused.
    log.LogA(1, 1, false, NULL, NULL, 0, NULL, 0, "bad %y %d", 5);
    log.LogW(1, 1, false, NULL, NULL, 0, NULL, 0, L"count%n", &iTarget);
    log.LogA(1, 1, false, NULL, NULL, 0, NULL, 0, "trailing %");
    const std::vector<std::wstring> vecExpected = {
        L"list has 3, wide", L"wide and narrow", L"caf\u00E9", L"bad %y %d", L"count%n", L"trailing %", L""};
    EXPECT_EQ(Rows(), vecExpected);
    EXPECT_EQ(iTarget, 7);
}
}
