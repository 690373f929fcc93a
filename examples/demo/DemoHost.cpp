// A small host program of the library: it writes a few records of each level,
// one with a hex dump, to the console of the process.
#include <OstrelLog.h>

#include <windows.h>

#include <stdio.h>

#include <vector>

using namespace OstrelLog;

namespace
{
// The file version of the loaded library, read from its version resource.
bool LibraryVersion(HMODULE hLibrary, VS_FIXEDFILEINFO& info)
{
    wchar_t szPath[MAX_PATH];
    if (GetModuleFileNameW(hLibrary, szPath, MAX_PATH) == 0)
        return false;
    DWORD dwHandle = 0;
    const DWORD dwSize = GetFileVersionInfoSizeW(szPath, &dwHandle);
    if (dwSize == 0)
        return false;
    std::vector<BYTE> vecData(dwSize);
    VS_FIXEDFILEINFO* pInfo = NULL;
    UINT nLength = 0;
    if (!GetFileVersionInfoW(szPath, dwHandle, dwSize, vecData.data()) ||
        !VerQueryValueW(vecData.data(), L"\\", reinterpret_cast<void**>(&pInfo), &nLength) || nLength < sizeof(*pInfo))
        return false;
    info = *pInfo;
    return true;
}

void ShowLibrary()
{
    HMODULE hLibrary = NULL;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&GetDisplayingDumpDataBytes), &hLibrary);
    wchar_t szPath[MAX_PATH] = L"";
    GetModuleFileNameW(hLibrary, szPath, MAX_PATH);
    const wchar_t* pszName = wcsrchr(szPath, L'\\');
    VS_FIXEDFILEINFO info = {};
    LibraryVersion(hLibrary, info);
    wprintf(L"%ls %u.%u.%u.%u\n", pszName ? pszName + 1 : szPath, HIWORD(info.dwFileVersionMS),
            LOWORD(info.dwFileVersionMS), HIWORD(info.dwFileVersionLS), LOWORD(info.dwFileVersionLS));
    fflush(stdout);
}
}

int main()
{
    ShowLibrary();

    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
    {
        // The library writes to the console itself, never to a redirected
        // standard output.
        printf("No console: run the demo in a terminal to see its records.\n");
        return 0;
    }

    COLog log(L"Demo");
    // New loggers write to the debugger and the log server; show the console.
    log.SetLoggingTarget(LOGGING_TARGET_CONSOLE);
    log.SetDisplayOption(DISPLAY_OPTION_LEVEL | DISPLAY_OPTION_TIME | DISPLAY_OPTION_MSGID | DISPLAY_OPTION_FUNCTION |
                         DISPLAY_OPTION_FILE_NAME | DISPLAY_OPTION_COLOR);

    const OLogLevel aLevels[] = {LOG_LEVEL_TRACE, LOG_LEVEL_DEBUG, LOG_LEVEL_INFO,
                                 LOG_LEVEL_WARNING, LOG_LEVEL_ERROR, LOG_LEVEL_FATAL};
    const wchar_t* apszNames[] = {L"trace", L"debug", L"info", L"warning", L"error", L"fatal"};
    for (int i = 0; i < 6; ++i)
    {
        if (!log.IsLoggingPossible(aLevels[i], 100 + i))
            continue;
        log.LogW(aLevels[i], 100 + i, L"main", L"C:\\src\\demo\\DemoHost.cpp", __LINE__, L"%ls record %d of %d",
                 apszNames[i], i + 1, 6);
        log.LogA(aLevels[i], 200 + i, "main", "C:\\src\\demo\\DemoHost.cpp", __LINE__, "narrow text");
    }

    const char abMessage[] = "HSMS\x00\x00\x00\x0A\x01\x65\x81\x03 select request and some more bytes";
    log.LogDumpW(LOG_LEVEL_INFO, 300, L"main", L"C:\\src\\demo\\DemoHost.cpp", __LINE__,
                 static_cast<uint32_t>(sizeof(abMessage) - 1), abMessage, L"a message of %u bytes",
                 static_cast<unsigned>(sizeof(abMessage) - 1));
    return 0;
}
