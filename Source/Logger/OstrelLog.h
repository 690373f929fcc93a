// OstrelLog: the public interface of the logging library. Hosts include this
// header and link one of the eight DLLs (x64 or x86, wide or narrow, debug or
// release); every variant exports the same names.
#pragma once

#include <stdint.h>
#include <wchar.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(OSTRELLOG_EXPORTS)
#define OSTRELLOG_API __declspec(dllexport)
#elif defined(OSTRELLOG_STATIC)
#define OSTRELLOG_API
#else
#define OSTRELLOG_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Process-wide settings. Set them before the first logger exists; they are
// read without a lock.

// The log server's address and port; ignored when the address is NULL or
// empty or the port is 0. Default "127.0.0.1", 5000.
OSTRELLOG_API void SetOLogServerAddressA(const char* pszAddress, unsigned short nPort);
OSTRELLOG_API void SetOLogServerAddressW(const wchar_t* pszAddress, unsigned short nPort);
// Whether a lost or missing log-server connection is retried, and how many
// seconds apart. Default on, 10 seconds.
OSTRELLOG_API void SetOLogAutoConnection(bool bEnable, uint32_t nSeconds);
// How many bytes of a record's data the console and debugger hex dump show:
// default 128, at most 10240.
OSTRELLOG_API void SetDisplayingDumpDataBytes(uint32_t nBytes);
OSTRELLOG_API uint32_t GetDisplayingDumpDataBytes(void);

#ifdef __cplusplus
}

namespace OstrelLog
{
// The level of a record, one bit each; filters are masks over these values.
enum OLogLevel
{
    LOG_LEVEL_TRACE = 1,
    LOG_LEVEL_DEBUG = 2,
    LOG_LEVEL_INFO = 4,
    LOG_LEVEL_WARNING = 8,
    LOG_LEVEL_ERROR = 16,
    LOG_LEVEL_FATAL = 32
};

// Where a logger's records go.
enum LoggingTarget
{
    LOGGING_TARGET_CONSOLE = 1,
    LOGGING_TARGET_DEBUGGER = 2,   // only when a debugger was attached as the first logger was created
    LOGGING_TARGET_EVENT_LOG = 4,  // event source "OstrelLog", event id 1
    LOGGING_TARGET_SERVER = 8
};

// What the console and debugger text shows besides the message.
enum DisplayOption
{
    DISPLAY_OPTION_LEVEL = 0x01,      // "[W] "
    DISPLAY_OPTION_DATE = 0x02,       // local date, month/day/year
    DISPLAY_OPTION_TIME = 0x04,       // local time with milliseconds
    DISPLAY_OPTION_MSGID = 0x08,      // "(id) "
    DISPLAY_OPTION_FUNCTION = 0x10,   // the function name after the message
    DISPLAY_OPTION_PATH = 0x20,       // the directory of the source file, with the line
    DISPLAY_OPTION_FILE_NAME = 0x40,  // the source file's name, with the line (both bits: the whole path)
    DISPLAY_OPTION_COLOR = 0x80       // console colours for warning, error and fatal
};

// One call-stack entry of a record. The Stack writers take the address of a
// std::vector<StackInformation_> (or NULL); host and library must be built
// with the same C++ runtime for that vector to cross the boundary.
struct StackInformation_
{
    const wchar_t* pFirstText;
    uint32_t nNumber;
    const wchar_t* pSecondText;
};

struct COLogImpl;

// One named logger of the host. Loggers of one name share their settings,
// which the log server may change at any time. The writers do not filter: ask
// IsLoggingPossible first to skip the formatting of a disabled record.
class OSTRELLOG_API COLog
{
public:
    // Named after the host executable (its file name without extension).
    COLog();
    // A NULL or empty name names the logger after the host executable.
    explicit COLog(const char* pszName);
    explicit COLog(const wchar_t* pszName);
    COLog(const COLog& other);
    COLog& operator=(const COLog& other);
    ~COLog();

    // Record writers: level, message identifier, function, source path, line,
    // optional dump bytes, optional call-stack list, then a printf-style format
    // (Microsoft runtime semantics: %s is a string of the format's own width).
    // A NULL format writes nothing.
    void LogA(OLogLevel level, uint32_t msgID, const char* function, const char* file, uint32_t line,
              const char* format, ...);
    void LogDumpA(OLogLevel level, uint32_t msgID, const char* function, const char* file, uint32_t line,
                  uint32_t dataLength, const char* data, const char* format, ...);
    void LogScreenA(OLogLevel level, uint32_t msgID, const char* function, const char* file, uint32_t line,
                    const char* format, ...);
    void LogDumpScreenA(OLogLevel level, uint32_t msgID, const char* function, const char* file, uint32_t line,
                        uint32_t dataLength, const char* data, const char* format, ...);

    void LogW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
              const wchar_t* format, ...);
    void LogDumpW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                  uint32_t dataLength, const char* data, const wchar_t* format, ...);
    void LogScreenW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                    const wchar_t* format, ...);
    void LogDumpScreenW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file,
                        uint32_t line, uint32_t dataLength, const char* data, const wchar_t* format, ...);

    // Wide function and file with either a wide or a narrow format; a narrow
    // message is converted with the ANSI code page.
    void Log(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
             const wchar_t* format, ...);
    void Log(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
             const char* format, ...);
    void LogDump(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                 uint32_t dataLength, const char* data, const wchar_t* format, ...);
    void LogDump(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                 uint32_t dataLength, const char* data, const char* format, ...);
    void LogScreen(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                   const wchar_t* format, ...);
    void LogScreen(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                   const char* format, ...);
    void LogDumpScreen(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file,
                       uint32_t line, uint32_t dataLength, const char* data, const wchar_t* format, ...);
    void LogDumpScreen(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file,
                       uint32_t line, uint32_t dataLength, const char* data, const char* format, ...);

    // The Stack writers return the record's time, a UTC FILETIME as one
    // 64-bit value (0 when format is NULL).
    uint64_t LogStackW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file,
                       uint32_t line, const void* stack, const wchar_t* format, ...);
    uint64_t LogDumpStackW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file,
                           uint32_t line, uint32_t dataLength, const char* data, const void* stack,
                           const wchar_t* format, ...);
    uint64_t LogScreenStackW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file,
                             uint32_t line, const void* stack, const wchar_t* format, ...);
    uint64_t LogDumpScreenStackW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file,
                                 uint32_t line, uint32_t dataLength, const char* data, const void* stack,
                                 const wchar_t* format, ...);

    // Filters and settings. While the library is registered with the log
    // server, the server owns targets and display options and the two setters
    // are ignored.
    bool IsLoggingPossible(OLogLevel level, uint32_t msgID);
    uint32_t GetLoggingPossibleLevel();
    // For a value that is none of the six levels both outputs keep their values.
    void GetLoggingPossibleMsgID(OLogLevel level, uint32_t& minMsgID, uint32_t& maxMsgID);
    void SetLoggingTarget(uint32_t target);  // keeps the low 4 bits
    uint32_t GetLoggingTarget();
    void SetDisplayOption(uint32_t option);  // keeps the low 8 bits
    uint32_t GetDisplayOption();
    // NULL keeps the name, an empty name gives "Unnamed". The logger takes the
    // settings already known for the new name.
    void ChangeLoggerName(const char* name);
    void ChangeLoggerName(const wchar_t* name);

    // The locks that records hold while they write to the console and to the
    // debugger output; hold one to keep the host's own output whole. Hold at
    // most one of the two at a time, and while holding it write only records
    // whose targets need no other output lock: a thread that holds the console
    // lock and writes to the debugger, while another holds the debugger lock
    // and writes to the console, waits for ever.
    void AcquireConsoleLock();
    void ReleaseConsoleLock();
    void AcquireDebuggerOutputWindowLock();
    void ReleaseDebuggerOutputWindowLock();

    // Shows a failed assertion in a message box with Abort, Retry and Ignore:
    // the condition, the formatted message (a narrow one converted with the
    // ANSI code page) and "at  function  file(line)". The calling thread waits
    // for the answer. Abort ends the process with exit code 0xFFFFFFFF. Retry
    // breaks into the debugger attached at that moment and goes on once it
    // resumes; without one it calls DebugActiveProcess for its own process,
    // which the system refuses, and then ends the process like Abort; so does a
    // debugger that passes the breakpoint back. Ignore returns. A NULL format
    // shows nothing; a NULL condition, function or file shows as empty text.
    // No record is written.
    void AssertionMessageBox(const wchar_t* condition, const wchar_t* function, const wchar_t* file, uint32_t line,
                             const wchar_t* format, ...);
    void AssertionMessageBox(const wchar_t* condition, const wchar_t* function, const wchar_t* file, uint32_t line,
                             const char* format, ...);

    // Two process-wide loggers, both named after the host executable.
    static COLog* GetGlobalLogInstance();
    static COLog* GetGlobalDebugInstance();

private:
    COLogImpl* m_pImpl_;
};

// Raises a breakpoint for the debugger. True once a debugger has taken it and
// let the program go on; false when it came back to the program unhandled (no
// debugger, or one that passed it on).
OSTRELLOG_API bool BreakIntoDebugger();
}
#endif
