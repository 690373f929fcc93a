// Overlapped writes and receives that the system refuses, on demand, for the
// tests of what a client or a server does with an operation that was never
// started. The system refuses one (WSAEWOULDBLOCK on an overlapped socket:
// too many requests outstanding) only under pressure no test can bring about
// at will; the hook refuses it before it reaches the system.
#pragma once

#include "Socket/OverlappedIo.h"
#include "support/WaitUntil.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace refusedops
{
struct RefusalCase
{
    const char* pszName;
    int nError;
};

// WSAEWOULDBLOCK is the refusal that looks like an operation under way;
// WSAENOBUFS is one that never did.
inline auto Cases() -> decltype(::testing::Values(RefusalCase{}, RefusalCase{}))
{
    return ::testing::Values(RefusalCase{"WouldBlock", WSAEWOULDBLOCK}, RefusalCase{"NoBuffers", WSAENOBUFS});
}

inline std::string CaseName(const ::testing::TestParamInfo<RefusalCase>& info)
{
    return info.param.pszName;
}

// The one length whose writes are refused.
const int kRefusedLength = 555;

namespace detail
{
struct State
{
    volatile LONG nError;
    volatile LONG bRefuseWrites;
    volatile LONG bRefuseQueuing;
    volatile LONG bRefuseReceive;  // the next receive, once
    volatile ULONG_PTR sockReceive;  // INVALID_SOCKET: any socket's
    volatile LONG nRefused;
    volatile LONG nHeld;               // refusals that reached the hold
    volatile LONG nQueuingPeerPort;    // 0: writes queued for any connection
    volatile LONG nQueuingLetThrough;  // matching writes still to let go
    HANDLE volatile hHold;             // NULL: refuse at once
};

inline State& TheState()
{
    static State s_state = {0, 0, 0, 0, static_cast<ULONG_PTR>(INVALID_SOCKET), 0, 0, 0, 0, NULL};
    return s_state;
}

// The port of the other end of a connected socket, 0 if it has none.
inline int PeerPort(SOCKET sock)
{
    sockaddr_in addr = {};
    int nLength = sizeof(addr);
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &nLength) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// Counts a refusal and gives its error, once the hold (if any) is released.
inline int Refused(State& state)
{
    HANDLE hHold = state.hHold;
    if (hHold != NULL)
    {
        InterlockedIncrement(&state.nHeld);
        WaitForSingleObject(hHold, testsupport::kGenerousWaitMilliseconds);
    }
    InterlockedIncrement(&state.nRefused);
    return state.nError;
}

inline int Refuse(qSocket::overlapped::IssueKind kind, SOCKET sock, const WSABUF* pBuffers, DWORD dwCount)
{
    State& state = TheState();
    if (kind == qSocket::overlapped::ISSUE_QUEUE_WRITE && state.bRefuseQueuing && dwCount == 1 &&
        pBuffers[0].len == static_cast<ULONG>(kRefusedLength) &&
        (state.nQueuingPeerPort == 0 || PeerPort(sock) == state.nQueuingPeerPort) &&
        InterlockedDecrement(&state.nQueuingLetThrough) < 0)
        return Refused(state);
    if (kind == qSocket::overlapped::ISSUE_WRITE && state.bRefuseWrites)
    {
        for (DWORD i = 0; i < dwCount; ++i)
            if (pBuffers[i].len == static_cast<ULONG>(kRefusedLength))
                return Refused(state);
    }
    if (kind == qSocket::overlapped::ISSUE_RECEIVE &&
        (state.sockReceive == static_cast<ULONG_PTR>(INVALID_SOCKET) || state.sockReceive == sock) &&
        InterlockedExchange(&state.bRefuseReceive, 0) != 0)
    {
        InterlockedIncrement(&state.nRefused);
        return state.nError;
    }
    return 0;
}
}

// From now on every write that holds a buffer of kRefusedLength bytes, alone
// or gathered with others, is refused with nError when it is issued.
inline void RefuseWrites(int nError)
{
    detail::TheState().nError = nError;
    detail::TheState().bRefuseWrites = 1;
    qSocket::overlapped::SetIssueHook(&detail::Refuse);
}

// From now on every write that holds a buffer of kRefusedLength bytes is
// taken as pending when it is issued, but never goes to the system: its
// completion never comes, as for a write the system keeps for good.
inline void LoseWrites()
{
    RefuseWrites(WSA_IO_PENDING);
}

// From now on every write of a buffer of kRefusedLength bytes is refused with
// nError as a sender hands it to the engine (the raw Send fails at once).
inline void RefuseQueuing(int nError)
{
    detail::TheState().nError = nError;
    detail::TheState().bRefuseQueuing = 1;
    qSocket::overlapped::SetIssueHook(&detail::Refuse);
}

// As RefuseQueuing, for the writes of one connection only, the one whose
// other end has port nPeerPort, and from its (nLetThrough + 1)th write of
// kRefusedLength bytes on: the pieces of a message of such pieces can be
// refused from the middle.
inline void RefuseQueuingTo(int nError, int nPeerPort, LONG nLetThrough)
{
    detail::TheState().nQueuingPeerPort = nPeerPort;
    detail::TheState().nQueuingLetThrough = nLetThrough;
    RefuseQueuing(nError);
}

// From now on a refusal waits, in the thread that issues or queues the
// write, until the event is set (at most kGenerousWaitMilliseconds): a test
// that needs a state first (the write's first pieces read by the peer,
// another sender at the lock) holds the engine there meanwhile.
inline void HoldRefusalsUntil(HANDLE hEvent)
{
    detail::TheState().hHold = hEvent;
}

// The next receive issued on sock (on any socket for INVALID_SOCKET) is
// refused with nError.
inline void RefuseNextReceive(int nError, SOCKET sock)
{
    detail::TheState().nError = nError;
    detail::TheState().sockReceive = static_cast<ULONG_PTR>(sock);
    detail::TheState().bRefuseReceive = 1;
    qSocket::overlapped::SetIssueHook(&detail::Refuse);
}

// How many operations were refused since the last StopRefusing.
inline LONG RefusedCount()
{
    return detail::TheState().nRefused;
}

// How many refusals have reached the hold since the last StopRefusing (those
// waiting there now and those let go).
inline LONG HeldCount()
{
    return detail::TheState().nHeld;
}

inline void StopRefusing()
{
    qSocket::overlapped::SetIssueHook(NULL);
    detail::State& state = detail::TheState();
    state.bRefuseWrites = 0;
    state.bRefuseQueuing = 0;
    state.bRefuseReceive = 0;
    state.sockReceive = static_cast<ULONG_PTR>(INVALID_SOCKET);
    state.nRefused = 0;
    state.nHeld = 0;
    state.nQueuingPeerPort = 0;
    state.nQueuingLetThrough = 0;
    state.hHold = NULL;
}
}
