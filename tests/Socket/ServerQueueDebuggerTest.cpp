// The queued server while a debugger is attached: Send goes to the raw
// server at once on the caller's thread. A host program runs the checks as
// the debuggee of a real debugger (ServerQueueHost.cpp).
#include "support/ChildProcess.h"
#include "support/TestDebugger.h"

#include <gtest/gtest.h>

namespace
{
TEST(ServerQueueDebuggerTest, SendsMadeAtOnceFromThreadsThatEndArriveWholeAndInOrder)
{
    const testsupport::DebugRunResult result = testsupport::RunUnderDebugger(
        L"\"" + testsupport::ProgramPath(L"server_queue_host") + L"\"", testsupport::DebugStart::AsDebuggee, 240000);
    ASSERT_TRUE(result.bStarted);
    ASSERT_TRUE(result.bFinished) << result.strStdout;
    EXPECT_EQ(0u, result.dwExitCode) << result.strStdout;
}
}

namespace
{
// Messages in pieces sent to every connection (id 0) while a client connects
// between their pieces: the lock that OnConnect takes to enter a connection
// is held across every piece for every connection, so each connection gets
// a message whole or not at all, never only its tail.
TEST(ServerQueueDebuggerTest, AMessageInPiecesReachesEachConnectionWholeOrNotAtAllWhileAnotherConnects)
{
    const testsupport::DebugRunResult result = testsupport::RunUnderDebugger(
        L"\"" + testsupport::ProgramPath(L"server_queue_host") + L"\" pieces", testsupport::DebugStart::AsDebuggee,
        120000);
    ASSERT_TRUE(result.bStarted);
    ASSERT_TRUE(result.bFinished) << result.strStdout;
    EXPECT_EQ(0u, result.dwExitCode) << result.strStdout;
}
}
