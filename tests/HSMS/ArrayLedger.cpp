/*
 * Records the array allocations of one thread through the replaced new[] and delete[]. Allocate
 * mallocs and, on the watched thread, logs each block; Release counts a delete[] on a logged block
 * without freeing it, so the address is not reused and a second delete[] finds the same entry.
 * Stop frees the kept blocks and clears everything.
 */
#include "ArrayLedger.h"

#include <windows.h>

#include <stdlib.h>

#include <new>

namespace
{
struct Ledger
{
    // Never deleted, as the ledger is never destroyed.
    Ledger() { InitializeCriticalSection(&cs); }
    CRITICAL_SECTION cs;
    DWORD dwWatchedThread = 0;
    unsigned int nUnknownFrees = 0;
    // RefuseAllocation: the size, and how many more of it come first.
    size_t nRefusedSize = 0;
    unsigned int nBeforeRefusal = 0;
    // Plain storage that uses no array new of its own.
    std::vector<arrayledger::Block> vecBlocks;
};

// Made on first use and never destroyed: delete[] may run during static
// destruction.
Ledger& TheLedger()
{
    static Ledger* s_pLedger = new Ledger;
    return *s_pLedger;
}

void* Allocate(size_t nSize)
{
    Ledger& ledger = TheLedger();
    // The counter is decremented only when the size matches. RefuseAllocation(54, 2) sets it to 1;
    // the first 54-byte new[] takes it to 0, the second returns NULL.
    if (ledger.dwWatchedThread == GetCurrentThreadId() && ledger.nRefusedSize == nSize && nSize != 0 &&
        ledger.nBeforeRefusal-- == 0)
    {
        // Clearing the size makes the refusal happen once.
        ledger.nRefusedSize = 0;
        return NULL;
    }
    // One byte for a zero-size request gives a distinct pointer; the logged size stays 0.
    void* p = malloc(nSize == 0 ? 1 : nSize);
    if (p == NULL)
        return NULL;
    if (ledger.dwWatchedThread == GetCurrentThreadId())
    {
        EnterCriticalSection(&ledger.cs);
        ledger.vecBlocks.push_back(arrayledger::Block{p, nSize, 0});
        LeaveCriticalSection(&ledger.cs);
    }
    return p;
}

void Release(void* p)
{
    if (p == NULL)
        return;
    Ledger& ledger = TheLedger();
    EnterCriticalSection(&ledger.cs);
    bool bWatched = false;
    for (arrayledger::Block& block : ledger.vecBlocks)
    {
        if (block.pBlock == p)
        {
            ++block.nFrees;
            bWatched = true;
            break;
        }
    }
    // Blocks not logged are freed at once with free, so they must come from Allocate.
    if (!bWatched && ledger.dwWatchedThread == GetCurrentThreadId())
        ++ledger.nUnknownFrees;
    LeaveCriticalSection(&ledger.cs);
    if (!bWatched)
        free(p);
}
}

#include "support/ArrayNewReplacement.h"

namespace arrayledger
{
void Start()
{
    Stop();
    TheLedger().dwWatchedThread = GetCurrentThreadId();
}

void RefuseAllocation(size_t nSize, unsigned int nOccurrence)
{
    Ledger& ledger = TheLedger();
    // nOccurrence 1 gives 0, refusing the first matching allocation.
    ledger.nBeforeRefusal = nOccurrence - 1;
    ledger.nRefusedSize = nSize;
}

void Pause()
{
    TheLedger().dwWatchedThread = 0;
}

std::vector<Block> Blocks()
{
    Ledger& ledger = TheLedger();
    EnterCriticalSection(&ledger.cs);
    std::vector<Block> vecBlocks = ledger.vecBlocks;
    LeaveCriticalSection(&ledger.cs);
    return vecBlocks;
}

unsigned int UnknownFrees()
{
    Ledger& ledger = TheLedger();
    EnterCriticalSection(&ledger.cs);
    const unsigned int nUnknownFrees = ledger.nUnknownFrees;
    LeaveCriticalSection(&ledger.cs);
    return nUnknownFrees;
}

void Stop()
{
    Ledger& ledger = TheLedger();
    ledger.dwWatchedThread = 0;
    ledger.nRefusedSize = 0;
    EnterCriticalSection(&ledger.cs);
    ledger.nUnknownFrees = 0;
    for (const Block& block : ledger.vecBlocks)
        if (block.nFrees != 0)
            free(const_cast<void*>(block.pBlock));
    ledger.vecBlocks.clear();
    LeaveCriticalSection(&ledger.cs);
}
}
