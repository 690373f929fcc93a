// A host that loads the library at run time, logs, and frees it again, cycle
// after cycle, as a plug-in host would.
//   unload_host DLL ADDRESS PORT CYCLES EXIT_EVENT
// Each cycle: LoadLibrary, a logger, one record, the logger destroyed,
// FreeLibrary. It prints the open handles and the committed private memory
// after the second and after the last cycle, and whether the module is still
// mapped, then waits for EXIT_EVENT so that the records reach the server.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

// Handle values are handed out from the lowest free one up: count until a
// long run of values names nothing.
size_t OpenHandles()
{
    size_t nOpen = 0;
    size_t nMissing = 0;
    for (uintptr_t nValue = 4; nMissing < 4096; nValue += 4)
    {
        DWORD dwFlags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(nValue), &dwFlags))
        {
            ++nOpen;
            nMissing = 0;
        }
        else
        {
            ++nMissing;
        }
    }
    return nOpen;
}

// The fewest handles seen in a few looks: handles that the connection's
// threads hold for a moment are not counted.
size_t SettledHandles()
{
    size_t nFewest = OpenHandles();
    for (int i = 0; i < 10; ++i)
    {
        Sleep(20);
        const size_t nOpen = OpenHandles();
        if (nOpen < nFewest)
            nFewest = nOpen;
    }
    return nFewest;
}

size_t PrivateBytes()
{
    size_t nBytes = 0;
    const char* pAddress = NULL;
    MEMORY_BASIC_INFORMATION info;
    while (VirtualQuery(pAddress, &info, sizeof(info)) == sizeof(info))
    {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
            nBytes += info.RegionSize;
        const char* pNext = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
        if (pNext <= pAddress)
            break;
        pAddress = pNext;
    }
    return nBytes;
}

template <typename Function>
Function Proc(HMODULE hModule, const char* pszName)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(hModule, pszName)));
}

bool Cycle(const wchar_t* pszDll, const char* pszAddress, unsigned short nPort, int iCycle)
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
    pfnLog(apLogger, 4 /* info */, static_cast<uint32_t>(iCycle), L"Cycle", L"C:\\src\\unload.cpp", 1, L"cycle %d",
           iCycle);
    pfnDestroy(apLogger);
    return FreeLibrary(hModule) != FALSE;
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
    size_t nFirstHandles = 0;
    size_t nFirstBytes = 0;
    for (int i = 1; i <= nCycles; ++i)
    {
        if (!Cycle(szDll, argv[2], nPort, i))
        {
            printf("failed_cycle=%d\n", i);
            return 2;
        }
        // The first cycle builds the session and its connection; from the
        // second on, a cycle must leave nothing behind.
        if (i == 2)
        {
            nFirstHandles = SettledHandles();
            nFirstBytes = PrivateBytes();
        }
    }
    const wchar_t* pszName = wcsrchr(szDll, L'\\');
    printf("cycles=%d\n", nCycles);
    printf("handles_first=%u handles_last=%u\n", static_cast<unsigned>(nFirstHandles),
           static_cast<unsigned>(SettledHandles()));
    printf("private_first=%u private_last=%u\n", static_cast<unsigned>(nFirstBytes),
           static_cast<unsigned>(PrivateBytes()));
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
