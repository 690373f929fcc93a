#include "Utility/qUtility.h"

#include <gtest/gtest.h>

namespace
{
TEST(ElapsedTime, ANewStopwatchIsRunningFromZero)
{
    qUtility::CElapsedTime objElapsedTime;
    const double dSeconds = objElapsedTime.GetElapsedSeconds();
    EXPECT_GE(dSeconds, 0.0);
    EXPECT_LT(dSeconds, 5.0);
}

TEST(ElapsedTime, MeasuresTheTimeThatPassed)
{
    qUtility::CElapsedTime objElapsedTime;
    Sleep(100);
    // A wait of 100 ms never measures less than that (minus timer granularity).
    EXPECT_GE(objElapsedTime.GetElapsedMilliseconds(), 80.0);
    EXPECT_GE(objElapsedTime.GetElapsedMicroseconds(), 80000.0);
}

TEST(ElapsedTime, RestartMeasuresFromTheRestartNotFromConstruction)
{
    qUtility::CElapsedTime objElapsedTime;
    Sleep(300);
    objElapsedTime.Restart();
    const double dSinceRestart = objElapsedTime.GetElapsedMilliseconds();
    EXPECT_GE(dSinceRestart, 0.0);
    EXPECT_LT(dSinceRestart, 300.0);
}

TEST(ElapsedTime, UnitsScaleOneReading)
{
    // Readings taken in order can only grow, and each unit is the seconds scaled.
    qUtility::CElapsedTime objElapsedTime;
    Sleep(20);
    const double dSeconds = objElapsedTime.GetElapsedSeconds();
    const double dMilliseconds = objElapsedTime.GetElapsedMilliseconds();
    const double dMicroseconds = objElapsedTime.GetElapsedMicroseconds();
    EXPECT_GE(dMilliseconds, dSeconds * 1000.0);
    EXPECT_GE(dMicroseconds, dMilliseconds * 1000.0);
}
}
