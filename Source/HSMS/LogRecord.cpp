// Log records: one S101F101 (narrow texts) or S101F103 (wide texts) frame,
// laid out in one buffer of its exact size (LogRecordLayout) and handed to
// the queued client without a copy.
#include "HSMS/qHSMS.h"

#include "HSMS/LogRecordLayout.h"
#include "HSMS/MessageStore.h"
#include "HSMS/NetworkSessionClient.h"
#include "Utility/qUtility.h"

#include <memory>

namespace qHSMS
{
namespace
{
// The host's last error as it was when it logged, before anything here can
// change it.
unsigned int CallersLastError()
{
    return static_cast<unsigned int>(GetLastError());
}
}

void CProtocolSession::WriteASCIIItem(const char* pszText, char* pBuffer, int* iPosition)
{
    WriteAsciiTextItem(pszText, pBuffer, iPosition);
}

void CProtocolSession::WriteTwoByteCharItem(const wchar_t* pszText, char* pBuffer, int* iPosition)
{
    WriteTwoByteCharTextItem(pszText, pBuffer, iPosition);
}

bool CProtocolSession::IsOpenInActiveMode() const
{
    return m_nConnectionMode.load(std::memory_order_acquire) == CONNECTION_MODE_ACTIVE;
}

template <typename Text>
void CProtocolSession::SendRecord(const LogRecordFields<Text>& fields)
{
    // No lock of the store: a record touches nothing of it but the error
    // code, which is one word (SetErrorCode writes it without the lock too).
    // The record goes to the connection without waiting for anything but
    // the queued client's gate, and without any lock that a connection
    // attempt, the worker or another writer holds while it waits.
    m_pImpl_->m_iErrorCode = 0;
    unsigned int nLength = 0;
    char* pBuffer = LayOutLogRecord(fields, &nLength);
    if (pBuffer == NULL)
        return;
    if (nLength > SEND_PIECE_LENGTH)
    {
        // The client copies each piece; the record is freed on every way out.
        const std::unique_ptr<char[]> pRecord(pBuffer);
        SendOnActiveClient(pBuffer, nLength, NULL, true);
    }
    else if (SendOnActiveClient(pBuffer, nLength, pBuffer, true) == ACTIVE_NOT_OPEN)
    {
        // Not open in active mode: the record is dropped.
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
    const unsigned int lastError = CallersLastError();
    const LogRecordFields<char> fields = {
        ftTime, loggerName, processId, debuggerPresent, levelMask, loggingTarget, displayOption, level, file,
        function, line, data, dataLength, image, imageLength, msgID, message, stack,
        static_cast<unsigned int>(GetCurrentThreadId()), lastError};
    SendRecord(fields);
}

void CProtocolSession::ForcedLogW(const FILETIME& ftTime, const wchar_t* loggerName, unsigned int processId,
                                  unsigned int debuggerPresent, unsigned int levelMask, unsigned int loggingTarget,
                                  unsigned int displayOption, int level, const wchar_t* file,
                                  const wchar_t* function, unsigned int line, const char* data,
                                  unsigned int dataLength, const char* image, unsigned int imageLength,
                                  unsigned int msgID, const wchar_t* message, const void* stack)
{
    const unsigned int lastError = CallersLastError();
    const LogRecordFields<wchar_t> fields = {
        ftTime, loggerName, processId, debuggerPresent, levelMask, loggingTarget, displayOption, level, file,
        function, line, data, dataLength, image, imageLength, msgID, message, stack,
        static_cast<unsigned int>(GetCurrentThreadId()), lastError};
    SendRecord(fields);
}
}
