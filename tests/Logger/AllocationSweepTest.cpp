// Allocations that fail, one after the other, in the log-server connection
// of a session built by the test against a log-server peer: the 1st, 2nd, ...
// allocation of a scenario fails until the scenario runs with no failure.
// After each run: no exception has left the call, another thread's record
// and the session's Close return, the peer's stream is in step (every frame
// it read parses), and a later record arrives. The allocations counted are
// those of the thread that makes the call, or, for the server's requests, of
// the library's own threads (the connection's worker), while the test's and
// the peer's threads go on allocating.
#include "RegistryCheck.h"
#include "SessionOnPeer.h"

#include "HSMS/MessageStore.h"
#include "HSMS/NetworkSessionClient.h"
#include "Socket/qSocket.h"

#include "support/AllocationCount.h"
#include "support/AssertionRecorder.h"
#include "support/ProcessResources.h"
#include "support/TestNames.h"


#include <algorithm>
#include <functional>
#include <ostream>
#include <new>
#include <string>
#include <vector>

using namespace OstrelLog;
using namespace loggertest;

namespace
{
// A sweep that gets this far has stopped making progress: no scenario makes
// nearly so many allocations.
const size_t kMostAllocations = 2000;
// A record from another thread returns within this, or a lock was left held.
const DWORD kRecordBound = 30000;

typedef std::vector<unsigned long> ThreadIds;

bool Contains(const ThreadIds& ids, unsigned long id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

class AllocationSweep;

// What a scenario does. Its step runs with the counted allocations failing
// by number; the threads counted are the caller's, or the library's own. A
// step whose work goes on on the library's threads is over once finished()
// holds (or the failure has come). before() runs first and after() last,
// with nothing counted; after() checks what the step left, and answers
// whether the step ran in the state it needed (false: run it again with the
// same allocation failing). A scenario without a step is the session's own
// construction and first registration.
struct Scenario
{
    enum Threads
    {
        CALLER,
        LIBRARY
    };
    const char* pszName;
    Threads threads;
    std::function<void(AllocationSweep&)> before;
    std::function<void(AllocationSweep&)> step;
    std::function<bool(AllocationSweep&)> finished;
    std::function<bool(AllocationSweep&)> after;
};

void PrintTo(const Scenario& scenario, std::ostream* pStream)
{
    *pStream << scenario.pszName;
}

class AllocationSweep : public SessionOnPeer, public ::testing::WithParamInterface<Scenario>
{
public:
    void SetUp() override
    {
        SessionOnPeer::SetUp();
        m_state.loggerName = L"Sweep.Records";
        m_data.assign(64, 'd');
        m_stack.assign(3, StackInformation_{L"Frame", 7, L"Module"});
        // A lost connection is made again at once.
        OstrelLog::reconnectInterval = 0;
        // GoogleTest watches each thread that uses its thread-local state
        // (a trace, for one) with a thread of its own: the main thread's is
        // made now, so that it is one of the threads already here.
        {
            SCOPED_TRACE("the threads already here");
        }
        m_startThreads = testsupport::ProcessThreadIds();
        m_hRegistrationArrived = CreateEventW(NULL, TRUE, FALSE, NULL);
        m_hAnswerRegistration = CreateEventW(NULL, TRUE, FALSE, NULL);
        m_peer.SetHandler([this](ServerPeer& peer, const ServerPeer::Received& received) {
            NoteReader();
            if (!received.bDecoded || received.message.Stream() != 101 || received.message.Function() != 1)
                return;
            if (m_bHoldRegistration)
            {
                // The test arms the library's threads between the request
                // and its reply.
                SetEvent(m_hRegistrationArrived);
                WaitForSingleObject(m_hAnswerRegistration, kRecordBound);
            }
            peer.Send(ServerPeer::RegistrationReply(received.message.nSystemBytes));
        });
    }

    void TearDown() override
    {
        m_live.clear();
        // A registration held by a test that failed half-way is let go, so
        // that the handler holding it ends.
        m_bHoldRegistration = false;
        SetEvent(m_hAnswerRegistration);
        SessionOnPeer::TearDown();
        for (HANDLE hReader : m_readers)
            CloseHandle(hReader);
        CloseHandle(m_hAnswerRegistration);
        CloseHandle(m_hRegistrationArrived);
    }

    // Sweeps the scenario: fails its 1st, 2nd, ... counted allocation until
    // a run makes no allocation that number reaches.
    void Sweep(const Scenario& scenario)
    {
        size_t nFail = 1;
        size_t nFailed = 0;
        for (;; ++nFail)
        {
            SCOPED_TRACE(std::string(scenario.pszName) + ", allocation " + std::to_string(nFail) + " fails");
            bool bReached = false;
            bool bAsNeeded = false;
            for (int nRun = 0; nRun < 5 && !bAsNeeded && !HasFailure(); ++nRun)
                RunOnce(scenario, nFail, &bReached, &bAsNeeded);
            EXPECT_TRUE(bAsNeeded) << "the step never found the state it needs";
            if (bReached)
                ++nFailed;
            if (HasFailure() || !bReached)
                break;
            ASSERT_LT(nFail, kMostAllocations) << "the sweep does not end";
        }
        RecordProperty("allocations", static_cast<int>(nFail - 1));
        // A step that made no counted allocation at all tested nothing: it
        // never reached the code it is about, or its threads were not the
        // ones counted.
        EXPECT_GT(nFailed, 0u) << scenario.pszName << ": no allocation was made to fail";
    }

    // The library's own threads: those of this process that were not here
    // when the test began, that are not a reader of the peer's, and not the
    // caller.
    ThreadIds LibraryThreads()
    {
        ThreadIds readers = LiveReaders();
        ThreadIds library;
        for (unsigned long id : testsupport::ProcessThreadIds())
            if (!Contains(m_startThreads, id) && !Contains(readers, id) && id != GetCurrentThreadId())
                library.push_back(id);
        return library;
    }

    // For the scenarios, which the fixture's own protection keeps out.
    CLoggerSession* TheSession() { return Session(); }
    ServerPeer& Peer() { return m_peer; }

    // A live logger's state of the test's, added to the session.
    void AddLive(const wchar_t* pszName) { m_live.emplace_back(new LiveLogger(Session(), pszName)); }

    // Sends a server message with the next system bytes; they are returned.
    uint32_t Send(unsigned int nFunction, const Bytes& body, bool bWaitBit = true)
    {
        const uint32_t nSystemBytes = ++m_nSystemBytes;
        EXPECT_TRUE(m_peer.Send(MakeFrame(101, nFunction, bWaitBit, nSystemBytes, body)));
        return nSystemBytes;
    }
    // Sends an S101F59, whose reply tells that the frames before it were
    // handled.
    void SendMarker() { m_nMarker = Send(59, item::List({})); }
    bool MarkerAnswered() { return Answered(60, m_nMarker); }
    bool Answered(unsigned int nFunction, uint32_t nSystemBytes)
    {
        for (const ServerPeer::Received& received : m_peer.FramesOf(101, nFunction))
            if (received.message.nSystemBytes == nSystemBytes)
                return true;
        return false;
    }
    // Asks the server's question nFunction; its reply is the next function.
    void Ask(unsigned int nFunction, const Bytes& body)
    {
        m_nConnectionsAtStep = m_peer.ConnectionCount();
        m_nAsked = Send(nFunction, body);
    }
    // Whatever allocation failed, the server does not wait in vain: its
    // question is answered, or the connection is made anew (and the server
    // asks again there).
    bool AnsweredOrConnectedAgain(unsigned int nReply)
    {
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] { return Answered(nReply, m_nAsked) || m_peer.ConnectionCount() > m_nConnectionsAtStep; },
            kRecordBound))
            << "the question was neither answered nor the connection made anew";
        return true;
    }

    // A record with the server target, from the state given.
    void WriteRecord(LoggerEnableState& state, const wchar_t* pszText, uint32_t nMsgID)
    {
        state.loggingTarget = LOGGING_TARGET_SERVER;
        Session()->OutputLogW(&state, LOG_LEVEL_INFO, L"C:\\src\\sweep.cpp", L"Sweep", 1, NULL, 0, false, nMsgID,
                              pszText, NULL);
    }

    LoggerEnableState m_state;
    LoggerEnableState m_added;
    bool m_bAddThrew = false;
    uint32_t m_nAsked = 0;
    size_t m_nConnectionsAtStep = 0;
    std::vector<StackInformation_> m_stack;
    std::vector<char> m_data;
    // Set while the peer holds back its registration reply.
    volatile bool m_bHoldRegistration = false;
    HANDLE m_hRegistrationArrived = NULL;
    HANDLE m_hAnswerRegistration = NULL;
    std::vector<std::unique_ptr<LiveLogger>> m_live;

private:
    // One run: the session built (unless the step builds it), the step with
    // allocation nFail failing, then the checks, then the session destroyed.
    // *pbReached: the allocation that was to fail was made (failed, or
    // passed over).
    void RunOnce(const Scenario& scenario, size_t nFail, bool* pbReached, bool* pbAsNeeded)
    {
        *pbAsNeeded = true;
        const bool bStepBuilds = scenario.step == nullptr;
        if (!bStepBuilds)
        {
            Build();
            ASSERT_TRUE(WaitForRegistered(true));
            AddLive(L"Sweep.Live");
            AddLive(L"Sweep.Second");
        }
        if (scenario.before)
            scenario.before(*this);
        ASSERT_FALSE(HasFailure());

        bool bThrew = false;
        bool bBuilt = true;
        {
            const ThreadIds counted =
                scenario.threads == Scenario::CALLER ? ThreadIds(1, GetCurrentThreadId()) : LibraryThreads();
            testsupport::AllocationCount count(counted);
            count.FailNumber(nFail);
            try
            {
                if (bStepBuilds)
                    bBuilt = BuildAllowingFailure();
                else
                    scenario.step(*this);
            }
            catch (...)
            {
                bThrew = true;
            }
            if (scenario.finished)
                testsupport::WaitUntil([&] { return count.HasFailed() || scenario.finished(*this); }, kRecordBound);
            count.Stop();
            *pbReached = count.HasFailed();
        }
        EXPECT_FALSE(bThrew) << "an exception left the call";
        if (bBuilt)
        {
            EXPECT_TRUE(RegistryIsConsistent(Session()));
        }
        if (scenario.after)
            *pbAsNeeded = scenario.after(*this);
        m_live.clear();
        // The worker handles frames in order: once this one is answered, it
        // is done with those of the step.
        if (bBuilt && scenario.threads == Scenario::LIBRARY)
            Settle();

        if (!bBuilt)
        {
            // The constructor gave up: nothing of it is left behind (no
            // thread of its own, no connection), and the next one is built.
            EXPECT_TRUE(testsupport::WaitUntil([&] { return LibraryThreads().empty(); }))
                << "a thread of the session that was not built is left";
            EXPECT_TRUE(m_peer.WaitForDisconnect()) << "its connection is left open";
            Build();
        }
        ExpectConnectionGoesOn();
        Destroy();
    }

    // Builds the session as GetInstance does; false when its constructor
    // threw, which GetInstance passes on to the logger that asked for it.
    bool BuildAllowingFailure()
    {
        try
        {
            Build();
        }
        catch (const std::bad_alloc&)
        {
            if (Session() != NULL)
                throw;
            return false;
        }
        return true;
    }

    // The checks after a step: another thread's record returns (no lock left
    // held), the stream is in step, and a later record reaches the peer,
    // once the session has connected again if the step ended its connection.
    void ExpectConnectionGoesOn()
    {
        ASSERT_TRUE(RegistryIsConsistent(Session()));
        // The worker may still be at a frame of the step: a lock it holds
        // for it is let go once the frame is handled, one left held never.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return SessionLocksAreFree(); }))
            << "a lock of the session was left held";
        struct Other
        {
            AllocationSweep* pSweep;
            static DWORD WINAPI Run(LPVOID pParam)
            {
                AllocationSweep* pSweep = static_cast<Other*>(pParam)->pSweep;
                LoggerEnableState state;
                state.loggerName = L"Sweep.Other";
                pSweep->WriteRecord(state, L"from another thread", 1);
                return 0;
            }
        } other = {this};
        HANDLE hOther = CreateThread(NULL, 0, &Other::Run, &other, 0, NULL);
        ASSERT_NE(hOther, static_cast<HANDLE>(NULL));
        const DWORD dwWait = WaitForSingleObject(hOther, kRecordBound);
        CloseHandle(hOther);
        // Past this the session cannot even be destroyed: the thread is
        // blocked on what the step left held.
        if (dwWait != WAIT_OBJECT_0)
            FAIL() << "another thread's record did not return: a lock was left held";

        bool bArrived = false;
        for (uint32_t nAttempt = 0; !bArrived && nAttempt < 15; ++nAttempt)
        {
            // A record written while a connection is lost and not yet made
            // again goes nowhere; the next one is written after the wait.
            WaitForRegistered(true);
            const uint32_t nMsgID = 0x5EE00000 + ++m_nLater;
            WriteRecord(m_state, L"later", nMsgID);
            bArrived = testsupport::WaitUntil(
                [&] {
                    for (const ServerPeer::Received& received : m_peer.FramesOf(101, 103))
                        if (received.message.body.children.size() == 3 &&
                            received.message.body.children[1].children.size() == 6 &&
                            received.message.body.children[1].children[0].U4() == std::vector<uint32_t>{nMsgID})
                            return true;
                    return false;
                },
                2000);
        }
        EXPECT_TRUE(bArrived) << "no later record arrived";

        const std::vector<ServerPeer::Received> frames = m_peer.Frames();
        for (size_t i = m_nFramesChecked; i < frames.size(); ++i)
            EXPECT_TRUE(frames[i].bDecoded) << "frame " << i << " of " << frames.size() << " does not parse";
        m_nFramesChecked = frames.size();

        // Every message made on the way is deleted again: the received ones
        // by the worker once handled, the library's own by their builders.
        qHSMS::CProtocolSession::Impl* pStore = Session()->GetImpl();
        EXPECT_TRUE(testsupport::WaitUntil([&] {
            const qUtility::CScopedLock objLock(pStore->m_csLock);
            return pStore->m_mapMessage.empty();
        })) << "messages are left in the store";
    }

    // Whether another thread can take each lock of the session right now.
    bool SessionLocksAreFree()
    {
        struct Probe
        {
            std::vector<qUtility::CCriticalSection*> locks;
            bool bFree;
            static DWORD WINAPI Run(LPVOID pParam)
            {
                Probe* pProbe = static_cast<Probe*>(pParam);
                pProbe->bFree = true;
                for (qUtility::CCriticalSection* pLock : pProbe->locks)
                {
                    if (!TryEnterCriticalSection(pLock->Get()))
                    {
                        pProbe->bFree = false;
                        continue;
                    }
                    pLock->Leave();
                }
                return 0;
            }
        } probe;
        CLoggerSession* pSession = Session();
        probe.locks = {&pSession->dataLock, &pSession->firstRegistrationLock, &pSession->replyWaiter.m_csLock,
                       &pSession->consoleLock, &pSession->debuggerOutputLock, &pSession->GetImpl()->m_csLock};
        probe.bFree = false;
        HANDLE hThread = CreateThread(NULL, 0, &Probe::Run, &probe, 0, NULL);
        if (hThread == NULL)
            return false;
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
        return probe.bFree;
    }

    // The peer's reading threads that still run, noted by the handler on
    // each frame: they are the peer's, not the library's.
    void NoteReader()
    {
        const qUtility::CScopedLock objLock(m_csReaders);
        const DWORD dwId = GetCurrentThreadId();
        if (std::find(m_readerIds.begin(), m_readerIds.end(), dwId) != m_readerIds.end())
            return;
        HANDLE hThread = OpenThread(SYNCHRONIZE, FALSE, dwId);
        if (hThread == NULL)
            return;
        m_readers.push_back(hThread);
        m_readerIds.push_back(dwId);
    }
    ThreadIds LiveReaders()
    {
        const qUtility::CScopedLock objLock(m_csReaders);
        ThreadIds live;
        for (size_t i = 0; i < m_readers.size(); ++i)
            if (WaitForSingleObject(m_readers[i], 0) == WAIT_TIMEOUT)
                live.push_back(m_readerIds[i]);
        return live;
    }

    ThreadIds m_startThreads;
    qUtility::CCriticalSection m_csReaders;
    std::vector<HANDLE> m_readers;
    ThreadIds m_readerIds;
    uint32_t m_nSystemBytes = 0x51EE0000;
    uint32_t m_nMarker = 0;
    uint32_t m_nLater = 0;
    size_t m_nFramesChecked = 0;
};

// The scenarios. Records with the log-server target, on the writer's thread:
// wide, narrow, with a dump, with a stack list, and one longer than a piece,
// which goes out in pieces. The worker's handling of each server request and
// of a frame of another stream; requests without a reply are followed by an
// S101F59, whose reply ends the step. The registration: the first one, on
// the thread that builds the session (its constructor, then the
// registration; a constructor that cannot be completed leaves nothing
// behind, and the next session is built), and one after a lost connection,
// the connection thread's, with the reply taken on the new connection's
// worker; and a logger added while registered, which is announced.
const Scenario kScenarios[] = {
    {"wide record", Scenario::CALLER, nullptr,
     [](AllocationSweep& sweep) {
         sweep.m_state.loggingTarget = LOGGING_TARGET_SERVER;
         sweep.TheSession()->OutputLogW(&sweep.m_state, LOG_LEVEL_WARNING, L"C:\\src\\w.cpp", L"Wide", 2, NULL, 0,
                                 false, 2, L"wide %d", NULL);
     },
     nullptr, nullptr},
    {"narrow record", Scenario::CALLER, nullptr,
     [](AllocationSweep& sweep) {
         sweep.m_state.loggingTarget = LOGGING_TARGET_SERVER;
         sweep.TheSession()->OutputLogA(&sweep.m_state, LOG_LEVEL_ERROR, "C:\\src\\n.cpp", "Narrow", 3, NULL, 0,
                                 false, 3, "narrow", NULL);
     },
     nullptr, nullptr},
    {"record with a dump", Scenario::CALLER, nullptr,
     [](AllocationSweep& sweep) {
         sweep.m_state.loggingTarget = LOGGING_TARGET_SERVER;
         sweep.TheSession()->OutputLogW(&sweep.m_state, LOG_LEVEL_INFO, L"C:\\src\\d.cpp", L"Dump", 4,
                                 sweep.m_data.data(), static_cast<uint32_t>(sweep.m_data.size()), false, 4,
                                 L"dump", NULL);
     },
     nullptr, nullptr},
    {"record with a stack list", Scenario::CALLER, nullptr,
     [](AllocationSweep& sweep) {
         sweep.m_state.loggingTarget = LOGGING_TARGET_SERVER;
         sweep.TheSession()->OutputLogW(&sweep.m_state, LOG_LEVEL_INFO, L"C:\\src\\s.cpp", L"Stack", 5, NULL, 0,
                                 false, 5, L"stack", &sweep.m_stack);
     },
     nullptr, nullptr},
    {"record sent in pieces", Scenario::CALLER,
     [](AllocationSweep& sweep) { sweep.m_data.assign(0x100001, 'p'); },
     [](AllocationSweep& sweep) {
         sweep.m_state.loggingTarget = LOGGING_TARGET_SERVER;
         sweep.TheSession()->OutputLogW(&sweep.m_state, LOG_LEVEL_INFO, L"C:\\src\\p.cpp", L"Pieces", 6,
                                 sweep.m_data.data(), static_cast<uint32_t>(sweep.m_data.size()), false, 6,
                                 L"in pieces", NULL);
     },
     nullptr, nullptr},
    {"S101F51", Scenario::LIBRARY, nullptr,
     [](AllocationSweep& sweep) {
         sweep.Send(51, item::List({item::Entry(L"Sweep.Future", Values(1)), item::Entry(L"Sweep.Live", Values(2))}),
                false);
         sweep.SendMarker();
     },
     [](AllocationSweep& sweep) { return sweep.MarkerAnswered(); }, nullptr},
    {"S101F53", Scenario::LIBRARY, nullptr,
     [](AllocationSweep& sweep) {
         sweep.Ask(53, item::List({item::Text(L"Sweep.Live"), item::Text(L"Sweep.Nobody"), item::Text(L"Sweep.Second")}));
     },
     [](AllocationSweep& sweep) { return sweep.Answered(54, sweep.m_nAsked); },
     [](AllocationSweep& sweep) { return sweep.AnsweredOrConnectedAgain(54); }},
    {"S101F55", Scenario::LIBRARY, nullptr,
     [](AllocationSweep& sweep) {
         sweep.Send(55, item::List({item::Entry(L"Sweep.Live", Values(3)), item::Entry(L"Sweep.Nobody", Values(4))}),
                false);
         sweep.SendMarker();
     },
     [](AllocationSweep& sweep) { return sweep.MarkerAnswered(); }, nullptr},
    {"S101F59", Scenario::LIBRARY, nullptr,
     [](AllocationSweep& sweep) { sweep.Ask(59, item::List({})); },
     [](AllocationSweep& sweep) { return sweep.Answered(60, sweep.m_nAsked); },
     [](AllocationSweep& sweep) { return sweep.AnsweredOrConnectedAgain(60); }},
    {"S101F61", Scenario::LIBRARY,
     [](AllocationSweep& sweep) {
         // Settings of a name without a live logger, for the request to
         // drop.
         sweep.Send(51, item::List({item::Entry(L"Sweep.Gone", Values(5))}), false);
         sweep.SendMarker();
         EXPECT_TRUE(testsupport::WaitUntil([&] { return sweep.MarkerAnswered(); }));
     },
     [](AllocationSweep& sweep) {
         sweep.Ask(61, item::List({item::Text(L"Sweep.Gone"), item::Text(L"Sweep.Live")}));
     },
     [](AllocationSweep& sweep) { return sweep.Answered(62, sweep.m_nAsked); },
     [](AllocationSweep& sweep) { return sweep.AnsweredOrConnectedAgain(62); }},
    {"a frame of another stream", Scenario::LIBRARY, nullptr,
     [](AllocationSweep& sweep) {
         EXPECT_TRUE(sweep.Peer().Send(MakeFrame(1, 1, true, 0x0A0A0A0A, item::List({item::Ascii("other")}))));
         sweep.SendMarker();
     },
     [](AllocationSweep& sweep) { return sweep.MarkerAnswered(); }, nullptr},
    {"building the session and its first registration", Scenario::CALLER, nullptr, nullptr, nullptr,
     nullptr},
    {"a registration after a lost connection", Scenario::LIBRARY,
     [](AllocationSweep& sweep) {
         ResetEvent(sweep.m_hRegistrationArrived);
         ResetEvent(sweep.m_hAnswerRegistration);
         sweep.m_bHoldRegistration = true;
         sweep.Peer().Drop();
         EXPECT_EQ(WaitForSingleObject(sweep.m_hRegistrationArrived, kRecordBound), static_cast<DWORD>(WAIT_OBJECT_0));
         sweep.m_nConnectionsAtStep = sweep.Peer().ConnectionCount();
     },
     [](AllocationSweep& sweep) {
         sweep.m_bHoldRegistration = false;
         SetEvent(sweep.m_hAnswerRegistration);
     },
     [](AllocationSweep& sweep) { return sweep.TheSession()->registered.load(); },
     [](AllocationSweep& sweep) {
         // The reply was held until the library's threads were counted;
         // should the registration's own wait have ended first, another
         // connection took its place, and the step is run again.
         return sweep.Peer().ConnectionCount() == sweep.m_nConnectionsAtStep;
     }},
    // The worker's handling of a lost connection: among its allocations,
    // the start of the connection thread that is to connect again. One that
    // cannot be started is started by a later record (the checks write
    // records), or the process would never connect again.
    {"a connection lost while registered", Scenario::LIBRARY, nullptr,
     [](AllocationSweep& sweep) { sweep.Peer().Drop(); },
     [](AllocationSweep& sweep) {
         // Over once the lost connection has started its connection
         // thread, or failed to.
         const qUtility::CScopedLock objLock(sweep.TheSession()->dataLock);
         return sweep.TheSession()->connectionThread != NULL || sweep.TheSession()->connectionThreadOwed.load();
     },
     nullptr},
    {"a logger added while registered", Scenario::CALLER,
     [](AllocationSweep& sweep) {
         sweep.m_added = LoggerEnableState();
         sweep.m_added.loggerName = L"Sweep.Added";
         sweep.m_bAddThrew = false;
     },
     [](AllocationSweep& sweep) {
         try
         {
             sweep.TheSession()->AddLogger(&sweep.m_added);
         }
         catch (const std::bad_alloc&)
         {
             sweep.m_bAddThrew = true;
         }
     },
     nullptr,
     [](AllocationSweep& sweep) {
         // All or nothing: a logger that could not be added is nowhere,
         // one that was is whole (and is taken out again).
         const qUtility::CScopedLock objLock(sweep.TheSession()->dataLock);
         const size_t nInSet = sweep.TheSession()->m_setLoggerStrategy.count(&sweep.m_added);
         EXPECT_EQ(nInSet, sweep.m_bAddThrew ? 0u : 1u);
         EXPECT_EQ(LiveCount(sweep.TheSession(), L"Sweep.Added"), sweep.m_bAddThrew ? 0 : 1);
         if (nInSet != 0)
             sweep.TheSession()->RemoveLogger(&sweep.m_added);
         return true;
     }},
};

TEST_P(AllocationSweep, FailsEachAllocationInTurn)
{
    Sweep(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocationSweep, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return testsupport::IdentifierOf(info.param.pszName);
                         });

// The first logger of a process builds the session. One whose session cannot
// be built (here the first allocation of the session's construction fails;
// the one before is the logger's own record) is a logger without a record,
// and the next logger builds the session: the failed construction left
// nothing behind that stops it. Each test runs in a process of its own.
TEST(FirstLogger, ASessionThatCannotBeBuiltIsBuiltByTheNextLogger)
{
    testsupport::AssertionRecorder assertions;
    alignas(COLog) unsigned char abPlace[sizeof(COLog)];
    bool bFailed = false;
    {
        testsupport::AllocationCount count;
        count.FailNumber(2);
        new (abPlace) COLog(L"First.Failed");
        count.Stop();
        bFailed = count.HasFailed();
    }
    COLog* pFailed = reinterpret_cast<COLog*>(abPlace);
    EXPECT_TRUE(bFailed);
    EXPECT_EQ(pFailed->GetLoggingPossibleLevel(), 0u);
    pFailed->~COLog();

    COLog next(L"First.Next");
    EXPECT_EQ(next.GetLoggingPossibleLevel(), 0x3Fu);
    EXPECT_EQ(LiveCount(CLoggerSession::GetInstance(), L"First.Next"), 1);
    for (const testsupport::AssertionRecorder::Failure& failure : assertions.Take())
        ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
}

// A global logger whose construction cannot allocate is built all the same,
// as a logger without a record: the accessor returns it (callers that wait
// for its readiness do not wait for ever). A later call, with memory there
// again, gives that same logger its record, from any of the threads that
// share it.
TEST(GlobalLogger, OneThatCannotBeBuiltGetsItsRecordAtALaterCall)
{
    struct Accessor
    {
        COLog* pLog = NULL;
        static DWORD WINAPI Run(LPVOID pParam)
        {
            static_cast<Accessor*>(pParam)->pLog = COLog::GetGlobalDebugInstance();
            return 0;
        }
    } accessor;
    DWORD dwThreadId = 0;
    HANDLE hThread = CreateThread(NULL, 0, &Accessor::Run, &accessor, CREATE_SUSPENDED, &dwThreadId);
    ASSERT_NE(hThread, static_cast<HANDLE>(NULL));
    bool bFailed = false;
    {
        // Every allocation of the first call fails: its construction, and
        // the call's own later try.
        testsupport::AllocationCount count(ThreadIds(1, dwThreadId));
        count.FailLargerThan(0);
        ResumeThread(hThread);
        EXPECT_EQ(WaitForSingleObject(hThread, kRecordBound), static_cast<DWORD>(WAIT_OBJECT_0))
            << "the accessor did not return";
        count.Stop();
        bFailed = count.HasFailed();
    }
    CloseHandle(hThread);
    EXPECT_TRUE(bFailed);
    ASSERT_NE(accessor.pLog, nullptr);
    EXPECT_EQ(accessor.pLog->GetLoggingPossibleLevel(), 0u);

    // Many threads at once ask for it again: each gets the same logger, and
    // it has its one record (built once: one live logger of its name).
    struct Caller
    {
        COLog* pLog = NULL;
        static DWORD WINAPI Run(LPVOID pParam)
        {
            static_cast<Caller*>(pParam)->pLog = COLog::GetGlobalDebugInstance();
            return 0;
        }
    };
    const int kCallers = 8;
    Caller callers[kCallers];
    HANDLE ahThreads[kCallers];
    for (int i = 0; i < kCallers; ++i)
    {
        ahThreads[i] = CreateThread(NULL, 0, &Caller::Run, &callers[i], 0, NULL);
        ASSERT_NE(ahThreads[i], static_cast<HANDLE>(NULL));
    }
    EXPECT_EQ(WaitForMultipleObjects(kCallers, ahThreads, TRUE, kRecordBound), static_cast<DWORD>(WAIT_OBJECT_0));
    for (int i = 0; i < kCallers; ++i)
    {
        CloseHandle(ahThreads[i]);
        EXPECT_EQ(callers[i].pLog, accessor.pLog);
    }
    EXPECT_EQ(accessor.pLog->GetLoggingPossibleLevel(), 0x3Fu);
    CLoggerSession* pSession = CLoggerSession::GetInstance();
    const std::wstring strName = pSession->applicationName;
    EXPECT_EQ(LiveCount(pSession, strName.c_str()), 1);
}
}
