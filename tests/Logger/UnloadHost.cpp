// A host that loads the library at run time, logs, and frees it again, cycle
// after cycle, as a plug-in host would.
//   unload_host DLL ADDRESS PORT CYCLES EXIT_EVENT [THREADS]
// Each cycle: LoadLibrary, a logger, records, the logger destroyed,
// FreeLibrary. Without THREADS (or with 0) the main thread writes one record
// "cycle C"; with THREADS, that many threads write one record "cycle C
// thread T" each at once and have ended before the logger goes. It prints
// the open handles, the threads and the committed private memory after the
// second and after the last cycle, and whether the module is still mapped,
// then waits for EXIT_EVENT so that the records reach the server.
#include "support/ProcessResources.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace
{
// Member functions of the exported class, called through GetProcAddress by
// their mangled names; x86 passes `this` in ECX to non-variadic members.
#if defined(__i386__)
#define MEMBER_CALL __attribute__((thiscall))
#else
#define MEMBER_CALL
#endif
typedef void(MEMBER_CALL* Constructor)(void* pThis, const wchar_t* pszName);
typedef void(MEMBER_CALL* Destructor)(void* pThis);
typedef void (*LogW)(void* pThis, int level, uint32_t msgID, const wchar_t* function, const wchar_t* file,
                     uint32_t line, const wchar_t* format, ...);
typedef void (*SetAddress)(const char* pszAddress, unsigned short nPort);

template <typename Function>
Function Proc(HMODULE hModule, const char* pszName)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(hModule, pszName)));
}

struct Writer
{
    LogW pfnLog;
    void* pLogger;
    int iCycle;
    int iThread;
    HANDLE hGo;
};

DWORD WINAPI WriteOne(LPVOID pParam)
{
    const Writer* pWriter = static_cast<const Writer*>(pParam);
    WaitForSingleObject(pWriter->hGo, INFINITE);
    pWriter->pfnLog(pWriter->pLogger, 4 /* info */, static_cast<uint32_t>(pWriter->iCycle), L"Cycle",
                    L"C:\\src\\unload.cpp", static_cast<uint32_t>(pWriter->iThread), L"cycle %d thread %d",
                    pWriter->iCycle, pWriter->iThread);
    return 0;
}

// The records of one cycle from nThreads threads that start together; false
// if a thread could not be made or did not end.
bool WriteFromThreads(LogW pfnLog, void* pLogger, int iCycle, int nThreads)
{
    HANDLE hGo = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (hGo == NULL)
        return false;
    std::vector<Writer> writers(static_cast<size_t>(nThreads));
    std::vector<HANDLE> threads;
    for (int i = 0; i < nThreads; ++i)
    {
        Writer& writer = writers[static_cast<size_t>(i)];
        writer.pfnLog = pfnLog;
        writer.pLogger = pLogger;
        writer.iCycle = iCycle;
        writer.iThread = i + 1;
        writer.hGo = hGo;
        HANDLE hThread = CreateThread(NULL, 0, WriteOne, &writer, 0, NULL);
        if (hThread != NULL)
            threads.push_back(hThread);
    }
    SetEvent(hGo);
    bool bEnded = true;
    for (HANDLE hThread : threads)
    {
        bEnded = WaitForSingleObject(hThread, 120000) == WAIT_OBJECT_0 && bEnded;
        CloseHandle(hThread);
    }
    CloseHandle(hGo);
    return bEnded && threads.size() == writers.size();
}

bool Cycle(const wchar_t* pszDll, const char* pszAddress, unsigned short nPort, int iCycle, int nThreads)
{
    HMODULE hModule = LoadLibraryW(pszDll);
    if (hModule == NULL)
        return false;
    SetAddress pfnSetAddress = Proc<SetAddress>(hModule, "SetOLogServerAddressA");
    Constructor pfnConstruct = Proc<Constructor>(hModule, "_ZN9OstrelLog5COLogC1EPKw");
    Destructor pfnDestroy = Proc<Destructor>(hModule, "_ZN9OstrelLog5COLogD1Ev");
    LogW pfnLog = Proc<LogW>(hModule, "_ZN9OstrelLog5COLog4LogWENS_9OLogLevelEjPKwS3_jS3_z");
    if (pfnSetAddress == NULL || pfnConstruct == NULL || pfnDestroy == NULL || pfnLog == NULL)
    {
        FreeLibrary(hModule);
        return false;
    }
    pfnSetAddress(pszAddress, nPort);
    // A COLog holds one pointer.
    void* apLogger[4] = {};
    pfnConstruct(apLogger, L"Unload");
    bool bWritten = true;
    if (nThreads > 0)
        bWritten = WriteFromThreads(pfnLog, apLogger, iCycle, nThreads);
    else
        pfnLog(apLogger, 4 /* info */, static_cast<uint32_t>(iCycle), L"Cycle", L"C:\\src\\unload.cpp", 1,
               L"cycle %d", iCycle);
    pfnDestroy(apLogger);
    return FreeLibrary(hModule) != FALSE && bWritten;
}
}

int main(int argc, char** argv)
{
    if (argc < 6)
        return 64;
    wchar_t szDll[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, argv[1], -1, szDll, MAX_PATH);
    const unsigned short nPort = static_cast<unsigned short>(atoi(argv[3]));
    const int nCycles = atoi(argv[4]);
    const int nThreads = argc >= 7 ? atoi(argv[6]) : 0;
    testsupport::ResourceSample first = {};
    for (int i = 1; i <= nCycles; ++i)
    {
        if (!Cycle(szDll, argv[2], nPort, i, nThreads))
        {
            printf("failed_cycle=%d\n", i);
            return 2;
        }
        // The first cycle builds the session and its connection; from the
        // second on, a cycle must leave nothing behind.
        if (i == 2)
            first = testsupport::SettledResources();
    }
    const testsupport::ResourceSample last = testsupport::SettledResources();
    const wchar_t* pszName = wcsrchr(szDll, L'\\');
    printf("cycles=%d\n", nCycles);
    printf("handles_first=%u handles_last=%u\n", static_cast<unsigned>(first.nHandles),
           static_cast<unsigned>(last.nHandles));
    printf("threads_first=%u threads_last=%u\n", static_cast<unsigned>(first.nThreads),
           static_cast<unsigned>(last.nThreads));
    printf("private_first=%u private_last=%u\n", static_cast<unsigned>(first.nPrivateBytes),
           static_cast<unsigned>(last.nPrivateBytes));
    printf("still_mapped=%d\n", GetModuleHandleW(pszName != NULL ? pszName + 1 : szDll) != NULL ? 1 : 0);
    fflush(stdout);
    HANDLE hEvent = OpenEventA(SYNCHRONIZE, FALSE, argv[5]);
    if (hEvent != NULL)
    {
        WaitForSingleObject(hEvent, 120000);
        CloseHandle(hEvent);
    }
    return 0;
}
