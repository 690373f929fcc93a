// A client of the socket library that records every callback it receives, in
// order, with the thread that raised it (it derives from the raw or the queued
// client and passes each callback on), and a test fixture around it.
//
// Each event is recorded after the client under test has handled the
// callback, so a test that sees an event also sees the state it leads to:
// once OnConnect is recorded, the queued client counts as connected and
// accepts sends; once OnSend is, it no longer tracks the buffer.
#pragma once

#include "BufferLedger.h"

#include "Socket/qSocket.h"
#include "support/AssertionRecorder.h"
#include "support/EventList.h"
#include "support/LoopbackPeer.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace sockettest
{
enum EventKind
{
    EVENT_CONNECT,
    EVENT_CLOSE,
    EVENT_SEND,
    EVENT_RECEIVE,
    EVENT_TIMER,
};

struct Event
{
    EventKind kind;
    DWORD dwThreadId;
    char* pBuffer;       // OnSend
    int nLength;         // OnSend, OnReceive
    int bCompleted;      // OnSend
    bool bFinal;         // OnTimer
    bool bBufferLive;    // OnSend: the buffer was not freed yet when it came
    ULONGLONG ullTick;   // GetTickCount64 when it was recorded
};

using testsupport::WaitUntil;

template <class Base>
class ClientRecorder : public Base, public testsupport::EventList<Event, EventKind>
{
public:
    ClientRecorder() { InitializeCriticalSection(&m_cs); }
    // Stops first: the worker must not call into a half-destroyed object.
    ~ClientRecorder()
    {
        this->Stop();
        DeleteCriticalSection(&m_cs);
    }
    using testsupport::EventList<Event, EventKind>::CountOf;
    using testsupport::EventList<Event, EventKind>::EventsOf;
    using testsupport::EventList<Event, EventKind>::WaitForCount;
    // After Stop: whether it gave up writes the system kept.
    using Base::AreWritesAbandoned;
    using Base::WriteStallMilliseconds;
    using Base::IsOpenToWrites;

    // Run on the worker thread at the start of OnConnect / OnClose /
    // OnReceive, before the base class sees the callback.
    std::function<void()> onConnectHook;
    std::function<void()> onCloseHook;
    std::function<void()> onReceiveHook;
    // Run on the worker at the start of OnSend, before the base class sees
    // it (a hook that throws leaves the buffer tracked).
    std::function<void(char* pBuffer)> onSendHook;
    // Tells OnSend whether a buffer is still alive (for ownership checks).
    std::function<bool(const char*)> isBufferLive;

    std::string Received() const
    {
        EnterCriticalSection(&m_cs);
        std::string strReceived = m_strReceived;
        LeaveCriticalSection(&m_cs);
        return strReceived;
    }

protected:
    void OnConnect() override
    {
        if (onConnectHook)
            onConnectHook();
        Base::OnConnect();
        Record(EVENT_CONNECT);
    }
    void OnClose() override
    {
        if (onCloseHook)
            onCloseHook();
        Base::OnClose();
        Record(EVENT_CLOSE);
    }
    void OnSend(char* pBuffer, int nLength, int bCompleted) override
    {
        if (onSendHook)
            onSendHook(pBuffer);
        Event event = MakeEvent(EVENT_SEND);
        event.pBuffer = pBuffer;
        event.nLength = nLength;
        event.bCompleted = bCompleted;
        // The buffer is freed only after OnSend has returned, so it is still
        // alive after the base class has seen it.
        event.bBufferLive = isBufferLive ? isBufferLive(pBuffer) : true;
        Base::OnSend(pBuffer, nLength, bCompleted);
        this->Append(event);
    }
    void OnReceive(char* pBuffer, int nLength) override
    {
        if (onReceiveHook)
            onReceiveHook();
        // The bytes before the event: a test that saw the event finds them.
        EnterCriticalSection(&m_cs);
        m_strReceived.append(pBuffer, static_cast<size_t>(nLength));
        LeaveCriticalSection(&m_cs);
        Base::OnReceive(pBuffer, nLength);
        Event event = MakeEvent(EVENT_RECEIVE);
        event.nLength = nLength;
        this->Append(event);
    }
    void OnTimer(bool bFinal) override
    {
        Base::OnTimer(bFinal);
        Event event = MakeEvent(EVENT_TIMER);
        event.bFinal = bFinal;
        this->Append(event);
    }

private:
    static Event MakeEvent(EventKind kind)
    {
        Event event = {kind, GetCurrentThreadId(), NULL, 0, 0, false, false, GetTickCount64()};
        return event;
    }
    void Record(EventKind kind) { this->Append(MakeEvent(kind)); }

    mutable CRITICAL_SECTION m_cs;  // guards m_strReceived
    std::string m_strReceived;
};

typedef ClientRecorder<qSocket::CqClientRaw> RawRecorder;
typedef ClientRecorder<qSocket::CqClientQueue> QueueRecorder;

// Waits until the system has stopped taking the client's bytes (its peer
// reads nothing and the buffers on the way are full). Tests that close on
// pending writes and expect them back wait for this first: under Wine a
// WSASend cancelled while the system was still moving its bytes was seen,
// about once in a hundred runs, never to come back (the client then gives it
// up after its drain limit, which is the behaviour for a lost completion,
// not the one those tests are about).
template <class Client>
bool WaitUntilWritesStall(const Client& client)
{
    return WaitUntil([&] { return client.WriteStallMilliseconds() > 500.0; });
}

// A recording client, a loopback peer for it, and checks at the end that no
// debug assertion failed and no watched buffer was freed twice.
template <class Recorder>
class ClientFixture : public ::testing::Test
{
protected:
    // nPeerReceiveBufferSize: see LoopbackPeer.
    explicit ClientFixture(int nPeerReceiveBufferSize = 0)
        : m_peer(nPeerReceiveBufferSize)
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(m_peer.IsListening());
        bufferledger::Reset();
        m_client.isBufferLive = [](const char* p) { return bufferledger::IsLive(p); };
    }
    void TearDown() override
    {
        m_client.Stop();
        EXPECT_EQ(0u, bufferledger::DoubleFreeCount());
        for (const testsupport::AssertionRecorder::Failure& failure : m_assertions.Take())
            ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
        bufferledger::Reset();
    }

    // Initialises, starts and waits until both ends see the connection and
    // the client has handled this connection's OnConnect (not an earlier
    // one's, in a test that connects again).
    void Connect()
    {
        const size_t nConnectsBefore = m_client.CountOf(EVENT_CONNECT);
        ASSERT_EQ(1, m_client.Initialize("127.0.0.1", m_peer.Port()));
        ASSERT_EQ(1, m_client.Start());
        ASSERT_TRUE(m_peer.Accept());
        ASSERT_TRUE(m_client.WaitForCount(EVENT_CONNECT, nConnectsBefore + 1));
    }

    testsupport::AssertionRecorder m_assertions;
    testsupport::LoopbackPeer m_peer;
    Recorder m_client;
};
}
