// Counts the allocations of one thread, and the bytes they ask for, in a test
// program that links AllocationCount.cpp, which replaces the program's
// operator new and new[] (those of the libraries linked statically into it
// included). It can also make that thread's allocations fail, as they do in a
// process that cannot get the memory. It is not part
// of the shared test library: a program lists the source among its own.
#pragma once

#include <stddef.h>

namespace testsupport
{
// Counts the allocations made on the calling thread from now on, until the
// object is destroyed.
class AllocationCount
{
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    size_t Count() const;
    // The bytes the counted allocations asked for, in all.
    size_t Bytes() const;

    // From now on the counted allocation number nNumber (counting from 1
    // since construction) fails, with std::bad_alloc or a null pointer.
    void FailNumber(size_t nNumber);
    // From now on every counted allocation of more than nBytes fails.
    void FailLargerThan(size_t nBytes);
};
}
