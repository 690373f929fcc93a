// A test allocator for buffers whose ownership passes into the library: the
// test program's array new and delete are replaced, and buffers made through
// NewBuffer are watched. A watched buffer's memory is kept until Reset, so a
// second delete[] of it is recognised as a double free, not a heap fault.
#pragma once

#include <stddef.h>

#include <vector>

namespace bufferledger
{
// A watched new[] block of nLength bytes, each set to cFill.
char* NewBuffer(size_t nLength, char cFill = 'x');

// Watched buffers not freed yet.
size_t LiveCount();
// Watched buffers freed once.
size_t FreedCount();
// delete[] calls on watched buffers that were freed already.
size_t DoubleFreeCount();
bool IsLive(const char* pBuffer);

// Waits until no watched buffer is live (true), for longer than a client's
// worker may keep writes that the system has not handed back yet (false
// after that). A close or a Stop waits only a short grace for the writes it
// cancelled; on a loaded machine it may go on without them, and the worker
// frees their buffers once they are back, after OnClose or Stop returned.
// Either way each buffer is freed once, which the counts show after this.
bool WaitUntilNoneLive();
// The same for the buffers given, where others stay their owner's.
bool WaitUntilFreed(const std::vector<char*>& vecBuffers);

// Blocks that new[] made anywhere in the program, watched or not, and that
// delete[] has not freed yet: the same figure before and after a piece of
// work means the work freed every array it made (buffers the library copies
// to itself included).
long ArrayBlocksLive();

// Forgets every watched buffer and releases the kept memory. A buffer still
// live is forgotten too: its owner frees it as an ordinary one.
void Reset();
}
