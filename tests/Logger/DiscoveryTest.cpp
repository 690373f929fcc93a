// Finding a log server on this machine through its named objects, which the
// test creates itself around a log-server peer on 127.0.0.1. The objects
// are seen by every process of the Wine session, so these tests run alone.
#include "ServerPeer.h"

#include "RunningChild.h"
#include "StandInLog.h"

#include "support/ChildProcess.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

using namespace loggertest;

namespace
{
// The mutex that tells that a server runs and the mapping with its port.
class PublishedServer
{
public:
    explicit PublishedServer(int32_t nPort)
    {
        m_hMutex = CreateMutexA(NULL, FALSE, "QLOGSERVEREXISTCHECK_");
        m_hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(int32_t),
                                        "QLOGSERVERPORTNUMBER_");
        void* pView = m_hMapping != NULL ? MapViewOfFile(m_hMapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : NULL;
        if (pView != NULL)
        {
            memcpy(pView, &nPort, sizeof(nPort));
            UnmapViewOfFile(pView);
        }
    }
    ~PublishedServer()
    {
        if (m_hMapping != NULL)
            CloseHandle(m_hMapping);
        if (m_hMutex != NULL)
            CloseHandle(m_hMutex);
    }
    PublishedServer(const PublishedServer&) = delete;
    PublishedServer& operator=(const PublishedServer&) = delete;

    bool IsPublished() const { return m_hMutex != NULL && m_hMapping != NULL; }
    HANDLE Mutex() const { return m_hMutex; }

private:
    HANDLE m_hMutex;
    HANDLE m_hMapping;
};

std::wstring Wide(const std::string& strText)
{
    return std::wstring(strText.begin(), strText.end());
}

// server_host first ADDRESS PORT 1 EXIT_EVENT
std::wstring FirstLogger(const std::wstring& strAddress, int nPort, const RunningChild& child)
{
    return L"\"" + testsupport::ProgramPath(L"server_host") + L"\" first " + strAddress + L" " +
           std::to_wstring(nPort) + L" 1 " + Wide(child.ExitEventName());
}

// The first of this machine's own IPv4 addresses, as the library finds
// them, or "".
std::string OwnAddress()
{
    WSADATA wsaData;
    WSAStartup(0x0202, &wsaData);
    char szHost[128] = "";
    std::string strAddress;
    if (gethostname(szHost, sizeof(szHost)) == 0)
    {
        hostent* pHost = gethostbyname(szHost);
        if (pHost != NULL && pHost->h_addr_list[0] != NULL)
        {
            in_addr address;
            memcpy(&address, pHost->h_addr_list[0], sizeof(address));
            strAddress = inet_ntoa(address);
        }
    }
    WSACleanup();
    return strAddress;
}

class Discovery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_peer.IsListening());
        m_peer.SetHandler(ServerPeer::AnswerRegistration());
    }

    ServerPeer m_peer{"127.0.0.1"};
};

TEST_F(Discovery, ServerPublishedThroughTheNamedObjectsIsFoundAndRegisteredWith)
{
    PublishedServer published(m_peer.Port());
    ASSERT_TRUE(published.IsPublished());
    RunningChild host;
    ASSERT_TRUE(host.Start(FirstLogger(L"-", 0, host)));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("later_registered").empty(); }, 60000));
    EXPECT_EQ(host.Value("registered"), "1") << host.Output();
    ASSERT_TRUE(host.Finish());
    EXPECT_EQ(m_peer.FramesOf(101, 1).size(), 1u);
}

TEST_F(Discovery, OwnAddressIsReachedThroughTheNamedObjectsWhateverThePort)
{
    const std::string strOwn = OwnAddress();
    ASSERT_FALSE(strOwn.empty());
    PublishedServer published(m_peer.Port());
    RunningChild host;
    // Port 9 is nobody's: only the port the mapping holds reaches the peer.
    ASSERT_TRUE(host.Start(FirstLogger(Wide(strOwn), 9, host)));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("later_registered").empty(); }, 60000));
    EXPECT_EQ(host.Value("registered"), "1") << host.Output();
    ASSERT_TRUE(host.Finish());
}

TEST_F(Discovery, MappingThatHoldsPortZeroCountsAsNoServer)
{
    PublishedServer published(0);
    RunningChild host;
    ASSERT_TRUE(host.Start(FirstLogger(L"-", 0, host)));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("later_registered").empty(); }, 60000));
    EXPECT_EQ(host.Value("registered"), "0");
    // The connection thread looks again every second and still finds none.
    Sleep(2500);
    EXPECT_EQ(m_peer.ConnectionCount(), 0u);
    ASSERT_TRUE(host.Finish());
}

TEST_F(Discovery, MutexHeldElsewhereDelaysTheDiscoveryUntilItIsFree)
{
    PublishedServer published(m_peer.Port());
    // Held while the first logger is built: that attempt finds nothing.
    ASSERT_EQ(WaitForSingleObject(published.Mutex(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    RunningChild host;
    ASSERT_TRUE(host.Start(FirstLogger(L"-", 0, host)));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("later_registered").empty(); }, 60000));
    EXPECT_EQ(host.Value("registered"), "0");
    EXPECT_EQ(m_peer.ConnectionCount(), 0u);
    ReleaseMutex(published.Mutex());
    // The connection thread finds the server at a later attempt.
    EXPECT_TRUE(m_peer.WaitForFrames(101, 1, 1, 60000));
    ASSERT_TRUE(host.Finish());
}

DWORD WINAPI TakeAndAbandon(LPVOID)
{
    HANDLE hMutex = OpenMutexA(SYNCHRONIZE, FALSE, "QLOGSERVEREXISTCHECK_");
    if (hMutex != NULL)
    {
        WaitForSingleObject(hMutex, 0);
        CloseHandle(hMutex);
    }
    // Ends holding it.
    return 0;
}

TEST_F(Discovery, AbandonedMutexIsReleasedAgainSoThatLaterAttemptsFindTheServer)
{
    PublishedServer published(m_peer.Port());
    HANDLE hThread = CreateThread(NULL, 0, TakeAndAbandon, NULL, 0, NULL);
    ASSERT_NE(hThread, static_cast<HANDLE>(NULL));
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
    // The first attempt takes over the abandoned mutex and trusts nothing it
    // guarded; had it kept the mutex, no later attempt could ever take it.
    RunningChild host;
    ASSERT_TRUE(host.Start(FirstLogger(L"-", 0, host)));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("later_registered").empty(); }, 60000));
    EXPECT_EQ(host.Value("registered"), "0");
    EXPECT_TRUE(m_peer.WaitForFrames(101, 1, 1, 60000));
    // And the server itself can take it again.
    EXPECT_EQ(WaitForSingleObject(published.Mutex(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    ReleaseMutex(published.Mutex());
    ASSERT_TRUE(host.Finish());
}

// The stand-in publishes itself the way a log server does.
TEST(DiscoveryOfTheStandIn, HostFindsTheStandInThroughItsNamedObjects)
{
    StandIn standIn;
    ASSERT_TRUE(standIn.Start(L""));
    RunningChild host;
    ASSERT_TRUE(host.Start(FirstLogger(L"-", 0, host)));
    ASSERT_TRUE(standIn.WaitForLines("record", 1)) << standIn.Text();
    ASSERT_TRUE(host.Finish());
    EXPECT_EQ(host.Value("registered"), "1");
    EXPECT_EQ(standIn.LinesWith("registration").size(), 1u);
}

TEST(DiscoveryOfTheStandIn, PortZeroInTheMappingMeansNoServer)
{
    StandIn standIn;
    ASSERT_TRUE(standIn.Start(L"--publish-port 0"));
    RunningChild host;
    ASSERT_TRUE(host.Start(FirstLogger(L"-", 0, host)));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("later_registered").empty(); }, 60000));
    EXPECT_EQ(host.Value("registered"), "0");
    Sleep(2500);
    ASSERT_TRUE(host.Finish());
    EXPECT_TRUE(standIn.LinesWith("connect").empty()) << standIn.Text();
}
}
