// The protocol session: settings, active mode, sending and control requests.
#include "HSMS/qHSMS.h"

#include "HSMS/ItemLayout.h"
#include "HSMS/MessageStore.h"
#include "HSMS/NetworkSessionClient.h"
#include "Utility/qUtility.h"

#include <string.h>

using qUtility::CScopedLock;

namespace qHSMS
{
namespace
{
// SType values of the control requests.
const unsigned char STYPE_SELECT_REQ = 1;
const unsigned char STYPE_DESELECT_REQ = 3;
const unsigned char STYPE_LINKTEST_REQ = 5;
const unsigned char STYPE_REJECT_REQ = 7;
const unsigned char STYPE_SEPARATE_REQ = 9;

bool InRange(unsigned int nValue, unsigned int nMax)
{
    return nValue >= 1 && nValue <= nMax;
}
}

CProtocolSession::CProtocolSession()
    : m_nConnectionMode(CONNECTION_MODE_NONE)
    , m_pImpl_(NULL)
    , m_pNetworkSessionClient(NULL)
    , m_pNetworkSessionServer(NULL)
    , m_nT3(45)
    , m_nT5(10)
    , m_nT6(5)
    , m_nT7(10)
    , m_nT8(5)
    , m_nTimerInterval(500)
    , m_nMaxConnections(1)
    , m_nSendBufferSize(8192)
    , m_nRecvBufferSize(8192)
    , m_bKeepAlive(true)
    , m_nKeepAliveTime(10000)
    , m_nKeepAliveInterval(3000)
{
    m_pImpl_ = new Impl;
}

CProtocolSession::~CProtocolSession()
{
    Close();
    delete m_pImpl_;
}

bool CProtocolSession::Open(int mode, int port, const char* address)
{
    m_pImpl_->m_iErrorCode = 0;
    if (m_nConnectionMode != CONNECTION_MODE_NONE)
    {
        if (m_nConnectionMode == mode)
            return true;
        m_pImpl_->m_iErrorCode = HSMS_ERROR_MODE_MISMATCH;
        return false;
    }
    if (mode == CONNECTION_MODE_PASSIVE)
    {
        // No server side in this library build.
        m_pImpl_->m_iErrorCode = HSMS_ERROR_NETWORK_START_FAILED;
        return false;
    }

    const std::string strAddress(address != NULL ? address : "");
    CScopedLock lock(m_pImpl_->m_csLock);
    m_pNetworkSessionClient = new CNetworkSessionClient(this);
    m_pNetworkSessionClient->SetTimerInterval(m_nTimerInterval);
    m_pNetworkSessionClient->SetOption(qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, m_nSendBufferSize);
    m_pNetworkSessionClient->SetOption(qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, m_nRecvBufferSize);
    m_pNetworkSessionClient->SetOption(qSocket::SOCKET_OPTION_KEEP_ALIVE, m_bKeepAlive ? 1 : 0);
    m_pNetworkSessionClient->SetOption(qSocket::SOCKET_OPTION_KEEP_ALIVE_TIME, m_nKeepAliveTime);
    m_pNetworkSessionClient->SetOption(qSocket::SOCKET_OPTION_KEEP_ALIVE_INTERVAL, m_nKeepAliveInterval);
    if (!m_pNetworkSessionClient->Initialize(strAddress, port))
    {
        delete m_pNetworkSessionClient;
        m_pNetworkSessionClient = NULL;
        m_pImpl_->m_iErrorCode = HSMS_ERROR_NETWORK_START_FAILED;
        return false;
    }
    if (m_pNetworkSessionClient->Start() == 1)
    {
        m_nConnectionMode = CONNECTION_MODE_ACTIVE;
        return true;
    }
    m_pNetworkSessionClient->Stop();
    delete m_pNetworkSessionClient;
    m_pNetworkSessionClient = NULL;
    return false;
}

bool CProtocolSession::Close()
{
    m_pImpl_->m_iErrorCode = 0;
    CNetworkSessionClient* pClient = NULL;
    {
        // Closed first, under the lock that every sender takes to check the
        // mode: from here on no sender reaches the client, and a send that
        // was already under way has finished its hand-over. Sends must not
        // overlap Stop of the same client.
        CScopedLock lock(m_pImpl_->m_csLock);
        if (m_nConnectionMode == CONNECTION_MODE_NONE)
            return true;
        m_nConnectionMode = CONNECTION_MODE_NONE;
        pClient = m_pNetworkSessionClient;
    }
    // Stopping joins the worker, whose OnReceive may be waiting for the
    // store's lock: it must not be held here.
    if (pClient != NULL)
        pClient->Stop();

    CScopedLock lock(m_pImpl_->m_csLock);
    if (m_pNetworkSessionClient == pClient)
        m_pNetworkSessionClient = NULL;
    delete pClient;
    m_pImpl_->ClearAll();
    return true;
}

bool CProtocolSession::Disconnect(int nSockID)
{
    (void)nSockID;
    return Close();
}

std::string CProtocolSession::GetPeerAddress(int nSockID)
{
    (void)nSockID;
    return std::string();
}

bool CProtocolSession::SendMessage(int nSockID, int iMessageID)
{
    (void)nSockID;
    CScopedLock lock(m_pImpl_->m_csLock);
    if (m_nConnectionMode != CONNECTION_MODE_ACTIVE || m_pNetworkSessionClient == NULL)
    {
        m_pImpl_->m_iErrorCode = HSMS_ERROR_NOT_OPEN;
        return false;
    }
    const HSMSMessage* pMessage = m_pImpl_->GetMessageBuffers(iMessageID);
    if (pMessage == NULL)
        return false;

    const unsigned int nTotal = wire::ReadBigEndian32(wire::Bytes(pMessage->vecBuffer[0])) + 4;
    char* pSendData = new char[nTotal];
    unsigned int nOffset = 0;
    for (const WSABUF& buffer : pMessage->vecBuffer)
    {
        if (buffer.len != 0)
            memcpy(pSendData + nOffset, buffer.buf, buffer.len);
        nOffset += buffer.len;
    }

    // The queued client copies every piece; a piece it refuses (no
    // connection) is dropped.
    m_pNetworkSessionClient->SendInPieces(pSendData, nTotal);

    const unsigned char chSType = static_cast<unsigned char>(pSendData[9]);
    const unsigned char chHeaderByte2 = static_cast<unsigned char>(pSendData[6]);
    if (chSType == STYPE_SELECT_REQ || chSType == STYPE_DESELECT_REQ || chSType == STYPE_LINKTEST_REQ)
        m_pImpl_->m_queSentControlBuffer.push_back(pSendData);
    else if (chHeaderByte2 & 0x80)
        m_pImpl_->m_queSentPrimaryBuffer.push_back(pSendData);
    else
        delete[] pSendData;
    return true;
}

bool CProtocolSession::SendMessage(int iMessageID)
{
    return SendMessage(0, iMessageID);
}

bool CProtocolSession::SendControlRequest(int nSockID, unsigned short sSessionID, unsigned char chHeaderByte2,
                                          unsigned char chHeaderByte3, unsigned char chSType,
                                          unsigned int iSystemBytes)
{
    int iMessageID = 0;
    if (!m_pImpl_->CreateMessage(sSessionID, chHeaderByte2, chHeaderByte3, 0, chSType, iSystemBytes, &iMessageID))
        return false;
    const bool bSent = SendMessage(nSockID, iMessageID);
    m_pImpl_->DeleteMessage(iMessageID);
    return bSent;
}

bool CProtocolSession::SendSelectRequest(int nSockID, unsigned short sSessionID, unsigned int iSystemBytes)
{
    return SendControlRequest(nSockID, sSessionID, 0, 0, STYPE_SELECT_REQ, iSystemBytes);
}

bool CProtocolSession::SendDeselectRequest(int nSockID, unsigned short sSessionID, unsigned int iSystemBytes)
{
    return SendControlRequest(nSockID, sSessionID, 0, 0, STYPE_DESELECT_REQ, iSystemBytes);
}

bool CProtocolSession::SendLinktestRequest(int nSockID, unsigned int iSystemBytes)
{
    return SendControlRequest(nSockID, 0xFFFF, 0, 0, STYPE_LINKTEST_REQ, iSystemBytes);
}

bool CProtocolSession::SendRejectRequest(int nSockID, unsigned short sSessionID, unsigned char chHeaderByte2,
                                         unsigned char chHeaderByte3, unsigned int iSystemBytes)
{
    return SendControlRequest(nSockID, sSessionID, chHeaderByte2, chHeaderByte3, STYPE_REJECT_REQ, iSystemBytes);
}

bool CProtocolSession::SendSeparateRequest(int nSockID, unsigned short sSessionID, unsigned int iSystemBytes)
{
    return SendControlRequest(nSockID, sSessionID, 0, 0, STYPE_SEPARATE_REQ, iSystemBytes);
}

bool CProtocolSession::SetTimeouts(unsigned int nT3, unsigned int nT5, unsigned int nT6, unsigned int nT7,
                                   unsigned int nT8)
{
    m_pImpl_->m_iErrorCode = 0;
    if (!InRange(nT3, 120) || !InRange(nT5, 240) || !InRange(nT6, 240) || !InRange(nT7, 240) || !InRange(nT8, 120))
    {
        m_pImpl_->m_iErrorCode = HSMS_ERROR_INVALID_TIMEOUT;
        return false;
    }
    m_nT3 = nT3;
    m_nT5 = nT5;
    m_nT6 = nT6;
    m_nT7 = nT7;
    m_nT8 = nT8;
    return true;
}

void CProtocolSession::GetTimeouts(unsigned int* nT3, unsigned int* nT5, unsigned int* nT6, unsigned int* nT7,
                                   unsigned int* nT8)
{
    *nT3 = m_nT3;
    *nT5 = m_nT5;
    *nT6 = m_nT6;
    *nT7 = m_nT7;
    *nT8 = m_nT8;
}

int CProtocolSession::GetMaxConnections()
{
    return m_nMaxConnections;
}

void CProtocolSession::SetErrorCode(int code)
{
    m_pImpl_->m_iErrorCode = code;
}

int CProtocolSession::GetErrorCode()
{
    return m_pImpl_->m_iErrorCode;
}

CProtocolSession::Impl* CProtocolSession::GetImpl() const
{
    return m_pImpl_;
}

std::deque<char*>* CProtocolSession::GetSentControlQueue()
{
    return &m_pImpl_->m_queSentControlBuffer;
}

std::deque<char*>* CProtocolSession::GetSentPrimaryQueue()
{
    return &m_pImpl_->m_queSentPrimaryBuffer;
}
}
