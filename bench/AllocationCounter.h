// Counting the heap allocations of a module: its import table entries for the
// C runtime's allocation functions (malloc, calloc, realloc, _strdup,
// _wcsdup, _aligned_malloc) are pointed at counting wrappers that call the
// original. The library's DLL links libstdc++ statically, so its operator new
// ends in its own imported malloc too; every allocation made by code of a
// hooked module counts, whichever thread makes it, and nothing of another
// module does. Counting is off outside StartCounting/StopCounting windows, so
// timed loops pay one relaxed load per allocation.
#pragma once

// Winsock 2 comes before windows.h.
#include <winsock2.h>
#include <windows.h>

#include <stdint.h>

namespace bench
{
// Hooks the module's imports from msvcrt.dll; the number of entries replaced.
int HookAllocations(HMODULE module);
void StartCounting();
// Allocations counted since StartCounting.
uint64_t StopCounting();
}
