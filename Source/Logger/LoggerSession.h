// The process-wide logger session behind every COLog: the identity of the
// process, the output locks, the registry of enable states, and the record
// routine that writes a record to its local targets.
#pragma once

#include "Logger/OstrelLog.h"
#include "Utility/qUtility.h"

#include <windows.h>

#include <atomic>
#include <list>
#include <set>
#include <string>
#include <utility>

namespace OstrelLog
{
// The number of settings values a logger carries after its name.
const int kEnableStateValueCount = 15;
// The number of levels, which index the per-level message-identifier ranges.
const int kLevelCount = 6;

// One logger's settings: its name and 15 values, always copied as one block in
// the order levelMask, loggingTarget, displayOption, minMsgId[6], maxMsgId[6].
struct LoggerEnableState
{
    LoggerEnableState();

    std::wstring loggerName;
    uint32_t levelMask;
    uint32_t loggingTarget;
    uint32_t displayOption;
    uint32_t minMsgId[kLevelCount];
    uint32_t maxMsgId[kLevelCount];

    // The 15 values in their order, to and from an array, and between records.
    void GetValues(uint32_t* pValues) const;
    void SetValues(const uint32_t* pValues);
    void CopyValuesFrom(const LoggerEnableState& other);
};

// The place of a level in level order (trace 0 ... fatal 5), or -1 for a value
// that is none of the six levels.
int LevelIndex(int level);

// The application name of an executable path: the file name after the last
// backslash, without its extension, with a ".vshost" ending cut off.
std::wstring ApplicationNameFromPath(const wchar_t* pszModulePath);

class CLoggerSession
{
public:
    // Builds the session on first use and returns it once it is ready.
    static CLoggerSession* GetInstance();

    CLoggerSession();
    ~CLoggerSession();
    CLoggerSession(const CLoggerSession&) = delete;
    CLoggerSession& operator=(const CLoggerSession&) = delete;

    // Registry of live loggers and of the settings known per name.
    void AddLogger(LoggerEnableState* pState);
    void RemoveLogger(LoggerEnableState* pState);
    void UpdateEnableState(const LoggerEnableState* pState);
    // The caller holds dataLock.
    void SetEnableState(const wchar_t* pszName, const uint32_t* pValues);

    // Reads a file's fixed version information; 1 on success, 0 on failure.
    static BOOL GetFileVersion(const wchar_t* pszPath, VS_FIXEDFILEINFO* pInfo);

    // The record routines: write one record to every local target whose bit
    // is set, and return its time (UTC).
    FILETIME OutputLogA(const LoggerEnableState* pState, int level, const char* file, const char* function,
                        uint32_t line, const char* data, uint32_t dataLength, bool screen, uint32_t msgID,
                        const char* text, const void* stack);
    FILETIME OutputLogW(const LoggerEnableState* pState, int level, const wchar_t* file, const wchar_t* function,
                        uint32_t line, const char* data, uint32_t dataLength, bool screen, uint32_t msgID,
                        const wchar_t* text, const void* stack);
    // The hex dump of a record's data, as narrow text.
    void DumpData(const char* data, uint32_t length, bool toConsole, bool toDebugger);

    uint32_t debuggerPresent;
    qUtility::CCriticalSection consoleLock;
    qUtility::CCriticalSection debuggerOutputLock;
    // True while the log server has accepted this process's registration.
    // Nothing sets it before the log-server connection exists.
    std::atomic<bool> registered;
    // [log-server connection] the flags `stopping` and `firstConnectPending` go here.
    wchar_t* computerName;
    wchar_t* modulePath;
    std::wstring applicationName;
    // Zero until construction is complete; stored last, with release ordering.
    std::atomic<uint32_t> processId;
    VS_FIXEDFILEINFO libraryVersion;
    VS_FIXEDFILEINFO exeVersion;
    qUtility::CCriticalSection dataLock;
    // [log-server connection] `firstRegistrationLock` goes here.
    std::list<LoggerEnableState> enableStates;
    std::list<std::pair<std::wstring, int32_t> > loggerNames;
    std::set<LoggerEnableState*> m_setLoggerStrategy;
    // [log-server connection] the connect event, the reply wait table and the
    // connection thread's handle go here.
};
}
