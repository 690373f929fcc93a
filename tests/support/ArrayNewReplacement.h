// Replaces the test program's array new and delete, so that a ledger can watch
// the buffers whose ownership passes into the library. The including source
// defines, before including this, in an unnamed namespace:
//   void* Allocate(size_t nSize);   // null when out of memory
//   void Release(void* p);          // p may be null
// Include it from exactly one source of a program, and only in programs that
// want the replacement: it is not part of the shared test library.
#pragma once

#include <stddef.h>

#include <new>

void* operator new[](size_t nSize)
{
    void* p = Allocate(nSize);
    if (p == NULL)
        throw std::bad_alloc();
    return p;
}

void* operator new[](size_t nSize, const std::nothrow_t&) noexcept
{
    return Allocate(nSize);
}

void operator delete[](void* p) noexcept
{
    Release(p);
}

void operator delete[](void* p, size_t) noexcept
{
    Release(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}
