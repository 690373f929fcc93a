// Replaces the program's operator new and new[] with counting forms of malloc
// and free. Only one thread's allocations are counted at a time.
#include "support/AllocationCount.h"

#include <windows.h>

#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <new>

namespace
{
std::atomic<DWORD> g_dwCountedThread(0);
std::atomic<size_t> g_nCount(0);
std::atomic<size_t> g_nBytes(0);
// 0: no allocation fails by its number.
std::atomic<size_t> g_nFailNumber(0);
std::atomic<size_t> g_nFailLargerThan(SIZE_MAX);

void* Allocate(size_t nSize)
{
    if (g_dwCountedThread.load() == GetCurrentThreadId())
    {
        const size_t nNumber = ++g_nCount;
        g_nBytes += nSize;
        if (nNumber == g_nFailNumber.load() || nSize > g_nFailLargerThan.load())
            return NULL;
    }
    return malloc(nSize != 0 ? nSize : 1);
}
}

namespace testsupport
{
AllocationCount::AllocationCount()
{
    g_nCount = 0;
    g_nBytes = 0;
    g_nFailNumber = 0;
    g_nFailLargerThan = SIZE_MAX;
    g_dwCountedThread = GetCurrentThreadId();
}

AllocationCount::~AllocationCount()
{
    g_dwCountedThread = 0;
    g_nFailNumber = 0;
    g_nFailLargerThan = SIZE_MAX;
}

size_t AllocationCount::Count() const
{
    return g_nCount.load();
}

size_t AllocationCount::Bytes() const
{
    return g_nBytes.load();
}

void AllocationCount::FailNumber(size_t nNumber)
{
    g_nFailNumber = nNumber;
}

void AllocationCount::FailLargerThan(size_t nBytes)
{
    g_nFailLargerThan = nBytes;
}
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
    void* p = Allocate(nSize);
    if (p == NULL)
        throw std::bad_alloc();
    return p;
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
    free(p);
}

void operator delete[](void* p) noexcept
{
    free(p);
}

void operator delete(void* p, size_t) noexcept
{
    free(p);
}

void operator delete[](void* p, size_t) noexcept
{
    free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    free(p);
}
