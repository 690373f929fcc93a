// Lets one thread wait for the reply to a request it sent while another thread
// delivers the reply, matched by a 32-bit transaction identifier.
#pragma once

#include "Utility/qUtility.h"

#include <windows.h>

#include <vector>

namespace qUtility
{
class CWaitEventTable
{
public:
    // The table lock. Public on purpose: a sender that must not miss its reply
    // takes a CLockHold of it before sending the request and hands the hold
    // to UnlockAndWait, which leaves it once the event exists. Signal blocks
    // on it meanwhile.
    CCriticalSection m_csLock;

    CWaitEventTable();
    ~CWaitEventTable();

    CWaitEventTable(const CWaitEventTable&) = delete;
    CWaitEventTable& operator=(const CWaitEventTable&) = delete;

    // The identifier's event, created (auto-reset, unsignalled, unnamed) with a
    // new entry when there is none; pUserData is ignored for an existing entry.
    HANDLE GetOrCreateEvent(unsigned int nTransactionID, void* pUserData);
    // Waits for the identifier's event and removes the entry, whatever the
    // result. True only if the event was signalled within the timeout.
    bool Wait(unsigned int nTransactionID, unsigned int nTimeoutMilliseconds, void* pUserData);
    // As Wait, but leaves the caller's hold of the table lock (its only one)
    // once the event exists. Should the entry not be made (no memory), the
    // exception leaves with the hold still held, and the hold leaves the lock
    // as it goes.
    bool UnlockAndWait(CLockHold& hold, unsigned int nTransactionID, unsigned int nTimeoutMilliseconds,
                       void* pUserData);
    void Signal(unsigned int nTransactionID);
    void Remove(unsigned int nTransactionID);
    // Completes a wait on an event taken earlier from GetOrCreateEvent.
    bool WaitOnEvent(unsigned int nTransactionID, HANDLE hEvent, unsigned int nTimeoutMilliseconds);
    // The caller holds the table lock.
    void* GetUserData(unsigned int nTransactionID) const;

private:
    struct WaitEventEntry
    {
        unsigned int nTransactionID;
        HANDLE hEvent;
        void* pUserData;
    };

    std::vector<WaitEventEntry>::iterator Find(unsigned int nTransactionID);

    std::vector<WaitEventEntry> m_vecWaitEvent;
};
}
