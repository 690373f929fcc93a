// Utility library: the scoped critical-section and SRW locks and the
// performance-counter stopwatch that the socket and HSMS libraries use
// everywhere.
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

// Holds a critical section that one place enters and another leaves by
// design (a hold taken before a request is sent and left once its wait is
// set up; a hold that a constructor takes and a later call ends). It enters
// the section when made and leaves it at Leave or, on any path that never
// got there (an exception above all), when it goes: whatever happens, the
// section is left exactly once. It can be moved, to hand the hold on to the
// code that ends it, but only within the thread that entered the section.
class CLockHold
{
public:
    // Holds nothing.
    CLockHold();
    explicit CLockHold(CCriticalSection& section);
    ~CLockHold();

    CLockHold(CLockHold&& other) noexcept;
    // Leaves what this object held, then takes over the other's hold.
    CLockHold& operator=(CLockHold&& other) noexcept;
    CLockHold(const CLockHold&) = delete;
    CLockHold& operator=(const CLockHold&) = delete;

    bool IsHeld() const;
    // Leaves the section now (nothing when nothing is held).
    void Leave();

private:
    CCriticalSection* m_pSection;
};

// Holds a slim reader/writer lock for the lifetime of a local object, shared
// or exclusive as its kind says. Like CScopedLock it does not own the lock.
// An SRW lock is not re-entrant: a thread that holds it, in either mode,
// must not take it again.
class CScopedSRWLock
{
public:
    enum Mode
    {
        SHARED,
        EXCLUSIVE
    };

    CScopedSRWLock(SRWLOCK* pLock, Mode mode);
    ~CScopedSRWLock();

    CScopedSRWLock(const CScopedSRWLock&) = delete;
    CScopedSRWLock& operator=(const CScopedSRWLock&) = delete;

private:
    SRWLOCK* m_pLock;
    Mode m_mode;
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
