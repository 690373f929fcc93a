// Records on the debugger output, collected by a real debugger: the host runs
// as a debuggee, so a debugger is present when its session is built.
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
    return L"\"" + testsupport::ProgramPath(L"logger_host") + L"\" " + pszScenario;
}

// The outputs of the records, from the first piece of the first record on;
// what the runtime or Wine write before it is not ours.
std::vector<std::wstring> RecordOutputs(const DebugRunResult& result, const std::wstring& strFirst)
{
    std::vector<std::wstring>::const_iterator it =
        std::find_if(result.vecOutputs.begin(), result.vecOutputs.end(),
                     [&strFirst](const std::wstring& strOutput) { return strOutput.find(strFirst) == 0; });
    return std::vector<std::wstring>(it, result.vecOutputs.end());
}

TEST(DebuggerOutput, EachPieceOfARecordIsASeparateOutput)
{
    const DebugRunResult result = testsupport::RunUnderDebugger(HostCommand(L"debugger"), DebugStart::AsDebuggee);
    ASSERT_TRUE(result.bStarted);
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.dwExitCode, 0u) << result.strStdout;

    const std::vector<std::wstring> vecOutputs = RecordOutputs(result, L"[W] ");
    const std::wregex prefix(L"\\[W\\] \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3} \\(42\\) ");
    ASSERT_FALSE(vecOutputs.empty());
    EXPECT_TRUE(std::regex_match(vecOutputs[0], prefix)) << testing::PrintToString(vecOutputs[0]);

    const std::vector<std::wstring> vecExpected = {
        // display options 0x7F: the prefix, then both path bits: the whole path
        vecOutputs[0], L"wide 5", L" ", L"Run", L" ", L"C:\\src\\app\\main.txt", L"(17)", L"\n",
        // file name and function, from the narrow routine
        L"narrow 6", L" ", L"Run", L" ", L"main.txt", L"(17)", L"\n",
        // the directory alone; the line printed signed
        L"path", L" ", L"C:\\src\\app", L"(-1)", L"\n",
        // no prefix; the dump as three outputs a line
        L"dump", L"\n", L" Dump data Length : ", L"20", L"\n",
        L" ", L"0x00000000  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP", L"\n",
        L" ", L"0x00000010  51 52 53 54                                      QRST            ", L"\n",
        // a narrow format converted for the wide routine
        L"[F] ", L"converted text", L"\n",
        // a level that is none of the six
        L"[?] ", L"odd level", L"\n",
    };
    EXPECT_EQ(vecOutputs, vecExpected);

    // With a debugger present the default targets can log; the console target
    // wrote nothing to the redirected standard output.
    EXPECT_EQ(result.strStdout, "stdout marker\r\npossible=1\r\n");
}

TEST(DebuggerOutput, EveryWriterPassesItsTextFunctionFileLineAndData)
{
    const DebugRunResult result = testsupport::RunUnderDebugger(HostCommand(L"writers"), DebugStart::AsDebuggee);
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.dwExitCode, 0u) << "record times of the Stack writers";

    struct Writer
    {
        const wchar_t* pszText;
        bool bWide;
        bool bDump;
    };
    const Writer aWriters[] = {
        {L"LogA", false, false}, {L"LogDumpA", false, true}, {L"LogScreenA", false, false},
        {L"LogDumpScreenA", false, true}, {L"LogW", true, false}, {L"LogDumpW", true, true},
        {L"LogScreenW", true, false}, {L"LogDumpScreenW", true, true}, {L"Log wide", true, false},
        {L"Log narrow", true, false}, {L"LogDump wide", true, true}, {L"LogDump narrow", true, true},
        {L"LogScreen wide", true, false}, {L"LogScreen narrow", true, false}, {L"LogDumpScreen wide", true, true},
        {L"LogDumpScreen narrow", true, true}, {L"LogStackW", true, false}, {L"LogDumpStackW", true, true},
        {L"LogScreenStackW", true, false}, {L"LogDumpScreenStackW", true, true},
    };
    std::vector<std::wstring> vecExpected;
    int iLine = 0;
    for (const Writer& writer : aWriters)
    {
        const std::vector<std::wstring> vecRecord = {
            writer.pszText, L" ", writer.bWide ? L"fw" : L"fa", L" ", writer.bWide ? L"w.c" : L"a.c",
            L"(" + std::to_wstring(++iLine) + L")", L"\n"};
        vecExpected.insert(vecExpected.end(), vecRecord.begin(), vecRecord.end());
        if (writer.bDump)
        {
            const std::vector<std::wstring> vecDump = {
                L" Dump data Length : ", L"2", L"\n", L" ",
                L"0x00000000  41 42" + std::wstring(14 * 3 + 2, L' ') + L"AB" + std::wstring(14, L' '), L"\n"};
            vecExpected.insert(vecExpected.end(), vecDump.begin(), vecDump.end());
        }
    }
    EXPECT_EQ(RecordOutputs(result, L"LogA"), vecExpected);
}

TEST(DebuggerOutput, DebuggerAttachedAfterTheSessionWasBuiltGetsNothing)
{
    const DebugRunResult result = testsupport::RunUnderDebugger(HostCommand(L"late"), DebugStart::AttachWhenReady);
    ASSERT_TRUE(result.bStarted) << result.strStdout;
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.dwExitCode, 0u) << result.strStdout;
    // The host's own marker arrives; no piece of its records does.
    EXPECT_NE(std::find(result.vecOutputs.begin(), result.vecOutputs.end(), L"marker\n"), result.vecOutputs.end());
    for (const std::wstring& strOutput : result.vecOutputs)
    {
        EXPECT_EQ(strOutput.find(L"late debugger"), std::wstring::npos);
        EXPECT_EQ(strOutput.find(L"Dump data"), std::wstring::npos);
    }
    EXPECT_NE(result.strStdout.find("possible=0"), std::string::npos) << result.strStdout;
}
}
