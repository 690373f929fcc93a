// Log records: one S101F101 (narrow texts) or S101F103 (wide texts) frame,
// laid out in one buffer of its exact size (LogRecordLayout) and handed to
// the queued client without a copy.
#include "HSMS/qHSMS.h"

#include "HSMS/LogRecordLayout.h"
#include "HSMS/MessageStore.h"
#include "HSMS/NetworkSessionClient.h"
#include "Utility/qUtility.h"

using qUtility::CScopedLock;

namespace qHSMS
{
namespace
{
// Gives a record buffer to the connection; pClient is NULL when the session
// is not open in active mode. The buffer is freed exactly once whatever
// happens: by the client once it accepts it, here otherwise.
void HandOverRecord(CNetworkSessionClient* pClient, char* pBuffer, unsigned int nLength)
{
    if (pClient == NULL)
    {
        delete[] pBuffer;
    }
    else if (nLength > SEND_PIECE_LENGTH)
    {
        // The client copies each piece.
        pClient->SendInPieces(pBuffer, nLength);
        delete[] pBuffer;
    }
    else
    {
        // Refused before the raw send (no connection), the buffer is still
        // ours; refused after it, the client has freed it already.
        char* pSentBuffer = NULL;
        if (!pClient->SendBuffer(pBuffer, nLength, &pSentBuffer) && pSentBuffer == NULL)
            delete[] pBuffer;
    }
}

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
    CScopedLock lock(&m_pImpl_->m_csLock);
    m_pImpl_->m_iErrorCode = 0;
    unsigned int nLength = 0;
    char* pBuffer = LayOutLogRecord(fields, &nLength);
    if (pBuffer == NULL)
        return;
    const bool bActive = m_nConnectionMode == CONNECTION_MODE_ACTIVE && m_pNetworkSessionClient != NULL;
    HandOverRecord(bActive ? m_pNetworkSessionClient : NULL, pBuffer, nLength);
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
