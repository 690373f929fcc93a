// Paces a test peer's reads to a set number of bytes per second: a server
// behind a slow line, or one that reads more slowly than its host writes.
// A token bucket: the reader may take what the rate has earned since it last
// read, up to a tenth of a second's worth at once, so that a sender that was
// idle for a while does not earn a burst far above the rate.
#pragma once

#include <windows.h>

#include <stddef.h>

namespace testsupport
{
class ReadPacer
{
public:
    // 0: no limit.
    explicit ReadPacer(size_t nBytesPerSecond)
        : m_dRate(static_cast<double>(nBytesPerSecond)),
          m_dBurst(nBytesPerSecond / 10 > 0 ? static_cast<double>(nBytesPerSecond / 10) : 1.0),
          m_dTokens(0.0),
          m_ullLast(Now())
    {
    }

    // How many bytes the reader may take now, at most nWanted; 0 means none
    // yet (the reader waits a little and asks again).
    size_t Allowance(size_t nWanted)
    {
        if (m_dRate <= 0.0)
            return nWanted;
        const ULONGLONG ullNow = Now();
        m_dTokens += m_dRate * static_cast<double>(ullNow - m_ullLast) / 1000.0;
        if (m_dTokens > m_dBurst)
            m_dTokens = m_dBurst;
        m_ullLast = ullNow;
        const size_t nAllowed = static_cast<size_t>(m_dTokens);
        return nAllowed < nWanted ? nAllowed : nWanted;
    }

    // The reader took nBytes (at most what Allowance granted).
    void Took(size_t nBytes)
    {
        if (m_dRate > 0.0)
            m_dTokens -= static_cast<double>(nBytes);
    }

private:
    static ULONGLONG Now() { return GetTickCount64(); }

    double m_dRate;
    double m_dBurst;
    double m_dTokens;
    ULONGLONG m_ullLast;
};
}
