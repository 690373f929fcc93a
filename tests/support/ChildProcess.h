// Runs a second Windows process for tests that involve several processes.
#pragma once

#include <windows.h>

#include <string>

namespace testsupport
{
struct ChildResult
{
    bool bStarted = false;   // CreateProcess succeeded
    bool bFinished = false;  // ended within the timeout (otherwise it was killed)
    DWORD dwExitCode = 0;
    std::string strOutput;   // standard output and standard error, interleaved
};

// Creates the process with its standard output and error on one new pipe and
// gives the pipe's read end (not inheritable) in hRead. False, with nothing
// left open, if the pipe or the process cannot be created.
bool StartWithOutputPipe(const std::wstring& strCommandLine, DWORD dwCreationFlags, PROCESS_INFORMATION& pi,
                         HANDLE& hRead);

// Starts the command line with its standard output and error on one pipe, and
// collects both until the process ends or the timeout passes.
ChildResult RunChildProcess(const std::wstring& strCommandLine, DWORD dwTimeoutMilliseconds = 60000);

// The full path of a program built beside the running test, for its own
// variant: ProgramPath(L"log_server") -> "...\\log_server_OstrelLog11x64DUD.exe".
std::wstring ProgramPath(const std::wstring& strProgramName);

// The directory of the running test program, with a trailing backslash.
std::wstring OwnDirectory();
}
