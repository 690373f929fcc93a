// A minimal debugger for tests: runs a program as its debuggee and collects
// what the program writes to the debugger output, one entry per
// OutputDebugString call.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testsupport
{
// A breakpoint that the program raised itself: one on a thread that has
// already written to the debugger output. The loader's breakpoint and the one
// that comes with attaching precede any output of their thread.
struct ProgramBreakpoint
{
    size_t nOutputsBefore = 0;  // how many outputs the debugger had collected before it
    bool bFirstChance = true;   // false: it came back unhandled by the program
};

struct DebugRunResult
{
    bool bStarted = false;    // the process was created (and, when attaching, attached)
    bool bFinished = false;   // it ended within the timeout (otherwise it was killed)
    DWORD dwExitCode = 0;
    std::vector<std::wstring> vecOutputs;  // each OutputDebugString call, in order
    std::vector<ProgramBreakpoint> vecBreakpoints;
    std::string strStdout;                 // the program's standard output and error
};

// What the debugger answers to a breakpoint of the program.
enum class BreakpointAnswer
{
    Continue,  // handled (DBG_CONTINUE): the program goes on after it
    PassBack,  // not handled (DBG_EXCEPTION_NOT_HANDLED): the program's own handlers get it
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
DebugRunResult RunUnderDebugger(const std::wstring& strCommandLine, DebugStart start, BreakpointAnswer answer,
                                DWORD dwTimeoutMilliseconds = 60000);
}
