// Stream 101 between the logger session and the log server: the session's
// OnReceive, the handlers of the server's messages, the builders of the
// library's messages and the item readers the handlers use.
//
// Message bodies (E is one logger entry, L[2]{T(name), U4[15]}):
//   S101F1  W  L[4]{U4[10] versions, debugger, process; T(module path); T(computer); L[n]{E}}
//   S101F2     L[2]{L[1]{U4[4]}, L[n]{E}}    the registration reply
//   S101F3     L[1]{E}                       a logger created after the registration
//   S101F51    L[n]{E}                       settings for future loggers
//   S101F53    L[n]{T(name)}  -> S101F54     L[n]{B[1]}: 1 if a live logger bears the name
//   S101F55    L[n]{E}                       settings for the entry and the live loggers
//   S101F59    L[0]           -> S101F60     L[k]{T(name)}: the live logger names
//   S101F61    L[n]{T(name)}  -> S101F62     L[n]{B[1]}: 1 if the entry was dropped
#include "Logger/LoggerSession.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

using qUtility::CScopedLock;

namespace OstrelLog
{
namespace
{
const unsigned short kStream = 101;
// The encoding type of every 2-byte-character text.
const unsigned short kEncodingType = 1;
const unsigned int kRegistrationVersionCount = 10;
const unsigned int kReplyVersionCount = 4;

enum Stream101Function
{
    FUNCTION_REGISTRATION = 1,
    FUNCTION_REGISTRATION_REPLY = 2,
    FUNCTION_LOGGER_ADDED = 3,
    FUNCTION_STORE_SETTINGS = 51,
    FUNCTION_LOGGER_EXIST = 53,
    FUNCTION_LOGGER_EXIST_REPLY = 54,
    FUNCTION_APPLY_SETTINGS = 55,
    FUNCTION_LOGGER_NAMES = 59,
    FUNCTION_LOGGER_NAMES_REPLY = 60,
    FUNCTION_REMOVE_SETTINGS = 61,
    FUNCTION_REMOVE_SETTINGS_REPLY = 62,
};

const char kTextInvalidData[] = "Invalid HSMS message data. CLoggerSession::OnReceive(). Received data size:%d";

// The server's questions, which are always answered.
bool IsQuestion(unsigned short sStream, unsigned short sFunction)
{
    return sStream == kStream && (sFunction == FUNCTION_LOGGER_EXIST || sFunction == FUNCTION_LOGGER_NAMES ||
                                  sFunction == FUNCTION_REMOVE_SETTINGS);
}

// The same for a frame that is not parsed: its length field, then the header,
// whose third and fourth bytes hold the stream (below the W-bit) and the
// function, and whose sixth the SType (0 for a data message).
bool IsQuestionFrame(const char* pData, unsigned int nLength)
{
    if (nLength < 14)
        return false;
    const unsigned char* pHeader = reinterpret_cast<const unsigned char*>(pData) + 4;
    return pHeader[5] == 0 && IsQuestion(static_cast<unsigned short>(pHeader[2] & 0x7F), pHeader[3]);
}

unsigned int TextLength(const wchar_t* pszText)
{
    return static_cast<unsigned int>(wcslen(pszText));
}

// One message of the library's on its way out: made in the store, filled
// item by item, and sent only if every item went in (a message that lacks
// one would put the server's reading out of step with its items). It is
// deleted from the store whatever happens, an exception passing included.
class COutgoingMessage
{
public:
    COutgoingMessage(CLoggerSession& session, unsigned short sFunction, bool bWaitReply, unsigned int iSystemBytes)
        : m_session(session)
        , m_iMessageID(session.CreateDataMessage(0, kStream, sFunction, bWaitReply, iSystemBytes))
        , m_bComplete(m_iMessageID != 0)
    {
    }
    ~COutgoingMessage()
    {
        if (m_iMessageID != 0)
            m_session.DeleteMessage(m_iMessageID);
    }
    COutgoingMessage(const COutgoingMessage&) = delete;
    COutgoingMessage& operator=(const COutgoingMessage&) = delete;

    void List(unsigned int nCount) { m_bComplete = m_bComplete && m_session.AddListItem(m_iMessageID, nCount); }
    void U4(const unsigned int* pValues, unsigned int nCount)
    {
        m_bComplete = m_bComplete && m_session.AddU4Item(m_iMessageID, pValues, nCount);
    }
    void Text(const wchar_t* pszText, unsigned int nLength)
    {
        m_bComplete = m_bComplete && m_session.AddTwoByteCharItem(m_iMessageID, kEncodingType, pszText, nLength);
    }
    void Text(const std::wstring& strText) { Text(strText.c_str(), static_cast<unsigned int>(strText.length())); }
    void Boolean(bool bValue) { m_bComplete = m_bComplete && m_session.AddBooleanItem(m_iMessageID, &bValue, 1); }
    // One logger entry, L[2]{T(name), U4[15]}.
    void Entry(const LoggerEnableState& state)
    {
        unsigned int aValues[kEnableStateValueCount];
        state.GetValues(aValues);
        List(2);
        Text(state.loggerName);
        U4(aValues, kEnableStateValueCount);
    }

    // The system bytes once sent; 0 when the message is not whole or the
    // session did not take it.
    unsigned int Send(unsigned int iSystemBytes)
    {
        return m_bComplete && m_session.SendMessage(0, m_iMessageID) ? iSystemBytes : 0;
    }

private:
    CLoggerSession& m_session;
    const int m_iMessageID;
    bool m_bComplete;
};
}

void CLoggerSession::OnReceive(int nSockID, char* pData, unsigned int nLength)
{
    int iMessageID = 0;
    bool bHandled = false;
    bool bQuestion = false;
    // This runs on the connection's worker thread, which no exception may
    // leave. The parse itself refuses a frame it has no memory for; a handler
    // that cannot get memory for what the message asks (texts, names, the
    // reply) gives up the message as invalid data, like a parse that failed.
    // A question so given up would leave the server waiting for its answer:
    // the connection is made anew instead (MessageNotSent).
    try
    {
        if (!ParseMessage(pData, nLength, &iMessageID))
        {
            // A question the worker had no memory to read is one it cannot
            // answer either: read from the frame's own header bytes, it
            // makes the connection anew like a reply that could not be sent.
            // A question the server got wrong is only refused.
            bQuestion = GetErrorCode() == qHSMS::HSMS_ERROR_ITEM_TOO_LARGE && IsQuestionFrame(pData, nLength);
            SetErrorCode(qHSMS::HSMS_ERROR_INVALID_DATA);
            OnError(nSockID, pData, nLength, kTextInvalidData, nLength);
            if (bQuestion)
                MessageNotSent();
        }
        else if (!ValidateMessage(iMessageID))
        {
            DumpMessage(iMessageID);
            SetErrorCode(qHSMS::HSMS_ERROR_INVALID_DATA);
            OnError(nSockID, pData, nLength,
                    "Invalid HSMS message data. CLoggerSession::OnReceive(). HSMS verification failed. Received "
                    "data size:%d",
                    nLength);
        }
        else
        {
            DumpMessage(iMessageID);
            unsigned short sSessionID = 0;
            unsigned short sStream = 0;
            unsigned short sFunction = 0;
            bool bWaitReply = false;
            unsigned int iSystemBytes = 0;
            GetHeader(iMessageID, &sSessionID, &sStream, &sFunction, &bWaitReply, &iSystemBytes);
            bQuestion = IsQuestion(sStream, sFunction);
            if (sStream == kStream && (sFunction & 1) != 0)
                bHandled = OnPrimaryMessage(iMessageID, sSessionID, sStream, sFunction, bWaitReply, iSystemBytes);
            else if (sStream == kStream)
                bHandled = OnSecondaryMessage(iMessageID, sSessionID, sStream, sFunction, bWaitReply, iSystemBytes);
            else
                bHandled = true;  // other streams are ignored
        }
    }
    catch (...)
    {
        bHandled = false;
        SetErrorCode(qHSMS::HSMS_ERROR_INVALID_DATA);
        OnError(nSockID, pData, nLength, kTextInvalidData, nLength);
        if (bQuestion)
            MessageNotSent();
    }
    // A message refused on the way leaves the code that refused it as the
    // last error; deleting it would clear the code.
    const int iErrorCode = GetErrorCode();
    if (iMessageID != 0)
        DeleteMessage(iMessageID);
    if (!bHandled)
        SetErrorCode(iErrorCode);
}

// ---------------------------------------------------------------------------
// Readers

bool CLoggerSession::ReadList(int iMessageID, unsigned int* pnCount, int expected)
{
    unsigned int nCount = 0;
    if (!GetListItemCount(iMessageID, &nCount))
        return false;
    if (expected != -1 && nCount != static_cast<unsigned int>(expected))
    {
        SetErrorCode(qHSMS::HSMS_ERROR_INVALID_DATA);
        return false;
    }
    if (!NextItem(iMessageID))
        return false;
    *pnCount = nCount;
    return true;
}

#if defined(OSTREL_DEBUG)
bool CLoggerSession::ReadBoolean(int iMessageID, bool* pOut, int expected)
{
    unsigned int iDataCount = 0;
    if (!GetItemElementCount(iMessageID, &iDataCount))
        return false;
    if (expected != -1 && iDataCount != static_cast<unsigned int>(expected))
    {
        SetErrorCode(qHSMS::HSMS_ERROR_INVALID_DATA);
        return false;
    }
    return GetBooleanItem(iMessageID, pOut, iDataCount) && NextItem(iMessageID);
}
#endif

bool CLoggerSession::ReadU4(int iMessageID, unsigned int* pOut, int expected)
{
    unsigned int iDataCount = 0;
    if (!GetItemElementCount(iMessageID, &iDataCount))
        return false;
    if (expected != -1 && iDataCount != static_cast<unsigned int>(expected))
    {
        SetErrorCode(qHSMS::HSMS_ERROR_INVALID_DATA);
        return false;
    }
    return GetU4Item(iMessageID, pOut, iDataCount) && NextItem(iMessageID);
}

bool CLoggerSession::ReadString(int iMessageID, wchar_t** ppOut, int expected)
{
    *ppOut = NULL;
    unsigned int iDataLen = 0;
    if (!GetItemElementCount(iMessageID, &iDataLen))
        return false;
    if (expected != -1 && iDataLen != static_cast<unsigned int>(expected))
    {
        SetErrorCode(qHSMS::HSMS_ERROR_INVALID_DATA);
        return false;
    }
    // A text the process has no memory for is no malformed message: the
    // exception tells the handler so.
    wchar_t* pszText = new wchar_t[iDataLen + 1];
    pszText[iDataLen] = L'\0';
    unsigned short sEncodingType = 0;
    if (!GetTwoByteCharItem(iMessageID, &sEncodingType, pszText, iDataLen) || !NextItem(iMessageID))
    {
        delete[] pszText;
        return false;
    }
    *ppOut = pszText;
    return true;
}

template <typename Apply>
bool CLoggerSession::ReadEntries(int iMessageID, Apply apply)
{
    unsigned int nCount = 0;
    if (!ReadList(iMessageID, &nCount, -1))
        return false;
    for (unsigned int i = 0; i < nCount; ++i)
    {
        unsigned int nPair = 0;
        wchar_t* pszName = NULL;
        unsigned int aValues[kEnableStateValueCount];
        const bool bRead = ReadList(iMessageID, &nPair, 2) && ReadString(iMessageID, &pszName, -1);
        const std::unique_ptr<wchar_t[]> pName(pszName);
        // Entries read before this one keep their effect.
        if (!bRead || !ReadU4(iMessageID, aValues, kEnableStateValueCount))
            return false;
        apply(pName.get(), aValues);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Handlers

bool CLoggerSession::OnPrimaryMessage(int iMessageID, unsigned short sSessionID, unsigned short sStream,
                                      unsigned short sFunction, bool bWaitReply, unsigned int iSystemBytes)
{
    (void)sSessionID;
    (void)sStream;
    // The W-bit is not consulted: 53, 59 and 61 are always answered, 51 and
    // 55 never.
    (void)bWaitReply;
    CScopedLock lock(&dataLock);
    switch (sFunction)
    {
    case FUNCTION_STORE_SETTINGS:
        // Settings for loggers of these names created from now on.
        return ReadEntries(iMessageID, [this](const wchar_t* pszName, const unsigned int* pValues) {
            SetEnableState(pszName, pValues);
        });

    case FUNCTION_APPLY_SETTINGS:
        return ReadEntries(iMessageID, [this](const wchar_t* pszName, const unsigned int* pValues) {
            ApplyEnableState(pszName, pValues);
        });

    case FUNCTION_LOGGER_EXIST:
    case FUNCTION_REMOVE_SETTINGS:
    {
        unsigned int nCount = 0;
        if (!ReadList(iMessageID, &nCount, -1))
            return false;
        std::vector<bool> vecExist;
        for (unsigned int i = 0; i < nCount; ++i)
        {
            wchar_t* pszName = NULL;
            if (!ReadString(iMessageID, &pszName, -1))
                return false;
            std::wstring strName;
            {
                const std::unique_ptr<wchar_t[]> pName(pszName);
                strName = pName.get();
            }
            const bool bLive = HasLiveLogger(strName);
            if (sFunction == FUNCTION_LOGGER_EXIST)
            {
                vecExist.push_back(bLive);
            }
            else
            {
                // The settings of a name without a live logger are dropped.
                vecExist.push_back(!bLive);
                if (!bLive)
                    EraseStoredState(strName);
            }
        }
        const unsigned int iReplied = sFunction == FUNCTION_LOGGER_EXIST
                                          ? ReplyLoggerExist(vecExist, iSystemBytes)
                                          : ReplyEnableStateRemoved(vecExist, iSystemBytes);
        if (iReplied == 0)
            MessageNotSent();
        return true;
    }

    case FUNCTION_LOGGER_NAMES:
    {
        unsigned int nCount = 0;
        if (!ReadList(iMessageID, &nCount, 0))
            return false;
        if (ReplyLoggerNames(loggerNames, iSystemBytes) == 0)
            MessageNotSent();
        return true;
    }

    default:
        return false;
    }
}

bool CLoggerSession::OnSecondaryMessage(int iMessageID, unsigned short sSessionID, unsigned short sStream,
                                        unsigned short sFunction, bool bWaitReply, unsigned int iSystemBytes)
{
    (void)sSessionID;
    (void)sStream;
    (void)bWaitReply;
    if (sFunction != FUNCTION_REGISTRATION_REPLY)
        return false;
    CScopedLock lock(&dataLock);
    unsigned int nCount = 0;
    unsigned int aVersionInfo[kReplyVersionCount];
    if (!ReadList(iMessageID, &nCount, 2) || !ReadList(iMessageID, &nCount, 1) ||
        !ReadU4(iMessageID, aVersionInfo, kReplyVersionCount))
        return false;
    // Live loggers take the stored settings when they are next added. A
    // reply whose entries cannot all be stored (no memory) still came: the
    // registrant hears that it was refused here, which is no silence of the
    // server's, and the exception goes on to OnReceive.
    bool bRead = false;
    try
    {
        bRead = ReadEntries(iMessageID, [this](const wchar_t* pszName, const unsigned int* pValues) {
            SetEnableState(pszName, pValues);
        });
    }
    catch (...)
    {
        CScopedLock waitLock(replyWaiter.m_csLock);
        RegistrationWait* pWait = static_cast<RegistrationWait*>(replyWaiter.GetUserData(iSystemBytes));
        if (pWait != NULL)
        {
            pWait->bReplyRefused = true;
            replyWaiter.Signal(iSystemBytes);
        }
        throw;
    }
    if (!bRead)
        return false;
    replyWaiter.Signal(iSystemBytes);
    return true;
}

// ---------------------------------------------------------------------------
// Builders

unsigned int CLoggerSession::SendRegistration(const VS_FIXEDFILEINFO* pLibraryVersion,
                                              const VS_FIXEDFILEINFO* pExeVersion, unsigned int nDebuggerPresent,
                                              unsigned int nProcessId, const wchar_t* pszComputerName,
                                              const wchar_t* pszModulePath,
                                              const std::vector<LoggerEnableState>* pStates)
{
    const unsigned int iSystemBytes = GetNewSystemBytes();
    COutgoingMessage message(*this, FUNCTION_REGISTRATION, true, iSystemBytes);
    const unsigned int aVersions[kRegistrationVersionCount] = {
        pLibraryVersion->dwFileVersionMS, pLibraryVersion->dwFileVersionLS,
        pLibraryVersion->dwProductVersionMS, pLibraryVersion->dwProductVersionLS,
        pExeVersion->dwFileVersionMS, pExeVersion->dwFileVersionLS,
        pExeVersion->dwProductVersionMS, pExeVersion->dwProductVersionLS,
        nDebuggerPresent, nProcessId};
    message.List(4);
    message.U4(aVersions, kRegistrationVersionCount);
    message.Text(pszModulePath, TextLength(pszModulePath));
    message.Text(pszComputerName, TextLength(pszComputerName));
    message.List(static_cast<unsigned int>(pStates->size()));
    for (const LoggerEnableState& state : *pStates)
        message.Entry(state);
    return message.Send(iSystemBytes);
}

unsigned int CLoggerSession::SendLoggerAdded(const LoggerEnableState* pState)
{
    const unsigned int iSystemBytes = GetNewSystemBytes();
    COutgoingMessage message(*this, FUNCTION_LOGGER_ADDED, false, iSystemBytes);
    message.List(1);
    message.Entry(*pState);
    return message.Send(iSystemBytes);
}

unsigned int CLoggerSession::ReplyLoggerNames(const LoggerNameList& names, unsigned int iSystemBytes)
{
    COutgoingMessage message(*this, FUNCTION_LOGGER_NAMES_REPLY, false, iSystemBytes);
    message.List(static_cast<unsigned int>(names.size()));
    for (const LoggerNameList::value_type& name : names)
        message.Text(name.first);
    return message.Send(iSystemBytes);
}

unsigned int CLoggerSession::ReplyFlags(unsigned short sFunction, const std::vector<bool>& vecExist,
                                        unsigned int iSystemBytes)
{
    // One Boolean item per requested name, in request order, under a list
    // that counts them: L[n]{B[1] x n}, which is L[1]{B[1]} for one name and
    // L[0] for a request that named none.
    COutgoingMessage message(*this, sFunction, false, iSystemBytes);
    message.List(static_cast<unsigned int>(vecExist.size()));
    for (const bool bFlag : vecExist)
        message.Boolean(bFlag);
    return message.Send(iSystemBytes);
}

unsigned int CLoggerSession::ReplyLoggerExist(const std::vector<bool>& vecExist, unsigned int iSystemBytes)
{
    return ReplyFlags(FUNCTION_LOGGER_EXIST_REPLY, vecExist, iSystemBytes);
}

unsigned int CLoggerSession::ReplyEnableStateRemoved(const std::vector<bool>& vecExist, unsigned int iSystemBytes)
{
    return ReplyFlags(FUNCTION_REMOVE_SETTINGS_REPLY, vecExist, iSystemBytes);
}
}
