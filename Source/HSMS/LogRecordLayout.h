// The layout of a log record: one S101F101 (narrow texts) or S101F103 (wide
// texts) frame, written by hand into one buffer of its exact size. Plain
// functions of their inputs; handing the buffer to a connection is the
// protocol session's business.
#pragma once

#include "HSMS/qHSMS.h"

namespace qHSMS
{
// Everything one record carries. Text is char for S101F101, wchar_t for
// S101F103. A NULL text (other than loggerName and message, which never are)
// goes out as an empty one; data and image may be NULL with a length of 0.
template <typename Text>
struct LogRecordFields
{
    FILETIME ftTime;
    const wchar_t* loggerName;
    unsigned int processId;
    unsigned int debuggerPresent;
    unsigned int levelMask;
    unsigned int loggingTarget;
    unsigned int displayOption;
    int level;
    const Text* file;
    const Text* function;
    unsigned int line;
    const char* data;
    unsigned int dataLength;
    const char* image;
    unsigned int imageLength;
    unsigned int msgID;
    const Text* message;
    // A std::vector of StackInformation_, or NULL; at most its first 255
    // entries go out.
    const void* stack;
    // The logging thread's identifier and its last-error value as it was
    // when the record was made; a pending overlapped operation (997) is no
    // error and goes out as 0.
    unsigned int threadId;
    unsigned int lastError;
};

// The record's frame in a new[] buffer of exactly *pnLength bytes, the
// length field included. Texts and data longer than an item carries
// (0xFFFFFF bytes) are cut to fit, a wide text never inside a surrogate pair;
// an image that long is left out. NULL, with *pnLength 0, when the record
// would exceed 0x7FFFFFFF bytes or the memory cannot be had.
char* LayOutLogRecord(const LogRecordFields<char>& fields, unsigned int* pnLength);
char* LayOutLogRecord(const LogRecordFields<wchar_t>& fields, unsigned int* pnLength);

// The text items of a record: each writes one item at *iPosition of pBuffer
// and advances the position past it. NULL is written as an empty text.
void WriteAsciiTextItem(const char* pszText, char* pBuffer, int* iPosition);
void WriteTwoByteCharTextItem(const wchar_t* pszText, char* pBuffer, int* iPosition);
}
