#include "Utility/qUtility.h"

#include <gtest/gtest.h>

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
            if (!TryEnterCriticalSection(pcs))
                return 0;
            LeaveCriticalSection(pcs);
            return 1;
        }
    };
    HANDLE hThread = CreateThread(NULL, 0, Probe::Run, pcs, 0, NULL);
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
    section.Enter();
    section.Enter();
    EXPECT_FALSE(FreeForOtherThread(section.Get()));
    section.Leave();
    EXPECT_FALSE(FreeForOtherThread(section.Get()));
    section.Leave();
    EXPECT_TRUE(FreeForOtherThread(section.Get()));
}
}
