/*
 * Counts a module's heap allocations during a measured span by redirecting its imports.
 * HookAllocations gives KeepAndReplace the kernel32 HeapAlloc and HeapReAlloc imports and the
 * listed msvcrt allocation imports, each with its g_ slot, its original and its Counting
 * replacement. Each replacement calls through its g_ pointer, and these start null. StartCounting
 * and StopCounting bracket the span, and only calls between them add to the total.
 */
#include "AllocationCounter.h"

#include "support/ImportTable.h"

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

// Relaxed order is enough, since only the total is used, read after StopCounting. Calls made while
// the flag is off are forwarded uncounted.
inline void Count()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Each Counting function counts first, then passes its arguments to the function in its g_ pointer
// and returns that result as it is.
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
}

int HookAllocations(HMODULE module)
{
    // The DLL's operator new ends in kernel32's HeapAlloc (a heap of its own).
    using testsupport::KeepAndReplace;
    // Each lambda returns what KeepAndReplace gives for a name it handles and 0 for any other
    // import. nReplaced adds up what the two ReplaceImports calls return.
    int nReplaced = testsupport::ReplaceImports(module, "kernel32.dll", [](const char* pszName, ULONG_PTR original) {
        if (strcmp(pszName, "HeapAlloc") == 0)
            return KeepAndReplace(&g_heapAlloc, original, &CountingHeapAlloc);
        if (strcmp(pszName, "HeapReAlloc") == 0)
            return KeepAndReplace(&g_heapReAlloc, original, &CountingHeapReAlloc);
        return static_cast<ULONG_PTR>(0);
    });
    nReplaced += testsupport::ReplaceImports(module, "msvcrt.dll", [](const char* pszName, ULONG_PTR original) {
        if (strcmp(pszName, "malloc") == 0)
            return KeepAndReplace(&g_malloc, original, &CountingMalloc);
        if (strcmp(pszName, "calloc") == 0)
            return KeepAndReplace(&g_calloc, original, &CountingCalloc);
        if (strcmp(pszName, "realloc") == 0)
            return KeepAndReplace(&g_realloc, original, &CountingRealloc);
        if (strcmp(pszName, "_strdup") == 0)
            return KeepAndReplace(&g_strdup, original, &CountingStrdup);
        if (strcmp(pszName, "_wcsdup") == 0)
            return KeepAndReplace(&g_wcsdup, original, &CountingWcsdup);
        if (strcmp(pszName, "_aligned_malloc") == 0)
            return KeepAndReplace(&g_alignedMalloc, original, &CountingAlignedMalloc);
        return static_cast<ULONG_PTR>(0);
    });
    return nReplaced;
}

void StartCounting()
{
    // The count is zeroed before the flag goes up, so nothing from an earlier span is carried in.
    g_allocations.store(0);
    g_counting.store(true);
}

uint64_t StopCounting()
{
    // The flag drops before the total is read, so calls after this point are no longer counted.
    g_counting.store(false);
    return g_allocations.load();
}
}
