/*
 * Builds a log record as one HSMS data message in two passes over the same fields. The first pass
 * sums every item's size, using the same cutting rules as the writers. The second allocates
 * exactly that total and writes the length field, the header, the nested Lists and the items in
 * order, then asserts that the write position ended at the total. Narrow and wide records share
 * LayOut through overloads of TextItemSize, WriteText and FunctionOf, and differ only in text
 * encoding and function number. Every writer advances an int position passed by pointer, which is
 * why the total is capped at the int range.
 */
#include "HSMS/LogRecordLayout.h"

#include "HSMS/ItemLayout.h"

#define Q_ASSERT_SOURCE "Source\\HSMS\\qHSMS"
#include "Utility/DebugAssert.h"

#include <string.h>
#include <wchar.h>

#include <new>
#include <vector>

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
// 1 format byte, 1 length byte and 4 value bytes.
const unsigned int SINGLE_U4_LENGTH = 6;
// More entries are dropped. Capping at 255 also keeps the stack List's header at 2 bytes, matching
// LIST_HEADER_LENGTH in the size sum.
const size_t MAX_STACK_ENTRIES = 255;
// The write position is an int: no record may be longer.
const unsigned long long MAX_RECORD_LENGTH = 0x7FFFFFFF;
const unsigned int LAST_ERROR_IO_PENDING = 997;

// What an item can carry: texts and data beyond it are cut to fit, so that
// the record stays readable.
unsigned int AsciiLength(const char* pszText)
{
    // A NULL text is written as an empty ASCII item of 2 bytes.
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
    // nMax is 0x7FFFFE characters, whose 0xFFFFFC bytes plus the 2-byte encoding type fit the
    // 24-bit length.
    const size_t nMax = (MAX_ITEM_LENGTH - 2) / 2;
    if (c <= nMax)
        return static_cast<unsigned int>(c);
    const wchar_t chLast = pszText[nMax - 1];
    // If the last kept character is a high surrogate, it is dropped as well, so the cut never
    // leaves half a pair.
    return static_cast<unsigned int>(chLast >= 0xD800 && chLast <= 0xDBFF ? nMax - 1 : nMax);
}

// An item of nLength data bytes: format byte, length bytes, data.
unsigned int ItemSize(unsigned int nLength)
{
    // 300 data bytes take 1 + 2 + 300 = 303.
    return 1 + wire::LengthByteCount(nLength) + nLength;
}

unsigned int TextItemSize(const char* pszText)
{
    return ItemSize(AsciiLength(pszText));
}

unsigned int TextItemSize(const wchar_t* pszText)
{
    // "ab" gives 4 character bytes plus the 2-byte encoding type: 6 data bytes, an 8-byte item.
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
    // The header's length is in bytes (4 per value); each value is written big-endian as the
    // position advances.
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
    // memcpy is skipped for empty data, so a NULL pointer with length 0 never reaches it.
    if (nLength != 0)
        memcpy(pBuffer + *iPosition, pData, nLength);
    *iPosition += static_cast<int>(nLength);
}

void WriteText(const char* pszText, char* pBuffer, int* iPosition)
{
    WriteAsciiTextItem(pszText, pBuffer, iPosition);
}

void WriteText(const wchar_t* pszText, char* pBuffer, int* iPosition)
{
    WriteTwoByteCharTextItem(pszText, pBuffer, iPosition);
}

unsigned char FunctionOf(const LogRecordFields<char>&)
{
    return FUNCTION_NARROW_RECORD;
}

unsigned char FunctionOf(const LogRecordFields<wchar_t>&)
{
    return FUNCTION_WIDE_RECORD;
}

template <typename Text>
char* LayOut(const LogRecordFields<Text>& fields, unsigned int* pnLength)
{
    *pnLength = 0;
    // Data beyond what a Binary item carries is cut; an image is useless cut,
    // so it is left out. No bytes stand behind a NULL pointer, whatever
    // length a host passed with it: such a record carries none.
    const unsigned int dataLength =
        fields.data == NULL ? 0 : fields.dataLength > MAX_ITEM_LENGTH ? MAX_ITEM_LENGTH : fields.dataLength;
    const unsigned int imageLength =
        fields.image == NULL || fields.imageLength > MAX_ITEM_LENGTH ? 0 : fields.imageLength;
    // The stack arrives untyped. It is read as a vector of StackInformation_, so the host must
    // pass exactly that or NULL.
    const std::vector<StackInformation_>* pStack = static_cast<const std::vector<StackInformation_>*>(fields.stack);
    const size_t nStackEntries =
        pStack == NULL ? 0 : pStack->size() < MAX_STACK_ENTRIES ? pStack->size() : MAX_STACK_ENTRIES;

    // 66 = 4 length bytes + 10 header bytes + two 2-byte List headers + a 4-value U4 of 18 bytes +
    // a 7-value U4 of 30 bytes.
    unsigned long long nTotal = FIXED_PART_LENGTH;
    nTotal += TextItemSize(fields.loggerName) + TextItemSize(fields.file) + TextItemSize(fields.function);
    nTotal += LIST_HEADER_LENGTH + SINGLE_U4_LENGTH + TextItemSize(fields.message);
    nTotal += SINGLE_U4_LENGTH + ItemSize(dataLength) + SINGLE_U4_LENGTH + ItemSize(imageLength);
    nTotal += LIST_HEADER_LENGTH;
    for (size_t i = 0; i < nStackEntries; ++i)
    {
        const StackInformation_& entry = (*pStack)[i];
        nTotal += LIST_HEADER_LENGTH + TextItemSize(entry.pFirstText) + SINGLE_U4_LENGTH +
                  TextItemSize(entry.pSecondText);
    }
    // A NULL return leaves *pnLength at 0, and SendRecord then sends nothing; a failed allocation
    // below ends the same way.
    if (nTotal > MAX_RECORD_LENGTH)
        return NULL;
    const int iTotalLength = static_cast<int>(nTotal);
    char* pBuffer = new (std::nothrow) char[iTotalLength];
    if (pBuffer == NULL)
        return NULL;

    // Fixed part.
    int iDataPosision = 0;
    // The length field counts everything after itself: a 100-byte record writes 96.
    wire::WriteBigEndian32(At(pBuffer, 0), static_cast<unsigned int>(iTotalLength - 4));
    unsigned char* pHeader = At(pBuffer, 4);
    wire::WriteBigEndian16(pHeader, 0);
    // The session ID, the two type bytes and the system bytes are all zero; only the stream and
    // function identify the record.
    pHeader[2] = RECORD_STREAM;
    pHeader[3] = FunctionOf(fields);
    pHeader[4] = 0;
    pHeader[5] = 0;
    wire::WriteBigEndian32(pHeader + 6, 0);
    iDataPosision = 14;
    // The top List holds three children: the 5-item List of settings, origin and three texts, the
    // 6-item List of message and payloads, and the stack List.
    WriteList(pBuffer, &iDataPosision, 3);
    WriteList(pBuffer, &iDataPosision, 5);
    const unsigned int settings[4] = {fields.debuggerPresent, fields.levelMask, fields.loggingTarget,
                                      fields.displayOption};
    WriteU4(pBuffer, &iDataPosision, settings, 4);
    // FILETIME goes high word first. A last error of LAST_ERROR_IO_PENDING is recorded as 0.
    const unsigned int origin[7] = {fields.ftTime.dwHighDateTime,
                                    fields.ftTime.dwLowDateTime,
                                    static_cast<unsigned int>(fields.level),
                                    fields.processId,
                                    fields.threadId,
                                    fields.lastError == LAST_ERROR_IO_PENDING ? 0 : fields.lastError,
                                    fields.line};
    WriteU4(pBuffer, &iDataPosision, origin, 7);

    // Variable part.
    WriteText(fields.loggerName, pBuffer, &iDataPosision);
    WriteText(fields.file, pBuffer, &iDataPosision);
    WriteText(fields.function, pBuffer, &iDataPosision);
    WriteList(pBuffer, &iDataPosision, 6);
    WriteSingleU4(pBuffer, &iDataPosision, fields.msgID);
    WriteText(fields.message, pBuffer, &iDataPosision);
    WriteSingleU4(pBuffer, &iDataPosision, dataLength);
    WriteBinary(pBuffer, &iDataPosision, fields.data, dataLength);
    WriteSingleU4(pBuffer, &iDataPosision, imageLength);
    WriteBinary(pBuffer, &iDataPosision, fields.image, imageLength);
    // Each stack entry is a 3-item List: first text, number, second text, in the same order the
    // size pass counted them.
    WriteList(pBuffer, &iDataPosision, static_cast<unsigned int>(nStackEntries));
    for (size_t i = 0; i < nStackEntries; ++i)
    {
        const StackInformation_& entry = (*pStack)[i];
        WriteList(pBuffer, &iDataPosision, 3);
        WriteText(entry.pFirstText, pBuffer, &iDataPosision);
        WriteSingleU4(pBuffer, &iDataPosision, entry.nNumber);
        WriteText(entry.pSecondText, pBuffer, &iDataPosision);
    }
    // The size pass and the write pass must stay in step: any item added to one must be added to
    // the other, or the buffer overruns or is left short.
    Q_ASSERT(iTotalLength == iDataPosision);

    *pnLength = static_cast<unsigned int>(iTotalLength);
    return pBuffer;
}
}

// The text is cut at 0xFFFFFF bytes and copied without its terminator.
void WriteAsciiTextItem(const char* pszText, char* pBuffer, int* iPosition)
{
    const unsigned int n = AsciiLength(pszText);
    WriteItemHeader(pBuffer, iPosition, FORMAT_ASCII, n);
    if (n != 0)
        memcpy(pBuffer + *iPosition, pszText, n);
    *iPosition += static_cast<int>(n);
}

void WriteTwoByteCharTextItem(const wchar_t* pszText, char* pBuffer, int* iPosition)
{
    const unsigned int c = TwoByteCharCount(pszText);
    // The encoding type is always written as 1. Each character is then written as 16 bits,
    // big-endian.
    WriteItemHeader(pBuffer, iPosition, FORMAT_TWO_BYTE_CHAR, 2 * c + 2);
    wire::WriteBigEndian16(At(pBuffer, *iPosition), 1);
    *iPosition += 2;
    for (unsigned int i = 0; i < c; ++i, *iPosition += 2)
        wire::WriteBigEndian16(At(pBuffer, *iPosition), static_cast<unsigned short>(pszText[i]));
}

// Both overloads forward to the shared LayOut template.
char* LayOutLogRecord(const LogRecordFields<char>& fields, unsigned int* pnLength)
{
    return LayOut(fields, pnLength);
}

char* LayOutLogRecord(const LogRecordFields<wchar_t>& fields, unsigned int* pnLength)
{
    return LayOut(fields, pnLength);
}
}
