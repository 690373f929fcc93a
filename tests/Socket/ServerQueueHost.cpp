// A host for the queued server's path while a debugger is attached: its Send
// then hands the copies to the raw server at once, on the caller's thread.
// The test runs this program as a debuggee; it exits with 0 when every check
// held and prints what failed otherwise.
#include "Socket/qSocket.h"
#include "support/LoopbackClient.h"
#include "support/ProcessResources.h"
#include "support/WaitUntil.h"

#include <windows.h>

#include <stdio.h>

#include <string>

namespace
{
// A queued server that remembers its last connection.
class Server : public qSocket::CqServerQueue
{
public:
    ~Server() { Stop(); }
    volatile LONG nLastSockID = 0;

protected:
    void OnConnect(int nSockID) override
    {
        CqServerQueue::OnConnect(nSockID);
        InterlockedExchange(&nLastSockID, nSockID);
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
}

int main()
{
    if (!IsDebuggerPresent())
    {
        printf("failed: no debugger attached\n");
        return 2;
    }
    Server server;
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
