// The queued server under load: many clients send numbered frames cut at
// random points while the server sends frames to all of them from threads
// that end right after their send. Every frame must arrive whole, once and in
// order on every connection, and every array the server made must be freed.
#include "ServerRecorder.h"
#include "SendTickets.h"

#include <stdio.h>

#include <string>
#include <vector>

using namespace servertest;
using testsupport::LoopbackClient;

namespace
{
const int kClients = 16;
const unsigned int kFramesPerClient = 5000;
const unsigned int kServerFrames = 400;
// Server senders alive at one time; each ends right after its send.
const LONG kServerSendersAtOnce = 8;
const DWORD kStressBound = 240000;

// A small random generator of the test's own, so that every run cuts alike.
struct Random
{
    explicit Random(unsigned int nSeed)
        : nState(nSeed * 2654435761u + 12345u)
    {
    }
    unsigned int Next(unsigned int nBelow)
    {
        nState = nState * 1664525u + 1013904223u;
        return (nState >> 8) % nBelow;
    }
    unsigned int nState;
};

// A numbered frame: the 4-byte big-endian length of what follows, the
// 4-byte source, the 4-byte number, and filler that depends on all three, so
// that a cut, a shift or a mix-up shows.
std::string Frame(unsigned int nSource, unsigned int nNumber, size_t nBodyLength)
{
    std::string strFrame(12 + nBodyLength, '\0');
    const unsigned int nFollowing = static_cast<unsigned int>(8 + nBodyLength);
    for (int i = 0; i < 4; ++i)
    {
        strFrame[static_cast<size_t>(i)] = static_cast<char>(nFollowing >> (24 - 8 * i));
        strFrame[static_cast<size_t>(4 + i)] = static_cast<char>(nSource >> (24 - 8 * i));
        strFrame[static_cast<size_t>(8 + i)] = static_cast<char>(nNumber >> (24 - 8 * i));
    }
    for (size_t i = 0; i < nBodyLength; ++i)
        strFrame[12 + i] = static_cast<char>((nSource * 131 + nNumber * 7 + i) & 0xFF);
    return strFrame;
}


// What client nClient sends, frame after frame, and where each frame is cut.
std::string ClientFrame(unsigned int nClient, unsigned int nNumber, Random& random)
{
    return Frame(nClient, nNumber, 10 + random.Next(300));
}

const unsigned int kServerSource = 0xFFFF;

std::string ServerFrame(unsigned int nNumber)
{
    return Frame(kServerSource, nNumber, 50 + (nNumber * 37) % 900);
}

struct ClientSender
{
    LoopbackClient* pClient;
    unsigned int nClient;
    bool bFailed;

    static DWORD WINAPI Run(LPVOID pParam)
    {
        ClientSender* pThis = static_cast<ClientSender*>(pParam);
        Random random(pThis->nClient);
        for (unsigned int n = 0; n < kFramesPerClient && !pThis->bFailed; ++n)
        {
            const std::string strFrame = ClientFrame(pThis->nClient, n, random);
            const size_t nCut = 1 + random.Next(static_cast<unsigned int>(strFrame.size() - 1));
            pThis->bFailed = !pThis->pClient->Send(strFrame.data(), nCut) ||
                             !pThis->pClient->Send(strFrame.data() + nCut, strFrame.size() - nCut);
        }
        return 0;
    }
};

struct ServerSendState
{
    qSocket::CqServerQueue* pServer;
    HANDLE hSlots;
    SendTickets tickets{kServerFrames};
    volatile LONG nRefused;
};

struct ServerSenderArgument
{
    ServerSendState* pState;
    unsigned int nNumber;
};

DWORD WINAPI SendOneServerFrame(LPVOID pParam)
{
    ServerSenderArgument* pArgument = static_cast<ServerSenderArgument*>(pParam);
    ServerSendState* pState = pArgument->pState;
    const unsigned int nNumber = pArgument->nNumber;
    delete pArgument;
    pState->tickets.Starting(nNumber);
    const std::string strFrame = ServerFrame(nNumber);
    if (!pState->pServer->Send(strFrame.data(), static_cast<unsigned int>(strFrame.size())))
        InterlockedIncrement(&pState->nRefused);
    pState->tickets.Returned(nNumber);
    ReleaseSemaphore(pState->hSlots, 1, NULL);
    return 0;  // ends while the writes of its frame may still be queued
}

// The server frames in the order one client read them; empty with a failure
// recorded when the stream is not a sequence of whole server frames.
std::vector<unsigned int> ParseServerFrames(const std::string& strReceived, int nClient)
{
    std::vector<unsigned int> vecNumbers;
    size_t nOffset = 0;
    while (nOffset + 12 <= strReceived.size())
    {
        const unsigned int nFollowing = ReadBigEndian(strReceived, nOffset);
        const unsigned int nSource = ReadBigEndian(strReceived, nOffset + 4);
        const unsigned int nNumber = ReadBigEndian(strReceived, nOffset + 8);
        if (nSource != kServerSource || nNumber >= kServerFrames || nFollowing < 8 ||
            strReceived.compare(nOffset, 4 + nFollowing, ServerFrame(nNumber)) != 0)
        {
            ADD_FAILURE() << "client " << nClient << ": frame " << vecNumbers.size() << " arrived cut or mixed";
            return std::vector<unsigned int>();
        }
        vecNumbers.push_back(nNumber);
        nOffset += 4 + nFollowing;
    }
    EXPECT_EQ(strReceived.size(), nOffset) << "client " << nClient << ": bytes beyond the frames";
    return vecNumbers;
}

TEST(ServerStressTest, ManyClientsAndServerFramesFromEndingThreadsArriveWholeAndInOrder)
{
    testsupport::AssertionRecorder assertions;
    bufferledger::Reset();
    const long nBaseline = bufferledger::ArrayBlocksLive();
    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    LARGE_INTEGER end;
    QueryPerformanceFrequency(&frequency);
    {
        QueueServerRecorder server;
        ASSERT_EQ(1, server.SetOption(qSocket::SOCKET_OPTION_ACCEPT_COUNT, kClients + 4));
        const int nPort = StartOnUnusedPort(server);
        ASSERT_NE(0, nPort);

        std::vector<std::unique_ptr<LoopbackClient>> vecClients;
        std::vector<int> vecIds;
        for (int i = 0; i < kClients; ++i)
        {
            vecClients.emplace_back(new LoopbackClient);
            ASSERT_TRUE(vecClients.back()->Connect(nPort));
            vecIds.push_back(server.WaitForConnectionFrom(vecClients.back()->LocalPort()));
            ASSERT_NE(0, vecIds.back());
        }
        QueryPerformanceCounter(&start);

        std::vector<ClientSender> vecSenders(kClients);
        std::vector<HANDLE> vecThreads;
        for (int i = 0; i < kClients; ++i)
        {
            vecSenders[static_cast<size_t>(i)] = ClientSender{vecClients[static_cast<size_t>(i)].get(),
                                                              static_cast<unsigned int>(i), false};
            vecThreads.push_back(CreateThread(NULL, 0, &ClientSender::Run, &vecSenders[static_cast<size_t>(i)], 0, NULL));
            ASSERT_NE(nullptr, vecThreads.back());
        }

        ServerSendState state;
        state.pServer = &server;
        state.hSlots = CreateSemaphoreW(NULL, kServerSendersAtOnce, kServerSendersAtOnce, NULL);
        state.nRefused = 0;
        size_t nServerBytes = 0;
        for (unsigned int n = 0; n < kServerFrames; ++n)
        {
            nServerBytes += ServerFrame(n).size();
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(state.hSlots, kStressBound));
            HANDLE hThread = CreateThread(NULL, 0x10000, &SendOneServerFrame, new ServerSenderArgument{&state, n},
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
            ASSERT_NE(nullptr, hThread);
            CloseHandle(hThread);
        }
        for (LONG i = 0; i < kServerSendersAtOnce; ++i)
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(state.hSlots, kStressBound));
        CloseHandle(state.hSlots);
        EXPECT_EQ(0, state.nRefused);

        ASSERT_EQ(WAIT_OBJECT_0,
                  WaitForMultipleObjects(static_cast<DWORD>(vecThreads.size()), vecThreads.data(), TRUE, kStressBound));
        for (HANDLE hThread : vecThreads)
            CloseHandle(hThread);
        for (const ClientSender& sender : vecSenders)
            EXPECT_FALSE(sender.bFailed) << "client " << sender.nClient << " could not send";

        // Client to server: each connection's bytes are its client's frames,
        // whole and in order.
        for (int i = 0; i < kClients; ++i)
        {
            Random random(static_cast<unsigned int>(i));
            std::string strExpected;
            for (unsigned int n = 0; n < kFramesPerClient; ++n)
            {
                strExpected += ClientFrame(static_cast<unsigned int>(i), n, random);
                random.Next(1);  // the cut
            }
            ASSERT_TRUE(WaitUntil([&] { return server.ReceivedCount(vecIds[static_cast<size_t>(i)]) >= strExpected.size(); },
                                  kStressBound))
                << "client " << i << ": the server has " << server.ReceivedCount(vecIds[static_cast<size_t>(i)])
                << " of " << strExpected.size() << " bytes";
            EXPECT_TRUE(server.Received(vecIds[static_cast<size_t>(i)]) == strExpected)
                << "client " << i << ": frames arrived cut, mixed or reordered";
        }

        // Server to clients: every client reads every frame once, in the same
        // order, and a frame whose send returned before another frame's
        // thread started comes first.
        std::vector<unsigned int> vecFirstOrder;
        for (int i = 0; i < kClients; ++i)
        {
            LoopbackClient& client = *vecClients[static_cast<size_t>(i)];
            ASSERT_TRUE(client.WaitForBytes(nServerBytes, kStressBound))
                << "client " << i << " has " << client.ReceivedCount() << " of " << nServerBytes;
            const std::vector<unsigned int> vecOrder = ParseServerFrames(client.Received(), i);
            ASSERT_EQ(kServerFrames, vecOrder.size()) << "client " << i;
            if (i == 0)
                vecFirstOrder = vecOrder;
            else
                EXPECT_TRUE(vecOrder == vecFirstOrder) << "client " << i << " read another order";
        }
        QueryPerformanceCounter(&end);

        std::vector<int> vecPosition(kServerFrames, -1);
        for (size_t i = 0; i < vecFirstOrder.size(); ++i)
        {
            ASSERT_EQ(-1, vecPosition[vecFirstOrder[i]]) << "frame " << vecFirstOrder[i] << " arrived twice";
            vecPosition[vecFirstOrder[i]] = static_cast<int>(i);
        }
        state.tickets.ExpectNoFrameOvertookAReturnedSend(vecPosition);

        EXPECT_EQ(0u, server.CountOf(SERVER_CLOSE));
        for (const ServerEvent& event : server.EventsOf(SERVER_SEND))
            EXPECT_EQ(1, event.bCompleted);
        server.Stop();
    }
    printf("[ stress   ] %d clients x %u frames in, %u frames out to all: %.0f ms\n", kClients, kFramesPerClient,
           kServerFrames, 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart));
    EXPECT_EQ(nBaseline, bufferledger::ArrayBlocksLive()) << "arrays the server made were not freed";
    for (const testsupport::AssertionRecorder::Failure& failure : assertions.Take())
        ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
    bufferledger::Reset();
}
}
