// A host program for the assertion box: it links the DLL like any host, shows
// one box and answers it itself from a second thread.
//   assertion_host abort|retry|ignore [attach]
// It writes "asserting" to the debugger output before the box and "returned"
// to the debugger output and to standard output when the call comes back.
// With "attach" the logger exists first; the program then writes "ready" and
// waits for a debugger to attach before it asserts.
// Exit codes: 0 returned after one box; 2 usage; 3 no debugger came; 4 the box
// did not show exactly once. An ended process shows the box's own exit code.
#include <OstrelLog.h>

#include "support/MessageBoxAnswerer.h"
#include "support/WaitUntil.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

using namespace OstrelLog;

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    int nButton = 0;
    if (strcmp(argv[1], "abort") == 0)
        nButton = IDABORT;
    else if (strcmp(argv[1], "retry") == 0)
        nButton = IDRETRY;
    else if (strcmp(argv[1], "ignore") == 0)
        nButton = IDIGNORE;
    else
        return 2;
    const bool bAttach = argc > 2 && strcmp(argv[2], "attach") == 0;

    COLog log(L"Host.Assertion");
    if (bAttach)
    {
        printf("ready\n");
        fflush(stdout);
        if (!testsupport::WaitUntil([] { return IsDebuggerPresent() != FALSE; }, 120000))
            return 3;
    }
    OutputDebugStringW(L"asserting");
    testsupport::MessageBoxAnswerer answerer(GetCurrentThreadId(), nButton);
    log.AssertionMessageBox(L"x > 0", L"Run", L"C:\\src\\main.txt", 12, L"bad value %d", 5);
    const size_t nBoxes = answerer.Finish().size();
    OutputDebugStringW(L"returned");
    printf("returned\n");
    fflush(stdout);
    return nBoxes == 1 ? 0 : 4;
}
