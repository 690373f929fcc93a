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

class ScopedLockTest : public ::testing::Test
{
protected:
    void SetUp() override { InitializeCriticalSection(&m_cs); }
    void TearDown() override { DeleteCriticalSection(&m_cs); }
    CRITICAL_SECTION m_cs;
};

TEST_F(ScopedLockTest, HoldsTheSectionForItsScope)
{
    {
        qUtility::CScopedLock objLock(&m_cs);
        EXPECT_FALSE(FreeForOtherThread(&m_cs));
    }
    EXPECT_TRUE(FreeForOtherThread(&m_cs));
}

TEST_F(ScopedLockTest, NestedLocksOnOneThreadReleaseWithTheOuterOne)
{
    {
        qUtility::CScopedLock objOuter(&m_cs);
        {
            qUtility::CScopedLock objInner(&m_cs);
        }
        EXPECT_FALSE(FreeForOtherThread(&m_cs));
    }
    EXPECT_TRUE(FreeForOtherThread(&m_cs));
}

TEST_F(ScopedLockTest, ReleasesWhenTheScopeIsLeftByAnException)
{
    try
    {
        qUtility::CScopedLock objLock(&m_cs);
        throw 42;
    }
    catch (int)
    {
    }
    EXPECT_TRUE(FreeForOtherThread(&m_cs));
}
}
