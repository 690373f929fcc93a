#include "ClientRecorder.h"

#include "Utility/qUtility.h"
#include "support/ClosedPort.h"
#include "support/ProcessResources.h"
#include "support/SilentPort.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace sockettest;
using qSocket::CqClientRaw;
using testsupport::ClosedPort;
using testsupport::LoopbackPeer;

namespace
{
using testsupport::kLoopback;

typedef ClientFixture<RawRecorder> ClientRawTest;

TEST_F(ClientRawTest, SetOptionAcceptsTheStatedRangesBeforeStart)
{
    struct Case
    {
        int nOption;
        int nValue;
        BOOL bExpected;
    } cases[] = {
        {qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, 0, 1},    {qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, 65536, 1},
        {qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, -1, 0},   {qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, 0, 0},
        {qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, 1, 1},    {qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, -5, 0},
        {qSocket::SOCKET_OPTION_KEEP_ALIVE, 0, 1},          {qSocket::SOCKET_OPTION_KEEP_ALIVE, -7, 1},
        {qSocket::SOCKET_OPTION_KEEP_ALIVE_TIME, 0, 0},     {qSocket::SOCKET_OPTION_KEEP_ALIVE_TIME, 1, 1},
        {qSocket::SOCKET_OPTION_KEEP_ALIVE_INTERVAL, 0, 0}, {qSocket::SOCKET_OPTION_KEEP_ALIVE_INTERVAL, 1, 1},
        {0, 1, 0},                                          {6, 1, 0},
        {-1, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bExpected, m_client.SetOption(c.nOption, c.nValue)) << "option " << c.nOption << " = " << c.nValue;
}

TEST_F(ClientRawTest, SetOptionIsRefusedWhileStartedAndAcceptedAfterStop)
{
    Connect();
    for (int nOption = qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE; nOption <= qSocket::SOCKET_OPTION_KEEP_ALIVE_INTERVAL;
         ++nOption)
        EXPECT_EQ(0, m_client.SetOption(nOption, 4096)) << "option " << nOption;
    EXPECT_EQ(1, m_client.Stop());
    EXPECT_EQ(1, m_client.SetOption(qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, 4096));
}

TEST_F(ClientRawTest, OptionsTakeEffectAtTheNextStart)
{
    // A one-byte receive buffer delivers the peer's bytes one at a time; with
    // keep-alive off the connect sequence still succeeds.
    ASSERT_EQ(1, m_client.SetOption(qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, 1));
    ASSERT_EQ(1, m_client.SetOption(qSocket::SOCKET_OPTION_KEEP_ALIVE, 0));
    Connect();
    ASSERT_TRUE(m_peer.Send("abc"));
    // The events, not the bytes: each event is recorded after its bytes.
    ASSERT_TRUE(WaitUntil([&] {
        int nReceived = 0;
        for (const Event& event : m_client.EventsOf(EVENT_RECEIVE))
            nReceived += event.nLength;
        return nReceived >= 3;
    }));
    EXPECT_EQ("abc", m_client.Received());
    for (const Event& event : m_client.EventsOf(EVENT_RECEIVE))
        EXPECT_EQ(1, event.nLength);
}

TEST_F(ClientRawTest, LifecycleResults)
{
    EXPECT_EQ(0, m_client.Start()) << "Start before Initialize";
    EXPECT_EQ(1, m_client.Stop()) << "Stop when not started";
    EXPECT_EQ(1, m_client.Uninitialize()) << "Uninitialize when not initialised";

    ASSERT_EQ(1, m_client.Initialize(kLoopback, m_peer.Port()));
    // A second Initialize keeps the first address and port (the second pair
    // is a loopback address where nothing listens, should it be used).
    ClosedPort closed;
    ASSERT_TRUE(closed.IsHeld());
    EXPECT_EQ(1, m_client.Initialize("127.0.0.2", closed.Port()));
    ASSERT_EQ(1, m_client.Start());
    ASSERT_TRUE(m_peer.Accept());
    EXPECT_EQ(1, m_client.Start()) << "Start when started";
    EXPECT_FALSE(m_peer.Accept(300)) << "a second Start must not connect again";

    // Uninitialize stops a started client and forgets the address.
    EXPECT_EQ(1, m_client.Uninitialize());
    EXPECT_TRUE(m_peer.WaitForClientClose());
    EXPECT_EQ(0, m_client.Start());
    EXPECT_EQ(0u, m_client.CountOf(EVENT_CLOSE)) << "Stop raises no callback";
}

TEST_F(ClientRawTest, StartFailsWithNothingLeftOpen)
{
    ClosedPort closed;
    ASSERT_TRUE(closed.IsHeld());
    testsupport::SilentPort silent;
    ASSERT_TRUE(silent.IsSilent());
    struct Case
    {
        const char* pszAddress;
        int nPort;
    } cases[] = {
        {"localhost", m_peer.Port()},   // a name is not resolved
        {"not an address", m_peer.Port()},
        {kLoopback, closed.Port()},      // nothing listens
        {kLoopback, silent.Port()},      // nothing answers: given up in time
    };
    // A first failed attempt lets the system set up whatever it keeps per
    // process; from then on a failed Start must leave no handle behind.
    CqClientRaw warmup;
    ASSERT_EQ(1, warmup.Initialize(kLoopback, closed.Port()));
    ASSERT_EQ(0, warmup.Start());

    for (const Case& c : cases)
    {
        CqClientRaw client;
        ASSERT_EQ(1, client.Initialize(c.pszAddress, c.nPort));
        const size_t nBefore = testsupport::CountOpenHandles();
        qUtility::CElapsedTime objElapsed;
        EXPECT_EQ(0, client.Start()) << c.pszAddress << ":" << c.nPort;
        // Against a hang only: the system alone would wait minutes.
        EXPECT_LT(objElapsed.GetElapsedSeconds(), 30.0) << c.pszAddress << ":" << c.nPort;
        EXPECT_EQ(nBefore, testsupport::CountOpenHandles()) << c.pszAddress << ":" << c.nPort;
        EXPECT_EQ(1, client.Stop());
    }
    EXPECT_FALSE(m_peer.Accept(200)) << "the named addresses must not reach the peer";
}

TEST_F(ClientRawTest, ConnectsAndReportsBothEnds)
{
    EXPECT_EQ(std::make_pair(std::string(), 0), m_client.GetLocalAddress()) << "before Start";
    Connect();
    const std::vector<Event> events = m_client.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(EVENT_CONNECT, events.front().kind) << "OnConnect comes first";
    EXPECT_NE(GetCurrentThreadId(), events.front().dwThreadId);

    EXPECT_EQ(std::make_pair(std::string(kLoopback), m_peer.Port()), m_client.GetRemoteAddress());
    EXPECT_EQ(std::make_pair(std::string(kLoopback), m_peer.RemotePort()), m_client.GetLocalAddress());

    m_client.Stop();
    EXPECT_EQ(std::make_pair(std::string(), 0), m_client.GetRemoteAddress()) << "after Stop";
}

TEST_F(ClientRawTest, ReceivesTheBytesThePeerSends)
{
    Connect();
    std::string strPayload = "first";
    for (int i = 0; i < 100000; ++i)
        strPayload += static_cast<char>('A' + i % 26);
    ASSERT_TRUE(m_peer.Send(strPayload));
    ASSERT_TRUE(WaitUntil([&] { return m_client.Received().size() >= strPayload.size(); }));
    EXPECT_EQ(strPayload, m_client.Received());
    for (const Event& event : m_client.EventsOf(EVENT_RECEIVE))
    {
        EXPECT_GT(event.nLength, 0);
        EXPECT_LE(event.nLength, 8192) << "the default receive buffer holds 8192 bytes";
    }
}

TEST_F(ClientRawTest, PeerCloseRaisesOneOnCloseAndNothingAfter)
{
    // The worker raises every callback; once it has ended, nothing can follow.
    HANDLE hWorker = NULL;
    m_client.onCloseHook = [&] { hWorker = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()); };
    Connect();
    m_peer.CloseConnection();
    ASSERT_TRUE(m_client.WaitForCount(EVENT_CLOSE, 1));
    ASSERT_NE(nullptr, hWorker);
    const DWORD dwWorkerEnded = WaitForSingleObject(hWorker, testsupport::kGenerousWaitMilliseconds);
    CloseHandle(hWorker);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), dwWorkerEnded) << "the worker ends after OnClose";
    const std::vector<Event> events = m_client.Events();
    EXPECT_EQ(1u, m_client.CountOf(EVENT_CLOSE));
    EXPECT_EQ(EVENT_CLOSE, events.back().kind) << "no callback after OnClose";
    for (const Event& event : events)
        EXPECT_EQ(events.front().dwThreadId, event.dwThreadId) << "all callbacks on the worker";

    // The client stays started until Stop.
    EXPECT_EQ(1, m_client.Start());
    EXPECT_EQ(0, m_client.SetOption(qSocket::SOCKET_OPTION_KEEP_ALIVE, 0));
    char* pBuffer = bufferledger::NewBuffer(16);
    EXPECT_EQ(0, m_client.Send(pBuffer, 16)) << "a send on a lost connection fails at once";
    EXPECT_TRUE(bufferledger::IsLive(pBuffer)) << "and the caller keeps the buffer";
    delete[] pBuffer;

    EXPECT_EQ(1, m_client.Stop());
    // A new connection after Stop and Start.
    ASSERT_EQ(1, m_client.Start());
    ASSERT_TRUE(m_peer.Accept());
    EXPECT_TRUE(m_client.WaitForCount(EVENT_CONNECT, 2));
}

// The worker ticks after 500 ms without any completion: on an idle
// connection again and again, never while completions keep coming.
TEST_F(ClientRawTest, TicksComeFromHalfASecondWithoutCompletions)
{
    // One byte per receive, so that the peer's bytes make one completion each.
    ASSERT_EQ(1, m_client.SetOption(qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, 1));
    Connect();
    const ULONGLONG ullConnected = m_client.EventsOf(EVENT_CONNECT).front().ullTick;

    // Idle: ticks come on the worker, none final, each half a second after
    // the worker's last packet. Their times here are taken in the callbacks,
    // a little after the worker's own clock was read, and a loaded machine
    // may stretch that little for one callback and not the next: one gap may
    // look short by as much, but never the gaps of several ticks together
    // (the delays cancel out, all but the first tick's). A tick after each
    // packet, or at a shorter period, shows in both.
    const size_t nTicks = 5;
    ASSERT_TRUE(m_client.WaitForCount(EVENT_TIMER, nTicks));
    std::vector<Event> timers = m_client.EventsOf(EVENT_TIMER);
    ULONGLONG ullPrevious = ullConnected;
    for (const Event& event : timers)
    {
        EXPECT_GE(event.ullTick - ullPrevious, 250u);
        EXPECT_FALSE(event.bFinal);
        EXPECT_EQ(m_client.EventsOf(EVENT_CONNECT).front().dwThreadId, event.dwThreadId);
        ullPrevious = event.ullTick;
    }
    const ULONGLONG ullSpan = timers[nTicks - 1].ullTick - timers.front().ullTick;
    EXPECT_GE(ullSpan, (nTicks - 1) * 450u) << "ticks come more often than every half second";

    // Busy: every byte is in the client's socket before the first receive
    // completes, so each receive posted after a completion completes at once.
    // A pause in each OnReceive stretches the busy time over twice the tick's
    // interval, however fast the machine is.
    const size_t nBytes = 100;
    m_client.onReceiveHook = [] { Sleep(10); };
    ASSERT_TRUE(m_peer.Send(std::string(nBytes, 'b')));
    ASSERT_TRUE(m_client.WaitForCount(EVENT_RECEIVE, nBytes));
    EXPECT_EQ(std::string(nBytes, 'b'), m_client.Received());
    const std::vector<Event> events = m_client.Events();
    size_t nFirstReceive = events.size();
    size_t nLastReceive = 0;
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == EVENT_RECEIVE)
        {
            nFirstReceive = std::min(nFirstReceive, i);
            nLastReceive = i;
        }
    for (size_t i = nFirstReceive; i < nLastReceive; ++i)
        EXPECT_NE(EVENT_TIMER, events[i].kind) << "a tick between two receives, at event " << i;

    // Idle again: the ticks come back.
    EXPECT_TRUE(m_client.WaitForCount(EVENT_TIMER, m_client.CountOf(EVENT_TIMER) + 1));
}

TEST_F(ClientRawTest, WriteCompletionReportsTheLengthAndFreesAfterOnSend)
{
    Connect();
    char* pRefused = bufferledger::NewBuffer(1);
    EXPECT_EQ(0, m_client.Send(pRefused, 0)) << "length 0";
    EXPECT_EQ(0, m_client.Send(pRefused, -1)) << "a negative length";
    EXPECT_TRUE(bufferledger::IsLive(pRefused));
    delete[] pRefused;
    const int lengths[] = {1, 100, 70000};
    std::string strExpected;
    std::vector<char*> vecBuffers;
    for (int i = 0; i < 3; ++i)
    {
        char* pBuffer = bufferledger::NewBuffer(static_cast<size_t>(lengths[i]), static_cast<char>('a' + i));
        vecBuffers.push_back(pBuffer);
        strExpected.append(static_cast<size_t>(lengths[i]), static_cast<char>('a' + i));
        ASSERT_EQ(1, m_client.Send(pBuffer, lengths[i]));
    }
    ASSERT_TRUE(m_peer.WaitForBytes(strExpected.size()));
    EXPECT_EQ(strExpected, m_peer.Received());
    ASSERT_TRUE(m_client.WaitForCount(EVENT_SEND, 3));
    ASSERT_TRUE(WaitUntil([&] { return bufferledger::FreedCount() == 4; }));

    for (const Event& event : m_client.EventsOf(EVENT_SEND))
    {
        int nIndex = -1;
        for (int i = 0; i < 3; ++i)
            if (vecBuffers[i] == event.pBuffer)
                nIndex = i;
        ASSERT_NE(-1, nIndex);
        EXPECT_EQ(lengths[nIndex], event.nLength) << "the length given, not the bytes transferred";
        EXPECT_EQ(1, event.bCompleted);
        EXPECT_TRUE(event.bBufferLive) << "freed only after OnSend";
        EXPECT_FALSE(bufferledger::IsLive(event.pBuffer));
    }
    EXPECT_EQ(0u, bufferledger::DoubleFreeCount());
}

TEST_F(ClientRawTest, SendWhenNotStartedTakesNothing)
{
    char* pBuffer = bufferledger::NewBuffer(8);
    EXPECT_EQ(1, m_client.Send(pBuffer, 8)) << "before Start";
    Connect();
    m_client.Stop();
    EXPECT_EQ(1, m_client.Send(pBuffer, 8)) << "after Stop";
    EXPECT_TRUE(bufferledger::IsLive(pBuffer));
    EXPECT_EQ(0u, m_peer.ReceivedCount());
    delete[] pBuffer;
}

TEST_F(ClientRawTest, SendFromOnConnectReachesThePeer)
{
    // OnConnect may run before Start has returned.
    m_client.onConnectHook = [&] {
        const char text[] = "hello";
        char* pBuffer = new char[5];
        memcpy(pBuffer, text, 5);
        if (!m_client.Send(pBuffer, 5))
            delete[] pBuffer;
    };
    Connect();
    ASSERT_TRUE(m_peer.WaitForBytes(5));
    EXPECT_EQ("hello", m_peer.Received());
}

TEST(ClientRawStopTest, StopWithWritesInFlightRaisesNoOnSendAndFreesNothing)
{
    // A peer that does not read, with small buffers on both sides, keeps
    // large writes pending.
    testsupport::AssertionRecorder assertions;
    LoopbackPeer peer(4096);
    bufferledger::Reset();
    RawRecorder client;
    ASSERT_EQ(1, client.SetOption(qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, 0));
    ASSERT_EQ(1, client.Initialize(kLoopback, peer.Port()));
    ASSERT_EQ(1, client.Start());
    ASSERT_TRUE(peer.Accept());
    peer.StopReading();

    const int nLength = 1 << 20;
    std::vector<char*> vecBuffers;
    for (int i = 0; i < 4; ++i)
    {
        vecBuffers.push_back(bufferledger::NewBuffer(nLength));
        ASSERT_EQ(1, client.Send(vecBuffers.back(), nLength));
    }
    // Posted, and none can complete: the peer reads nothing.
    ASSERT_EQ(0u, client.CountOf(EVENT_SEND)) << "the writes must still be pending";
    ASSERT_TRUE(WaitUntilWritesStall(client)) << "the peer's buffers did not fill";
    // Stop gets every cancelled write back from the system and leaves the
    // buffers to their owner. Should that take longer than Stop waits (a
    // loaded machine), the writes are reported abandoned and the worker frees
    // their buffers once the system hands them back: once, either way.
    EXPECT_EQ(1, client.Stop());
    EXPECT_EQ(0u, client.CountOf(EVENT_SEND));
    EXPECT_EQ(0u, client.CountOf(EVENT_CLOSE));
    if (client.AreWritesAbandoned())
    {
        EXPECT_TRUE(bufferledger::WaitUntilFreed(vecBuffers)) << "the cancelled writes did not come back";
    }
    else
    {
        for (char* pBuffer : vecBuffers)
        {
            EXPECT_TRUE(bufferledger::IsLive(pBuffer)) << "Stop frees no write buffer";
            delete[] pBuffer;
        }
    }
    EXPECT_EQ(vecBuffers.size(), bufferledger::FreedCount());
    EXPECT_EQ(0u, bufferledger::DoubleFreeCount());
    EXPECT_TRUE(assertions.Take().empty());
    bufferledger::Reset();
}

// Sender threads that call Send in rounds: Run lets them loose, Park stops
// them and returns once none is inside Send any more, so that the test may
// stop and start the client in between.
//
// Run lets them keep only a few writes in flight while the worker completes
// them: unbounded, four senders post far more writes than the one worker
// completes, and a close would wait behind an ever longer line of
// completions. A sender that sees no write complete for a moment (as when
// the connection is closing) sends anyway, and once the flag given is set
// (by the test's OnClose) the limit is gone for the round: the senders race
// the close. The flag outlives the senders and the client.
class RoundSenders
{
public:
    RoundSenders(RawRecorder& client, int nThreads, volatile LONG& bUnleashed)
        : m_client(client),
          m_hGo(CreateEventW(NULL, TRUE, FALSE, NULL)),
          m_bUnleashed(bUnleashed),
          m_vecSends(static_cast<size_t>(nThreads))
    {
        for (int i = 0; i < nThreads; ++i)
        {
            m_vecSends[static_cast<size_t>(i)].pOwner = this;
            m_vecThreads.push_back(
                CreateThread(NULL, 0, &RoundSenders::ThreadProc, &m_vecSends[static_cast<size_t>(i)], 0, NULL));
        }
    }
    ~RoundSenders()
    {
        // Also after a failed assertion left a round running.
        InterlockedExchange(&m_bRunning, 0);
        InterlockedExchange(&m_bQuit, 1);
        SetEvent(m_hGo);
        WaitForMultipleObjects(static_cast<DWORD>(m_vecThreads.size()), m_vecThreads.data(), TRUE, INFINITE);
        for (HANDLE hThread : m_vecThreads)
            CloseHandle(hThread);
        CloseHandle(m_hGo);
    }
    void Run()
    {
        // The senders are parked: nothing changes these meanwhile.
        m_nAcceptedAtRun = InterlockedCompareExchange(&m_nAccepted, 0, 0);
        m_nCompletedAtRun = static_cast<LONG>(m_client.CountOf(EVENT_SEND));
        InterlockedExchange(&m_bUnleashed, 0);
        InterlockedExchange(&m_bRunning, 1);
        SetEvent(m_hGo);
    }
    void Park()
    {
        ResetEvent(m_hGo);
        InterlockedExchange(&m_bRunning, 0);
        // A thread that enters after this saw the flag cleared and sends nothing.
        while (InterlockedCompareExchange(&m_nBusy, 0, 0) != 0)
            Sleep(0);
    }
    // Waits until every thread has called Send nSends more times since the
    // call (they must be running).
    bool WaitForSendsFromEach(LONG nSends)
    {
        std::vector<LONG> vecBefore;
        for (Sender& sender : m_vecSends)
            vecBefore.push_back(InterlockedCompareExchange(&sender.nSends, 0, 0));
        return WaitUntil([&] {
            for (size_t i = 0; i < m_vecSends.size(); ++i)
                if (InterlockedCompareExchange(&m_vecSends[i].nSends, 0, 0) - vecBefore[i] < nSends)
                    return false;
            return true;
        });
    }

private:
    static const LONG kWritesInFlight = 16;

    struct Sender
    {
        RoundSenders* pOwner = nullptr;
        volatile LONG nSends = 0;
    };

    // Writes accepted since Run whose OnSend has not come yet. Writes that
    // ended with the connection raise no OnSend; Run starts the count again.
    LONG WritesInFlight() const
    {
        const LONG nAccepted = InterlockedCompareExchange(const_cast<volatile LONG*>(&m_nAccepted), 0, 0);
        const LONG nCompleted = static_cast<LONG>(m_client.CountOf(EVENT_SEND));
        return (nAccepted - m_nAcceptedAtRun) - (nCompleted - m_nCompletedAtRun);
    }

    static DWORD WINAPI ThreadProc(LPVOID pParam)
    {
        Sender* pSender = static_cast<Sender*>(pParam);
        RoundSenders* pThis = pSender->pOwner;
        for (;;)
        {
            WaitForSingleObject(pThis->m_hGo, INFINITE);
            if (pThis->m_bQuit)
                return 0;
            InterlockedIncrement(&pThis->m_nBusy);
            while (InterlockedCompareExchange(&pThis->m_bRunning, 0, 0) != 0)
            {
                if (InterlockedCompareExchange(&pThis->m_bUnleashed, 0, 0) == 0 &&
                    pThis->WritesInFlight() >= kWritesInFlight)
                {
                    const size_t nCompleted = pThis->m_client.CountOf(EVENT_SEND);
                    Sleep(1);
                    if (pThis->m_client.CountOf(EVENT_SEND) != nCompleted)
                        continue;
                }
                char* pBuffer = new char[4];
                memcpy(pBuffer, "XXXX", 4);
                if (pThis->m_client.Send(pBuffer, 4))
                    InterlockedIncrement(&pThis->m_nAccepted);
                else
                    delete[] pBuffer;
                InterlockedIncrement(&pSender->nSends);
            }
            InterlockedDecrement(&pThis->m_nBusy);
        }
    }

    RawRecorder& m_client;
    HANDLE m_hGo;
    volatile LONG& m_bUnleashed;
    std::vector<Sender> m_vecSends;  // never resized: the threads hold pointers
    std::vector<HANDLE> m_vecThreads;
    volatile LONG m_bRunning = 0;
    volatile LONG m_bQuit = 0;
    volatile LONG m_nBusy = 0;
    volatile LONG m_nAccepted = 0;
    LONG m_nAcceptedAtRun = 0;
    LONG m_nCompletedAtRun = 0;
};

TEST(ClientRawRaceTest, SendsRacingPeerClosesNeverReachAnotherSocket)
{
    // Probabilistic: the race is between a Send reading the connection's
    // handle and the worker closing it, so it is tried many times: a fixed
    // number of rounds, each step bounded only to catch a hang. In each
    // round four threads send while the peer closes (gracefully or with a
    // reset). In OnClose, right after the client's socket was closed, the
    // test connects a new socket to a second peer, so the system may give it
    // the handle value just released, while the senders go on. No byte of
    // theirs may ever reach the second peer.
    const int kRounds = 50;
    testsupport::AssertionRecorder assertions;
    LoopbackPeer peer;
    LoopbackPeer otherPeer;
    ASSERT_TRUE(peer.IsListening());
    ASSERT_TRUE(otherPeer.IsListening());
    volatile LONG bUnleashed = 0;
    SOCKET sockOther = INVALID_SOCKET;
    RawRecorder client;
    client.onCloseHook = [&] {
        InterlockedExchange(&bUnleashed, 1);
        sockOther = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<u_short>(otherPeer.Port()));
        connect(sockOther, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    };
    ASSERT_EQ(1, client.Initialize(kLoopback, peer.Port()));

    {
        // Ended before the client, even when a failed step leaves them running.
        RoundSenders senders(client, 4, bUnleashed);
        for (int nRounds = 0; nRounds < kRounds; ++nRounds)
        {
            ASSERT_EQ(1, client.Start()) << "round " << nRounds;
            ASSERT_TRUE(peer.Accept()) << "round " << nRounds;
            ASSERT_TRUE(client.WaitForCount(EVENT_CONNECT, static_cast<size_t>(nRounds) + 1));
            senders.Run();
            ASSERT_TRUE(peer.WaitForBytes(64)) << "round " << nRounds;
            if (nRounds % 2 == 0)
                peer.CloseConnection();
            else
                peer.ResetConnection();
            ASSERT_TRUE(client.WaitForCount(EVENT_CLOSE, static_cast<size_t>(nRounds) + 1)) << "round " << nRounds;
            ASSERT_TRUE(otherPeer.Accept()) << "round " << nRounds;
            // The senders go on against the closed connection while the other
            // socket is connected: every one of them sends again.
            ASSERT_TRUE(senders.WaitForSendsFromEach(2)) << "round " << nRounds;
            senders.Park();
            EXPECT_EQ(1, client.Stop());

            // Everything sent on the other socket arrives before its end.
            closesocket(sockOther);
            sockOther = INVALID_SOCKET;
            ASSERT_TRUE(otherPeer.WaitForClientClose()) << "round " << nRounds;
            ASSERT_EQ(0u, otherPeer.ReceivedCount())
                << "round " << nRounds << ": bytes reached another socket: " << otherPeer.Received().substr(0, 16);
        }
    }
    for (const testsupport::AssertionRecorder::Failure& failure : assertions.Take())
        ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
}
}
