// The utility library's own small logger: named loggers whose settings live in
// the process-wide registry (Utility/LoggerRegistry.h), shared by every logger
// of the same name, and which write formatted text to the console and the
// debugger output. It is separate from the exported logger: its levels are its
// own, and only the bit values of the logging targets and display options are
// the same.
#pragma once

#include <stdint.h>

namespace qUtility
{
// The five levels, one bit each. A level's place in this order (its index)
// selects its message-identifier range.
enum UtilityLogLevel
{
    UTILITY_LEVEL_DEBUG = 1,
    UTILITY_LEVEL_INFO = 2,
    UTILITY_LEVEL_WARNING = 4,
    UTILITY_LEVEL_ERROR = 8,
    UTILITY_LEVEL_FATAL = 16,
};

const int kUtilityLevelCount = 5;
// The shared settings of a record: levelMask, loggingTarget, displayOption,
// the five lowest and then the five highest message identifiers.
const int kUtilitySettingCount = 13;

// One logger's settings record: its name, whether a debugger was attached when
// the record was made, and the shared settings. The record owns its name.
struct UtilityLoggerEnableState
{
    // The defaults, no name, and the debugger state of this moment.
    UtilityLoggerEnableState();
    ~UtilityLoggerEnableState();
    UtilityLoggerEnableState(const UtilityLoggerEnableState&) = delete;
    UtilityLoggerEnableState& operator=(const UtilityLoggerEnableState&) = delete;

    // Takes a copy of the given name (null: no name) and frees the old one;
    // should the copy not be had, the old name stays.
    void AssignName(const wchar_t* pszName);
    // Trades names with the other record; cannot fail.
    void SwapName(UtilityLoggerEnableState& other);
    // Copies the shared settings, never the name or debuggerPresent.
    void CopySettingsFrom(const UtilityLoggerEnableState& other);
    // Takes the shared settings from an array of kUtilitySettingCount values.
    void SetSettings(const uint32_t* pSettings);

    wchar_t* loggerName;
    // Never refreshed and never shared.
    uint32_t debuggerPresent;
    uint32_t levelMask;
    uint32_t loggingTarget;
    uint32_t displayOption;
    uint32_t minMsgId[kUtilityLevelCount];
    uint32_t maxMsgId[kUtilityLevelCount];
};

class CLoggerImpl;

// A named utility logger. Its record is in the registry from the end of
// construction to the start of destruction; loggers may be built, renamed and
// destroyed on any thread. The filters and the logging calls read the settings
// without a lock: each is one 32-bit word.
class CLogger
{
public:
    // A null or empty name gives "Unnamed". A narrow name is converted with
    // the ANSI code page. A new logger adopts the settings of the first logger
    // of its name, or keeps the defaults. One that cannot get its memory
    // throws with nothing of it registered.
    CLogger();
    explicit CLogger(const char* pszName);
    explicit CLogger(const wchar_t* pszName);
    // Takes the other's name, and the settings of the first logger of that
    // name (which may be the other one).
    CLogger(const CLogger& other);
    // Takes the other's name but keeps its own settings.
    CLogger& operator=(const CLogger& other);
    ~CLogger();

    // Moves the logger to the end of the registry under the new name, where it
    // adopts the settings of the first logger of that name, or keeps its own.
    // A null name changes nothing; an empty one gives "Unnamed". A name that
    // cannot be had (no memory) throws, and the logger stays as it was.
    void ChangeLoggerName(const char* pszName);
    void ChangeLoggerName(const wchar_t* pszName);

    // Each sets or clears exactly one bit (targets 1, 2, 4, 8; display options
    // 1 to 32); any other value changes nothing. Then the settings are copied
    // to every logger of the same name.
    void AddLoggingTarget(int target);
    void RemoveLoggingTarget(int target);
    void AddDisplayOption(unsigned int option);
    void RemoveDisplayOption(unsigned int option);

    // Whether a record of the level and identifier would be written: the
    // level is enabled, the identifier lies in the level's range (bounds
    // included), and a target can take it. False for any other level value.
    bool IsLoggingPossible(int level, uint32_t msgId) const;
    bool IsDebugLoggingPossible(uint32_t msgId) const;
    bool IsInfoLoggingPossible(uint32_t msgId) const;
    bool IsWarningLoggingPossible(uint32_t msgId) const;
    bool IsErrorLoggingPossible(uint32_t msgId) const;
    bool IsFatalLoggingPossible(uint32_t msgId) const;

    // Formats the message and writes it, when the filter lets it through, to
    // the console and the debugger output with an optional hex dump of pData.
    // A format that the runtime would reject is written as it stands. The flag
    // has no effect.
    void LogA(int level, uint32_t msgId, bool flag, const char* function, const char* file, uint32_t line,
              const void* pData, uint32_t nDataLength, const char* format, ...);
    void LogW(int level, uint32_t msgId, bool flag, const wchar_t* function, const wchar_t* file, uint32_t line,
              const void* pData, uint32_t nDataLength, const wchar_t* format, ...);

private:
    bool IsLevelPossible(uint32_t levelBit, int index, uint32_t msgId) const;

    CLoggerImpl* m_pImpl;
};
}
