#include "HSMS/MessageStore.h"

#include "HSMS/ItemLayout.h"
#include "Utility/qUtility.h"

#include <memory>

using qUtility::CScopedLock;

namespace qHSMS
{
namespace
{
const unsigned int HEADER_LENGTH = 10;

// Header bytes 2 to 5 by the rules of their SType; false for a header that
// must not be stored.
bool HeaderPassesSTypeRules(unsigned short sSessionID, unsigned char chHeaderByte2, unsigned char chHeaderByte3,
                            unsigned char chPType, unsigned char chSType)
{
    if (chPType != 0)
        return false;
    switch (chSType)
    {
    case 0: // data message
        return true;
    case 1: // Select.req
    case 3: // Deselect.req
    case 9: // Separate.req
        return chHeaderByte2 == 0 && chHeaderByte3 == 0;
    case 2: // Select.rsp: byte 3 is the status
    case 4: // Deselect.rsp: byte 3 is the status
        return chHeaderByte2 == 0;
    case 5: // Linktest.req
    case 6: // Linktest.rsp
        return chHeaderByte2 == 0 && chHeaderByte3 == 0 && sSessionID == 0xFFFF;
    case 7: // Reject.req: byte 3 is the reason
        return chHeaderByte3 != 0;
    default:
        return false;
    }
}

void ReleaseSentQueue(std::deque<char*>& queSent)
{
    for (char* pImage : queSent)
        delete[] pImage;
    queSent.clear();
}
}

HSMSMessage::HSMSMessage()
    : nItemPosition(0)
{
}

HSMSMessage::~HSMSMessage()
{
    for (WSABUF& buffer : vecBuffer)
        delete[] buffer.buf;
}

CProtocolSession::Impl::Impl()
    : m_iErrorCode(0)
    , m_iMessageIDCounter(0)
    , m_iSystemBytesCounter(0)
{
    m_smlLogger.ChangeLoggerName("qHSMSSMLLOG");
    for (unsigned int nOption = 1; nOption <= 32; nOption <<= 1)
        m_smlLogger.RemoveDisplayOption(nOption);
}

CProtocolSession::Impl::~Impl()
{
    ClearAll();
}

HSMSMessage* CProtocolSession::Impl::LookUp(int iMessageID)
{
    std::map<int, HSMSMessage*>::const_iterator it = m_mapMessage.find(iMessageID);
    if (it != m_mapMessage.end())
        return it->second;
    m_iErrorCode = HSMS_ERROR_MESSAGE_NOT_FOUND;
    return NULL;
}

bool CProtocolSession::Impl::CreateMessage(unsigned short sSessionID, unsigned char chHeaderByte2,
                                           unsigned char chHeaderByte3, unsigned char chPType,
                                           unsigned char chSType, unsigned int iSystemBytes, int* iMessageID)
{
    CScopedLock lock(m_csLock);
    m_iErrorCode = 0;
    if (!HeaderPassesSTypeRules(sSessionID, chHeaderByte2, chHeaderByte3, chPType, chSType))
    {
        m_iErrorCode = HSMS_ERROR_INVALID_DATA;
        return false;
    }

    std::unique_ptr<HSMSMessage> pMessage(new HSMSMessage);
    pMessage->vecBuffer.reserve(2);
    WSABUF length = {4, new char[4]};
    pMessage->vecBuffer.push_back(length);
    wire::WriteBigEndian32(wire::Bytes(length), HEADER_LENGTH);
    WSABUF header = {HEADER_LENGTH, new char[HEADER_LENGTH]};
    pMessage->vecBuffer.push_back(header);
    unsigned char* pHeader = wire::Bytes(header);
    wire::WriteBigEndian16(pHeader, sSessionID);
    pHeader[2] = chHeaderByte2;
    pHeader[3] = chHeaderByte3;
    pHeader[4] = chPType;
    pHeader[5] = chSType;
    wire::WriteBigEndian32(pHeader + 6, iSystemBytes);

    // The counter wraps through the negative handles; 0 means "no message"
    // and a handle still in use is never handed out twice.
    int iNewID;
    do
    {
        iNewID = static_cast<int>(InterlockedIncrement(&m_iMessageIDCounter));
    } while (iNewID == 0 || m_mapMessage.count(iNewID) != 0);
    m_mapMessage[iNewID] = pMessage.get();
    pMessage.release();
    *iMessageID = iNewID;
    return true;
}

bool CProtocolSession::Impl::DeleteMessage(int iMessageID)
{
    CScopedLock lock(m_csLock);
    m_iErrorCode = 0;
    HSMSMessage* pMessage = LookUp(iMessageID);
    if (pMessage == NULL)
        return false;
    delete pMessage;
    m_mapMessage.erase(iMessageID);
    return true;
}

void CProtocolSession::Impl::ClearAll()
{
    CScopedLock lock(m_csLock);
    for (std::map<int, HSMSMessage*>::value_type& entry : m_mapMessage)
        delete entry.second;
    m_mapMessage.clear();
    ReleaseSentQueue(m_queSentControlBuffer);
    ReleaseSentQueue(m_queSentPrimaryBuffer);
}

bool CProtocolSession::Impl::GetHeader(int iMessageID, unsigned short* sSessionID, unsigned char* chHeaderByte2,
                                       unsigned char* chHeaderByte3, unsigned char* chPType,
                                       unsigned char* chSType, unsigned int* iSystemBytes)
{
    CScopedLock lock(m_csLock);
    m_iErrorCode = 0;
    const HSMSMessage* pMessage = LookUp(iMessageID);
    if (pMessage == NULL)
        return false;
    const unsigned char* pHeader = wire::Bytes(pMessage->vecBuffer[1]);
    *sSessionID = static_cast<unsigned short>(wire::ReadBigEndian16(pHeader));
    *chHeaderByte2 = pHeader[2];
    *chHeaderByte3 = pHeader[3];
    *chPType = pHeader[4];
    *chSType = pHeader[5];
    *iSystemBytes = wire::ReadBigEndian32(pHeader + 6);
    return true;
}

bool CProtocolSession::Impl::GetTotalLength(int iMessageID, unsigned int* MessageLength)
{
    CScopedLock lock(m_csLock);
    const HSMSMessage* pMessage = LookUp(iMessageID);
    if (pMessage == NULL)
        return false;
    *MessageLength = wire::ReadBigEndian32(wire::Bytes(pMessage->vecBuffer[0]));
    return true;
}

bool CProtocolSession::Impl::GetItemCount(int iMessageID, unsigned int* nItemCount)
{
    CScopedLock lock(m_csLock);
    const HSMSMessage* pMessage = LookUp(iMessageID);
    if (pMessage == NULL)
        return false;
    *nItemCount = pMessage->GetItemCount();
    return true;
}

bool CProtocolSession::Impl::SetItemPosition(int iMessageID, unsigned int nPosition)
{
    CScopedLock lock(m_csLock);
    HSMSMessage* pMessage = LookUp(iMessageID);
    if (pMessage == NULL)
        return false;
    if (nPosition > pMessage->GetItemCount())
    {
        m_iErrorCode = HSMS_ERROR_OUT_OF_RANGE;
        return false;
    }
    pMessage->nItemPosition = nPosition;
    return true;
}

bool CProtocolSession::Impl::GetItemPosition(int iMessageID, unsigned int* nPosition)
{
    CScopedLock lock(m_csLock);
    const HSMSMessage* pMessage = LookUp(iMessageID);
    if (pMessage == NULL)
        return false;
    *nPosition = pMessage->nItemPosition;
    return true;
}

unsigned int CProtocolSession::Impl::GetNewSystemBytes()
{
    CScopedLock lock(m_csLock);
    for (;;)
    {
        unsigned int iSystemBytes = static_cast<unsigned int>(InterlockedIncrement(&m_iSystemBytesCounter));
        if (iSystemBytes == 0)
            iSystemBytes = static_cast<unsigned int>(InterlockedIncrement(&m_iSystemBytesCounter));
        // A value carried by any stored message, sent or received, would make
        // its reply ambiguous.
        bool bInUse = false;
        for (const std::map<int, HSMSMessage*>::value_type& entry : m_mapMessage)
        {
            if (wire::ReadBigEndian32(wire::Bytes(entry.second->vecBuffer[1]) + 6) == iSystemBytes)
            {
                bInUse = true;
                break;
            }
        }
        if (!bInUse)
            return iSystemBytes;
    }
}

HSMSMessage* CProtocolSession::Impl::GetMessageBuffers(int iMessageID)
{
    CScopedLock lock(m_csLock);
    m_iErrorCode = 0;
    return LookUp(iMessageID);
}
}
