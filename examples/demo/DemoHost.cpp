// A small host program of the library: it writes records of each level, one
// with a hex dump, one with a call-stack list and one with a capture of the
// screen, to the console of the process and to the log server (found on this
// machine through its named objects, or nowhere: then the console alone).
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

    // The first logger finds the log server and registers before it is
    // built; the server may send settings for it.
    COLog log(L"Demo");
    // While registered the server owns targets and display options, and
    // these two calls change nothing; without a server they show the console.
    const uint32_t nTargets = LOGGING_TARGET_CONSOLE | LOGGING_TARGET_SERVER;
    const uint32_t nOptions = DISPLAY_OPTION_LEVEL | DISPLAY_OPTION_TIME | DISPLAY_OPTION_MSGID |
                              DISPLAY_OPTION_FUNCTION | DISPLAY_OPTION_FILE_NAME | DISPLAY_OPTION_COLOR;
    log.SetLoggingTarget(nTargets);
    log.SetDisplayOption(nOptions);
    const bool bServerOwned = log.GetLoggingTarget() != nTargets || log.GetDisplayOption() != nOptions;
    wprintf(L"logger Demo: targets 0x%02X, display options 0x%02X (%ls)\n", log.GetLoggingTarget(),
            log.GetDisplayOption(), bServerOwned ? L"the log server's" : L"set by the demo");
    fflush(stdout);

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

    // A call-stack list travels with the record to the log server; the
    // writer returns the record's time.
    std::vector<StackInformation_> vecStack(2);
    vecStack[0].pFirstText = L"main";
    vecStack[0].nNumber = 1;
    vecStack[0].pSecondText = L"DemoHost.exe";
    vecStack[1].pFirstText = L"mainCRTStartup";
    vecStack[1].nNumber = 2;
    vecStack[1].pSecondText = L"DemoHost.exe";
    const uint64_t nTime = log.LogStackW(LOG_LEVEL_WARNING, 400, L"main", L"C:\\src\\demo\\DemoHost.cpp", __LINE__,
                                         &vecStack, L"a record with %u stack entries", 2u);
    wprintf(L"the stack record's time: %llu\n", static_cast<unsigned long long>(nTime));
    fflush(stdout);

    // Something to see on the screen, where there is a display; the log
    // server receives the capture as a compressed BMP.
    HWND hWnd = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"OstrelLog demo: this window is in the screen capture",
                                WS_POPUP | WS_VISIBLE | WS_BORDER | SS_CENTER, 100, 100, 640, 120, NULL, NULL,
                                GetModuleHandleW(NULL), NULL);
    if (hWnd != NULL)
        UpdateWindow(hWnd);
    log.LogScreenW(LOG_LEVEL_ERROR, 500, L"main", L"C:\\src\\demo\\DemoHost.cpp", __LINE__,
                   L"a record with a capture of the screen");
    if (hWnd != NULL)
        DestroyWindow(hWnd);
    return 0;
}
