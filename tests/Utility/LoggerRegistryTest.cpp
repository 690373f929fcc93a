// The registry of the utility loggers' records, with records registered by
// hand: which settings a new record adopts, where an update goes, what a
// missing record does, and loggers churned on many threads in a fresh process.
#include "Utility/LoggerRegistry.h"

#include "support/AssertionRecorder.h"
#include "support/ChildProcess.h"
#include "support/RecordProbe.h"

#include <gtest/gtest.h>

#include <string>

using qUtility::CLoggerRegistry;
using qUtility::UtilityLoggerEnableState;
using testsupport::DistinctSettings;
using testsupport::Settings;
using testsupport::SettingsOf;

namespace
{
// A record of its own, with a name and settings written directly.
struct Record
{
    Record(const wchar_t* pszName, const Settings& s)
    {
        state.AssignName(pszName);
        testsupport::WriteSettings(state, s);
    }
    UtilityLoggerEnableState state;
};

CLoggerRegistry* Registry()
{
    return CLoggerRegistry::GetInstance();
}

TEST(LoggerRegistry, OneInstanceNeverConnected)
{
    EXPECT_EQ(Registry(), CLoggerRegistry::GetInstance());
    EXPECT_FALSE(Registry()->IsConnected());
}

TEST(LoggerRegistry, ARegisteredRecordAdoptsTheFirstRecordOfItsName)
{
    Record first(L"Adopt.X", DistinctSettings(0x100));
    first.state.debuggerPresent = 1;
    Record second(L"Adopt.X", DistinctSettings(0x200));
    Record unrelated(L"Adopt.Y", DistinctSettings(0x300));
    Registry()->Register(&first.state);
    Registry()->Register(&unrelated.state);
    Registry()->Register(&second.state);
    EXPECT_EQ(SettingsOf(second.state), DistinctSettings(0x100));
    EXPECT_EQ(SettingsOf(unrelated.state), DistinctSettings(0x300)) << "no record of its name: keeps its own";

    // second now differs from first; a third adopts the first's settings,
    // never the name's last ones, and never the name or debuggerPresent.
    testsupport::WriteSettings(second.state, DistinctSettings(0x400));
    Record third(L"Adopt.X", DistinctSettings(0x500));
    Registry()->Register(&third.state);
    EXPECT_EQ(SettingsOf(third.state), DistinctSettings(0x100));
    EXPECT_EQ(third.state.debuggerPresent, 0u);
    EXPECT_STREQ(third.state.loggerName, L"Adopt.X");

    Registry()->Unregister(&first.state);
    Registry()->Unregister(&second.state);
    Registry()->Unregister(&third.state);
    Registry()->Unregister(&unrelated.state);
}

TEST(LoggerRegistry, AnUpdateReachesEveryRecordOfTheNameAndNoOther)
{
    Record a(L"Update.X", DistinctSettings(0x100));
    Record other(L"Update.Y", DistinctSettings(0x200));
    Record otherCase(L"update.x", DistinctSettings(0x300));
    Record prefix(L"Update.X.", DistinctSettings(0x400));
    Record b(L"Update.X", DistinctSettings(0x500));
    Record c(L"Update.X", DistinctSettings(0x600));
    b.state.debuggerPresent = 1;
    Record* apRecords[] = {&a, &other, &otherCase, &prefix, &b, &c};
    for (Record* pRecord : apRecords)
        Registry()->Register(&pRecord->state);
    // Written after registration, so that the records of the name differ.
    testsupport::WriteSettings(b.state, DistinctSettings(0x700));

    Registry()->UpdateLoggerEnableState(&b.state);
    EXPECT_EQ(SettingsOf(a.state), DistinctSettings(0x700));
    EXPECT_EQ(SettingsOf(b.state), DistinctSettings(0x700));
    EXPECT_EQ(SettingsOf(c.state), DistinctSettings(0x700));
    EXPECT_EQ(SettingsOf(other.state), DistinctSettings(0x200));
    EXPECT_EQ(SettingsOf(otherCase.state), DistinctSettings(0x300));
    EXPECT_EQ(SettingsOf(prefix.state), DistinctSettings(0x400));
    EXPECT_EQ(a.state.debuggerPresent, 0u) << "never shared";
    EXPECT_EQ(c.state.debuggerPresent, 0u) << "never shared";

    for (Record* pRecord : apRecords)
        Registry()->Unregister(&pRecord->state);
}

TEST(LoggerRegistry, UnregisteringAMissingRecordChangesNothingAndAssertsInDebugBuilds)
{
    Record kept(L"Missing.X", DistinctSettings(0x100));
    Registry()->Register(&kept.state);
    Record missing(L"Missing.X", DistinctSettings(0x200));

    testsupport::AssertionRecorder recorder;
    Registry()->Unregister(&missing.state);
    const std::vector<testsupport::AssertionRecorder::Failure> vecFailures = recorder.Take();
    if (testsupport::AssertionRecorder::DebugChecksEnabled())
    {
        ASSERT_EQ(vecFailures.size(), 1u);
        EXPECT_EQ(vecFailures[0].strExpression, "theIterList != m_listLoggerEnableState.end()");
        EXPECT_EQ(vecFailures[0].strSourcePath, "Source\\Utility\\qUtility");
    }
    else
    {
        EXPECT_TRUE(vecFailures.empty());
    }

    // The record that is in the list is still there, and still first.
    testsupport::RecordProbe probe(L"Missing.X");
    EXPECT_EQ(probe.Current(), DistinctSettings(0x100));
    Registry()->Unregister(&kept.state);
    EXPECT_TRUE(recorder.Take().empty());
}

TEST(LoggerRegistry, LoggersBuiltRenamedAndDestroyedOnManyThreadsLeaveItConsistent)
{
    // In a process of its own, so that the threads also race to build the
    // registry with their first loggers.
    const testsupport::ChildResult result = testsupport::RunChildProcess(
        L"\"" + testsupport::ProgramPath(L"utility_logger_host") + L"\" churn", 300000);
    ASSERT_TRUE(result.bStarted);
    ASSERT_TRUE(result.bFinished) << result.strOutput;
    EXPECT_EQ(result.dwExitCode, 0u) << result.strOutput;
}
}
