// The DLL's C++ allocations come from a heap of its own, not from the C
// runtime's. Threads that write records are the library's heaviest heap users,
// and ExitProcess ends them wherever they are: under Wine even inside the
// system's lock code of a heap they were waiting for, after which the next
// thread to release that heap's lock never returns. The C runtime frees into
// its own heap while the process ends, so a host that ended while its threads
// logged could hang there; the library's heap is met at that point only by
// teardown that is skipped when the process is ending.
//
// Built into the DLL only: the static libraries that tests link keep the
// program's allocator.
#include "Utility/ProcessEnding.h"

#include <windows.h>

#include <atomic>
#include <new>

namespace
{
std::atomic<HANDLE> g_hHeap(NULL);

// Made by the first allocation, whichever thread makes it.
HANDLE LibraryHeap()
{
    HANDLE hHeap = g_hHeap.load(std::memory_order_acquire);
    if (hHeap != NULL)
        return hHeap;
    HANDLE hCreated = HeapCreate(0, 0, 0);
    if (hCreated == NULL)
        return NULL;
    if (!g_hHeap.compare_exchange_strong(hHeap, hCreated, std::memory_order_acq_rel))
    {
        HeapDestroy(hCreated);
        return hHeap;
    }
    return hCreated;
}

void* Allocate(size_t nSize) noexcept
{
    const HANDLE hHeap = LibraryHeap();
    return hHeap != NULL ? HeapAlloc(hHeap, 0, nSize != 0 ? nSize : 1) : NULL;
}

// After the heap is destroyed at unload, what is left is gone with it.
void Free(void* p) noexcept
{
    const HANDLE hHeap = g_hHeap.load(std::memory_order_acquire);
    if (p != NULL && hHeap != NULL)
        HeapFree(hHeap, 0, p);
}

// Constructed before the DLL's other static objects, so destroyed after all
// of them: when the DLL is unloaded, nothing of it is left to free.
struct HeapOwner
{
    ~HeapOwner()
    {
        const HANDLE hHeap = g_hHeap.exchange(NULL);
        if (hHeap != NULL && !qUtility::IsProcessEnding())
            HeapDestroy(hHeap);
    }
};
HeapOwner g_heapOwner __attribute__((init_priority(101)));
}

void* operator new(size_t nSize)
{
    void* p = Allocate(nSize);
    if (p == NULL)
        throw std::bad_alloc();
    return p;
}

void* operator new[](size_t nSize)
{
    return ::operator new(nSize);
}

void* operator new(size_t nSize, const std::nothrow_t&) noexcept
{
    return Allocate(nSize);
}

void* operator new[](size_t nSize, const std::nothrow_t&) noexcept
{
    return Allocate(nSize);
}

void operator delete(void* p) noexcept
{
    Free(p);
}

void operator delete[](void* p) noexcept
{
    Free(p);
}

void operator delete(void* p, size_t) noexcept
{
    Free(p);
}

void operator delete[](void* p, size_t) noexcept
{
    Free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    Free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    Free(p);
}
