// The protocol session: settings, active mode, sending and control requests.
#include "HSMS/qHSMS.h"

#include "HSMS/ItemLayout.h"
#include "HSMS/MessageStore.h"
#include "HSMS/NetworkSessionClient.h"
#include "HSMS/NetworkSessionServer.h"
#include "Utility/qUtility.h"

#include <string.h>

#include <exception>
#include <memory>
#include <new>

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
    InitializeSRWLock(&m_srwActiveClient);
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
        return OpenPassive(port);

    // No lock is held while the client connects: the connect may take its
    // whole time limit, and every sender, the record writers above all, must
    // go on meanwhile (they find the client not yet connected and drop what
    // they send).
    // A client that cannot be made (no memory for it or its address) is a
    // start that failed: nothing is left of it.
    std::unique_ptr<CNetworkSessionClient> pClient;
    try
    {
        const std::string strAddress(address != NULL ? address : "");
        pClient.reset(new CNetworkSessionClient(this));
        pClient->SetTimerInterval(m_nTimerInterval);
        pClient->SetOption(qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, m_nSendBufferSize);
        pClient->SetOption(qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, m_nRecvBufferSize);
        pClient->SetOption(qSocket::SOCKET_OPTION_KEEP_ALIVE, m_bKeepAlive ? 1 : 0);
        pClient->SetOption(qSocket::SOCKET_OPTION_KEEP_ALIVE_TIME, m_nKeepAliveTime);
        pClient->SetOption(qSocket::SOCKET_OPTION_KEEP_ALIVE_INTERVAL, m_nKeepAliveInterval);
        if (!pClient->Initialize(strAddress, port))
            pClient.reset();
    }
    catch (const std::exception&)
    {
        pClient.reset();
    }
    if (!pClient)
    {
        m_pImpl_->m_iErrorCode = HSMS_ERROR_NETWORK_START_FAILED;
        return false;
    }
    // Open before the connect, so that a slot may send from OnConnect, which
    // can come before Start returns; until then the client refuses sends.
    // A start that throws is one that failed: the session must not keep a
    // client that is about to be deleted.
    SetActiveClient(pClient.get());
    bool bStarted = false;
    try
    {
        bStarted = pClient->Start() == 1;
    }
    catch (const std::exception&)
    {
        m_pImpl_->m_iErrorCode = HSMS_ERROR_NETWORK_START_FAILED;
    }
    if (bStarted)
    {
        pClient.release();
        return true;
    }
    SetActiveClient(NULL);
    pClient->Stop();
    return false;
}

void CProtocolSession::SetActiveClient(CNetworkSessionClient* pClient)
{
    // Exclusive: it waits until every sender that found the previous client
    // has finished with it, gate wait included.
    // The store's lock is not taken under it: a thread that holds the store's
    // lock may be on its way to send.
    qUtility::CScopedSRWLock lock(&m_srwActiveClient, qUtility::CScopedSRWLock::EXCLUSIVE);
    m_pNetworkSessionClient = pClient;
    m_nConnectionMode = pClient != NULL ? CONNECTION_MODE_ACTIVE : CONNECTION_MODE_NONE;
}

CProtocolSession::ActiveSend CProtocolSession::SendOnActiveClient(const char* pData, unsigned int nLength,
                                                                  char* pOwnBuffer, bool bRecord)
{
    // Shared with the other senders: only Open and Close take it exclusively,
    // to replace the client. The gate wait is made under it alone, so that
    // the client lives on meanwhile, while no other sender, no store
    // operation and not the worker waits behind it.
    qUtility::CScopedSRWLock sharedLock(&m_srwActiveClient, qUtility::CScopedSRWLock::SHARED);
    CNetworkSessionClient* pClient =
        m_nConnectionMode == CONNECTION_MODE_ACTIVE ? m_pNetworkSessionClient : NULL;
    if (pClient == NULL)
        return ACTIVE_NOT_OPEN;
    ActiveSend result = ACTIVE_REFUSED;
    {
        // The pieces of one message follow each other on the wire.
        CScopedLock lock(m_csPost);
        if (pOwnBuffer != NULL)
        {
            // Refused before the raw send (no connection), the buffer is
            // still ours; refused after it, the client has freed it.
            char* pSentBuffer = NULL;
            if (pClient->SendBufferNoWait(pOwnBuffer, nLength, &pSentBuffer))
                result = ACTIVE_SENT;
            else if (pSentBuffer == NULL)
                delete[] pOwnBuffer;
        }
        else
        {
            const qSocket::CqClientQueue::SendClass sendClass =
                bRecord ? qSocket::CqClientQueue::SEND_CLASS_BOUNDED : qSocket::CqClientQueue::SEND_CLASS_RESERVED;
            switch (pClient->SendInPieces(pData, nLength, sendClass))
            {
            case qSocket::CqClientQueue::SEND_RESULT_SENT:
                result = ACTIVE_SENT;
                break;
            case qSocket::CqClientQueue::SEND_RESULT_NO_MEMORY:
                result = ACTIVE_NO_MEMORY;
                break;
            case qSocket::CqClientQueue::SEND_RESULT_REFUSED:
                break;
            }
        }
    }
    // A refused record returns at once: the gate slows down only what the
    // connection took (at the queued bound, the gate is closed, and a writer
    // whose record is not sent must not wait there).
    if (result == ACTIVE_SENT)
        pClient->WaitAtGate();
    return result;
}

bool CProtocolSession::OpenPassive(int port)
{
#if defined(OSTREL_DEBUG)
    CNetworkSessionServer* pFailed = NULL;
    {
        CScopedLock lock(m_pImpl_->m_csLock);
        m_pNetworkSessionServer = new CNetworkSessionServer(this);
        m_pNetworkSessionServer->SetTimerInterval(static_cast<unsigned int>(m_nTimerInterval));
        m_pNetworkSessionServer->SetOption(qSocket::SOCKET_OPTION_ACCEPT_COUNT, m_nMaxConnections + 1);
        m_pNetworkSessionServer->SetOption(qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, m_nSendBufferSize);
        m_pNetworkSessionServer->SetOption(qSocket::SOCKET_OPTION_RECV_BUFFER_SIZE, m_nRecvBufferSize);
        m_pNetworkSessionServer->SetOption(qSocket::SOCKET_OPTION_KEEP_ALIVE, m_bKeepAlive ? 1 : 0);
        m_pNetworkSessionServer->SetOption(qSocket::SOCKET_OPTION_KEEP_ALIVE_TIME, m_nKeepAliveTime);
        m_pNetworkSessionServer->SetOption(qSocket::SOCKET_OPTION_KEEP_ALIVE_INTERVAL, m_nKeepAliveInterval);
        if (m_pNetworkSessionServer->Initialize(port) && m_pNetworkSessionServer->Start())
        {
            m_nConnectionMode = CONNECTION_MODE_PASSIVE;
            return true;
        }
        pFailed = m_pNetworkSessionServer;
        m_pNetworkSessionServer = NULL;
    }
    // Stopped without the store's lock, as Close does: Stop waits for the
    // sender thread, whose last OnTimer reaches the owner, and an owner that
    // uses the store from it would wait for the lock for ever. The code is
    // set last, so that nothing the owner did meanwhile overwrites it.
    pFailed->Stop();
    delete pFailed;
    m_pImpl_->m_iErrorCode = HSMS_ERROR_NETWORK_START_FAILED;
    return false;
#else
    // Release builds carry no server side.
    (void)port;
    m_pImpl_->m_iErrorCode = HSMS_ERROR_NETWORK_START_FAILED;
    return false;
#endif
}

bool CProtocolSession::Close()
{
    m_pImpl_->m_iErrorCode = 0;
    CNetworkSessionClient* pClient = NULL;
    CNetworkSessionServer* pServer = NULL;
    {
        // Closed first, under the lock that every sender takes to check the
        // mode: from here on no sender reaches the network session, and a
        // send that was already under way has finished its hand-over. Sends
        // must not overlap Stop of the same client or server.
        CScopedLock lock(m_pImpl_->m_csLock);
        if (m_nConnectionMode == CONNECTION_MODE_NONE)
            return true;
        m_nConnectionMode = CONNECTION_MODE_NONE;
        pClient = m_pNetworkSessionClient;
        pServer = m_pNetworkSessionServer;
    }
    // No sender uses the client after this (its sends must not overlap
    // Stop), and none finds it any more.
    if (pClient != NULL)
        SetActiveClient(NULL);
    // Stopping joins the worker, whose OnReceive may be waiting for the
    // store's lock: it must not be held here.
    if (pClient != NULL)
        pClient->Stop();
#if defined(OSTREL_DEBUG)
    if (pServer != NULL)
        pServer->Stop();  // its last OnTimer comes with true
#endif

    CScopedLock lock(m_pImpl_->m_csLock);
    delete pClient;
#if defined(OSTREL_DEBUG)
    if (m_pNetworkSessionServer == pServer)
        m_pNetworkSessionServer = NULL;
    delete pServer;
#else
    (void)pServer;
#endif
    m_pImpl_->ClearAll();
    return true;
}

bool CProtocolSession::Disconnect(int nSockID)
{
#if defined(OSTREL_DEBUG)
    if (m_nConnectionMode == CONNECTION_MODE_PASSIVE)
    {
        // One connection ends; its OnClose follows on the worker.
        m_pImpl_->m_iErrorCode = 0;
        return m_pNetworkSessionServer != NULL && m_pNetworkSessionServer->CloseConnection(nSockID) != 0;
    }
#endif
    (void)nSockID;
    return Close();
}

void CProtocolSession::EndActiveConnection()
{
    qUtility::CScopedSRWLock sharedLock(&m_srwActiveClient, qUtility::CScopedSRWLock::SHARED);
    if (m_nConnectionMode == CONNECTION_MODE_ACTIVE && m_pNetworkSessionClient != NULL)
        m_pNetworkSessionClient->EndConnection();
}

std::string CProtocolSession::GetPeerAddress(int nSockID)
{
#if defined(OSTREL_DEBUG)
    if (m_pNetworkSessionServer != NULL)
        return m_pNetworkSessionServer->GetRemoteAddress(nSockID).first;
#endif
    (void)nSockID;
    return std::string();
}

bool CProtocolSession::SendMessage(int nSockID, int iMessageID)
{
    // The wire image is owned here until the sent queue keeps it, so that
    // it is freed on every way out.
    std::unique_ptr<char[]> pSendData;
    unsigned int nTotal = 0;
    {
        CScopedLock lock(m_pImpl_->m_csLock);
        // The client itself is looked at when the message is handed over.
        const bool bActive = m_nConnectionMode == CONNECTION_MODE_ACTIVE;
#if defined(OSTREL_DEBUG)
        const bool bPassive = m_nConnectionMode == CONNECTION_MODE_PASSIVE && m_pNetworkSessionServer != NULL;
#else
        const bool bPassive = false;
#endif
        if (!bActive && !bPassive)
        {
            m_pImpl_->m_iErrorCode = HSMS_ERROR_NOT_OPEN;
            return false;
        }
        const HSMSMessage* pMessage = m_pImpl_->GetMessageBuffers(iMessageID);
        if (pMessage == NULL)
            return false;

        nTotal = wire::ReadBigEndian32(wire::Bytes(pMessage->vecBuffer[0])) + 4;
        pSendData.reset(new (std::nothrow) char[nTotal]);
        if (!pSendData)
        {
            m_pImpl_->m_iErrorCode = HSMS_ERROR_ITEM_TOO_LARGE;
            return false;
        }
        unsigned int nOffset = 0;
        for (const WSABUF& buffer : pMessage->vecBuffer)
        {
            if (buffer.len != 0)
                memcpy(pSendData.get() + nOffset, buffer.buf, buffer.len);
            nOffset += buffer.len;
        }

#if defined(OSTREL_DEBUG)
        // The queued server copies every piece and never waits; nSockID 0
        // sends to every open connection.
        if (bPassive)
        {
            m_pNetworkSessionServer->SendInPieces(nSockID, pSendData.get(), nTotal);
            KeepSentImage(pSendData.release());
            return true;
        }
#endif
    }
    (void)nSockID;

    // Outside the store's lock: the queued client may make the sender wait
    // at its gate, and neither other senders nor the worker (whose replies
    // and received messages take the store's lock) may wait behind that. The
    // client copies every piece, and the message goes out whole or not at
    // all (without a connection, not at all). A Close meanwhile leaves nothing to send to, as if it had come
    // first.
    const ActiveSend sent = SendOnActiveClient(pSendData.get(), nTotal, NULL, false);

    CScopedLock lock(m_pImpl_->m_csLock);
    KeepSentImage(pSendData.release());
    // Refused for want of memory while connected: a failure of this call, not
    // of the connection (a message refused as not connected counts as sent,
    // as it always has: the connection's loss is reported by OnClose).
    if (sent == ACTIVE_NO_MEMORY)
    {
        m_pImpl_->m_iErrorCode = HSMS_ERROR_ITEM_TOO_LARGE;
        return false;
    }
    return true;
}

void CProtocolSession::KeepSentImage(char* pSendData)
{
    // Kept only while it can be: an image that finds no room in its queue is
    // freed (what is kept is never read back; the send has been made).
    std::unique_ptr<char[]> pImage(pSendData);
    const unsigned char chSType = static_cast<unsigned char>(pSendData[9]);
    const unsigned char chHeaderByte2 = static_cast<unsigned char>(pSendData[6]);
    std::deque<char*>* pQueue = NULL;
    if (chSType == STYPE_SELECT_REQ || chSType == STYPE_DESELECT_REQ || chSType == STYPE_LINKTEST_REQ)
        pQueue = &m_pImpl_->m_queSentControlBuffer;
    else if (chHeaderByte2 & 0x80)
        pQueue = &m_pImpl_->m_queSentPrimaryBuffer;
    if (pQueue == NULL)
        return;
    try
    {
        pQueue->push_back(pSendData);
        pImage.release();
    }
    catch (const std::exception&)
    {
    }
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

#if defined(OSTREL_DEBUG)
bool CProtocolSession::SetMaxConnections(int nMaxConnections)
{
    if (nMaxConnections < 1)
        return false;
    m_nMaxConnections = nMaxConnections;
    return true;
}
#endif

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
