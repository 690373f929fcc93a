// Utility-logger records on the debugger output, collected by a real debugger
// from a host process: each piece is one output.
#include "support/ChildProcess.h"
#include "support/TestDebugger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace
{
using testsupport::DebugRunResult;
using testsupport::DebugStart;

std::wstring HostCommand(const wchar_t* pszScenario)
{
    return L"\"" + testsupport::ProgramPath(L"utility_logger_host") + L"\" " + pszScenario;
}

// The outputs between the host's "begin" and "end" markers.
std::vector<std::wstring> RecordOutputs(const DebugRunResult& result)
{
    const std::vector<std::wstring>& vecAll = result.vecOutputs;
    std::vector<std::wstring>::const_iterator itBegin = std::find(vecAll.begin(), vecAll.end(), L"begin\n");
    std::vector<std::wstring>::const_iterator itEnd = std::find(vecAll.begin(), vecAll.end(), L"end\n");
    EXPECT_TRUE(itBegin != vecAll.end() && itEnd != vecAll.end() && itBegin < itEnd);
    if (itBegin == vecAll.end() || itEnd == vecAll.end() || itEnd < itBegin)
        return std::vector<std::wstring>();
    return std::vector<std::wstring>(itBegin + 1, itEnd);
}

// The prefix of every display option for a level letter and an identifier.
bool IsFullPrefix(const std::wstring& strOutput, wchar_t chLetter, int iMsgId)
{
    const std::wregex prefix(std::wstring(L"\\[") + chLetter + L"\\] \\d{4}-\\d{2}-\\d{2} " +
                             L"\\d{2}:\\d{2}:\\d{2}:\\d{3} \\(" + std::to_wstring(iMsgId) + L"\\) ");
    return std::regex_match(strOutput, prefix);
}

const std::wstring kFullRow = L"0x00000000  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP";

TEST(UtilityDebuggerOutput, EachPieceOfARecordIsASeparateOutput)
{
    const DebugRunResult result = testsupport::RunUnderDebugger(HostCommand(L"debugger"), DebugStart::AsDebuggee);
    ASSERT_TRUE(result.bStarted);
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.dwExitCode, 0u) << result.strStdout;
    // With a debugger attached, a fresh logger can log at every level.
    EXPECT_EQ(result.strStdout, "possible=1111111111\r\n");

    const std::vector<std::wstring> vecOutputs = RecordOutputs(result);
    ASSERT_FALSE(vecOutputs.empty());
    EXPECT_TRUE(IsFullPrefix(vecOutputs[0], L'W', 42)) << testing::PrintToString(vecOutputs[0]);

    const std::vector<std::wstring> vecExpected = {
        // every display option; the line printed signed
        vecOutputs[0], L"'", L"wide 5", L"'", L" ", L"Run", L" ", L"C:\\src\\main.c", L"(-1)", L"\n",
        // no display option: the bare text
        L"narrow text", L"\n",
        // function and file without a prefix, each only where given
        L"no function", L" ", L"main.c", L"(17)", L"\n",
        L"no file", L" ", L"Run", L"\n",
        // an empty text without display options: the empty text is still
        // an output, but no line ends before the dump rows
        L"", L" ", kFullRow, L"\n",
        L" ", L"0x00000010  51 52 53 54 " + std::wstring(12 * 3, L' ') + L" QRST" + std::wstring(12, L' '), L"\n",
        // seventeen bytes: two rows; sixteen: one
        L"[F] ", L"'", L"dumped", L"'", L"\n", L" ", kFullRow, L"\n",
        L" ", L"0x00000010  51 " + std::wstring(15 * 3, L' ') + L" Q" + std::wstring(15, L' '), L"\n",
        L"[F] ", L"'", L"sixteen", L"'", L"\n", L" ", kFullRow, L"\n",
        // a malformed format as it stands
        L"[E] ", L"'", L"bad %y %d", L"'", L"\n",
        // nothing from the record made without a debugger; the dump routine
        // on its own
        L" ", L"0x00000000  41 42 43 " + std::wstring(13 * 3, L' ') + L" ABC" + std::wstring(13, L' '), L"\n",
    };
    EXPECT_EQ(vecOutputs, vecExpected);
}

TEST(UtilityDebuggerOutput, ADebuggerCountsOnlyForRecordsMadeWhileItWasAttached)
{
    const DebugRunResult result = testsupport::RunUnderDebugger(HostCommand(L"late"), DebugStart::AttachWhenReady);
    ASSERT_TRUE(result.bStarted) << result.strStdout;
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.dwExitCode, 0u) << result.strStdout;
    // The early logger stays without the debugger even after a logger of its
    // name was built with one.
    EXPECT_EQ(result.strStdout, "ready\r\npossible=0000000000\r\npossible=1111111111\r\npossible=0000000000\r\n");

    const std::vector<std::wstring> vecOutputs = RecordOutputs(result);
    ASSERT_FALSE(vecOutputs.empty());
    EXPECT_TRUE(IsFullPrefix(vecOutputs[0], L'W', 1)) << testing::PrintToString(vecOutputs[0]);
    const std::vector<std::wstring> vecExpected = {
        vecOutputs[0], L"'", L"later logger", L"'", L" ", L"Run", L" ", L"main.c", L"(17)", L"\n",
    };
    EXPECT_EQ(vecOutputs, vecExpected);
}
}
