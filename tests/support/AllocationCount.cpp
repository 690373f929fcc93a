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
const size_t kMaxCountedThreads = 32;

// 0 in the first slot: nothing is counted. A thread identifier is never 0.
std::atomic<DWORD> g_adwCountedThreads[kMaxCountedThreads];
std::atomic<size_t> g_nCountedThreads(0);
std::atomic<size_t> g_nCount(0);
std::atomic<size_t> g_nBytes(0);
// 0: no allocation fails by its number.
std::atomic<size_t> g_nFailNumber(0);
std::atomic<size_t> g_nFailLargerThan(SIZE_MAX);
std::atomic<bool> g_bFailed(false);
std::atomic<bool> g_bPassedOver(false);

// The first addresses of the functions whose allocations are passed over.
const size_t kMaxPassedOver = 16;
std::atomic<ULONG_PTR> g_apPassedOver[kMaxPassedOver];
std::atomic<size_t> g_nPassedOver(0);

#if defined(__x86_64__)
// The first address of the function that holds the code address, from the
// module's function table.
ULONG_PTR FunctionStart(ULONG_PTR pc)
{
    DWORD64 ullImageBase = 0;
    PRUNTIME_FUNCTION pEntry = RtlLookupFunctionEntry(pc, &ullImageBase, NULL);
    return pEntry != NULL ? static_cast<ULONG_PTR>(ullImageBase + pEntry->BeginAddress) : 0;
}

bool IsWithinPassedOver()
{
    const size_t nFunctions = g_nPassedOver.load();
    if (nFunctions == 0)
        return false;
    void* apFrames[62];
    const USHORT nFrames = RtlCaptureStackBackTrace(0, 62, apFrames, NULL);
    for (USHORT i = 0; i < nFrames; ++i)
    {
        // A return address points past its call: the byte before it is
        // still inside the calling function.
        const ULONG_PTR pStart = FunctionStart(reinterpret_cast<ULONG_PTR>(apFrames[i]) - 1);
        for (size_t k = 0; k < nFunctions; ++k)
            if (pStart != 0 && pStart == g_apPassedOver[k].load())
                return true;
    }
    return false;
}
#else
bool IsWithinPassedOver()
{
    return false;
}
#endif

bool IsCounted(DWORD dwThreadId)
{
    const size_t nThreads = g_nCountedThreads.load();
    for (size_t i = 0; i < nThreads; ++i)
        if (g_adwCountedThreads[i].load() == dwThreadId)
            return true;
    return false;
}

void* Allocate(size_t nSize)
{
    if (IsCounted(GetCurrentThreadId()))
    {
        const size_t nNumber = ++g_nCount;
        g_nBytes += nSize;
        if (nNumber == g_nFailNumber.load() || nSize > g_nFailLargerThan.load())
        {
            if (IsWithinPassedOver())
            {
                g_bPassedOver = true;
            }
            else
            {
                g_bFailed = true;
                return NULL;
            }
        }
    }
    return malloc(nSize != 0 ? nSize : 1);
}

void StartCounting(const DWORD* pdwThreadIds, size_t nThreads)
{
    g_nCountedThreads = 0;
    g_nCount = 0;
    g_nBytes = 0;
    g_nFailNumber = 0;
    g_nFailLargerThan = SIZE_MAX;
    g_bFailed = false;
    g_bPassedOver = false;
    g_nPassedOver = 0;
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
    g_nCountedThreads = 0;
    g_nFailNumber = 0;
    g_nFailLargerThan = SIZE_MAX;
}

void AllocationCount::PassOverWithin(const std::vector<const void*>& vecFunctions)
{
    g_nPassedOver = 0;
#if defined(__x86_64__)
    size_t nFunctions = 0;
    for (const void* pFunction : vecFunctions)
    {
        const ULONG_PTR pStart = FunctionStart(reinterpret_cast<ULONG_PTR>(pFunction));
        if (pStart != 0 && nFunctions < kMaxPassedOver)
            g_apPassedOver[nFunctions++] = pStart;
    }
    g_nPassedOver = nFunctions;
#else
    (void)vecFunctions;
#endif
}

bool AllocationCount::HasPassedOver() const
{
    return g_bPassedOver.load();
}

bool AllocationCount::CanPassOver()
{
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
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
