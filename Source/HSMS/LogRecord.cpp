// Log records: one S101F101 (narrow texts) or S101F103 (wide texts) frame
// built by hand in one buffer of its exact size and handed to the queued
// client without a copy.
#include "HSMS/qHSMS.h"

#include "HSMS/ItemLayout.h"
#include "HSMS/MessageStore.h"
#include "HSMS/NetworkSessionClient.h"
#include "Utility/qUtility.h"

#define Q_ASSERT_SOURCE "Source\\HSMS\\qHSMS"
#include "Utility/DebugAssert.h"

#include <string.h>
#include <wchar.h>

#include <new>
#include <vector>

using qUtility::CScopedLock;

namespace qHSMS
{
namespace
{
const unsigned char RECORD_STREAM = 101;
const unsigned char FUNCTION_NARROW_RECORD = 101;
const unsigned char FUNCTION_WIDE_RECORD = 103;
// The fixed part: length field, header, three list headers and two U4 items.
const unsigned int FIXED_PART_LENGTH = 66;
// A list header, and a U4 item with one value.
const unsigned int LIST_HEADER_LENGTH = 2;
const unsigned int SINGLE_U4_LENGTH = 6;
const size_t MAX_STACK_ENTRIES = 255;
// The write position is an int: no record may be longer.
const unsigned long long MAX_RECORD_LENGTH = 0x7FFFFFFF;
const DWORD LAST_ERROR_IO_PENDING = 997;

// What an item can carry: texts and data beyond it are cut to fit, so that
// the record stays readable.
unsigned int AsciiLength(const char* pszText)
{
    if (pszText == NULL)
        return 0;
    const size_t n = strlen(pszText);
    return n > MAX_ITEM_LENGTH ? MAX_ITEM_LENGTH : static_cast<unsigned int>(n);
}

// Characters of a 2-byte-character text; with the 2-byte encoding type the
// item holds at most 0xFFFFFF bytes. A cut never splits a surrogate pair.
unsigned int TwoByteCharCount(const wchar_t* pszText)
{
    if (pszText == NULL)
        return 0;
    const size_t c = wcslen(pszText);
    const size_t nMax = (MAX_ITEM_LENGTH - 2) / 2;
    if (c <= nMax)
        return static_cast<unsigned int>(c);
    const wchar_t chLast = pszText[nMax - 1];
    return static_cast<unsigned int>(chLast >= 0xD800 && chLast <= 0xDBFF ? nMax - 1 : nMax);
}

// An item of nLength data bytes: format byte, length bytes, data.
unsigned int ItemSize(unsigned int nLength)
{
    return 1 + wire::LengthByteCount(nLength) + nLength;
}

unsigned int TextItemSize(const char* pszText)
{
    return ItemSize(AsciiLength(pszText));
}

unsigned int TextItemSize(const wchar_t* pszText)
{
    return ItemSize(2 * TwoByteCharCount(pszText) + 2);
}

unsigned char* At(char* pBuffer, int iPosition)
{
    return reinterpret_cast<unsigned char*>(pBuffer) + iPosition;
}

void WriteItemHeader(char* pBuffer, int* iPosition, unsigned char chFormat, unsigned int nLength)
{
    *iPosition += static_cast<int>(wire::WriteItemHeader(At(pBuffer, *iPosition), chFormat, nLength));
}

void WriteList(char* pBuffer, int* iPosition, unsigned int nCount)
{
    WriteItemHeader(pBuffer, iPosition, FORMAT_LIST, nCount);
}

void WriteU4(char* pBuffer, int* iPosition, const unsigned int* pValues, unsigned int nCount)
{
    WriteItemHeader(pBuffer, iPosition, FORMAT_U4, 4 * nCount);
    for (unsigned int i = 0; i < nCount; ++i, *iPosition += 4)
        wire::WriteBigEndian32(At(pBuffer, *iPosition), pValues[i]);
}

void WriteSingleU4(char* pBuffer, int* iPosition, unsigned int nValue)
{
    WriteU4(pBuffer, iPosition, &nValue, 1);
}

void WriteBinary(char* pBuffer, int* iPosition, const char* pData, unsigned int nLength)
{
    WriteItemHeader(pBuffer, iPosition, FORMAT_BINARY, nLength);
    if (nLength != 0)
        memcpy(pBuffer + *iPosition, pData, nLength);
    *iPosition += static_cast<int>(nLength);
}
}

void CProtocolSession::WriteASCIIItem(const char* pszText, char* pBuffer, int* iPosition)
{
    const unsigned int n = AsciiLength(pszText);
    WriteItemHeader(pBuffer, iPosition, FORMAT_ASCII, n);
    if (n != 0)
        memcpy(pBuffer + *iPosition, pszText, n);
    *iPosition += static_cast<int>(n);
}

void CProtocolSession::WriteTwoByteCharItem(const wchar_t* pszText, char* pBuffer, int* iPosition)
{
    const unsigned int c = TwoByteCharCount(pszText);
    WriteItemHeader(pBuffer, iPosition, FORMAT_TWO_BYTE_CHAR, 2 * c + 2);
    wire::WriteBigEndian16(At(pBuffer, *iPosition), 1);
    *iPosition += 2;
    for (unsigned int i = 0; i < c; ++i, *iPosition += 2)
        wire::WriteBigEndian16(At(pBuffer, *iPosition), static_cast<unsigned short>(pszText[i]));
}

namespace
{
// The text writers by the width of the text.
struct TextWriter
{
    CProtocolSession* pSession;
    char* pBuffer;
    int* iPosition;
    void operator()(const char* pszText) const { pSession->WriteASCIIItem(pszText, pBuffer, iPosition); }
    void operator()(const wchar_t* pszText) const { pSession->WriteTwoByteCharItem(pszText, pBuffer, iPosition); }
};
}

template <typename Text>
void CProtocolSession::BuildAndSendRecord(unsigned char chFunction, const FILETIME& ftTime,
                                          const wchar_t* loggerName, unsigned int processId,
                                          unsigned int debuggerPresent, unsigned int levelMask,
                                          unsigned int loggingTarget, unsigned int displayOption, int level,
                                          const Text* file, const Text* function, unsigned int line,
                                          const char* data, unsigned int dataLength, const char* image,
                                          unsigned int imageLength, unsigned int msgID, const Text* message,
                                          const void* stack)
{
    // The host's last error as it was when it logged, before anything here
    // can change it; a pending overlapped operation is no error.
    DWORD dwLastError = GetLastError();
    if (dwLastError == LAST_ERROR_IO_PENDING)
        dwLastError = 0;

    CScopedLock lock(&m_pImpl_->m_csLock);
    m_pImpl_->m_iErrorCode = 0;

    // Data beyond what a Binary item carries is cut; an image is useless cut,
    // so it is left out.
    if (dataLength > MAX_ITEM_LENGTH)
        dataLength = MAX_ITEM_LENGTH;
    if (imageLength > MAX_ITEM_LENGTH)
        imageLength = 0;
    const std::vector<StackInformation_>* pStack = static_cast<const std::vector<StackInformation_>*>(stack);
    const size_t nStackEntries =
        pStack == NULL ? 0 : pStack->size() < MAX_STACK_ENTRIES ? pStack->size() : MAX_STACK_ENTRIES;

    unsigned long long nTotal = FIXED_PART_LENGTH;
    nTotal += TextItemSize(loggerName) + TextItemSize(file) + TextItemSize(function);
    nTotal += LIST_HEADER_LENGTH + SINGLE_U4_LENGTH + TextItemSize(message);
    nTotal += SINGLE_U4_LENGTH + ItemSize(dataLength) + SINGLE_U4_LENGTH + ItemSize(imageLength);
    nTotal += LIST_HEADER_LENGTH;
    for (size_t i = 0; i < nStackEntries; ++i)
    {
        const StackInformation_& entry = (*pStack)[i];
        nTotal += LIST_HEADER_LENGTH + TextItemSize(entry.pFirstText) + SINGLE_U4_LENGTH +
                  TextItemSize(entry.pSecondText);
    }
    if (nTotal > MAX_RECORD_LENGTH)
        return;
    const int iTotalLength = static_cast<int>(nTotal);
    char* pBuffer = new (std::nothrow) char[iTotalLength];
    if (pBuffer == NULL)
        return;

    // Fixed part.
    int iDataPosision = 0;
    wire::WriteBigEndian32(At(pBuffer, 0), static_cast<unsigned int>(iTotalLength - 4));
    unsigned char* pHeader = At(pBuffer, 4);
    wire::WriteBigEndian16(pHeader, 0);
    pHeader[2] = RECORD_STREAM;
    pHeader[3] = chFunction;
    pHeader[4] = 0;
    pHeader[5] = 0;
    wire::WriteBigEndian32(pHeader + 6, 0);
    iDataPosision = 14;
    WriteList(pBuffer, &iDataPosision, 3);
    WriteList(pBuffer, &iDataPosision, 5);
    const unsigned int settings[4] = {debuggerPresent, levelMask, loggingTarget, displayOption};
    WriteU4(pBuffer, &iDataPosision, settings, 4);
    const unsigned int origin[7] = {ftTime.dwHighDateTime,
                                    ftTime.dwLowDateTime,
                                    static_cast<unsigned int>(level),
                                    processId,
                                    GetCurrentThreadId(),
                                    dwLastError,
                                    line};
    WriteU4(pBuffer, &iDataPosision, origin, 7);

    // Variable part.
    const TextWriter writeText = {this, pBuffer, &iDataPosision};
    writeText(loggerName);
    writeText(file);
    writeText(function);
    WriteList(pBuffer, &iDataPosision, 6);
    WriteSingleU4(pBuffer, &iDataPosision, msgID);
    writeText(message);
    WriteSingleU4(pBuffer, &iDataPosision, dataLength);
    WriteBinary(pBuffer, &iDataPosision, data, dataLength);
    WriteSingleU4(pBuffer, &iDataPosision, imageLength);
    WriteBinary(pBuffer, &iDataPosision, image, imageLength);
    WriteList(pBuffer, &iDataPosision, static_cast<unsigned int>(nStackEntries));
    for (size_t i = 0; i < nStackEntries; ++i)
    {
        const StackInformation_& entry = (*pStack)[i];
        WriteList(pBuffer, &iDataPosision, 3);
        writeText(entry.pFirstText);
        WriteSingleU4(pBuffer, &iDataPosision, entry.nNumber);
        writeText(entry.pSecondText);
    }
    Q_ASSERT(iTotalLength == iDataPosision);

    const unsigned int nTotalLength = static_cast<unsigned int>(iTotalLength);
    if (m_nConnectionMode != CONNECTION_MODE_ACTIVE || m_pNetworkSessionClient == NULL)
    {
        delete[] pBuffer;
    }
    else if (nTotalLength > SEND_PIECE_LENGTH)
    {
        m_pNetworkSessionClient->SendInPieces(pBuffer, nTotalLength);
        delete[] pBuffer;
    }
    else
    {
        // Refused before the raw send (no connection), the buffer is still
        // ours; refused after it, the client has freed it already.
        char* pSentBuffer = NULL;
        if (!m_pNetworkSessionClient->SendBuffer(pBuffer, nTotalLength, &pSentBuffer) && pSentBuffer == NULL)
            delete[] pBuffer;
    }
}

void CProtocolSession::ForcedLog(const FILETIME& ftTime, const wchar_t* loggerName, unsigned int processId,
                                 unsigned int debuggerPresent, unsigned int levelMask, unsigned int loggingTarget,
                                 unsigned int displayOption, int level, const char* file, const char* function,
                                 unsigned int line, const char* data, unsigned int dataLength, const char* image,
                                 unsigned int imageLength, unsigned int msgID, const char* message,
                                 const void* stack)
{
    BuildAndSendRecord(FUNCTION_NARROW_RECORD, ftTime, loggerName, processId, debuggerPresent, levelMask,
                       loggingTarget, displayOption, level, file, function, line, data, dataLength, image,
                       imageLength, msgID, message, stack);
}

void CProtocolSession::ForcedLogW(const FILETIME& ftTime, const wchar_t* loggerName, unsigned int processId,
                                  unsigned int debuggerPresent, unsigned int levelMask, unsigned int loggingTarget,
                                  unsigned int displayOption, int level, const wchar_t* file,
                                  const wchar_t* function, unsigned int line, const char* data,
                                  unsigned int dataLength, const char* image, unsigned int imageLength,
                                  unsigned int msgID, const wchar_t* message, const void* stack)
{
    BuildAndSendRecord(FUNCTION_WIDE_RECORD, ftTime, loggerName, processId, debuggerPresent, levelMask,
                       loggingTarget, displayOption, level, file, function, line, data, dataLength, image,
                       imageLength, msgID, message, stack);
}
}
