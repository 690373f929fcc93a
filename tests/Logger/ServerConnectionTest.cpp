// The logger session's connection to a log-server peer: the first
// registration, the connection thread's attempts, a lost connection, and
// ending the connection thread whatever phase an attempt is in.
#include "SessionOnPeer.h"

#include "support/ClosedPort.h"
#include "support/RecordProbe.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace OstrelLog;
using namespace loggertest;

namespace
{
class ServerConnection : public SessionOnPeer
{
protected:
    // The registrations the peer received on one connection.
    std::vector<Message> RegistrationsOn(size_t nConnection)
    {
        std::vector<Message> vecMessages;
        for (const ServerPeer::Received& received : m_peer.FramesOf(101, 1))
            if (received.nConnection == nConnection)
                vecMessages.push_back(received.message);
        return vecMessages;
    }

    // The entry names a registration carries.
    static std::vector<std::wstring> EntryNames(const Message& registration)
    {
        std::vector<std::wstring> names;
        if (registration.body.children.size() == 4)
            for (const Node& entry : registration.body.children[3].children)
                if (entry.children.size() == 2)
                    names.push_back(entry.children[0].Text());
        return names;
    }
};

ULONGLONG Now()
{
    return GetTickCount64();
}

TEST_F(ServerConnection, LostConnectionClearsRegisteredAndRegistersAgainWithEveryStoredEntry)
{
    m_peer.SetHandler([](ServerPeer& peer, const ServerPeer::Received& received) {
        if (received.message.Function() != 1)
            return;
        // The second registration is answered with new settings for a name
        // that has an entry.
        std::vector<Bytes> entries;
        if (received.nConnection == 2)
            entries.push_back(item::Entry(L"Live", Values(4)));
        peer.Send(ServerPeer::RegistrationReply(received.message.nSystemBytes, entries));
    });
    Build();
    ASSERT_TRUE(Session()->registered);
    LiveLogger live(Session(), L"Live");
    {
        LiveLogger gone(Session(), L"Gone");
    }
    ASSERT_TRUE(m_peer.Send(MakeFrame(101, 51, false, 9, item::List({item::Entry(L"Future", Values(3))}))));
    Settle();

    m_peer.Drop();
    EXPECT_TRUE(WaitForRegistered(false));
    // reconnectInterval is 1 s; the bound is generous.
    ASSERT_TRUE(m_peer.WaitForConnectionCount(2));
    ASSERT_TRUE(WaitForRegistered(true));
    const std::vector<Message> vecRegistrations = RegistrationsOn(2);
    ASSERT_EQ(vecRegistrations.size(), 1u);
    EXPECT_EQ(EntryNames(vecRegistrations[0]), (std::vector<std::wstring>{L"Live", L"Gone", L"Future"}))
        << Describe(vecRegistrations[0].body);
    // The reply updated the stored settings; the live logger keeps its own
    // until it is added again.
    std::vector<uint32_t> values;
    ASSERT_TRUE(StoredValues(L"Live", &values));
    EXPECT_EQ(values, Values(4));
    EXPECT_EQ(live.Values(), DefaultValues());
}

TEST_F(ServerConnection, ServerThatNeverAnswersTheRegistrationIsLeftAfterTheReplyWait)
{
    // The peer accepts and reads but never answers.
    OstrelLog::reconnectInterval = 0;
    const ULONGLONG ullStart = Now();
    Build();
    const ULONGLONG ullElapsed = Now() - ullStart;
    EXPECT_FALSE(Session()->registered);
    // The host waited for the reply, 5 s, and not for ever.
    EXPECT_GE(ullElapsed, 4900u);
    EXPECT_LT(ullElapsed, 60000u);
    EXPECT_TRUE(m_peer.WaitForDisconnect());
    // No connection thread follows a failed first registration: nothing
    // comes back, although retries would follow each other without pause.
    Sleep(3000);
    EXPECT_EQ(m_peer.ConnectionCount(), 1u);
    EXPECT_EQ(m_peer.FramesOf(101, 1).size(), 1u);
}

TEST_F(ServerConnection, WithoutAServerTheConnectionThreadLooksAgainAtTheConfiguredAddress)
{
    // Held for the whole test: a port a listener merely gave up could be
    // taken by a test running beside this one, whose peer would then answer.
    testsupport::ClosedPort closed;
    ASSERT_TRUE(closed.IsHeld());
    OstrelLog::serverPort = static_cast<uint32_t>(closed.Port());
    m_peer.SetHandler(ServerPeer::AnswerRegistration());
    Build();
    EXPECT_FALSE(Session()->registered);
    EXPECT_FALSE(Session()->firstConnectPending);
    EXPECT_EQ(m_peer.ConnectionCount(), 0u);
    // The address is read again at each attempt.
    OstrelLog::serverPort = static_cast<uint32_t>(m_peer.Port());
    EXPECT_TRUE(WaitForRegistered(true));
    EXPECT_EQ(m_peer.FramesOf(101, 1).size(), 1u);
}

TEST_F(ServerConnection, WithoutAutomaticConnectionNothingIsRetried)
{
    OstrelLog::autoConnection = false;
    m_peer.SetHandler(ServerPeer::AnswerRegistration());
    Build();
    ASSERT_TRUE(Session()->registered);
    m_peer.Drop();
    EXPECT_TRUE(WaitForRegistered(false));
    Sleep(3000);
    EXPECT_EQ(m_peer.ConnectionCount(), 1u);
    EXPECT_EQ(Session()->connectionThread, static_cast<HANDLE>(NULL));
}

TEST_F(ServerConnection, IntervalZeroRetriesWithoutPause)
{
    // The first three connections are reset as they come; with the default
    // interval of 10 s the fourth could not come within the bound.
    OstrelLog::reconnectInterval = 0;
    m_peer.SetAcceptFilter([](size_t nConnection) { return nConnection > 3; });
    m_peer.SetHandler(ServerPeer::AnswerRegistration());
    Build();
    EXPECT_TRUE(WaitForRegistered(true, 25000));
    EXPECT_GE(m_peer.ConnectionCount(), 4u);
}

// A phase of a connection attempt in which the peer drops the connection:
// whatever it is, the session registers again on the next connection and can
// be destroyed at any time.
struct DropCase
{
    const char* pszName;
    // Whether the peer drops connection nConnection when it is accepted.
    std::function<bool(size_t nConnection)> dropAtAccept;
    // What the peer does with a registration on connection nConnection.
    std::function<void(ServerPeer& peer, const ServerPeer::Received& received)> onRegistration;
    // The connection that stays registered in the end.
    size_t nFinalConnection;
};

void Answer(ServerPeer& peer, const ServerPeer::Received& received)
{
    peer.Send(ServerPeer::RegistrationReply(received.message.nSystemBytes));
}

void AnswerBadly(ServerPeer& peer, const ServerPeer::Received& received)
{
    // A reply with an entry of 14 values signals nothing.
    peer.Send(ServerPeer::RegistrationReply(
        received.message.nSystemBytes,
        {item::List({item::Text(L"Bad"), item::U4(std::vector<uint32_t>(14, 0))})}));
}

TEST_F(ServerConnection, DropInAnyPhaseOfAnAttemptLeadsToANewRegistration)
{
    const DropCase aCases[] = {
        {"reset as it is accepted, during the first registration", [](size_t n) { return n == 1; },
         [](ServerPeer& peer, const ServerPeer::Received& received) { Answer(peer, received); }, 2},
        {"dropped on the first registration before the reply", [](size_t) { return false; },
         [](ServerPeer& peer, const ServerPeer::Received& received) {
             if (received.nConnection == 1)
                 peer.Drop();
             else
                 Answer(peer, received);
         },
         2},
        {"reset as it is accepted, during the thread's attempt", [](size_t n) { return n == 2; },
         [](ServerPeer& peer, const ServerPeer::Received& received) {
             Answer(peer, received);
             if (received.nConnection == 1)
                 peer.Drop();
         },
         3},
        {"dropped on the thread's registration before the reply", [](size_t) { return false; },
         [](ServerPeer& peer, const ServerPeer::Received& received) {
             if (received.nConnection == 2)
                 peer.Drop();
             else
                 Answer(peer, received);
             if (received.nConnection == 1)
                 peer.Drop();
         },
         3},
        {"dropped right after the thread's registration was answered", [](size_t) { return false; },
         [](ServerPeer& peer, const ServerPeer::Received& received) {
             Answer(peer, received);
             if (received.nConnection <= 2)
                 peer.Drop();
         },
         3},
        {"a reply that does not read through, then the connection kept",
         [](size_t) { return false; },
         [](ServerPeer& peer, const ServerPeer::Received& received) {
             if (received.nConnection == 2)
                 AnswerBadly(peer, received);
             else
                 Answer(peer, received);
             if (received.nConnection == 1)
                 peer.Drop();
         },
         3},
        {"dropped after a reply that does not read through", [](size_t) { return false; },
         [](ServerPeer& peer, const ServerPeer::Received& received) {
             if (received.nConnection == 2)
             {
                 AnswerBadly(peer, received);
                 peer.Drop();
             }
             else
             {
                 Answer(peer, received);
                 if (received.nConnection == 1)
                     peer.Drop();
             }
         },
         3},
    };
    for (const DropCase& dropCase : aCases)
    {
        SCOPED_TRACE(dropCase.pszName);
        // A fresh peer for each phase, so that connections count from 1.
        ServerPeer peer;
        OstrelLog::serverPort = static_cast<uint32_t>(peer.Port());
        OstrelLog::reconnectInterval = 0;
        peer.SetAcceptFilter([&dropCase](size_t nConnection) { return !dropCase.dropAtAccept(nConnection); });
        peer.SetHandler([&dropCase](ServerPeer& server, const ServerPeer::Received& received) {
            if (received.message.Function() == 1)
                dropCase.onRegistration(server, received);
        });
        Build();
        // Registered on the connection that the peer keeps: the case's last
        // one, or a later one when a registration's reply wait ran out on a
        // loaded machine and cost one more connection.
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                return Session()->registered.load() && peer.IsConnected() &&
                       peer.ConnectionCount() >= dropCase.nFinalConnection;
            },
            30000))
            << "connections " << peer.ConnectionCount() << ", registered " << Session()->registered.load();
        Destroy();
        ASSERT_FALSE(HasFatalFailure());
    }
}

// The destructor while the connection is in one phase or another: it must
// end the connection thread and return.
TEST_F(ServerConnection, DestructorEndsTheConnectionThreadInAnyPhase)
{
    struct StopCase
    {
        const char* pszName;
        std::function<void(ServerPeer& peer, CLoggerSession* pSession)> reachPhase;
    };
    const StopCase aCases[] = {
        {"waiting out a long interval",
         [](ServerPeer& peer, CLoggerSession*) {
             OstrelLog::reconnectInterval = 3600;
             peer.Drop();
             Sleep(200);
         }},
        {"waiting for a registration reply that never comes, the interval long afterwards",
         [](ServerPeer& peer, CLoggerSession*) {
             OstrelLog::reconnectInterval = 0;
             peer.Drop();
             ASSERT_TRUE(peer.WaitForConnectionCount(2));
             ASSERT_TRUE(peer.WaitForFrames(101, 1, 2));
             // After the failed attempt, the thread would wait this long:
             // only a stop that the reset did not swallow ends it.
             OstrelLog::reconnectInterval = 3600;
         }},
        {"while the lost connection starts a new thread", [](ServerPeer& peer, CLoggerSession*) { peer.Drop(); }},
        {"while attempts follow each other without pause",
         [](ServerPeer& peer, CLoggerSession*) {
             OstrelLog::reconnectInterval = 0;
             peer.SetAcceptFilter([](size_t) { return false; });
             peer.Drop();
             ASSERT_TRUE(peer.WaitForConnectionCount(4));
         }},
    };
    for (const StopCase& stopCase : aCases)
    {
        SCOPED_TRACE(stopCase.pszName);
        ServerPeer peer;
        OstrelLog::serverPort = static_cast<uint32_t>(peer.Port());
        OstrelLog::reconnectInterval = 1;
        // Only the first registration is answered.
        peer.SetHandler([](ServerPeer& server, const ServerPeer::Received& received) {
            if (received.message.Function() == 1 && received.nConnection == 1)
                Answer(server, received);
        });
        Build();
        ASSERT_TRUE(Session()->registered);
        stopCase.reachPhase(peer, Session());
        ASSERT_FALSE(HasFatalFailure());
        Destroy();
        ASSERT_FALSE(HasFatalFailure());
    }
}

TEST_F(ServerConnection, TheSessionsDiagnosticLoggerAlsoWritesToTheConsoleWhileTheSessionLives)
{
    m_peer.SetHandler([](ServerPeer& peer, const ServerPeer::Received& received) {
        if (received.message.Function() == 1)
            Answer(peer, received);
    });
    Build();
    testsupport::Settings expected = testsupport::DefaultSettings();
    expected.loggingTarget = 0x0B;  // the default debugger and server, and the console
    {
        testsupport::RecordProbe probe(L"OstrelLogLog_");
        EXPECT_EQ(expected, probe.Current());
    }
    Destroy();
    testsupport::RecordProbe probe(L"OstrelLogLog_");
    EXPECT_EQ(testsupport::DefaultSettings(), probe.Current()) << "the session's logger outlived it";
}

TEST_F(ServerConnection, FirstRegistrationLostWithoutAutomaticConnectionLeavesTheSessionClosed)
{
    // The loss makes the first registration's generation an old one, and
    // with automatic connection off no thread takes the connection over:
    // the failed registration must close it itself.
    OstrelLog::autoConnection = false;
    m_peer.SetHandler([](ServerPeer& peer, const ServerPeer::Received& received) {
        if (received.message.Function() == 1)
            peer.Drop();
    });
    Build();
    EXPECT_FALSE(Session()->registered);
    EXPECT_FALSE(Session()->IsOpenInActiveMode()) << "a dead connection left open for the life of the process";
    EXPECT_EQ(Session()->connectionThread, static_cast<HANDLE>(NULL));
    // A server-target record is not even laid out.
    LoggerEnableState state;
    state.loggingTarget = LOGGING_TARGET_SERVER;
    EXPECT_FALSE(Session()->DecideTargets(&state).writes);
    EXPECT_EQ(m_peer.ConnectionCount(), 1u);
}

// The names that S101F3 announced on one connection, in order.
std::vector<std::wstring> AnnouncedOn(const ServerPeer& peer, size_t nConnection)
{
    std::vector<std::wstring> names;
    for (const ServerPeer::Received& received : peer.FramesOf(101, 3))
        if (received.nConnection == nConnection && received.message.body.Is(SECS_LIST, 1) &&
            received.message.body.children[0].Is(SECS_LIST, 2))
            names.push_back(received.message.body.children[0].children[0].Text());
    return names;
}

TEST_F(ServerConnection, LoggersAddedWhileTheThreadRegistersAreAnnouncedOnceItIsAnswered)
{
    // On the second connection the peer holds the reply back until loggers
    // have come after the thread's snapshot: one that lives on, one already
    // gone again, and one of a name the registration carries.
    std::unique_ptr<LiveLogger> pNewcomer;
    m_peer.SetHandler([&](ServerPeer& peer, const ServerPeer::Received& received) {
        if (received.message.Function() != 1)
            return;
        if (received.nConnection == 2)
        {
            pNewcomer.reset(new LiveLogger(Session(), L"Newcomer"));
            LiveLogger passing(Session(), L"Passing");
            LiveLogger again(Session(), L"Early");
        }
        Answer(peer, received);
    });
    Build();
    ASSERT_TRUE(Session()->registered);
    {
        LiveLogger early(Session(), L"Early");
    }
    ASSERT_TRUE(m_peer.WaitForFrames(101, 3, 1));

    m_peer.Drop();
    ASSERT_TRUE(m_peer.WaitForConnectionCount(2));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return AnnouncedOn(m_peer, 2).size() >= 2; }, 20000))
        << "announced on the new connection: " << AnnouncedOn(m_peer, 2).size();
    EXPECT_TRUE(WaitForRegistered(true));
    // Nothing more follows.
    Settle();
    EXPECT_EQ(AnnouncedOn(m_peer, 2), (std::vector<std::wstring>{L"Newcomer", L"Passing"}));
    const std::vector<Message> vecRegistrations = RegistrationsOn(2);
    ASSERT_EQ(vecRegistrations.size(), 1u);
    EXPECT_EQ(EntryNames(vecRegistrations[0]), std::vector<std::wstring>{L"Early"});
    // After the reply, in the order the peer received them.
    const std::vector<ServerPeer::Received> vecFrames = m_peer.Frames();
    size_t nRegistration = vecFrames.size();
    size_t nFirstAnnouncement = vecFrames.size();
    for (size_t i = 0; i < vecFrames.size(); ++i)
    {
        if (vecFrames[i].nConnection != 2)
            continue;
        if (vecFrames[i].message.Function() == 1 && nRegistration == vecFrames.size())
            nRegistration = i;
        if (vecFrames[i].message.Function() == 3 && nFirstAnnouncement == vecFrames.size())
            nFirstAnnouncement = i;
    }
    EXPECT_LT(nRegistration, nFirstAnnouncement);
    m_peer.SetHandler(ServerPeer::Handler());
    pNewcomer.reset();
}

TEST_F(ServerConnection, AddressSetWhileAnotherThreadReadsItIsAlwaysReadWhole)
{
    // Two addresses too long to live inside the string object, of different
    // lengths: a copy taken while an assignment runs would mix them.
    const std::string strShort(40, 's');
    const std::string strLong(160, 'l');
    const int kSets = 100000;
    std::atomic<bool> bDone(false);
    std::atomic<int> nTorn(0);
    std::atomic<int> nReads(0);
    std::thread reader([&] {
        while (!bDone.load())
        {
            const std::string strCopy = OstrelLog::serverAddress;
            if (strCopy != strShort && strCopy != strLong && strCopy != "127.0.0.2")
                ++nTorn;
            ++nReads;
        }
    });
    // Whatever the scheduler does, the reader is under way before the sets.
    while (nReads.load() == 0)
        Sleep(0);
    for (int i = 0; i < kSets; ++i)
    {
        SetOLogServerAddressA(strShort.c_str(), 6000);
        SetOLogServerAddressW(std::wstring(strLong.begin(), strLong.end()).c_str(), 6001);
    }
    bDone = true;
    reader.join();
    EXPECT_EQ(nTorn.load(), 0) << "of " << nReads.load() << " reads";
    EXPECT_EQ(std::string(OstrelLog::serverAddress), strLong);
    EXPECT_EQ(OstrelLog::serverPort, 6001u);
}

TEST_F(ServerConnection, AddressSetLateTakesEffectAtTheConnectionThreadsNextSearch)
{
    testsupport::ClosedPort closed;
    ASSERT_TRUE(closed.IsHeld());
    OstrelLog::serverAddress = "127.0.0.3";
    OstrelLog::serverPort = static_cast<uint32_t>(closed.Port());
    OstrelLog::reconnectInterval = 0;
    m_peer.SetHandler(ServerPeer::AnswerRegistration());
    Build();
    EXPECT_FALSE(Session()->registered);
    // The connection thread searches without pause meanwhile, reading the
    // address at each attempt.
    for (int i = 0; i < 2000; ++i)
    {
        SetOLogServerAddressA("127.0.0.2", static_cast<unsigned short>(closed.Port()));
        SetOLogServerAddressW(L"127.0.0.3", static_cast<unsigned short>(closed.Port()));
    }
    EXPECT_EQ(m_peer.ConnectionCount(), 0u);
    SetOLogServerAddressW(L"127.0.0.2", static_cast<unsigned short>(m_peer.Port()));
    EXPECT_TRUE(WaitForRegistered(true));
    EXPECT_EQ(m_peer.FramesOf(101, 1).size(), 1u);
}
}
