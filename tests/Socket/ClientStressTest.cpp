#include "ClientRecorder.h"

using namespace sockettest;
using testsupport::LoopbackPeer;

namespace
{
const int kThreads = 8;
const int kBuffersPerThread = 10000;
// The peer closes after this many bytes, while the senders are still busy.
const size_t kBytesBeforeClose = 256 * 1024;
const DWORD kGenerousTimeoutMilliseconds = 180000;

struct SenderState
{
    QueueRecorder* pClient;
    volatile LONG nAccepted;
    volatile LONG nRefused;
    volatile LONG nFreedBySend;
};

DWORD WINAPI SenderThread(LPVOID pParam)
{
    SenderState* pState = static_cast<SenderState*>(pParam);
    for (int i = 0; i < kBuffersPerThread; ++i)
    {
        const size_t nLength = 8 + static_cast<size_t>(i % 57);
        char* pBuffer = bufferledger::NewBuffer(nLength, static_cast<char>('a' + i % 26));
        char* pSent = NULL;
        if (pState->pClient->SendBuffer(pBuffer, static_cast<unsigned int>(nLength), &pSent))
        {
            InterlockedIncrement(&pState->nAccepted);
        }
        else if (pSent == NULL)
        {
            // Refused: the buffer is still ours.
            InterlockedIncrement(&pState->nRefused);
            delete[] pBuffer;
        }
        else
        {
            InterlockedIncrement(&pState->nFreedBySend);
        }
    }
    return 0;
}

enum PeerClose
{
    PEER_CLOSES_GRACEFULLY,
    PEER_RESETS,
};

void RunSendersAgainstAPeerClose(PeerClose close)
{
    testsupport::AssertionRecorder assertions;
    bufferledger::Reset();
    LoopbackPeer peer;
    {
        QueueRecorder client;
        client.isBufferLive = [](const char* p) { return bufferledger::IsLive(p); };
        ASSERT_EQ(1, client.Initialize("127.0.0.1", peer.Port()));
        ASSERT_EQ(1, client.Start());
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(client.WaitForCount(EVENT_CONNECT, 1));

        SenderState state = {&client, 0, 0, 0};
        HANDLE threads[kThreads];
        for (int i = 0; i < kThreads; ++i)
        {
            threads[i] = CreateThread(NULL, 0, SenderThread, &state, 0, NULL);
            ASSERT_NE(nullptr, threads[i]);
        }
        EXPECT_TRUE(peer.WaitForBytes(kBytesBeforeClose, kGenerousTimeoutMilliseconds));
        // After a reset every write still pending fails; after a graceful
        // close Wine may instead complete one successfully with no bytes.
        if (close == PEER_RESETS)
            peer.ResetConnection();
        else
            peer.CloseConnection();

        // No deadlock: every sender finishes.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(kThreads, threads, TRUE, kGenerousTimeoutMilliseconds));
        for (HANDLE hThread : threads)
            CloseHandle(hThread);
        ASSERT_TRUE(client.WaitForCount(EVENT_CLOSE, 1));
        client.Stop();

        const LONG nTotal = static_cast<LONG>(kThreads) * kBuffersPerThread;
        EXPECT_EQ(nTotal, state.nAccepted + state.nRefused + state.nFreedBySend);
        EXPECT_GT(state.nAccepted, 0);
        EXPECT_GT(state.nRefused, 0) << "the close must come while the senders are busy";

        // Every buffer was freed exactly once, whoever freed it.
        EXPECT_EQ(0u, bufferledger::LiveCount());
        EXPECT_EQ(static_cast<size_t>(nTotal), bufferledger::FreedCount());
        EXPECT_EQ(0u, bufferledger::DoubleFreeCount());

        // Completed and reported buffers are each reported once; OnClose comes
        // once and last.
        const std::vector<Event> events = client.Events();
        EXPECT_EQ(1u, client.CountOf(EVENT_CLOSE));
        EXPECT_EQ(EVENT_CLOSE, events.back().kind);
        EXPECT_LE(client.CountOf(EVENT_SEND), static_cast<size_t>(state.nAccepted));
        for (const Event& event : client.EventsOf(EVENT_SEND))
            EXPECT_TRUE(event.bBufferLive);
    }
    for (const testsupport::AssertionRecorder::Failure& failure : assertions.Take())
        ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
    bufferledger::Reset();
}

TEST(ClientStressTest, ManySendersAndAGracefulPeerCloseMidStreamFreeEveryBufferOnce)
{
    RunSendersAgainstAPeerClose(PEER_CLOSES_GRACEFULLY);
}

TEST(ClientStressTest, ManySendersAndAPeerResetMidStreamFreeEveryBufferOnce)
{
    RunSendersAgainstAPeerClose(PEER_RESETS);
}
}
