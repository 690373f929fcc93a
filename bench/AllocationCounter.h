// Counting the heap allocations of a module: its import table entries for the
// C runtime's allocation functions (malloc, calloc, realloc, _strdup,
// _wcsdup, _aligned_malloc) and for HeapAlloc and HeapReAlloc are pointed at
// counting wrappers that call the original. The library's DLL has an operator
// new of its own that allocates from a heap of its own through its imported
// HeapAlloc; every allocation made by code of a hooked module counts,
// whichever thread makes it, and nothing of another module does. Counting is
// off outside StartCounting/StopCounting windows, so timed loops pay one
// relaxed load per allocation.
#pragma once

// Winsock 2 comes before windows.h.
#include <winsock2.h>
#include <windows.h>

#include <stdint.h>

namespace bench
{
// Hooks the module's allocating imports from msvcrt.dll and kernel32.dll
// (HeapAlloc, HeapReAlloc); the number of entries replaced.
int HookAllocations(HMODULE module);
void StartCounting();
// Allocations counted since StartCounting.
uint64_t StopCounting();
}
