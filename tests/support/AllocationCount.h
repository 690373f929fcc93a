// Counts the allocations of one thread in a test program that links
// AllocationCount.cpp, which replaces the program's operator new and new[]
// (those of the libraries linked statically into it included). It is not part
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
};
}
