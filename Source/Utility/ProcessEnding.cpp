#include "Utility/ProcessEnding.h"

#include <windows.h>

#include <atomic>

namespace qUtility
{
namespace
{
typedef BOOLEAN(WINAPI* ShutdownQuery)();

// ntdll is in every process and never unloaded, so the address, once found,
// stays good. Not a function-local static: its guard may take a lock, which
// at process end an ended thread may hold.
std::atomic<ShutdownQuery> g_pfnQuery(NULL);
}

bool IsProcessEnding()
{
    ShutdownQuery pfnQuery = g_pfnQuery.load(std::memory_order_acquire);
    if (pfnQuery == NULL)
    {
        const HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
        pfnQuery = hNtdll != NULL ? reinterpret_cast<ShutdownQuery>(reinterpret_cast<void*>(
                                        GetProcAddress(hNtdll, "RtlDllShutdownInProgress")))
                                  : NULL;
        if (pfnQuery == NULL)
            return false;
        g_pfnQuery.store(pfnQuery, std::memory_order_release);
    }
    return pfnQuery() != FALSE;
}
}
