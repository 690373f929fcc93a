// Counts allocations, and the bytes they ask for, in a test program that
// links AllocationCount.cpp, which replaces the program's operator new and
// new[] (those of the libraries linked statically into it included). It can
// also make one of them fail, as it does in a process that cannot get the
// memory. Which allocations count: the calling thread's, or those of the
// threads a test names (a library's worker thread, say, while the test's own
// threads and those of a peer go on allocating). It is not part of the
// shared test library: a program lists the source among its own.
#pragma once

#include <stddef.h>

#include <vector>

namespace testsupport
{
// Counts the allocations made from now on, until the object is destroyed or
// stopped. One object at a time.
class AllocationCount
{
public:
    // The calling thread's allocations.
    AllocationCount();
    // The allocations of these threads (at most 32 of them), whichever
    // thread makes the object.
    explicit AllocationCount(const std::vector<unsigned long>& vecThreadIds);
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
    // Whether an allocation was made to fail so far.
    bool HasFailed() const;
    // Counts nothing more and fails nothing more; what was counted stays.
    void Stop();
};
}
