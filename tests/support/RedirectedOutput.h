// Standard output pointed at something that is no console, for tests of the
// console checks: a temporary file, and a redirection for one scope.
#pragma once

#include <windows.h>

namespace testsupport
{
// A new file in the temporary directory, open for reading and writing, that
// goes when its handle is closed; INVALID_HANDLE_VALUE on failure.
inline HANDLE TemporaryFile(const wchar_t* pszPrefix = L"olt")
{
    wchar_t szDirectory[MAX_PATH];
    wchar_t szFile[MAX_PATH];
    GetTempPathW(MAX_PATH, szDirectory);
    GetTempFileNameW(szDirectory, pszPrefix, 0, szFile);
    return CreateFileW(szFile, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_ALWAYS,
                       FILE_FLAG_DELETE_ON_CLOSE, NULL);
}

// Points standard output at another handle for one scope.
class StdoutRedirect
{
public:
    explicit StdoutRedirect(HANDLE hOutput) : m_hSaved(GetStdHandle(STD_OUTPUT_HANDLE))
    {
        SetStdHandle(STD_OUTPUT_HANDLE, hOutput);
    }
    ~StdoutRedirect() { SetStdHandle(STD_OUTPUT_HANDLE, m_hSaved); }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    HANDLE m_hSaved;
};
}
