// A minimal debugger for tests: runs a program as its debuggee and collects
// what the program writes to the debugger output, one entry per
// OutputDebugString call.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testsupport
{
struct DebugRunResult
{
    bool bStarted = false;    // the process was created (and, when attaching, attached)
    bool bFinished = false;   // it ended within the timeout (otherwise it was killed)
    DWORD dwExitCode = 0;
    std::vector<std::wstring> vecOutputs;  // each OutputDebugString call, in order
    std::string strStdout;                 // the program's standard output and error
};

enum class DebugStart
{
    // The program is created as a debuggee: a debugger is present from its
    // first instruction.
    AsDebuggee,
    // The program starts without a debugger, which attaches once the program
    // has written "ready" to its standard output.
    AttachWhenReady,
};

DebugRunResult RunUnderDebugger(const std::wstring& strCommandLine, DebugStart start,
                                DWORD dwTimeoutMilliseconds = 60000);
}
