/*
 * Starts child processes whose standard output and error share one anonymous pipe, and finds test
 * programs built beside the running one. RunChildProcess calls StartWithOutputPipe, then drains
 * the pipe on a second thread while it waits for the child, so a child that fills the pipe does
 * not stall on its writes. A child still running at the timeout is terminated. ProgramPath joins
 * OwnDirectory, the program name and the variant name compiled in.
 */
#include "support/ChildProcess.h"

#include <string.h>

#include <vector>

namespace testsupport
{
namespace
{
struct DrainArgs
{
    HANDLE hRead;
    std::string* pOutput;
};

DWORD WINAPI DrainPipe(LPVOID pParam)
{
    DrainArgs* pArgs = static_cast<DrainArgs*>(pParam);
    char buffer[4096];
    DWORD dwRead = 0;
    while (ReadFile(pArgs->hRead, buffer, sizeof(buffer), &dwRead, NULL) && dwRead > 0)
        pArgs->pOutput->append(buffer, dwRead);
    return 0;
}
}

bool StartWithOutputPipe(const std::wstring& strCommandLine, DWORD dwCreationFlags, PROCESS_INFORMATION& pi,
                         HANDLE& hRead)
{
    // The last member makes both pipe ends inheritable; the read end is made private again right
    // after, so the child inherits only the write end.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), NULL, TRUE};
    HANDLE hWrite = NULL;
    if (!CreatePipe(&hRead, &hWrite, &sa, 0))
        return false;
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hWrite;
    si.hStdError = hWrite;
    // CreateProcessW may write into its command line, so it gets a modifiable copy with its
    // terminator.
    std::vector<wchar_t> vecCommand(strCommandLine.begin(), strCommandLine.end());
    vecCommand.push_back(L'\0');
    const bool bCreated =
        CreateProcessW(NULL, vecCommand.data(), NULL, NULL, TRUE, dwCreationFlags, NULL, NULL, &si, &pi) != FALSE;
    // Only the child holds the write end now, so the pipe ends with it.
    CloseHandle(hWrite);
    if (!bCreated)
    {
        CloseHandle(hRead);
        hRead = NULL;
    }
    return bCreated;
}

ChildResult RunChildProcess(const std::wstring& strCommandLine, DWORD dwTimeoutMilliseconds)
{
    ChildResult result;
    HANDLE hRead = NULL;
    PROCESS_INFORMATION pi = {};
    result.bStarted = StartWithOutputPipe(strCommandLine, 0, pi, hRead);
    if (!result.bStarted)
        return result;

    DrainArgs args = {hRead, &result.strOutput};
    HANDLE hDrain = CreateThread(NULL, 0, DrainPipe, &args, 0, NULL);
    if (WaitForSingleObject(pi.hProcess, dwTimeoutMilliseconds) == WAIT_OBJECT_0)
        result.bFinished = true;
    else
        TerminateProcess(pi.hProcess, 0xDEAD);
    GetExitCodeProcess(pi.hProcess, &result.dwExitCode);
    // The pipe closes once the child and anything it passed the handle to end.
    WaitForSingleObject(hDrain, 10000);
    CloseHandle(hDrain);
    CloseHandle(hRead);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}

std::wstring OwnDirectory()
{
    wchar_t szPath[MAX_PATH * 4];
    DWORD dwLength = GetModuleFileNameW(NULL, szPath, sizeof(szPath) / sizeof(szPath[0]));
    std::wstring strPath(szPath, dwLength);
    // find_last_of gives npos when there is no separator; npos + 1 wraps to 0, so the result is
    // then empty.
    return strPath.substr(0, strPath.find_last_of(L"\\/") + 1);
}

std::wstring ProgramPath(const std::wstring& strProgramName)
{
    const char* pszVariant = OSTREL_VARIANT_NAME;
    return OwnDirectory() + strProgramName + L"_" + std::wstring(pszVariant, pszVariant + strlen(pszVariant)) + L".exe";
}
}
