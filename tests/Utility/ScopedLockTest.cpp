/*
 * Checks the locking helpers by asking a new thread whether it could take the critical section or
 * SRW lock right now. A critical section can be entered again by the thread that owns it, so only
 * another thread can show whether a hold is still in place. Each probe thread is joined before its
 * exit code is read as the answer. The tests cover scope ends, nesting, exceptions and holds
 * handed on by move.
 */
#include "Utility/qUtility.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace
{
// Whether another thread can take the section right now.
bool FreeForOtherThread(CRITICAL_SECTION* pcs)
{
    struct Probe
    {
        static DWORD WINAPI Run(LPVOID p)
        {
            CRITICAL_SECTION* pcs = static_cast<CRITICAL_SECTION*>(p);
            // TryEnterCriticalSection never waits, so a held section makes the probe return 0 at
            // once instead of blocking the join below.
            if (!TryEnterCriticalSection(pcs))
                return 0;
            // Leaving at once matters: a thread that ends while owning the section leaves it
            // taken, which would spoil every later check.
            LeaveCriticalSection(pcs);
            return 1;
        }
    };
    HANDLE hThread = CreateThread(NULL, 0, Probe::Run, pcs, 0, NULL);
    // The exit code is only final once the thread has ended, so the wait comes before reading it.
    WaitForSingleObject(hThread, INFINITE);
    DWORD dwFree = 0;
    GetExitCodeThread(hThread, &dwFree);
    CloseHandle(hThread);
    return dwFree == 1;
}

// The ways a lock names its section: a raw section that its owner initialises
// and deletes, and an owned section by reference and by pointer. Lock returns
// the lock itself, which needs no copy in C++17.
struct RawSection
{
    RawSection() { InitializeCriticalSection(&cs); }
    ~RawSection() { DeleteCriticalSection(&cs); }
    CRITICAL_SECTION* Raw() { return &cs; }
    // The lock is returned by value and built straight into the caller's variable, so the section
    // is entered once and is left only when that variable goes.
    qUtility::CScopedLock Lock() { return qUtility::CScopedLock(&cs); }
    CRITICAL_SECTION cs;
};
struct OwnedSectionByReference
{
    CRITICAL_SECTION* Raw() { return section.Get(); }
    qUtility::CScopedLock Lock() { return qUtility::CScopedLock(section); }
    qUtility::CCriticalSection section;
};
struct OwnedSectionByPointer
{
    CRITICAL_SECTION* Raw() { return section.Get(); }
    qUtility::CScopedLock Lock() { return qUtility::CScopedLock(&section); }
    qUtility::CCriticalSection section;
};

template <typename Section>
class ScopedLockTest : public ::testing::Test
{
protected:
    Section m_section;
};
// Each typed test runs once for each of the three ways of naming a section.
typedef ::testing::Types<RawSection, OwnedSectionByReference, OwnedSectionByPointer> SectionKinds;
TYPED_TEST_SUITE(ScopedLockTest, SectionKinds);

TYPED_TEST(ScopedLockTest, HoldsTheSectionForItsScope)
{
    {
        qUtility::CScopedLock objLock = this->m_section.Lock();
        EXPECT_FALSE(FreeForOtherThread(this->m_section.Raw()));
    }
    EXPECT_TRUE(FreeForOtherThread(this->m_section.Raw()));
}

TYPED_TEST(ScopedLockTest, NestedLocksOnOneThreadReleaseWithTheOuterOne)
{
    {
        qUtility::CScopedLock objOuter = this->m_section.Lock();
        {
            // The inner lock enters the section a second time on this thread; its end leaves once,
            // and the outer hold keeps the section taken.
            qUtility::CScopedLock objInner = this->m_section.Lock();
        }
        EXPECT_FALSE(FreeForOtherThread(this->m_section.Raw()));
    }
    EXPECT_TRUE(FreeForOtherThread(this->m_section.Raw()));
}

TYPED_TEST(ScopedLockTest, ReleasesWhenTheScopeIsLeftByAnException)
{
    try
    {
        // Unwinding runs the lock's destructor before the handler, so the section is free once the
        // catch is reached.
        qUtility::CScopedLock objLock = this->m_section.Lock();
        throw 42;
    }
    catch (int)
    {
    }
    EXPECT_TRUE(FreeForOtherThread(this->m_section.Raw()));
}

TEST(CriticalSection, EnterAndLeaveNestOnOneThread)
{
    qUtility::CCriticalSection section;
    EXPECT_TRUE(FreeForOtherThread(section.Get()));
    // Entered twice, the section needs two leaves: after the first it is still taken, after the
    // second free.
    section.Enter();
    section.Enter();
    EXPECT_FALSE(FreeForOtherThread(section.Get()));
    section.Leave();
    EXPECT_FALSE(FreeForOtherThread(section.Get()));
    section.Leave();
    EXPECT_TRUE(FreeForOtherThread(section.Get()));
}

// A hold taken in one place and ended in another: it is left exactly once,
// by Leave, by whoever it was handed to, or when it goes on a path that never
// got there. The test's own outer hold shows a second leave: the section
// would be free although the outer hold still stands.
TEST(LockHold, IsLeftExactlyOnceWhicheverWayItEnds)
{
    struct Case
    {
        const char* pszName;
        std::function<void(qUtility::CCriticalSection&)> fnUse;
    };
    const Case aCases[] = {
        {"left by Leave, then gone",
         [](qUtility::CCriticalSection& section) {
             qUtility::CLockHold hold(section);
             EXPECT_TRUE(hold.IsHeld());
             hold.Leave();
             EXPECT_FALSE(hold.IsHeld());
             // The repeated Leave must not release the section again.
             hold.Leave();
         }},
        {"left as it goes",
         [](qUtility::CCriticalSection& section) { qUtility::CLockHold hold(section); }},
        {"handed on and left by the new owner",
         [](qUtility::CCriticalSection& section) {
             qUtility::CLockHold first(section);
             // The moved-from hold no longer holds, so only the hold that received it leaves;
             // third takes second's hold by move assignment and leaves it once.
             qUtility::CLockHold second(std::move(first));
             EXPECT_FALSE(first.IsHeld());
             EXPECT_TRUE(second.IsHeld());
             qUtility::CLockHold third;
             third = std::move(second);
             third.Leave();
         }},
        {"left when an exception passes",
         [](qUtility::CCriticalSection& section) {
             try
             {
                 qUtility::CLockHold hold(section);
                 throw 42;
             }
             catch (int)
             {
             }
         }},
    };
    for (const Case& theCase : aCases)
    {
        SCOPED_TRACE(theCase.pszName);
        qUtility::CCriticalSection section;
        {
            // The outer hold keeps one entry of its own: an extra leave by the case frees the
            // section before the check below, and a missing leave keeps it taken after the outer
            // hold ends.
            qUtility::CScopedLock objOuter(section);
            theCase.fnUse(section);
            EXPECT_FALSE(FreeForOtherThread(section.Get()));
        }
        EXPECT_TRUE(FreeForOtherThread(section.Get()));
    }
}

// Whether another thread can take the SRW lock shared, and exclusively.
struct SRWAvailability
{
    bool bShared;
    bool bExclusive;
};

SRWAvailability AvailableToOtherThread(SRWLOCK* pLock)
{
    struct Probe
    {
        static DWORD WINAPI Run(LPVOID p)
        {
            SRWLOCK* pLock = static_cast<SRWLOCK*>(p);
            DWORD dwResult = 0;
            // Bit 1 means a shared take succeeded and bit 2 an exclusive one; each take is
            // released at once so the next try sees only the lock under test.
            if (TryAcquireSRWLockShared(pLock))
            {
                ReleaseSRWLockShared(pLock);
                dwResult |= 1;
            }
            if (TryAcquireSRWLockExclusive(pLock))
            {
                ReleaseSRWLockExclusive(pLock);
                dwResult |= 2;
            }
            return dwResult;
        }
    };
    HANDLE hThread = CreateThread(NULL, 0, Probe::Run, pLock, 0, NULL);
    WaitForSingleObject(hThread, INFINITE);
    DWORD dwResult = 0;
    GetExitCodeThread(hThread, &dwResult);
    CloseHandle(hThread);
    return SRWAvailability{(dwResult & 1) != 0, (dwResult & 2) != 0};
}

TEST(ScopedSRWLock, HoldsItsModeForItsScopeAndReleasesItOnEveryWayOut)
{
    struct Case
    {
        const char* pszName;
        qUtility::CScopedSRWLock::Mode mode;
        // True only for SHARED: an EXCLUSIVE holder shuts other threads out even from sharing.
        bool bOthersShareMeanwhile;
        bool bLeaveByException;
    };
    const Case aCases[] = {
        {"shared", qUtility::CScopedSRWLock::SHARED, true, false},
        {"exclusive", qUtility::CScopedSRWLock::EXCLUSIVE, false, false},
        {"shared, left by an exception", qUtility::CScopedSRWLock::SHARED, true, true},
        {"exclusive, left by an exception", qUtility::CScopedSRWLock::EXCLUSIVE, false, true},
    };
    for (const Case& theCase : aCases)
    {
        SCOPED_TRACE(theCase.pszName);
        SRWLOCK lock = SRWLOCK_INIT;
        try
        {
            qUtility::CScopedSRWLock objLock(&lock, theCase.mode);
            const SRWAvailability meanwhile = AvailableToOtherThread(&lock);
            EXPECT_EQ(meanwhile.bShared, theCase.bOthersShareMeanwhile);
            EXPECT_FALSE(meanwhile.bExclusive);
            if (theCase.bLeaveByException)
                throw 42;
        }
        catch (int)
        {
        }
        // Whether the scope ended normally or by the exception, both modes must be free again.
        const SRWAvailability after = AvailableToOtherThread(&lock);
        EXPECT_TRUE(after.bShared);
        EXPECT_TRUE(after.bExclusive);
    }
}
}
