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
//   server_host lasterror ADDRESS PORT INTERVAL [EXIT_EVENT]
//       writers of every road called with the last error set to 100 + the
//       record's message id (997 for id 9); prints "afterID=GetLastError()"
//   server_host settings ADDRESS PORT INTERVAL EXIT_EVENT
//       a live logger; after EXIT_EVENT-a its values, and those of a logger
//       created then; a logger that comes and goes; waits for EXIT_EVENT
//   server_host churn ADDRESS PORT INTERVAL EXIT_EVENT
//       eight threads write records without pause (as below, four through
//       the global logger) until EXIT_EVENT; on EXIT_EVENT-pause they pause
//       and the host prints "pausedN=records"; on EXIT_EVENT-sample it waits
//       for the registration, prints "sampleN=handles,threads,private bytes"
//       and the threads go on (N counts the requests from 1); at the end
//       "joined=threads"
//   server_host return|exit|exitprocess ADDRESS PORT INTERVAL
//       eight threads write records without pause, four through loggers of
//       their own and four through the global logger; once each has written
//       some, the host prints "ending=FILETIME" and ends that way while they
//       write: return from main, exit(0) or ExitProcess(0)
//   server_host heaplocked ADDRESS PORT INTERVAL EXIT_EVENT [screen]
//       a thread writes 100 records "locked heaps I" (message id I) while the
//       main thread holds the C runtime's heap and the process heap locked
//       (with "screen", first 5 screen records "locked heaps, screen I",
//       with the runtime's heap alone locked: the system's drawing code
//       needs the process heap); prints "heaps=distinct" when the two heaps
//       are two, and "locked=1,1 written=1" (with "screen", "locked=1,0")
//       if the records were done within 30 s, else "written=0" (the locks
//       are released either way)
//   server_host addressatexit - PORT INTERVAL
//       sets a long log-server address (no logger, no retries), watches the
//       library's import of HeapFree and calls ExitProcess; prints
//       "watched=1" (the entries replaced), then "teardown=HeapFree" for each
//       call of the library once the process is ending
//   server_host short ADDRESS PORT INTERVAL EXIT_EVENT COUNT
//       COUNT threads, each of which lives only to write one record
//       "short thread I of COUNT" (message id and line I) through a logger
//       of its own; at most 64 live at once
// ADDRESS "-" keeps the default (local discovery); INTERVAL is the
// reconnection interval in seconds. Every scenario prints key=value lines.
// With EXIT_EVENT the host waits for that named event before it ends, so
// that its records have reached the server.
#include <OstrelLog.h>

#include "HostRegistration.h"

#include "support/ImportTable.h"
#include "support/ProcessResources.h"

#include <windows.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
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

// Each writer is entered with its own last error, and the host reads it
// right after the call, as a host that logs a failure before it asks.
int LastError()
{
    COLog log(L"Host.LastError");
    printf("registered=%d\n", WaitRegistered(log) ? 1 : 0);
    const char abData[] = "dump";
    std::vector<StackInformation_> vecStack(1);
    vecStack[0].pFirstText = L"Frame";
    vecStack[0].nNumber = 1;
    vecStack[0].pSecondText = L"Module";
    for (uint32_t nId = 1; nId <= 9; ++nId)
    {
        SetLastError(nId == 9 ? ERROR_IO_PENDING : 100 + nId);
        switch (nId)
        {
        case 1: log.LogScreenW(LOG_LEVEL_WARNING, nId, L"Fn", L"C:\\src\\e.cpp", 1, L"screen %u", nId); break;
        case 2: log.LogScreenA(LOG_LEVEL_WARNING, nId, "Fn", "C:\\src\\e.c", 2, "screen %u", nId); break;
        case 3: log.LogScreen(LOG_LEVEL_WARNING, nId, L"Fn", L"C:\\src\\e.cpp", 3, "converted %u", nId); break;
        case 4:
            log.LogDumpScreenStackW(LOG_LEVEL_WARNING, nId, L"Fn", L"C:\\src\\e.cpp", 4, sizeof(abData) - 1, abData,
                                    &vecStack, L"stack %u", nId);
            break;
        case 5: log.LogW(LOG_LEVEL_INFO, nId, L"Fn", L"C:\\src\\e.cpp", 5, L"plain %u", nId); break;
        case 6: log.LogA(LOG_LEVEL_INFO, nId, "Fn", "C:\\src\\e.c", 6, "plain %u", nId); break;
        case 7:
            log.LogDump(LOG_LEVEL_INFO, nId, L"Fn", L"C:\\src\\e.cpp", 7, sizeof(abData) - 1, abData, "dump %u", nId);
            break;
        case 8:
            log.LogDumpScreenA(LOG_LEVEL_INFO, nId, "Fn", "C:\\src\\e.c", 8, sizeof(abData) - 1, abData, "dump %u", nId);
            break;
        default: log.LogScreenW(LOG_LEVEL_INFO, nId, L"Fn", L"C:\\src\\e.cpp", 9, L"pending %u", nId); break;
        }
        const DWORD dwAfter = GetLastError();
        printf("after%u=%lu\n", nId, static_cast<unsigned long>(dwAfter));
    }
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
// Writers that log without pause: until the process ends, or until g_bStop.
// While g_bPause is set they wait for g_hResume, counted in g_nIdle.
const int kFloodThreads = 8;
volatile LONG g_bStop = 0;
volatile LONG g_bPause = 0;
volatile LONG g_nIdle = 0;
volatile LONG g_nFloodRecords = 0;
HANDLE g_hResume = NULL;

DWORD WINAPI Flood(LPVOID pParam)
{
    const int iThread = static_cast<int>(reinterpret_cast<INT_PTR>(pParam));
    // Half of them through the global logger, which the library destroys at
    // exit, perhaps while the others are in the middle of a record.
    COLog own(L"Host.Flood");
    COLog& log = iThread % 2 == 0 ? own : *COLog::GetGlobalLogInstance();
    for (uint32_t i = 0; !g_bStop;)
    {
        if (g_bPause)
        {
            InterlockedIncrement(&g_nIdle);
            WaitForSingleObject(g_hResume, INFINITE);
            InterlockedDecrement(&g_nIdle);
            continue;
        }
        log.LogW(LOG_LEVEL_INFO, static_cast<uint32_t>(iThread), L"Flood", L"C:\\src\\flood.cpp", i,
                 L"thread %d record %u", iThread, i);
        InterlockedIncrement(&g_nFloodRecords);
        ++i;
    }
    return 0;
}

void StartFlood(HANDLE* ahThreads)
{
    g_hResume = CreateEventW(NULL, TRUE, TRUE, NULL);
    for (int i = 0; i < kFloodThreads; ++i)
        ahThreads[i] = CreateThread(NULL, 0, Flood, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(i)), 0, NULL);
}

HANDLE OpenStep(const char* pszSuffix)
{
    const std::string strName = std::string(g_pszExitEvent != NULL ? g_pszExitEvent : "") + pszSuffix;
    return OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, strName.c_str());
}

int Churn()
{
    COLog log(L"Host.Churn");
    printf("registered=%d\n", WaitRegistered(log) ? 1 : 0);
    fflush(stdout);
    HANDLE ahEvents[3] = {OpenEventA(SYNCHRONIZE, FALSE, g_pszExitEvent), OpenStep("-pause"), OpenStep("-sample")};
    if (ahEvents[0] == NULL || ahEvents[1] == NULL || ahEvents[2] == NULL)
        return 3;
    HANDLE ahThreads[kFloodThreads];
    StartFlood(ahThreads);
    int nPauses = 0;
    int nSamples = 0;
    for (;;)
    {
        const DWORD dwWait = WaitForMultipleObjects(3, ahEvents, FALSE, 600000);
        if (dwWait == WAIT_OBJECT_0 + 1)
        {
            // Paused once every thread waits: nothing is written after this.
            ResetEvent(g_hResume);
            g_bPause = 1;
            while (g_nIdle < kFloodThreads)
                Sleep(1);
            printf("paused%d=%ld\n", ++nPauses, g_nFloodRecords);
        }
        else if (dwWait == WAIT_OBJECT_0 + 2)
        {
            // Two steps, each told as it ends, so that a sample that takes
            // long shows which of them did: the registration (up to a
            // minute), or the looks at the resources (each probes some
            // thousand handle values through the Wine server, which a
            // loaded machine slows down many times over).
            ++nSamples;
            const ULONGLONG ullRegistering = GetTickCount64();
            const bool bRegistered = WaitRegistered(log);
            printf("sampling%d=registered:%d,after:%llums\n", nSamples, bRegistered ? 1 : 0,
                   GetTickCount64() - ullRegistering);
            fflush(stdout);
            const ULONGLONG ullSampling = GetTickCount64();
            const testsupport::ResourceSample sample = testsupport::SettledResources();
            printf("sample%d=%u,%u,%u registered%d=%d sampled%d=%llums\n", nSamples,
                   static_cast<unsigned>(sample.nHandles), static_cast<unsigned>(sample.nThreads),
                   static_cast<unsigned>(sample.nPrivateBytes), nSamples, bRegistered ? 1 : 0, nSamples,
                   GetTickCount64() - ullSampling);
            g_bPause = 0;
            SetEvent(g_hResume);
        }
        else
        {
            break;
        }
        fflush(stdout);
    }
    g_bStop = 1;
    g_bPause = 0;
    SetEvent(g_hResume);
    int nJoined = 0;
    for (HANDLE hThread : ahThreads)
    {
        if (WaitForSingleObject(hThread, 60000) == WAIT_OBJECT_0)
            ++nJoined;
        CloseHandle(hThread);
    }
    printf("joined=%d records=%ld\n", nJoined, g_nFloodRecords);
    fflush(stdout);
    for (HANDLE hEvent : ahEvents)
        CloseHandle(hEvent);
    return 0;
}

enum EndingWay
{
    END_RETURN,
    END_EXIT,
    END_EXIT_PROCESS
};

int EndWhileWriting(EndingWay way)
{
    COLog log(L"Host.Ending");
    printf("registered=%d\n", WaitRegistered(log) ? 1 : 0);
    HANDLE ahThreads[kFloodThreads];
    StartFlood(ahThreads);
    // Every thread is under way (the records have reached the connection's
    // queue) before the process ends.
    for (int i = 0; i < 6000 && g_nFloodRecords < 20 * kFloodThreads; ++i)
        Sleep(10);
    FILETIME ftNow;
    GetSystemTimeAsFileTime(&ftNow);
    printf("records=%ld ending=%llu\n", g_nFloodRecords,
           static_cast<unsigned long long>(ftNow.dwHighDateTime) << 32 | ftNow.dwLowDateTime);
    fflush(stdout);
    if (way == END_EXIT)
        exit(0);
    if (way == END_EXIT_PROCESS)
        ExitProcess(0);
    return 0;
}

const int kLockedHeapRecords = 100;

// Screen records take far longer (a capture of the screen each): fewer.
const int kLockedHeapScreenRecords = 5;

struct LockedHeapWriter
{
    HANDLE hReady;
    HANDLE hGo;
    HANDLE hDone;
    COLog* pLog;
    bool bScreen;
};

DWORD WINAPI WriteWhileHeapsLocked(LPVOID pParam)
{
    const LockedHeapWriter* pWriter = static_cast<const LockedHeapWriter*>(pParam);
    SetEvent(pWriter->hReady);
    WaitForSingleObject(pWriter->hGo, INFINITE);
    if (pWriter->bScreen)
    {
        for (int i = 0; i < kLockedHeapScreenRecords; ++i)
            pWriter->pLog->LogScreenW(LOG_LEVEL_INFO, static_cast<uint32_t>(i), L"Locked", L"C:\\src\\locked.cpp", 1,
                                      L"locked heaps, screen %d", i);
    }
    for (int i = 0; i < kLockedHeapRecords; ++i)
        pWriter->pLog->LogW(LOG_LEVEL_INFO, static_cast<uint32_t>(i), L"Locked", L"C:\\src\\locked.cpp", 1,
                            L"locked heaps %d", i);
    // Not the thread's end: ending a thread frees the runtime's data for it.
    SetEvent(pWriter->hDone);
    return 0;
}

// Whether a thread's records are written while no other code can take the
// heap locks that the C runtime and the system take while the process ends;
// with bScreen, screen records first.
int HeapLocked(bool bScreen)
{
    COLog log(L"Host.Locked");
    printf("registered=%d\n", WaitRegistered(log) ? 1 : 0);
    fflush(stdout);
    // The thread has started before the locks are taken: starting a thread is
    // the system's business, not the library's.
    LockedHeapWriter writer = {CreateEventW(NULL, TRUE, FALSE, NULL), CreateEventW(NULL, TRUE, FALSE, NULL),
                               CreateEventW(NULL, TRUE, FALSE, NULL), &log, bScreen};
    HANDLE hThread = CreateThread(NULL, 0, WriteWhileHeapsLocked, &writer, 0, NULL);
    if (writer.hReady == NULL || writer.hGo == NULL || writer.hDone == NULL || hThread == NULL)
        return 1;
    WaitForSingleObject(writer.hReady, INFINITE);
    HANDLE hRuntimeHeap = reinterpret_cast<HANDLE>(_get_heap_handle());
    HANDLE hProcessHeap = GetProcessHeap();
    const BOOL bRuntimeLocked = HeapLock(hRuntimeHeap);
    // The system's drawing code that a screen capture calls allocates from
    // the process heap itself: with screen records only the runtime's heap
    // is held, the one that the library's own allocations used to come from.
    const BOOL bProcessLocked = !bScreen && HeapLock(hProcessHeap);
    printf("heaps=%s\n", hRuntimeHeap != hProcessHeap ? "distinct" : "same");
    SetEvent(writer.hGo);
    const DWORD dwWait = WaitForSingleObject(writer.hDone, 30000);
    if (bProcessLocked)
        HeapUnlock(hProcessHeap);
    if (bRuntimeLocked)
        HeapUnlock(hRuntimeHeap);
    printf("locked=%d,%d written=%d\n", bRuntimeLocked ? 1 : 0, bProcessLocked ? 1 : 0,
           dwWait == WAIT_OBJECT_0 ? 1 : 0);
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
    CloseHandle(writer.hDone);
    CloseHandle(writer.hGo);
    CloseHandle(writer.hReady);
    WaitForExit();
    return 0;
}

// What the library does while the process ends, watched through its import
// table: a HeapFree that it calls once the loader runs the modules' detach
// routines is written straight to standard output (the C runtime may be gone
// by then) as "teardown=HeapFree". (Its deleted critical sections cannot be
// told apart this way: the C runtime linked into it deletes one of its own
// then.)
typedef BOOL(WINAPI* HeapFreeFn)(HANDLE, DWORD, LPVOID);
typedef BOOLEAN(WINAPI* ShutdownQueryFn)();
HeapFreeFn g_pfnHeapFree = NULL;
ShutdownQueryFn g_pfnShutdownInProgress = NULL;

void NoteTeardown(const char* pszLine)
{
    if (g_pfnShutdownInProgress == NULL || !g_pfnShutdownInProgress())
        return;
    DWORD dwWritten = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), pszLine, static_cast<DWORD>(strlen(pszLine)), &dwWritten, NULL);
}

BOOL WINAPI WatchedHeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID p)
{
    NoteTeardown("teardown=HeapFree\n");
    return g_pfnHeapFree(hHeap, dwFlags, p);
}

// Points the module's import of HeapFree at the watcher; the number of
// entries replaced.
int WatchTeardown(HMODULE hModule)
{
    g_pfnShutdownInProgress = reinterpret_cast<ShutdownQueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return testsupport::ReplaceImports(hModule, "kernel32.dll", [](const char* pszName, ULONG_PTR original) {
        return strcmp(pszName, "HeapFree") == 0 ? testsupport::KeepAndReplace(&g_pfnHeapFree, original, &WatchedHeapFree)
                                                : static_cast<ULONG_PTR>(0);
    });
}

// What the library does once the process is ending, with nothing but its
// process-wide settings made (a long log-server address, which lives on its
// heap, and no retries): it is left alone, like everything of the library.
int AddressAtExit()
{
    SetOLogAutoConnection(false, 10);
    SetOLogServerAddressA("a.log.server.address.longer.than.any.short.string", 5000);
    HMODULE hLibrary = NULL;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&SetOLogServerAddressA), &hLibrary);
    printf("watched=%d\n", hLibrary != NULL ? WatchTeardown(hLibrary) : 0);
    fflush(stdout);
    ExitProcess(0);
}

struct ShortWriter
{
    int iIndex;
    int nCount;
};

DWORD WINAPI WriteOnce(LPVOID pParam)
{
    const ShortWriter* pWriter = static_cast<const ShortWriter*>(pParam);
    COLog log(L"Host.Short");
    log.LogW(LOG_LEVEL_INFO, static_cast<uint32_t>(pWriter->iIndex), L"Short", L"C:\\src\\short.cpp",
             static_cast<uint32_t>(pWriter->iIndex), L"short thread %d of %d", pWriter->iIndex, pWriter->nCount);
    return 0;
}

int ShortThreads(int nCount)
{
    COLog log(L"Host.Short");
    printf("registered=%d\n", WaitRegistered(log) ? 1 : 0);
    std::vector<ShortWriter> writers(static_cast<size_t>(nCount));
    // A small stack each: on x86 a thousand default stacks would not fit.
    const int kLiveAtOnce = 64;
    std::vector<HANDLE> live;
    int nStarted = 0;
    int nEnded = 0;
    for (int i = 0; i < nCount; ++i)
    {
        writers[static_cast<size_t>(i)].iIndex = i;
        writers[static_cast<size_t>(i)].nCount = nCount;
        HANDLE hThread = CreateThread(NULL, 0x10000, WriteOnce, &writers[static_cast<size_t>(i)],
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (hThread == NULL)
            continue;
        ++nStarted;
        live.push_back(hThread);
        if (live.size() == static_cast<size_t>(kLiveAtOnce))
        {
            // Room for the next one as soon as any has ended.
            const DWORD dwWait =
                WaitForMultipleObjects(static_cast<DWORD>(live.size()), live.data(), FALSE, 120000);
            if (dwWait >= WAIT_OBJECT_0 + live.size())
                break;
            CloseHandle(live[dwWait - WAIT_OBJECT_0]);
            live.erase(live.begin() + (dwWait - WAIT_OBJECT_0));
            ++nEnded;
        }
    }
    for (HANDLE hThread : live)
    {
        if (WaitForSingleObject(hThread, 120000) == WAIT_OBJECT_0)
            ++nEnded;
        CloseHandle(hThread);
    }
    printf("started=%d ended=%d\n", nStarted, nEnded);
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
    if (strcmp(argv[1], "lasterror") == 0)
        return LastError();
    if (strcmp(argv[1], "churn") == 0 && argc >= 6)
        return Churn();
    if (strcmp(argv[1], "return") == 0)
        return EndWhileWriting(END_RETURN);
    if (strcmp(argv[1], "exit") == 0)
        return EndWhileWriting(END_EXIT);
    if (strcmp(argv[1], "exitprocess") == 0)
        return EndWhileWriting(END_EXIT_PROCESS);
    if (strcmp(argv[1], "heaplocked") == 0 && argc >= 6)
        return HeapLocked(argc >= 7 && strcmp(argv[6], "screen") == 0);
    if (strcmp(argv[1], "addressatexit") == 0)
        return AddressAtExit();
    if (strcmp(argv[1], "short") == 0 && argc >= 7)
        return ShortThreads(atoi(argv[6]));
    return 64;
}
