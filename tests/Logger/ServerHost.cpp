// A host of the library, linked to the DLL like any host, for the tests of
// the log-server connection that concern the process's one session.
//   server_host first ADDRESS PORT INTERVAL [EXIT_EVENT]
//       the first logger, its registration, settings while registered, a
//       record whose time is printed, a logger created afterwards
//   server_host threads ADDRESS PORT INTERVAL
//       eight threads make the first use at once
//   server_host records ADDRESS PORT INTERVAL [EXIT_EVENT]
//       records of both widths, of every kind, a record of 0x100001 bytes,
//       then records from eight threads
//   server_host screen ADDRESS PORT INTERVAL [EXIT_EVENT]
//       a record with the screen, then one without
//   server_host settings ADDRESS PORT INTERVAL EXIT_EVENT
//       a live logger; after EXIT_EVENT-a its values, and those of a logger
//       created then; a logger that comes and goes; waits for EXIT_EVENT
// ADDRESS "-" keeps the default (local discovery); INTERVAL is the
// reconnection interval in seconds. Every scenario prints key=value lines.
// With EXIT_EVENT the host waits for that named event before it ends, so
// that its records have reached the server.
#include <OstrelLog.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using namespace OstrelLog;

namespace
{
const char* g_pszExitEvent = NULL;

void Configure(const char* pszAddress, const char* pszPort, const char* pszInterval)
{
    if (strcmp(pszAddress, "-") != 0)
        SetOLogServerAddressA(pszAddress, static_cast<unsigned short>(atoi(pszPort)));
    SetOLogAutoConnection(true, static_cast<uint32_t>(atoi(pszInterval)));
}

void WaitForExit()
{
    fflush(stdout);
    if (g_pszExitEvent == NULL)
        return;
    HANDLE hEvent = OpenEventA(SYNCHRONIZE, FALSE, g_pszExitEvent);
    if (hEvent != NULL)
    {
        WaitForSingleObject(hEvent, 120000);
        CloseHandle(hEvent);
    }
}

void WaitForStep(const char* pszSuffix)
{
    fflush(stdout);
    const std::string strName = std::string(g_pszExitEvent != NULL ? g_pszExitEvent : "") + pszSuffix;
    HANDLE hEvent = OpenEventA(SYNCHRONIZE, FALSE, strName.c_str());
    if (hEvent != NULL)
    {
        WaitForSingleObject(hEvent, 120000);
        CloseHandle(hEvent);
    }
}

// Whether the process is registered with the server, waiting for it: on a
// loaded machine the first connection attempt may miss its 2 s, and the
// connection thread then registers within the retry interval. No debugger
// runs here, so the default targets make a level possible only while
// registered.
bool WaitRegistered(COLog& log)
{
    for (int i = 0; i < 600; ++i)
    {
        if (log.IsLoggingPossible(LOG_LEVEL_WARNING, 1))
            return true;
        Sleep(100);
    }
    return false;
}

// The logger's 15 values in their order, through the public getters.
void PrintValues(const char* pszKey, COLog& log)
{
    const OLogLevel aLevels[] = {LOG_LEVEL_TRACE, LOG_LEVEL_DEBUG, LOG_LEVEL_INFO,
                                 LOG_LEVEL_WARNING, LOG_LEVEL_ERROR, LOG_LEVEL_FATAL};
    uint32_t aMin[6] = {};
    uint32_t aMax[6] = {};
    for (int i = 0; i < 6; ++i)
        log.GetLoggingPossibleMsgID(aLevels[i], aMin[i], aMax[i]);
    printf("%s=%u,%u,%u", pszKey, log.GetLoggingPossibleLevel(), log.GetLoggingTarget(), log.GetDisplayOption());
    for (int i = 0; i < 6; ++i)
        printf(",%u", aMin[i]);
    for (int i = 0; i < 6; ++i)
        printf(",%u", aMax[i]);
    printf("\n");
}

int Settings()
{
    COLog live(L"Live");
    printf("registered=%d\n", WaitRegistered(live) ? 1 : 0);
    WaitForStep("-a");
    PrintValues("live", live);
    COLog future(L"Future");
    PrintValues("future", future);
    {
        COLog gone(L"Gone");
    }
    printf("step=b\n");
    WaitForExit();
    return 0;
}

int Screen()
{
    COLog log(L"Screen");
    printf("registered=%d\n", WaitRegistered(log) ? 1 : 0);
    log.LogScreenW(LOG_LEVEL_WARNING, 5, L"Shot", L"C:\\src\\screen.cpp", 1, L"with the screen");
    log.LogW(LOG_LEVEL_INFO, 6, L"Shot", L"C:\\src\\screen.cpp", 2, L"without the screen");
    WaitForExit();
    return 0;
}

int First()
{
    const ULONGLONG ullStart = GetTickCount64();
    COLog log(L"Host.First");
    const ULONGLONG ullElapsed = GetTickCount64() - ullStart;
    printf("constructed_ms=%u\n", static_cast<unsigned>(ullElapsed));
    // The defaults are the debugger and the log server; no debugger here.
    printf("registered=%d\n", log.IsLoggingPossible(LOG_LEVEL_WARNING, 1) ? 1 : 0);

    // While registered the server owns targets and display options.
    log.SetLoggingTarget(LOGGING_TARGET_CONSOLE);
    log.SetDisplayOption(0x01);
    printf("target=%u option=%u\n", log.GetLoggingTarget(), log.GetDisplayOption());

    std::vector<StackInformation_> vecStack(1);
    vecStack[0].pFirstText = L"Frame";
    vecStack[0].nNumber = 3;
    vecStack[0].pSecondText = L"Module";
    const uint64_t nTime = log.LogStackW(LOG_LEVEL_ERROR, 77, L"First", L"C:\\src\\host.cpp", 12, &vecStack,
                                         L"stack record %d", 1);
    printf("time=%llu\n", static_cast<unsigned long long>(nTime));

    COLog later(L"Host.Later");
    printf("later_registered=%d\n", later.IsLoggingPossible(LOG_LEVEL_WARNING, 1) ? 1 : 0);
    WaitForExit();
    return 0;
}

const int kThreads = 8;
HANDLE g_hGo = NULL;

DWORD WINAPI FirstUse(LPVOID pParam)
{
    WaitForSingleObject(g_hGo, INFINITE);
    COLog log(L"Host.Thread");
    *static_cast<int*>(pParam) = log.IsLoggingPossible(LOG_LEVEL_WARNING, 1) ? 1 : 0;
    return 0;
}

int Threads()
{
    g_hGo = CreateEventW(NULL, TRUE, FALSE, NULL);
    int aRegistered[kThreads] = {};
    HANDLE ahThreads[kThreads];
    for (int i = 0; i < kThreads; ++i)
        ahThreads[i] = CreateThread(NULL, 0, FirstUse, &aRegistered[i], 0, NULL);
    SetEvent(g_hGo);
    WaitForMultipleObjects(kThreads, ahThreads, TRUE, INFINITE);
    int nRegistered = 0;
    for (int i = 0; i < kThreads; ++i)
    {
        nRegistered += aRegistered[i];
        CloseHandle(ahThreads[i]);
    }
    printf("registered_threads=%d\n", nRegistered);
    fflush(stdout);
    return 0;
}

// The data of the record whose frame is 0x100001 bytes long: besides the
// data, the S101F103 frame holds 188 bytes for the logger name
// "Host.Records", the file "C:\src\big.cpp", the function "Big", the message
// "big record", no image and no stack.
const size_t kBigRecordData = 0x100001 - 188;

const int kRecordThreads = 8;
const int kRecordsPerThread = 25;

DWORD WINAPI WriteRecords(LPVOID pParam)
{
    const int iThread = static_cast<int>(reinterpret_cast<INT_PTR>(pParam));
    WaitForSingleObject(g_hGo, INFINITE);
    COLog log(L"Host.Writer");
    for (int i = 0; i < kRecordsPerThread; ++i)
        log.LogW(LOG_LEVEL_DEBUG, static_cast<uint32_t>(iThread), L"Write", L"C:\\src\\w.cpp",
                 static_cast<uint32_t>(i), L"thread %d record %d", iThread, i);
    return 0;
}

int Records()
{
    COLog log(L"Host.Records");
    printf("registered=%d\n", WaitRegistered(log) ? 1 : 0);
    const char abData[] = "\x01\x02\x03 dump bytes";
    log.LogA(LOG_LEVEL_TRACE, 1, "NarrowFn", "C:\\src\\n.c", 1, "narrow %s", "record");
    log.LogDumpW(LOG_LEVEL_INFO, 2, L"WideFn", L"C:\\src\\w.cpp", 2, sizeof(abData) - 1, abData, L"wide %ls",
                 L"dump");
    log.Log(LOG_LEVEL_WARNING, 3, L"WideFn", L"C:\\src\\w.cpp", 3, "converted %d", 3);
    // A frame of exactly 0x100001 bytes, one more than the longest piece a
    // frame goes out in.
    std::vector<char> vecBig(kBigRecordData);
    for (size_t i = 0; i < vecBig.size(); ++i)
        vecBig[i] = static_cast<char>(i % 251);
    log.LogDumpW(LOG_LEVEL_INFO, 4, L"Big", L"C:\\src\\big.cpp", 4, static_cast<uint32_t>(vecBig.size()),
                 vecBig.data(), L"big record");
    g_hGo = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE ahThreads[kRecordThreads];
    for (int i = 0; i < kRecordThreads; ++i)
        ahThreads[i] = CreateThread(NULL, 0, WriteRecords, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(i)), 0, NULL);
    SetEvent(g_hGo);
    WaitForMultipleObjects(kRecordThreads, ahThreads, TRUE, INFINITE);
    for (HANDLE hThread : ahThreads)
        CloseHandle(hThread);
    WaitForExit();
    return 0;
}
}

int main(int argc, char** argv)
{
    if (argc < 5)
        return 64;
    Configure(argv[2], argv[3], argv[4]);
    if (argc >= 6)
        g_pszExitEvent = argv[5];
    if (strcmp(argv[1], "first") == 0)
        return First();
    if (strcmp(argv[1], "threads") == 0)
        return Threads();
    if (strcmp(argv[1], "records") == 0)
        return Records();
    if (strcmp(argv[1], "settings") == 0)
        return Settings();
    if (strcmp(argv[1], "screen") == 0)
        return Screen();
    return 64;
}
