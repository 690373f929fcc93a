// The assertion box, shown for real: its text and look read back from the
// dialog in this process, and what each answer does to a host process of its
// own, alone and under a test debugger.
#include <OstrelLog.h>

#include "support/AnsiText.h"
#include "support/ChildProcess.h"
#include "support/MessageBoxAnswerer.h"
#include "support/TestDebugger.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace OstrelLog;
using testsupport::ShownBox;

namespace
{
const wchar_t kCaption[] = L"Assertion Failed: Abort=Quit , Retry=Debug , Ignore=Continue";

// Runs fnAssert on this thread with every box answered by Ignore, and gives
// the boxes that were shown.
std::vector<ShownBox> AssertAndIgnore(const std::function<void(COLog&)>& fnAssert)
{
    COLog log(L"Test.Assertion");
    testsupport::MessageBoxAnswerer answerer(GetCurrentThreadId(), IDIGNORE);
    fnAssert(log);
    return answerer.Finish();
}

void ExpectAssertionBoxLook(const ShownBox& box)
{
    EXPECT_EQ(box.strCaption, kCaption);
    std::vector<int> vecButtons = box.vecButtons;
    std::sort(vecButtons.begin(), vecButtons.end());
    EXPECT_EQ(vecButtons, (std::vector<int>{IDABORT, IDRETRY, IDIGNORE}));
    EXPECT_NE(box.hIcon, static_cast<HICON>(NULL));
    EXPECT_EQ(box.hIcon, LoadIcon(NULL, IDI_HAND));
}

struct TextCase
{
    const char* pszName;
    std::function<void(COLog&)> fnAssert;
    std::wstring strExpected;
};

void ExpectBoxTexts(const std::vector<TextCase>& vecCases)
{
    for (const TextCase& textCase : vecCases)
    {
        SCOPED_TRACE(textCase.pszName);
        const std::vector<ShownBox> vecBoxes = AssertAndIgnore(textCase.fnAssert);
        ASSERT_EQ(vecBoxes.size(), 1u);
        EXPECT_EQ(vecBoxes[0].strText, textCase.strExpected);
        ExpectAssertionBoxLook(vecBoxes[0]);
    }
}

TEST(AssertionBox, ShowsConditionMessageAndPlace)
{
    const wchar_t kExample[] = L"Condition: x > 0\nMessage: bad value 5\n\nat  Run  C:\\src\\main.txt(12)";
    ExpectBoxTexts({
        {"wide format",
         [](COLog& log) {
             log.AssertionMessageBox(L"x > 0", L"Run", L"C:\\src\\main.txt", 12, L"bad value %d", 5);
         },
         kExample},
        {"narrow format",
         [](COLog& log) {
             log.AssertionMessageBox(L"x > 0", L"Run", L"C:\\src\\main.txt", 12, "bad value %d", 5);
         },
         kExample},
        {"the largest line is printed signed",
         [](COLog& log) { log.AssertionMessageBox(L"c", L"Run", L"main.txt", 4294967295u, L"m"); },
         L"Condition: c\nMessage: m\n\nat  Run  main.txt(-1)"},
        {"NULL function and file show empty",
         [](COLog& log) { log.AssertionMessageBox(L"c", NULL, NULL, 7, L"m"); },
         L"Condition: c\nMessage: m\n\nat    (7)"},
        {"NULL condition shows empty",
         [](COLog& log) { log.AssertionMessageBox(NULL, L"Run", L"main.txt", 7, L"m"); },
         L"Condition: \nMessage: m\n\nat  Run  main.txt(7)"},
    });
}

// The message is formatted like a record's: Microsoft runtime semantics, the
// ANSI code page for narrow text, and no format can end the process.
TEST(AssertionBox, FormatsTheMessageLikeTheRecordWriters)
{
    ExpectBoxTexts({
        // %s takes a string of the format's own width, %S one of the other.
        {"strings in a wide format",
         [](COLog& log) { log.AssertionMessageBox(L"c", L"Run", L"main.txt", 7, L"%s at %S", L"axis", "home"); },
         L"Condition: c\nMessage: axis at home\n\nat  Run  main.txt(7)"},
        {"strings in a narrow format",
         [](COLog& log) { log.AssertionMessageBox(L"c", L"Run", L"main.txt", 7, "%s at %S", "axis", L"home"); },
         L"Condition: c\nMessage: axis at home\n\nat  Run  main.txt(7)"},
        {"narrow text converted with the ANSI code page",
         [](COLog& log) { log.AssertionMessageBox(L"c", L"Run", L"main.txt", 7, "caf\xe9 %s", "d\xe9j\xe0"); },
         L"Condition: c\nMessage: " + testsupport::WideFromAnsiCodePage("caf\xe9 d\xe9j\xe0") +
             L"\n\nat  Run  main.txt(7)"},
        // Formats the runtime would reject, or would let write to memory, show
        // as they stand.
        {"rejected wide format",
         [](COLog& log) { log.AssertionMessageBox(L"c", L"Run", L"main.txt", 7, L"%y of %d", 3); },
         L"Condition: c\nMessage: %y of %d\n\nat  Run  main.txt(7)"},
        {"rejected narrow format",
         [](COLog& log) {
             int nWritten = 0;
             log.AssertionMessageBox(L"c", L"Run", L"main.txt", 7, "done%n 100%", &nWritten);
         },
         L"Condition: c\nMessage: done%n 100%\n\nat  Run  main.txt(7)"},
    });
}

TEST(AssertionBox, NullFormatShowsNoBoxAndReturns)
{
    const std::vector<ShownBox> vecBoxes = AssertAndIgnore([](COLog& log) {
        log.AssertionMessageBox(L"c", L"Run", L"main.txt", 7, static_cast<const wchar_t*>(NULL));
        log.AssertionMessageBox(L"c", L"Run", L"main.txt", 7, static_cast<const char*>(NULL));
    });
    EXPECT_TRUE(vecBoxes.empty());
}

// A host that asserts on a failed call and then reads GetLastError finds
// its own value, whatever the box and its window did meanwhile.
TEST(AssertionBox, IgnoreLeavesTheHostsLastError)
{
    struct ErrorCase
    {
        const char* pszName;
        std::function<void(COLog&)> fnAssert;
        size_t nBoxes;
    };
    const ErrorCase aCases[] = {
        {"wide format", [](COLog& log) { log.AssertionMessageBox(L"c", L"Run", L"main.txt", 7, L"m %d", 1); }, 1},
        {"narrow format", [](COLog& log) { log.AssertionMessageBox(L"c", L"Run", L"main.txt", 7, "m %d", 1); }, 1},
        {"NULL format",
         [](COLog& log) { log.AssertionMessageBox(L"c", L"Run", L"main.txt", 7, static_cast<const char*>(NULL)); },
         0},
    };
    for (const ErrorCase& errorCase : aCases)
    {
        SCOPED_TRACE(errorCase.pszName);
        DWORD dwAfter = 0;
        const std::vector<ShownBox> vecBoxes = AssertAndIgnore([&](COLog& log) {
            SetLastError(1234);
            errorCase.fnAssert(log);
            dwAfter = GetLastError();
        });
        EXPECT_EQ(vecBoxes.size(), errorCase.nBoxes);
        EXPECT_EQ(dwAfter, 1234u);
    }
}

DWORD WINAPI WriteRecord(LPVOID pParam)
{
    COLog* pLog = static_cast<COLog*>(pParam);
    pLog->AcquireConsoleLock();
    pLog->ReleaseConsoleLock();
    pLog->AcquireDebuggerOutputWindowLock();
    pLog->ReleaseDebuggerOutputWindowLock();
    pLog->LogW(LOG_LEVEL_ERROR, 1, L"Run", L"main.txt", 7, L"while the box shows");
    return 0;
}

// The box blocks only its own thread and holds no lock of the logger.
TEST(AssertionBox, OtherThreadsWriteRecordsWhileTheBoxIsShown)
{
    COLog log(L"Test.Assertion");
    log.SetLoggingTarget(LOGGING_TARGET_CONSOLE | LOGGING_TARGET_DEBUGGER);
    bool bWritten = false;
    testsupport::MessageBoxAnswerer answerer(GetCurrentThreadId(), IDIGNORE, [&](const ShownBox&) {
        HANDLE hWriter = CreateThread(NULL, 0, WriteRecord, &log, 0, NULL);
        bWritten = hWriter != NULL && WaitForSingleObject(hWriter, 120000) == WAIT_OBJECT_0;
        if (hWriter != NULL)
            CloseHandle(hWriter);
    });
    log.AssertionMessageBox(L"c", L"Run", L"main.txt", 7, L"m");
    EXPECT_EQ(answerer.Finish().size(), 1u);
    EXPECT_TRUE(bWritten);
}

TEST(BreakIntoDebugger, WithoutADebuggerTheBreakpointComesBackAndTheResultIsFalse)
{
    ASSERT_FALSE(IsDebuggerPresent());
    EXPECT_FALSE(BreakIntoDebugger());
    EXPECT_FALSE(BreakIntoDebugger());
}

std::wstring HostCommand(const wchar_t* pszArgs)
{
    return L"\"" + testsupport::ProgramPath(L"assertion_host") + L"\" " + pszArgs;
}

struct AnswerCase
{
    const wchar_t* pszArgs;
    DWORD dwExitCode;
    bool bReturned;
};

// Abort ends the process at once. Retry without a debugger asks the system to
// make the process its own debugger, which it refuses, and so ends it too.
TEST(AssertionBoxProcess, EachAnswerEndsTheProcessOrReturns)
{
    const AnswerCase aCases[] = {
        {L"abort", 0xFFFFFFFF, false},
        {L"ignore", 0, true},
        {L"retry", 0xFFFFFFFF, false},
    };
    for (const AnswerCase& answerCase : aCases)
    {
        SCOPED_TRACE(testing::PrintToString(std::wstring(answerCase.pszArgs)));
        const testsupport::ChildResult result = testsupport::RunChildProcess(HostCommand(answerCase.pszArgs), 120000);
        ASSERT_TRUE(result.bStarted);
        ASSERT_TRUE(result.bFinished);
        EXPECT_EQ(result.dwExitCode, answerCase.dwExitCode) << result.strOutput;
        EXPECT_EQ(result.strOutput.find("returned") != std::string::npos, answerCase.bReturned) << result.strOutput;
    }
}

ptrdiff_t IndexOf(const std::vector<std::wstring>& vecOutputs, const wchar_t* pszText)
{
    const std::vector<std::wstring>::const_iterator it = std::find(vecOutputs.begin(), vecOutputs.end(), pszText);
    return it == vecOutputs.end() ? -1 : it - vecOutputs.begin();
}

// Runs the host under a test debugger and checks where the program's
// breakpoints fell: exactly one, raised after the assertion began and before
// the call returned, when bBreaks; none otherwise.
void ExpectRunUnderDebugger(const wchar_t* pszArgs, testsupport::DebugStart start,
                            testsupport::BreakpointAnswer answer, bool bBreaks, DWORD dwExitCode)
{
    const testsupport::DebugRunResult result =
        testsupport::RunUnderDebugger(HostCommand(pszArgs), start, answer, 120000);
    ASSERT_TRUE(result.bStarted);
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.dwExitCode, dwExitCode) << result.strStdout;

    const ptrdiff_t nAsserting = IndexOf(result.vecOutputs, L"asserting");
    const ptrdiff_t nReturned = IndexOf(result.vecOutputs, L"returned");
    ASSERT_GE(nAsserting, 0);
    EXPECT_EQ(nReturned >= 0, dwExitCode == 0);
    if (!bBreaks)
    {
        EXPECT_TRUE(result.vecBreakpoints.empty());
        return;
    }
    ASSERT_EQ(result.vecBreakpoints.size(), 1u);
    EXPECT_TRUE(result.vecBreakpoints[0].bFirstChance) << "the program itself must take a passed-back breakpoint";
    EXPECT_GT(result.vecBreakpoints[0].nOutputsBefore, static_cast<size_t>(nAsserting));
    if (nReturned >= 0)
    {
        EXPECT_LE(result.vecBreakpoints[0].nOutputsBefore, static_cast<size_t>(nReturned));
    }
}

TEST(AssertionBoxProcess, RetryStopsInTheDebuggerAndGoesOnOnceItResumes)
{
    {
        SCOPED_TRACE("debugger from the start");
        ExpectRunUnderDebugger(L"retry", testsupport::DebugStart::AsDebuggee, testsupport::BreakpointAnswer::Continue,
                               true, 0);
    }
    {
        // The debugger came after the logger's session was built: its presence
        // is asked anew.
        SCOPED_TRACE("debugger attached later");
        ExpectRunUnderDebugger(L"retry attach", testsupport::DebugStart::AttachWhenReady,
                               testsupport::BreakpointAnswer::Continue, true, 0);
    }
}

TEST(AssertionBoxProcess, RetryEndsTheProcessWhenTheDebuggerPassesTheBreakpointBack)
{
    ExpectRunUnderDebugger(L"retry", testsupport::DebugStart::AsDebuggee, testsupport::BreakpointAnswer::PassBack,
                           true, 0xFFFFFFFF);
}

TEST(AssertionBoxProcess, AbortAndIgnoreRaiseNoBreakpointUnderADebugger)
{
    {
        SCOPED_TRACE("abort");
        ExpectRunUnderDebugger(L"abort", testsupport::DebugStart::AsDebuggee, testsupport::BreakpointAnswer::PassBack,
                               false, 0xFFFFFFFF);
    }
    {
        SCOPED_TRACE("ignore");
        ExpectRunUnderDebugger(L"ignore", testsupport::DebugStart::AsDebuggee,
                               testsupport::BreakpointAnswer::PassBack, false, 0);
    }
}
}
