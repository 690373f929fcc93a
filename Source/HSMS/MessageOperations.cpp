// The protocol session's message and item operations: thin layers over the
// message store that pick the format code, check ranges and formats, decode
// the header and move the item cursor.
#include "HSMS/qHSMS.h"

#include "HSMS/MessageStore.h"

namespace qHSMS
{
namespace
{
// The top bit of header byte 2 is the wait flag and its low seven bits hold the stream, so a
// stream can be at most 0x7F; the function takes all of byte 3.
const unsigned char WAIT_BIT = 0x80;
const unsigned short MAX_STREAM = 127;
const unsigned short MAX_FUNCTION = 255;
}

// Packs a data message header (PType 0, SType 0) and returns the store's handle, or 0 with the
// error code set. For example, stream 1, function 3 and wait true give byte 2 = 0x01 | 0x80 = 0x81
// and byte 3 = 0x03.
int CProtocolSession::CreateDataMessage(unsigned short sSessionID, unsigned short sStream, unsigned short sFunction,
                                        bool bWaitReply, unsigned int iSystemBytes)
{
    // Without this check, a stream of 128 or more would spill into the wait bit and change its
    // meaning.
    if (sStream > MAX_STREAM || sFunction > MAX_FUNCTION)
    {
        m_pImpl_->m_iErrorCode = HSMS_ERROR_OUT_OF_RANGE;
        return 0;
    }
    const unsigned char chHeaderByte2 = static_cast<unsigned char>(sStream | (bWaitReply ? WAIT_BIT : 0));
    return CreateMessage(sSessionID, chHeaderByte2, static_cast<unsigned char>(sFunction), 0, 0, iSystemBytes);
}

// 0 always means failure, because StoreMessage never hands out 0 as a handle. The reason for the
// failure stays in the store's m_iErrorCode.
int CProtocolSession::CreateMessage(unsigned short sSessionID, unsigned char chHeaderByte2,
                                    unsigned char chHeaderByte3, unsigned char chPType, unsigned char chSType,
                                    unsigned int iSystemBytes)
{
    int iMessageID = 0;
    if (!m_pImpl_->CreateMessage(sSessionID, chHeaderByte2, chHeaderByte3, chPType, chSType, iSystemBytes,
                                 &iMessageID))
        return 0;
    return iMessageID;
}

// A frame whose items fail partway is still stored. This call then returns false while *iMessageID
// names the stored part, which stays in the store until DeleteMessage removes it.
bool CProtocolSession::ParseMessage(const char* pData, unsigned int nLength, int* iMessageID)
{
    return m_pImpl_->ParseMessage(pData, nLength, iMessageID);
}

bool CProtocolSession::ValidateMessage(int iMessageID)
{
    return m_pImpl_->ValidateMessage(iMessageID);
}

bool CProtocolSession::DeleteMessage(int iMessageID)
{
    return m_pImpl_->DeleteMessage(iMessageID);
}

void CProtocolSession::DumpMessage(int iMessageID)
{
    m_pImpl_->DumpMessage(iMessageID);
}

// The store skips 0 and any value already carried in the header of a stored message.
unsigned int CProtocolSession::GetNewSystemBytes()
{
    return m_pImpl_->GetNewSystemBytes();
}

// ---------------------------------------------------------------------------
// Typed appends: elements in host order, converted to network order.

bool CProtocolSession::AddListItem(int iMessageID, unsigned int nCount)
{
    // A List carries no data bytes. nCount is the number of child items that must follow it, and
    // ValidateMessage later checks that they do.
    return m_pImpl_->AddItem(iMessageID, FORMAT_LIST, NULL, nCount, 0, false);
}

bool CProtocolSession::AddTwoByteCharItem(int iMessageID, unsigned short sEncodingType, const wchar_t* pData,
                                          unsigned int nCount)
{
    // Only this format passes an encoding type to the store; every typed append below passes 0.
    return m_pImpl_->AddItem(iMessageID, FORMAT_TWO_BYTE_CHAR, pData, nCount, sEncodingType, false);
}

// Defines an Add and a Get method for each fixed-width format. The static_assert only checks that
// the element type is 1, 2, 4 or 8 bytes wide. Each Get goes through ReadTypedItem without asking
// for an encoding type.
#define Q_HSMS_TYPED_ITEM(Name, Format, Element)                                                     \
    bool CProtocolSession::Add##Name##Item(int iMessageID, const Element* pData, unsigned int nCount) \
    {                                                                                                \
        static_assert(sizeof(Element) == 1 || sizeof(Element) == 2 || sizeof(Element) == 4 ||        \
                          sizeof(Element) == 8,                                                      \
                      "an element has the width of its format");                                     \
        return m_pImpl_->AddItem(iMessageID, Format, pData, nCount, 0, false);                       \
    }                                                                                                \
    bool CProtocolSession::Get##Name##Item(int iMessageID, Element* pOut, unsigned int nMaxCount)   \
    {                                                                                                \
        return ReadTypedItem(iMessageID, Format, pOut, nMaxCount, NULL);                             \
    }

// ASCII and JIS8 take char, while Binary and U1 take unsigned char. Each pair reaches the store
// with its own format code.
Q_HSMS_TYPED_ITEM(Boolean, FORMAT_BOOLEAN, bool)
Q_HSMS_TYPED_ITEM(Binary, FORMAT_BINARY, unsigned char)
Q_HSMS_TYPED_ITEM(ASCII, FORMAT_ASCII, char)
Q_HSMS_TYPED_ITEM(JIS8, FORMAT_JIS8, char)
Q_HSMS_TYPED_ITEM(I1, FORMAT_I1, signed char)
Q_HSMS_TYPED_ITEM(I2, FORMAT_I2, short)
Q_HSMS_TYPED_ITEM(I4, FORMAT_I4, int)
Q_HSMS_TYPED_ITEM(I8, FORMAT_I8, long long)
Q_HSMS_TYPED_ITEM(U1, FORMAT_U1, unsigned char)
Q_HSMS_TYPED_ITEM(U2, FORMAT_U2, unsigned short)
Q_HSMS_TYPED_ITEM(U4, FORMAT_U4, unsigned int)
Q_HSMS_TYPED_ITEM(U8, FORMAT_U8, unsigned long long)
Q_HSMS_TYPED_ITEM(F4, FORMAT_F4, float)
Q_HSMS_TYPED_ITEM(F8, FORMAT_F8, double)

#undef Q_HSMS_TYPED_ITEM

// ---------------------------------------------------------------------------
// Typed reads

namespace
{
// The length field of the item at the cursor, which must have chFormat.
bool ReadItemOfFormat(CProtocolSession::Impl* pStore, int iMessageID, unsigned char chFormat,
                      unsigned int* nLength)
{
    unsigned char chFound = 0;
    // If the store cannot read the item at the cursor, its own error code is kept and not
    // overwritten here.
    if (!pStore->GetItemFormat(iMessageID, &chFound, nLength))
        return false;
    if (chFound != chFormat)
    {
        // A format mismatch is reported as HSMS_ERROR_INVALID_FORMAT before any bytes are copied
        // out.
        pStore->m_iErrorCode = HSMS_ERROR_INVALID_FORMAT;
        return false;
    }
    return true;
}
}

// Checking the format first means GetItem never copies an item of another format into a buffer
// typed for this one. The encoding type is written out only when the caller passes a pointer for
// it.
bool CProtocolSession::ReadTypedItem(int iMessageID, unsigned char chFormat, void* pOut, unsigned int nMaxCount,
                                     unsigned short* sEncodingType)
{
    unsigned int nLength = 0;
    if (!ReadItemOfFormat(m_pImpl_, iMessageID, chFormat, &nLength))
        return false;
    unsigned short sEncoding = 0;
    if (!m_pImpl_->GetItem(iMessageID, pOut, nMaxCount, &sEncoding))
        return false;
    if (sEncodingType != NULL)
        *sEncodingType = sEncoding;
    return true;
}

// For a List, the length field counts children, not bytes, so it is returned unchanged as the
// count.
bool CProtocolSession::GetListItemCount(int iMessageID, unsigned int* nCount)
{
    unsigned int nLength = 0;
    if (!ReadItemOfFormat(m_pImpl_, iMessageID, FORMAT_LIST, &nLength))
        return false;
    *nCount = nLength;
    return true;
}

bool CProtocolSession::GetTwoByteCharItem(int iMessageID, unsigned short* sEncodingType, wchar_t* pOut,
                                          unsigned int nMaxCount)
{
    return ReadTypedItem(iMessageID, FORMAT_TWO_BYTE_CHAR, pOut, nMaxCount, sEncodingType);
}

// ---------------------------------------------------------------------------
// Header getters: each reads the whole header and writes its own field.

namespace
{
// Holds the ten header bytes as decoded fields: a 2-byte session ID, bytes 2 and 3, PType, SType
// and 4 system bytes.
struct HeaderFields
{
    unsigned short sSessionID;
    unsigned char chHeaderByte2;
    unsigned char chHeaderByte3;
    unsigned char chPType;
    unsigned char chSType;
    unsigned int iSystemBytes;
};

bool ReadHeader(CProtocolSession::Impl* pStore, int iMessageID, HeaderFields* pFields)
{
    return pStore->GetHeader(iMessageID, &pFields->sSessionID, &pFields->chHeaderByte2, &pFields->chHeaderByte3,
                             &pFields->chPType, &pFields->chSType, &pFields->iSystemBytes);
}

// Reads the header and, on success, hands it to write.
template <typename Write>
bool WithHeader(CProtocolSession::Impl* pStore, int iMessageID, Write write)
{
    HeaderFields fields;
    if (!ReadHeader(pStore, iMessageID, &fields))
        return false;
    // write runs only after the header was read, so none of the caller's out-pointers change on
    // failure.
    write(fields);
    return true;
}
}

// Splits byte 2 into the stream (its low seven bits) and the wait flag. For example, 0x81 gives
// stream 1 with the wait flag set.
bool CProtocolSession::GetHeader(int iMessageID, unsigned short* sSessionID, unsigned short* sStream,
                                 unsigned short* sFunction, bool* bWaitReply, unsigned int* iSystemBytes)
{
    return WithHeader(m_pImpl_, iMessageID, [&](const HeaderFields& fields) {
        *sSessionID = fields.sSessionID;
        *sStream = static_cast<unsigned short>(fields.chHeaderByte2 & 0x7F);
        *sFunction = fields.chHeaderByte3;
        *bWaitReply = (fields.chHeaderByte2 & WAIT_BIT) != 0;
        *iSystemBytes = fields.iSystemBytes;
    });
}

bool CProtocolSession::GetSessionID(int iMessageID, unsigned short* sSessionID)
{
    return WithHeader(m_pImpl_, iMessageID, [&](const HeaderFields& fields) { *sSessionID = fields.sSessionID; });
}

bool CProtocolSession::GetStream(int iMessageID, unsigned short* sStream)
{
    return WithHeader(m_pImpl_, iMessageID, [&](const HeaderFields& fields) {
        *sStream = static_cast<unsigned short>(fields.chHeaderByte2 & 0x7F);
    });
}

bool CProtocolSession::GetFunction(int iMessageID, unsigned short* sFunction)
{
    return WithHeader(m_pImpl_, iMessageID, [&](const HeaderFields& fields) { *sFunction = fields.chHeaderByte3; });
}

bool CProtocolSession::GetWaitBit(int iMessageID, bool* bWaitReply)
{
    return WithHeader(m_pImpl_, iMessageID,
                      [&](const HeaderFields& fields) { *bWaitReply = (fields.chHeaderByte2 & WAIT_BIT) != 0; });
}

bool CProtocolSession::GetSystemBytes(int iMessageID, unsigned int* iSystemBytes)
{
    return WithHeader(m_pImpl_, iMessageID,
                      [&](const HeaderFields& fields) { *iSystemBytes = fields.iSystemBytes; });
}

// Returns the raw byte with the wait bit included, unlike GetStream, which masks it off.
bool CProtocolSession::GetHeaderByte2(int iMessageID, unsigned char* chHeaderByte2)
{
    return WithHeader(m_pImpl_, iMessageID,
                      [&](const HeaderFields& fields) { *chHeaderByte2 = fields.chHeaderByte2; });
}

bool CProtocolSession::GetHeaderByte3(int iMessageID, unsigned char* chHeaderByte3)
{
    return WithHeader(m_pImpl_, iMessageID,
                      [&](const HeaderFields& fields) { *chHeaderByte3 = fields.chHeaderByte3; });
}

bool CProtocolSession::GetPType(int iMessageID, unsigned char* chPType)
{
    return WithHeader(m_pImpl_, iMessageID, [&](const HeaderFields& fields) { *chPType = fields.chPType; });
}

bool CProtocolSession::GetSType(int iMessageID, unsigned char* chSType)
{
    return WithHeader(m_pImpl_, iMessageID, [&](const HeaderFields& fields) { *chSType = fields.chSType; });
}

// ---------------------------------------------------------------------------
// The item cursor

bool CProtocolSession::GetItemFormat(int iMessageID, unsigned char* chFormat)
{
    unsigned int nLength = 0;
    // The length field is read only because the store call requires it; it is then discarded.
    return m_pImpl_->GetItemFormat(iMessageID, chFormat, &nLength);
}

// Turns the item's length field into an element count using the width of the format. For example,
// a U4 item with L = 12 gives 3, and a two-byte-char item with L = 10 gives 4. List, Boolean,
// Binary, ASCII, JIS8, I1 and U1 fall to the default case and return L unchanged.
bool CProtocolSession::GetItemElementCount(int iMessageID, unsigned int* nCount)
{
    unsigned char chFormat = 0;
    unsigned int L = 0;
    if (!m_pImpl_->GetItemFormat(iMessageID, &chFormat, &L))
        return false;
    // An empty item has no elements, whatever its format.
    if (L == 0)
    {
        *nCount = 0;
        return true;
    }
    switch (chFormat)
    {
    case FORMAT_TWO_BYTE_CHAR:
        // The encoding type is not an element. A malformed item of one byte
        // counts none rather than wrapping around.
        *nCount = L >= 2 ? L / 2 - 1 : 0;
        break;
    case FORMAT_I2:
    case FORMAT_U2:
        *nCount = L / 2;
        break;
    case FORMAT_I4:
    case FORMAT_F4:
    case FORMAT_U4:
        *nCount = L / 4;
        break;
    case FORMAT_I8:
    case FORMAT_F8:
    case FORMAT_U8:
        *nCount = L / 8;
        break;
    default:
        *nCount = L;
        break;
    }
    return true;
}

// The store accepts a position equal to the item count, so the cursor may step one past the last
// item but no further. The step after that fails with HSMS_ERROR_OUT_OF_RANGE.
bool CProtocolSession::NextItem(int iMessageID)
{
    unsigned int nPosition = 0;
    if (!m_pImpl_->GetItemPosition(iMessageID, &nPosition))
        return false;
    return m_pImpl_->SetItemPosition(iMessageID, nPosition + 1);
}

bool CProtocolSession::GetItemCount(int iMessageID, unsigned int* nCount)
{
    return m_pImpl_->GetItemCount(iMessageID, nCount);
}

bool CProtocolSession::GetItemPosition(int iMessageID, unsigned int* nPosition)
{
    return m_pImpl_->GetItemPosition(iMessageID, nPosition);
}

bool CProtocolSession::SetItemPosition(int iMessageID, unsigned int nPosition)
{
    return m_pImpl_->SetItemPosition(iMessageID, nPosition);
}

// Reads the item at nPosition + 1 and leaves the cursor where it was. For example, nPosition 0
// reads item 1. The call succeeds only if the move, the read and the restore all succeed.
template <typename Read>
bool CProtocolSession::ReadItemAfter(int iMessageID, unsigned int nPosition, Read read)
{
    unsigned int nRemembered = 0;
    if (!m_pImpl_->GetItemPosition(iMessageID, &nRemembered))
        return false;
    // The last position has no item after it (and + 1 would wrap to 0).
    bool bMoved = nPosition != 0xFFFFFFFFu && m_pImpl_->SetItemPosition(iMessageID, nPosition + 1);
    // No SetItemPosition call was made for this case, so the range error is set here; the restore
    // below does not clear it.
    if (nPosition == 0xFFFFFFFFu)
        m_pImpl_->m_iErrorCode = HSMS_ERROR_OUT_OF_RANGE;
    const bool bRead = bMoved && read();
    // The cursor is restored even after a failed move or read, so no path leaves it moved.
    const bool bPutBack = m_pImpl_->SetItemPosition(iMessageID, nRemembered);
    return bRead && bPutBack;
}

bool CProtocolSession::GetItemFormatAt(int iMessageID, unsigned int nPosition, unsigned char* chFormat)
{
    return ReadItemAfter(iMessageID, nPosition, [&] { return GetItemFormat(iMessageID, chFormat); });
}

bool CProtocolSession::GetItemElementCountAt(int iMessageID, unsigned int nPosition, unsigned int* nCount)
{
    return ReadItemAfter(iMessageID, nPosition, [&] { return GetItemElementCount(iMessageID, nCount); });
}
}
