// SML trace of a stored message: one line per item, indented three spaces per
// nesting level, with a tag for the format, the element count and the values.
#include "HSMS/MessageStore.h"

#include "HSMS/ItemLayout.h"
#include "Utility/qUtility.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

using qUtility::CScopedLock;

namespace qHSMS
{
namespace
{
void AppendFormat(std::string& strLine, const char* pszFormat, ...)
{
    // Wide enough for any single value, the largest double in "%f" included.
    char szValue[400];
    va_list args;
    va_start(args, pszFormat);
    const int nWritten = vsnprintf(szValue, sizeof(szValue), pszFormat, args);
    va_end(args);
    if (nWritten > 0)
        strLine.append(szValue, static_cast<size_t>(nWritten) < sizeof(szValue) ? nWritten : sizeof(szValue) - 1);
}

// The tag of every format but the 2-byte-character text, whose tag is wide.
const char* NarrowTag(unsigned char chFormat)
{
    switch (chFormat)
    {
    case FORMAT_LIST: return "%u. L,%u";
    case FORMAT_BINARY: return "%u. <BINARY ,%u>  ";
    case FORMAT_BOOLEAN: return "%u. <BOOLEAN,%u>  ";
    case FORMAT_ASCII: return "%u. <ASCII  ,%u>  ";
    case FORMAT_JIS8: return "%u. <JIS-8  ,%u>  ";
    case FORMAT_I1: return "%u. <1-INT  ,%u>  ";
    case FORMAT_U1: return "%u. <1-UINT ,%u>  ";
    case FORMAT_I2: return "%u. <2-INT  ,%u>  ";
    case FORMAT_U2: return "%u. <2-UINT ,%u>  ";
    case FORMAT_I4: return "%u. <4-INT  ,%u>  ";
    case FORMAT_U4: return "%u. <4-UINT ,%u>  ";
    case FORMAT_F4: return "%u. <4-FLOAT,%u>  ";
    case FORMAT_I8: return "%u. <8-INT  ,%u>  ";
    case FORMAT_U8: return "%u. <8-UINT ,%u>  ";
    case FORMAT_F8: return "%u. <8-FLOAT,%u>  ";
    default: return "";
    }
}

// The element count that a line shows: children of a List, bytes of the
// one-byte formats, characters of a 2-byte text (its encoding type not
// counted), elements of the wider formats.
unsigned int TraceElementCount(unsigned char chFormat, unsigned int iDataByteOrListItemCount)
{
    if (chFormat == FORMAT_TWO_BYTE_CHAR)
        return iDataByteOrListItemCount >= 2 ? iDataByteOrListItemCount / 2 - 1 : 0;
    const unsigned int nWidth = ElementSize(chFormat);
    return nWidth <= 1 ? iDataByteOrListItemCount : iDataByteOrListItemCount / nWidth;
}

template <typename T>
T ElementAt(const std::vector<unsigned char>& vecElements, unsigned int i)
{
    T value;
    memcpy(&value, &vecElements[static_cast<size_t>(i) * sizeof(T)], sizeof(T));
    return value;
}

// Appends the values of a narrow line, read back in host order.
void AppendValues(std::string& strLine, unsigned char chFormat, const std::vector<unsigned char>& vecElements,
                  unsigned int nCount)
{
    switch (chFormat)
    {
    case FORMAT_BOOLEAN:
        for (unsigned int i = 0; i < nCount; ++i)
            strLine += vecElements[i] != 0 ? "T  " : "F  ";
        break;
    case FORMAT_ASCII:
    case FORMAT_JIS8:
        strLine.append(reinterpret_cast<const char*>(vecElements.data()),
                       strnlen(reinterpret_cast<const char*>(vecElements.data()), nCount));
        break;
    case FORMAT_I1:
        for (unsigned int i = 0; i < nCount; ++i)
        {
            const int v = ElementAt<signed char>(vecElements, i);
            AppendFormat(strLine, v >= 0 ? "%4u  " : "-%3u  ", static_cast<unsigned int>(v >= 0 ? v : -v));
        }
        break;
    case FORMAT_U1:
        for (unsigned int i = 0; i < nCount; ++i)
            AppendFormat(strLine, "%4u  ", static_cast<unsigned int>(vecElements[i]));
        break;
    case FORMAT_I2:
        for (unsigned int i = 0; i < nCount; ++i)
        {
            const int v = ElementAt<short>(vecElements, i);
            AppendFormat(strLine, v >= 0 ? "%6u  " : "-%5u  ", static_cast<unsigned int>(v >= 0 ? v : -v));
        }
        break;
    case FORMAT_U2:
        for (unsigned int i = 0; i < nCount; ++i)
            AppendFormat(strLine, "%6u  ", static_cast<unsigned int>(ElementAt<unsigned short>(vecElements, i)));
        break;
    case FORMAT_I4:
        for (unsigned int i = 0; i < nCount; ++i)
            AppendFormat(strLine, "%10d  ", ElementAt<int>(vecElements, i));
        break;
    case FORMAT_U4:
        for (unsigned int i = 0; i < nCount; ++i)
            AppendFormat(strLine, "%10u  ", ElementAt<unsigned int>(vecElements, i));
        break;
    case FORMAT_F4:
        for (unsigned int i = 0; i < nCount; ++i)
            AppendFormat(strLine, "%f  ", static_cast<double>(ElementAt<float>(vecElements, i)));
        break;
    case FORMAT_I8:
        for (unsigned int i = 0; i < nCount; ++i)
            strLine += std::to_string(ElementAt<long long>(vecElements, i)) + "  ";
        break;
    case FORMAT_U8:
        for (unsigned int i = 0; i < nCount; ++i)
            strLine += std::to_string(ElementAt<unsigned long long>(vecElements, i)) + "  ";
        break;
    case FORMAT_F8:
        for (unsigned int i = 0; i < nCount; ++i)
            AppendFormat(strLine, "%f  ", ElementAt<double>(vecElements, i));
        break;
    default: // FORMAT_BINARY shows no values
        break;
    }
}
}

void CProtocolSession::Impl::DumpMessage(int iMessageID)
{
    TraceMessage(iMessageID, NULL);
}

void CProtocolSession::Impl::TraceMessage(int iMessageID, std::vector<SmlTraceLine>* pLines)
{
    CScopedLock lock(m_csLock);
    m_iErrorCode = 0;
    HSMSMessage* pMessage = LookUp(iMessageID);
    if (pMessage == NULL)
        return;

    // The cursor is put back however the walk ends: a line that cannot be
    // had (no memory) ends it with an exception.
    struct CursorKeeper
    {
        HSMSMessage* pMessage;
        const unsigned int nPosition;
        ~CursorKeeper() { pMessage->nItemPosition = nPosition; }
    } cursor = {pMessage, pMessage->nItemPosition};
    const unsigned int iTotalItemCount = pMessage->GetItemCount();
    unsigned int iItemPosition = 0;
    unsigned int nIndex = 0;
    while (iItemPosition < iTotalItemCount)
    {
        pMessage->nItemPosition = iItemPosition;
        unsigned char chFormat = 0;
        unsigned int iDataByteOrListItemCount = 0;
        GetItemFormat(iMessageID, &chFormat, &iDataByteOrListItemCount);
        DumpItem(iMessageID, chFormat, iDataByteOrListItemCount, ++nIndex, 1, pLines);
        if (chFormat == FORMAT_LIST)
        {
            unsigned int iDepth = 1;
            if (!DumpList(iMessageID, &iDepth, pLines))
                break;
            iItemPosition = pMessage->nItemPosition;
        }
        ++iItemPosition;
    }
}

bool CProtocolSession::Impl::DumpList(int iMessageID, unsigned int* iDepth, std::vector<SmlTraceLine>* pLines)
{
    CScopedLock lock(m_csLock);
    unsigned int iItemListCount;
    if (!ReadListAtCursor(iMessageID, &iItemListCount))
        return false;
    const unsigned int iListDepth = *iDepth;
    HSMSMessage& message = *LookUp(iMessageID);
    // Without lines the walk needs neither index nor depth, and so no memory
    // per nesting level.
    const bool bComplete =
        pLines == NULL
            ? WalkListSubtreeFlat(message, iItemListCount,
                                  [&](const ItemHeader& header) {
                                      DumpItem(iMessageID, header.chFormat, header.nLength, 0, 0, NULL);
                                  })
            : WalkListSubtree(message, iItemListCount,
                              [&](const ItemHeader& header, unsigned int nIndex, unsigned int nDepthBelow) {
                                  DumpItem(iMessageID, header.chFormat, header.nLength, nIndex,
                                           iListDepth + nDepthBelow, pLines);
                              });
    if (!bComplete)
        m_iErrorCode = HSMS_ERROR_INVALID_DATA;
    return bComplete;
}

bool CProtocolSession::Impl::DumpItem(int iMessageID, unsigned char chFormat, unsigned int iDataByteOrListItemCount,
                                      unsigned int nIndex, unsigned int iDepth, std::vector<SmlTraceLine>* pLines)
{
    if (!IsItemFormat(chFormat))
        return false;
    CScopedLock lock(m_csLock);
    if (pLines == NULL)
    {
        // A line with nowhere to go is not built: every trace runs on the
        // worker thread that received the message, under the store lock that
        // every record writer needs, and a line costs 3 bytes per nesting
        // level plus every value formatted, so that a frame of deeply nested
        // Lists or one huge item costs time and memory far beyond its size.
        // What stays of the line is its read: the same lookup of the item at
        // the cursor as GetItem, which leaves the same error code.
        if (chFormat == FORMAT_LIST)
            return true;
        m_iErrorCode = 0;
        return LookUpItemAtCursor(iMessageID) != NULL;
    }

    const unsigned int nCount = TraceElementCount(chFormat, iDataByteOrListItemCount);
    SmlTraceLine line;
    line.bWide = chFormat == FORMAT_TWO_BYTE_CHAR;
    if (line.bWide)
    {
        wchar_t szTag[64];
        const int nTag = _snwprintf(szTag, 64, L"%u. <2-CHAR ,%u>  ", nIndex, nCount);
        line.strWide.assign(3 * static_cast<size_t>(iDepth), L' ');
        line.strWide.append(szTag, nTag > 0 ? nTag : 0);
    }
    else
    {
        line.strNarrow.assign(3 * static_cast<size_t>(iDepth), ' ');
        AppendFormat(line.strNarrow, NarrowTag(chFormat), nIndex, nCount);
    }

    bool bRead = true;
    if (chFormat != FORMAT_LIST)
    {
        // Room for the elements, a Binary item's first 256 bytes only, and a
        // terminating zero after a text.
        const bool bText = chFormat == FORMAT_ASCII || chFormat == FORMAT_JIS8 || line.bWide;
        const unsigned int nMaxCount =
            chFormat == FORMAT_BINARY ? (nCount < 256 ? nCount : 256) : nCount + (bText ? 1 : 0);
        std::vector<unsigned char> vecElements(static_cast<size_t>(nMaxCount) * ElementSize(chFormat));
        unsigned short sEncodingType = 0;
        bRead = GetItem(iMessageID, vecElements.data(), nMaxCount, &sEncodingType);
        if (!bRead)
        {
            if (line.bWide)
                line.strWide[0] = L'E';
            else
                line.strNarrow[0] = 'E';
        }
        else if (line.bWide)
        {
            const wchar_t* pszText = reinterpret_cast<const wchar_t*>(vecElements.data());
            line.strWide.append(pszText, wcsnlen(pszText, nCount));
        }
        else
        {
            AppendValues(line.strNarrow, chFormat, vecElements, nCount);
        }
    }
    if (pLines != NULL)
        pLines->push_back(line);
    return bRead;
}
}
