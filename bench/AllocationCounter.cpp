#include "AllocationCounter.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace bench
{
namespace
{
std::atomic<bool> g_counting(false);
std::atomic<uint64_t> g_allocations(0);

typedef void*(__cdecl* MallocFn)(size_t);
typedef void*(__cdecl* CallocFn)(size_t, size_t);
typedef void*(__cdecl* ReallocFn)(void*, size_t);
typedef char*(__cdecl* StrdupFn)(const char*);
typedef wchar_t*(__cdecl* WcsdupFn)(const wchar_t*);
typedef void*(__cdecl* AlignedMallocFn)(size_t, size_t);
typedef LPVOID(WINAPI* HeapAllocFn)(HANDLE, DWORD, SIZE_T);
typedef LPVOID(WINAPI* HeapReAllocFn)(HANDLE, DWORD, LPVOID, SIZE_T);

MallocFn g_malloc = NULL;
CallocFn g_calloc = NULL;
ReallocFn g_realloc = NULL;
StrdupFn g_strdup = NULL;
WcsdupFn g_wcsdup = NULL;
AlignedMallocFn g_alignedMalloc = NULL;
HeapAllocFn g_heapAlloc = NULL;
HeapReAllocFn g_heapReAlloc = NULL;

inline void Count()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void* __cdecl CountingMalloc(size_t n)
{
    Count();
    return g_malloc(n);
}
void* __cdecl CountingCalloc(size_t n, size_t size)
{
    Count();
    return g_calloc(n, size);
}
// A realloc counts as one allocation (growing a buffer takes a new block).
void* __cdecl CountingRealloc(void* p, size_t n)
{
    Count();
    return g_realloc(p, n);
}
char* __cdecl CountingStrdup(const char* s)
{
    Count();
    return g_strdup(s);
}
wchar_t* __cdecl CountingWcsdup(const wchar_t* s)
{
    Count();
    return g_wcsdup(s);
}
void* __cdecl CountingAlignedMalloc(size_t n, size_t alignment)
{
    Count();
    return g_alignedMalloc(n, alignment);
}

// The DLL's operator new allocates from a heap of its own.
LPVOID WINAPI CountingHeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T n)
{
    Count();
    return g_heapAlloc(hHeap, dwFlags, n);
}
LPVOID WINAPI CountingHeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID p, SIZE_T n)
{
    Count();
    return g_heapReAlloc(hHeap, dwFlags, p, n);
}

// Replaces one import address; the original goes to *pOriginal (the same
// function for every module, as all of them import msvcrt.dll's and
// kernel32.dll's).
template <typename Fn>
void Replace(ULONG_PTR* pSlot, Fn replacement, Fn* pOriginal)
{
    DWORD dwOld = 0;
    if (!VirtualProtect(pSlot, sizeof(*pSlot), PAGE_READWRITE, &dwOld))
        return;
    if (*pOriginal == NULL)
        *pOriginal = reinterpret_cast<Fn>(*pSlot);
    *pSlot = reinterpret_cast<ULONG_PTR>(replacement);
    VirtualProtect(pSlot, sizeof(*pSlot), dwOld, &dwOld);
}
}

int HookAllocations(HMODULE module)
{
    BYTE* pBase = reinterpret_cast<BYTE*>(module);
    const IMAGE_DOS_HEADER* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
    const IMAGE_NT_HEADERS* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0)
        return 0;
    int nReplaced = 0;
    for (const IMAGE_IMPORT_DESCRIPTOR* pImport =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(pBase + dir.VirtualAddress);
         pImport->Name != 0; ++pImport)
    {
        const char* pszModule = reinterpret_cast<const char*>(pBase + pImport->Name);
        const bool bRuntime = _stricmp(pszModule, "msvcrt.dll") == 0;
        if (!bRuntime && _stricmp(pszModule, "kernel32.dll") != 0)
            continue;
        const DWORD dwNames = pImport->OriginalFirstThunk != 0 ? pImport->OriginalFirstThunk : pImport->FirstThunk;
        const IMAGE_THUNK_DATA* pName = reinterpret_cast<const IMAGE_THUNK_DATA*>(pBase + dwNames);
        IMAGE_THUNK_DATA* pSlot = reinterpret_cast<IMAGE_THUNK_DATA*>(pBase + pImport->FirstThunk);
        for (; pName->u1.AddressOfData != 0; ++pName, ++pSlot)
        {
            if (IMAGE_SNAP_BY_ORDINAL(pName->u1.Ordinal))
                continue;
            const char* pszName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(pBase + pName->u1.AddressOfData)->Name;
            ULONG_PTR* pAddress = reinterpret_cast<ULONG_PTR*>(&pSlot->u1.Function);
            if (!bRuntime)
            {
                if (strcmp(pszName, "HeapAlloc") == 0)
                    Replace(pAddress, &CountingHeapAlloc, &g_heapAlloc);
                else if (strcmp(pszName, "HeapReAlloc") == 0)
                    Replace(pAddress, &CountingHeapReAlloc, &g_heapReAlloc);
                else
                    continue;
            }
            else if (strcmp(pszName, "malloc") == 0)
                Replace(pAddress, &CountingMalloc, &g_malloc);
            else if (strcmp(pszName, "calloc") == 0)
                Replace(pAddress, &CountingCalloc, &g_calloc);
            else if (strcmp(pszName, "realloc") == 0)
                Replace(pAddress, &CountingRealloc, &g_realloc);
            else if (strcmp(pszName, "_strdup") == 0)
                Replace(pAddress, &CountingStrdup, &g_strdup);
            else if (strcmp(pszName, "_wcsdup") == 0)
                Replace(pAddress, &CountingWcsdup, &g_wcsdup);
            else if (strcmp(pszName, "_aligned_malloc") == 0)
                Replace(pAddress, &CountingAlignedMalloc, &g_alignedMalloc);
            else
                continue;
            ++nReplaced;
        }
    }
    return nReplaced;
}

void StartCounting()
{
    g_allocations.store(0);
    g_counting.store(true);
}

uint64_t StopCounting()
{
    g_counting.store(false);
    return g_allocations.load();
}
}
