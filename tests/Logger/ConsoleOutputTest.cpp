// Records on the console, read back from the screen buffer: prefixes, source
// locations, colours, the hex dump, and a redirected standard output.
#include "Logger/LoggerSession.h"
#include "Logger/OstrelLog.h"

#include "support/AllocationCount.h"
#include "support/ConsoleReadBack.h"

#include "support/AnsiText.h"
#include "support/RedirectedOutput.h"

#include <gtest/gtest.h>

#include <regex>

#include <string>
#include <vector>

using namespace OstrelLog;
using testsupport::ConsoleReadBack;

namespace
{
// Each case below splits this path into the directory "C:\src\app", without its last backslash,
// and the file name "main.txt".
const wchar_t kFile[] = L"C:\\src\\app\\main.txt";

// Every test starts from an emptied screen buffer. SetUp saves the text attributes and the dump
// byte count, and TearDown puts them back, so one test's background colour or
// SetDisplayingDumpDataBytes call does not reach the next test.
class ConsoleRecords : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ConsoleReadBack::Available());
        ASSERT_TRUE(ConsoleReadBack::Reset());
        m_hOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        CONSOLE_SCREEN_BUFFER_INFO info;
        ASSERT_TRUE(GetConsoleScreenBufferInfo(m_hOutput, &info));
        m_wAttributes = info.wAttributes;
        // The dump byte count is a global setting, and the hex dump test changes it to 128 and
        // then 0, so it is saved here.
        m_nDumpBytes = GetDisplayingDumpDataBytes();
    }
    void TearDown() override
    {
        // This undoes the blue background that the colour test sets with SetConsoleTextAttribute.
        SetConsoleTextAttribute(m_hOutput, m_wAttributes);
        SetDisplayingDumpDataBytes(m_nDumpBytes);
    }

    // A logger of its own name that writes to the console only.
    static COLog ConsoleLogger(const wchar_t* pszName, uint32_t displayOption)
    {
        COLog log(pszName);
        log.SetLoggingTarget(LOGGING_TARGET_CONSOLE);
        log.SetDisplayOption(displayOption);
        return log;
    }

    // The rows written since SetUp.
    static std::vector<std::wstring> Rows() { return ConsoleReadBack::WrittenRows(); }

    // Reads the live console attribute, so a test can check that the logger put back the colour it
    // found after writing a coloured record.
    static WORD CurrentAttributes()
    {
        CONSOLE_SCREEN_BUFFER_INFO info;
        GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info);
        return info.wAttributes;
    }

    HANDLE m_hOutput = NULL;
    WORD m_wAttributes = 0;
    uint32_t m_nDumpBytes = 0;
};

// The date and time pieces of the prefix for a record time.
std::wstring DateTimePieces(uint64_t nRecordTime)
{
    // The record time is split into the low and high 32 bits of a UTC FILETIME, turned into local
    // time and then into calendar fields. This gives the same clock reading the logger shows.
    FILETIME utc = {static_cast<DWORD>(nRecordTime), static_cast<DWORD>(nRecordTime >> 32)};
    FILETIME local;
    SYSTEMTIME st;
    FileTimeToLocalFileTime(&utc, &local);
    FileTimeToSystemTime(&local, &st);
    wchar_t szText[64];
    // The pieces read month/day/year hour:minute:second:milliseconds, each zero-padded, with a
    // trailing blank. For example, 7 milliseconds prints as "007".
    swprintf(szText, 64, L"%02d/%02d/%04d %02d:%02d:%02d:%03d ", st.wMonth, st.wDay, st.wYear, st.wHour, st.wMinute,
             st.wSecond, st.wMilliseconds);
    return szText;
}

TEST_F(ConsoleRecords, PrefixFollowsTheDisplayOptions)
{
    // The expected rows show that 0xDF writes the level, date and time, number, text, function and
    // file name, and 0x09 writes only the level tag and number. The number is printed signed, so
    // 4294967295 shows as -1 and 0x80000000 shows as -2147483648. Level 3 has no tag and shows as
    // "[?]".
    COLog full = ConsoleLogger(L"Console.Full", 0xDF);
    // The record time that LogStackW returns rebuilds the expected prefix, so the test cannot race
    // the clock.
    const uint64_t nTime = full.LogStackW(LOG_LEVEL_WARNING, 42, L"Run", kFile, 17, NULL, L"value %d", 5);
    COLog some = ConsoleLogger(L"Console.Some", 0x09);
    some.LogA(LOG_LEVEL_ERROR, 4294967295u, "Run", "C:\\src\\app\\main.txt", 17, "narrow %s", "text");
    some.LogW(static_cast<OLogLevel>(3), 0x80000000u, L"Run", kFile, 17, L"odd level");
    COLog none = ConsoleLogger(L"Console.None", 0);
    none.LogW(LOG_LEVEL_FATAL, 1, L"Run", kFile, 17, L"just the text");
    none.Log(LOG_LEVEL_INFO, 1, L"Run", kFile, 17, "narrow format, wide %s", "call");

    const std::vector<std::wstring> vecRows = Rows();
    ASSERT_EQ(vecRows.size(), 5u);
    EXPECT_EQ(vecRows[0], L"[W] " + DateTimePieces(nTime) + L"(42) value 5 Run main.txt(17)");
    EXPECT_EQ(vecRows[1], L"[E] (-1) narrow text");
    EXPECT_EQ(vecRows[2], L"[?] (-2147483648) odd level");
    // Display option 0 leaves the bare message text, whatever the level.
    EXPECT_EQ(vecRows[3], L"just the text");
    EXPECT_EQ(vecRows[4], L"narrow format, wide call");
}

// The narrow routine formats its date and time with literals of its own.
TEST_F(ConsoleRecords, NarrowPrefixCarriesDateAndTimeAsTheWideOneDoes)
{
    COLog full = ConsoleLogger(L"Console.NarrowFull", 0xDF);
    full.LogA(LOG_LEVEL_INFO, 7, "Run", "C:\\src\\app\\main.txt", 3, "narrow %d", 1);
    const std::vector<std::wstring> vecRows = Rows();
    ASSERT_EQ(vecRows.size(), 1u);
    // LogA returns no time, so only the shape of the date and time is checked.
    const std::wregex rePrefix(L"\\[I\\] \\d{2}/\\d{2}/\\d{4} \\d{2}:\\d{2}:\\d{2}:\\d{3} \\(7\\) narrow 1 Run main\\.txt\\(3\\)");
    EXPECT_TRUE(std::regex_match(vecRows[0], rePrefix)) << vecRows[0];
}

TEST_F(ConsoleRecords, SourceLocationFollowsThePathRule)
{
    struct Case
    {
        uint32_t displayOption;
        const wchar_t* pszFile;
        const wchar_t* pszFunction;
        const wchar_t* pszExpected;
    };
    // The file name is the part after the last backslash: a trailing backslash gives an empty
    // name, and a path with no backslash shows whole either way. With a NULL file, the function
    // shows without a line number. DISPLAY_OPTION_FUNCTION alone gives the function and no line.
    const Case aCases[] = {
        {DISPLAY_OPTION_PATH, kFile, NULL, L"text C:\\src\\app(17)"},
        {DISPLAY_OPTION_FILE_NAME, kFile, NULL, L"text main.txt(17)"},
        {DISPLAY_OPTION_PATH | DISPLAY_OPTION_FILE_NAME, kFile, NULL, L"text C:\\src\\app\\main.txt(17)"},
        {DISPLAY_OPTION_PATH, L"main.txt", NULL, L"text main.txt(17)"},
        {DISPLAY_OPTION_FILE_NAME, L"main.txt", NULL, L"text main.txt(17)"},
        {DISPLAY_OPTION_FILE_NAME, L"C:\\trailing\\", NULL, L"text (17)"},
        {DISPLAY_OPTION_FILE_NAME | DISPLAY_OPTION_FUNCTION, NULL, L"Run", L"text Run"},
        {DISPLAY_OPTION_FILE_NAME | DISPLAY_OPTION_FUNCTION, kFile, NULL, L"text main.txt(17)"},
        {DISPLAY_OPTION_FUNCTION, kFile, L"Run", L"text Run"},
        {0, kFile, L"Run", L"text"},
    };
    for (const Case& c : aCases)
    {
        // Emptying the buffer for each case means Rows holds only that case's single row.
        ASSERT_TRUE(ConsoleReadBack::Reset());
        COLog log = ConsoleLogger(L"Console.Path", c.displayOption);
        log.LogW(LOG_LEVEL_INFO, 1, c.pszFunction, c.pszFile, 17, L"text");
        const std::vector<std::wstring> vecRows = Rows();
        ASSERT_EQ(vecRows.size(), 1u);
        EXPECT_EQ(vecRows[0], c.pszExpected) << std::hex << c.displayOption;
    }

    // Narrow records split the path alike.
    ASSERT_TRUE(ConsoleReadBack::Reset());
    COLog log = ConsoleLogger(L"Console.Path", DISPLAY_OPTION_PATH);
    log.LogA(LOG_LEVEL_INFO, 1, "Run", "C:\\src\\app\\main.txt", 4294967295u, "narrow");
    ASSERT_EQ(Rows().size(), 1u);
    // The line number 4294967295 shows unsigned here, unlike the record number in the prefix,
    // which shows signed.
    EXPECT_EQ(Rows()[0], L"narrow C:\\src\\app(4294967295)");
}

TEST_F(ConsoleRecords, PathsLongerThanMaxPathAreShownWholeOrSplit)
{
    // The directory is 3 + 150 + 1 + 150 = 304 characters and the path is 304 + 1 + 44 = 349, past
    // MAX_PATH (260). Neither piece fits a fixed MAX_PATH buffer.
    const std::wstring strDirectory = L"C:\\" + std::wstring(150, L'd') + L"\\" + std::wstring(150, L'e');
    const std::wstring strFileName = std::wstring(40, L'f') + L".txt";
    const std::wstring strPath = strDirectory + L"\\" + strFileName;
    ASSERT_GT(strPath.size(), static_cast<size_t>(MAX_PATH));
    // Each wide character is narrowed by casting. This is exact only because the path is all
    // ASCII.
    const std::string strNarrowPath(strPath.begin(), strPath.end());

    struct Case
    {
        uint32_t displayOption;
        std::wstring strPiece;
    };
    const Case aCases[] = {
        {DISPLAY_OPTION_PATH, strDirectory},
        {DISPLAY_OPTION_FILE_NAME, strFileName},
        {DISPLAY_OPTION_PATH | DISPLAY_OPTION_FILE_NAME, strPath},
    };
    for (const Case& c : aCases)
    {
        for (bool bNarrow : {false, true})
        {
            ASSERT_TRUE(ConsoleReadBack::Reset());
            COLog log = ConsoleLogger(L"Console.LongPath", c.displayOption);
            if (bNarrow)
                log.LogA(LOG_LEVEL_INFO, 1, "Run", strNarrowPath.c_str(), 9, "long");
            else
                log.LogW(LOG_LEVEL_INFO, 1, L"Run", strPath.c_str(), 9, L"long");
            // The record wraps over several rows; the path has no blanks to lose.
            std::wstring strJoined;
            for (const std::wstring& strRow : Rows())
                strJoined += strRow;
            EXPECT_EQ(strJoined, L"long " + c.strPiece + L"(9)") << std::hex << c.displayOption << bNarrow;
        }
    }
}

TEST_F(ConsoleRecords, LevelColoursKeepTheBackgroundAndAreRestoredAfterTheDump)
{
    // The expected colours keep the 0x10 blue background and replace only the foreground: 0x1E,
    // 0x1D and 0x1C for warning, error and fatal. Trace, debug, info, unknown levels 3 and 64, and
    // fatal without DISPLAY_OPTION_COLOR all keep 0x17.
    const WORD wBase = BACKGROUND_BLUE | FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;  // 0x17
    SetConsoleTextAttribute(m_hOutput, wBase);
    struct Case
    {
        int level;
        uint32_t displayOption;
        WORD wExpected;
    };
    const Case aCases[] = {
        {LOG_LEVEL_TRACE, DISPLAY_OPTION_COLOR, wBase},
        {LOG_LEVEL_DEBUG, DISPLAY_OPTION_COLOR, wBase},
        {LOG_LEVEL_INFO, DISPLAY_OPTION_COLOR, wBase},
        {LOG_LEVEL_WARNING, DISPLAY_OPTION_COLOR, 0x1E},
        {LOG_LEVEL_ERROR, DISPLAY_OPTION_COLOR, 0x1D},
        {LOG_LEVEL_FATAL, DISPLAY_OPTION_COLOR, 0x1C},
        {LOG_LEVEL_FATAL, 0, wBase},
        {3, DISPLAY_OPTION_COLOR, wBase},
        {64, DISPLAY_OPTION_COLOR, wBase},
    };
    const char abData[4] = {'a', 'b', 'c', 'd'};
    for (const Case& c : aCases)
    {
        ASSERT_TRUE(ConsoleReadBack::Reset());
        COLog log = ConsoleLogger(L"Console.Colour", c.displayOption);
        log.LogDumpW(static_cast<OLogLevel>(c.level), 1, NULL, NULL, 0, 4, abData, L"coloured");
        // The message row, the dump header and the dump row carry the colour.
        for (SHORT nRow = 0; nRow < 3; ++nRow)
        {
            // Cell 1 is checked rather than cell 0, and only the first four cells of each row are
            // read.
            const std::vector<testsupport::ConsoleCell> vecCells = ConsoleReadBack::Cells(nRow, 4);
            ASSERT_EQ(vecCells.size(), 4u);
            EXPECT_EQ(vecCells[1].wAttributes, c.wExpected) << "level " << c.level << " row " << nRow;
        }
        // The attribute found before the record must be back once the dump's last row is written.
        EXPECT_EQ(CurrentAttributes(), wBase) << "level " << c.level;
    }
}

TEST_F(ConsoleRecords, HexDumpRowsAreSixteenBytesWithOffsetsAndPrintableCharacters)
{
    // Byte i holds i mod 256. Bytes 16 to 19 are set to 0x1F, 0x20, 0x7E and 0x7F to test the
    // edges of the printable range: 0x1F and 0x7F show as '.', 0x20 as a blank and 0x7E as '~'.
    std::vector<char> vecData(300);
    for (size_t i = 0; i < vecData.size(); ++i)
        vecData[i] = static_cast<char>(i);
    vecData[16] = 0x1F;
    vecData[17] = 0x20;
    vecData[18] = 0x7E;
    vecData[19] = 0x7F;
    COLog log = ConsoleLogger(L"Console.Dump", 0);

    // Twenty bytes: a full row and a short row padded to full width.
    log.LogDumpA(LOG_LEVEL_INFO, 1, NULL, NULL, 0, 20, vecData.data(), "twenty");
    std::vector<std::wstring> vecRows = Rows();
    ASSERT_EQ(vecRows.size(), 4u);
    EXPECT_EQ(vecRows[0], L"twenty");
    EXPECT_EQ(vecRows[1], L" Dump data Length : 20");
    // A full row is a blank, "0x" with an eight-digit offset, two blanks, sixteen hex pairs joined
    // by blanks, two blanks and sixteen characters: 13 + 47 + 2 + 16 = 78 cells.
    EXPECT_EQ(vecRows[2], L" 0x00000000  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  ................");
    std::wstring strShort;
    // The 80 cells are read directly so that the padding blanks at the row's end are compared too.
    for (const testsupport::ConsoleCell& cell : ConsoleReadBack::Cells(3, 80))
        strShort += cell.ch;
    // The four hex pairs take 11 cells, and 36 blanks fill them out to the full 47. The four
    // characters get 12 blanks to fill out to 16. The last 2 blanks are the rest of the 80-cell
    // row.
    EXPECT_EQ(strShort, L" 0x00000010  1F 20 7E 7F" + std::wstring(12 * 3, L' ') + L"  . ~." + std::wstring(12, L' ') +
                            std::wstring(2, L' '));

    // Exactly sixteen bytes: one full row.
    ASSERT_TRUE(ConsoleReadBack::Reset());
    // Starting at offset 0x41, the bytes are 0x41 to 0x50, which print as 'A' to 'P'. The offset
    // column restarts at zero because it counts from the passed pointer.
    log.LogDumpW(LOG_LEVEL_INFO, 1, NULL, NULL, 0, 16, vecData.data() + 0x41, L"sixteen");
    vecRows = Rows();
    ASSERT_EQ(vecRows.size(), 3u);
    EXPECT_EQ(vecRows[2], L" 0x00000000  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP");

    // More bytes than are shown: the header gives the full length, the rows
    // stop at the shown count.
    ASSERT_TRUE(ConsoleReadBack::Reset());
    // Showing 128 bytes gives 8 rows of 16, so 10 rows with the message and header. The last row's
    // offset is 0x70 (112).
    SetDisplayingDumpDataBytes(128);
    log.LogDump(LOG_LEVEL_INFO, 1, NULL, NULL, 0, 300, vecData.data(), "three hundred");
    vecRows = Rows();
    ASSERT_EQ(vecRows.size(), 10u);
    EXPECT_EQ(vecRows[1], L" Dump data Length : 300");
    EXPECT_EQ(vecRows[9], L" 0x00000070  70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F  pqrstuvwxyz{|}~.");

    // No dump without bytes, without a length, or with nothing to show.
    ASSERT_TRUE(ConsoleReadBack::Reset());
    // A NULL data pointer, a zero length, or a shown count of zero each leave only the message
    // row. That is why three calls make three rows.
    log.LogDumpW(LOG_LEVEL_INFO, 1, NULL, NULL, 0, 20, NULL, L"no bytes");
    log.LogDumpW(LOG_LEVEL_INFO, 1, NULL, NULL, 0, 0, vecData.data(), L"no length");
    SetDisplayingDumpDataBytes(0);
    log.LogDumpW(LOG_LEVEL_INFO, 1, NULL, NULL, 0, 20, vecData.data(), L"nothing shown");
    vecRows = Rows();
    ASSERT_EQ(vecRows.size(), 3u);
    EXPECT_EQ(vecRows[2], L"nothing shown");
}

TEST_F(ConsoleRecords, RedirectedStandardOutputGetsNothing)
{
    HANDLE hFile = testsupport::TemporaryFile(L"olg");
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);

    COLog log = ConsoleLogger(L"Console.Redirected", 0xFF);
    // Standard output is pointed at an empty file, and then at INVALID_HANDLE_VALUE. Neither the
    // file, the screen nor the text attribute may change.
    SetStdHandle(STD_OUTPUT_HANDLE, hFile);
    log.LogDumpW(LOG_LEVEL_FATAL, 1, L"Run", kFile, 1, 4, "abcd", L"to a file");
    log.LogA(LOG_LEVEL_WARNING, 1, "Run", "main.txt", 1, "to a file");
    SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
    log.LogW(LOG_LEVEL_WARNING, 1, L"Run", kFile, 1, L"to no handle");
    SetStdHandle(STD_OUTPUT_HANDLE, m_hOutput);

    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(GetFileSize(hFile, NULL), 0u);
    EXPECT_EQ(CurrentAttributes(), m_wAttributes);
    CloseHandle(hFile);

    // Once the handle is restored, records reach the screen again, so the redirect did not turn
    // console output off for good.
    log.LogW(LOG_LEVEL_INFO, 1, NULL, NULL, 0, L"back");
    ASSERT_EQ(Rows().size(), 1u);
}

TEST_F(ConsoleRecords, MalformedFormatsAreWrittenAsTheyStand)
{
    COLog log = ConsoleLogger(L"Console.Malformed", 0);
    int iTarget = 7;
    // "%y" is not a valid conversion, "%n" would write through its argument, and a lone trailing
    // "%" has no conversion. Each record shows its format unformatted.
    log.LogA(LOG_LEVEL_ERROR, 1, NULL, NULL, 0, "bad %y %d", 5);
    log.LogW(LOG_LEVEL_ERROR, 1, NULL, NULL, 0, L"bad %y %d", 5);
    log.Log(LOG_LEVEL_ERROR, 1, NULL, NULL, 0, "count%n", &iTarget);
    log.LogDump(LOG_LEVEL_ERROR, 1, NULL, NULL, 0, 0, NULL, L"trailing %");
    const std::vector<std::wstring> vecRows = Rows();
    ASSERT_EQ(vecRows.size(), 4u);
    EXPECT_EQ(vecRows[0], L"bad %y %d");
    EXPECT_EQ(vecRows[1], L"bad %y %d");
    EXPECT_EQ(vecRows[2], L"count%n");
    EXPECT_EQ(vecRows[3], L"trailing %");
    // iTarget still holding 7 shows that "%n" was never carried out.
    EXPECT_EQ(iTarget, 7);
}

// A width may ask for more characters than the process can hold: a 32-bit
// process cannot have a wide string of 600 million characters at all. Here
// every allocation of more than a megabyte fails, as the text's would there:
// the record is written with its format as it stands, and the host goes on.
TEST_F(ConsoleRecords, TextsThatCannotBeHadAreWrittenAsTheirFormat)
{
    COLog log = ConsoleLogger(L"Console.HugeWidth", 0);
    {
        testsupport::AllocationCount count;
        // Within this scope, any allocation over 1 MB (1 << 20 bytes) fails.
        count.FailLargerThan(1 << 20);
        // A width of 4,194,304 characters needs 4 MB narrow or 8 MB wide, so every one of these
        // texts fails to allocate.
        const int kWidth = 1 << 22;
        log.LogW(LOG_LEVEL_ERROR, 1, NULL, NULL, 0, L"%*d", kWidth, 7);
        log.LogA(LOG_LEVEL_ERROR, 1, NULL, NULL, 0, "%*d", kWidth, 7);
        log.Log(LOG_LEVEL_ERROR, 1, NULL, NULL, 0, "%*d", kWidth, 7);
        log.LogDumpW(LOG_LEVEL_ERROR, 1, NULL, NULL, 0, 0, NULL, L"%.*f", kWidth, 1.5);
    }
    // The AllocationCount has gone out of scope, so normal formatting works again: a width of 3
    // turns 7 into "  7".
    log.LogW(LOG_LEVEL_ERROR, 1, NULL, NULL, 0, L"%*d", 3, 7);
    EXPECT_EQ(Rows(), (std::vector<std::wstring>{L"%*d", L"%*d", L"%*d", L"%.*f", L"  7"}));
}

TEST_F(ConsoleRecords, NarrowFormatsAreConvertedWithTheAnsiCodePage)
{
    // 0x80 is a letter of its own in the ANSI code pages (the euro sign in
    // 1252), not U+0080: a conversion that just widens bytes shows otherwise.
    COLog log = ConsoleLogger(L"Console.Ansi", 0);
    log.Log(LOG_LEVEL_INFO, 1, NULL, NULL, 0, "caf%c %s", '\xE9', "na\xEFve \x80");
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0], testsupport::WideFromAnsiCodePage("caf\xE9 na\xEFve \x80"));
    // No U+0080 may appear: byte 0x80 must become the code page's own letter.
    EXPECT_EQ(Rows()[0].find(L'\x80'), std::wstring::npos);
}

// This is the thread routine: one record from a second thread, used to test the console lock.
DWORD WINAPI WriteOneRecord(LPVOID pParam)
{
    static_cast<COLog*>(pParam)->LogW(LOG_LEVEL_INFO, 1, NULL, NULL, 0, L"from the other thread");
    return 0;
}

TEST_F(ConsoleRecords, HostHoldingTheConsoleLockKeepsOtherThreadsRecordsOut)
{
    COLog log = ConsoleLogger(L"Console.Lock", 0);
    log.AcquireConsoleLock();
    // The lock is re-entrant: the holder's own records go through.
    log.LogW(LOG_LEVEL_INFO, 1, NULL, NULL, 0, L"holder");
    HANDLE hThread = CreateThread(NULL, 0, WriteOneRecord, &log, 0, NULL);
    ASSERT_NE(hThread, static_cast<HANDLE>(NULL));
    // A 300 ms timeout shows that the second thread is held back by the lock, not finished.
    EXPECT_EQ(WaitForSingleObject(hThread, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    // The host's own console line, written while it still holds the lock, must land before the
    // other thread's record.
    _cwprintf(L"host line\n");
    log.ReleaseConsoleLock();
    // After the release, the blocked record is written and the thread ends.
    EXPECT_EQ(WaitForSingleObject(hThread, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(hThread);

    const std::vector<std::wstring> vecRows = Rows();
    ASSERT_EQ(vecRows.size(), 3u);
    EXPECT_EQ(vecRows[0], L"holder");
    EXPECT_EQ(vecRows[1], L"host line");
    EXPECT_EQ(vecRows[2], L"from the other thread");
}
}
