// Helpers for the tests of the protocol session on a real loopback peer: a
// session that records what its slots receive, and a fixture that connects it
// to a testsupport::LoopbackPeer.
#pragma once

#include "HSMS/MessageStore.h"
#include "HSMS/qHSMS.h"
#include "StoreTestHelpers.h"
#include "support/AssertionRecorder.h"
#include "support/EventList.h"
#include "support/LoopbackPeer.h"
#include "support/ProcessResources.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace hsmstest
{
using testsupport::kLoopback;
// How long the session tests wait for a state they need.
const DWORD kGenerous = testsupport::kGenerousWaitMilliseconds;

enum SlotKind
{
    SLOT_CONNECT,
    SLOT_CLOSE,
    SLOT_RECEIVE,
    SLOT_TIMER,
    SLOT_ERROR,
};

struct SlotEvent
{
    SlotKind kind;
    int nSockID;
    Bytes data;        // OnReceive: the frame; OnError: the bytes passed
    unsigned int nLength;
    std::string strText;  // OnError, formatted
    bool bFinal;       // OnTimer
    DWORD dwThreadId;
};

class RecordingSession : public qHSMS::CProtocolSession, public testsupport::EventList<SlotEvent, SlotKind>
{
public:
    // Closes first: the worker must not raise a slot in a half-destroyed
    // object. Virtual, unlike the base's: tests derive from it (a session of
    // another text width) and delete through it.
    virtual ~RecordingSession() { Close(); }

    // Run on the worker in OnConnect, and in OnTimer after the tick is
    // recorded.
    std::function<void()> onConnectHook;
    std::function<void()> onTimerHook;

    std::vector<Bytes> Frames() const
    {
        std::vector<Bytes> vecFrames;
        for (const SlotEvent& event : EventsOf(SLOT_RECEIVE))
            vecFrames.push_back(event.data);
        return vecFrames;
    }

protected:
    void OnConnect(int nSockID) override
    {
        Append(MakeEvent(SLOT_CONNECT, nSockID));
        if (onConnectHook)
            onConnectHook();
    }
    void OnClose(int nSockID) override { Append(MakeEvent(SLOT_CLOSE, nSockID)); }
    void OnReceive(int nSockID, char* pData, unsigned int nLength) override
    {
        SlotEvent event = MakeEvent(SLOT_RECEIVE, nSockID);
        event.data.assign(pData, pData + nLength);
        event.nLength = nLength;
        Append(event);
    }
    void OnTimer(bool bFinal) override
    {
        SlotEvent event = MakeEvent(SLOT_TIMER, 0);
        event.bFinal = bFinal;
        Append(event);
        if (onTimerHook)
            onTimerHook();
    }
    void OnError(int nSockID, char* pData, unsigned int nLength, const char* format, ...) override
    {
        SlotEvent event = MakeEvent(SLOT_ERROR, nSockID);
        event.data.assign(pData, pData + nLength);
        event.nLength = nLength;
        char szText[512];
        va_list args;
        va_start(args, format);
        _vsnprintf_s(szText, sizeof(szText), _TRUNCATE, format, args);
        va_end(args);
        event.strText = szText;
        Append(event);
    }

private:
    static SlotEvent MakeEvent(SlotKind kind, int nSockID)
    {
        SlotEvent event = {kind, nSockID, Bytes(), 0, std::string(), false, GetCurrentThreadId()};
        return event;
    }
};

// Holds the worker once, when armed, from a slot hook that runs on it: it
// tells that it holds, waits until the test has sent what it sends
// meanwhile, then goes on holding for twice T8. Shared with the hook, which
// outlives the test body.
struct WorkerHold
{
    std::atomic<bool> bArmed{false};
    HANDLE hHeld = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE hSent = CreateEventW(NULL, TRUE, FALSE, NULL);
    ~WorkerHold()
    {
        CloseHandle(hHeld);
        CloseHandle(hSent);
    }
    void Hold()
    {
        if (!bArmed.exchange(false))
            return;
        SetEvent(hHeld);
        WaitForSingleObject(hSent, testsupport::kGenerousWaitMilliseconds);
        Sleep(2 * kHeldT8Seconds * 1000);
    }
    // T8's default: the hold may begin a few seconds after the bytes on a
    // loaded machine, and must still begin before T8.
    static const unsigned int kHeldT8Seconds = 5;
};

// A recording session and a loopback peer for it; at the end no debug
// assertion may have failed.
class SessionFixture : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_peer.IsListening()); }
    void TearDown() override
    {
        m_session.Close();
        for (const testsupport::AssertionRecorder::Failure& failure : m_assertions.Take())
            ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
    }

    // Opens the session on the peer and waits until both ends see this
    // connection: a test that connects again must not take the earlier
    // connection's OnConnect for it.
    void Connect()
    {
        const size_t nConnectsBefore = m_session.CountOf(SLOT_CONNECT);
        ASSERT_TRUE(m_session.Open(qHSMS::CONNECTION_MODE_ACTIVE, m_peer.Port(), kLoopback));
        ASSERT_TRUE(m_peer.Accept());
        ASSERT_TRUE(m_session.WaitForCount(SLOT_CONNECT, nConnectsBefore + 1));
    }

    // The peer's bytes once it has at least nCount of them.
    Bytes PeerBytes(size_t nCount)
    {
        EXPECT_TRUE(m_peer.WaitForBytes(nCount)) << "the peer has " << m_peer.ReceivedCount() << " of " << nCount;
        return ToBytes(m_peer.Received());
    }

    testsupport::AssertionRecorder m_assertions;
    testsupport::LoopbackPeer m_peer;
    RecordingSession m_session;
};

// Opens the session in passive mode on an unused port; the port, or 0.
inline int OpenPassive(qHSMS::CProtocolSession& session)
{
    for (int nAttempt = 0; nAttempt < 20; ++nAttempt)
    {
        const int nPort = testsupport::UnusedPort();
        if (nPort != 0 && session.Open(qHSMS::CONNECTION_MODE_PASSIVE, nPort, NULL))
            return nPort;
    }
    return 0;
}

// A data message of exactly nTotal bytes on the wire (at least 18): one
// Binary item of patterned bytes fills it. Its id, or 0.
inline int CreateMessageOfLength(qHSMS::CProtocolSession& session, unsigned int nTotal)
{
    const unsigned int nData = nTotal - 14 - 4;
    Bytes data(nData);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + nTotal);
    const int iMessageID = session.CreateDataMessage(0, 6, 11, false, 3);
    if (iMessageID == 0 || !session.AddBinaryItem(iMessageID, data.data(), nData))
        return 0;
    return iMessageID;
}

// For the tests of a message sent in pieces one of which is refused: the
// large message (three pieces, 0x250000 bytes on the wire) and a small one
// sent twice behind it, the second copy marking the end of what the peer
// reads while the connection stays.
struct CutMessages
{
    int iLarge = 0;
    int iSmall = 0;
    Bytes large;
    Bytes small;

    // Stores both in the session; false on failure.
    bool Create(qHSMS::CProtocolSession& session)
    {
        iLarge = CreateMessageOfLength(session, 0x250000);
        iSmall = session.CreateDataMessage(0, 6, 13, false, 4);
        if (iLarge == 0 || iSmall == 0)
            return false;
        large = WireImage(*session.GetImpl(), iLarge);
        small = WireImage(*session.GetImpl(), iSmall);
        return true;
    }

    // Whether the bytes read end with the small message twice.
    bool EndsWithMarker(const Bytes& received) const
    {
        return received.size() >= 2 * small.size() &&
               std::equal(small.begin(), small.end(), received.end() - 2 * small.size()) &&
               std::equal(small.begin(), small.end(), received.end() - small.size());
    }

    // received: what the peer read after the large message was sent, without
    // the marker while the connection stays; bClosed: whether it ended. The
    // large frame whole or nothing of it, then the small one, with the
    // connection open; or, once it ended, a start of the large frame and
    // nothing after it. Never a piece missing and the next bytes read as its
    // rest.
    void ExpectWholeOrEnded(const Bytes& received, bool bClosed) const
    {
        if (bClosed)
        {
            ASSERT_LE(received.size(), large.size()) << "bytes behind the cut frame";
            EXPECT_TRUE(std::equal(received.begin(), received.end(), large.begin()))
                << "the " << received.size() << " bytes read are not the start of the frame";
            return;
        }
        Bytes whole = large;
        whole.insert(whole.end(), small.begin(), small.end());
        EXPECT_TRUE(received == small || received == whole)
            << received.size() << " bytes read: a frame lost a piece and the next was read as its rest";
    }
};
}
