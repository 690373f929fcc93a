// Counts the writes that senders hand to a raw client's queue, as the issue
// hook sees them right before they are queued: what a refused set of
// buffers must not add to. (The last one counted may still have found no
// memory in the queue itself.)
#pragma once

#include "Socket/OverlappedIo.h"

#include <winsock2.h>
#include <windows.h>

namespace queuedwrites
{
inline volatile LONG& Count()
{
    static volatile LONG s_nQueuedWrites = 0;
    return s_nQueuedWrites;
}

inline int CountQueuedWrites(qSocket::overlapped::IssueKind kind, SOCKET sock, const WSABUF* pBuffers, DWORD dwCount)
{
    (void)sock;
    (void)pBuffers;
    (void)dwCount;
    if (kind == qSocket::overlapped::ISSUE_QUEUE_WRITE)
        InterlockedIncrement(&Count());
    return 0;
}

// From now on every queued write is counted (and none is refused).
inline void StartCounting()
{
    qSocket::overlapped::SetIssueHook(&CountQueuedWrites);
}
}
