// A thread-safe record of the callbacks a test object received, for recorders
// that derive from the class under test and from this: the worker thread
// appends, the test reads and waits.
#pragma once

#include "support/WaitUntil.h"

#include <windows.h>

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
    size_t CountOf(TKind kind) const { return EventsOf(kind).size(); }
    bool WaitForCount(TKind kind, size_t nCount, DWORD dwTimeoutMilliseconds = 10000) const
    {
        return WaitUntil([&] { return CountOf(kind) >= nCount; }, dwTimeoutMilliseconds);
    }

protected:
    void Append(const TEvent& event)
    {
        EnterCriticalSection(&m_csEvents);
        m_vecEvents.push_back(event);
        LeaveCriticalSection(&m_csEvents);
    }

private:
    mutable CRITICAL_SECTION m_csEvents;
    std::vector<TEvent> m_vecEvents;
};
}
