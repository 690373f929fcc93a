/*
 * Runs a child process whose output pipe is drained by a thread of its own into a string guarded
 * by a critical section, and lets the test tell the child to end through a named manual-reset
 * event. Start launches the process and the drain thread. Finish sets the event and waits, Kill
 * terminates and waits, and both waits go through WaitForExit. Once the process has ended,
 * WaitForExit also waits for the drain thread, so that Output and Value then see everything the
 * child wrote. The destructor finishes or terminates a started process before it closes the
 * handles.
 */
#include "RunningChild.h"

#include "support/ChildProcess.h"

#include <stdio.h>

namespace loggertest
{
RunningChild::RunningChild() : m_hExitEvent(NULL), m_pi(), m_hRead(NULL), m_hDrain(NULL), m_dwExitCode(0)
{
    InitializeCriticalSection(&m_csOutput);
    static LONG s_nCount = 0;
    char szName[64];
    // The process id and a counter shared by every instance keep the name unique across parallel
    // test processes and across the objects of one process; the third object in process 4242 gets
    // "OstrelTestExit-4242-3".
    sprintf(szName, "OstrelTestExit-%lu-%ld", GetCurrentProcessId(), InterlockedIncrement(&s_nCount));
    m_strExitEvent = szName;
    // Manual reset and initially unset: once Finish sets it, it stays set for every wait the child
    // makes on it.
    m_hExitEvent = CreateEventA(NULL, TRUE, FALSE, szName);
}

RunningChild::~RunningChild()
{
    if (m_pi.hProcess != NULL)
    {
        if (!Finish(30000))
            TerminateProcess(m_pi.hProcess, 0xDEAD);
        CloseHandle(m_pi.hProcess);
        CloseHandle(m_pi.hThread);
    }
    if (m_hDrain != NULL)
    {
        // Waited for before m_hRead is closed, because the thread is still reading from it; the
        // wait is bounded at 10 s.
        WaitForSingleObject(m_hDrain, 10000);
        CloseHandle(m_hDrain);
    }
    if (m_hRead != NULL)
        CloseHandle(m_hRead);
    CloseHandle(m_hExitEvent);
    DeleteCriticalSection(&m_csOutput);
}

bool RunningChild::Start(const std::wstring& strCommandLine)
{
    if (!testsupport::StartWithOutputPipe(strCommandLine, 0, m_pi, m_hRead))
    {
        // Reset so that hProcess stays NULL after a failed start; WaitForExit, Kill and the
        // destructor all treat NULL as never started.
        m_pi = PROCESS_INFORMATION();
        return false;
    }
    m_hDrain = CreateThread(NULL, 0, &RunningChild::Drain, this, 0, NULL);
    return true;
}

bool RunningChild::Finish(DWORD dwTimeoutMilliseconds)
{
    SetEvent(m_hExitEvent);
    return WaitForExit(dwTimeoutMilliseconds);
}

bool RunningChild::WaitForExit(DWORD dwTimeoutMilliseconds)
{
    if (m_pi.hProcess == NULL)
        return false;
    if (WaitForSingleObject(m_pi.hProcess, dwTimeoutMilliseconds) != WAIT_OBJECT_0)
        return false;
    // Read only once the process has ended; until then m_dwExitCode keeps its earlier value, 0 at
    // first.
    GetExitCodeProcess(m_pi.hProcess, &m_dwExitCode);
    // The pipe ends with the process: the output is complete then.
    if (m_hDrain != NULL)
        WaitForSingleObject(m_hDrain, 10000);
    return true;
}

bool RunningChild::Kill()
{
    if (m_pi.hProcess == NULL)
        return false;
    TerminateProcess(m_pi.hProcess, 0xDEAD);
    return WaitForExit(30000);
}

bool RunningChild::EndTime(FILETIME* pTime) const
{
    FILETIME ftCreation;
    FILETIME ftKernel;
    FILETIME ftUser;
    // A zero timeout only polls: the result is false while the process still runs, since it has no
    // end time yet.
    if (m_pi.hProcess == NULL || WaitForSingleObject(m_pi.hProcess, 0) != WAIT_OBJECT_0)
        return false;
    return GetProcessTimes(m_pi.hProcess, &ftCreation, pTime, &ftKernel, &ftUser) != FALSE;
}

std::string RunningChild::Output() const
{
    EnterCriticalSection(&m_csOutput);
    std::string strOutput = m_strOutput;
    LeaveCriticalSection(&m_csOutput);
    return strOutput;
}

std::string RunningChild::Value(const std::string& strKey) const
{
    const std::string strOutput = Output();
    const std::string strNeedle = strKey + "=";
    size_t nAt = 0;
    while ((nAt = strOutput.find(strNeedle, nAt)) != std::string::npos)
    {
        // A key matches only at the start of the output or after a blank or newline, so key "x"
        // does not match inside "max=5"; with output "a=1 b=2\n", key "b" gives "2".
        if (nAt == 0 || strOutput[nAt - 1] == ' ' || strOutput[nAt - 1] == '\n')
        {
            const size_t nStart = nAt + strNeedle.size();
            const size_t nEnd = strOutput.find_first_of(" \r\n", nStart);
            return strOutput.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
        }
        // Skips past a match that was preceded by some other character and searches on.
        nAt += strNeedle.size();
    }
    return std::string();
}

DWORD WINAPI RunningChild::Drain(LPVOID pParam)
{
    RunningChild* pChild = static_cast<RunningChild*>(pParam);
    char buffer[4096];
    DWORD dwRead = 0;
    // Ends when ReadFile fails or returns 0 bytes, which happens once the pipe's write ends are
    // closed; each chunk is appended under the lock, so Output never copies a half-done append.
    while (ReadFile(pChild->m_hRead, buffer, sizeof(buffer), &dwRead, NULL) && dwRead > 0)
    {
        EnterCriticalSection(&pChild->m_csOutput);
        pChild->m_strOutput.append(buffer, dwRead);
        LeaveCriticalSection(&pChild->m_csOutput);
    }
    return 0;
}
}
