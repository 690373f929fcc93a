// A server of the socket library that records every callback it receives, in
// order, with the thread that raised it and the connection it names (it
// derives from the raw or the queued server and passes each callback on), and
// a test fixture with a started server and loopback clients.
#pragma once

#include "BufferLedger.h"

#include "Socket/qSocket.h"
#include "support/AssertionRecorder.h"
#include "support/EventList.h"
#include "support/LoopbackClient.h"
#include "support/ProcessResources.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace servertest
{
enum ServerEventKind
{
    SERVER_CONNECT,
    SERVER_CLOSE,
    SERVER_SEND,
    SERVER_RECEIVE,
    SERVER_TIMER,
};

struct ServerEvent
{
    ServerEventKind kind;
    int nSockID;
    DWORD dwThreadId;
    double dMilliseconds;  // since the recorder was made
    char* pBuffer;         // OnSend
    int nLength;           // OnSend, OnReceive
    int bCompleted;        // OnSend
    bool bFinal;           // OnTimer
    bool bBufferLive;      // OnSend: the buffer was not freed yet when it came
    bool bWritesAbandoned; // OnClose: the close gave up writes the system kept
    int nRemotePort;       // OnConnect: the peer's port as the server reports it
    std::string strRemoteAddress;  // OnConnect
    int nLocalPort;        // OnConnect
};

using testsupport::WaitUntil;

template <class Base>
class ServerRecorderBase : public Base, public testsupport::EventList<ServerEvent, ServerEventKind>
{
public:
    ServerRecorderBase()
    {
        InitializeCriticalSection(&m_cs);
        QueryPerformanceFrequency(&m_frequency);
        QueryPerformanceCounter(&m_start);
    }
    ~ServerRecorderBase() { DeleteCriticalSection(&m_cs); }

    using testsupport::EventList<ServerEvent, ServerEventKind>::CountOf;
    using testsupport::EventList<ServerEvent, ServerEventKind>::EventsOf;
    using testsupport::EventList<ServerEvent, ServerEventKind>::WaitForCount;

    // Run on the worker at the start of OnConnect / OnClose, before the base
    // class sees the callback.
    std::function<void(int)> onConnectHook;
    std::function<void(int)> onCloseHook;
    // Tells OnSend whether a buffer is still alive (for ownership checks).
    std::function<bool(const char*)> isBufferLive;

    // The bytes received on one connection so far.
    std::string Received(int nSockID) const
    {
        EnterCriticalSection(&m_cs);
        std::map<int, std::string>::const_iterator it = m_mapReceived.find(nSockID);
        std::string strReceived = it != m_mapReceived.end() ? it->second : std::string();
        LeaveCriticalSection(&m_cs);
        return strReceived;
    }
    size_t ReceivedCount(int nSockID) const
    {
        EnterCriticalSection(&m_cs);
        std::map<int, std::string>::const_iterator it = m_mapReceived.find(nSockID);
        size_t nCount = it != m_mapReceived.end() ? it->second.size() : 0;
        LeaveCriticalSection(&m_cs);
        return nCount;
    }
    // Forgets what one connection received (its id may name a later one).
    void ForgetReceived(int nSockID)
    {
        EnterCriticalSection(&m_cs);
        m_mapReceived.erase(nSockID);
        LeaveCriticalSection(&m_cs);
    }

    // The id of the connection whose peer has this local port, once its
    // OnConnect came; 0 if it did not within the time. Only OnConnects after
    // the first nEarlier count: a client's port may be one an earlier client
    // of the same server had, and that connection's OnConnect is not this
    // one's.
    int WaitForConnectionFrom(int nClientPort, size_t nEarlier = 0, DWORD dwTimeoutMilliseconds = 10000) const
    {
        int nSockID = 0;
        WaitUntil(
            [&] {
                const std::vector<ServerEvent> connects = EventsOf(SERVER_CONNECT);
                for (size_t i = nEarlier; i < connects.size(); ++i)
                    if (connects[i].nRemotePort == nClientPort)
                        nSockID = connects[i].nSockID;
                return nSockID != 0;
            },
            dwTimeoutMilliseconds);
        return nSockID;
    }
    bool WaitForCloseOf(int nSockID, DWORD dwTimeoutMilliseconds = 10000) const
    {
        return WaitUntil([&] { return CloseCountOf(nSockID) > 0; }, dwTimeoutMilliseconds);
    }
    size_t CloseCountOf(int nSockID) const
    {
        size_t nCount = 0;
        for (const ServerEvent& event : EventsOf(SERVER_CLOSE))
            if (event.nSockID == nSockID)
                ++nCount;
        return nCount;
    }
    std::vector<ServerEvent> SendsOf(int nSockID) const
    {
        std::vector<ServerEvent> vecSends;
        for (const ServerEvent& event : EventsOf(SERVER_SEND))
            if (event.nSockID == nSockID)
                vecSends.push_back(event);
        return vecSends;
    }

protected:
    void OnConnect(int nSockID) override
    {
        ServerEvent event = MakeEvent(SERVER_CONNECT, nSockID);
        // Called on the worker, inside the callback: the getters must answer
        // there without waiting for anything.
        const std::pair<std::string, int> pairRemote = this->GetRemoteAddress(nSockID);
        event.strRemoteAddress = pairRemote.first;
        event.nRemotePort = pairRemote.second;
        event.nLocalPort = this->GetLocalAddress(nSockID).second;
        if (onConnectHook)
            onConnectHook(nSockID);
        Base::OnConnect(nSockID);
        // Recorded last: a test that saw it may send to the connection.
        this->Append(event);
    }
    void OnClose(int nSockID) override
    {
        ServerEvent event = MakeEvent(SERVER_CLOSE, nSockID);
        event.bWritesAbandoned = this->AreWritesAbandoned();
        if (onCloseHook)
            onCloseHook(nSockID);
        Base::OnClose(nSockID);
        this->Append(event);
    }
    void OnSend(int nSockID, char* pBuffer, int nLength, int bCompleted) override
    {
        ServerEvent event = MakeEvent(SERVER_SEND, nSockID);
        event.pBuffer = pBuffer;
        event.nLength = nLength;
        event.bCompleted = bCompleted;
        event.bBufferLive = isBufferLive ? isBufferLive(pBuffer) : true;
        this->Append(event);
        Base::OnSend(nSockID, pBuffer, nLength, bCompleted);
    }
    void OnReceive(int nSockID, char* pBuffer, int nLength) override
    {
        ServerEvent event = MakeEvent(SERVER_RECEIVE, nSockID);
        event.nLength = nLength;
        // The bytes first: a test that saw the event finds them.
        EnterCriticalSection(&m_cs);
        m_mapReceived[nSockID].append(pBuffer, static_cast<size_t>(nLength));
        LeaveCriticalSection(&m_cs);
        this->Append(event);
        Base::OnReceive(nSockID, pBuffer, nLength);
    }

    ServerEvent MakeEvent(ServerEventKind kind, int nSockID) const
    {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        ServerEvent event = {kind, nSockID, GetCurrentThreadId(),
                             1000.0 * static_cast<double>(now.QuadPart - m_start.QuadPart) /
                                 static_cast<double>(m_frequency.QuadPart),
                             NULL, 0, 0, false, false, false, 0, std::string(), 0};
        return event;
    }

private:
    mutable CRITICAL_SECTION m_cs;  // guards m_mapReceived
    std::map<int, std::string> m_mapReceived;
    LARGE_INTEGER m_frequency;
    LARGE_INTEGER m_start;
};

class RawServerRecorder : public ServerRecorderBase<qSocket::CqServerRaw>
{
public:
    // Stops first: the worker must not call into a half-destroyed object.
    ~RawServerRecorder() { Stop(); }
};

class QueueServerRecorder : public ServerRecorderBase<qSocket::CqServerQueue>
{
public:
    // Stops first: neither the worker nor the sender thread may call into a
    // half-destroyed object.
    ~QueueServerRecorder() { Stop(); }

protected:
    void OnTimer(bool bFinal) override
    {
        ServerEvent event = MakeEvent(SERVER_TIMER, 0);
        event.bFinal = bFinal;
        Append(event);
        CqServerQueue::OnTimer(bFinal);
    }
};

using testsupport::StartOnUnusedPort;

// A recording server, loopback clients for it, and checks at the end that no
// debug assertion failed and no watched buffer was freed twice.
template <class Recorder>
class ServerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bufferledger::Reset();
        m_server.isBufferLive = [](const char* p) { return bufferledger::IsLive(p); };
    }
    void TearDown() override
    {
        m_server.Stop();
        m_vecClients.clear();
        EXPECT_EQ(0u, bufferledger::DoubleFreeCount());
        for (const testsupport::AssertionRecorder::Failure& failure : m_assertions.Take())
            ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
        bufferledger::Reset();
    }

    void Start()
    {
        m_nPort = StartOnUnusedPort(m_server);
        ASSERT_NE(0, m_nPort) << "no port to listen on";
    }

    // A new client connected to the server, and the id the server gave its
    // connection (0 if OnConnect did not come).
    testsupport::LoopbackClient& Connect(int* pnSockID, int nReceiveBufferSize = 0)
    {
        m_vecClients.emplace_back(new testsupport::LoopbackClient(nReceiveBufferSize));
        testsupport::LoopbackClient& client = *m_vecClients.back();
        *pnSockID = 0;
        const size_t nEarlier = m_server.CountOf(SERVER_CONNECT);
        EXPECT_TRUE(client.Connect(m_nPort));
        if (client.IsConnected())
            *pnSockID = m_server.WaitForConnectionFrom(client.LocalPort(), nEarlier);
        EXPECT_NE(0, *pnSockID) << "no OnConnect for the client";
        return client;
    }

    testsupport::AssertionRecorder m_assertions;
    Recorder m_server;
    int m_nPort = 0;
    std::vector<std::unique_ptr<testsupport::LoopbackClient>> m_vecClients;
};
}
