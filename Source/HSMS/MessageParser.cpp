// Received frames: a frame becomes a stored message with every item checked
// against it, and the list structure of a stored message is validated.
#include "HSMS/MessageStore.h"

#include "HSMS/ItemLayout.h"
#include "Utility/qUtility.h"

#include <memory>
#include <stdexcept>
#include <string.h>

using qUtility::CScopedLock;

namespace qHSMS
{
namespace
{
// Whether a received data length M suits the item's format.
bool LengthSuitsFormat(unsigned char chFormat, unsigned int M)
{
    if (chFormat == FORMAT_TWO_BYTE_CHAR)
        return M >= 2 && M % 2 == 0;
    const unsigned int nWidth = ElementSize(chFormat);
    return nWidth <= 1 || M % nWidth == 0;
}

// The walk over the items of a received frame. Positions count from the
// first header byte; every item must lie inside both the declared length L
// and the received length D. The sums are taken in 64 bits so that no length
// field can wrap them.
class ReceivedItems
{
public:
    ReceivedItems(const unsigned char* pFrame, unsigned int nLength)
        : m_pText(pFrame + 4)
        , m_L(wire::ReadBigEndian32(pFrame))
        , m_D(nLength - 4)
        , m_P(10)
        , m_chFormat(0)
        , m_M(0)
        , m_nData(0)
    {
    }

    // Steps to the next item: 0 with its format, length field and data
    // position, or the code that ends the walk.
    int Next()
    {
        const unsigned long long P = m_P;
        // An item must start before both ends. Where the received bytes go on
        // past MessageLength, the byte after it is not part of the frame and
        // is not read.
        if (P == m_D || P >= m_L)
            return HSMS_ERROR_DATA_TOO_SHORT;
        const unsigned char F = m_pText[P];
        const unsigned char chFormat = static_cast<unsigned char>(F & 0xFC);
        if (!IsItemFormat(chFormat))
            return HSMS_ERROR_INVALID_FORMAT;
        const unsigned int n = F & 0x03;
        if (n == 0)
            return HSMS_ERROR_INVALID_DATA;
        if (P + 1 + n > m_L || P + 1 + n > m_D)
            return HSMS_ERROR_DATA_TOO_SHORT;
        const unsigned char* pLength = m_pText + P + 1;
        const unsigned int M = n == 1   ? pLength[0]
                               : n == 2 ? wire::ReadBigEndian16(pLength)
                                        : wire::ReadBigEndian24(pLength);
        const unsigned long long nData = P + 1 + n;
        // A List's M is its child count; it is held against the frame all the same.
        if (nData + M > m_L || nData + M > m_D)
            return HSMS_ERROR_DATA_TOO_SHORT;
        if (!LengthSuitsFormat(chFormat, M))
            return HSMS_ERROR_INVALID_DATA;
        m_chFormat = chFormat;
        m_M = M;
        m_nData = nData;
        // A List has no data: its children follow as the next items.
        m_P = chFormat == FORMAT_LIST ? nData : nData + M;
        return 0;
    }

    // Whether the item just read ends the frame.
    bool AtEnd() const { return m_P == m_L && m_P == m_D; }
    unsigned char Format() const { return m_chFormat; }
    unsigned int LengthField() const { return m_M; }
    const unsigned char* Data() const { return m_pText + m_nData; }
    // The bytes the item takes in the store: its header with the fewest
    // length bytes, then its data as received.
    unsigned int StoredBytes() const
    {
        return 1 + wire::LengthByteCount(m_M) + (m_chFormat == FORMAT_LIST ? 0 : m_M);
    }

private:
    const unsigned char* m_pText;
    const unsigned int m_L;
    const unsigned long long m_D;
    unsigned long long m_P;
    unsigned char m_chFormat;
    unsigned int m_M;
    unsigned long long m_nData;
};
}

bool CProtocolSession::Impl::ParseMessage(const char* pData, unsigned int nLength, int* iMessageID)
{
    m_iErrorCode = 0;
    *iMessageID = 0;
    if (nLength < 14)
    {
        m_iErrorCode = HSMS_ERROR_DATA_TOO_SHORT;
        return false;
    }
    const unsigned char* pFrame = reinterpret_cast<const unsigned char*>(pData);
    if (!HeaderPassesSTypeRules(pFrame + 4))
    {
        m_iErrorCode = HSMS_ERROR_INVALID_DATA;
        return false;
    }

    // A frame of up to 256 MB may need more memory than the process can get
    // (a 32-bit host above all), and the parse runs on the worker thread that
    // received it, which an exception must never leave. The frame is then
    // refused as more than the process can hold (as CreateMessage refuses
    // one), which no fault of the frame gives, and nothing of it is stored:
    // the message only reaches the store, in one step, once it is complete.
    try
    {
        int iCode = 0;
        std::unique_ptr<HSMSMessage> pMessage = ParseItems(pFrame, nLength, &iCode);
        CScopedLock lock(m_csLock);
        *iMessageID = StoreMessage(std::move(pMessage));
        m_iErrorCode = iCode;
        return iCode == 0;
    }
    catch (const std::exception&)
    {
        *iMessageID = 0;
        m_iErrorCode = HSMS_ERROR_ITEM_TOO_LARGE;
        return false;
    }
}

std::unique_ptr<HSMSMessage> CProtocolSession::Impl::ParseItems(const unsigned char* pFrame, unsigned int nLength,
                                                               int* iCode)
{
    // A first walk reads only the item headers: how many items reach the
    // store before the walk ends, and how many bytes they take there. The
    // message is then made at its final size, and the second walk, over the
    // same bytes with the same checks, copies each item once into the block.
    // The block holds at most the frame's bytes, and each item costs 4 bytes
    // more: its offset there.
    size_t nItems = 0;
    size_t nItemBytes = 0;
    if (wire::ReadBigEndian32(pFrame) != 10)
    {
        ReceivedItems counting(pFrame, nLength);
        for (;;)
        {
            *iCode = counting.Next();
            if (*iCode != 0)
                break;
            ++nItems;
            nItemBytes += counting.StoredBytes();
            if (counting.AtEnd())
                break;
        }
    }

    std::unique_ptr<HSMSMessage> pMessage = NewMessage(pFrame + 4, nItemBytes, nItems);
    unsigned char* pBlock = reinterpret_cast<unsigned char*>(pMessage->Block());
    unsigned char* pOut = pBlock + 14;
    unsigned char* const pEnd = pOut + nItemBytes;
    ReceivedItems copying(pFrame, nLength);
    for (size_t i = 0; i < nItems; ++i)
    {
        // Only frame bytes that changed between the walks could make this
        // walk differ; it never writes past what the first one counted.
        if (copying.Next() != 0 || copying.StoredBytes() > static_cast<size_t>(pEnd - pOut))
            break;
        const unsigned char chFormat = copying.Format();
        const unsigned int M = copying.LengthField();
        pMessage->vecBuffer.AddBlockItem(static_cast<unsigned int>(pOut - pBlock));
        pOut += wire::WriteItemHeader(pOut, chFormat, M);
        if (chFormat != FORMAT_LIST && M != 0)
        {
            memcpy(pOut, copying.Data(), M);
            pOut += M;
        }
    }
    wire::WriteBigEndian32(pBlock, static_cast<unsigned int>(10 + (pOut - (pBlock + 14))));
    return pMessage;
}

bool CProtocolSession::Impl::ValidateMessage(int iMessageID)
{
    CScopedLock lock(m_csLock);
    m_iErrorCode = 0;
    const HSMSMessage* pMessage = LookUp(iMessageID);
    if (pMessage == NULL)
        return false;

    // In wire order every item but a top-level one fills a place that an
    // open List declared, and a List opens as many places as it declares
    // children. Every List has its children when no place is left open after
    // the last item. The cursor is not moved.
    const unsigned int iTotalItemCount = pMessage->GetItemCount();
    unsigned long long nOpenPlaces = 0;
    for (unsigned int iItemPosition = 0; iItemPosition < iTotalItemCount; ++iItemPosition)
    {
        if (nOpenPlaces != 0)
            --nOpenPlaces;
        const ItemHeader header = ReadItemHeader(*pMessage, iItemPosition);
        if (header.chFormat == FORMAT_LIST)
            nOpenPlaces += header.nLength;
    }
    if (nOpenPlaces != 0)
    {
        m_iErrorCode = HSMS_ERROR_INVALID_DATA;
        return false;
    }
    return true;
}

bool CProtocolSession::Impl::ValidateList(int iMessageID)
{
    CScopedLock lock(m_csLock);
    unsigned int iListItemCount;
    if (!ReadListAtCursor(iMessageID, &iListItemCount))
        return false;
    // The cursor follows the walk and ends on the List's last descendant.
    if (!WalkListSubtreeFlat(*LookUp(iMessageID), iListItemCount, [](const ItemHeader&) {}))
    {
        m_iErrorCode = HSMS_ERROR_INVALID_DATA;
        return false;
    }
    return true;
}
}
