#include "ClientRecorder.h"

using namespace sockettest;
using testsupport::LoopbackPeer;

namespace
{
const int kThreads = 8;
// The peer closes after this many bytes, while the senders are busy: each
// sends until the client refuses its sends, which it does only once the
// connection is gone, and stops after this many refusals in a row.
const size_t kBytesBeforeClose = 256 * 1024;
const int kRefusalsToStop = 50;
// Only against a client that never reports the close: a sender gives up
// after this many buffers.
const LONG kMaxBuffersPerThread = 1000000;
const DWORD kGenerousTimeoutMilliseconds = 180000;

struct SenderState
{
    QueueRecorder* pClient;
    volatile LONG nSent;  // buffers handed to SendBuffer
    volatile LONG nAccepted;
    volatile LONG nRefused;
    volatile LONG nFreedBySend;
    volatile LONG nGaveUp;  // senders that stopped without seeing the close
    volatile LONG bStop;    // set by a test that stops waiting for them
};

DWORD WINAPI SenderThread(LPVOID pParam)
{
    SenderState* pState = static_cast<SenderState*>(pParam);
    int nRefusedInARow = 0;
    for (LONG i = 0; nRefusedInARow < kRefusalsToStop; ++i)
    {
        if (i == kMaxBuffersPerThread || InterlockedCompareExchange(&pState->bStop, 0, 0) != 0)
        {
            InterlockedIncrement(&pState->nGaveUp);
            break;
        }
        const size_t nLength = 8 + static_cast<size_t>(i % 57);
        char* pBuffer = bufferledger::NewBuffer(nLength, static_cast<char>('a' + i % 26));
        char* pSent = NULL;
        InterlockedIncrement(&pState->nSent);
        if (pState->pClient->SendBuffer(pBuffer, static_cast<unsigned int>(nLength), &pSent))
        {
            InterlockedIncrement(&pState->nAccepted);
            nRefusedInARow = 0;
        }
        else if (pSent == NULL)
        {
            // Refused: the buffer is still ours.
            InterlockedIncrement(&pState->nRefused);
            ++nRefusedInARow;
            delete[] pBuffer;
        }
        else
        {
            InterlockedIncrement(&pState->nFreedBySend);
            nRefusedInARow = 0;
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

        SenderState state = {&client, 0, 0, 0, 0, 0, 0};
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

        // No deadlock: every sender finishes, having seen the close.
        const DWORD dwFinished = WaitForMultipleObjects(kThreads, threads, TRUE, kGenerousTimeoutMilliseconds);
        if (dwFinished != WAIT_OBJECT_0)
        {
            // They use the client and the state: stop them before leaving.
            InterlockedExchange(&state.bStop, 1);
            WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
        }
        for (HANDLE hThread : threads)
            CloseHandle(hThread);
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), dwFinished) << "the senders did not finish";
        EXPECT_EQ(0, state.nGaveUp) << "every sender sees its sends refused after the close";
        ASSERT_TRUE(client.WaitForCount(EVENT_CLOSE, 1));
        client.Stop();

        const LONG nTotal = state.nSent;
        EXPECT_EQ(nTotal, state.nAccepted + state.nRefused + state.nFreedBySend);
        EXPECT_GT(state.nAccepted, 0);

        // Every buffer was freed exactly once, whoever freed it.
        EXPECT_TRUE(bufferledger::WaitUntilNoneLive());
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
