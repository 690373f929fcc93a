// The socket library when the process has no memory for its own
// bookkeeping: the allocation count replaces the program's operator new and
// makes chosen allocations fail, those of the calling thread or of a
// library thread. (The buffer ledger of the other socket tests replaces the
// array new as well, so the two live in programs of their own.)
#include "ClientRecorder.h"
#include "QueuedWriteCount.h"

#include "Socket/OverlappedIo.h"
#include "Socket/qSocket.h"
#include "support/AllocationCount.h"
#include "support/AssertionRecorder.h"
#include "support/LoopbackClient.h"
#include "support/LoopbackPeer.h"
#include "support/ProcessResources.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

using namespace sockettest;
using qSocket::CqClientQueue;
using testsupport::WaitUntil;

namespace
{
// A message of buffers from new[], each of its own bytes.
std::vector<char*> NewMessage(const std::vector<unsigned int>& vecLengths, char chFirst)
{
    std::vector<char*> vecBuffers;
    for (size_t i = 0; i < vecLengths.size(); ++i)
    {
        vecBuffers.push_back(new char[vecLengths[i]]);
        memset(vecBuffers.back(), chFirst + static_cast<char>(i), vecLengths[i]);
    }
    return vecBuffers;
}

std::string BytesOf(const std::vector<unsigned int>& vecLengths, char chFirst)
{
    std::string strBytes;
    for (size_t i = 0; i < vecLengths.size(); ++i)
        strBytes += std::string(vecLengths[i], chFirst + static_cast<char>(i));
    return strBytes;
}

// SendAllNoWait when the process has no memory for what it needs to take
// the buffers on: the 1st, 2nd, ... allocation of the call fails until a
// call makes none fail. Until a buffer has gone to the raw send, the result
// is NO_MEMORY and the connection goes on as if the message had never been
// sent: the next message is the next thing its peer reads. Should a buffer
// after the first find no memory in the raw send, the message is cut: the
// result is REFUSED and the connection ends with the part sent, nothing
// after it. The first allocation is the tracking's own.
TEST(ClientQueueMemory, SendAllNoWaitWithoutMemoryForItsBookkeepingSendsNothingAndTheConnectionGoesOn)
{
    testsupport::AssertionRecorder assertions;
    testsupport::LoopbackPeer peer;
    ASSERT_TRUE(peer.IsListening());
    QueueRecorder client;
    const std::vector<unsigned int> vecLengths = {100, 200, 300};
    std::string strExpected;
    size_t nConnects = 0;
    bool bNoMemorySeen = false;
    bool bSent = false;
    for (size_t nFail = 1; nFail < 100 && !bSent; ++nFail)
    {
        SCOPED_TRACE("allocation " + std::to_string(nFail) + " fails");
        if (client.CountOf(EVENT_CONNECT) == nConnects)
        {
            // A new connection, after a cut ended the last one.
            client.Stop();
            ASSERT_EQ(1, client.Initialize("127.0.0.1", peer.Port()));
            ASSERT_EQ(1, client.Start());
            ASSERT_TRUE(peer.Accept());
            ASSERT_TRUE(client.WaitForCount(EVENT_CONNECT, ++nConnects));
            strExpected.clear();
        }
        const size_t nCloses = client.CountOf(EVENT_CLOSE);
        const char chFirst = static_cast<char>('A' + (nFail * 3) % 48);
        std::vector<char*> vecBuffers = NewMessage(vecLengths, chFirst);
        CqClientQueue::SendResult result = CqClientQueue::SEND_RESULT_SENT;
        bool bFailed = false;
        const LONG nQueuedBefore = queuedwrites::Count();
        queuedwrites::StartCounting();
        {
            testsupport::AllocationCount count;
            count.FailNumber(nFail);
            result = client.SendAllNoWait(vecBuffers.data(), vecLengths.data(), vecBuffers.size(),
                                          CqClientQueue::SEND_CLASS_BOUNDED);
            bFailed = count.HasFailed();
        }
        qSocket::overlapped::SetIssueHook(NULL);
        const LONG nQueued = queuedwrites::Count() - nQueuedBefore;
        const std::string strMessage = BytesOf(vecLengths, chFirst);
        if (!bFailed)
        {
            // Every allocation of the call was had.
            EXPECT_EQ(CqClientQueue::SEND_RESULT_SENT, result);
            strExpected += strMessage;
            ASSERT_TRUE(peer.WaitForBytes(strExpected.size()));
            EXPECT_EQ(strExpected, peer.Received());
            bSent = true;
        }
        else if (result == CqClientQueue::SEND_RESULT_NO_MEMORY)
        {
            bNoMemorySeen = true;
            EXPECT_LE(nQueued, 1) << "a buffer after the first went to the raw send";
            EXPECT_TRUE(client.IsOpenToWrites()) << "the connection goes on";
            // The next message is the next thing the peer reads.
            const std::vector<unsigned int> vecNext = {10};
            const char chNext = static_cast<char>('a' + nFail % 26);
            std::vector<char*> vecNextBuffers = NewMessage(vecNext, chNext);
            ASSERT_EQ(CqClientQueue::SEND_RESULT_SENT, client.SendAllNoWait(vecNextBuffers.data(), vecNext.data(), 1,
                                                                            CqClientQueue::SEND_CLASS_BOUNDED));
            strExpected += BytesOf(vecNext, chNext);
            ASSERT_TRUE(peer.WaitForBytes(strExpected.size()));
            EXPECT_EQ(strExpected, peer.Received()) << "a part of the message went out";
            EXPECT_EQ(nCloses, client.CountOf(EVENT_CLOSE));
        }
        else
        {
            // Cut after its first buffers: the connection ends with what went.
            EXPECT_EQ(CqClientQueue::SEND_RESULT_REFUSED, result);
            EXPECT_GE(nQueued, 1) << "nothing went to the raw send, yet the connection was given up";
            EXPECT_FALSE(client.IsOpenToWrites());
            ASSERT_TRUE(client.WaitForCount(EVENT_CLOSE, nCloses + 1)) << "the cut must end the connection";
            ASSERT_TRUE(peer.WaitForClientClose());
            const std::string strReceived = peer.Received();
            ASSERT_GE(strReceived.size(), strExpected.size());
            EXPECT_EQ(strExpected, strReceived.substr(0, strExpected.size()));
            const std::string strPart = strReceived.substr(strExpected.size());
            EXPECT_LT(strPart.size(), strMessage.size());
            EXPECT_EQ(strMessage.substr(0, strPart.size()), strPart) << "the peer read past the cut";
        }
    }
    EXPECT_TRUE(bSent) << "no call made every allocation";
    EXPECT_TRUE(bNoMemorySeen);
    client.Stop();
    for (const testsupport::AssertionRecorder::Failure& failure : assertions.Take())
        ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
}

// A server whose callbacks allocate nothing, so that only the engine's own
// allocations meet the failures: it counts its OnConnects and OnCloses (and
// those that came only once the engine gave the connection up), and
// remembers its worker thread.
template <class Base>
class CountingServer : public Base
{
public:
    ~CountingServer() { this->Stop(); }
    volatile LONG nConnects = 0;
    volatile LONG nCloses = 0;
    volatile LONG nGivenUp = 0;
    volatile DWORD dwWorker = 0;

protected:
    void OnConnect(int nSockID) override
    {
        dwWorker = GetCurrentThreadId();
        Base::OnConnect(nSockID);
        InterlockedIncrement(&nConnects);
    }
    void OnClose(int nSockID) override
    {
        if (this->AreWritesAbandoned())
            InterlockedIncrement(&nGivenUp);
        Base::OnClose(nSockID);
        InterlockedIncrement(&nCloses);
    }
};

// Every allocation of the server's worker fails for a while. An open
// connection whose peer closes meanwhile still gets its OnClose, at once
// (not only when the engine gives up waiting for it); connections that
// arrive meanwhile are dropped unseen (no OnConnect, so no OnClose), their
// peers see the close, and their slots accept again: once memory can be
// had, the pool (two slots) takes two connections at once, as before.
template <class Base>
void WorkerWithoutMemory()
{
    testsupport::AssertionRecorder assertions;
    CountingServer<Base> server;
    ASSERT_EQ(1, server.SetOption(qSocket::SOCKET_OPTION_ACCEPT_COUNT, 2));
    const int nPort = testsupport::StartOnUnusedPort(server);
    ASSERT_NE(0, nPort);

    testsupport::LoopbackClient open;
    ASSERT_TRUE(open.Connect(nPort));
    ASSERT_TRUE(WaitUntil([&] { return server.nConnects == 1; }));
    {
        const unsigned long dwWorker = server.dwWorker;
        testsupport::AllocationCount count(std::vector<unsigned long>(1, dwWorker));
        count.FailLargerThan(0);
        open.Close();
        EXPECT_TRUE(WaitUntil([&] { return server.nCloses == 1; })) << "OnClose of the open connection";
        for (int i = 0; i < 4; ++i)
        {
            testsupport::LoopbackClient dropped;
            ASSERT_TRUE(dropped.Connect(nPort)) << "client " << i;
            EXPECT_TRUE(dropped.WaitForServerClose()) << "client " << i << " was not dropped";
        }
        EXPECT_TRUE(count.HasFailed());
    }
    EXPECT_EQ(1, server.nConnects) << "a connection taken in without memory";

    testsupport::LoopbackClient first;
    testsupport::LoopbackClient second;
    ASSERT_TRUE(first.Connect(nPort));
    ASSERT_TRUE(second.Connect(nPort));
    EXPECT_TRUE(WaitUntil([&] { return server.nConnects == 3; })) << "the pool lost a slot";
    first.Close();
    second.Close();
    EXPECT_TRUE(WaitUntil([&] { return server.nCloses == 3; }));
    server.Stop();
    EXPECT_EQ(server.nConnects, server.nCloses);
    EXPECT_EQ(0, server.nGivenUp) << "a close that had nothing in the system waited for the time limit";
    for (const testsupport::AssertionRecorder::Failure& failure : assertions.Take())
        ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
}

TEST(ServerWorkerMemory, RawServerWithoutMemoryClosesWhatItOpenedAndKeepsItsPool)
{
    WorkerWithoutMemory<qSocket::CqServerRaw>();
}

TEST(ServerWorkerMemory, QueuedServerWithoutMemoryClosesWhatItOpenedAndKeepsItsPool)
{
    WorkerWithoutMemory<qSocket::CqServerQueue>();
}
}
