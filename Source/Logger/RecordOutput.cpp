// The record routine of the logger session: the event-log entry, the console
// text and the debugger text of one record, with its prefix and hex dump. The
// narrow and the wide routine are one template over the character type.
// Winsock 2 must come before anything that pulls in windows.h.
#include "HSMS/qHSMS.h"

#include "Logger/LoggerSession.h"
#include "Logger/ProcessSettings.h"

#include "Utility/TextOutput.h"
#include "Utility/qUtility.h"

#include <conio.h>
#include <stdio.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <type_traits>

namespace OstrelLog
{
namespace
{
const char kEventSourceName[] = "OstrelLog";
const wchar_t kEventSourceNameW[] = L"OstrelLog";
const DWORD kEventId = 1;

// Console colours of the levels that have one; the background is kept.
const WORD kColorWarning = 0x0E;
const WORD kColorError = 0x0D;
const WORD kColorFatal = 0x0C;

// The longest prefix is 43 characters.
const size_t kPrefixChars = 64;

using qUtility::ConsolePrint;
using qUtility::DebuggerOutput;
using qUtility::FormatDumpRow;
using qUtility::FormatInto;
using qUtility::kDumpBytesPerRow;
using qUtility::kDumpRowChars;
using qUtility::Literal;
#define OSTREL_TEXT(text) Literal<TChar>(text, L##text)

HANDLE RegisterSource(const char*)
{
    return RegisterEventSourceA(NULL, kEventSourceName);
}
HANDLE RegisterSource(const wchar_t*)
{
    return RegisterEventSourceW(NULL, kEventSourceNameW);
}
void ReportEntry(HANDLE hSource, WORD wType, const char* pszText, DWORD dwDataLength, const char* data)
{
    const char* apszStrings[1] = {pszText};
    ReportEventA(hSource, wType, 0, kEventId, NULL, 1, dwDataLength, apszStrings, const_cast<char*>(data));
}
void ReportEntry(HANDLE hSource, WORD wType, const wchar_t* pszText, DWORD dwDataLength, const char* data)
{
    const wchar_t* apszStrings[1] = {pszText};
    ReportEventW(hSource, wType, 0, kEventId, NULL, 1, dwDataLength, apszStrings, const_cast<char*>(data));
}
const char* FindLastBackslash(const char* pszPath)
{
    return strrchr(pszPath, '\\');
}
const wchar_t* FindLastBackslash(const wchar_t* pszPath)
{
    return wcsrchr(pszPath, L'\\');
}

// A level outside the six values has no letter of its own.
char LevelLetter(int level)
{
    switch (level)
    {
    case LOG_LEVEL_TRACE: return 'T';
    case LOG_LEVEL_DEBUG: return 'D';
    case LOG_LEVEL_INFO: return 'I';
    case LOG_LEVEL_WARNING: return 'W';
    case LOG_LEVEL_ERROR: return 'E';
    case LOG_LEVEL_FATAL: return 'F';
    default: return '?';
    }
}

WORD LevelColor(int level)
{
    switch (level)
    {
    case LOG_LEVEL_WARNING: return kColorWarning;
    case LOG_LEVEL_ERROR: return kColorError;
    case LOG_LEVEL_FATAL: return kColorFatal;
    default: return 0;
    }
}

// The event type follows from the level value by comparison, for any value.
WORD EventType(int level)
{
    if (level < LOG_LEVEL_WARNING)
        return EVENTLOG_INFORMATION_TYPE;
    if (level == LOG_LEVEL_WARNING)
        return EVENTLOG_WARNING_TYPE;
    return EVENTLOG_ERROR_TYPE;
}

bool IsConsole(HANDLE hOutput)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    return hOutput != NULL && hOutput != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(hOutput, &info) == 1;
}

// The part of the source path that the display options show, or false when
// they show none. The path is copied whole, so a path of any length is shown
// whole or split at its last backslash.
template <typename TChar>
bool SourceLocation(const TChar* file, uint32_t displayOption, std::basic_string<TChar>& strPiece)
{
    const bool bPath = (displayOption & DISPLAY_OPTION_PATH) != 0;
    const bool bFileName = (displayOption & DISPLAY_OPTION_FILE_NAME) != 0;
    if (file == NULL || (!bPath && !bFileName))
        return false;
    const TChar* pszBackslash = FindLastBackslash(file);
    if ((bPath && bFileName) || pszBackslash == NULL)
        strPiece.assign(file);
    else if (bPath)
        strPiece.assign(file, pszBackslash);
    else
        strPiece.assign(pszBackslash + 1);
    return true;
}

template <typename TChar>
void BuildPrefix(TChar* pszPrefix, const SYSTEMTIME& localTime, int level, uint32_t msgID, uint32_t displayOption)
{
    size_t nUsed = 0;
    pszPrefix[0] = 0;
    if (displayOption & DISPLAY_OPTION_LEVEL)
    {
        FormatInto(pszPrefix + nUsed, kPrefixChars - nUsed, OSTREL_TEXT("[%c] "),
                   static_cast<TChar>(LevelLetter(level)));
        nUsed += std::char_traits<TChar>::length(pszPrefix + nUsed);
    }
    if (displayOption & DISPLAY_OPTION_DATE)
    {
        FormatInto(pszPrefix + nUsed, kPrefixChars - nUsed, OSTREL_TEXT("%02d/%02d/%04d "), localTime.wMonth,
                   localTime.wDay, localTime.wYear);
        nUsed += std::char_traits<TChar>::length(pszPrefix + nUsed);
    }
    if (displayOption & DISPLAY_OPTION_TIME)
    {
        FormatInto(pszPrefix + nUsed, kPrefixChars - nUsed, OSTREL_TEXT("%02d:%02d:%02d:%03d "), localTime.wHour,
                   localTime.wMinute, localTime.wSecond, localTime.wMilliseconds);
        nUsed += std::char_traits<TChar>::length(pszPrefix + nUsed);
    }
    if (displayOption & DISPLAY_OPTION_MSGID)
        FormatInto(pszPrefix + nUsed, kPrefixChars - nUsed, OSTREL_TEXT("(%d) "), static_cast<int>(msgID));
}

template <typename TChar>
void WriteEventLog(int level, const TChar* text, const char* data, uint32_t dataLength)
{
    HANDLE hSource = RegisterSource(text);
    if (hSource == NULL)
        return;
    // Without bytes there is no raw data, whatever the length says.
    ReportEntry(hSource, EventType(level), text, data != NULL ? dataLength : 0, data);
    DeregisterEventSource(hSource);
}

// The record builder of the routine's width: S101F101 for narrow texts,
// S101F103 for wide ones.
void SendRecord(CLoggerSession& session, const FILETIME& recordTime, const LoggerEnableState* pState, int level,
                const char* file, const char* function, uint32_t line, const char* data, uint32_t dataLength,
                const char* image, unsigned int imageLength, uint32_t msgID, const char* text, const void* stack)
{
    session.ForcedLog(recordTime, pState->loggerName.c_str(), session.processId, session.debuggerPresent,
                      pState->levelMask, pState->loggingTarget, pState->displayOption, level, file, function, line,
                      data, dataLength, image, imageLength, msgID, text, stack);
}
void SendRecord(CLoggerSession& session, const FILETIME& recordTime, const LoggerEnableState* pState, int level,
                const wchar_t* file, const wchar_t* function, uint32_t line, const char* data,
                uint32_t dataLength, const char* image, unsigned int imageLength, uint32_t msgID,
                const wchar_t* text, const void* stack)
{
    session.ForcedLogW(recordTime, pState->loggerName.c_str(), session.processId, session.debuggerPresent,
                       pState->levelMask, pState->loggingTarget, pState->displayOption, level, file, function,
                       line, data, dataLength, image, imageLength, msgID, text, stack);
}

// The log-server branch: the record with its optional screen image goes to
// the record builder, which copies what it needs before it returns. It runs
// whether or not the session is connected; the builder drops a record that
// no connection can carry.
template <typename TChar>
void SendToServer(CLoggerSession& session, const FILETIME& recordTime, const LoggerEnableState* pState, int level,
                  const TChar* file, const TChar* function, uint32_t line, const char* data, uint32_t dataLength,
                  bool screen, uint32_t msgID, const TChar* text, const void* stack,
                  const qUtility::CLastErrorKeeper& hostError)
{
    char* pImage = NULL;
    unsigned int nImageLength = 0;
    // A failed capture still sends the record, without an image.
    if (screen && !session.CaptureScreen(&pImage, &nImageLength))
        nImageLength = 0;
    // The image is the capture's new[] buffer, freed whatever the record
    // does, an exception passing included.
    const std::unique_ptr<char[]> pImageOwner(pImage);
    // The builder takes the thread's last error as the record's: it must be
    // the host's, not what the capture or the target checks left behind.
    hostError.Restore();
    SendRecord(session, recordTime, pState, level, file, function, line, data, dataLength, pImage, nImageLength,
               msgID, text, stack);
}

}

template <typename TChar>
static void WriteRecord(CLoggerSession& session, const FILETIME& recordTime, const LoggerEnableState* pState,
                        const RecordTargets& targets, int level, const TChar* file, const TChar* function,
                        uint32_t line, const char* data, uint32_t dataLength, bool screen, uint32_t msgID,
                        const TChar* text, const void* stack, const qUtility::CLastErrorKeeper& hostError)
{
    // Settings are read without a lock: each is one 32-bit word. The targets
    // word was read once, for the decision.
    const uint32_t loggingTarget = targets.loggingTarget;
    const uint32_t displayOption = pState->displayOption;

    // The log server gets the record first, under the time the routine
    // returns.
    if (loggingTarget & LOGGING_TARGET_SERVER)
        SendToServer(session, recordTime, pState, level, file, function, line, data, dataLength, screen, msgID, text,
                     stack, hostError);

    if (loggingTarget & LOGGING_TARGET_EVENT_LOG)
        WriteEventLog(level, text, data, dataLength);

    // Both text targets were decided before anything of their text is built:
    // a console record with standard output redirected costs the console
    // check, made once for the decision, and nothing more.
    const HANDLE hOutput = targets.consoleOutput;
    const bool bConsole = hOutput != NULL;
    const bool bDebugger = (loggingTarget & LOGGING_TARGET_DEBUGGER) != 0 && session.debuggerPresent != 0;
    if (!bConsole && !bDebugger)
        return;

    FILETIME localFileTime;
    SYSTEMTIME localTime;
    FileTimeToLocalFileTime(&recordTime, &localFileTime);
    FileTimeToSystemTime(&localFileTime, &localTime);
    TChar szPrefix[kPrefixChars];
    BuildPrefix(szPrefix, localTime, level, msgID, displayOption);

    std::basic_string<TChar> strLocation;
    const bool bLocation = SourceLocation(file, displayOption, strLocation);
    const bool bFunction = (displayOption & DISPLAY_OPTION_FUNCTION) != 0 && function != NULL;

    if (bConsole)
    {
        qUtility::CScopedLock objLock(session.consoleLock);
        // The attribute is read under the lock, so that a host holding the
        // lock for its own colours is not undone.
        CONSOLE_SCREEN_BUFFER_INFO info;
        const bool bKnown = GetConsoleScreenBufferInfo(hOutput, &info) != 0;
        const WORD wColor = LevelColor(level);
        const bool bColored = bKnown && (displayOption & DISPLAY_OPTION_COLOR) != 0 && wColor != 0;
        if (bColored)
            SetConsoleTextAttribute(hOutput, (info.wAttributes & 0xF0) | wColor);
        if (szPrefix[0] != 0)
            ConsolePrint(OSTREL_TEXT("%s%s"), szPrefix, text);
        else
            ConsolePrint(OSTREL_TEXT("%s"), text);
        if (bFunction)
            ConsolePrint(OSTREL_TEXT(" %s"), function);
        if (bLocation)
            ConsolePrint(OSTREL_TEXT(" %s(%u)"), strLocation.c_str(), line);
        ConsolePrint(OSTREL_TEXT("\n"));
        session.DumpData(data, dataLength, true, false);
        if (bColored)
            SetConsoleTextAttribute(hOutput, info.wAttributes);
    }

    if (bDebugger)
    {
        qUtility::CScopedLock objLock(session.debuggerOutputLock);
        if (szPrefix[0] != 0)
            DebuggerOutput(szPrefix);
        DebuggerOutput(text);
        if (bFunction)
        {
            DebuggerOutput(OSTREL_TEXT(" "));
            DebuggerOutput(function);
        }
        if (bLocation)
        {
            TChar szLine[16];
            FormatInto(szLine, 16, OSTREL_TEXT("(%d)"), static_cast<int>(line));
            DebuggerOutput(OSTREL_TEXT(" "));
            DebuggerOutput(strLocation.c_str());
            DebuggerOutput(szLine);
        }
        DebuggerOutput(OSTREL_TEXT("\n"));
        session.DumpData(data, dataLength, false, true);
    }
}

// The record routine proper. A record whose memory cannot be had (its
// frame, its image, the text of its place) is not written, or not to the
// targets that came after the failure; nothing is thrown to the writer, and
// every lock a target took has been left by its guard.
template <typename TChar>
static FILETIME OutputLogT(CLoggerSession& session, const LoggerEnableState* pState, const RecordTargets& targets,
                           int level, const TChar* file, const TChar* function, uint32_t line, const char* data,
                           uint32_t dataLength, bool screen, uint32_t msgID, const TChar* text, const void* stack)
{
    // Whatever the targets' calls do to the thread's last error, the host
    // reads its own again once the routine returns.
    const qUtility::CLastErrorKeeper hostError(targets.hostLastError);
    FILETIME recordTime;
    GetSystemTimeAsFileTime(&recordTime);
    try
    {
        WriteRecord(session, recordTime, pState, targets, level, file, function, line, data, dataLength, screen,
                    msgID, text, stack, hostError);
    }
    catch (...)
    {
    }
    return recordTime;
}

// The stack list arrives as the address of the host's
// std::vector<OstrelLog::StackInformation_>, and the HSMS record builder reads
// it as a std::vector<qHSMS::StackInformation_>. The public header ships on its
// own and cannot name the HSMS type, so there are two declarations of one
// entry; the Logger is the one place that sees both, and the build stops here
// if they ever part: the vector's elements are only read right if the two
// types lay out the same members in the same places.
namespace
{
typedef OstrelLog::StackInformation_ HostStackEntry;
typedef qHSMS::StackInformation_ RecordStackEntry;
static_assert(std::is_standard_layout<HostStackEntry>::value && std::is_standard_layout<RecordStackEntry>::value,
              "stack entries must have standard layout for their offsets to mean anything");
static_assert(std::is_trivially_copyable<HostStackEntry>::value &&
                  std::is_trivially_copyable<RecordStackEntry>::value,
              "stack entries must be plain data");
static_assert(sizeof(HostStackEntry) == sizeof(RecordStackEntry), "stack entries differ in size");
static_assert(alignof(HostStackEntry) == alignof(RecordStackEntry), "stack entries differ in alignment");
#define OSTREL_SAME_STACK_MEMBER(member)                                                                      \
    static_assert(offsetof(HostStackEntry, member) == offsetof(RecordStackEntry, member),                     \
                  "stack entries place " #member " differently");                                             \
    static_assert(std::is_same<decltype(HostStackEntry::member), decltype(RecordStackEntry::member)>::value, \
                  "stack entries give " #member " different types")
OSTREL_SAME_STACK_MEMBER(pFirstText);
OSTREL_SAME_STACK_MEMBER(nNumber);
OSTREL_SAME_STACK_MEMBER(pSecondText);
#undef OSTREL_SAME_STACK_MEMBER
}

RecordTargets CLoggerSession::DecideTargets(const LoggerEnableState* pState)
{
    // The same decisions as the record routine and the record builder, on one
    // read of the targets word. Standard output is asked whenever the console
    // target is set: the routine needs the answer as much as the decision.
    RecordTargets targets;
    // First of all: the console check below may change it.
    targets.hostLastError = GetLastError();
    targets.loggingTarget = pState->loggingTarget;
    if ((targets.loggingTarget & LOGGING_TARGET_SERVER) != 0 && connectionThreadOwed.load(std::memory_order_relaxed))
        RetryConnectionThread();
    targets.consoleOutput = NULL;
    if ((targets.loggingTarget & LOGGING_TARGET_CONSOLE) != 0)
    {
        const HANDLE hOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        if (IsConsole(hOutput))
            targets.consoleOutput = hOutput;
    }
    targets.writes = ((targets.loggingTarget & LOGGING_TARGET_SERVER) != 0 && IsOpenInActiveMode()) ||
                     (targets.loggingTarget & LOGGING_TARGET_EVENT_LOG) != 0 ||
                     ((targets.loggingTarget & LOGGING_TARGET_DEBUGGER) != 0 && debuggerPresent != 0) ||
                     targets.consoleOutput != NULL;
    return targets;
}

FILETIME CLoggerSession::OutputLogA(const LoggerEnableState* pState, int level, const char* file,
                                    const char* function, uint32_t line, const char* data, uint32_t dataLength,
                                    bool screen, uint32_t msgID, const char* text, const void* stack)
{
    return OutputLogT(*this, pState, DecideTargets(pState), level, file, function, line, data, dataLength, screen,
                      msgID, text, stack);
}

FILETIME CLoggerSession::OutputLogW(const LoggerEnableState* pState, int level, const wchar_t* file,
                                    const wchar_t* function, uint32_t line, const char* data, uint32_t dataLength,
                                    bool screen, uint32_t msgID, const wchar_t* text, const void* stack)
{
    return OutputLogT(*this, pState, DecideTargets(pState), level, file, function, line, data, dataLength, screen,
                      msgID, text, stack);
}

FILETIME CLoggerSession::OutputLogA(const LoggerEnableState* pState, const RecordTargets& targets, int level,
                                    const char* file, const char* function, uint32_t line, const char* data,
                                    uint32_t dataLength, bool screen, uint32_t msgID, const char* text,
                                    const void* stack)
{
    return OutputLogT(*this, pState, targets, level, file, function, line, data, dataLength, screen, msgID, text,
                      stack);
}

FILETIME CLoggerSession::OutputLogW(const LoggerEnableState* pState, const RecordTargets& targets, int level,
                                    const wchar_t* file, const wchar_t* function, uint32_t line, const char* data,
                                    uint32_t dataLength, bool screen, uint32_t msgID, const wchar_t* text,
                                    const void* stack)
{
    return OutputLogT(*this, pState, targets, level, file, function, line, data, dataLength, screen, msgID, text,
                      stack);
}

void CLoggerSession::DumpData(const char* data, uint32_t length, bool toConsole, bool toDebugger)
{
    // One read of the setting: a host thread may change it meanwhile, and the
    // bound must be the one the row count uses.
    const uint32_t nLimit = *static_cast<const volatile uint32_t*>(&dumpDataBytes);
    const uint32_t nShown = length < nLimit ? length : nLimit;
    if (data == NULL || nShown == 0)
        return;
    toDebugger = toDebugger && debuggerPresent != 0;

    char szLength[16];
    _snprintf_s(szLength, sizeof(szLength), _TRUNCATE, "%u", length);
    if (toConsole)
        _cprintf(" Dump data Length : %s\n", szLength);
    if (toDebugger)
    {
        OutputDebugStringA(" Dump data Length : ");
        OutputDebugStringA(szLength);
        OutputDebugStringA("\n");
    }

    const unsigned char* pBytes = reinterpret_cast<const unsigned char*>(data);
    char szRow[kDumpRowChars];
    for (uint32_t nOffset = 0; nOffset < nShown; nOffset += kDumpBytesPerRow)
    {
        const size_t nCount = nShown - nOffset < kDumpBytesPerRow ? nShown - nOffset : kDumpBytesPerRow;
        FormatDumpRow(szRow, nOffset, pBytes + nOffset, nCount);
        if (toConsole)
            _cprintf(" %s\n", szRow);
        if (toDebugger)
        {
            OutputDebugStringA(" ");
            OutputDebugStringA(szRow);
            OutputDebugStringA("\n");
        }
    }
}
}
