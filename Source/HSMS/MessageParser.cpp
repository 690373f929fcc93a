// Received frames: a frame becomes a stored message with every item checked
// against it, and the list structure of a stored message is validated.
#include "HSMS/MessageStore.h"

#include "HSMS/ItemLayout.h"
#include "Utility/qUtility.h"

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
    const unsigned int L = wire::ReadBigEndian32(pFrame);
    if (!CreateMessage(static_cast<unsigned short>(wire::ReadBigEndian16(pFrame + 4)), pFrame[6], pFrame[7],
                       pFrame[8], pFrame[9], wire::ReadBigEndian32(pFrame + 10), iMessageID))
        return false;
    if (L == 10)
        return true;

    // Positions count from the first header byte. Every item must lie inside
    // both the declared length L and the received length D; the sums are
    // taken in 64 bits so that no length field can wrap them.
    const unsigned char* pText = pFrame + 4;
    const unsigned long long D = nLength - 4;
    unsigned long long P = 10;
    for (;;)
    {
        // An item must start before both ends. Where the received bytes go on
        // past MessageLength, the byte after it is not part of the frame and
        // is not read.
        if (P == D || P >= L)
        {
            m_iErrorCode = HSMS_ERROR_DATA_TOO_SHORT;
            return false;
        }
        const unsigned char F = pText[P];
        const unsigned char chFormat = static_cast<unsigned char>(F & 0xFC);
        if (!IsItemFormat(chFormat))
        {
            m_iErrorCode = HSMS_ERROR_INVALID_FORMAT;
            return false;
        }
        const unsigned int n = F & 0x03;
        if (n == 0)
        {
            m_iErrorCode = HSMS_ERROR_INVALID_DATA;
            return false;
        }
        if (P + 1 + n > L || P + 1 + n > D)
        {
            m_iErrorCode = HSMS_ERROR_DATA_TOO_SHORT;
            return false;
        }
        const unsigned int M = n == 1   ? pText[P + 1]
                               : n == 2 ? wire::ReadBigEndian16(pText + P + 1)
                                        : wire::ReadBigEndian24(pText + P + 1);
        P += 1 + n;
        // A List's M is its child count; it is held against the frame all the same.
        if (P + M > L || P + M > D)
        {
            m_iErrorCode = HSMS_ERROR_DATA_TOO_SHORT;
            return false;
        }
        if (!LengthSuitsFormat(chFormat, M))
        {
            m_iErrorCode = HSMS_ERROR_INVALID_DATA;
            return false;
        }

        // The data is copied as received; a failed append (the store was
        // cleared meanwhile) surfaces at the caller's next use of the handle.
        const unsigned char* pItemData = pText + P;
        if (chFormat == FORMAT_LIST)
            AddItem(*iMessageID, chFormat, NULL, M, 0, true);
        else if (chFormat == FORMAT_TWO_BYTE_CHAR)
            AddItem(*iMessageID, chFormat, pItemData + 2, (M - 2) / 2,
                    static_cast<unsigned short>(wire::ReadBigEndian16(pItemData)), true);
        else
            AddItem(*iMessageID, chFormat, pItemData, M / ElementSize(chFormat), 0, true);
        if (chFormat != FORMAT_LIST)
            P += M;

        if (P == L && P == D)
            return true;
    }
}

bool CProtocolSession::Impl::ValidateMessage(int iMessageID)
{
    CScopedLock lock(m_csLock);
    m_iErrorCode = 0;
    HSMSMessage* pMessage = LookUp(iMessageID);
    if (pMessage == NULL)
        return false;

    const unsigned int iPreviousAccessPosition = pMessage->nItemPosition;
    const unsigned int iTotalItemCount = pMessage->GetItemCount();
    unsigned int iItemPosition = 0;
    bool bValid = true;
    while (iItemPosition < iTotalItemCount)
    {
        pMessage->nItemPosition = iItemPosition;
        if (ReadItemHeader(*pMessage, iItemPosition).chFormat == FORMAT_LIST)
        {
            if (!ValidateList(iMessageID))
            {
                bValid = false;
                break;
            }
            iItemPosition = pMessage->nItemPosition;
        }
        ++iItemPosition;
    }
    pMessage->nItemPosition = iPreviousAccessPosition;
    return bValid;
}

bool CProtocolSession::Impl::ValidateList(int iMessageID)
{
    CScopedLock lock(m_csLock);
    unsigned int iListItemCount;
    if (!ReadListAtCursor(iMessageID, &iListItemCount))
        return false;
    const auto nothingMore = [](const ItemHeader&, unsigned int, unsigned int) {};
    if (!WalkListSubtree(*LookUp(iMessageID), iListItemCount, nothingMore))
    {
        m_iErrorCode = HSMS_ERROR_INVALID_DATA;
        return false;
    }
    return true;
}
}
