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

// The calling thread's last-error value, put back when the keeper goes: a
// library call that a host makes between a failing API and its own
// GetLastError must leave what the host reads as it was, whatever the call
// did meanwhile.
class CLastErrorKeeper
{
public:
    // Keeps the value the thread has now.
    CLastErrorKeeper() : m_dwError(GetLastError()) {}
    // Keeps a value read earlier.
    explicit CLastErrorKeeper(DWORD dwError) : m_dwError(dwError) {}
    ~CLastErrorKeeper() { SetLastError(m_dwError); }

    CLastErrorKeeper(const CLastErrorKeeper&) = delete;
    CLastErrorKeeper& operator=(const CLastErrorKeeper&) = delete;

    DWORD Value() const { return m_dwError; }
    // Puts the value back at once, for a callee that reads it as the caller's.
    void Restore() const { SetLastError(m_dwError); }

private:
    DWORD m_dwError;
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
