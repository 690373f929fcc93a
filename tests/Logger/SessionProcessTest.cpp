// The logger session in processes of their own: the host's identity with a
// real version resource, and the first use from several threads at once.
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
testsupport::ChildResult RunSessionHost(const std::wstring& strProgram, const wchar_t* pszScenario)
{
    return testsupport::RunChildProcess(L"\"" + strProgram + L"\" " + pszScenario);
}

TEST(SessionProcess, IdentityCarriesTheExecutablesVersionAndName)
{
    const testsupport::ChildResult result = RunSessionHost(testsupport::ProgramPath(L"session_host"), L"identity");
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.dwExitCode, 0u);
    EXPECT_EQ(result.strOutput,
              "applicationName=session_host_" OSTREL_VARIANT_NAME "\r\n"
              "exeVersion=00030001 0004009F 00020007 00010008 sig=FEEF04BD\r\n"
              "libraryVersion=01000000 00000000 01000000 00000000 sig=00000000\r\n"
              "processIdMatches=1\r\n");
}

TEST(SessionProcess, HostingProcessSuffixIsCutFromTheApplicationName)
{
    wchar_t szTemp[MAX_PATH];
    GetTempPathW(MAX_PATH, szTemp);
    const std::wstring strDirectory = std::wstring(szTemp) + L"ostrel-vshost-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(strDirectory.c_str(), NULL));
    const std::wstring strCopy = strDirectory + L"\\Tool.vshost.exe";
    ASSERT_TRUE(CopyFileW(testsupport::ProgramPath(L"session_host").c_str(), strCopy.c_str(), FALSE));

    const testsupport::ChildResult result = RunSessionHost(strCopy, L"identity");
    DeleteFileW(strCopy.c_str());
    RemoveDirectoryW(strDirectory.c_str());
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.strOutput.substr(0, result.strOutput.find('\r')), "applicationName=Tool");
}

TEST(SessionProcess, EveryMemberWorksThroughTheDllAndTheProcessEndsCleanly)
{
    // The host checks each result itself and exits with the number of the
    // first failed check; the global loggers and the session then go at exit.
    const testsupport::ChildResult result = RunSessionHost(testsupport::ProgramPath(L"logger_host"), L"api");
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.dwExitCode, 0u) << result.strOutput;
}

TEST(SessionProcess, ConcurrentFirstUseBuildsOneSessionAndOneOfEachGlobalLogger)
{
    const testsupport::ChildResult result = RunSessionHost(testsupport::ProgramPath(L"session_host"), L"threads");
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.dwExitCode, 0u);
    // Every thread saw the one session ready; the two global loggers bear the
    // application name, and the eight own loggers share one entry.
    EXPECT_EQ(result.strOutput,
              "same=1 ready=1 distinctGlobals=1 applicationLoggers=2 threadLoggers=8 entries=2\r\n");
}
}
