/*
 * Thin wrappers over the Win32 critical section, SRW lock and performance counter.
 * CCriticalSection owns its section, while CScopedLock and CScopedSRWLock enter in the constructor
 * and leave in the destructor. CLockHold keeps a pointer to the section it holds and clears it
 * whenever it leaves or hands the hold on, so the section is left once. CElapsedTime stores one
 * counter reading and divides a later reading's difference by the frequency.
 */
#include "Utility/qUtility.h"

namespace qUtility
{
CCriticalSection::CCriticalSection()
{
    InitializeCriticalSection(&m_criticalSection);
}

CCriticalSection::~CCriticalSection()
{
    DeleteCriticalSection(&m_criticalSection);
}

void CCriticalSection::Enter()
{
    EnterCriticalSection(&m_criticalSection);
}

void CCriticalSection::Leave()
{
    LeaveCriticalSection(&m_criticalSection);
}

CRITICAL_SECTION* CCriticalSection::Get()
{
    return &m_criticalSection;
}

CScopedLock::CScopedLock(CRITICAL_SECTION* pCriticalSection)
    : m_pCriticalSection(pCriticalSection)
{
    EnterCriticalSection(m_pCriticalSection);
}

CScopedLock::CScopedLock(CCriticalSection& criticalSection)
    : m_pCriticalSection(criticalSection.Get())
{
    EnterCriticalSection(m_pCriticalSection);
}

CScopedLock::CScopedLock(CCriticalSection* pCriticalSection)
    : m_pCriticalSection(pCriticalSection->Get())
{
    EnterCriticalSection(m_pCriticalSection);
}

CScopedLock::~CScopedLock()
{
    LeaveCriticalSection(m_pCriticalSection);
}

CLockHold::CLockHold()
    : m_pSection(NULL)
{
}

CLockHold::CLockHold(CCriticalSection& section)
    : m_pSection(&section)
{
    m_pSection->Enter();
}

CLockHold::~CLockHold()
{
    Leave();
}

// The source is emptied so that only one object ever leaves the section.
CLockHold::CLockHold(CLockHold&& other) noexcept
    : m_pSection(other.m_pSection)
{
    other.m_pSection = NULL;
}

CLockHold& CLockHold::operator=(CLockHold&& other) noexcept
{
    // Without the self check, Leave would drop the hold, and the object would end up holding
    // nothing.
    if (this != &other)
    {
        Leave();
        m_pSection = other.m_pSection;
        other.m_pSection = NULL;
    }
    return *this;
}

bool CLockHold::IsHeld() const
{
    return m_pSection != NULL;
}

void CLockHold::Leave()
{
    if (m_pSection != NULL)
    {
        m_pSection->Leave();
        m_pSection = NULL;
    }
}

// The mode is stored so that the destructor releases in the same mode it acquired.
CScopedSRWLock::CScopedSRWLock(SRWLOCK* pLock, Mode mode)
    : m_pLock(pLock)
    , m_mode(mode)
{
    if (m_mode == EXCLUSIVE)
        AcquireSRWLockExclusive(m_pLock);
    else
        AcquireSRWLockShared(m_pLock);
}

CScopedSRWLock::~CScopedSRWLock()
{
    if (m_mode == EXCLUSIVE)
        ReleaseSRWLockExclusive(m_pLock);
    else
        ReleaseSRWLockShared(m_pLock);
}

CElapsedTime::CElapsedTime()
    : m_llStartCount(0)
{
    Restart();
}

void CElapsedTime::Restart()
{
    LARGE_INTEGER liCount;
    QueryPerformanceCounter(&liCount);
    m_llStartCount = liCount.QuadPart;
}

double CElapsedTime::GetElapsedSeconds() const
{
    // The frequency is read on every call, after the counter, and never cached.
    LARGE_INTEGER liCount;
    LARGE_INTEGER liFrequency;
    QueryPerformanceCounter(&liCount);
    QueryPerformanceFrequency(&liFrequency);
    // For example, a difference of 5,000,000 counts at 10,000,000 counts per second gives 0.5 s,
    // which GetElapsedMilliseconds turns into 500.
    const LONGLONG llElapsed = liCount.QuadPart - m_llStartCount;
    return static_cast<double>(llElapsed) / static_cast<double>(liFrequency.QuadPart);
}

double CElapsedTime::GetElapsedMilliseconds() const
{
    return GetElapsedSeconds() * 1000.0;
}

double CElapsedTime::GetElapsedMicroseconds() const
{
    return GetElapsedSeconds() * 1000000.0;
}
}
