#include "Logger/LoggerSession.h"

#include "Utility/ProcessEnding.h"
#include "Utility/qUtility.h"

#define Q_ASSERT_SOURCE "Source\\Logger\\LoggerSession"
#include "Utility/DebugAssert.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace OstrelLog
{
namespace
{
const uint32_t kDefaultLevelMask = 0x3F;
const uint32_t kDefaultLoggingTarget = LOGGING_TARGET_DEBUGGER | LOGGING_TARGET_SERVER;
const uint32_t kDefaultDisplayOption = 0xDF;  // everything but DISPLAY_OPTION_PATH

// GetComputerNameW's buffer: the longest NetBIOS name and a terminator.
const DWORD kComputerNameChars = 16;
const wchar_t kVsHost[] = L".vshost";

wchar_t* NewCopy(const wchar_t* pszText)
{
    const size_t nLength = wcslen(pszText);
    wchar_t* pszCopy = new wchar_t[nLength + 1];
    wmemcpy(pszCopy, pszText, nLength + 1);
    return pszCopy;
}

}

LoggerEnableState::LoggerEnableState()
    : levelMask(kDefaultLevelMask), loggingTarget(kDefaultLoggingTarget), displayOption(kDefaultDisplayOption)
{
    std::fill(minMsgId, minMsgId + kLevelCount, 0u);
    std::fill(maxMsgId, maxMsgId + kLevelCount, 0xFFFFFFFFu);
}

void LoggerEnableState::GetValues(uint32_t* pValues) const
{
    pValues[0] = levelMask;
    pValues[1] = loggingTarget;
    pValues[2] = displayOption;
    std::copy(minMsgId, minMsgId + kLevelCount, pValues + 3);
    std::copy(maxMsgId, maxMsgId + kLevelCount, pValues + 3 + kLevelCount);
}

void LoggerEnableState::SetValues(const uint32_t* pValues)
{
    levelMask = pValues[0];
    loggingTarget = pValues[1];
    displayOption = pValues[2];
    std::copy(pValues + 3, pValues + 3 + kLevelCount, minMsgId);
    std::copy(pValues + 3 + kLevelCount, pValues + kEnableStateValueCount, maxMsgId);
}

void LoggerEnableState::CopyValuesFrom(const LoggerEnableState& other)
{
    uint32_t aValues[kEnableStateValueCount];
    other.GetValues(aValues);
    SetValues(aValues);
}

std::wstring ApplicationNameFromPath(const wchar_t* pszModulePath)
{
    std::wstring strName;
    if (pszModulePath == NULL || *pszModulePath == L'\0')
        return strName;
    const wchar_t* pszBackslash = wcsrchr(pszModulePath, L'\\');
    if (pszBackslash == NULL)
        return strName;
    const wchar_t* pszDot = wcsrchr(pszModulePath, L'.');
    if (pszDot != NULL && pszDot > pszBackslash)
        strName.assign(pszBackslash + 1, pszDot);
    else
        strName.assign(pszBackslash + 1);

    // A host started by the IDE's hosting process is named after the project.
    const size_t nVsHostLength = wcslen(kVsHost);
    if (strName.length() > nVsHostLength)
    {
        const size_t nAt = strName.rfind(kVsHost);
        if (nAt != std::wstring::npos)
            strName.erase(nAt);
    }
    return strName;
}

CLoggerSession* CLoggerSession::GetInstance()
{
    // Exactly one thread constructs the session; the runtime registers its
    // destructor to run at exit, after the loggers built later are gone (it
    // is left alone if the process is ending: a writer that ExitProcess ended
    // in the middle of a record held the protocol session's lock). The
    // thread-safe initialisation of the static already holds later callers
    // until the constructor returns; the readiness wait below is what callers
    // rely on, whatever the runtime's guard does.
    static qUtility::CProcessStatic<CLoggerSession> s_session;
    CLoggerSession* pSession = s_session.Get();
    while (pSession->processId.load(std::memory_order_acquire) == 0)
        Sleep(10);
    pSession->CompleteFirstRegistration();
    return pSession;
}

CLoggerSession::CLoggerSession()
    : debuggerPresent(0)
    , registered(false)
    , stopping(false)
    , firstConnectPending(false)
    , computerName(NULL)
    , modulePath(NULL)
    , processId(0)
    , connectEvent(NULL)
    , connectionThread(NULL)
    , connectionThreadOwed(false)
    , connectionThreadTried(0)
    , connectionGeneration(0)
    , openedGeneration(0)
    , rememberNewLoggers(false)
{
    ZeroMemory(&libraryVersion, sizeof(libraryVersion));
    ZeroMemory(&exeVersion, sizeof(exeVersion));

    // The first logger builds the session, and its constructor must give the
    // host a logger that writes nothing rather than an exception: a step that
    // cannot get its memory undoes what came before it, and the next logger
    // tries again. Only the connection steps start anything (a thread, a
    // connection, the first registration's hold), and they undo themselves
    // or cannot fail once they have started it.
    try
    {
        BuildIdentity();
        StartServerConnection();
    }
    catch (...)
    {
        firstConnectPending = false;
        firstRegistrationHold.Leave();
        StopServerConnection();
        ReleaseResources();
        throw;
    }

    processId.store(GetCurrentProcessId(), std::memory_order_release);
}

void CLoggerSession::BuildIdentity()
{
    debuggerPresent = IsDebuggerPresent();
    diagnosticLogger.ChangeLoggerName("OstrelLogLog_");
    diagnosticLogger.AddLoggingTarget(LOGGING_TARGET_CONSOLE);

    wchar_t szComputerName[kComputerNameChars] = L"";
    DWORD dwSize = kComputerNameChars;
    if (!GetComputerNameW(szComputerName, &dwSize))
        szComputerName[0] = L'\0';
    computerName = NewCopy(szComputerName);

    wchar_t szModulePath[MAX_PATH + 1] = L"";
    GetModuleFileNameW(GetModuleHandleW(NULL), szModulePath, MAX_PATH);
    szModulePath[MAX_PATH] = L'\0';  // a truncated path may come back without a terminator
    modulePath = NewCopy(szModulePath);

    applicationName = ApplicationNameFromPath(modulePath);

    // The library's own version is fixed, not read from its resource.
    libraryVersion.dwFileVersionMS = 0x01000000;
    libraryVersion.dwFileVersionLS = 0;
    libraryVersion.dwProductVersionMS = 0x01000000;
    libraryVersion.dwProductVersionLS = 0;

    // An executable without version information keeps an all-zero record.
    GetFileVersion(modulePath, &exeVersion);
}

CLoggerSession::~CLoggerSession()
{
    StopServerConnection();
    ReleaseResources();
}

void CLoggerSession::ReleaseResources()
{
    delete[] computerName;
    computerName = NULL;
    delete[] modulePath;
    modulePath = NULL;

    if (connectEvent != NULL)
    {
        CloseHandle(connectEvent);
        connectEvent = NULL;
    }

    liveNameIndex.clear();
    loggerNames.clear();
    storedStateIndex.clear();
    enableStates.clear();
    liveStateIndex.clear();
    // The states in m_setLoggerStrategy belong to their loggers.
}

void CLoggerSession::AddLogger(LoggerEnableState* pState)
{
    qUtility::CScopedLock objLock(dataLock);
    const bool bNewInSet = m_setLoggerStrategy.insert(pState).second;
    const LoggerEnableState* pNewEntry = NULL;
    try
    {
        pNewEntry = LinkName(pState, *pState);
    }
    catch (...)
    {
        if (bNewInSet)
            m_setLoggerStrategy.erase(pState);
        throw;
    }
    // Settings known for the name win over the logger's own.
    const LoggerEnableState* pStored = FindStoredState(pState->loggerName);
    if (pStored != NULL && pStored != pNewEntry)
        pState->CopyValuesFrom(*pStored);
    AnnounceNewEntry(pNewEntry);
}

void CLoggerSession::RemoveLogger(LoggerEnableState* pState)
{
    qUtility::CScopedLock objLock(dataLock);
    std::set<LoggerEnableState*>::iterator theIterLoggerStrategy = m_setLoggerStrategy.find(pState);
    Q_ASSERT(m_setLoggerStrategy.end() != theIterLoggerStrategy);
    if (theIterLoggerStrategy != m_setLoggerStrategy.end())
        m_setLoggerStrategy.erase(theIterLoggerStrategy);
    // The name is the one the logger was added under: a logger is renamed
    // only between its removal and its next addition, or by ReplaceLogger.
    UnlinkName(pState, pState->loggerName);
    // The settings stored under the name stay, and the server hears nothing.
}

void CLoggerSession::ReplaceLogger(LoggerEnableState* pState, const LoggerEnableState& replacement)
{
    qUtility::CScopedLock objLock(dataLock);
    // Whatever can fail comes first, while the logger is still what it was:
    // the copy (replacement may be the logger's own state), then its entry
    // under the new name beside the old one. Nothing after that can fail.
    LoggerEnableState incoming(replacement);
    const bool bRenamed = incoming.loggerName != pState->loggerName;
    const LoggerEnableState* pNewEntry = bRenamed ? LinkName(pState, incoming) : NULL;
    if (bRenamed)
        UnlinkName(pState, pState->loggerName);
    pState->loggerName.swap(incoming.loggerName);
    pState->CopyValuesFrom(incoming);
    const LoggerEnableState* pStored = FindStoredState(pState->loggerName);
    if (pStored != NULL && pStored != pNewEntry)
        pState->CopyValuesFrom(*pStored);
    AnnounceNewEntry(pNewEntry);
}

const LoggerEnableState* CLoggerSession::LinkName(LoggerEnableState* pState, const LoggerEnableState& incoming)
{
    // Each insertion that may throw is undone, in reverse order, when a later
    // one throws; the count, which cannot fail, changes last.
    const std::wstring& strName = incoming.loggerName;
    LiveStateIndex::iterator theIterStates = liveStateIndex.find(strName);
    const bool bNewStates = theIterStates == liveStateIndex.end();
    if (bNewStates)
        theIterStates = liveStateIndex.emplace(strName, std::set<LoggerEnableState*>()).first;
    bool bInsertedState = false;
    bool bNewName = false;
    bool bNewEntry = false;
    LiveNameIndex::iterator theIterName = liveNameIndex.find(strName);
    StoredStateIndex::iterator theIterStored = storedStateIndex.end();
    try
    {
        bInsertedState = theIterStates->second.insert(pState).second;
        if (theIterName == liveNameIndex.end())
        {
            loggerNames.push_back(std::make_pair(strName, 0));
            bNewName = true;
            theIterName = liveNameIndex.emplace(strName, std::prev(loggerNames.end())).first;
        }
        if (storedStateIndex.find(strName) == storedStateIndex.end())
        {
            enableStates.push_back(incoming);
            bNewEntry = true;
            theIterStored = storedStateIndex.emplace(strName, std::prev(enableStates.end())).first;
            // One added after a registration's snapshot but before its reply
            // is announced when the reply comes.
            if (!registered && rememberNewLoggers)
                unannouncedLoggers.push_back(strName);
        }
    }
    catch (...)
    {
        if (theIterStored != storedStateIndex.end())
            storedStateIndex.erase(theIterStored);
        if (bNewEntry)
            enableStates.pop_back();
        if (bNewName)
        {
            if (theIterName != liveNameIndex.end())
                liveNameIndex.erase(theIterName);
            loggerNames.pop_back();
        }
        if (bInsertedState)
            theIterStates->second.erase(pState);
        if (bNewStates && theIterStates->second.empty())
            liveStateIndex.erase(theIterStates);
        throw;
    }
    ++theIterName->second->second;
    return theIterStored != storedStateIndex.end() ? &*theIterStored->second : NULL;
}

void CLoggerSession::UnlinkName(LoggerEnableState* pState, const std::wstring& strName)
{
    LiveStateIndex::iterator theIterStates = liveStateIndex.find(strName);
    if (theIterStates != liveStateIndex.end())
    {
        theIterStates->second.erase(pState);
        if (theIterStates->second.empty())
            liveStateIndex.erase(theIterStates);
    }

    const LiveNameIndex::iterator theIterName = liveNameIndex.find(strName);
    const LoggerNameList::iterator theIterWLEnd = loggerNames.end();
    const LoggerNameList::iterator theIterWL =
        theIterName != liveNameIndex.end() ? theIterName->second : theIterWLEnd;
    Q_ASSERT(theIterWL != theIterWLEnd);
    if (theIterWL != theIterWLEnd && --theIterWL->second <= 0)
    {
        loggerNames.erase(theIterWL);
        liveNameIndex.erase(theIterName);
    }
}

void CLoggerSession::AnnounceNewEntry(const LoggerEnableState* pStored)
{
    // The only way the log server learns of a logger created after the
    // registration. The logger is in the registry by now, whatever the
    // announcement does. It is never refused for a slow server (the queued
    // bound refuses records only); one that cannot be sent for want of
    // memory makes the connection anew, and the next registration carries
    // the entry.
    if (pStored == NULL || !registered)
        return;
    bool bSent = false;
    try
    {
        bSent = SendLoggerAdded(pStored) != 0;
    }
    catch (...)
    {
    }
    if (!bSent)
        MessageNotSent();
}

void CLoggerSession::MessageNotSent()
{
    // A session that is not open (closed meanwhile) has nothing to end.
    EndActiveConnection();
}

void CLoggerSession::UpdateEnableState(const LoggerEnableState* pState)
{
    qUtility::CScopedLock objLock(dataLock);
    LoggerEnableState* pStored = FindStoredState(pState->loggerName);
    if (pStored != NULL)
        pStored->CopyValuesFrom(*pState);
}

void CLoggerSession::SetEnableState(const wchar_t* pszName, const uint32_t* pValues)
{
    const std::wstring strName(pszName);
    LoggerEnableState* pStored = FindStoredState(strName);
    if (pStored == NULL)
    {
        // The entry is whole before it is stored, and stored in both places
        // or in neither.
        LoggerEnableState entry;
        entry.loggerName = strName;
        enableStates.push_back(entry);
        try
        {
            storedStateIndex.emplace(strName, std::prev(enableStates.end()));
        }
        catch (...)
        {
            enableStates.pop_back();
            throw;
        }
        pStored = &enableStates.back();
    }
    pStored->SetValues(pValues);
}

LoggerEnableState* CLoggerSession::FindStoredState(const std::wstring& strName)
{
    const StoredStateIndex::iterator theIter = storedStateIndex.find(strName);
    return theIter != storedStateIndex.end() ? &*theIter->second : NULL;
}

bool CLoggerSession::HasLiveLogger(const std::wstring& strName) const
{
    return liveNameIndex.find(strName) != liveNameIndex.end();
}

void CLoggerSession::EraseStoredState(const std::wstring& strName)
{
    const StoredStateIndex::iterator theIter = storedStateIndex.find(strName);
    if (theIter == storedStateIndex.end())
        return;
    enableStates.erase(theIter->second);
    storedStateIndex.erase(theIter);
}

void CLoggerSession::ApplyEnableState(const std::wstring& strName, const uint32_t* pValues)
{
    LoggerEnableState* pStored = FindStoredState(strName);
    if (pStored != NULL)
        pStored->SetValues(pValues);
    const LiveStateIndex::iterator theIterStates = liveStateIndex.find(strName);
    if (theIterStates == liveStateIndex.end())
        return;
    for (LoggerEnableState* pState : theIterStates->second)
        pState->SetValues(pValues);
}

bool CLoggerSession::AnyTargetPossible(const LoggerEnableState* pState)
{
    const uint32_t loggingTarget = pState->loggingTarget;
    if ((loggingTarget & LOGGING_TARGET_SERVER) != 0 && connectionThreadOwed.load(std::memory_order_relaxed))
        RetryConnectionThread();
    if (loggingTarget & LOGGING_TARGET_EVENT_LOG)
        return true;
    if ((loggingTarget & LOGGING_TARGET_CONSOLE) && GetStdHandle(STD_OUTPUT_HANDLE) != NULL)
        return true;
    if ((loggingTarget & LOGGING_TARGET_DEBUGGER) && debuggerPresent != 0)
        return true;
    return registered && (loggingTarget & LOGGING_TARGET_SERVER) != 0;
}

BOOL CLoggerSession::GetFileVersion(const wchar_t* pszPath, VS_FIXEDFILEINFO* pInfo)
{
    DWORD dwHandle = 0;
    const DWORD dwSize = GetFileVersionInfoSizeW(pszPath, &dwHandle);
    if (dwSize == 0)
        return FALSE;
    std::vector<BYTE> vecData(dwSize);
    if (!GetFileVersionInfoW(pszPath, dwHandle, dwSize, vecData.data()))
        return FALSE;
    void* pbuf = NULL;
    UINT uLen = 0;
    if (!VerQueryValueW(vecData.data(), L"\\", &pbuf, &uLen) || pbuf == NULL || uLen < sizeof(VS_FIXEDFILEINFO))
        return FALSE;
    memcpy(pInfo, pbuf, sizeof(VS_FIXEDFILEINFO));
    return TRUE;
}
}
