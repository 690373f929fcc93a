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

    // An allocation made inside one of these functions (one of them is on
    // its thread's stack) is counted but not failed: the code of a layer
    // whose faults are known and mended elsewhere. Only where the stack can
    // be walked to its functions (x64): see CanPassOver.
    void PassOverWithin(const std::vector<const void*>& vecFunctions);
    // Whether the allocation that was to fail was passed over instead.
    bool HasPassedOver() const;
    static bool CanPassOver();
};

// The code address of a function or of a non-virtual member function, for
// PassOverWithin.
template <typename Function>
const void* CodeAddress(Function function)
{
    const void* pCode = NULL;
    static_assert(sizeof(function) >= sizeof(pCode), "a function's address comes first in its pointer");
    __builtin_memcpy(&pCode, &function, sizeof(pCode));
    return pCode;
}
}
