// The registry of the utility loggers' records and their output. The narrow
// and the wide output routine are one template over the character type.
#define Q_ASSERT_SOURCE "Source\\Utility\\qUtility"
#include "Utility/LoggerRegistry.h"

#include "Utility/DebugAssert.h"
#include "Utility/TextOutput.h"

#include <windows.h>

#include <conio.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

namespace qUtility
{
namespace
{
const uint32_t kTargetConsole = 0x01;
const uint32_t kTargetDebugger = 0x02;

const uint32_t kDisplayLevel = 0x01;
const uint32_t kDisplayDate = 0x02;
const uint32_t kDisplayTime = 0x04;
const uint32_t kDisplayMsgId = 0x08;
const uint32_t kDisplayFunction = 0x10;
const uint32_t kDisplayFile = 0x20;

// The prefix buffer and the bound of each of its pieces, in characters; the
// longest prefix is 41 characters.
const size_t kPrefixChars = 64;
const size_t kLevelPieceChars = 10;
const size_t kDatePieceChars = 30;
const size_t kTimePieceChars = 30;
const size_t kMsgIdPieceChars = 20;

bool SameName(const wchar_t* pszFirst, const wchar_t* pszSecond)
{
    return pszFirst != NULL && pszSecond != NULL && wcscmp(pszFirst, pszSecond) == 0;
}

#define Q_TEXT(text) Literal<TChar>(text, L##text)

// Only the five levels pass the loggers' filter; another value has no letter
// of its own.
char LevelLetter(int level)
{
    switch (level)
    {
    case UTILITY_LEVEL_DEBUG: return 'D';
    case UTILITY_LEVEL_INFO: return 'I';
    case UTILITY_LEVEL_WARNING: return 'W';
    case UTILITY_LEVEL_ERROR: return 'E';
    case UTILITY_LEVEL_FATAL: return 'F';
    default: return '?';
    }
}

// Appends one piece at the current end, bounded by its own count and by the
// room left.
template <typename TChar, typename... Args>
void AppendPiece(TChar* pszPrefix, size_t& nUsed, size_t nPieceChars, const TChar* pszFormat, Args... args)
{
    const size_t nRoom = kPrefixChars - nUsed;
    nUsed += FormatInto(pszPrefix + nUsed, nPieceChars < nRoom ? nPieceChars : nRoom, pszFormat, args...);
}

template <typename TChar>
void BuildPrefix(TChar* pszPrefix, const SYSTEMTIME& localTime, int level, uint32_t msgId, uint32_t displayOption)
{
    size_t nUsed = 0;
    pszPrefix[0] = 0;
    if (displayOption & kDisplayLevel)
        AppendPiece(pszPrefix, nUsed, kLevelPieceChars, Q_TEXT("[%c] "), static_cast<TChar>(LevelLetter(level)));
    if (displayOption & kDisplayDate)
        AppendPiece(pszPrefix, nUsed, kDatePieceChars, Q_TEXT("%02d-%02d-%02d "), localTime.wYear,
                    localTime.wMonth, localTime.wDay);
    if (displayOption & kDisplayTime)
        AppendPiece(pszPrefix, nUsed, kTimePieceChars, Q_TEXT("%02d:%02d:%02d:%03d "), localTime.wHour,
                    localTime.wMinute, localTime.wSecond, localTime.wMilliseconds);
    if (displayOption & kDisplayMsgId)
        AppendPiece(pszPrefix, nUsed, kMsgIdPieceChars, Q_TEXT("(%d) "), static_cast<int>(msgId));
}

template <typename TChar>
void OutputT(CLoggerRegistry& registry, CCriticalSection& csConsole, CCriticalSection& csDebuggerOutput,
             const UtilityLoggerEnableState* pState, int level, const TChar* file, const TChar* function,
             uint32_t line, const void* pData, uint32_t nDataLength, uint32_t msgId, const TChar* text)
{
    FILETIME recordTime;
    GetSystemTimeAsFileTime(&recordTime);

    // Each setting is read once: a logger of the same name may change it
    // meanwhile.
    const uint32_t loggingTarget = pState->loggingTarget;
    const uint32_t displayOption = pState->displayOption;
    const bool bConsole = (loggingTarget & kTargetConsole) != 0;
    const bool bDebugger = (loggingTarget & kTargetDebugger) != 0 && pState->debuggerPresent != 0;
    if (!bConsole && !bDebugger)
        return;

    FILETIME localFileTime;
    SYSTEMTIME localTime;
    FileTimeToLocalFileTime(&recordTime, &localFileTime);
    FileTimeToSystemTime(&localFileTime, &localTime);
    TChar szPrefix[kPrefixChars];
    BuildPrefix(szPrefix, localTime, level, msgId, displayOption);

    if (text == NULL)
        text = Q_TEXT("");
    const bool bFunction = (displayOption & kDisplayFunction) != 0 && function != NULL;
    const bool bFile = (displayOption & kDisplayFile) != 0 && file != NULL;
    const bool bDump = pData != NULL && nDataLength != 0;
    // A bare dump stands on its own rows, without an empty line before them.
    const bool bNewline = !(displayOption == 0 && text[0] == 0 && bDump);

    if (bConsole)
    {
        CScopedLock objLock(csConsole);
        if (szPrefix[0] != 0)
            ConsolePrint(Q_TEXT("%s'%s'"), szPrefix, text);
        else
            ConsolePrint(Q_TEXT("%s"), text);
        if (bFunction)
            ConsolePrint(Q_TEXT(" %s"), function);
        if (bFile)
            ConsolePrint(Q_TEXT(" %s(%u)"), file, line);
        if (bNewline)
            ConsolePrint(Q_TEXT("\n"));
        registry.DumpHex(pData, nDataLength, 1, 0);
    }

    if (bDebugger)
    {
        CScopedLock objLock(csDebuggerOutput);
        if (szPrefix[0] != 0)
        {
            DebuggerOutput(szPrefix);
            DebuggerOutput(Q_TEXT("'"));
            DebuggerOutput(text);
            DebuggerOutput(Q_TEXT("'"));
        }
        else
        {
            DebuggerOutput(text);
        }
        if (bFunction)
        {
            DebuggerOutput(Q_TEXT(" "));
            DebuggerOutput(function);
        }
        if (bFile)
        {
            TChar szLine[kPrefixChars];
            FormatInto(szLine, kPrefixChars, Q_TEXT("(%d)"), static_cast<int>(line));
            DebuggerOutput(Q_TEXT(" "));
            DebuggerOutput(file);
            DebuggerOutput(szLine);
        }
        if (bNewline)
            DebuggerOutput(Q_TEXT("\n"));
        registry.DumpHex(pData, nDataLength, 0, 1);
    }
}
}

CLoggerRegistry* CLoggerRegistry::GetInstance()
{
    // The runtime's guard lets one thread construct the registry and registers
    // its destructor to run at exit, after those of objects whose construction
    // completed later: every logger built after it. Callers then wait for the
    // ready marker, whatever the guard does.
    static CProcessStatic<CLoggerRegistry> s_registry;
    CLoggerRegistry* pRegistry = s_registry.Get();
    while (pRegistry->m_nReady.load(std::memory_order_acquire) == 0)
        Sleep(10);
    return pRegistry;
}

CLoggerRegistry::CLoggerRegistry()
    : m_bConnected(false), m_nReady(0)
{
    m_nReady.store(1, std::memory_order_release);
}

CLoggerRegistry::~CLoggerRegistry()
{
    // Records still here at exit: those the registry owns, and those of
    // loggers that are never destroyed.
    for (UtilityLoggerEnableState* pState : m_listLoggerEnableState)
        delete pState;
    m_listLoggerEnableState.clear();
}

void CLoggerRegistry::Register(UtilityLoggerEnableState* pState)
{
    CScopedLock objLock(m_csList);
    for (const UtilityLoggerEnableState* pOther : m_listLoggerEnableState)
    {
        if (SameName(pOther->loggerName, pState->loggerName))
        {
            pState->CopySettingsFrom(*pOther);
            break;
        }
    }
    m_listLoggerEnableState.push_back(pState);
}

void CLoggerRegistry::Unregister(UtilityLoggerEnableState* pState)
{
    CScopedLock objLock(m_csList);
    std::list<UtilityLoggerEnableState*>::iterator theIterList = m_listLoggerEnableState.begin();
    while (theIterList != m_listLoggerEnableState.end() && *theIterList != pState)
        ++theIterList;
    Q_ASSERT(theIterList != m_listLoggerEnableState.end());
    if (theIterList != m_listLoggerEnableState.end())
        m_listLoggerEnableState.erase(theIterList);
}

void CLoggerRegistry::Rename(UtilityLoggerEnableState* pState, UtilityLoggerEnableState& named)
{
    CScopedLock objLock(m_csList);
    std::list<UtilityLoggerEnableState*>::iterator theIterList = m_listLoggerEnableState.begin();
    while (theIterList != m_listLoggerEnableState.end() && *theIterList != pState)
        ++theIterList;
    Q_ASSERT(theIterList != m_listLoggerEnableState.end());
    for (const UtilityLoggerEnableState* pOther : m_listLoggerEnableState)
    {
        if (pOther != pState && SameName(pOther->loggerName, named.loggerName))
        {
            pState->CopySettingsFrom(*pOther);
            break;
        }
    }
    pState->SwapName(named);
    // To the end, as a new registration would go, without a new list node.
    if (theIterList != m_listLoggerEnableState.end())
        m_listLoggerEnableState.splice(m_listLoggerEnableState.end(), m_listLoggerEnableState, theIterList);
}

void CLoggerRegistry::UpdateLoggerEnableState(const UtilityLoggerEnableState* pState)
{
    CScopedLock objLock(m_csList);
    for (UtilityLoggerEnableState* pOther : m_listLoggerEnableState)
        if (pOther != pState && SameName(pOther->loggerName, pState->loggerName))
            pOther->CopySettingsFrom(*pState);
}

void CLoggerRegistry::AddOrUpdateLoggerEnableState(const wchar_t* pszName, const uint32_t* pSettings)
{
    if (pszName == NULL || pSettings == NULL)
        return;
    UtilityLoggerEnableState* pNew = new UtilityLoggerEnableState();
    pNew->AssignName(pszName);
    pNew->SetSettings(pSettings);
    for (UtilityLoggerEnableState* pOther : m_listLoggerEnableState)
        if (SameName(pOther->loggerName, pszName))
            pOther->CopySettingsFrom(*pNew);
    m_listLoggerEnableState.push_back(pNew);
}

CCriticalSection& CLoggerRegistry::ListLock()
{
    return m_csList;
}

bool CLoggerRegistry::IsConnected() const
{
    return m_bConnected;
}

void CLoggerRegistry::OutputA(const UtilityLoggerEnableState* pState, int level, const char* file,
                              const char* function, uint32_t line, const void* pData, uint32_t nDataLength,
                              bool flag, uint32_t msgId, const char* text)
{
    (void)flag;
    OutputT(*this, m_csConsole, m_csDebuggerOutput, pState, level, file, function, line, pData, nDataLength, msgId,
            text);
}

void CLoggerRegistry::OutputW(const UtilityLoggerEnableState* pState, int level, const wchar_t* file,
                              const wchar_t* function, uint32_t line, const void* pData, uint32_t nDataLength,
                              bool flag, uint32_t msgId, const wchar_t* text)
{
    (void)flag;
    OutputT(*this, m_csConsole, m_csDebuggerOutput, pState, level, file, function, line, pData, nDataLength, msgId,
            text);
}

void CLoggerRegistry::DumpHex(const void* pData, uint32_t nLength, int toConsole, int toDebugger)
{
    if (pData == NULL || nLength == 0)
        return;
    const unsigned char* pBytes = static_cast<const unsigned char*>(pData);
    char szRow[kDumpRowChars];
    // Counted by the bytes left, so that an offset near the top of the range
    // cannot wrap.
    for (uint32_t nOffset = 0, nLeft = nLength; nLeft != 0; nOffset += kDumpBytesPerRow)
    {
        const uint32_t nCount = nLeft < kDumpBytesPerRow ? nLeft : kDumpBytesPerRow;
        nLeft -= nCount;
        FormatDumpRow(szRow, nOffset, pBytes + nOffset, nCount);
        if (toConsole)
            _cprintf(" %s\n", szRow);
        // Asked at every row: a debugger may come or go during the dump.
        if (toDebugger && IsDebuggerPresent())
        {
            OutputDebugStringA(" ");
            OutputDebugStringA(szRow);
            OutputDebugStringA("\n");
        }
    }
}
}
