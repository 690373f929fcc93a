// SECS-II items of a stored message: appending an item in wire form and
// reading the item at the cursor back in host order.
#include "HSMS/MessageStore.h"

#include "HSMS/ItemLayout.h"
#include "Utility/qUtility.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string.h>

using qUtility::CScopedLock;

namespace qHSMS
{
namespace
{
// Copies nCount elements of nWidth bytes, reversing the bytes of each: the
// conversion between the little-endian host and network order, either way.
// Floating-point elements go by their bit pattern.
void CopySwapped(unsigned char* pOut, const unsigned char* pIn, unsigned int nCount, unsigned int nWidth)
{
    // Both pointers move one element per outer step, and the inner loop reverses that element's
    // bytes: with nWidth 4, input bytes 0,1,2,3 land at output 3,2,1,0.
    for (unsigned int i = 0; i < nCount; ++i, pOut += nWidth, pIn += nWidth)
    {
        for (unsigned int b = 0; b < nWidth; ++b)
            pOut[b] = pIn[nWidth - 1 - b];
    }
}
}

// Only the listed codes pass. A byte with either low bit set matches none of them and falls to the
// default, so AddItem reports it as HSMS_ERROR_INVALID_FORMAT.
bool IsItemFormat(unsigned char chFormat)
{
    switch (chFormat)
    {
    case FORMAT_LIST:
    case FORMAT_BINARY:
    case FORMAT_BOOLEAN:
    case FORMAT_ASCII:
    case FORMAT_JIS8:
    case FORMAT_TWO_BYTE_CHAR:
    case FORMAT_I8:
    case FORMAT_I1:
    case FORMAT_I2:
    case FORMAT_I4:
    case FORMAT_F8:
    case FORMAT_F4:
    case FORMAT_U8:
    case FORMAT_U1:
    case FORMAT_U2:
    case FORMAT_U4:
        return true;
    default:
        return false;
    }
}

// A List gets 0 because its length counts children, not bytes. Binary, Boolean, ASCII, JIS8, I1,
// U1 and any unknown code fall to the default of 1, which also makes GetItem copy them byte for
// byte.
unsigned int ElementSize(unsigned char chFormat)
{
    switch (chFormat)
    {
    case FORMAT_LIST:
        return 0;
    case FORMAT_TWO_BYTE_CHAR:
    case FORMAT_I2:
    case FORMAT_U2:
        return 2;
    case FORMAT_I4:
    case FORMAT_U4:
    case FORMAT_F4:
        return 4;
    case FORMAT_I8:
    case FORMAT_U8:
    case FORMAT_F8:
        return 8;
    default:
        return 1;
    }
}

// A List's count passes through unchanged. Any other item's product is taken in 64 bits, so
// 0x1000000 U8 elements give 0x8000000 without wrapping, and AddItem can reject it. A
// 2-byte-character item adds its encoding type: 3 characters make 8 bytes.
unsigned long long ItemDataLength(unsigned char chFormat, unsigned int nCount)
{
    if (chFormat == FORMAT_LIST)
        return nCount;
    const unsigned long long nBytes = static_cast<unsigned long long>(nCount) * ElementSize(chFormat);
    return chFormat == FORMAT_TWO_BYTE_CHAR ? nBytes + 2 : nBytes;
}

ItemHeader ReadItemHeader(const HSMSMessage& message, unsigned int nPosition)
{
    // After two leading buffers, a stored message keeps two buffers per item, so item n's header
    // sits at 2 + 2n and its body at 3 + 2n. The size_t cast keeps 2n from wrapping.
    const WSABUF buffer = message.vecBuffer[2 + 2 * static_cast<size_t>(nPosition)];
    const unsigned char* p = wire::Bytes(buffer);
    ItemHeader header;
    // The low two bits of the format byte count the length bytes. Masking them off leaves the
    // format code, and the header buffer's own size (1 + length bytes) picks how many bytes to
    // read.
    header.chFormat = static_cast<unsigned char>(p[0] & 0xFC);
    switch (buffer.len)
    {
    case 2:
        header.nLength = p[1];
        break;
    case 3:
        header.nLength = wire::ReadBigEndian16(p + 1);
        break;
    // A 4-byte header carries a 24-bit length.
    default:
        header.nLength = wire::ReadBigEndian24(p + 1);
        break;
    }
    return header;
}

// The length is narrowed to 32 bits only after AddItem has checked it against 0xFFFFFF. The buffer
// is exactly the header's size: 300 data bytes take 2 length bytes, so len is 3. A throwing new[]
// is caught in AddItem.
void CProtocolSession::Impl::MakeItemHeader(unsigned char chFormat, WSABUF* pHeader, unsigned int nCount)
{
    const unsigned int nLength = static_cast<unsigned int>(ItemDataLength(chFormat, nCount));
    pHeader->len = 1 + wire::LengthByteCount(nLength);
    pHeader->buf = new char[pHeader->len];
    wire::WriteItemHeader(wire::Bytes(*pHeader), chFormat, nLength);
}

void CProtocolSession::Impl::MakeItemBody(unsigned char chFormat, WSABUF* pBody, const void* pData,
                                          unsigned int nCount, unsigned short sEncodingType, bool bAsIs)
{
    const unsigned int nLength = static_cast<unsigned int>(ItemDataLength(chFormat, nCount));
    pBody->len = nLength;
    // An empty body is stored as a NULL buffer. A 2-byte-character body is never empty, since it
    // always holds the encoding type.
    pBody->buf = nLength == 0 ? NULL : new char[nLength];
    if (nLength == 0)
        return;

    unsigned char* pOut = wire::Bytes(*pBody);
    if (chFormat == FORMAT_TWO_BYTE_CHAR)
    {
        wire::WriteBigEndian16(pOut, sEncodingType);
        pOut += 2;
    }
    if (nCount == 0)
        return;
    const unsigned int nWidth = ElementSize(chFormat);
    const unsigned char* pIn = static_cast<const unsigned char*>(pData);
    // Single-byte elements, and data the caller marks as already in wire order, are copied
    // unchanged. Wider elements are converted from host order one element at a time.
    if (nWidth == 1 || bAsIs)
        memcpy(pOut, pIn, static_cast<size_t>(nCount) * nWidth);
    else
        CopySwapped(pOut, pIn, nCount, nWidth);
}

bool CProtocolSession::Impl::AddItem(int iMessageID, unsigned char chFormat, const void* pData,
                                     unsigned int nCount, unsigned short sEncodingType, bool bAsIs)
{
    m_iErrorCode = 0;
    // The raw count is checked before the format, so an oversized count reports
    // HSMS_ERROR_ITEM_TOO_LARGE even for an unknown format.
    if (nCount > MAX_ITEM_LENGTH)
    {
        m_iErrorCode = HSMS_ERROR_ITEM_TOO_LARGE;
        return false;
    }
    if (!IsItemFormat(chFormat))
    {
        m_iErrorCode = HSMS_ERROR_INVALID_FORMAT;
        return false;
    }
    // The length field holds at most 0xFFFFFF data bytes, which a multi-byte
    // item reaches with fewer elements: such an item cannot be encoded.
    if (ItemDataLength(chFormat, nCount) > MAX_ITEM_LENGTH)
    {
        m_iErrorCode = HSMS_ERROR_ITEM_TOO_LARGE;
        return false;
    }

    CScopedLock lock(m_csLock);
    HSMSMessage* pMessage = LookUp(iMessageID);
    if (pMessage == NULL)
        return false;

    // Room first, so that nothing can fail once the buffers exist; the
    // capacity still grows geometrically for messages of many items. An item
    // the process has no memory for is not added, and the message stays as
    // it was.
    MessageBufferList& vecBuffer = pMessage->vecBuffer;
    WSABUF header;
    WSABUF body = {0, NULL};
    try
    {
        vecBuffer.ReserveAppendedItem();
        MakeItemHeader(chFormat, &header, nCount);
        // The header is held by unique_ptr only while the body is made, so a throw from
        // MakeItemBody frees it. release() hands it to the message once both buffers exist.
        std::unique_ptr<char[]> pHeaderOwner(header.buf);
        if (chFormat != FORMAT_LIST)
            MakeItemBody(chFormat, &body, pData, nCount, sEncodingType, bAsIs);
        pHeaderOwner.release();
    }
    catch (const std::exception&)
    {
        m_iErrorCode = HSMS_ERROR_ITEM_TOO_LARGE;
        return false;
    }
    vecBuffer.AppendItem(header, body);

    // The message's length field grows by the whole item: a U1 item of 3 values adds 2 header
    // bytes and 3 body bytes, 5 in all.
    unsigned char* pLengthField = wire::Bytes(vecBuffer[0]);
    wire::WriteBigEndian32(pLengthField, wire::ReadBigEndian32(pLengthField) + header.len + body.len);
    return true;
}

HSMSMessage* CProtocolSession::Impl::LookUpItemAtCursor(int iMessageID)
{
    HSMSMessage* pMessage = LookUp(iMessageID);
    // The message exists but its cursor is past the last item, so there is no item to read.
    if (pMessage != NULL && pMessage->nItemPosition >= pMessage->GetItemCount())
    {
        m_iErrorCode = HSMS_ERROR_OUT_OF_RANGE;
        return NULL;
    }
    return pMessage;
}

// The child count is read from the List's length field. Any other format fails with
// HSMS_ERROR_INVALID_FORMAT.
bool CProtocolSession::Impl::ReadListAtCursor(int iMessageID, unsigned int* nChildCount)
{
    unsigned char chFormat;
    if (!GetItemFormat(iMessageID, &chFormat, nChildCount))
        return false;
    if (chFormat != FORMAT_LIST)
    {
        m_iErrorCode = HSMS_ERROR_INVALID_FORMAT;
        return false;
    }
    return true;
}

bool CProtocolSession::Impl::GetItemFormat(int iMessageID, unsigned char* chFormat,
                                           unsigned int* iDataByteOrListItemCount)
{
    CScopedLock lock(m_csLock);
    m_iErrorCode = 0;
    const HSMSMessage* pMessage = LookUpItemAtCursor(iMessageID);
    if (pMessage == NULL)
        return false;
    // A List reports its child count here. Any other item reports its data bytes, which for 2-byte
    // characters include the encoding type.
    const ItemHeader header = ReadItemHeader(*pMessage, pMessage->nItemPosition);
    *chFormat = header.chFormat;
    *iDataByteOrListItemCount = header.nLength;
    return true;
}

bool CProtocolSession::Impl::GetItem(int iMessageID, void* pOut, unsigned int nMaxCount,
                                     unsigned short* sEncodingType)
{
    CScopedLock lock(m_csLock);
    m_iErrorCode = 0;
    const HSMSMessage* pMessage = LookUpItemAtCursor(iMessageID);
    if (pMessage == NULL)
        return false;
    const ItemHeader header = ReadItemHeader(*pMessage, pMessage->nItemPosition);
    const WSABUF body = pMessage->vecBuffer[3 + 2 * static_cast<size_t>(pMessage->nItemPosition)];
    const unsigned char* pIn = wire::Bytes(body);
    unsigned char* pDest = static_cast<unsigned char*>(pOut);
    const unsigned int nWidth = ElementSize(header.chFormat);

    if (header.chFormat == FORMAT_TWO_BYTE_CHAR)
    {
        *sEncodingType = static_cast<unsigned short>(wire::ReadBigEndian16(pIn));
        // The body starts with the encoding type, so the character count is the byte length
        // halved, less one: 8 bytes give 3 characters. At most nMaxCount characters are written.
        CopySwapped(pDest, pIn + 2, std::min(header.nLength / 2 - 1, nMaxCount), 2);
    }
    else if (nWidth > 1)
    {
        // The element count is bytes divided by width: 12 bytes of U4 give 3 values, converted to
        // host order and capped at nMaxCount.
        CopySwapped(pDest, pIn, std::min(header.nLength / nWidth, nMaxCount), nWidth);
    }
    else
    {
        // Single-byte items copy the body's length, capped at nMaxCount. An empty body copies
        // nothing.
        const unsigned int nBytes = std::min(static_cast<unsigned int>(body.len), nMaxCount);
        if (nBytes != 0)
            memcpy(pDest, pIn, nBytes);
    }
    return true;
}
}
