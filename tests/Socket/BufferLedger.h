// A test allocator for buffers whose ownership passes into the library: the
// test program's array new and delete are replaced, and buffers made through
// NewBuffer are watched. A watched buffer's memory is kept until Reset, so a
// second delete[] of it is recognised as a double free, not a heap fault.
#pragma once

#include <stddef.h>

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

// Blocks that new[] made anywhere in the program, watched or not, and that
// delete[] has not freed yet: the same figure before and after a piece of
// work means the work freed every array it made (buffers the library copies
// to itself included).
long ArrayBlocksLive();

// Forgets every watched buffer and releases the kept memory. A buffer still
// live is forgotten too: its owner frees it as an ordinary one.
void Reset();
}
