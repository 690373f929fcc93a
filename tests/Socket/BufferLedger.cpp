/*
 * Keeps a ledger of the buffers NewBuffer made, under one critical section, and a lock-free count
 * of the blocks Allocate made that Release has not taken back. Release looks each block up in the
 * ledger. A watched block's first release marks it freed and lowers the count but keeps its
 * memory; any later release only counts a double free. Unwatched blocks are freed at once. Reset
 * frees the kept memory and forgets all entries, and the Wait functions poll the ledger until
 * watched buffers are no longer live.
 */
#include "BufferLedger.h"

#include "Socket/OverlappedIo.h"
#include "support/WaitUntil.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <new>
#include <unordered_map>

namespace
{
struct Ledger
{
    Ledger() { InitializeCriticalSection(&cs); }
    CRITICAL_SECTION cs;
    // The flag is false while the buffer is live and true once it is released; the entry stays, so
    // a repeated release still finds it.
    std::unordered_map<const void*, bool> mapFreed;  // buffer -> freed
    size_t nFreed = 0;
    size_t nDoubleFrees = 0;
};

// Made on first use and never destroyed: delete[] may run during static
// destruction.
Ledger* g_pLedger = NULL;
// Blocks allocated and not yet released, watched or not.
volatile LONG g_nArrayBlocksLive = 0;

Ledger& TheLedger()
{
    if (g_pLedger == NULL)
        g_pLedger = new Ledger;
    return *g_pLedger;
}

// Runs the reader under the ledger's lock.
template <typename Reader>
auto Locked(Reader reader) -> decltype(reader(TheLedger()))
{
    Ledger& ledger = TheLedger();
    EnterCriticalSection(&ledger.cs);
    auto result = reader(ledger);
    LeaveCriticalSection(&ledger.cs);
    return result;
}

void* Allocate(size_t nSize)
{
    // A zero-byte request takes one byte, so each success yields a distinct pointer to count and
    // track.
    void* p = malloc(nSize == 0 ? 1 : nSize);
    if (p != NULL)
        InterlockedIncrement(&g_nArrayBlocksLive);
    return p;
}

void Release(void* p)
{
    if (p == NULL)
        return;
    // The ledger is read without being created, so a release before any NewBuffer skips the lock
    // and frees directly.
    Ledger* pLedger = g_pLedger;
    if (pLedger != NULL)
    {
        EnterCriticalSection(&pLedger->cs);
        auto it = pLedger->mapFreed.find(p);
        bool bWatched = it != pLedger->mapFreed.end();
        if (bWatched)
        {
            // A repeat release is only counted, and the memory stays kept, so nothing reaches free
            // twice.
            if (it->second)
                ++pLedger->nDoubleFrees;
            else
            {
                it->second = true;
                ++pLedger->nFreed;
                // The block counts as released now, though its memory waits for Reset.
                InterlockedDecrement(&g_nArrayBlocksLive);
            }
        }
        LeaveCriticalSection(&pLedger->cs);
        if (bWatched)
            return;
    }
    InterlockedDecrement(&g_nArrayBlocksLive);
    free(p);
}
}

#include "support/ArrayNewReplacement.h"

namespace bufferledger
{
char* NewBuffer(size_t nLength, char cFill)
{
    char* pBuffer = new char[nLength];
    memset(pBuffer, cFill, nLength);
    Ledger& ledger = TheLedger();
    EnterCriticalSection(&ledger.cs);
    // Freed watched memory is kept until Reset, so new[] cannot hand out a watched address again
    // and entries never collide.
    ledger.mapFreed[pBuffer] = false;
    LeaveCriticalSection(&ledger.cs);
    return pBuffer;
}

size_t LiveCount()
{
    // This is entries minus those marked freed; for example, 5 made and 3 released gives 2.
    return Locked([](Ledger& ledger) { return ledger.mapFreed.size() - ledger.nFreed; });
}

size_t FreedCount()
{
    return Locked([](Ledger& ledger) { return ledger.nFreed; });
}

size_t DoubleFreeCount()
{
    return Locked([](Ledger& ledger) { return ledger.nDoubleFrees; });
}

bool IsLive(const char* pBuffer)
{
    return Locked([&](Ledger& ledger) {
        auto it = ledger.mapFreed.find(pBuffer);
        return it != ledger.mapFreed.end() && !it->second;
    });
}

// Longer than a client's worker keeps writes the system has not handed back.
const DWORD kFreeWaitMilliseconds =
    static_cast<DWORD>(qSocket::overlapped::kDrainLimitMilliseconds) + testsupport::kGenerousWaitMilliseconds;

bool WaitUntilNoneLive()
{
    return testsupport::WaitUntil([] { return LiveCount() == 0; }, kFreeWaitMilliseconds);
}

bool WaitUntilFreed(const std::vector<char*>& vecBuffers)
{
    return testsupport::WaitUntil(
        [&] {
            for (const char* pBuffer : vecBuffers)
                if (IsLive(pBuffer))
                    return false;
            return true;
        },
        kFreeWaitMilliseconds);
}

long ArrayBlocksLive()
{
    // Exchanging 0 for 0 reads the value atomically without changing it.
    return InterlockedCompareExchange(&g_nArrayBlocksLive, 0, 0);
}

void Reset()
{
    Ledger& ledger = TheLedger();
    EnterCriticalSection(&ledger.cs);
    // Only freed entries own kept memory; a live buffer's later delete[] takes the unwatched path
    // and frees it.
    for (auto& entry : ledger.mapFreed)
        if (entry.second)
            free(const_cast<void*>(entry.first));
    ledger.mapFreed.clear();
    ledger.nFreed = 0;
    ledger.nDoubleFrees = 0;
    LeaveCriticalSection(&ledger.cs);
}
}
