// Watches the array allocations of one thread in the HSMS session tests: the
// program's array new and delete are replaced, so a test sees the record and
// send buffers the library allocates (their sizes tell how a message was cut
// into pieces) and how often each is freed. A watched block's memory is kept
// until Stop, so a second delete[] is counted, not a heap fault.
#pragma once

#include <stddef.h>

#include <vector>

namespace arrayledger
{
struct Block
{
    const void* pBlock;
    size_t nSize;
    unsigned int nFrees;  // delete[] calls on it so far, from any thread
};

// Starts watching every new[] made by the calling thread.
void Start();
// After Start: makes the nOccurrence-th (from 1) watched new[] of nSize bytes
// fail as if memory were out: new (std::nothrow) gives null, plain new[]
// throws. Once only; Stop forgets it.
void RefuseAllocation(size_t nSize, unsigned int nOccurrence);
// Stops watching new allocations; the blocks seen stay readable until Stop.
void Pause();
// The watched blocks in allocation order.
std::vector<Block> Blocks();
// delete[] calls made on the watching thread, while it watches, on blocks
// that the ledger did not see allocated.
unsigned int UnknownFrees();
// Forgets the watched blocks and releases the memory kept for them.
void Stop();
}
