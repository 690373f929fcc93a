// A host for the queued server's path while a debugger is attached: its Send
// then hands the copies to the raw server at once, on the caller's thread.
// The test runs this program as a debuggee; it exits with 0 when every check
// held and prints what failed otherwise. Without an argument it checks sends
// from threads that end at once; with "pieces", a message in pieces sent to
// every connection while another connects.
#include "Socket/OverlappedIo.h"
#include "Socket/qSocket.h"
#include "support/LoopbackClient.h"
#include "support/ProcessResources.h"
#include "support/WaitUntil.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include <string>
#include <vector>

namespace
{
// A queued server that remembers its last connection and counts the
// OnConnects that began and those that are done, and the OnSends.
class Server : public qSocket::CqServerQueue
{
public:
    ~Server() { Stop(); }
    volatile LONG nLastSockID = 0;
    volatile LONG nConnectsBegun = 0;
    volatile LONG nConnectsDone = 0;
    volatile LONG nSends = 0;

protected:
    void OnSend(int nSockID, char* pBuffer, int nLength, int bCompleted) override
    {
        CqServerQueue::OnSend(nSockID, pBuffer, nLength, bCompleted);
        InterlockedIncrement(&nSends);
    }
    void OnConnect(int nSockID) override
    {
        InterlockedIncrement(&nConnectsBegun);
        CqServerQueue::OnConnect(nSockID);
        InterlockedExchange(&nLastSockID, nSockID);
        InterlockedIncrement(&nConnectsDone);
    }
};

struct OneSend
{
    Server* pServer;
    int nSockID;
    std::string strData;
    bool bResult;
};

DWORD WINAPI SendOneAndEnd(LPVOID pParam)
{
    OneSend* pSend = static_cast<OneSend*>(pParam);
    pSend->bResult = pSend->pServer->Send(pSend->nSockID, pSend->strData.data(),
                                          static_cast<unsigned int>(pSend->strData.size()), 0);
    return 0;  // ends while its write may still pend
}

int g_nFailures = 0;

void Check(bool bHeld, const char* pszWhat)
{
    if (!bHeld)
    {
        printf("failed: %s\n", pszWhat);
        ++g_nFailures;
    }
}

// A client that connects while a message goes out in pieces: the issue hook
// sees the message's first piece as it is queued and connects the client
// there. The sender then waits, at its next write object (made before the
// next piece is queued, under the lock that OnConnect takes), until the
// server's worker has taken the new connection in and begun its OnConnect.
struct LateConnect
{
    Server* pServer;
    testsupport::LoopbackClient* pClient;
    int nPort;
    LONG nConnectsBegun;  // the OnConnects begun once the worker has the client
    volatile LONG bConnected;
    volatile LONG bHoldNextWrite;
    volatile DWORD dwSender;
};
LateConnect g_lateConnect = {NULL, NULL, 0, 0, 0, 0, 0};

int ConnectAtTheFirstPiece(qSocket::overlapped::IssueKind kind, SOCKET sock, const WSABUF* pBuffers, DWORD dwCount)
{
    (void)sock;
    (void)pBuffers;
    (void)dwCount;
    if (kind != qSocket::overlapped::ISSUE_QUEUE_WRITE || InterlockedExchange(&g_lateConnect.bConnected, 1) != 0)
        return 0;
    // The worker cannot take the connection in while this write is being
    // queued (it names the connection under a lock held here): the wait is
    // at the next write object.
    Check(g_lateConnect.pClient->Connect(g_lateConnect.nPort), "a late client connects");
    InterlockedExchange(&g_lateConnect.bHoldNextWrite, 1);
    return 0;
}
}

// The raw server makes each write object with this form of new; the sender
// of the pieces waits in it once per message, as described above.
void* operator new(size_t nSize, const std::nothrow_t&) noexcept
{
    if (g_lateConnect.bHoldNextWrite && GetCurrentThreadId() == g_lateConnect.dwSender &&
        InterlockedExchange(&g_lateConnect.bHoldNextWrite, 0) != 0)
    {
        const Server* pServer = g_lateConnect.pServer;
        const LONG nBegun = g_lateConnect.nConnectsBegun;
        Check(testsupport::WaitUntil([pServer, nBegun] { return pServer->nConnectsBegun >= nBegun; }),
              "the worker takes the late client in while the pieces go out");
    }
    return malloc(nSize != 0 ? nSize : 1);
}

namespace
{
// Messages of many pieces, each sent to every connection while a new client
// connects between its first pieces: every connection gets each message
// whole or not at all, never only its tail, and everything sent after it.
// Without the lock held across the pieces, the worker would enter the new
// connection at the first moment the lock is free between two pieces; how
// soon it gets the lock then is up to the system's scheduling, so the round
// is repeated, each time with one more connection.
void MessagesInPiecesWhileClientsConnect(Server& server, int nPort)
{
    const int kRounds = 8;
    const int kPieces = 64;
    const unsigned int nPiece = 1000;
    // Small receive buffers: a connection whose client does not read holds
    // a write of this much back.
    const int kReceiveBuffer = 4096;
    const std::string strFiller(65536, '#');
    std::vector<std::unique_ptr<testsupport::LoopbackClient>> vecClients;
    std::vector<std::string> vecExpected;
    for (int i = 0; i < 2; ++i)
    {
        vecClients.emplace_back(new testsupport::LoopbackClient(kReceiveBuffer));
        vecExpected.emplace_back();
        Check(vecClients.back()->Connect(nPort), "a first client connects");
    }
    Check(testsupport::WaitUntil([&] { return server.nConnectsDone == 2; }), "OnConnect for the first clients");

    LONG nWrites = 0;
    for (int nRound = 0; nRound < kRounds && g_nFailures == 0; ++nRound)
    {
        // Each piece its own bytes, so that a tail shows where it begins.
        std::string strMessage;
        for (int i = 0; i < kPieces; ++i)
            strMessage += std::string(nPiece, static_cast<char>(' ' + (nRound * kPieces + i) % 95));
        const std::string strAfter = "after " + std::to_string(nRound);

        // The clients read nothing while the message goes out, behind a
        // write that cannot complete meanwhile: no OnSend, which takes the
        // lock the sender holds, keeps the worker from the new connection.
        for (std::unique_ptr<testsupport::LoopbackClient>& pClient : vecClients)
            pClient->StopReading();
        Check(server.Send(strFiller.data(), static_cast<unsigned int>(strFiller.size())), "a long write to all");
        nWrites += static_cast<LONG>(vecClients.size());

        std::unique_ptr<testsupport::LoopbackClient> pLate(new testsupport::LoopbackClient(kReceiveBuffer));
        const LONG nConnects = static_cast<LONG>(vecClients.size()) + 1;
        g_lateConnect.pServer = &server;
        g_lateConnect.pClient = pLate.get();
        g_lateConnect.nPort = nPort;
        g_lateConnect.nConnectsBegun = nConnects;
        g_lateConnect.bConnected = 0;
        g_lateConnect.dwSender = GetCurrentThreadId();
        qSocket::overlapped::SetIssueHook(&ConnectAtTheFirstPiece);
        Check(server.SendWhole(0, strMessage.data(), static_cast<unsigned int>(strMessage.size()), nPiece),
              "a message in pieces is sent");
        qSocket::overlapped::SetIssueHook(NULL);
        nWrites += kPieces * static_cast<LONG>(vecClients.size());
        Check(g_lateConnect.bConnected != 0, "the issue hook saw the first piece");
        Check(testsupport::WaitUntil([&] { return server.nConnectsDone == nConnects; }),
              "OnConnect for the late client");

        for (std::unique_ptr<testsupport::LoopbackClient>& pClient : vecClients)
            pClient->StartReading();
        Check(server.Send(strAfter.data(), static_cast<unsigned int>(strAfter.size())), "a send after the message");
        nWrites += nConnects;
        for (size_t i = 0; i < vecClients.size(); ++i)
        {
            vecExpected[i] += strFiller + strMessage + strAfter;
            Check(vecClients[i]->WaitForBytes(vecExpected[i].size()) && vecClients[i]->Received() == vecExpected[i],
                  "a client connected before the message gets it whole");
        }
        Check(testsupport::WaitUntil([&] {
                  const std::string strRead = pLate->Received();
                  return strRead.size() >= strAfter.size() &&
                         strRead.compare(strRead.size() - strAfter.size(), strAfter.size(), strAfter) == 0;
              }),
              "the late client gets what was sent after it connected");
        const std::string strLate = pLate->Received();
        if (strLate != strAfter && strLate != strMessage + strAfter)
        {
            printf("round %d: the late client read %u bytes, the first 8 of them \"%.8s\"\n", nRound,
                   static_cast<unsigned int>(strLate.size()), strLate.c_str());
            Check(false, "the late client gets the message whole or not at all");
            break;
        }
        // Every write reported before the next round, so that none is left
        // for the worker to report while the next message goes out.
        if (strLate != strAfter)
            nWrites += kPieces;
        Check(testsupport::WaitUntil([&] { return server.nSends == nWrites; }), "every write is reported");
        vecClients.push_back(std::move(pLate));
        vecExpected.push_back(strLate);
    }
}
}

int main(int argc, char** argv)
{
    if (!IsDebuggerPresent())
    {
        printf("failed: no debugger attached\n");
        return 2;
    }
    Server server;
    if (argc > 1 && strcmp(argv[1], "pieces") == 0)
    {
        const int nPort = testsupport::StartOnUnusedPort(server);
        Check(nPort != 0, "the server listens");
        if (nPort != 0)
            MessagesInPiecesWhileClientsConnect(server, nPort);
        server.Stop();
        printf("done: %d failures\n", g_nFailures);
        return g_nFailures == 0 ? 0 : 1;
    }
    const int nPort = testsupport::StartOnUnusedPort(server);
    Check(nPort != 0, "the server listens");
    testsupport::LoopbackClient client(4096);
    Check(client.Connect(nPort), "the client connects");
    Check(testsupport::WaitUntil([&] { return server.nLastSockID != 0; }), "OnConnect");
    const int nSockID = server.nLastSockID;

    // Sends from threads that end at once, while the client reads slowly:
    // the bytes arrive whole and in order.
    std::string strExpected;
    for (int i = 0; i < 200 && g_nFailures == 0; ++i)
    {
        OneSend send = {&server, nSockID, std::string(static_cast<size_t>(500 + (i * 211) % 5000), static_cast<char>('a' + i % 26)), false};
        strExpected += send.strData;
        HANDLE hThread = CreateThread(NULL, 0x10000, &SendOneAndEnd, &send, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        Check(hThread != NULL && WaitForSingleObject(hThread, 60000) == WAIT_OBJECT_0, "a sender thread ran");
        if (hThread != NULL)
            CloseHandle(hThread);
        Check(send.bResult, "a send to the open connection succeeds at once");
        if (i % 20 == 0)
        {
            client.StopReading();
            Sleep(5);
            client.StartReading();
        }
    }
    // Id 0 names every connection here as on the queued path; an id that is
    // not open fails at once.
    Check(server.Send(0, "zero", 4, 0), "a send to id 0");
    strExpected += "zero";
    Check(server.Send("all", 3), "a send to every connection");
    strExpected += "all";
    Check(!server.Send(nSockID + 4, "x", 1, 0), "a send to an id that is not open fails");

    Check(client.WaitForBytes(strExpected.size(), 120000), "every byte arrives");
    Check(client.Received() == strExpected, "the stream arrives whole and in order");
    server.Stop();
    printf("done: %d failures\n", g_nFailures);
    return g_nFailures == 0 ? 0 : 1;
}
