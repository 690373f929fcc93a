#include "Socket/qSocket.h"

#include "Socket/ImplForSocketClient.h"
#include "Utility/qUtility.h"

#include <algorithm>
#include <new>

namespace qSocket
{
using qUtility::CScopedLock;

CqClientRaw::CqClientRaw()
    : m_pImpl_(new Impl)
{
}

CqClientRaw::~CqClientRaw()
{
    Uninitialize();
    delete m_pImpl_;
}

BOOL CqClientRaw::Initialize(std::string strAddress, int nPort)
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (m_pImpl_->m_bInitialized)
        return 1;
    WSADATA wsaData;
    if (WSAStartup(0x0202, &wsaData) != 0)
        return 0;
    // The caller's copy is taken over, not copied again: nothing here can
    // fail for want of memory.
    m_pImpl_->m_strAddress.swap(strAddress);
    m_pImpl_->m_nPort = nPort;
    m_pImpl_->m_bInitialized = 1;
    return 1;
}

BOOL CqClientRaw::Uninitialize()
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (!m_pImpl_->m_bInitialized)
        return 1;
    if (m_pImpl_->m_bStarted)
        Stop();
    m_pImpl_->m_strAddress.clear();
    m_pImpl_->m_nPort = 0;
    m_pImpl_->m_bInitialized = 0;
    return 1;
}

BOOL CqClientRaw::Start()
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (!m_pImpl_->m_bInitialized)
        return 0;
    if (m_pImpl_->m_bStarted)
        return 1;
    // Set once by the worker when it is done with the client; one per
    // start, so that a start that fails leaves nothing open.
    m_pImpl_->m_hReleased = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (m_pImpl_->m_hReleased == NULL)
        return 0;
    struct Failed
    {
        static BOOL Start(Impl* pImpl)
        {
            pImpl->ReleaseConnection();
            CloseHandle(pImpl->m_hReleased);
            pImpl->m_hReleased = NULL;
            return 0;
        }
    };
    if (!m_pImpl_->Connect(this))
        return Failed::Start(m_pImpl_);

    Impl::START_BLOCK* pStartBlock = new (std::nothrow) Impl::START_BLOCK;
    if (pStartBlock == NULL)
        return Failed::Start(m_pImpl_);
    pStartBlock->pClient = this;
    pStartBlock->hCompletionPort = m_pImpl_->m_hCompletionPort;
    // Started before the worker exists: OnConnect may run before Start
    // returns, and a send made from it must reach the connection.
    m_pImpl_->m_bStarted = 1;
    m_pImpl_->m_hWorkerThread = CreateThread(NULL, 0x40000, &Impl::WorkerThreadProc, pStartBlock,
                                             STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (m_pImpl_->m_hWorkerThread == NULL)
    {
        m_pImpl_->m_bStarted = 0;
        delete pStartBlock;
        return Failed::Start(m_pImpl_);
    }
    return 1;
}

BOOL CqClientRaw::Stop()
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (!m_pImpl_->m_bStarted)
        return 1;
    if (m_pImpl_->m_hWorkerThread != NULL)
    {
        {
            // A worker that has ended the connection already may have taken
            // the port over, and closed it since: it is asked only while it
            // is the client's.
            CScopedLock lockPort(&m_pImpl_->m_csBufferForWrapping);
            if (m_pImpl_->m_hCompletionPort != NULL)
                PostQueuedCompletionStatus(m_pImpl_->m_hCompletionPort, 0, 0, NULL);
        }
        // Not the thread's end: what the system keeps past the grace, the
        // worker drains on its own, and nothing here waits for that.
        // A worker ended some other way (its thread ended from outside)
        // never releases the client: its end is as good as the release.
        const HANDLE hEnds[2] = {m_pImpl_->m_hReleased, m_pImpl_->m_hWorkerThread};
        WaitForMultipleObjects(2, hEnds, FALSE, INFINITE);
        CloseHandle(m_pImpl_->m_hWorkerThread);
        m_pImpl_->m_hWorkerThread = NULL;
    }
    if (m_pImpl_->m_hReleased != NULL)
    {
        CloseHandle(m_pImpl_->m_hReleased);
        m_pImpl_->m_hReleased = NULL;
    }
    // Objects are released only once the system is done with them. The
    // worker drained before it ended (or took over what the system kept),
    // unless it had ended already.
    bool bDrained = false;
    if (m_pImpl_->m_nStopDrain != 0)
    {
        bDrained = m_pImpl_->m_nStopDrain > 0;
        m_pImpl_->m_bWritesAbandoned = bDrained ? 0 : 1;
    }
    else
    {
        // The connection had ended already, and its end told what it left
        // with the system: that stays told unless this drain leaves more.
        bDrained = m_pImpl_->CancelAndDrain();
        if (!bDrained)
            m_pImpl_->m_bWritesAbandoned = 1;
    }
    m_pImpl_->m_nStopDrain = 0;
    m_pImpl_->DeleteWriteObjects(bDrained);
    if (!bDrained)
        m_pImpl_->m_pConnection = NULL;  // given up with its receive buffer
    m_pImpl_->ReleaseConnection();
    m_pImpl_->m_bStarted = 0;
    return 1;
}

BOOL CqClientRaw::SetOption(int nOption, int nValue)
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    if (m_pImpl_->m_bStarted)
        return 0;
    switch (nOption)
    {
    case SOCKET_OPTION_SEND_BUFFER_SIZE:
        if (nValue < 0)
            return 0;
        m_pImpl_->m_nSendBufferSize = nValue;
        return 1;
    case SOCKET_OPTION_RECV_BUFFER_SIZE:
        if (nValue <= 0)
            return 0;
        m_pImpl_->m_nRecvBufferSize = nValue;
        return 1;
    case SOCKET_OPTION_KEEP_ALIVE:
        m_pImpl_->m_bKeepAlive = nValue;
        return 1;
    case SOCKET_OPTION_KEEP_ALIVE_TIME:
        if (nValue <= 0)
            return 0;
        m_pImpl_->m_nKeepAliveTime = nValue;
        return 1;
    case SOCKET_OPTION_KEEP_ALIVE_INTERVAL:
        if (nValue <= 0)
            return 0;
        m_pImpl_->m_nKeepAliveInterval = nValue;
        return 1;
    default:
        return 0;
    }
}

std::pair<std::string, int> CqClientRaw::GetLocalAddress()
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    CScopedLock lockConnect(&m_pImpl_->m_csConnect);
    if (m_pImpl_->m_bStarted && m_pImpl_->m_pConnection != NULL)
        return m_pImpl_->m_pConnection->pairLocalAddress;
    return std::make_pair(std::string(), 0);
}

std::pair<std::string, int> CqClientRaw::GetRemoteAddress()
{
    CScopedLock lock(&m_pImpl_->m_csLock);
    CScopedLock lockConnect(&m_pImpl_->m_csConnect);
    if (m_pImpl_->m_bStarted && m_pImpl_->m_pConnection != NULL)
        return m_pImpl_->m_pConnection->pairRemoteAddress;
    return std::make_pair(std::string(), 0);
}

BOOL CqClientRaw::Send(char* pBuffer, int nLength)
{
    // A negative length would turn into a huge unsigned byte count.
    if (nLength <= 0)
        return 0;
    if (!m_pImpl_->m_bStarted)
        return 1;

    // Everything the write needs is had here, on the caller's thread, so
    // that the worker never allocates for it; a process short of memory
    // refuses the write (0, the buffer stays the caller's, the connection
    // stays open).
    const unsigned int nPieceBytes = overlapped::kWritePieceBytes;
    Impl::WRITE_OBJ* pWrite = Impl::WRITE_OBJ::Create(
        static_cast<int>((static_cast<unsigned int>(nLength) + nPieceBytes - 1) / nPieceBytes));
    if (pWrite == NULL)
        return 0;
    pWrite->pData = pBuffer;
    pWrite->nLength = nLength;
    pWrite->pOwner = this;
    for (int i = 0; i < pWrite->nPieces; ++i)
    {
        Impl::WRITE_PIECE* pPiece = pWrite->Piece(i);
        const unsigned int nOffset = static_cast<unsigned int>(i) * nPieceBytes;
        pPiece->pWrite = pWrite;
        pPiece->pData = pBuffer + nOffset;
        pPiece->nLength = static_cast<int>(std::min(nPieceBytes, static_cast<unsigned int>(nLength) - nOffset));
    }

    // The write is queued for the worker, which issues it (see OverlappedIo.h
    // for why never here). The handle is read and the write queued under the
    // lock that the worker holds while it closes the socket on a lost
    // connection: no write is queued for a closed handle.
    bool bQueued = false;
    {
        CScopedLock lock(&m_pImpl_->m_csBufferForWrapping);
        const SOCKET sock = m_pImpl_->m_pConnection != NULL ? m_pImpl_->m_pConnection->sock : INVALID_SOCKET;
        if (sock != INVALID_SOCKET && !m_pImpl_->m_bCloseRequested)
        {
            overlapped::QueuedWrite write;
            write.sock = sock;
            write.pOverlapped = &pWrite->firstPiece.overlapped;
            write.pData = pBuffer;
            write.nLength = nLength;
            bQueued = m_pImpl_->m_writeQueue.Push(m_pImpl_->m_hCompletionPort, write);
            if (bQueued)
                m_pImpl_->LinkLive(pWrite);
        }
    }
    if (bQueued)
        return 1;

    // The buffer stays the caller's and the connection stays open.
    Impl::WRITE_OBJ::Destroy(pWrite);
    return 0;
}

void CqClientRaw::CloseConnection()
{
    if (!m_pImpl_->m_bStarted)
        return;
    // Set under the lock Send queues under: no write is queued after this.
    // The packet goes under it too, while the port is surely the client's.
    // Should it not go out, the worker sees the request at its next wake or
    // tick (500 ms without completions).
    CScopedLock lock(&m_pImpl_->m_csBufferForWrapping);
    if (m_pImpl_->m_pConnection == NULL || m_pImpl_->m_pConnection->sock == INVALID_SOCKET)
        return;
    m_pImpl_->m_bCloseRequested = 1;
    PostQueuedCompletionStatus(m_pImpl_->m_hCompletionPort, 0, Impl::kCloseRequestKey, NULL);
}

bool CqClientRaw::IsOpenToWrites() const
{
    if (!m_pImpl_->m_bStarted)
        return false;
    CScopedLock lock(&m_pImpl_->m_csBufferForWrapping);
    return m_pImpl_->m_pConnection != NULL && m_pImpl_->m_pConnection->sock != INVALID_SOCKET &&
           !m_pImpl_->m_bCloseRequested;
}

double CqClientRaw::WriteStallMilliseconds() const
{
    if (!m_pImpl_->m_bStarted)
        return 0.0;
    return m_pImpl_->WriteStallMilliseconds();
}

bool CqClientRaw::AreWritesAbandoned() const
{
    return m_pImpl_->m_bWritesAbandoned != 0;
}

double CqClientRaw::WorkerWaitMilliseconds() const
{
    return m_pImpl_->m_waitClock.Read();
}

bool CqClientRaw::TakeWritesAbandoned()
{
    const bool bAbandoned = m_pImpl_->m_bWritesAbandoned != 0;
    m_pImpl_->m_bWritesAbandoned = 0;
    return bAbandoned;
}
}
