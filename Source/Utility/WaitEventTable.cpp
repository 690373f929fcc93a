#include "Utility/WaitEventTable.h"

namespace qUtility
{
CWaitEventTable::CWaitEventTable()
{
}

CWaitEventTable::~CWaitEventTable()
{
    // Events of entries still present belong to waits that never ended; they
    // are left as they are.
}

std::vector<CWaitEventTable::WaitEventEntry>::iterator CWaitEventTable::Find(unsigned int nTransactionID)
{
    std::vector<WaitEventEntry>::iterator theIterEntry = m_vecWaitEvent.begin();
    while (theIterEntry != m_vecWaitEvent.end() && theIterEntry->nTransactionID != nTransactionID)
        ++theIterEntry;
    return theIterEntry;
}

HANDLE CWaitEventTable::GetOrCreateEvent(unsigned int nTransactionID, void* pUserData)
{
    CScopedLock objLock(m_csLock);
    std::vector<WaitEventEntry>::iterator theIterEntry = Find(nTransactionID);
    if (theIterEntry != m_vecWaitEvent.end())
        return theIterEntry->hEvent;

    // The entry first: should it not fit, no event has been made to leak.
    // Not tested: a null handle makes the wait fail at once, and the entry is
    // removed as usual.
    m_vecWaitEvent.push_back(WaitEventEntry{nTransactionID, NULL, pUserData});
    HANDLE hEvent = CreateEventA(NULL, FALSE, FALSE, NULL);
    m_vecWaitEvent.back().hEvent = hEvent;
    return hEvent;
}

bool CWaitEventTable::Wait(unsigned int nTransactionID, unsigned int nTimeoutMilliseconds, void* pUserData)
{
    HANDLE hEvent = GetOrCreateEvent(nTransactionID, pUserData);
    return WaitOnEvent(nTransactionID, hEvent, nTimeoutMilliseconds);
}

bool CWaitEventTable::UnlockAndWait(CLockHold& hold, unsigned int nTransactionID, unsigned int nTimeoutMilliseconds,
                                    void* pUserData)
{
    HANDLE hEvent = GetOrCreateEvent(nTransactionID, pUserData);
    // The entry exists now: release the hold the caller took before sending,
    // so the replying thread can reach it.
    hold.Leave();
    return WaitOnEvent(nTransactionID, hEvent, nTimeoutMilliseconds);
}

bool CWaitEventTable::WaitOnEvent(unsigned int nTransactionID, HANDLE hEvent, unsigned int nTimeoutMilliseconds)
{
    const DWORD dwResult = WaitForSingleObject(hEvent, nTimeoutMilliseconds);
    Remove(nTransactionID);
    return dwResult == WAIT_OBJECT_0;
}

void CWaitEventTable::Signal(unsigned int nTransactionID)
{
    CScopedLock objLock(m_csLock);
    std::vector<WaitEventEntry>::iterator theIterEntry = Find(nTransactionID);
    if (theIterEntry != m_vecWaitEvent.end())
        SetEvent(theIterEntry->hEvent);
}

void CWaitEventTable::Remove(unsigned int nTransactionID)
{
    CScopedLock objLock(m_csLock);
    std::vector<WaitEventEntry>::iterator theIterEntry = Find(nTransactionID);
    if (theIterEntry != m_vecWaitEvent.end())
    {
        CloseHandle(theIterEntry->hEvent);
        m_vecWaitEvent.erase(theIterEntry);
    }
}

void* CWaitEventTable::GetUserData(unsigned int nTransactionID) const
{
    for (const WaitEventEntry& theEntry : m_vecWaitEvent)
        if (theEntry.nTransactionID == nTransactionID)
            return theEntry.pUserData;
    return NULL;
}
}
