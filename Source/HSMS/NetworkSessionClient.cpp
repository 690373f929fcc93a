#include "HSMS/NetworkSessionClient.h"

#include "HSMS/ItemLayout.h"

#include <string.h>

#include <new>

using qUtility::CScopedLock;

namespace qHSMS
{
namespace
{
// The length field and the header: enough to know a frame's length.
const unsigned int FRAME_START_LENGTH = 14;
// MessageLength counts the 10 header bytes and the body.
const unsigned int MIN_MESSAGE_LENGTH = 10;
// The longest frame accepted; a longer one is never allocated.
const unsigned int MAX_MESSAGE_LENGTH = 0x10000000;

unsigned int ReadMessageLength(const char* p)
{
    return wire::ReadBigEndian32(reinterpret_cast<const unsigned char*>(p));
}
}

PendingBufferInfo::PendingBufferInfo()
    : pBuffer(NULL)
    , nRequiredSize(0)
    , nReceivedSize(0)
{
}

PendingBufferInfo::~PendingBufferInfo()
{
    Drop();
}

void PendingBufferInfo::Drop()
{
    delete[] pBuffer;
    pBuffer = NULL;
    nRequiredSize = 0;
    nReceivedSize = 0;
}

void PendingBufferInfo::Begin(char* pNewBuffer, unsigned int nNewRequiredSize, const char* pData,
                              unsigned int nCount)
{
    pBuffer = pNewBuffer;
    nRequiredSize = nNewRequiredSize;
    nReceivedSize = 0;
    Append(pData, nCount);
}

void PendingBufferInfo::Append(const char* pData, unsigned int nCount)
{
    memcpy(pBuffer + nReceivedSize, pData, nCount);
    nReceivedSize += nCount;
    objElapsedTime.Restart();
}

CNetworkSessionClient::CNetworkSessionClient(CProtocolSession* pProtocolSession)
    : m_pProtocolSession(pProtocolSession)
    , m_pPendingBufferInfo(NULL)
{
    InitializeCriticalSection(&m_csPendingBuffer);
    m_pPendingBufferInfo = new PendingBufferInfo;
}

CNetworkSessionClient::~CNetworkSessionClient()
{
    // The worker ends without a callback, so nothing touches the pending
    // frame any more.
    CqClientRaw::Stop();
    delete m_pPendingBufferInfo;
    m_pPendingBufferInfo = NULL;
    DeleteCriticalSection(&m_csPendingBuffer);
}

void CNetworkSessionClient::SendInPieces(const char* pData, unsigned int nLength)
{
    for (unsigned int nOffset = 0; nOffset < nLength; nOffset += SEND_PIECE_LENGTH)
    {
        const unsigned int nRest = nLength - nOffset;
        Send(pData + nOffset, nRest < SEND_PIECE_LENGTH ? nRest : SEND_PIECE_LENGTH, NULL);
    }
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

bool CNetworkSessionClient::CheckMessageLength(unsigned int L, char* pData, unsigned int nLength)
{
    if (L < MIN_MESSAGE_LENGTH)
    {
        m_pProtocolSession->OnError(0, pData, nLength,
                                    "Invalid HSMS message data. Total length should greater than 10. Total length:%d",
                                    L);
    }
    else if (L > MAX_MESSAGE_LENGTH)
    {
        m_pProtocolSession->OnError(
            0, pData, nLength,
            "Invalid HSMS message data. Total length should less than 0x10000000 (256MB). Total length:%d", L);
    }
    else
    {
        return true;
    }
    m_pProtocolSession->SetErrorCode(HSMS_ERROR_INVALID_DATA);
    return false;
}

char* CNetworkSessionClient::AllocateFrame(unsigned int L, char* pData, unsigned int nLength)
{
    // Up to 256 MB may be more than the process can get (a 32-bit host):
    // the frame is then treated like one of a bad length, never fatally.
    char* pFrame = new (std::nothrow) char[L + 4];
    if (pFrame == NULL)
    {
        m_pProtocolSession->OnError(0, pData, nLength,
                                    "Invalid HSMS message data. Out of memory for the message. Total length:%d", L);
        m_pProtocolSession->SetErrorCode(HSMS_ERROR_INVALID_DATA);
    }
    return pFrame;
}

void CNetworkSessionClient::OnReceive(char* pBuffer, int nLength)
{
    CScopedLock lock(&m_csPendingBuffer);
    PendingBufferInfo& pending = *m_pPendingBufferInfo;
    char* p = pBuffer;
    unsigned int n = static_cast<unsigned int>(nLength);

    while (n > 0)
    {
        if (pending.pBuffer == NULL)
        {
            if (n < FRAME_START_LENGTH)
            {
                pending.Begin(new char[FRAME_START_LENGTH], FRAME_START_LENGTH, p, n);
                return;
            }
            const unsigned int L = ReadMessageLength(p);
            // The rest of the chunk is dropped; the next one starts a frame.
            if (!CheckMessageLength(L, p, n))
                return;
            const unsigned int F = L + 4;
            if (n < F)
            {
                char* pFrame = AllocateFrame(L, p, n);
                if (pFrame != NULL)
                    pending.Begin(pFrame, F, p, n);
                return;
            }
            // A frame that lies wholly in the chunk goes without a copy.
            m_pProtocolSession->OnReceive(0, p, F);
            p += F;
            n -= F;
            continue;
        }

        if (pending.nRequiredSize == FRAME_START_LENGTH && pending.nReceivedSize < FRAME_START_LENGTH)
        {
            if (pending.nReceivedSize + n < FRAME_START_LENGTH)
            {
                pending.Append(p, n);
                return;
            }
            // Complete the 14 bytes in place to read the length; the frame
            // buffer takes them from the received chunk again below.
            memcpy(pending.pBuffer + pending.nReceivedSize, p, FRAME_START_LENGTH - pending.nReceivedSize);
            const unsigned int L = ReadMessageLength(pending.pBuffer);
            if (!CheckMessageLength(L, pending.pBuffer, FRAME_START_LENGTH))
            {
                pending.Drop();
                return;
            }
            char* pFrame = AllocateFrame(L, pending.pBuffer, FRAME_START_LENGTH);
            if (pFrame == NULL)
            {
                pending.Drop();
                return;
            }
            memcpy(pFrame, pending.pBuffer, pending.nReceivedSize);
            delete[] pending.pBuffer;
            pending.pBuffer = pFrame;
            pending.nRequiredSize = L + 4;
        }

        const unsigned int r = pending.nRequiredSize - pending.nReceivedSize;
        if (n < r)
        {
            pending.Append(p, n);
            return;
        }
        pending.Append(p, r);
        m_pProtocolSession->OnReceive(0, pending.pBuffer, pending.nRequiredSize);
        pending.Drop();
        p += r;
        n -= r;
    }
}

void CNetworkSessionClient::OnTimer(bool bFinal)
{
    {
        CScopedLock lock(&m_csPendingBuffer);
        unsigned int nT3, nT5, nT6, nT7, nT8;
        m_pProtocolSession->GetTimeouts(&nT3, &nT5, &nT6, &nT7, &nT8);
        PendingBufferInfo& pending = *m_pPendingBufferInfo;
        if (pending.pBuffer != NULL &&
            pending.objElapsedTime.GetElapsedMilliseconds() >= static_cast<unsigned int>(nT8 * 1000))
        {
            m_pProtocolSession->OnError(
                0, pending.pBuffer, pending.nReceivedSize,
                "Timeout occurred. T8 network inter character timeout. Pending buffer size:%d , Required size:%d",
                pending.nReceivedSize, pending.nRequiredSize);
            m_pProtocolSession->SetErrorCode(HSMS_ERROR_T8_TIMEOUT);
            pending.Drop();
        }
    }
    m_pProtocolSession->OnTimer(bFinal);
}
}
