// Allocations that fail one after the other inside the DLL, through its
// exported calls as a host makes them: a host in a process of its own
// (AllocationSweepHost.cpp) links the DLL, fails the DLL's own heap
// allocations of the calling thread one at a time, and checks after each
// call that it returned, threw nothing and kept the host's last error, that
// another thread's record returns and that a later record reaches its
// log-server peer. The host reports what failed; these tests run it and
// read its report.
#include "support/ChildProcess.h"
#include "support/TestNames.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

namespace
{
// The first logger is swept one process per failing allocation; a sweep
// that gets this far has stopped making progress.
const size_t kMostFirstLoggerAllocations = 500;
// How many of those processes run at once.
const size_t kHostsAtOnce = 4;
// Only catches a hung host: the host bounds each call itself.
const DWORD kHostWaitMilliseconds = 600000;

struct HostRun
{
    testsupport::ChildResult result;

    // The value of the output line "key=value", or "".
    std::string Value(const std::string& strKey) const
    {
        const std::string& strOutput = result.strOutput;
        const std::string strNeedle = strKey + "=";
        for (size_t nAt = strOutput.find(strNeedle); nAt != std::string::npos;
             nAt = strOutput.find(strNeedle, nAt + 1))
        {
            if (nAt != 0 && strOutput[nAt - 1] != '\n')
                continue;
            const size_t nStart = nAt + strNeedle.size();
            return strOutput.substr(nStart, strOutput.find_first_of("\r\n", nStart) - nStart);
        }
        return std::string();
    }
};

HostRun RunHost(const std::wstring& strArguments)
{
    HostRun run;
    run.result = testsupport::RunChildProcess(
        L"\"" + testsupport::ProgramPath(L"allocation_sweep_host") + L"\" " + strArguments, kHostWaitMilliseconds);
    return run;
}

// The host ended by itself, with every check of its own passed; the debug
// variants' checks held.
void ExpectPassed(const HostRun& run)
{
    ASSERT_TRUE(run.result.bStarted);
    ASSERT_TRUE(run.result.bFinished) << run.result.strOutput;
    EXPECT_EQ(run.result.dwExitCode, 0u) << run.result.strOutput;
    EXPECT_EQ(run.Value("done failures"), "0") << run.result.strOutput;
    EXPECT_EQ(run.result.strOutput.find("Assertion failed"), std::string::npos) << run.result.strOutput;
}

// The process's first logger builds the session, which then stays: each
// failing allocation needs a process of its own. Most of such a run is the
// start of its process, so several run at once, for the allocations that
// follow one another; the sweep ends at the first run that did not reach its
// allocation, and every run's checks count, those after it too. Run 1 must
// meet its failure, or the sweep tested nothing.
TEST(HostAllocationSweep, FirstLoggerConstructor)
{
    size_t nReached = 0;
    bool bEnded = false;
    for (size_t nFrom = 1; !bEnded && !HasFailure(); nFrom += kHostsAtOnce)
    {
        ASSERT_LT(nFrom, kMostFirstLoggerAllocations) << "the sweep does not end";
        std::vector<HostRun> runs(kHostsAtOnce);
        std::vector<std::thread> vecHosts;
        for (size_t i = 0; i < kHostsAtOnce; ++i)
            vecHosts.emplace_back([&runs, i, nFrom] { runs[i] = RunHost(L"first " + std::to_wstring(nFrom + i)); });
        for (std::thread& host : vecHosts)
            host.join();
        for (size_t i = 0; i < kHostsAtOnce; ++i)
        {
            SCOPED_TRACE("allocation " + std::to_string(nFrom + i) + " fails");
            ExpectPassed(runs[i]);
            const std::string strReached = runs[i].Value("reached");
            EXPECT_TRUE(strReached == "0" || strReached == "1") << runs[i].result.strOutput;
            if (strReached != "1")
                bEnded = true;
            else if (!bEnded)
                ++nReached;
        }
    }
    RecordProperty("allocations", static_cast<int>(nReached));
    EXPECT_GT(nReached, 0u) << "no allocation was made to fail";
}

// The calls swept in one host process each, on a registered session, by the
// names the host knows them by.
class HostAllocationSweep : public ::testing::TestWithParam<const char*>
{
};

TEST_P(HostAllocationSweep, FailsEachAllocationInTurn)
{
    const std::string strCall = GetParam();
    const HostRun run = RunHost(L"sweep " + std::wstring(strCall.begin(), strCall.end()));
    ExpectPassed(run);
    const std::string strAllocations = run.Value("allocations");
    RecordProperty("allocations", strAllocations);
    EXPECT_GT(atoi(strAllocations.c_str()), 0) << "no allocation was made to fail\n" << run.result.strOutput;
}

INSTANTIATE_TEST_SUITE_P(Calls, HostAllocationSweep,
                         ::testing::Values("later-logger", "LogW", "LogA", "LogDumpW", "LogDumpStackW",
                                           "Log-narrow"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return testsupport::IdentifierOf(info.param);
                         });
}
