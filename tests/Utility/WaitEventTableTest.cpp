#include "Utility/WaitEventTable.h"

#include "support/AllocationCount.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>

namespace
{
using qUtility::CWaitEventTable;
using testsupport::kGenerousWaitMilliseconds;
using testsupport::WaitUntil;

void* const kUserData = reinterpret_cast<void*>(0x1234);

// True while the table holds an entry for the identifier: entries made by these
// tests always carry kUserData, and GetUserData gives null for no entry.
bool HasEntry(CWaitEventTable& objTable, unsigned int nTransactionID)
{
    const qUtility::CScopedLock objLock(objTable.m_csLock);
    return objTable.GetUserData(nTransactionID) != NULL;
}

// Signals the identifier once the table holds an entry for it, as a reply
// would that came after its request.
std::thread ReplyOnceWaited(CWaitEventTable& objTable, unsigned int nTransactionID)
{
    return std::thread([&objTable, nTransactionID] {
        if (WaitUntil([&] { return HasEntry(objTable, nTransactionID); }))
            objTable.Signal(nTransactionID);
    });
}

// Whether another thread can take the table lock right now.
bool FreeForOtherThread(CWaitEventTable& objTable)
{
    bool bFree = false;
    std::thread objProbe([&objTable, &bFree] {
        bFree = TryEnterCriticalSection(objTable.m_csLock.Get()) != FALSE;
        if (bFree)
            objTable.m_csLock.Leave();
    });
    objProbe.join();
    return bFree;
}

// The section's lock count. While one thread holds the section, the count
// changes when another thread starts to wait for it: Windows and Wine count
// differently, but in both a waiter changes it.
LONG LockCount(CRITICAL_SECTION& cs)
{
    return *static_cast<volatile LONG*>(&cs.LockCount);
}

TEST(WaitEventTable, GetOrCreateEventReusesTheEntryOfAnIdentifier)
{
    CWaitEventTable objTable;
    HANDLE hFirst = objTable.GetOrCreateEvent(7, kUserData);
    HANDLE hAgain = objTable.GetOrCreateEvent(7, reinterpret_cast<void*>(0x99));
    HANDLE hOther = objTable.GetOrCreateEvent(8, kUserData);
    ASSERT_NE(hFirst, (HANDLE)NULL);
    EXPECT_EQ(hFirst, hAgain);
    EXPECT_NE(hFirst, hOther);
    {
        const qUtility::CScopedLock objLock(objTable.m_csLock);
        EXPECT_EQ(objTable.GetUserData(7), kUserData);  // the first pointer stays
    }
    objTable.Remove(7);
    objTable.Remove(8);
    EXPECT_FALSE(HasEntry(objTable, 7));
    EXPECT_FALSE(HasEntry(objTable, 8));
}

TEST(WaitEventTable, TheEventIsAutoResetAndUnsignalled)
{
    CWaitEventTable objTable;
    HANDLE hEvent = objTable.GetOrCreateEvent(1, kUserData);
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), (DWORD)WAIT_TIMEOUT);
    objTable.Signal(1);
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), (DWORD)WAIT_TIMEOUT);
    objTable.Remove(1);
}

TEST(WaitEventTable, SignalWithoutAnEntryIsNotRemembered)
{
    CWaitEventTable objTable;
    objTable.Signal(5);                        // empty table
    objTable.GetOrCreateEvent(6, kUserData);
    objTable.Signal(5);                        // another identifier's entry only
    EXPECT_FALSE(objTable.Wait(5, 50, kUserData));
    EXPECT_FALSE(HasEntry(objTable, 5));
    EXPECT_TRUE(HasEntry(objTable, 6));
    objTable.Remove(6);
}

TEST(WaitEventTable, ATimedOutWaitLeavesNoEntryAndALateSignalDoesNothing)
{
    CWaitEventTable objTable;
    EXPECT_FALSE(objTable.Wait(9, 30, kUserData));
    EXPECT_FALSE(HasEntry(objTable, 9));
    objTable.Signal(9);
    EXPECT_FALSE(HasEntry(objTable, 9));
    EXPECT_FALSE(objTable.Wait(9, 30, kUserData));
}

TEST(WaitEventTable, SignalsBeforeTheWaitCountAsOne)
{
    CWaitEventTable objTable;
    HANDLE hEvent = objTable.GetOrCreateEvent(3, kUserData);
    objTable.Signal(3);
    objTable.Signal(3);
    EXPECT_TRUE(objTable.WaitOnEvent(3, hEvent, 0));
    EXPECT_FALSE(HasEntry(objTable, 3));
    // The second signal was absorbed: a new wait for the identifier times out.
    EXPECT_FALSE(objTable.Wait(3, 30, kUserData));
}

TEST(WaitEventTable, WaitTrueOnlyWhenSignalledWithinTheTimeout)
{
    CWaitEventTable objTable;
    std::thread objReplier = ReplyOnceWaited(objTable, 11);
    EXPECT_TRUE(objTable.Wait(11, kGenerousWaitMilliseconds, kUserData));
    objReplier.join();
    EXPECT_FALSE(HasEntry(objTable, 11));
}

// The reply arrives while the sender still holds the table lock it took before
// sending: the signal waits for the lock, and UnlockAndWait sees it.
TEST(WaitEventTable, UnlockAndWaitCannotMissAReplyThatArrivesBeforeTheWait)
{
    CWaitEventTable objTable;
    qUtility::CLockHold hold(objTable.m_csLock);    // before "sending"
    const LONG lHeldAlone = LockCount(*objTable.m_csLock.Get());
    volatile LONG lSignalled = 0;
    std::thread objReplier([&objTable, &lSignalled] {
        objTable.Signal(21);                       // blocks on the held lock
        InterlockedExchange(&lSignalled, 1);
    });
    // The reply is here: its thread waits for the lock inside Signal.
    const bool bReplyWaits = WaitUntil([&] { return LockCount(*objTable.m_csLock.Get()) != lHeldAlone; });
    if (!bReplyWaits)
    {
        hold.Leave();
        objReplier.join();
        FAIL() << "the replying thread never waited for the table lock";
    }
    EXPECT_EQ(0, InterlockedCompareExchange(&lSignalled, 0, 0)) << "Signal passed the held lock";
    EXPECT_TRUE(objTable.UnlockAndWait(hold, 21, kGenerousWaitMilliseconds, kUserData));
    objReplier.join();
    EXPECT_FALSE(HasEntry(objTable, 21));
    // UnlockAndWait left the caller's hold: another thread can take the lock.
    EXPECT_FALSE(hold.IsHeld());
    EXPECT_TRUE(FreeForOtherThread(objTable));
}

// The entry of an UnlockAndWait cannot be had: the exception leaves with the
// caller's hold, which leaves the lock as it goes, and no entry is left.
TEST(WaitEventTable, UnlockAndWaitWhoseEntryCannotBeMadeLeavesTheLockWithTheHold)
{
    CWaitEventTable objTable;
    bool bThrown = false;
    try
    {
        qUtility::CLockHold hold(objTable.m_csLock);
        testsupport::AllocationCount count;
        count.FailNumber(1);
        objTable.UnlockAndWait(hold, 31, kGenerousWaitMilliseconds, kUserData);
    }
    catch (const std::bad_alloc&)
    {
        bThrown = true;
    }
    EXPECT_TRUE(bThrown);
    EXPECT_TRUE(FreeForOtherThread(objTable));
    EXPECT_FALSE(HasEntry(objTable, 31));
    // The table goes on: the next wait has its entry and its reply.
    std::thread objReplier = ReplyOnceWaited(objTable, 32);
    EXPECT_TRUE(objTable.Wait(32, kGenerousWaitMilliseconds, kUserData));
    objReplier.join();
}

// The same early reply with a plain Wait: it reaches no entry and is lost, and
// the wait ends by timeout.
TEST(WaitEventTable, PlainWaitLosesAReplyThatArrivesBeforeTheEntry)
{
    CWaitEventTable objTable;
    std::thread objReplier([&objTable] { objTable.Signal(22); });
    objReplier.join();
    EXPECT_FALSE(objTable.Wait(22, 100, kUserData));
    EXPECT_FALSE(HasEntry(objTable, 22));
}

TEST(WaitEventTable, NoEntryIsLeftAfterAnyWait)
{
    struct Case
    {
        const char* pszName;
        bool bSignal;
        bool bUnlockAndWait;
        bool bExpected;
    };
    const Case aCases[] = {
        {"Wait, signalled", true, false, true},
        {"Wait, timed out", false, false, false},
        {"UnlockAndWait, signalled", true, true, true},
        {"UnlockAndWait, timed out", false, true, false},
    };
    CWaitEventTable objTable;
    unsigned int nTransactionID = 100;
    for (const Case& theCase : aCases)
    {
        SCOPED_TRACE(theCase.pszName);
        ++nTransactionID;
        std::thread objReplier;
        qUtility::CLockHold hold;
        if (theCase.bUnlockAndWait)
            hold = qUtility::CLockHold(objTable.m_csLock);
        if (theCase.bSignal)
            objReplier = ReplyOnceWaited(objTable, nTransactionID);
        const unsigned int nTimeout = theCase.bSignal ? kGenerousWaitMilliseconds : 30;
        const bool bResult = theCase.bUnlockAndWait
                                 ? objTable.UnlockAndWait(hold, nTransactionID, nTimeout, kUserData)
                                 : objTable.Wait(nTransactionID, nTimeout, kUserData);
        if (objReplier.joinable())
            objReplier.join();
        EXPECT_EQ(bResult, theCase.bExpected);
        EXPECT_FALSE(HasEntry(objTable, nTransactionID));
    }
}

TEST(WaitEventTable, RemoveKeepsTheOrderAndEntriesOfOthers)
{
    CWaitEventTable objTable;
    for (unsigned int n = 1; n <= 3; ++n)
        objTable.GetOrCreateEvent(n, kUserData);
    objTable.Remove(2);
    objTable.Remove(2);  // absent now: nothing happens
    EXPECT_TRUE(HasEntry(objTable, 1));
    EXPECT_FALSE(HasEntry(objTable, 2));
    EXPECT_TRUE(HasEntry(objTable, 3));
    objTable.Remove(1);
    objTable.Remove(3);
}
}
