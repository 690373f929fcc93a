#include "HSMS/NetworkSessionClient.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

using qUtility::CScopedLock;

namespace qHSMS
{
CNetworkSessionClient::CNetworkSessionClient(CProtocolSession* pProtocolSession)
    : m_pProtocolSession(pProtocolSession)
    , m_pPendingBufferInfo(NULL)
{
    m_pPendingBufferInfo = new PendingBufferInfo;
}

CNetworkSessionClient::~CNetworkSessionClient()
{
    // The worker ends without a callback, so nothing touches the pending
    // frame any more.
    CqClientRaw::Stop();
    delete m_pPendingBufferInfo;
    m_pPendingBufferInfo = NULL;
}

qSocket::CqClientQueue::SendResult CNetworkSessionClient::SendInPieces(const char* pData, unsigned int nLength,
                                                                       SendClass sendClass)
{
    // A frame goes out whole or not at all: a peer that misses a piece reads
    // the records behind the frame as its rest. So every piece is copied
    // before any is handed over (a copy that cannot be made leaves the
    // stream as it was), the queued client takes them all or none (its
    // bound counts them together), and a piece refused once others are on
    // their way ends the connection, which refuses everything that would
    // follow them. Without a connection nothing is copied: a large record
    // logged while the log server is away would cost its copies for nothing.
    if (!IsOpenToWrites())
        return SEND_RESULT_REFUSED;
    if (nLength <= SEND_PIECE_LENGTH)
    {
        // One piece, the common case: no lists of pieces to make.
        char* pPiece = new (std::nothrow) char[nLength];
        if (pPiece == NULL)
            return SEND_RESULT_NO_MEMORY;
        memcpy(pPiece, pData, nLength);
        return SendAllNoWait(&pPiece, &nLength, 1, sendClass);
    }
    const size_t nPieces = (static_cast<size_t>(nLength) + SEND_PIECE_LENGTH - 1) / SEND_PIECE_LENGTH;
    std::vector<char*> vecPieces;
    std::vector<unsigned int> vecLengths;
    try
    {
        vecPieces.reserve(nPieces);
        vecLengths.reserve(nPieces);
    }
    catch (...)
    {
        return SEND_RESULT_NO_MEMORY;
    }
    for (unsigned int nOffset = 0; nOffset < nLength; nOffset += SEND_PIECE_LENGTH)
    {
        const unsigned int nPiece = std::min(SEND_PIECE_LENGTH, nLength - nOffset);
        char* pPiece = new (std::nothrow) char[nPiece];
        if (pPiece == NULL)
        {
            for (size_t i = 0; i < vecPieces.size(); ++i)
                delete[] vecPieces[i];
            return SEND_RESULT_NO_MEMORY;
        }
        memcpy(pPiece, pData + nOffset, nPiece);
        vecPieces.push_back(pPiece);  // reserved: does not allocate
        vecLengths.push_back(nPiece);
    }
    return SendAllNoWait(vecPieces.data(), vecLengths.data(), vecPieces.size(), sendClass);
}

unsigned int CNetworkSessionClient::GetPendingSize()
{
    CScopedLock lock(m_csPendingBuffer);
    return m_pPendingBufferInfo->nReceivedSize;
}

void CNetworkSessionClient::OnConnect()
{
    // Sends are accepted from here on, also from the owner's OnConnect.
    CqClientQueue::OnConnect();
    m_pProtocolSession->OnConnect(0);
}

void CNetworkSessionClient::OnClose()
{
    CqClientQueue::OnClose();
    m_pProtocolSession->OnClose(0);
}

void CNetworkSessionClient::OnSend(char* pBuffer, int nLength, int bCompleted)
{
    CqClientQueue::OnSend(pBuffer, nLength, bCompleted);
    // A busy connection never goes 500 ms without a completion, so OnTimer
    // alone would never expire a stalled frame while the owner sends. Buffers
    // reported by a closing connection (bCompleted 0) need no check: the
    // pending frame goes with the connection.
    if (bCompleted)
        CheckT8();
}

void CNetworkSessionClient::OnReceive(char* pBuffer, int nLength)
{
    // Held while the owner's OnReceive and OnError run. No T8 check first:
    // these bytes continue the pending frame however late the worker takes
    // them. T8 is checked where the peer may have gone silent: on ticks and
    // completed writes.
    CScopedLock lock(m_csPendingBuffer);
    m_pPendingBufferInfo->Feed(pBuffer, static_cast<unsigned int>(nLength), Now(), *this);
}

void CNetworkSessionClient::OnTimer(bool bFinal)
{
    // The queued client's check of a peer that has stopped reading.
    CqClientQueue::OnTimer(bFinal);
    CheckT8();
    m_pProtocolSession->OnTimer(bFinal);
}

void CNetworkSessionClient::CheckT8()
{
    CScopedLock lock(m_csPendingBuffer);
    CheckT8Locked();
}

void CNetworkSessionClient::CheckT8Locked()
{
    unsigned int nT3, nT5, nT6, nT7, nT8;
    m_pProtocolSession->GetTimeouts(&nT3, &nT5, &nT6, &nT7, &nT8);
    // T8 counts the peer's silence from the last bytes the worker took, on
    // the worker's wait clock: a worker held back (by a long callback, a
    // large frame, a loaded machine) may have the rest of the frame waiting
    // for it, and only time in which it waited with nothing to take counts.
    m_pPendingBufferInfo->CheckT8(nT8, Now(), *this);
}

double CNetworkSessionClient::Now() const
{
    return WorkerWaitMilliseconds();
}

void CNetworkSessionClient::OnFrame(char* pFrame, unsigned int nLength)
{
    m_pProtocolSession->OnReceive(0, pFrame, nLength);
}

void CNetworkSessionClient::OnFrameError(const FrameError& error)
{
    if (error.nValueCount == 1)
        m_pProtocolSession->OnError(0, error.pData, error.nLength, error.pszFormat, error.nValues[0]);
    else
        m_pProtocolSession->OnError(0, error.pData, error.nLength, error.pszFormat, error.nValues[0],
                                    error.nValues[1]);
    m_pProtocolSession->SetErrorCode(error.iErrorCode);
}
}
