/*
 * Runs the harness_child program through RunChildProcess and checks that the exit code and both
 * output streams are collected. A child still running at the timeout is reported unfinished, and a
 * program path that does not exist is reported as not started.
 */
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

namespace
{
TEST(ChildProcess, CollectsExitCodeAndBothOutputStreams)
{
    // harness_child returns the number in its second argument after printing one line to stdout
    // and one to stderr.
    testsupport::ChildResult result =
        testsupport::RunChildProcess(L"\"" + testsupport::ProgramPath(L"harness_child") + L"\" exit 7");
    ASSERT_TRUE(result.bStarted);
    EXPECT_TRUE(result.bFinished);
    EXPECT_EQ(result.dwExitCode, 7u);
    EXPECT_NE(result.strOutput.find("to stdout"), std::string::npos);
    EXPECT_NE(result.strOutput.find("to stderr"), std::string::npos);
}

TEST(ChildProcess, KillsAChildThatOutlivesTheTimeout)
{
    // "hang" makes the child sleep 120 s, far past the 500 ms limit.
    testsupport::ChildResult result =
        testsupport::RunChildProcess(L"\"" + testsupport::ProgramPath(L"harness_child") + L"\" hang", 500);
    ASSERT_TRUE(result.bStarted);
    EXPECT_FALSE(result.bFinished);
}

TEST(ChildProcess, ReportsAProgramThatCannotStart)
{
    testsupport::ChildResult result = testsupport::RunChildProcess(L"\"C:\\no\\such\\program.exe\"");
    EXPECT_FALSE(result.bStarted);
}
}
