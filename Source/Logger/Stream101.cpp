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
#include <new>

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

unsigned int TextLength(const wchar_t* pszText)
{
    return static_cast<unsigned int>(wcslen(pszText));
}
}

void CLoggerSession::OnReceive(int nSockID, char* pData, unsigned int nLength)
{
    int iMessageID = 0;
    bool bHandled = false;
    // This runs on the connection's worker thread, which no exception may
    // leave. The parse itself refuses a frame it has no memory for; a handler
    // that cannot get memory for what the message asks (texts, names, the
    // reply) gives up the message as invalid data, like a parse that failed.
    try
    {
        if (!ParseMessage(pData, nLength, &iMessageID))
        {
            SetErrorCode(qHSMS::HSMS_ERROR_INVALID_DATA);
            OnError(nSockID, pData, nLength, kTextInvalidData, nLength);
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
    wchar_t* pszText = new (std::nothrow) wchar_t[iDataLen + 1];
    if (pszText == NULL)
        return false;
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
        if (!ReadList(iMessageID, &nPair, 2) || !ReadString(iMessageID, &pszName, -1) ||
            !ReadU4(iMessageID, aValues, kEnableStateValueCount))
        {
            // Entries read before this one keep their effect.
            delete[] pszName;
            return false;
        }
        apply(pszName, aValues);
        delete[] pszName;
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
            const bool bLive = HasLiveLogger(pszName);
            if (sFunction == FUNCTION_LOGGER_EXIST)
            {
                vecExist.push_back(bLive);
            }
            else
            {
                // The settings of a name without a live logger are dropped.
                vecExist.push_back(!bLive);
                if (!bLive)
                    EraseStoredState(pszName);
            }
            delete[] pszName;
        }
        if (sFunction == FUNCTION_LOGGER_EXIST)
            ReplyLoggerExist(vecExist, iSystemBytes);
        else
            ReplyEnableStateRemoved(vecExist, iSystemBytes);
        return true;
    }

    case FUNCTION_LOGGER_NAMES:
    {
        unsigned int nCount = 0;
        if (!ReadList(iMessageID, &nCount, 0))
            return false;
        ReplyLoggerNames(loggerNames, iSystemBytes);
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
    // Live loggers take the stored settings when they are next added.
    if (!ReadEntries(iMessageID, [this](const wchar_t* pszName, const unsigned int* pValues) {
            SetEnableState(pszName, pValues);
        }))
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
    const int iMessageID = CreateDataMessage(0, kStream, FUNCTION_REGISTRATION, true, iSystemBytes);
    const unsigned int aVersions[kRegistrationVersionCount] = {
        pLibraryVersion->dwFileVersionMS, pLibraryVersion->dwFileVersionLS,
        pLibraryVersion->dwProductVersionMS, pLibraryVersion->dwProductVersionLS,
        pExeVersion->dwFileVersionMS, pExeVersion->dwFileVersionLS,
        pExeVersion->dwProductVersionMS, pExeVersion->dwProductVersionLS,
        nDebuggerPresent, nProcessId};
    AddListItem(iMessageID, 4);
    AddU4Item(iMessageID, aVersions, kRegistrationVersionCount);
    AddTwoByteCharItem(iMessageID, kEncodingType, pszModulePath, TextLength(pszModulePath));
    AddTwoByteCharItem(iMessageID, kEncodingType, pszComputerName, TextLength(pszComputerName));
    AddListItem(iMessageID, static_cast<unsigned int>(pStates->size()));
    for (const LoggerEnableState& state : *pStates)
    {
        unsigned int aValues[kEnableStateValueCount];
        state.GetValues(aValues);
        AddListItem(iMessageID, 2);
        AddTwoByteCharItem(iMessageID, kEncodingType, state.loggerName.c_str(),
                           static_cast<unsigned int>(state.loggerName.length()));
        AddU4Item(iMessageID, aValues, kEnableStateValueCount);
    }
    SendMessage(0, iMessageID);
    DeleteMessage(iMessageID);
    return iSystemBytes;
}

unsigned int CLoggerSession::SendLoggerAdded(const LoggerEnableState* pState)
{
    const unsigned int iSystemBytes = GetNewSystemBytes();
    const int iMessageID = CreateDataMessage(0, kStream, FUNCTION_LOGGER_ADDED, false, iSystemBytes);
    unsigned int aValues[kEnableStateValueCount];
    pState->GetValues(aValues);
    AddListItem(iMessageID, 1);
    AddListItem(iMessageID, 2);
    AddTwoByteCharItem(iMessageID, kEncodingType, pState->loggerName.c_str(),
                       static_cast<unsigned int>(pState->loggerName.length()));
    AddU4Item(iMessageID, aValues, kEnableStateValueCount);
    SendMessage(0, iMessageID);
    DeleteMessage(iMessageID);
    return iSystemBytes;
}

unsigned int CLoggerSession::ReplyLoggerNames(const LoggerNameList& names, unsigned int iSystemBytes)
{
    const int iMessageID = CreateDataMessage(0, kStream, FUNCTION_LOGGER_NAMES_REPLY, false, iSystemBytes);
    AddListItem(iMessageID, static_cast<unsigned int>(names.size()));
    for (const LoggerNameList::value_type& name : names)
        AddTwoByteCharItem(iMessageID, kEncodingType, name.first.c_str(),
                           static_cast<unsigned int>(name.first.length()));
    SendMessage(0, iMessageID);
    DeleteMessage(iMessageID);
    return iSystemBytes;
}

unsigned int CLoggerSession::ReplyFlags(unsigned short sFunction, const std::vector<bool>& vecExist,
                                        unsigned int iSystemBytes)
{
    // One Boolean item per requested name, in request order, under a list
    // that counts them: L[n]{B[1] x n}, which is L[1]{B[1]} for one name and
    // L[0] for a request that named none.
    const int iMessageID = CreateDataMessage(0, kStream, sFunction, false, iSystemBytes);
    AddListItem(iMessageID, static_cast<unsigned int>(vecExist.size()));
    for (const bool bFlag : vecExist)
        AddBooleanItem(iMessageID, &bFlag, 1);
    SendMessage(0, iMessageID);
    DeleteMessage(iMessageID);
    return iSystemBytes;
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
