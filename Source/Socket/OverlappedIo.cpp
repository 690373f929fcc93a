#include "Socket/OverlappedIo.h"

namespace qSocket
{
namespace overlapped
{
namespace
{
WriteReportHook volatile g_pfnWriteReportHook = NULL;
AcceptIssueHook volatile g_pfnAcceptIssueHook = NULL;
IssueHook volatile g_pfnIssueHook = NULL;

// The test hook's verdict on an operation: 0 to let it go; otherwise it is
// refused with that error, left in WSAGetLastError.
int RefusedByHook(IssueKind kind, SOCKET sock, const WSABUF* pBuffers, DWORD dwCount)
{
    IssueHook pfnHook = g_pfnIssueHook;
    if (pfnHook == NULL)
        return 0;
    const int nError = pfnHook(kind, sock, pBuffers, dwCount);
    if (nError != 0)
        WSASetLastError(nError);
    return nError;
}

template <typename Function>
bool LoadExtension(SOCKET sock, GUID guid, Function* ppfnFunction)
{
    *ppfnFunction = NULL;
    DWORD dwBytesReturned = 0;
    return WSAIoctl(sock, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), ppfnFunction,
                    sizeof(*ppfnFunction), &dwBytesReturned, NULL, NULL) == 0 &&
           *ppfnFunction != NULL;
}
}

bool IsPendingError(int nError)
{
    // Only WSA_IO_PENDING. WSAEWOULDBLOCK from an overlapped WSASend or
    // WSARecv means the system took too many requests already and did not
    // start this one: taken for pending, a refused write would leave a gap
    // in the stream that the writes behind it close over, its buffers would
    // wait for a completion that never comes, and a refused receive would
    // leave the connection deaf. Refused, the engine ends the connection.
    return nError == WSA_IO_PENDING;
}

void CancelAndCloseSocket(SOCKET sock)
{
    CancelIoEx(reinterpret_cast<HANDLE>(sock), NULL);
    closesocket(sock);
}

DWORD DrainWait(const qUtility::CElapsedTime& objSince, double dLimitMilliseconds)
{
    const double dRemaining = dLimitMilliseconds - objSince.GetElapsedMilliseconds();
    return dRemaining > 0.0 ? static_cast<DWORD>(dRemaining) + 1 : 0;
}

CPortWaitClock::CPortWaitClock()
    : m_dWaited(0.0),
      m_dWaitBegan(-1.0)
{
}

void CPortWaitClock::BeginWait(double dNow)
{
    qUtility::CScopedLock lock(m_csClock);
    m_dWaitBegan = dNow;
}

void CPortWaitClock::EndWait(double dNow)
{
    qUtility::CScopedLock lock(m_csClock);
    if (m_dWaitBegan >= 0.0 && dNow > m_dWaitBegan)
        m_dWaited += dNow - m_dWaitBegan;
    m_dWaitBegan = -1.0;
}

double CPortWaitClock::Read() const
{
    // The wall clock is read under the lock, so that a wait that ends
    // meanwhile is counted once, not twice.
    qUtility::CScopedLock lock(m_csClock);
    if (m_dWaitBegan < 0.0)
        return m_dWaited;
    const double dInWait = Now() - m_dWaitBegan;
    return m_dWaited + (dInWait > 0.0 ? dInWait : 0.0);
}

bool IssueWrite(SOCKET sock, OVERLAPPED* pOverlapped, WSABUF* pBuffers, DWORD dwCount)
{
    // A refusal by the test hook stands for the system's own: it is judged
    // as the system's result would be.
    DWORD dwSent = 0;
    if (RefusedByHook(ISSUE_WRITE, sock, pBuffers, dwCount) == 0 &&
        WSASend(sock, pBuffers, dwCount, &dwSent, 0, pOverlapped, NULL) == 0)
        return true;
    return IsPendingError(WSAGetLastError());
}

bool IssueReceive(SOCKET sock, WSABUF* pBuffer, OVERLAPPED* pOverlapped)
{
    DWORD dwFlags = 0;
    DWORD dwReceived = 0;
    if (RefusedByHook(ISSUE_RECEIVE, sock, pBuffer, 1) == 0 &&
        WSARecv(sock, pBuffer, 1, &dwReceived, &dwFlags, pOverlapped, NULL) == 0)
        return true;
    return IsPendingError(WSAGetLastError());
}

IssueHook SetIssueHook(IssueHook pfnHook)
{
    return reinterpret_cast<IssueHook>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&g_pfnIssueHook), reinterpret_cast<PVOID>(pfnHook)));
}

size_t GatherCount(const std::deque<QueuedWrite>& queWrite, size_t nFirst)
{
    size_t nCount = 1;
    unsigned int nBytes = static_cast<unsigned int>(queWrite[nFirst].nLength);
    while (nFirst + nCount < queWrite.size() && nCount < kGatherBuffers)
    {
        const QueuedWrite& next = queWrite[nFirst + nCount];
        if (next.sock != queWrite[nFirst].sock || nBytes > kGatherBytes ||
            static_cast<unsigned int>(next.nLength) > kGatherBytes - nBytes)
            break;
        nBytes += static_cast<unsigned int>(next.nLength);
        ++nCount;
    }
    return nCount;
}

bool LoadAcceptExtensions(SOCKET sockListen, AcceptExtensions* pExtensions)
{
    const GUID guidAcceptEx = WSAID_ACCEPTEX;
    const GUID guidGetAcceptExSockaddrs = WSAID_GETACCEPTEXSOCKADDRS;
    return LoadExtension(sockListen, guidAcceptEx, &pExtensions->pfnAcceptEx) &&
           LoadExtension(sockListen, guidGetAcceptExSockaddrs, &pExtensions->pfnGetAcceptExSockaddrs);
}

bool IssueAccept(const AcceptExtensions& extensions, SOCKET sockListen, SOCKET sockAccept, char* pBuffer,
                 DWORD dwAddressLength, OVERLAPPED* pOverlapped)
{
    AcceptIssueHook pfnHook = g_pfnAcceptIssueHook;
    if (pfnHook != NULL)
    {
        const int nError = pfnHook();
        if (nError != 0)
        {
            WSASetLastError(nError);
            return false;
        }
    }
    if (extensions.pfnAcceptEx(sockListen, sockAccept, pBuffer, 0, dwAddressLength, dwAddressLength, NULL,
                               pOverlapped))
        return true;
    return IsPendingError(WSAGetLastError());
}

AcceptIssueHook SetAcceptIssueHook(AcceptIssueHook pfnHook)
{
    return reinterpret_cast<AcceptIssueHook>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&g_pfnAcceptIssueHook), reinterpret_cast<PVOID>(pfnHook)));
}

CWriteQueue::CWriteQueue()
    : m_bWakePosted(false)
{
}

bool CWriteQueue::Push(HANDLE hCompletionPort, const QueuedWrite& write)
{
    WSABUF buffer;
    buffer.len = static_cast<ULONG>(write.nLength);
    buffer.buf = write.pData;
    if (RefusedByHook(ISSUE_QUEUE_WRITE, write.sock, &buffer, 1) != 0)
        return false;
    qUtility::CScopedLock lock(m_csQueue);
    // Queued first: a queue that cannot grow posts no packet. A packet
    // posted for nothing would only wake the thread in vain.
    try
    {
        m_queWrite.push_back(write);
    }
    catch (...)
    {
        return false;
    }
    if (!m_bWakePosted)
    {
        if (!PostQueuedCompletionStatus(hCompletionPort, 0, kWakeKey, NULL))
        {
            m_queWrite.pop_back();
            return false;
        }
        m_bWakePosted = true;
    }
    return true;
}

size_t CWriteQueue::TakeBatch(HANDLE hCompletionPort, std::deque<QueuedWrite>* pqueIssuing)
{
    if (pqueIssuing->empty())
    {
        qUtility::CScopedLock lock(m_csQueue);
        pqueIssuing->swap(m_queWrite);
        // What is queued from now on needs a wake packet of its own.
        m_bWakePosted = false;
    }
    if (pqueIssuing->size() > kWritesPerWake && PostQueuedCompletionStatus(hCompletionPort, 0, kWakeKey, NULL))
        return kWritesPerWake;
    return pqueIssuing->size();
}

void CWriteQueue::Clear()
{
    qUtility::CScopedLock lock(m_csQueue);
    m_queWrite.clear();
    m_bWakePosted = false;
}

WriteReportHook SetWriteReportHook(WriteReportHook pfnHook)
{
    return reinterpret_cast<WriteReportHook>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&g_pfnWriteReportHook), reinterpret_cast<PVOID>(pfnHook)));
}

DWORD ReportedWriteBytes(DWORD dwTransferred, const int* pnLengths, size_t nCount)
{
    WriteReportHook pfnHook = g_pfnWriteReportHook;
    return pfnHook != NULL ? pfnHook(dwTransferred, pnLengths, nCount) : dwTransferred;
}
}
}
