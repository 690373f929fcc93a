// Utility library: the scoped critical-section lock and the performance-counter
// stopwatch that the socket and HSMS libraries use everywhere.
#pragma once

#include <windows.h>

namespace qUtility
{
// Holds a critical section for the lifetime of a local object. The lock does
// not own the section: whoever created it initialises and deletes it.
class CScopedLock
{
public:
    explicit CScopedLock(CRITICAL_SECTION* pCriticalSection);
    ~CScopedLock();

    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

private:
    CRITICAL_SECTION* m_pCriticalSection;
};

// A stopwatch on the performance counter. A new stopwatch is already running.
// It has no lock: an instance shared by threads is guarded by its owner.
class CElapsedTime
{
public:
    CElapsedTime();

    void Restart();
    double GetElapsedSeconds() const;
    double GetElapsedMilliseconds() const;
    double GetElapsedMicroseconds() const;

private:
    LONGLONG m_llStartCount;
};
}
