// Replaces the program's operator new and new[] with counting forms of malloc
// and free. Only one set of threads is counted at a time. The replacement
// itself neither allocates nor locks: it runs inside every allocation of
// every thread.
#include "support/AllocationCount.h"

#include <windows.h>

#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <new>

namespace
{
// Room for the identifiers a counter names; StartCounting and the vector constructor both cut a
// longer list down to this many.
const size_t kMaxCountedThreads = 32;

// 0 in the first slot: nothing is counted. A thread identifier is never 0.
std::atomic<DWORD> g_adwCountedThreads[kMaxCountedThreads];
std::atomic<size_t> g_nCountedThreads(0);
std::atomic<size_t> g_nCount(0);
std::atomic<size_t> g_nBytes(0);
// 0: no allocation fails by its number.
std::atomic<size_t> g_nFailNumber(0);
// SIZE_MAX means no size fails, since no request can be larger.
std::atomic<size_t> g_nFailLargerThan(SIZE_MAX);
std::atomic<bool> g_bFailed(false);
// Scans without a lock because it runs inside every allocation; reading the count first means only
// slots already written are compared.
bool IsCounted(DWORD dwThreadId)
{
    const size_t nThreads = g_nCountedThreads.load();
    for (size_t i = 0; i < nThreads; ++i)
        if (g_adwCountedThreads[i].load() == dwThreadId)
            return true;
    return false;
}

// Only counted threads are numbered, summed and made to fail; every other thread goes straight to
// malloc. Example: after FailNumber(2), the counted thread's first allocation succeeds, the second
// returns null, and the third succeeds again.
void* Allocate(size_t nSize)
{
    if (IsCounted(GetCurrentThreadId()))
    {
        // A failed allocation still takes its number and bytes, so the numbering after it goes on
        // without a gap.
        const size_t nNumber = ++g_nCount;
        g_nBytes += nSize;
        if (nNumber == g_nFailNumber.load() || nSize > g_nFailLargerThan.load())
        {
            g_bFailed = true;
            return NULL;
        }
    }
    // A zero-byte request asks malloc for one byte, so a valid request is never taken for a
    // failure.
    return malloc(nSize != 0 ? nSize : 1);
}

void StartCounting(const DWORD* pdwThreadIds, size_t nThreads)
{
    // Counting is switched off before the slots are rewritten, so no thread is matched against a
    // half-written list.
    g_nCountedThreads = 0;
    g_nCount = 0;
    g_nBytes = 0;
    g_nFailNumber = 0;
    g_nFailLargerThan = SIZE_MAX;
    g_bFailed = false;
    if (nThreads > kMaxCountedThreads)
        nThreads = kMaxCountedThreads;
    for (size_t i = 0; i < nThreads; ++i)
        g_adwCountedThreads[i] = pdwThreadIds[i];
    g_nCountedThreads = nThreads;
}
}

namespace testsupport
{
AllocationCount::AllocationCount()
{
    const DWORD dwThreadId = GetCurrentThreadId();
    StartCounting(&dwThreadId, 1);
}

AllocationCount::AllocationCount(const std::vector<unsigned long>& vecThreadIds)
{
    // Copied before counting starts: the vector's own memory is the caller's.
    DWORD adwThreadIds[kMaxCountedThreads];
    size_t nThreads = 0;
    for (unsigned long dwThreadId : vecThreadIds)
        if (nThreads < kMaxCountedThreads)
            adwThreadIds[nThreads++] = static_cast<DWORD>(dwThreadId);
    StartCounting(adwThreadIds, nThreads);
}

AllocationCount::~AllocationCount()
{
    Stop();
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

bool AllocationCount::HasFailed() const
{
    return g_bFailed.load();
}

void AllocationCount::Stop()
{
    // The count and bytes are left alone, so Count and Bytes still report after Stop.
    g_nCountedThreads = 0;
    g_nFailNumber = 0;
    g_nFailLargerThan = SIZE_MAX;
}

}

// The throwing forms turn a null from Allocate into std::bad_alloc; the nothrow forms return the
// null as it is.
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

// Every delete form calls free, to match the malloc in Allocate.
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
