// Hostile input through the DLL's public interface (HostileCalls.h) to the
// console, read back from the screen buffer: the process links the DLL like
// any host and runs under a pseudo-terminal. Each case must pass the checks
// of its own, leave the console writable, and show what it wrote sanely.
#include "HostileCalls.h"

#include "support/ConsoleReadBack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace OstrelLog;
using testsupport::ConsoleReadBack;

namespace
{
// Before the first logger: a port where nothing listens and no retries, so
// that no log server that runs beside the test takes this process.
struct NoServer
{
    NoServer()
    {
        SetOLogServerAddressA("127.0.0.2", 9);
        SetOLogAutoConnection(false, 0);
    }
} g_noServer;

class HostileConsole : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ConsoleReadBack::Available());
        ASSERT_TRUE(ConsoleReadBack::Reset());
    }

    // A logger that writes to the console only, with the given options.
    static COLog ConsoleLogger(uint32_t nOption)
    {
        COLog log(L"HostileConsole");
        log.SetLoggingTarget(LOGGING_TARGET_CONSOLE);
        log.SetDisplayOption(nOption);
        return log;
    }

    static std::vector<std::wstring> Rows() { return ConsoleReadBack::WrittenRows(); }

    static bool HasRow(const std::vector<std::wstring>& vecRows, const std::wstring& strRow)
    {
        return std::find(vecRows.begin(), vecRows.end(), strRow) != vecRows.end();
    }

    // After a case: the console still takes a record, which is the last row.
    static void ExpectConsoleWritable(COLog& log)
    {
        log.SetDisplayOption(0);
        log.LogW(LOG_LEVEL_INFO, 1, L"f", L"w.c", 1, L"still writable");
        const std::vector<std::wstring> vecRows = Rows();
        ASSERT_FALSE(vecRows.empty());
        EXPECT_EQ(vecRows.back(), L"still writable");
    }
};

TEST_F(HostileConsole, NullTextsLeaveTheirPiecesOut)
{
    COLog log = ConsoleLogger(DISPLAY_OPTION_FUNCTION | DISPLAY_OPTION_PATH | DISPLAY_OPTION_FILE_NAME);
    hostile::Calls calls(false);
    calls.NullTexts(log);
    EXPECT_EQ(calls.Failures(), 0);
    const std::vector<std::wstring> vecRows = Rows();
    EXPECT_TRUE(HasRow(vecRows, hostile::kNullTextsMarker));
    EXPECT_TRUE(HasRow(vecRows, std::wstring(hostile::kNullTextsMarker) + L" narrow"));
    EXPECT_TRUE(HasRow(vecRows, std::wstring(hostile::kNullTextsMarker) + L" converted"));
    // Nothing of the writers given a NULL format.
    for (const std::wstring& strRow : vecRows)
        EXPECT_EQ(strRow.find(L"w.c(6)"), std::wstring::npos) << std::string(strRow.begin(), strRow.end());
    ExpectConsoleWritable(log);
}

TEST_F(HostileConsole, MegabyteTextsAreWrittenAndTheConsoleGoesOn)
{
    COLog log = ConsoleLogger(0xFF);
    hostile::Calls calls(false);
    calls.MegabyteTexts(log);
    EXPECT_EQ(calls.Failures(), 0);
    ExpectConsoleWritable(log);
}

TEST_F(HostileConsole, LongPathsGiveTheirFileNameOrAPieceOfTheirDirectory)
{
    COLog log = ConsoleLogger(DISPLAY_OPTION_FILE_NAME);
    hostile::Calls calls(false);
    calls.LongPaths(log);
    EXPECT_EQ(calls.Failures(), 0);
    std::vector<std::wstring> vecRows = Rows();
    EXPECT_TRUE(HasRow(vecRows, std::wstring(hostile::kLongPathMarker) + L" wide name.cpp(20)"));
    EXPECT_TRUE(HasRow(vecRows, std::wstring(hostile::kLongPathMarker) + L" narrow name.cpp(21)"));

    // The directory alone: whatever part of it is shown, and however many
    // rows it takes (more than the screen buffer keeps), the record ends
    // with its line, on a row of its own's end.
    ASSERT_TRUE(ConsoleReadBack::Reset());
    log.SetDisplayOption(DISPLAY_OPTION_PATH);
    const std::wstring strPath = hostile::LongPath();
    log.LogW(LOG_LEVEL_ERROR, 24, L"f", strPath.c_str(), 24, L"%ls", hostile::kLongPathMarker);
    vecRows = Rows();
    ASSERT_FALSE(vecRows.empty());
    std::wstring strAll;
    for (const std::wstring& strRow : vecRows)
        strAll += strRow;
    ASSERT_GE(strAll.size(), 5u);
    EXPECT_EQ(strAll.substr(strAll.size() - 5), L"d(24)") << std::string(vecRows.back().begin(), vecRows.back().end());
    ExpectConsoleWritable(log);
}

TEST_F(HostileConsole, LevelsOutsideTheSixAreWrittenWithTheirText)
{
    COLog log = ConsoleLogger(DISPLAY_OPTION_LEVEL | DISPLAY_OPTION_COLOR);
    hostile::Calls calls(false);
    calls.OddLevels(log);
    EXPECT_EQ(calls.Failures(), 0);
    const std::vector<std::wstring> vecRows = Rows();
    for (const int iLevel : {0, 3, 7, 64, 0x7FFFFFFF, -1})
    {
        const std::wstring strText = L"level " + std::to_wstring(iLevel);
        EXPECT_EQ(std::count_if(vecRows.begin(), vecRows.end(),
                                [&](const std::wstring& strRow) {
                                    return strRow.size() >= strText.size() &&
                                           strRow.compare(strRow.size() - strText.size(), strText.size(), strText) == 0;
                                }),
                  3)
            << "level " << iLevel;
    }
    ExpectConsoleWritable(log);
}

TEST_F(HostileConsole, FormatsWithoutTheirArgumentsOrRefusedAreWrittenSanely)
{
    COLog log = ConsoleLogger(0);
    hostile::Calls calls(false);
    calls.MissingArguments(log);
    EXPECT_EQ(calls.Failures(), 0);
    const std::vector<std::wstring> vecRows = Rows();
    ASSERT_EQ(vecRows.size(), 9u);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(vecRows[i].find(L"missing "), 0u);
        EXPECT_EQ(vecRows[i].back(), L'|');
    }
    EXPECT_EQ(vecRows[3], L"null string (null)|");
    EXPECT_EQ(vecRows[4], L"null string (null)|");
    EXPECT_EQ(vecRows[5], hostile::kUnacceptedFormat);
    EXPECT_EQ(vecRows[6], hostile::kUnacceptedFormat);
    EXPECT_EQ(vecRows[7], L"ends in a lone %");
    ExpectConsoleWritable(log);
}

TEST_F(HostileConsole, DumpsReadNoByteBeyondWhatTheyShow)
{
    COLog log = ConsoleLogger(0);
    hostile::Calls calls(false);
    calls.Dumps(log);
    EXPECT_EQ(calls.Failures(), 0);
    // The last record: the largest length over a buffer of the shown count
    // gives the length as given and the rows of the shown bytes only.
    const std::vector<std::wstring> vecRows = Rows();
    ASSERT_GE(vecRows.size(), 6u);
    const std::vector<std::wstring> vecLast(vecRows.end() - 6, vecRows.end());
    EXPECT_EQ(vecLast[0], std::wstring(hostile::kBoundedDumpMarker) + L" narrow");
    EXPECT_EQ(vecLast[1], L" Dump data Length : 4294967295");
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(vecLast[2 + i].find(L" 0x000000" + std::wstring(1, L"0123"[i]) + L"0  "), 0u)
            << std::string(vecLast[2 + i].begin(), vecLast[2 + i].end());
    // NULL data with a length shows no dump.
    for (size_t i = 0; i + 1 < vecRows.size(); ++i)
    {
        if (vecRows[i].find(hostile::kNullDataMarker) == 0)
        {
            EXPECT_NE(vecRows[i + 1].find(L" Dump data Length"), 0u) << "after row " << i;
        }
    }
    ExpectConsoleWritable(log);
}

TEST_F(HostileConsole, NamesAndSettingsOutOfRangeChangeNothingThatMatters)
{
    COLog log = ConsoleLogger(0);
    hostile::Calls calls(false);
    calls.Names(log);
    calls.Settings(log);
    EXPECT_EQ(calls.Failures(), 0);
    EXPECT_EQ(log.GetLoggingTarget(), static_cast<uint32_t>(LOGGING_TARGET_CONSOLE));
    ExpectConsoleWritable(log);
}
}
