// A second process that runs while the test goes on: its output is collected
// on a thread of its own, and a named event that the test sets tells it when
// to end.
#pragma once

#include <windows.h>

#include <string>

namespace loggertest
{
class RunningChild
{
public:
    RunningChild();
    // Sets the exit event and waits (briefly) for the process; a process
    // still running then is terminated.
    ~RunningChild();
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    // A name unique to this object, for the child's command line.
    const std::string& ExitEventName() const { return m_strExitEvent; }

    bool Start(const std::wstring& strCommandLine);
    // Lets the child end and waits for it; false if it did not end in time.
    bool Finish(DWORD dwTimeoutMilliseconds = 120000);
    // Waits for the child to end by itself.
    bool WaitForExit(DWORD dwTimeoutMilliseconds = 120000);
    // Ends the child at once, as a crash or a kill would, and waits for it.
    bool Kill();
    // When the child ended (UTC), once it has; false before or if unknown.
    bool EndTime(FILETIME* pTime) const;
    DWORD ExitCode() const { return m_dwExitCode; }
    DWORD ProcessId() const { return m_pi.dwProcessId; }
    // Everything it wrote; complete once it has ended.
    std::string Output() const;
    // The value of the output line "key=value" (among blanks), or "".
    std::string Value(const std::string& strKey) const;

private:
    static DWORD WINAPI Drain(LPVOID pParam);

    std::string m_strExitEvent;
    HANDLE m_hExitEvent;
    PROCESS_INFORMATION m_pi;
    HANDLE m_hRead;
    HANDLE m_hDrain;
    DWORD m_dwExitCode;
    mutable CRITICAL_SECTION m_csOutput;
    std::string m_strOutput;
};

// A named event that a child waits for, made by the test before the child
// starts: the child's exit event name with a suffix. Manual reset unless
// told otherwise.
class ChildStep
{
public:
    ChildStep(const RunningChild& child, const char* pszSuffix, bool bManualReset = true)
        : m_hEvent(CreateEventA(NULL, bManualReset ? TRUE : FALSE, FALSE,
                                (child.ExitEventName() + pszSuffix).c_str()))
    {
    }
    ~ChildStep() { CloseHandle(m_hEvent); }
    ChildStep(const ChildStep&) = delete;
    ChildStep& operator=(const ChildStep&) = delete;
    void Go() { SetEvent(m_hEvent); }

private:
    HANDLE m_hEvent;
};
}
