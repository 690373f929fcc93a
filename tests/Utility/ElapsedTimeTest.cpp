#include "Utility/qUtility.h"

#include <gtest/gtest.h>

namespace
{
// The stopwatch is checked against a clock of its own, the system's tick
// count, read before and after each step: whatever a loaded machine does to
// the steps in between, a reading lies between the shortest and the longest
// span the ticks allow. A tick reading lags the true time by less than one
// of its increments (about 16 ms on Windows); the slack allows two.
const double kTickSlackMilliseconds = 32.0;

// Runs until the tick count has moved on by at least this much.
const ULONGLONG kSpanMilliseconds = 200;

void WaitTicks(ULONGLONG ullMilliseconds)
{
    const ULONGLONG ullStart = GetTickCount64();
    while (GetTickCount64() - ullStart < ullMilliseconds)
        Sleep(10);
}

struct Unit
{
    const char* pszName;
    double (qUtility::CElapsedTime::*read)() const;
    double dPerMillisecond;
};

const Unit kUnits[] = {
    {"seconds", &qUtility::CElapsedTime::GetElapsedSeconds, 0.001},
    {"milliseconds", &qUtility::CElapsedTime::GetElapsedMilliseconds, 1.0},
    {"microseconds", &qUtility::CElapsedTime::GetElapsedMicroseconds, 1000.0},
};

TEST(ElapsedTime, EveryUnitAgreesWithTheSystemClock)
{
    for (const Unit& unit : kUnits)
    {
        // A new stopwatch runs from zero: read at once, it shows no more than
        // the time around its construction.
        ULONGLONG ullOuterStart = GetTickCount64();
        qUtility::CElapsedTime objElapsedTime;
        double dReading = (objElapsedTime.*unit.read)() / unit.dPerMillisecond;
        ULONGLONG ullOuterEnd = GetTickCount64();
        EXPECT_GE(dReading, 0.0) << unit.pszName;
        EXPECT_LE(dReading, static_cast<double>(ullOuterEnd - ullOuterStart) + kTickSlackMilliseconds)
            << unit.pszName;

        // Measured over a span: no less than the ticks inside the span, no
        // more than the ticks around it.
        ullOuterStart = GetTickCount64();
        objElapsedTime.Restart();
        const ULONGLONG ullInnerStart = GetTickCount64();
        WaitTicks(kSpanMilliseconds);
        const ULONGLONG ullInnerEnd = GetTickCount64();
        dReading = (objElapsedTime.*unit.read)() / unit.dPerMillisecond;
        ullOuterEnd = GetTickCount64();
        EXPECT_GE(dReading, static_cast<double>(ullInnerEnd - ullInnerStart) - kTickSlackMilliseconds)
            << unit.pszName;
        EXPECT_LE(dReading, static_cast<double>(ullOuterEnd - ullOuterStart) + kTickSlackMilliseconds)
            << unit.pszName;

        // Readings taken in order never go back.
        const double dLater = (objElapsedTime.*unit.read)() / unit.dPerMillisecond;
        EXPECT_GE(dLater, dReading) << unit.pszName;
    }
}

TEST(ElapsedTime, RestartMeasuresFromTheRestartNotFromConstruction)
{
    qUtility::CElapsedTime objElapsedTime;
    WaitTicks(kSpanMilliseconds);
    const ULONGLONG ullStart = GetTickCount64();
    objElapsedTime.Restart();
    const double dSinceRestart = objElapsedTime.GetElapsedMilliseconds();
    const ULONGLONG ullEnd = GetTickCount64();
    EXPECT_GE(dSinceRestart, 0.0);
    EXPECT_LE(dSinceRestart, static_cast<double>(ullEnd - ullStart) + kTickSlackMilliseconds);
}
}
