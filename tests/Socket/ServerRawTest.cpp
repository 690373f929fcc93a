// The raw TCP server against real loopback clients: options and lifecycle,
// accepting, closing and re-arming slots, receiving, writing and who frees
// the written buffers, Stop and restart, and the calls a callback may make.
#include "RefusedOperations.h"
#include "ServerRecorder.h"
#include "ShortWrites.h"

#include "support/BurstReader.h"

#include "Socket/OverlappedIo.h"
#include "Utility/qUtility.h"

#include <string>
#include <vector>

using namespace servertest;
using qSocket::CqServerRaw;
using testsupport::LoopbackClient;

namespace
{
using testsupport::kLoopback;
// The empty address with port 0 is what GetRemoteAddress and GetLocalAddress return when an id
// names no open connection, so the tests compare against this pair.
const std::pair<std::string, int> kNoAddress(std::string(), 0);

// Every TEST_F below reaches the server through the fixture's m_server, which records each
// callback as a ServerEvent.
typedef ServerFixture<RawServerRecorder> ServerRawTest;

// Builds a repeatable letter stream in which character i is 'A' plus (nSeed*7 + i*13 + i/251) mod
// 26. For seed 0 that gives 'A','N','A','N'… and shifts by one letter every 251 bytes, and seed 1
// starts at 'H'. Each connection therefore carries different text, and a chunk that lands in the
// wrong place does not match.
std::string Pattern(size_t nLength, unsigned int nSeed)
{
    // The string is sized up front and then filled in place.
    std::string str(nLength, '\0');
    for (size_t i = 0; i < nLength; ++i)
        str[i] = static_cast<char>('A' + (nSeed * 7 + i * 13 + i / 251) % 26);
    return str;
}

TEST_F(ServerRawTest, SetOptionAcceptsTheStatedRangesOnlyWhileStopped)
{
    // Each row gives an option, a value and whether SetOption on the stopped server should accept
    // it.
    struct Case
    {
        int nOption;
        int nValue;
        BOOL bExpected;
    } cases[] = {
        {qSocket::SOCKET_OPTION_ACCEPT_COUNT, 0, 0},       {qSocket::SOCKET_OPTION_ACCEPT_COUNT, -1, 0},
        {qSocket::SOCKET_OPTION_ACCEPT_COUNT, 1, 1},       {qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, 0, 1},
        {qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, -1, 0},  {qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, 0, 0},
        {qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, 1, 1},   {qSocket::SOCKET_OPTION_KEEP_ALIVE, 0, 1},
        {qSocket::SOCKET_OPTION_KEEP_ALIVE, -7, 1},        {qSocket::SOCKET_OPTION_KEEP_ALIVE_TIME, 0, 0},
        {qSocket::SOCKET_OPTION_KEEP_ALIVE_TIME, 1, 1},    {qSocket::SOCKET_OPTION_KEEP_ALIVE_INTERVAL, 0, 0},
        {qSocket::SOCKET_OPTION_KEEP_ALIVE_INTERVAL, 1, 1}, {6, 1, 0},
        {-1, 1, 0},
    };
    // Per the table, the accept count, receive size and both keep-alive timings need at least 1.
    // The send buffer size takes 0 but not a negative value, keep-alive takes any value including
    // -7, and option numbers 6 and -1 are refused.
    for (const Case& c : cases)
        EXPECT_EQ(c.bExpected, m_server.SetOption(c.nOption, c.nValue)) << "option " << c.nOption << " = " << c.nValue;

    // Both are set before Start so that the started run uses them; ASSERT because the loop below
    // depends on a started server.
    ASSERT_EQ(1, m_server.SetOption(qSocket::SOCKET_OPTION_ACCEPT_COUNT, 4));
    ASSERT_EQ(1, m_server.SetOption(qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, 8192));
    Start();
    // The loop relies on the options being consecutive integers from ACCEPT_COUNT to
    // KEEP_ALIVE_INTERVAL. While started, every one is refused, even with 4096, a value the
    // stopped server accepts for each of them.
    for (int nOption = qSocket::SOCKET_OPTION_ACCEPT_COUNT; nOption <= qSocket::SOCKET_OPTION_KEEP_ALIVE_INTERVAL;
         ++nOption)
        EXPECT_EQ(0, m_server.SetOption(nOption, 4096)) << "option " << nOption << " while started";
    // Once stopped, options are accepted again, so reconfiguring needs a Stop first.
    EXPECT_EQ(1, m_server.Stop());
    EXPECT_EQ(1, m_server.SetOption(qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, 4096));
}

TEST_F(ServerRawTest, LifecycleResults)
{
    // bufferledger records each buffer it hands out, which lets IsLive and FreedCount show whether
    // the server freed it or left it with the caller.
    char* pBuffer = bufferledger::NewBuffer(16);
    // Start fails until Initialize has run, yet Stop, Uninitialize and CloseConnection on an idle
    // server report success.
    EXPECT_EQ(0, m_server.Start()) << "Start before Initialize";
    EXPECT_EQ(1, m_server.Stop()) << "Stop when not started";
    EXPECT_EQ(1, m_server.Uninitialize()) << "Uninitialize when not initialised";
    EXPECT_EQ(1, m_server.CloseConnection(1234)) << "CloseConnection when not started";
    EXPECT_EQ(kNoAddress, m_server.GetRemoteAddress(1234));
    EXPECT_EQ(kNoAddress, m_server.GetLocalAddress(1234));
    // A length of 0 is refused with 0 even before the server is started. A positive length on a
    // stopped server returns 1 but sends nothing and does not take the buffer.
    EXPECT_EQ(0, m_server.Send(1234, pBuffer, 0)) << "length 0";
    EXPECT_EQ(1, m_server.Send(1234, pBuffer, 16)) << "not started: nothing sent";
    EXPECT_TRUE(bufferledger::IsLive(pBuffer)) << "and the buffer stays the caller's";

    // The fixture's Start brings the server up, since m_server.Start() on the next line already
    // finds it started.
    Start();
    EXPECT_EQ(1, m_server.Start()) << "Start when started";
    // A second Initialize keeps the first port.
    EXPECT_EQ(1, m_server.Initialize(testsupport::UnusedPort()));
    ASSERT_EQ(1, m_server.Stop());
    ASSERT_EQ(1, m_server.Start());
    // Connect fills in the id from the server's OnConnect for the new client.
    int nSockID = 0;
    LoopbackClient& client = Connect(&nSockID);
    // nSockID + 4 names no connection, so the write is refused and the buffer stays the test's.
    EXPECT_EQ(0, m_server.Send(nSockID + 4, pBuffer, 16)) << "no open connection has that id";
    // A negative length is refused just as 0 is.
    EXPECT_EQ(0, m_server.Send(nSockID, pBuffer, -1));
    EXPECT_TRUE(bufferledger::IsLive(pBuffer));

    // Uninitialize stops a started server; its connections end unreported.
    EXPECT_EQ(1, m_server.Uninitialize());
    // The client sees its connection dropped even though the server raises no callback for it.
    EXPECT_TRUE(client.WaitForServerClose());
    EXPECT_EQ(0, m_server.Start()) << "no longer initialised";
    EXPECT_EQ(0u, m_server.CountOf(SERVER_CLOSE)) << "Stop raises no OnClose";
    // The server never took this buffer, so the test frees it itself.
    delete[] pBuffer;
}

TEST_F(ServerRawTest, EveryWayAConnectionEndsGivesOneOnCloseAndTheSlotAcceptsAgain)
{
    // Each ending is one way a connection can go: closed by the peer, reset, closed before the
    // server accepted it, or closed by the server.
    enum Ending
    {
        PEER_CLOSES,
        PEER_RESETS,
        PEER_CLOSES_AT_ONCE,  // before the server has seen the connection
        SERVER_CLOSES,
    };
    // The second PEER_CLOSES case runs after the early close and checks that the slot still
    // re-arms normally afterwards.
    struct Case
    {
        const char* pszName;
        Ending ending;
    } cases[] = {
        {"peer closes", PEER_CLOSES},   {"peer resets", PEER_RESETS},     {"server closes", SERVER_CLOSES},
        {"peer closes at once", PEER_CLOSES_AT_ONCE}, {"peer closes again", PEER_CLOSES},
    };
    // One slot: every connection after the first needs the slot re-armed,
    // which lays the accept addresses out differently.
    ASSERT_EQ(1, m_server.SetOption(qSocket::SOCKET_OPTION_ACCEPT_COUNT, 1));
    Start();
    // Kept so that the events can later be shown to come from a different thread than the test's.
    const DWORD dwTestThread = GetCurrentThreadId();
    // A running total: each case must add exactly one OnClose.
    size_t nCloses = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        LoopbackClient client;
        // Connects counted before this client lets WaitForConnectionFrom skip earlier clients that
        // happened to share the port.
        const size_t nEarlier = m_server.CountOf(SERVER_CONNECT);
        ASSERT_TRUE(client.Connect(m_nPort));
        // The client's local port is the remote port the server reports, which ties an OnConnect
        // to this client.
        const int nClientPort = client.LocalPort();
        // Closing before the server has seen the connection checks that the connection is still
        // reported and then closed once.
        if (c.ending == PEER_CLOSES_AT_ONCE)
            client.Close();
        const int nSockID = m_server.WaitForConnectionFrom(nClientPort, nEarlier);
        ASSERT_NE(0, nSockID);

        // A copy is taken because later events are appended to the recorder.
        const ServerEvent connect = m_server.EventsOf(SERVER_CONNECT).back();
        EXPECT_EQ(kLoopback, connect.strRemoteAddress);
        EXPECT_EQ(nClientPort, connect.nRemotePort);
        EXPECT_EQ(m_nPort, connect.nLocalPort);
        // A connection already closed by its peer may be gone by now, so its addresses are checked
        // only in the other cases.
        if (c.ending != PEER_CLOSES_AT_ONCE)
        {
            EXPECT_EQ(std::make_pair(std::string(kLoopback), nClientPort), m_server.GetRemoteAddress(nSockID));
            EXPECT_EQ(m_nPort, m_server.GetLocalAddress(nSockID).second);
        }

        if (c.ending == PEER_CLOSES)
            client.Close();
        else if (c.ending == PEER_RESETS)
            client.Reset();
        else if (c.ending == SERVER_CLOSES)
        {
            // The server closing reports success and the peer sees the close before the OnClose
            // count is checked.
            EXPECT_EQ(1, m_server.CloseConnection(nSockID));
            EXPECT_TRUE(client.WaitForServerClose());
        }
        // The pre-increment means the wait is for exactly one more OnClose than before this case.
        ASSERT_TRUE(m_server.WaitForCount(SERVER_CLOSE, ++nCloses));
        EXPECT_EQ(nSockID, m_server.EventsOf(SERVER_CLOSE).back().nSockID);
        EXPECT_EQ(kNoAddress, m_server.GetRemoteAddress(nSockID)) << "the id names no connection after OnClose";
        EXPECT_EQ(0, m_server.CloseConnection(nSockID)) << "no open connection has that id any more";
    }

    // One OnClose per connection, after its OnConnect, all on the worker.
    const std::vector<ServerEvent> events = m_server.Events();
    // Five cases, so five OnConnect and five OnClose events in all.
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), m_server.CountOf(SERVER_CONNECT));
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), m_server.CountOf(SERVER_CLOSE));
    // Every callback must come from one thread, and that thread must not be the test's.
    for (size_t i = 0; i < events.size(); ++i)
    {
        EXPECT_NE(dwTestThread, events[i].dwThreadId);
        EXPECT_EQ(events.front().dwThreadId, events[i].dwThreadId);
        if (events[i].kind == SERVER_CLOSE)
        {
            // Because the cases run one after another, each close must directly follow the connect
            // with the same id.
            ASSERT_TRUE(i > 0 && events[i - 1].kind == SERVER_CONNECT && events[i - 1].nSockID == events[i].nSockID)
                << "OnClose at " << i << " does not follow its own OnConnect";
        }
    }
}

TEST_F(ServerRawTest, CloseConnectionResults)
{
    Start();
    int nSockID = 0;
    LoopbackClient& client = Connect(&nSockID);
    struct Case
    {
        const char* pszName;
        int nSockID;
        BOOL bExpected;
    } cases[] = {
        {"an id that never connected", nSockID + 4, 0},
        {"0", 0, 0},
        {"the open connection", nSockID, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bExpected, m_server.CloseConnection(c.nSockID)) << c.pszName;
    // The close is asynchronous: CloseConnection returns first and OnClose follows on the worker.
    ASSERT_TRUE(m_server.WaitForCloseOf(nSockID));
    EXPECT_TRUE(client.WaitForServerClose());
    EXPECT_EQ(0, m_server.CloseConnection(nSockID)) << "after its OnClose";
    // A refused second close must not raise a second OnClose.
    EXPECT_EQ(1u, m_server.CloseCountOf(nSockID));
}

TEST_F(ServerRawTest, EachConnectionReceivesItsOwnBytes)
{
    Start();
    // Three connections, whose ids are filled in by Connect.
    std::vector<int> vecIds(3);
    std::vector<LoopbackClient*> vecClients;
    for (int& nSockID : vecIds)
        vecClients.push_back(&Connect(&nSockID));
    std::vector<std::string> vecPayloads;
    for (size_t i = 0; i < vecClients.size(); ++i)
        vecPayloads.push_back(Pattern(100000 + i * 999, static_cast<unsigned int>(i)));
    // Interleaved, so that the server has all three busy at once.
    for (size_t nOffset = 0; nOffset < 110000; nOffset += 7000)
        for (size_t i = 0; i < vecClients.size(); ++i)
            if (nOffset < vecPayloads[i].size())
            {
                ASSERT_TRUE(vecClients[i]->Send(vecPayloads[i].substr(nOffset, 7000)));
            }
    for (size_t i = 0; i < vecClients.size(); ++i)
    {
        // The test waits for the byte count first, so the content comparison sees the whole
        // stream.
        ASSERT_TRUE(WaitUntil([&] { return m_server.ReceivedCount(vecIds[i]) >= vecPayloads[i].size(); }));
        EXPECT_EQ(vecPayloads[i], m_server.Received(vecIds[i])) << "connection " << i;
    }
    // No receive is empty and none exceeds 8192 bytes, which is the receive size when the option
    // was never set.
    for (const ServerEvent& event : m_server.EventsOf(SERVER_RECEIVE))
    {
        EXPECT_GT(event.nLength, 0);
        EXPECT_LE(event.nLength, 8192) << "the default receive size";
    }
}

TEST_F(ServerRawTest, AReceiveSizeBelowTheAcceptAddressAreaStillAcceptsAndReportsAddresses)
{
    // The first accept writes two 144-byte address areas into the receive
    // vector, whatever receive size was asked for.
    ASSERT_EQ(1, m_server.SetOption(qSocket::SOCKET_OPTION_ACCEPT_COUNT, 1));
    Start();
    const std::string strPayload = Pattern(600, 3);
    // Sizes 1 and 17 are far below the two 144-byte areas (288 bytes), while 287, 288 and 289 lie
    // just below, at and above that total.
    for (int nSize : {1, 17, 287, 288, 289})
    {
        SCOPED_TRACE(nSize);
        // The receive size is only accepted while stopped, so each size needs a Stop and a Start.
        ASSERT_EQ(1, m_server.Stop());
        ASSERT_EQ(1, m_server.SetOption(qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, nSize));
        ASSERT_EQ(1, m_server.Start());
        // The first connection meets the first arm, the second a re-arm.
        for (int nConnection = 0; nConnection < 2; ++nConnection)
        {
            // Receives recorded earlier are skipped, so the size check covers this connection
            // only.
            const size_t nReceivesBefore = m_server.CountOf(SERVER_RECEIVE);
            int nSockID = 0;
            LoopbackClient& client = Connect(&nSockID);
            const ServerEvent connect = m_server.EventsOf(SERVER_CONNECT).back();
            EXPECT_EQ(kLoopback, connect.strRemoteAddress);
            EXPECT_EQ(client.LocalPort(), connect.nRemotePort);
            EXPECT_EQ(m_nPort, connect.nLocalPort);
            ASSERT_TRUE(client.Send(strPayload));
            ASSERT_TRUE(WaitUntil([&] { return m_server.ReceivedCount(nSockID) >= strPayload.size(); }));
            EXPECT_EQ(strPayload, m_server.Received(nSockID));
            const std::vector<ServerEvent> receives = m_server.EventsOf(SERVER_RECEIVE);
            for (size_t i = nReceivesBefore; i < receives.size(); ++i)
                EXPECT_LE(receives[i].nLength, nSize) << "a receive asks for no more than the receive size";
            client.Close();
            ASSERT_TRUE(m_server.WaitForCloseOf(nSockID));
            // The bytes recorded under this id are dropped before the next connection is checked.
            m_server.ForgetReceived(nSockID);
        }
    }
}

TEST_F(ServerRawTest, WritesGoOutInOrderAndEachBufferIsFreedRightAfterItsOnSend)
{
    Start();
    int nSockID = 0;
    LoopbackClient& client = Connect(&nSockID);
    std::vector<char*> vecBuffers;
    std::string strExpected;
    for (int i = 0; i < 20; ++i)
    {
        // Lengths run 1000, 1100 … 2900, and each buffer is filled with its own letter 'a'+i, so
        // order and boundaries show in the byte stream.
        const int nLength = 1000 + i * 100;
        vecBuffers.push_back(bufferledger::NewBuffer(static_cast<size_t>(nLength), static_cast<char>('a' + i)));
        strExpected.append(vecBuffers.back(), static_cast<size_t>(nLength));
        // A 1 means the server has taken the buffer; it is freed only after its OnSend.
        ASSERT_EQ(1, m_server.Send(nSockID, vecBuffers.back(), nLength));
    }
    ASSERT_TRUE(client.WaitForBytes(strExpected.size()));
    EXPECT_EQ(strExpected, client.Received());
    ASSERT_TRUE(m_server.WaitForCount(SERVER_SEND, vecBuffers.size()));
    const std::vector<ServerEvent> sends = m_server.EventsOf(SERVER_SEND);
    // Exactly one OnSend per write, in the order the writes were issued.
    ASSERT_EQ(vecBuffers.size(), sends.size());
    for (size_t i = 0; i < sends.size(); ++i)
    {
        EXPECT_EQ(nSockID, sends[i].nSockID);
        EXPECT_EQ(vecBuffers[i], sends[i].pBuffer);
        EXPECT_EQ(1000 + static_cast<int>(i) * 100, sends[i].nLength);
        EXPECT_EQ(1, sends[i].bCompleted);
        // bBufferLive is recorded inside the callback, so the buffer is still allocated while
        // OnSend runs.
        EXPECT_TRUE(sends[i].bBufferLive) << "freed before its OnSend";
    }
    // The free follows the callback, so the test waits for the count rather than reading it at
    // once.
    EXPECT_TRUE(WaitUntil([&] { return bufferledger::FreedCount() == vecBuffers.size(); }));
    EXPECT_EQ(0u, bufferledger::LiveCount());
}

// Carries one Send's arguments and its result between the test thread and a short-lived thread. It
// sits on the test's stack, and the test waits for the thread before reusing it.
struct OneWrite
{
    CqServerRaw* pServer;
    int nSockID;
    char* pBuffer;
    int nLength;
    BOOL bResult;
};

// Makes one Send and returns; the thread then ends whether or not the write has completed.
DWORD WINAPI SendOneAndEnd(LPVOID pParam)
{
    OneWrite* pWrite = static_cast<OneWrite*>(pParam);
    pWrite->bResult = pWrite->pServer->Send(pWrite->nSockID, pWrite->pBuffer, pWrite->nLength);
    return 0;  // the thread ends while its write may still pend
}

TEST_F(ServerRawTest, WritesFromThreadsThatEndAtOnceArriveWholeAndInOrder)
{
    // Writes are issued by the worker, never on the caller's thread: under
    // Wine a write pending when its issuing thread ends completes empty or
    // cut short.
    Start();
    int nSockID = 0;
    LoopbackClient& client = Connect(&nSockID, 4096);
    // 200 writes from 200 threads, each of which ends immediately after its Send.
    const int kWrites = 200;
    std::string strExpected;
    {
        // The reader exists only while the writes are issued.
        testsupport::BurstReader<LoopbackClient> reader(client);
        for (int i = 0; i < kWrites; ++i)
        {
            // Lengths vary between 200 and 3199 bytes: i=0 gives 200, i=1 gives 589, and i=8 gives
            // 200 + 3112 mod 3000 = 312.
            const int nLength = 200 + (i * 389) % 3000;
            OneWrite write = {&m_server, nSockID, bufferledger::NewBuffer(static_cast<size_t>(nLength)), nLength, 0};
            for (int j = 0; j < nLength; ++j)
                write.pBuffer[j] = static_cast<char>((i * 31 + j) & 0xFF);
            strExpected.append(write.pBuffer, static_cast<size_t>(nLength));
            // The thread reserves a 64 KiB stack; all it does is one Send.
            HANDLE hThread = CreateThread(NULL, 0x10000, &SendOneAndEnd, &write, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                          NULL);
            ASSERT_NE(nullptr, hThread);
            // Each thread is joined before the next write, so write i is issued before write i+1
            // and the struct stays valid.
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, 60000));
            CloseHandle(hThread);
            ASSERT_EQ(1, write.bResult) << "write " << i;
        }
    }
    ASSERT_TRUE(client.WaitForBytes(strExpected.size(), 120000))
        << "the client has " << client.ReceivedCount() << " of " << strExpected.size() << " bytes";
    EXPECT_TRUE(client.Received() == strExpected) << "the stream arrived cut, mixed or reordered";
    // Writes whose issuing threads ended must not have closed the connection either.
    EXPECT_EQ(0u, m_server.CountOf(SERVER_CLOSE));
    EXPECT_TRUE(WaitUntil([&] { return bufferledger::LiveCount() == 0; })) << "every buffer freed after its OnSend";
}

TEST_F(ServerRawTest, StopWithOpenConnectionsAndWritesInFlightFreesNoneOfTheirBuffers)
{
    // A small send buffer keeps the writes pending (Wine does not take 0).
    ASSERT_EQ(1, m_server.SetOption(qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, 4096));
    Start();
    int nBusy = 0;
    int nIdle = 0;
    LoopbackClient& busy = Connect(&nBusy, 4096);
    LoopbackClient& idle = Connect(&nIdle);
    // With the client not reading, the 4096-byte send buffer fills and later writes stay pending.
    busy.StopReading();
    std::vector<char*> vecBuffers;
    // 40 writes of 64 KiB each, 2,621,440 bytes in all, are far more than can leave before Stop.
    for (int i = 0; i < 40; ++i)
    {
        vecBuffers.push_back(bufferledger::NewBuffer(65536, static_cast<char>('a' + i % 26)));
        ASSERT_EQ(1, m_server.Send(nBusy, vecBuffers.back(), 65536));
    }
    ASSERT_EQ(1, m_server.Stop());
    // Taken right after Stop, so any later callback would show up as a larger count.
    const size_t nEventsAtStop = m_server.Events().size();

    // Reading resumes so that the client can see its connection dropped.
    busy.StartReading();
    EXPECT_TRUE(busy.WaitForServerClose());
    EXPECT_TRUE(idle.WaitForServerClose());
    EXPECT_EQ(0u, m_server.CountOf(SERVER_CLOSE)) << "Stop raises no OnClose";
    EXPECT_EQ(nEventsAtStop, m_server.Events().size()) << "no callback after Stop";

    // A buffer is either reported sent (and freed) or still the caller's.
    size_t nStillOwned = 0;
    const std::vector<ServerEvent> sends = m_server.EventsOf(SERVER_SEND);
    for (char* pBuffer : vecBuffers)
    {
        bool bReported = false;
        for (const ServerEvent& event : sends)
            bReported = bReported || (event.pBuffer == pBuffer && event.bCompleted == 1);
        // A buffer is either reported complete and freed, or unreported and still allocated; both
        // or neither fails.
        EXPECT_NE(bReported, bufferledger::IsLive(pBuffer));
        if (!bReported)
        {
            ++nStillOwned;
            // Writes cut off by Stop were never reported, so their buffers are the test's to free.
            delete[] pBuffer;
        }
    }
    // If every write had finished before Stop, the test would not exercise writes in flight.
    EXPECT_GT(nStillOwned, 0u) << "writes must still have been in flight at Stop";
    EXPECT_EQ(0u, bufferledger::LiveCount());
}

TEST_F(ServerRawTest, StopAndStartAgainLeaveNothingOfTheEarlierRun)
{
    // A small send buffer keeps the writes pending (Wine does not take 0).
    ASSERT_EQ(1, m_server.SetOption(qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, 4096));
    Start();
    size_t nHandlesAfterFirstRound = 0;
    // Six rounds, so that anything a round leaves behind adds up and shows in the handle count.
    for (int nRound = 0; nRound < 6; ++nRound)
    {
        SCOPED_TRACE(nRound);
        // A connection with writes pending, one the peer has just closed, and
        // one in the middle of receiving, all cut off by Stop.
        int nBusy = 0;
        int nClosing = 0;
        int nTalking = 0;
        LoopbackClient& busy = Connect(&nBusy, 4096);
        LoopbackClient& closing = Connect(&nClosing);
        LoopbackClient& talking = Connect(&nTalking);
        busy.StopReading();
        std::vector<char*> vecBuffers;
        for (int i = 0; i < 10; ++i)
        {
            vecBuffers.push_back(bufferledger::NewBuffer(65536));
            ASSERT_EQ(1, m_server.Send(nBusy, vecBuffers.back(), 65536));
        }
        closing.Close();
        // 50000 bytes are in transit to the server when Stop cuts the connection.
        ASSERT_TRUE(talking.Send(Pattern(50000, 1)));
        ASSERT_EQ(1, m_server.Stop());
        // Only the buffers the server did not report and free are deleted here.
        for (char* pBuffer : vecBuffers)
            if (bufferledger::IsLive(pBuffer))
                delete[] pBuffer;

        // Completions of the earlier run must not reach the new one.
        ASSERT_EQ(1, m_server.Start());
        int nSockID = 0;
        LoopbackClient& fresh = Connect(&nSockID);
        // A full exchange on the restarted server shows that no stale completion takes the new
        // connection's receive or write.
        ASSERT_TRUE(fresh.Send("ping"));
        ASSERT_TRUE(WaitUntil([&] { return m_server.Received(nSockID) == "ping"; }));
        char* pReply = bufferledger::NewBuffer(4, 'r');
        ASSERT_EQ(1, m_server.Send(nSockID, pReply, 4));
        ASSERT_TRUE(fresh.WaitForBytes(4));
        EXPECT_EQ("rrrr", fresh.Received());
        // The peer may have the bytes before the worker has taken the write's
        // completion; a Stop before that would leave the buffer with the
        // caller.
        ASSERT_TRUE(WaitUntil([&] { return !bufferledger::IsLive(pReply); }));
        ASSERT_EQ(1, m_server.Stop());
        // The clients of this round are dropped before the next round connects new ones.
        m_vecClients.clear();
        m_server.ForgetReceived(nSockID);
        // The next round starts from a started server, the same as the first.
        ASSERT_EQ(1, m_server.Start());
        // The count is taken after a complete round, so one-time setup does not count as a leak.
        if (nRound == 0)
            nHandlesAfterFirstRound = testsupport::CountOpenHandles();
    }
    EXPECT_EQ(nHandlesAfterFirstRound, testsupport::CountOpenHandles()) << "a round leaves handles behind";
    EXPECT_EQ(0u, bufferledger::LiveCount());
}

// Counts the accepts that may still be issued before the hook starts failing them.
volatile LONG g_nAcceptsBeforeFailure = 0;
// Each accept decrements the counter and fails with WSAENOBUFS once it goes below zero. With 10,
// the first ten calls give 9…0 and succeed, and the eleventh gives -1 and fails.
int FailAcceptsAfterAFew()
{
    return InterlockedDecrement(&g_nAcceptsBeforeFailure) < 0 ? WSAENOBUFS : 0;
}

TEST_F(ServerRawTest, AStartThatFailsHalfWayLeavesNothingAndTheNextStartWorks)
{
    // A pool of 20 accepts, so nArmed 19 fails on the last one.
    ASSERT_EQ(1, m_server.SetOption(qSocket::SOCKET_OPTION_ACCEPT_COUNT, 20));
    // One full run first lets the system set up what it keeps per process.
    Start();
    ASSERT_EQ(1, m_server.Stop());

    // 0 fails at the first accept, 1 and 10 fail part-way, and 19 fails at the last.
    for (LONG nArmed : {0, 1, 10, 19})
    {
        SCOPED_TRACE(nArmed);
        // Counted after the trace is set: the test framework gives a thread
        // that first uses its per-thread values a watcher thread and handle.
        const size_t nHandles = testsupport::CountOpenHandles();
        const size_t nThreads = testsupport::CountProcessThreads();
        // Set before the hook is installed, so no accept is counted against an old value.
        g_nAcceptsBeforeFailure = nArmed;
        qSocket::overlapped::SetAcceptIssueHook(&FailAcceptsAfterAFew);
        EXPECT_EQ(0, m_server.Start()) << "an accept of the pool could not be issued";
        // Removed before the next Start, which must succeed with a full pool.
        qSocket::overlapped::SetAcceptIssueHook(NULL);
        // The failed Start must give back every handle and thread it created.
        EXPECT_EQ(nHandles, testsupport::CountOpenHandles());
        EXPECT_EQ(nThreads, testsupport::CountProcessThreads());

        // The accepts armed before the failure were cancelled and drained:
        // none of their completions reaches the next run.
        ASSERT_EQ(1, m_server.Start());
        int nSockID = 0;
        LoopbackClient& client = Connect(&nSockID);
        ASSERT_TRUE(client.Send("hello"));
        ASSERT_TRUE(WaitUntil([&] { return m_server.Received(nSockID) == "hello"; }));
        ASSERT_EQ(1, m_server.Stop());
        m_vecClients.clear();
        m_server.ForgetReceived(nSockID);
    }
}

// Counts every accept issue attempt that the hook has failed.
volatile LONG g_nAcceptsFailed = 0;
// Always fails, and counts each attempt so the test can measure how often re-arming is tried.
int FailEveryAccept()
{
    InterlockedIncrement(&g_nAcceptsFailed);
    return WSAENOBUFS;
}

// Fails every accept the server issues while it lives.
struct AcceptsFailing
{
    // Installing the hook in a constructor and removing it in the destructor means an ASSERT that
    // leaves the block early still restores normal accepts.
    AcceptsFailing()
    {
        g_nAcceptsFailed = 0;
        qSocket::overlapped::SetAcceptIssueHook(&FailEveryAccept);
    }
    // Clearing the hook lets the next re-arm pass succeed.
    ~AcceptsFailing() { qSocket::overlapped::SetAcceptIssueHook(NULL); }
};

TEST_F(ServerRawTest, ASlotWhoseReArmKeepsFailingIsTriedAgainOncePerPauseAndAcceptsAfterwards)
{
    // One slot: once its connection has closed, every accept issued is that
    // slot's re-arm.
    ASSERT_EQ(1, m_server.SetOption(qSocket::SOCKET_OPTION_ACCEPT_COUNT, 1));
    // A single accept slot, so the re-arm is the only accept that can be issued.
    Start();
    int nSockID = 0;
    LoopbackClient& client = Connect(&nSockID);
    {
        // The hook is on only while this connection closes and the pause is measured.
        AcceptsFailing failing;
        client.Close();
        ASSERT_TRUE(m_server.WaitForCount(SERVER_CLOSE, 1));
        // The first failed re-arm shows the close reached the re-arm path.
        ASSERT_TRUE(WaitUntil([] { return g_nAcceptsFailed > 0; })) << "the slot was never re-armed";

        // The server sees no packet meanwhile, so a re-arm pass comes at
        // most once every 100 ms; a worker that tried again at once would
        // make thousands of tries in this time.
        const LONG nBefore = g_nAcceptsFailed;
        // The actual elapsed time is used, since Sleep may run longer than asked.
        qUtility::CElapsedTime objElapsed;
        Sleep(1000);
        const LONG nTries = g_nAcceptsFailed - nBefore;
        const double dElapsed = objElapsed.GetElapsedMilliseconds();
        // The allowed count is one per 100 ms plus 10 for slack: 1000 ms allows 20 tries.
        EXPECT_LE(nTries, static_cast<LONG>(dElapsed / 100.0) + 10) << "in " << dElapsed << " ms";
    }

    // Once accepts can be issued again, the next pass re-arms the slot.
    int nNext = 0;
    // The hook is gone here, so this connect succeeds only if the slot was re-armed.
    LoopbackClient& next = Connect(&nNext);
    ASSERT_TRUE(next.Send("again"));
    EXPECT_TRUE(WaitUntil([&] { return m_server.Received(nNext) == "again"; }));
}

TEST_F(ServerRawTest, CallbacksMayCloseAndAskForAddressesWhileAnotherThreadStops)
{
    // A callback that closes its connection (or reads its address) takes the
    // server's locks on the worker, while Stop holds the API lock and waits
    // for the worker: the worker must never wait for Stop.
    Start();
    // Manual-reset events, unsignalled at first, order the callback against Stop.
    HANDLE hInCallback = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE hStopCalled = CreateEventW(NULL, TRUE, FALSE, NULL);
    // -1 is neither result, so an unchanged value shows the callback never reached
    // CloseConnection.
    volatile BOOL bClosed = -1;
    std::pair<std::string, int> pairAddress;
    // Runs on the worker inside OnConnect; it blocks until Stop is under way and then calls back
    // into the server.
    m_server.onConnectHook = [&](int nSockID) {
        SetEvent(hInCallback);
        // The 10-second cap keeps a stuck test from waiting forever.
        WaitForSingleObject(hStopCalled, 10000);
        Sleep(200);  // Stop has had time to take its lock and wait
        bClosed = m_server.CloseConnection(nSockID);
        pairAddress = m_server.GetRemoteAddress(nSockID);
    };
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(m_nPort));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hInCallback, 10000));

    // Stop runs on its own thread so that a deadlock shows as the 60-second timeout rather than a
    // hung test.
    struct Stopper
    {
        static DWORD WINAPI Run(LPVOID pParam)
        {
            static_cast<RawServerRecorder*>(pParam)->Stop();
            return 0;
        }
    };
    // Signalled before the thread is created; the callback's 200 ms sleep gives Stop time to start
    // waiting.
    SetEvent(hStopCalled);
    HANDLE hStopper = CreateThread(NULL, 0, &Stopper::Run, &m_server, 0, NULL);
    ASSERT_NE(nullptr, hStopper);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hStopper, 60000)) << "Stop and the callback block each other";
    CloseHandle(hStopper);
    // The close made from inside the callback succeeds even though Stop was running.
    EXPECT_EQ(1, bClosed);
    EXPECT_EQ(std::make_pair(std::string(kLoopback), client.LocalPort()), pairAddress);
    EXPECT_TRUE(client.WaitForServerClose());
    CloseHandle(hInCallback);
    CloseHandle(hStopCalled);
}

class ServerShortWriteTest : public ServerFixture<RawServerRecorder>,
                             public ::testing::WithParamInterface<shortwrites::ReportCase>
{
protected:
    // The short-write fault is cleared before the base TearDown, so teardown runs without it.
    void TearDown() override
    {
        shortwrites::StopReportingShort();
        ServerFixture<RawServerRecorder>::TearDown();
    }
};

TEST_P(ServerShortWriteTest, EndsTheConnectionAndEveryBufferIsGivenBackOnce)
{
    // Arms the fault for this case: a write that sends nothing, or one that sends only part,
    // depending on the parameter.
    shortwrites::ReportShort(GetParam().bNothingSent);
    Start();
    int nSockID = 0;
    int nOther = 0;
    LoopbackClient& client = Connect(&nSockID);
    LoopbackClient& other = Connect(&nOther);

    // Each Send counts as accepted only if it returns 1; buffers the server refused come back in
    // sent.refused.
    const shortwrites::SentBuffers sent = shortwrites::SendAroundTheShortWrite(
        [&](char* pBuffer, int nLength) { return m_server.Send(nSockID, pBuffer, nLength) == 1; });
    const std::vector<char*>& vecBuffers = sent.accepted;
    // At least three buffers are needed, because the check below treats the third as the short
    // write.
    ASSERT_GE(vecBuffers.size(), 3u);
    // Refused buffers were never taken by the server, so the test frees them.
    for (char* pBuffer : sent.refused)
        delete[] pBuffer;
    ASSERT_TRUE(m_server.WaitForCloseOf(nSockID)) << "the short write must end the connection";
    EXPECT_TRUE(client.WaitForServerClose());

    // Reported sent and freed, or never reported and still the caller's;
    // never both, never twice.
    const std::vector<ServerEvent> sends = m_server.SendsOf(nSockID);
    for (char* pBuffer : vecBuffers)
    {
        size_t nReports = 0;
        for (const ServerEvent& event : sends)
            if (event.pBuffer == pBuffer)
            {
                ++nReports;
                EXPECT_EQ(1, event.bCompleted);
            }
        EXPECT_LE(nReports, 1u);
        // Reported once means freed, and unreported means still live; anything else fails.
        EXPECT_NE(nReports == 1, bufferledger::IsLive(pBuffer));
        if (pBuffer == vecBuffers[2])
        {
            EXPECT_EQ(0u, nReports) << "the short write is not reported as sent";
        }
        // Unreported buffers are still the caller's, so the test frees them here.
        if (bufferledger::IsLive(pBuffer))
            delete[] pBuffer;
    }

    // The other connection is not affected.
    char* pBuffer = bufferledger::NewBuffer(50, 'o');
    ASSERT_EQ(1, m_server.Send(nOther, pBuffer, 50));
    EXPECT_TRUE(other.WaitForBytes(50));
    m_server.Stop();

    // The only assertion allowed is the empty-write one in the named source, and only in the
    // nothing-sent case.
    shortwrites::ExpectOnlyTheEmptyWriteAssertion(m_assertions.Take(), GetParam().bNothingSent,
                                                  "Source\\Socket\\ImplForSocketServer");
}

INSTANTIATE_TEST_SUITE_P(Reports, ServerShortWriteTest, shortwrites::Cases(), shortwrites::CaseName);

class ServerRefusedOperationTest : public ServerFixture<RawServerRecorder>,
                                   public ::testing::WithParamInterface<refusedops::RefusalCase>
{
protected:
    // Refusals are switched off before the base teardown.
    void TearDown() override
    {
        refusedops::StopRefusing();
        ServerFixture<RawServerRecorder>::TearDown();
    }

    // A second connection beside the one that ends still carries writes.
    void ExpectOtherConnectionServed(int nOther, LoopbackClient& other)
    {
        // 50 bytes must arrive, and the connection must remain open afterwards.
        char* pBuffer = bufferledger::NewBuffer(50, 'o');
        ASSERT_EQ(1, m_server.Send(nOther, pBuffer, 50));
        EXPECT_TRUE(other.WaitForBytes(50));
        EXPECT_FALSE(other.ServerClosed());
    }
};

TEST_P(ServerRefusedOperationTest, ARefusedWriteEndsItsConnectionAndNothingBehindItIsSent)
{
    // Every write after this point is refused with the case's error code.
    refusedops::RefuseWrites(GetParam().nError);
    Start();
    int nSockID = 0;
    int nOther = 0;
    LoopbackClient& client = Connect(&nSockID);
    LoopbackClient& other = Connect(&nOther);

    // This first write is checked to complete before the refusal matters.
    char* pFirst = bufferledger::NewBuffer(100, 'a');
    ASSERT_EQ(1, m_server.Send(nSockID, pFirst, 100));
    ASSERT_TRUE(client.WaitForBytes(100));
    // Its completion, not only its bytes: on a loaded machine the bytes were
    // seen at the client before the worker had taken the completion, and a close
    // that comes first rightly leaves the write unreported.
    ASSERT_TRUE(WaitUntil([&] { return m_server.SendsOf(nSockID).size() == 1; }));
    // Waiting for the refusal count shows the refused write was actually attempted.
    char* pRefused = bufferledger::NewBuffer(refusedops::kRefusedLength, 'r');
    ASSERT_EQ(1, m_server.Send(nSockID, pRefused, refusedops::kRefusedLength));
    ASSERT_TRUE(WaitUntil([] { return refusedops::RefusedCount() == 1; }));
    // Taken only while the connection was still open to writes.
    char* pBehind = bufferledger::NewBuffer(300, 'c');
    // The result is not checked: depending on timing the write is either accepted or already
    // refused.
    m_server.Send(nSockID, pBehind, 300);

    EXPECT_TRUE(m_server.WaitForCloseOf(nSockID, testsupport::kGenerousWaitMilliseconds))
        << "the refused write must end its connection";
    EXPECT_TRUE(client.WaitForServerClose());
    // Only the first 100 bytes arrived, so nothing queued after the refused write went out.
    EXPECT_EQ(std::string(100, 'a'), client.Received()) << "bytes behind the refused write reached the client";

    // The first was sent and freed; the others were never sent and are still
    // the caller's.
    const std::vector<ServerEvent> sends = m_server.SendsOf(nSockID);
    // Only pFirst was reported sent; the refused buffer and the one behind it never were.
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(pFirst, sends.front().pBuffer);
    EXPECT_EQ(1, sends.front().bCompleted);
    EXPECT_FALSE(bufferledger::IsLive(pFirst));
    // Both were never sent, so they stay allocated and the test frees them.
    for (char* pBuffer : {pRefused, pBehind})
    {
        EXPECT_TRUE(bufferledger::IsLive(pBuffer));
        if (bufferledger::IsLive(pBuffer))
            delete[] pBuffer;
    }
    ExpectOtherConnectionServed(nOther, other);
}

TEST_P(ServerRefusedOperationTest, ARefusedReceiveEndsItsConnection)
{
    Start();
    int nSockID = 0;
    int nOther = 0;
    LoopbackClient& client = Connect(&nSockID);
    LoopbackClient& other = Connect(&nOther);

    // The receive posted after OnConnect, or the one after "hello".
    refusedops::RefuseNextReceive(GetParam().nError, static_cast<SOCKET>(nSockID));
    ASSERT_TRUE(client.Send("hello"));
    ASSERT_TRUE(m_server.WaitForCloseOf(nSockID, testsupport::kGenerousWaitMilliseconds))
        << "a connection that cannot receive must end";
    EXPECT_TRUE(client.WaitForServerClose());
    // Exactly one receive was refused before the connection ended.
    EXPECT_EQ(1, refusedops::RefusedCount());
    const std::string strReceived = m_server.Received(nSockID);
    // Depending on which receive was refused, "hello" either was received before the end or never
    // was.
    EXPECT_TRUE(strReceived.empty() || strReceived == "hello") << strReceived;

    // The other connection still receives and sends after its neighbour ended.
    ASSERT_TRUE(other.Send("still heard"));
    EXPECT_TRUE(WaitUntil([&] { return m_server.Received(nOther) == "still heard"; }));
    ExpectOtherConnectionServed(nOther, other);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ServerRefusedOperationTest, refusedops::Cases(), refusedops::CaseName);
}
