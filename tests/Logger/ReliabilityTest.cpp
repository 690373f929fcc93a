// Reliability drills: hosts of the library that write records from many
// threads while the log-server stand-in is killed and restarted, while the
// process ends, while the library is loaded and freed, and from threads that
// live only for one record. Each host and the stand-in run as processes of
// their own; what arrived is read back from the lines the stand-in decoded.
#include <winsock2.h>

#include "StandInLog.h"

#include "support/ChildProcess.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace loggertest;

namespace
{
// The emulated x86 programs run many times slower: fewer rounds there. The
// restart drill's full count (20) takes minutes; scripts/drills runs it,
// giving the count in OSTREL_DRILL_RESTARTS.
#if defined(__i386__)
const int kDefaultRestartRounds = 3;
const int kEndingRunsPerWay = 2;
#else
const int kDefaultRestartRounds = 6;
const int kEndingRunsPerWay = 3;
#endif
const int kUnloadCycles = 50;
const int kUnloadThreads = 4;
const int kShortThreads = 1000;

// Memory that a round may leave behind before it counts as growth: the heap
// keeps what it once committed, and the records in flight when the stand-in
// went differ from round to round.
const size_t kPrivateBytesSlack = 1024 * 1024;

// Only a hang guard: how long the process may take to end.
const DWORD kEndingGuardMilliseconds = 30000;

std::wstring Wide(const std::string& strText)
{
    return std::wstring(strText.begin(), strText.end());
}

unsigned long long Number(const std::string& strValue)
{
    return strtoull(strValue.c_str(), NULL, 10);
}

// server_host SCENARIO 127.0.0.2 PORT INTERVAL [EXIT_EVENT [MORE]]: the
// configured address, so that no discovery is involved.
std::wstring HostCommand(const wchar_t* pszScenario, int nPort, int nInterval, const std::wstring& strMore)
{
    return L"\"" + testsupport::ProgramPath(L"server_host") + L"\" " + pszScenario + L" 127.0.0.2 " +
           std::to_wstring(nPort) + L" " + std::to_wstring(nInterval) + (strMore.empty() ? L"" : L" " + strMore);
}

// A port for a stand-in that is restarted on it: below the ranges from which
// Windows (49152 on) and Linux (32768 on) give ports to connections and to
// listeners on port 0, so that while the stand-in is down no other program's
// connection can be given its port. Picked at random and free when tried
// (bound and let go), so that drills that run at once do not meet; 0 if none
// of the ports tried was free.
int PortBelowTheEphemeralRanges()
{
    const int kLowest = 20000;
    const int kHighest = 32767;
    std::mt19937 random(GetTickCount() ^ (GetCurrentProcessId() << 16));
    std::uniform_int_distribution<int> pick(kLowest, kHighest);
    WSADATA wsaData;
    if (WSAStartup(0x0202, &wsaData) != 0)
        return 0;
    int nFree = 0;
    for (int nTry = 0; nTry < 100 && nFree == 0; ++nTry)
    {
        const int nPort = pick(random);
        const SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (sock == INVALID_SOCKET)
            break;
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<u_short>(nPort));
        if (bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
            nFree = nPort;
        closesocket(sock);
    }
    WSACleanup();
    return nFree;
}

int RestartRounds()
{
    char szValue[16] = "";
    const DWORD dwLength = GetEnvironmentVariableA("OSTREL_DRILL_RESTARTS", szValue, sizeof(szValue));
    const int nRounds = dwLength > 0 && dwLength < sizeof(szValue) ? atoi(szValue) : 0;
    // At least two: resources are compared after the second and the last.
    return nRounds >= 2 ? nRounds : kDefaultRestartRounds;
}

// handles,threads,private bytes
std::vector<size_t> Sample(const std::string& strValue)
{
    std::vector<size_t> values;
    size_t nStart = 0;
    while (nStart <= strValue.size() && !strValue.empty())
    {
        const size_t nComma = strValue.find(',', nStart);
        values.push_back(static_cast<size_t>(Number(strValue.substr(nStart, nComma - nStart))));
        if (nComma == std::string::npos)
            break;
        nStart = nComma + 1;
    }
    return values;
}

TEST(Reliability, StandInKilledAndRestartedWhileEightThreadsLog)
{
    const int kRestartRounds = RestartRounds();
    // The stand-in is restarted on the port that the host was given. On a
    // port that any connection could be given, one made elsewhere on a busy
    // machine while the stand-in was down took it once, and the restarted
    // stand-in could not listen.
    const int nPort = PortBelowTheEphemeralRanges();
    ASSERT_NE(nPort, 0);
    std::unique_ptr<StandIn> standIn(new StandIn);
    ASSERT_TRUE(standIn->Start(L"--no-discovery --port " + std::to_wstring(nPort))) << standIn->Text();
    RunningChild host;
    ChildStep pause(host, "-pause", false);
    ChildStep sample(host, "-sample", false);
    // Retries every second once the connection is lost.
    ASSERT_TRUE(host.Start(HostCommand(L"churn", nPort, 1, Wide(host.ExitEventName()))));
    ASSERT_TRUE(standIn->WaitForLines("record", 1)) << host.Output() << standIn->Text();
    // The host's output comes through a pipe of its own, which can lag
    // behind the stand-in's log.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("registered").empty(); }, 60000)) << host.Output();
    ASSERT_EQ(host.Value("registered"), "1");

    // Each stand-in is killed while the writers write, with whatever was in
    // flight. Under Wine the connection of a process killed while one of its
    // writes pended can stay open; the host then learns of the loss only
    // from its own writes, which the dead end no longer takes (a host whose
    // writers were paused was seen waiting beyond the test's minute).
    // Resources are compared at two quiet moments taken alike: a new
    // stand-in registered with, the writers paused. The first comes after
    // the second round, the first having built what a lost connection needs
    // once.
    int nSamples = 0;
    for (int iRound = 1; iRound <= kRestartRounds; ++iRound)
    {
        ASSERT_TRUE(standIn->Process().Kill()) << "round " << iRound;
        standIn.reset(new StandIn);
        ASSERT_TRUE(standIn->Start(L"--no-discovery --port " + std::to_wstring(nPort)))
            << "round " << iRound << "\n" << standIn->Text();
        // A new registration with each stand-in, within a generous bound
        // (the retry interval is 1 s).
        ASSERT_TRUE(standIn->WaitForLines("registration", 1, 60000))
            << "round " << iRound << "\n" << host.Output() << standIn->Text();
        if (iRound == 2 || iRound == kRestartRounds)
        {
            ++nSamples;
            pause.Go();
            const std::string strPaused = "paused" + std::to_string(nSamples);
            ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value(strPaused).empty(); }, 60000))
                << "round " << iRound << "\n" << host.Output();
            sample.Go();
            // The host tells first whether it is registered (it waits up to
            // a minute for that), then its sample, whose looks at the
            // resources a busy Wine server may slow down for minutes: each
            // step is waited for, and its failure told, on its own.
            const std::string strSampling = "sampling" + std::to_string(nSamples);
            ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value(strSampling).empty(); }, 120000))
                << "round " << iRound << ": no answer to the sample request\n" << host.Output();
            ASSERT_EQ(host.Value(strSampling).substr(0, 12), "registered:1")
                << "round " << iRound << ": the host did not register with the new stand-in\n" << host.Output()
                << standIn->Text();
            const std::string strSample = "sample" + std::to_string(nSamples);
            ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value(strSample).empty(); }, 240000))
                << "round " << iRound << ": registered, but the sample of its resources did not end\n"
                << host.Output();
            EXPECT_EQ(host.Value("registered" + std::to_string(nSamples)), "1") << host.Output();
        }
        // The writers reach each new stand-in.
        ASSERT_TRUE(standIn->WaitForLines("record", 1, 60000))
            << "round " << iRound << "\n" << host.Output() << standIn->Text();
    }
    ASSERT_TRUE(host.Finish(120000)) << host.Output();
    EXPECT_EQ(host.ExitCode(), 0u) << host.Output();
    EXPECT_EQ(host.Value("joined"), "8") << host.Output();
    EXPECT_TRUE(standIn->LinesWith("invalid:").empty()) << standIn->Text();

    const std::vector<size_t> first = Sample(host.Value("sample1"));
    const std::vector<size_t> last = Sample(host.Value("sample2"));
    ASSERT_EQ(first.size(), 3u) << host.Output();
    ASSERT_EQ(last.size(), 3u) << host.Output();
    printf("after round 2: %u handles, %u threads, %u private bytes; after round %d: %u, %u, %u "
           "(the samples took %s and %s)\n",
           static_cast<unsigned>(first[0]), static_cast<unsigned>(first[1]), static_cast<unsigned>(first[2]),
           kRestartRounds, static_cast<unsigned>(last[0]), static_cast<unsigned>(last[1]),
           static_cast<unsigned>(last[2]), host.Value("sampled1").c_str(), host.Value("sampled2").c_str());
    EXPECT_EQ(last[0], first[0]) << "handles\n" << host.Output();
    EXPECT_EQ(last[1], first[1]) << "threads\n" << host.Output();
    EXPECT_LE(last[2], first[2] + kPrivateBytesSlack) << "private bytes\n" << host.Output();
}

// Each way a host ends while eight threads write with a live connection:
// the process ends within a moment. The measured times are printed; the
// assertion only guards against a hang.
class EndingWhileLogging : public ::testing::TestWithParam<const wchar_t*>
{
};

TEST_P(EndingWhileLogging, ProcessEndsWhileEightThreadsLogWithALiveConnection)
{
    std::string strTimes;
    for (int iRun = 1; iRun <= kEndingRunsPerWay; ++iRun)
    {
        // A stand-in for each run: under Wine the connection of a process
        // that ended while a write of its worker pended can stay open (the
        // write never completes, and the socket lives on with it), and the
        // stand-in serves one connection at a time.
        StandIn standIn;
        ASSERT_TRUE(standIn.Start(L"--no-discovery"));
        RunningChild host;
        ASSERT_TRUE(host.Start(HostCommand(GetParam(), standIn.Port(), 10, std::wstring())));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("ending").empty() || host.WaitForExit(0); },
                                           120000))
            << host.Output();
        ASSERT_EQ(host.Value("registered"), "1") << host.Output() << standIn.Text();
        ASSERT_TRUE(host.WaitForExit(kEndingGuardMilliseconds)) << "run " << iRun << " did not end\n"
                                                                << host.Output();
        EXPECT_EQ(host.ExitCode(), 0u) << host.Output();
        FILETIME ftEnd;
        ASSERT_TRUE(host.EndTime(&ftEnd));
        const unsigned long long ullEnd = static_cast<unsigned long long>(ftEnd.dwHighDateTime) << 32 |
                                          ftEnd.dwLowDateTime;
        const unsigned long long ullEnding = Number(host.Value("ending"));
        const long long llMilliseconds = (static_cast<long long>(ullEnd) - static_cast<long long>(ullEnding)) / 10000;
        strTimes += (strTimes.empty() ? "" : ", ") + std::to_string(llMilliseconds) + " ms";
        // The connection was live: records reached the stand-in.
        EXPECT_TRUE(standIn.WaitForLines("record", 1)) << standIn.Text();
    }
    printf("%ls: ended %s after the call\n", GetParam(), strTimes.c_str());
    RecordProperty("ending_times", strTimes);
}

INSTANTIATE_TEST_SUITE_P(Reliability, EndingWhileLogging,
                         ::testing::Values(L"return", L"exit", L"exitprocess"),
                         [](const ::testing::TestParamInfo<const wchar_t*>& info) {
                             return std::string(info.param, info.param + wcslen(info.param));
                         });

// What makes ending safe under Wine too: when ExitProcess ends a writer while
// it waits for a heap's lock, the next thread to release that lock may never
// return, and the C runtime and the system free into their heaps while the
// process ends. A writer that needs neither heap's lock leaves neither so.
TEST(Reliability, RecordsAreWrittenWhileTheRuntimeAndProcessHeapsAreLocked)
{
    StandIn standIn;
    ASSERT_TRUE(standIn.Start(L"--no-discovery"));
    RunningChild host;
    ASSERT_TRUE(host.Start(HostCommand(L"heaplocked", standIn.Port(), 10, Wide(host.ExitEventName()))));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("written").empty() || host.WaitForExit(0); }, 120000))
        << host.Output();
    EXPECT_EQ(host.Value("registered"), "1") << host.Output();
    EXPECT_EQ(host.Value("locked"), "1,1") << host.Output();
    EXPECT_EQ(host.Value("written"), "1") << host.Output();
    // And they reach the server.
    EXPECT_TRUE(standIn.WaitForLines("record", 100)) << standIn.Text();
    ASSERT_TRUE(host.Finish()) << host.Output();
    EXPECT_EQ(host.ExitCode(), 0u) << host.Output();
}

// The server address is the one object of the library that a host has
// before any logger, and at exit it is left alone like the others: a thread
// that ExitProcess ended in the middle of an allocation, or while it waited
// for a lock, may have left the heap or the lock in a state that the next
// thread to touch it never gets past. So once the process is ending the
// library frees nothing.
TEST(Reliability, TheServerAddressIsLeftAloneWhenTheProcessEnds)
{
    RunningChild host;
    ASSERT_TRUE(host.Start(L"\"" + testsupport::ProgramPath(L"server_host") + L"\" addressatexit - 5000 10"));
    ASSERT_TRUE(host.WaitForExit(60000)) << host.Output();
    EXPECT_EQ(host.Value("watched"), "1") << host.Output();
    EXPECT_EQ(host.Value("teardown"), "") << host.Output();
    EXPECT_EQ(host.ExitCode(), 0u) << host.Output();
}

TEST(Reliability, LoadLogFromFourThreadsAndFreeFiftyTimesWhileConnected)
{
    StandIn standIn;
    ASSERT_TRUE(standIn.Start(L"--no-discovery"));
    RunningChild host;
    const std::wstring strDll = testsupport::OwnDirectory() + Wide(OSTREL_VARIANT_NAME) + L".dll";
    ASSERT_TRUE(host.Start(L"\"" + testsupport::ProgramPath(L"unload_host") + L"\" \"" + strDll + L"\" 127.0.0.2 " +
                           std::to_wstring(standIn.Port()) + L" " + std::to_wstring(kUnloadCycles) + L" " +
                           Wide(host.ExitEventName()) + L" " + std::to_wstring(kUnloadThreads)));
    const size_t nRecords = static_cast<size_t>(kUnloadCycles * kUnloadThreads);
    ASSERT_TRUE(standIn.WaitForLines("record", nRecords, 180000)) << host.Output() << standIn.Text();
    ASSERT_TRUE(host.Finish(60000)) << host.Output();
    EXPECT_EQ(host.ExitCode(), 0u) << host.Output();
    EXPECT_EQ(host.Value("cycles"), std::to_string(kUnloadCycles)) << host.Output();
    // The library keeps itself loaded once it runs threads of its own.
    EXPECT_EQ(host.Value("still_mapped"), "1");
    EXPECT_EQ(host.Value("handles_last"), host.Value("handles_first")) << host.Output();
    EXPECT_EQ(host.Value("threads_last"), host.Value("threads_first")) << host.Output();
    EXPECT_LE(Number(host.Value("private_last")), Number(host.Value("private_first")) + kPrivateBytesSlack)
        << host.Output();
    printf("%s", host.Output().c_str());

    // One session for all cycles, and every record once.
    ASSERT_TRUE(standIn.WaitForLines("close", 1)) << standIn.Text();
    EXPECT_EQ(standIn.LinesWith("connect").size(), 1u);
    EXPECT_EQ(standIn.LinesWith("registration").size(), 1u);
    std::set<std::string> seen;
    for (const StandInLine& record : standIn.LinesWith("record"))
    {
        const std::string strCycle = record.Field("msgid");
        const std::string strThread = record.Field("line");
        EXPECT_EQ(record.Field("message"), "cycle " + strCycle + " thread " + strThread);
        EXPECT_TRUE(seen.insert(record.Field("message")).second) << "twice: " << record.strText;
    }
    EXPECT_EQ(seen.size(), nRecords);
}

TEST(Reliability, AThousandShortLivedThreadsEachRecordArrivesOnceAndWhole)
{
    StandIn standIn;
    ASSERT_TRUE(standIn.Start(L"--no-discovery"));
    RunningChild host;
    ASSERT_TRUE(host.Start(HostCommand(L"short", standIn.Port(), 10,
                                       Wide(host.ExitEventName()) + L" " + std::to_wstring(kShortThreads))));
    ASSERT_TRUE(standIn.WaitForLines("record", static_cast<size_t>(kShortThreads), 240000))
        << host.Output() << standIn.LinesWith("record").size();
    ASSERT_TRUE(host.Finish()) << host.Output();
    EXPECT_EQ(host.ExitCode(), 0u) << host.Output();
    EXPECT_EQ(host.Value("started"), std::to_string(kShortThreads)) << host.Output();
    EXPECT_EQ(host.Value("ended"), std::to_string(kShortThreads)) << host.Output();

    // The connection has ended: everything sent has been read.
    ASSERT_TRUE(standIn.WaitForLines("close", 1)) << standIn.Text();
    EXPECT_TRUE(standIn.LinesWith("invalid:").empty()) << standIn.Text();
    std::vector<int> arrivals(kShortThreads, 0);
    for (const StandInLine& record : standIn.LinesWith("record"))
    {
        const int iIndex = atoi(record.Field("msgid").c_str());
        ASSERT_TRUE(iIndex >= 0 && iIndex < kShortThreads) << record.strText;
        ++arrivals[static_cast<size_t>(iIndex)];
        EXPECT_EQ(record.Field("message"),
                  "short thread " + std::to_string(iIndex) + " of " + std::to_string(kShortThreads));
        EXPECT_EQ(record.Field("line"), std::to_string(iIndex));
        EXPECT_EQ(record.Field("logger"), "Host.Short");
        EXPECT_EQ(record.Field("function"), "Short");
        EXPECT_EQ(record.Field("file"), "C:\\src\\short.cpp");
    }
    for (int i = 0; i < kShortThreads; ++i)
        EXPECT_EQ(arrivals[static_cast<size_t>(i)], 1) << "record " << i;
}
}
