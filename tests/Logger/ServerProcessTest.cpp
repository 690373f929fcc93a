// The process's one logger session and the log server, seen from a host in
// a process of its own that links the DLL (or loads it at run time), with a
// log-server peer in the test's process.
// Winsock 2 before windows.h.
#include "ServerPeer.h"

#include "RunningChild.h"
#include "SecsItems.h"

#include "support/ChildProcess.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

using namespace loggertest;

namespace
{
std::wstring Wide(const std::string& strText)
{
    return std::wstring(strText.begin(), strText.end());
}

// server_host SCENARIO 127.0.0.2 PORT INTERVAL [EXIT_EVENT]
std::wstring HostCommand(const wchar_t* pszScenario, const ServerPeer& peer, int nInterval,
                         const std::string& strExitEvent = std::string())
{
    std::wstring strCommand = L"\"" + testsupport::ProgramPath(L"server_host") + L"\" " + pszScenario +
                              L" 127.0.0.2 " + std::to_wstring(peer.Port()) + L" " + std::to_wstring(nInterval);
    if (!strExitEvent.empty())
        strCommand += L" " + Wide(strExitEvent);
    return strCommand;
}

unsigned long long Number(const std::string& strValue)
{
    return strtoull(strValue.c_str(), NULL, 10);
}

// The names that the peer heard of through S101F3, in order.
std::vector<std::wstring> AnnouncedNames(const ServerPeer& peer)
{
    std::vector<std::wstring> names;
    for (const ServerPeer::Received& received : peer.FramesOf(101, 3))
        if (received.message.body.Is(SECS_LIST, 1) && received.message.body.children[0].Is(SECS_LIST, 2))
            names.push_back(received.message.body.children[0].children[0].Text());
    return names;
}

TEST(ServerProcess, FirstLoggerRegistersBeforeItIsBuiltAndTheServerOwnsItsSettings)
{
    ServerPeer peer;
    ASSERT_TRUE(peer.IsListening());
    peer.SetHandler(ServerPeer::AnswerRegistration());
    RunningChild host;
    ASSERT_TRUE(host.Start(HostCommand(L"first", peer, 10, host.ExitEventName())));
    ASSERT_TRUE(peer.WaitForFrames(101, 103, 1, 60000));
    ASSERT_TRUE(peer.WaitForFrames(101, 3, 2, 60000));
    ASSERT_TRUE(host.Finish());
    EXPECT_EQ(host.ExitCode(), 0u) << host.Output();

    EXPECT_EQ(host.Value("registered"), "1") << host.Output();
    // Set while registered: ignored.
    EXPECT_EQ(host.Value("target"), "10");
    EXPECT_EQ(host.Value("option"), "223");
    EXPECT_EQ(host.Value("later_registered"), "1");

    // The registration of the session carries no logger: the first logger
    // is announced afterwards, like every later one.
    const std::vector<ServerPeer::Received> vecRegistrations = peer.FramesOf(101, 1);
    ASSERT_EQ(vecRegistrations.size(), 1u);
    const Node& registration = vecRegistrations[0].message.body;
    ASSERT_TRUE(registration.Is(SECS_LIST, 4)) << Describe(registration);
    EXPECT_TRUE(registration.children[3].Is(SECS_LIST, 0));
    const std::wstring strModulePath = registration.children[1].Text();
    const std::wstring strProgram = L"server_host_" + Wide(OSTREL_VARIANT_NAME) + L".exe";
    ASSERT_GE(strModulePath.size(), strProgram.size());
    EXPECT_EQ(strModulePath.substr(strModulePath.size() - strProgram.size()), strProgram);
    EXPECT_EQ(AnnouncedNames(peer), (std::vector<std::wstring>{L"Host.First", L"Host.Later"}));

    // The record carries the time LogStackW returned, and the process that
    // registered.
    const Node record = peer.FramesOf(101, 103)[0].message.body;
    ASSERT_TRUE(record.Is(SECS_LIST, 3) && record.children[0].Is(SECS_LIST, 5)) << Describe(record);
    const std::vector<uint32_t> fixed = record.children[0].children[1].U4();
    ASSERT_EQ(fixed.size(), 7u);
    EXPECT_EQ(static_cast<unsigned long long>(fixed[0]) << 32 | fixed[1], Number(host.Value("time")));
    EXPECT_EQ(fixed[3], registration.children[0].U4()[9]);
    EXPECT_EQ(record.children[0].children[2].Text(), L"Host.First");
}

TEST(ServerProcess, RecordsCarryTheHostsLastErrorAndTheWritersLeaveIt)
{
    ServerPeer peer;
    ASSERT_TRUE(peer.IsListening());
    peer.SetHandler(ServerPeer::AnswerRegistration());
    RunningChild host;
    ASSERT_TRUE(host.Start(HostCommand(L"lasterror", peer, 10, host.ExitEventName())));
    // Ids 2, 6 and 8 are narrow records, the rest wide.
    ASSERT_TRUE(peer.WaitForFrames(101, 103, 6, 60000)) << host.Output();
    ASSERT_TRUE(peer.WaitForFrames(101, 101, 3, 60000)) << host.Output();
    ASSERT_TRUE(host.Finish());
    EXPECT_EQ(host.ExitCode(), 0u) << host.Output();
    ASSERT_EQ(host.Value("registered"), "1") << host.Output();

    std::vector<ServerPeer::Received> vecRecords = peer.FramesOf(101, 103);
    const std::vector<ServerPeer::Received> vecNarrow = peer.FramesOf(101, 101);
    vecRecords.insert(vecRecords.end(), vecNarrow.begin(), vecNarrow.end());
    ASSERT_EQ(vecRecords.size(), 9u);
    for (const ServerPeer::Received& received : vecRecords)
    {
        const Node& body = received.message.body;
        ASSERT_TRUE(body.Is(SECS_LIST, 3) && body.children[0].Is(SECS_LIST, 5) && body.children[1].Is(SECS_LIST, 6))
            << Describe(body);
        const uint32_t nId = body.children[1].children[0].U4()[0];
        SCOPED_TRACE(nId);
        // A pending operation (997) goes out as no error.
        EXPECT_EQ(body.children[0].children[1].U4()[5], nId == 9 ? 0u : 100 + nId);
        EXPECT_EQ(host.Value("after" + std::to_string(nId)), std::to_string(nId == 9 ? 997u : 100 + nId));
    }
}

TEST(ServerProcess, WithoutAServerTheFirstLoggerIsBuiltAtOnce)
{
    // No log server publishes itself on this machine: no attempt is made.
    // The bound only has to tell "at once" from the registration's waits of
    // 2 and 5 seconds.
    const testsupport::ChildResult result = testsupport::RunChildProcess(
        L"\"" + testsupport::ProgramPath(L"server_host") + L"\" first - 0 10");
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.dwExitCode, 0u) << result.strOutput;
    EXPECT_NE(result.strOutput.find("registered=0"), std::string::npos) << result.strOutput;
    const size_t nAt = result.strOutput.find("constructed_ms=");
    ASSERT_NE(nAt, std::string::npos);
    EXPECT_LT(Number(result.strOutput.substr(nAt + 15)), 1900u) << result.strOutput;
    // Settings are the host's to change while unregistered.
    EXPECT_NE(result.strOutput.find("target=1 option=1"), std::string::npos) << result.strOutput;
}

TEST(ServerProcess, ServerThatNeverAnswersHoldsTheFirstLoggerForTheReplyWaitOnly)
{
    ServerPeer peer;
    ASSERT_TRUE(peer.IsListening());
    RunningChild host;
    // With an interval of 1 s, any retry would come soon.
    ASSERT_TRUE(host.Start(HostCommand(L"first", peer, 1, host.ExitEventName())));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("later_registered").empty(); }, 60000));
    EXPECT_EQ(host.Value("registered"), "0");
    EXPECT_GE(Number(host.Value("constructed_ms")), 4900u);
    EXPECT_TRUE(peer.WaitForDisconnect());
    Sleep(3000);
    EXPECT_EQ(peer.ConnectionCount(), 1u);
    ASSERT_TRUE(host.Finish());
    EXPECT_EQ(peer.FramesOf(101, 1).size(), 1u);
}

TEST(ServerProcess, ThreadsThatUseTheLibraryFirstAllWaitForTheRegistration)
{
    ServerPeer peer;
    ASSERT_TRUE(peer.IsListening());
    // A slow reply: every thread must still find the process registered.
    peer.SetHandler([](ServerPeer& server, const ServerPeer::Received& received) {
        if (received.message.Function() == 1)
        {
            Sleep(500);
            server.Send(ServerPeer::RegistrationReply(received.message.nSystemBytes));
        }
    });
    const testsupport::ChildResult result = testsupport::RunChildProcess(HostCommand(L"threads", peer, 10));
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.dwExitCode, 0u);
    EXPECT_NE(result.strOutput.find("registered_threads=8"), std::string::npos) << result.strOutput;
    EXPECT_EQ(peer.FramesOf(101, 1).size(), 1u);
}

TEST(ServerProcess, LoadAndFreeCyclesKeepTheModuleLoadedAndLeaveNoHandlesBehind)
{
    ServerPeer peer;
    ASSERT_TRUE(peer.IsListening());
    peer.SetHandler(ServerPeer::AnswerRegistration());
    const int nCycles = 20;
    RunningChild host;
    const std::wstring strDll = testsupport::OwnDirectory() + Wide(OSTREL_VARIANT_NAME) + L".dll";
    ASSERT_TRUE(host.Start(L"\"" + testsupport::ProgramPath(L"unload_host") + L"\" \"" + strDll + L"\" 127.0.0.2 " +
                           std::to_wstring(peer.Port()) + L" " + std::to_wstring(nCycles) + L" " +
                           Wide(host.ExitEventName())));
    ASSERT_TRUE(peer.WaitForFrames(101, 103, nCycles, 120000)) << host.Output();
    // The process ends within the bound, with the library pinned.
    ASSERT_TRUE(host.Finish(60000)) << host.Output();
    EXPECT_EQ(host.ExitCode(), 0u) << host.Output();
    EXPECT_EQ(host.Value("cycles"), std::to_string(nCycles));
    EXPECT_EQ(host.Value("still_mapped"), "1");
    EXPECT_EQ(host.Value("handles_last"), host.Value("handles_first")) << host.Output();
    // One session for all cycles: one registration, and every record.
    EXPECT_EQ(peer.FramesOf(101, 1).size(), 1u);
    EXPECT_EQ(peer.ConnectionCount(), 1u);
    std::vector<int> cycles;
    for (const ServerPeer::Received& received : peer.FramesOf(101, 103))
        cycles.push_back(static_cast<int>(received.message.body.children[1].children[0].U4()[0]));
    ASSERT_EQ(cycles.size(), static_cast<size_t>(nCycles));
    for (int i = 0; i < nCycles; ++i)
        EXPECT_EQ(cycles[i], i + 1);
}
}
