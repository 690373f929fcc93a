// A thread-safe record of the callbacks a test object received, for recorders
// that derive from the class under test and from this: the worker thread
// appends, the test reads and waits.
#pragma once

#include "support/WaitUntil.h"

#include <windows.h>

#include <map>
#include <vector>

namespace testsupport
{
// TEvent has a member `kind` of type TKind.
template <class TEvent, class TKind>
class EventList
{
public:
    EventList() { InitializeCriticalSection(&m_csEvents); }
    ~EventList() { DeleteCriticalSection(&m_csEvents); }
    EventList(const EventList&) = delete;
    EventList& operator=(const EventList&) = delete;

    std::vector<TEvent> Events() const
    {
        EnterCriticalSection(&m_csEvents);
        std::vector<TEvent> vecEvents = m_vecEvents;
        LeaveCriticalSection(&m_csEvents);
        return vecEvents;
    }
    std::vector<TEvent> EventsOf(TKind kind) const
    {
        std::vector<TEvent> vecEvents;
        for (const TEvent& event : Events())
            if (event.kind == kind)
                vecEvents.push_back(event);
        return vecEvents;
    }
    // Counted as they come: a test that polls for a count does not copy the
    // list each time, which could hold up a worker recording many events.
    size_t CountOf(TKind kind) const
    {
        EnterCriticalSection(&m_csEvents);
        typename std::map<TKind, size_t>::const_iterator it = m_mapCounts.find(kind);
        const size_t nCount = it == m_mapCounts.end() ? 0 : it->second;
        LeaveCriticalSection(&m_csEvents);
        return nCount;
    }
    bool WaitForCount(TKind kind, size_t nCount, DWORD dwTimeoutMilliseconds = kGenerousWaitMilliseconds) const
    {
        return WaitUntil([&] { return CountOf(kind) >= nCount; }, dwTimeoutMilliseconds);
    }

protected:
    void Append(const TEvent& event)
    {
        EnterCriticalSection(&m_csEvents);
        m_vecEvents.push_back(event);
        ++m_mapCounts[event.kind];
        LeaveCriticalSection(&m_csEvents);
    }

private:
    mutable CRITICAL_SECTION m_csEvents;
    std::vector<TEvent> m_vecEvents;
    std::map<TKind, size_t> m_mapCounts;
};
}
