/*
 * Keeps the session's messages. Each message is a single allocation: the HSMSMessage record,
 * followed directly by a block holding the 4-byte length, the 10-byte header and the items in wire
 * form. MessageBufferList presents that block, plus any items appended separately, as a sequence
 * of WSABUFs. Handles map to records in m_mapMessage, and every public operation takes m_csLock
 * before touching the map. Headers are checked against the SType rules before a message is stored.
 * Handles and new system bytes are kept unique among the messages currently stored.
 */
#include "HSMS/MessageStore.h"

#include "HSMS/ItemLayout.h"
#include "Utility/qUtility.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <string.h>

using qUtility::CScopedLock;

namespace qHSMS
{
namespace
{
const unsigned int HEADER_LENGTH = 10;

// Each queue owns buffers that were allocated with new[].
void ReleaseSentQueue(std::deque<char*>& queSent)
{
    for (char* pImage : queSent)
        delete[] pImage;
    queSent.clear();
}
}

// Only the separately appended buffers are freed here, because the block lives in the same
// allocation as the message record.
MessageBufferList::~MessageBufferList()
{
    for (WSABUF& buffer : m_vecAppended)
        delete[] buffer.buf;
}

// Index 0 is the 4-byte length and index 1 is the 10-byte header. After that, each block item
// takes two entries, its header and then its body, and the appended entries come last. For
// example, with 3 block items, indices 2 to 7 come from the block and index 8 is m_vecAppended[8 -
// 2 - 6], which is [0].
WSABUF MessageBufferList::operator[](size_t nIndex) const
{
    if (nIndex < 2)
    {
        const WSABUF buffer = {nIndex == 0 ? 4u : HEADER_LENGTH, m_pBlock + (nIndex == 0 ? 0 : 4)};
        return buffer;
    }
    const size_t nItem = (nIndex - 2) / 2;
    if (nItem >= m_vecBlockItems.size())
        return m_vecAppended[nIndex - 2 - 2 * m_vecBlockItems.size()];
    char* pHeader = m_pBlock + m_vecBlockItems[nItem];
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pHeader);
    // The low two bits of the format byte give the number of length bytes, so the item header
    // spans 1 + that many bytes.
    const unsigned int nLengthBytes = p[0] & 0x03;
    if ((nIndex & 1) == 0)
    {
        const WSABUF header = {1 + nLengthBytes, pHeader};
        return header;
    }
    const unsigned int M = nLengthBytes == 1   ? p[1]
                           : nLengthBytes == 2 ? wire::ReadBigEndian16(p + 1)
                                               : wire::ReadBigEndian24(p + 1);
    // A List or an empty item has no array.
    WSABUF body = {0, NULL};
    if ((p[0] & 0xFC) != FORMAT_LIST && M != 0)
    {
        body.len = M;
        body.buf = pHeader + 1 + nLengthBytes;
    }
    return body;
}

// With capacity for at least two more entries, neither push_back in AppendItem reallocates, so a
// header and its body are always added together. For example, capacity 4 with size 4 reserves
// max(8, 6) = 8.
void MessageBufferList::ReserveAppendedItem()
{
    if (m_vecAppended.capacity() < m_vecAppended.size() + 2)
        m_vecAppended.reserve(std::max(m_vecAppended.capacity() * 2, m_vecAppended.size() + 2));
}

void MessageBufferList::AppendItem(const WSABUF& header, const WSABUF& body)
{
    m_vecAppended.push_back(header);
    m_vecAppended.push_back(body);
}

std::unique_ptr<HSMSMessage> HSMSMessage::New(size_t nBlockBytes, size_t nBlockItems)
{
    // Refuses a size whose sum with the record would wrap size_t, instead of allocating too
    // little.
    if (nBlockBytes > static_cast<size_t>(-1) - sizeof(HSMSMessage))
        throw std::bad_alloc();
    // The record and its block share this one allocation, and the block starts right after the
    // record.
    void* pMemory = ::operator new(sizeof(HSMSMessage) + nBlockBytes);
    std::unique_ptr<HSMSMessage> pMessage(new (pMemory) HSMSMessage);
    pMessage->vecBuffer.ReserveBlockItems(nBlockItems);
    return pMessage;
}

HSMSMessage::HSMSMessage()
    : nItemPosition(0)
    , vecBuffer(reinterpret_cast<char*>(this + 1))
{
}

// Renames the logger and removes display options 1, 2, 4, 8, 16 and 32.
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

// pHeader points at the 10 header bytes. PType must be 0, and each SType sets which of the session
// ID and bytes 2 and 3 must be zero, fixed or non-zero. For example, Linktest.req needs bytes 2
// and 3 to be 0 and the session ID to be 0xFFFF. Any SType not listed, such as 8, is refused.
bool CProtocolSession::Impl::HeaderPassesSTypeRules(const unsigned char* pHeader)
{
    const unsigned int sSessionID = wire::ReadBigEndian16(pHeader);
    const unsigned char chHeaderByte2 = pHeader[2];
    const unsigned char chHeaderByte3 = pHeader[3];
    if (pHeader[4] != 0) // PType
        return false;
    switch (pHeader[5]) // SType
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

std::unique_ptr<HSMSMessage> CProtocolSession::Impl::NewMessage(const unsigned char* pHeader, size_t nItemBytes,
                                                                size_t nItems)
{
    // The block needs room for the length, the header and the item bytes. Its length field starts
    // at 10 (the header alone), and ParseItems rewrites it once the items are written.
    std::unique_ptr<HSMSMessage> pMessage = HSMSMessage::New(4 + HEADER_LENGTH + nItemBytes, nItems);
    char* pBlock = pMessage->Block();
    wire::WriteBigEndian32(reinterpret_cast<unsigned char*>(pBlock), HEADER_LENGTH);
    memcpy(pBlock + 4, pHeader, HEADER_LENGTH);
    return pMessage;
}

// Callers already hold m_csLock.
int CProtocolSession::Impl::StoreMessage(std::unique_ptr<HSMSMessage> pMessage)
{
    // The counter wraps through the negative handles; 0 means "no message"
    // and a handle still in use is never handed out twice.
    for (;;)
    {
        const int iNewID = static_cast<int>(InterlockedIncrement(&m_iMessageIDCounter));
        // If insert throws, pMessage still owns the record and frees it. Ownership passes to the
        // map only after the insert has succeeded.
        if (iNewID != 0 && m_mapMessage.insert(std::make_pair(iNewID, pMessage.get())).second)
        {
            pMessage.release();
            return iNewID;
        }
    }
}

// Callers hold the lock. A miss sets HSMS_ERROR_MESSAGE_NOT_FOUND, but a hit does not clear the
// error code.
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
    unsigned char header[HEADER_LENGTH];
    // Fields are stored big-endian, in the same layout as a received header, so
    // HeaderPassesSTypeRules can check both kinds.
    wire::WriteBigEndian16(header, sSessionID);
    header[2] = chHeaderByte2;
    header[3] = chHeaderByte3;
    header[4] = chPType;
    header[5] = chSType;
    wire::WriteBigEndian32(header + 6, iSystemBytes);
    if (!HeaderPassesSTypeRules(header))
    {
        m_iErrorCode = HSMS_ERROR_INVALID_DATA;
        return false;
    }
    // A message the process has no memory for is not stored: the record is
    // freed and the handle not taken.
    try
    {
        *iMessageID = StoreMessage(NewMessage(header, 0, 0));
    }
    catch (const std::exception&)
    {
        m_iErrorCode = HSMS_ERROR_ITEM_TOO_LARGE;
        return false;
    }
    return true;
}

bool CProtocolSession::Impl::DeleteMessage(int iMessageID)
{
    CScopedLock lock(m_csLock);
    m_iErrorCode = 0;
    std::map<int, HSMSMessage*>::iterator it = m_mapMessage.find(iMessageID);
    if (it == m_mapMessage.end())
    {
        m_iErrorCode = HSMS_ERROR_MESSAGE_NOT_FOUND;
        return false;
    }
    // Deleting the record also frees its block, since both share one allocation.
    delete it->second;
    m_mapMessage.erase(it);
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
    // Entry 1 of the buffer list is always the 10-byte header.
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
    // A position equal to the item count is allowed and means past the last item.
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
        // 0 is skipped, so the value returned is never 0.
        if (iSystemBytes == 0)
            iSystemBytes = static_cast<unsigned int>(InterlockedIncrement(&m_iSystemBytesCounter));
        // A value carried by any stored message, sent or received, would make
        // its reply ambiguous.
        bool bInUse = false;
        // Every stored message is scanned for each candidate value, and the loop ends at the first
        // value none of them carries.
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

// The pointer is returned after the lock is released. It stays valid only until DeleteMessage or
// ClearAll frees that message.
HSMSMessage* CProtocolSession::Impl::GetMessageBuffers(int iMessageID)
{
    CScopedLock lock(m_csLock);
    m_iErrorCode = 0;
    return LookUp(iMessageID);
}
}
