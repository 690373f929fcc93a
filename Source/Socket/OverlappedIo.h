// What the client and server engines both know about overlapped Winsock
// operations on a completion port, and about where Wine differs from Windows.
//
// Writes are never issued on the caller's thread. Under Wine a pending
// overlapped WSASend completes as successful with 0 bytes when the thread that
// issued it ends first, having sent none or only the start of its buffer, and
// nothing tells how much went out; the host threads that log a record and end
// are exactly such threads. So a caller only queues its write, and the thread
// that owns the completion port (and outlives every write it issues) issues
// the queued writes in the order they were accepted. A write that completes
// with any other byte count than its length leaves a gap in the stream: the
// engines treat it as a lost connection and never issue it again.
//
// Buffers are freed only once the system has given them back. Closing a socket
// under Wine does not complete its pending operations; cancelling does. So an
// engine cancels, takes every completion of the connection off its port, and
// only then frees or hands over what those operations used. The wait is
// bounded (kDrainLimitMilliseconds): what the system keeps beyond it is given
// up, never freed while the system may still write to it or read it. Nothing
// is given up while completions are still on the port: an engine gives up
// only once the limit has passed and a wait on the port came back empty, so
// a thread that the machine's load kept from running does not give up
// completions that were merely waiting for it.
#pragma once

#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <deque>

#include "Utility/qUtility.h"

namespace qSocket
{
namespace overlapped
{
// The completion key of a wake packet (no OVERLAPPED): queued writes wait to
// be issued. No socket handle has this value.
const ULONG_PTR kWakeKey = static_cast<ULONG_PTR>(~static_cast<ULONG_PTR>(0));

// True when an overlapped operation that did not succeed at once was accepted
// and will complete through the port: WSA_IO_PENDING only. Any other error
// means the operation was never started and no completion will come; for an
// overlapped socket that includes WSAEWOULDBLOCK (too many outstanding
// requests), which must not be taken for one under way.
bool IsPendingError(int nError);

// Cancels every operation of the socket and closes it. Wine does not complete
// the pending operations of a socket that is merely closed, and their buffers
// must come back from the system before anyone frees them. Closing cancels on
// Windows as well; the two calls together are right on both.
void CancelAndCloseSocket(SOCKET sock);

// Issues one overlapped write of the buffers, in their order, as one
// gathered WSASend; true when it was accepted (completed at once or
// pending). Runs on the port's own thread only. The array itself may go as
// soon as the call returns: the system takes its own copy of it.
bool IssueWrite(SOCKET sock, OVERLAPPED* pOverlapped, WSABUF* pBuffers, DWORD dwCount);

// Issues one overlapped receive into the buffer; true when it was accepted
// (completed at once or pending).
bool IssueReceive(SOCKET sock, WSABUF* pBuffer, OVERLAPPED* pOverlapped);

// Tests make the system refuse a write or a receive, which it does not do on
// demand: the hook sees every write before it is queued (a refusal there is
// a wake packet that could not be posted) and every write and receive before
// it goes to the system, and returns 0 to let it go, or the Winsock error to
// refuse it with. Without a hook the cost is one read of a pointer.
enum IssueKind
{
    ISSUE_QUEUE_WRITE,
    ISSUE_WRITE,
    ISSUE_RECEIVE,
};
typedef int (*IssueHook)(IssueKind kind, SOCKET sock, const WSABUF* pBuffers, DWORD dwCount);
IssueHook SetIssueHook(IssueHook pfnHook);

// How long an engine waits for the operations that cancelling gives back. The
// system completes them at once; the bound only keeps a lost completion from
// holding a connection, or Stop, forever. It is generous because giving up
// costs the buffers for good, while waiting longer only delays a close, and a
// heavily loaded machine can be slow to hand completions back.
const double kDrainLimitMilliseconds = 30000.0;

// How long a host call or a reconnection waits for the operations that
// cancelling gives back before it goes on without them. The system hands
// them back at once, so this covers a loaded machine; what it keeps longer
// (under Wine a send cancelled while its bytes were moving was seen never to
// come back) is left to the port's own thread, which waits for it up to
// kDrainLimitMilliseconds on its own, holding nothing that anyone else
// needs, and frees it once it is back.
const double kDrainGraceMilliseconds = 250.0;

// How long the next wait on the port for a drain begun at objSince may last:
// what is left of dLimitMilliseconds, and 0 once it has passed, so that the
// port is still asked once more. A drain gives up only when that wait comes
// back without a packet.
DWORD DrainWait(const qUtility::CElapsedTime& objSince, double dLimitMilliseconds = kDrainLimitMilliseconds);

// How long a port's thread has waited on its port: a clock that runs while
// the thread waits for a packet and stands still while it works. The time a
// peer seems silent is measured on it, not on the wall clock: a thread held
// back by a long callback, a large frame or a loaded machine has not yet
// taken what the peer sent meanwhile, and the library judges only what its
// own thread has taken, never the status the system may or may not have
// written into an operation whose packet nobody has taken yet (Windows
// finishes a completion, its status block included, only in the thread that
// takes the packet). A wait counts in full, up to the moment the thread
// comes back with a packet.
class CPortWaitClock
{
public:
    CPortWaitClock();

    CPortWaitClock(const CPortWaitClock&) = delete;
    CPortWaitClock& operator=(const CPortWaitClock&) = delete;

    // The wall clock the waits are measured on, in milliseconds.
    double Now() const { return m_clock.GetElapsedMilliseconds(); }
    // The port's thread, right before and right after each wait on its
    // port, with readings of Now().
    void BeginWait(double dNow);
    void EndWait(double dNow);
    // The clock's reading. Any thread; it takes only a lock of its own.
    double Read() const;
    // The reading on the port's thread between its waits, when the clock
    // stands still: no lock needed.
    double ReadBetweenWaits() const { return m_dWaited; }

private:
    qUtility::CElapsedTime m_clock;
    mutable qUtility::CCriticalSection m_csClock;
    // The waits up to the one under way, which began at m_dWaitBegan (on
    // m_clock; negative between waits).
    double m_dWaited;
    double m_dWaitBegan;
};

// The accept extensions of a listening socket. Under Wine the
// GetAcceptExSockaddrs that mswsock.dll exports is a stub that writes nothing;
// the pointers the provider hands out through
// SIO_GET_EXTENSION_FUNCTION_POINTER work everywhere. Under Wine, too, the
// send and receive buffer sizes set on an accept socket before its accept do
// not reach the connection: a server sets them again once it is accepted.
struct AcceptExtensions
{
    LPFN_ACCEPTEX pfnAcceptEx;
    LPFN_GETACCEPTEXSOCKADDRS pfnGetAcceptExSockaddrs;
};
// False when the provider offers either one not.
bool LoadAcceptExtensions(SOCKET sockListen, AcceptExtensions* pExtensions);

// Issues one AcceptEx of sockAccept on sockListen that asks for no data, only
// the two addresses of dwAddressLength bytes each at the start of pBuffer
// (2 * dwAddressLength bytes). True when it was accepted (completed at once
// or pending): its completion comes through the listening socket's port.
bool IssueAccept(const AcceptExtensions& extensions, SOCKET sockListen, SOCKET sockAccept, char* pBuffer,
                 DWORD dwAddressLength, OVERLAPPED* pOverlapped);

// Tests make an accept fail at a chosen moment, which the system does not do
// on demand: the hook sees every IssueAccept before it goes to the system and
// returns 0 to let it go, or the Winsock error to fail it with.
typedef int (*AcceptIssueHook)();
AcceptIssueHook SetAcceptIssueHook(AcceptIssueHook pfnHook);

// How many queued writes the port's thread issues per wake packet.
const size_t kWritesPerWake = 64;

// One write that a caller handed over and the port's thread has yet to issue.
struct QueuedWrite
{
    SOCKET sock;
    OVERLAPPED* pOverlapped;
    char* pData;
    int nLength;
};

// Queued writes of one connection that follow each other go out together,
// as one gathered WSASend, instead of one WSASend each: the system call, the
// completion and the thread's trip through the port are paid once for them
// all. The bytes on the wire are the same, in the same order; each buffer
// keeps its own object, its own OnSend and its own ownership, and a gathered
// write that completes with any other count than its total is a lost
// connection for every buffer in it, as a single short write is.
//
// The limits keep one gathered write what the system sends at once. Wine
// refuses more than 1,024 buffers in one WSASend (WSAEMSGSIZE). On loopback
// under Wine a write of 64 KB or more never completes at once and then takes
// some 20 ms to finish, where writes up to 48 KB mostly go out at once; one
// of 32 KB carries about 80 records of a few hundred bytes. A single buffer
// larger than kGatherBytes goes out alone.
const DWORD kGatherBuffers = 64;
const unsigned int kGatherBytes = 32768;

// A client's write longer than this goes to the system as consecutive
// WSASends of at most this many bytes, all issued at once and in order. A
// WSASend completes only once all its bytes are in the socket's send buffer,
// which with the small buffers of a queued connection means once the peer
// has read nearly all of it: a megabyte in one WSASend to a server behind a
// slow line (tens of KB/s) completes only after tens of seconds, and a
// write that long in the system says nothing of whether the peer reads. In
// pieces of this size, a peer that reads completes one every second or so
// even at 30 KB/s.
const unsigned int kWritePieceBytes = kGatherBytes;

// How many writes from nFirst on go out in one gathered write: at least one,
// then each following write of the same socket while the total stays within
// kGatherBuffers buffers and kGatherBytes bytes.
size_t GatherCount(const std::deque<QueuedWrite>& queWrite, size_t nFirst);

// The writes accepted but not yet issued, first in first out, and the wake
// packet that makes the port's thread issue them.
//
// Nothing here allocates on the port's thread: the thread swaps the queue's
// storage for its own (empty) deque and issues from the front of that,
// so a thread that may not be left by an exception, and must go on when
// memory runs short, never meets a failed allocation here. Only Push, on
// the caller's thread, may fail for want of memory.
class CWriteQueue
{
public:
    CWriteQueue();

    CWriteQueue(const CWriteQueue&) = delete;
    CWriteQueue& operator=(const CWriteQueue&) = delete;

    // Any thread. Queues the write and posts a wake packet to the port unless
    // one is on its way; false (nothing queued) if the packet cannot be
    // posted or the queue cannot grow. Never throws.
    bool Push(HANDLE hCompletionPort, const QueuedWrite& write);
    // The port's thread, on a wake packet. *pqueIssuing holds the writes the
    // thread took earlier and has not issued yet (they are older than
    // anything queued since); when it holds none, the queued writes move
    // into it. Returns how many of its first writes to issue now: at most
    // kWritesPerWake. When more remain, a wake packet goes behind the
    // completions already on the port, so that a long queue never keeps the
    // thread from reporting them (a lost connection above all); should that
    // packet not go out, all of them are to be issued now. The thread takes
    // each write off the front as it issues it.
    size_t TakeBatch(HANDLE hCompletionPort, std::deque<QueuedWrite>* pqueIssuing);
    // Takes out the queued writes of one socket, in order, handing each to
    // take(write), and leaves the others queued in their order: for one
    // connection of several that is gone. Allocates nothing.
    template <typename Take>
    void TakeWritesOf(SOCKET sock, Take take)
    {
        qUtility::CScopedLock lock(m_csQueue);
        // Stable: the writes that stay keep their order, and so do the
        // taken ones, which end up behind them.
        const std::deque<QueuedWrite>::iterator itTaken = std::stable_partition(
            m_queWrite.begin(), m_queWrite.end(), [sock](const QueuedWrite& write) { return write.sock != sock; });
        for (std::deque<QueuedWrite>::iterator it = itTaken; it != m_queWrite.end(); ++it)
            take(*it);
        m_queWrite.erase(itTaken, m_queWrite.end());
    }
    // Forgets every queued write (their objects stay with their owner) and
    // any wake packet: for a connection that is gone, or a new port.
    void Clear();

private:
    qUtility::CCriticalSection m_csQueue;
    std::deque<QueuedWrite> m_queWrite;
    bool m_bWakePosted;
};

// Raises a callback of an engine's owner on the port's thread; false when it
// threw. No exception may leave a thread of the library: the exception ends
// here, and the engine ends the connection through its usual close, since
// what the callback left undone cannot be told.
template <typename Callback>
bool RaiseCallback(Callback callback) noexcept
{
    try
    {
        callback();
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// How many bytes the system reports for a finished write, given the lengths
// of the buffers it gathered, in order. Tests replace the report to make a
// write look short, which the system does not do on demand; without a hook
// this is the system's own count.
typedef DWORD (*WriteReportHook)(DWORD dwTransferred, const int* pnLengths, size_t nCount);
WriteReportHook SetWriteReportHook(WriteReportHook pfnHook);
DWORD ReportedWriteBytes(DWORD dwTransferred, const int* pnLengths, size_t nCount);
}
}
