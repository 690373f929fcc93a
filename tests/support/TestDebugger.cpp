/*
 * Runs a child process with its output piped, either as a debuggee from its creation or attached
 * to once its output contains "ready". A debug loop collects the child's debug strings and the
 * breakpoints raised by threads that wrote one, until the child exits or a deadline has it
 * terminated. Meanwhile a reader thread drains the pipe into PipeReader under its critical section
 * and signals the ready event. RunUnderDebugger joins that thread before copying out the text and
 * closing the shared handles.
 */
#include "support/TestDebugger.h"

#include "support/ChildProcess.h"

#include <set>
#include <vector>

namespace testsupport
{
namespace
{
struct PipeReader
{
    HANDLE hRead = NULL;
    HANDLE hReady = NULL;  // set once "ready" has arrived
    CRITICAL_SECTION cs;
    std::string strText;
};

DWORD WINAPI ReadPipe(LPVOID pParam)
{
    PipeReader* pReader = static_cast<PipeReader*>(pParam);
    char buffer[4096];
    DWORD dwRead = 0;
    // The loop ends when ReadFile fails, as it does once every write end of the pipe is closed, or
    // when it reads nothing. Reading continuously keeps the child's writes from blocking on a full
    // pipe.
    while (ReadFile(pReader->hRead, buffer, sizeof(buffer), &dwRead, NULL) && dwRead > 0)
    {
        EnterCriticalSection(&pReader->cs);
        pReader->strText.append(buffer, dwRead);
        // The whole accumulated text is searched each time, so a "ready" split across two reads is
        // still found. The event is manual-reset, so setting it again does no harm.
        if (pReader->strText.find("ready") != std::string::npos)
            SetEvent(pReader->hReady);
        LeaveCriticalSection(&pReader->cs);
    }
    return 0;
}

std::wstring ReadDebugString(HANDLE hProcess, const OUTPUT_DEBUG_STRING_INFO& info)
{
    const size_t nUnit = info.fUnicode ? sizeof(wchar_t) : 1;
    // The extra sizeof(wchar_t) zero bytes guarantee a terminator for either width. For example,
    // an ANSI length of 5 gives 7 bytes, and a Unicode length of 5 gives 12.
    std::vector<char> vecBytes(static_cast<size_t>(info.nDebugStringLength) * nUnit + sizeof(wchar_t), 0);
    SIZE_T nRead = 0;
    ReadProcessMemory(hProcess, info.lpDebugStringData, vecBytes.data(), info.nDebugStringLength * nUnit, &nRead);
    if (info.fUnicode)
        return std::wstring(reinterpret_cast<const wchar_t*>(vecBytes.data()));
    // Passing -1 makes the count include the terminator; the buffer has at least one element even
    // if the conversion fails.
    const int nLength = MultiByteToWideChar(CP_ACP, 0, vecBytes.data(), -1, NULL, 0);
    std::vector<wchar_t> vecWide(nLength > 0 ? nLength : 1, 0);
    MultiByteToWideChar(CP_ACP, 0, vecBytes.data(), -1, vecWide.data(), nLength);
    return std::wstring(vecWide.data());
}

// Runs the debug loop until the debuggee exits or the deadline passes.
void DebugLoop(const PROCESS_INFORMATION& pi, DWORD dwTimeoutMilliseconds, BreakpointAnswer answer,
               DebugRunResult& result)
{
    // The deadline is absolute. The 100 ms wait below lets it be checked even while no events
    // arrive.
    const ULONGLONG ullDeadline = GetTickCount64() + dwTimeoutMilliseconds;
    bool bKilled = false;
    std::set<DWORD> setWritingThreads;
    for (;;)
    {
        DEBUG_EVENT event;
        if (!WaitForDebugEvent(&event, 100))
        {
            // After the kill, the loop keeps going until EXIT_PROCESS_DEBUG_EVENT arrives; bKilled
            // keeps TerminateProcess from being called more than once.
            if (!bKilled && GetTickCount64() > ullDeadline)
            {
                TerminateProcess(pi.hProcess, 0xDEAD);
                bKilled = true;
            }
            continue;
        }
        DWORD dwContinue = DBG_CONTINUE;
        switch (event.dwDebugEventCode)
        {
        case CREATE_PROCESS_DEBUG_EVENT:
            // The debugger receives these file handles and must close them itself, or they stay
            // open in this process.
            if (event.u.CreateProcessInfo.hFile != NULL)
                CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile != NULL)
                CloseHandle(event.u.LoadDll.hFile);
            break;
        case OUTPUT_DEBUG_STRING_EVENT:
            result.vecOutputs.push_back(ReadDebugString(pi.hProcess, event.u.DebugString));
            // Only breakpoints raised by threads recorded here are counted as the program's own.
            setWritingThreads.insert(event.dwThreadId);
            break;
        case EXCEPTION_DEBUG_EVENT:
            // Other exceptions go back to the program. Breakpoints of the
            // loader and of attaching are handled here; the program's own get
            // the answer asked for.
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
            {
                dwContinue = DBG_EXCEPTION_NOT_HANDLED;
            }
            else if (setWritingThreads.count(event.dwThreadId) != 0)
            {
                ProgramBreakpoint breakpoint;
                // This records how many strings preceded the breakpoint; two OutputDebugString
                // calls followed by a breakpoint give 2.
                breakpoint.nOutputsBefore = result.vecOutputs.size();
                breakpoint.bFirstChance = event.u.Exception.dwFirstChance != 0;
                result.vecBreakpoints.push_back(breakpoint);
                // PassBack leaves the breakpoint to the program's own handling; Continue keeps
                // DBG_CONTINUE, which resumes past it.
                if (answer == BreakpointAnswer::PassBack)
                    dwContinue = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        default:
            break;
        }
        const bool bExited = event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT;
        if (bExited)
            result.dwExitCode = event.u.ExitProcess.dwExitCode;
        // Every event must be continued, the exit event included, before the process is released.
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, dwContinue);
        if (bExited)
        {
            // bFinished is true only when the exit was not caused by the deadline kill.
            result.bFinished = !bKilled;
            return;
        }
    }
}
}

DebugRunResult RunUnderDebugger(const std::wstring& strCommandLine, DebugStart start, DWORD dwTimeoutMilliseconds)
{
    return RunUnderDebugger(strCommandLine, start, BreakpointAnswer::Continue, dwTimeoutMilliseconds);
}

DebugRunResult RunUnderDebugger(const std::wstring& strCommandLine, DebugStart start, BreakpointAnswer answer,
                                DWORD dwTimeoutMilliseconds)
{
    DebugRunResult result;
    PipeReader reader;
    PROCESS_INFORMATION pi = {};
    // AttachWhenReady creates the process without debug flags; DebugActiveProcess attaches to it
    // later.
    const DWORD dwFlags = start == DebugStart::AsDebuggee ? DEBUG_ONLY_THIS_PROCESS : 0;
    const bool bCreated = StartWithOutputPipe(strCommandLine, dwFlags, pi, reader.hRead);
    // These must exist before the reader thread is created, because ReadPipe uses them from its
    // first read.
    InitializeCriticalSection(&reader.cs);
    reader.hReady = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE hReader = bCreated ? CreateThread(NULL, 0, ReadPipe, &reader, 0, NULL) : NULL;

    if (bCreated && start == DebugStart::AttachWhenReady)
    {
        // Short-circuit: no attach is tried unless "ready" arrived in time, and the same timeout
        // then applies again to the debug loop.
        result.bStarted = WaitForSingleObject(reader.hReady, dwTimeoutMilliseconds) == WAIT_OBJECT_0 &&
                          DebugActiveProcess(pi.dwProcessId);
        if (!result.bStarted)
        {
            // A child that could not be attached to is terminated and waited for, up to 10 s.
            TerminateProcess(pi.hProcess, 0xDEAD);
            WaitForSingleObject(pi.hProcess, 10000);
        }
    }
    else
    {
        result.bStarted = bCreated;
    }
    if (result.bStarted)
        DebugLoop(pi, dwTimeoutMilliseconds, answer, result);

    if (hReader != NULL)
    {
        // The reader ends once the child's end of the pipe closes; the wait is bounded at 10 s.
        WaitForSingleObject(hReader, 10000);
        CloseHandle(hReader);
    }
    if (bCreated)
    {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    result.strStdout = reader.strText;
    CloseHandle(reader.hRead);
    CloseHandle(reader.hReady);
    DeleteCriticalSection(&reader.cs);
    return result;
}
}
