// Utility library: the scoped critical-section lock and the performance-counter
// stopwatch that the socket and HSMS libraries use everywhere.
#pragma once

#include <windows.h>

namespace qUtility
{
// A critical section owned by the object that holds it: initialised with it
// and deleted with it. Not copyable, since a critical section must not move.
class CCriticalSection
{
public:
    CCriticalSection();
    ~CCriticalSection();

    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter();
    void Leave();
    // For the calls that take the system type, such as CScopedLock.
    CRITICAL_SECTION* Get();

private:
    CRITICAL_SECTION m_criticalSection;
};

// Holds a critical section for the lifetime of a local object. The lock does
// not own the section: whoever created it initialises and deletes it.
class CScopedLock
{
public:
    explicit CScopedLock(CRITICAL_SECTION* pCriticalSection);
    explicit CScopedLock(CCriticalSection& criticalSection);
    explicit CScopedLock(CCriticalSection* pCriticalSection);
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
