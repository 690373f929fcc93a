// The process-wide logger session behind every COLog: the identity of the
// process, the output locks, the registry of enable states, the record
// routine that writes a record to its local targets and to the log server,
// and the connection to the log server, with which it speaks stream 101 as an
// HSMS protocol session.
#pragma once

// Winsock 2 comes before windows.h.
#include "HSMS/qHSMS.h"
#include "Logger/OstrelLog.h"
#include "Utility/UtilityLogger.h"
#include "Utility/WaitEventTable.h"
#include "Utility/qUtility.h"

#include <windows.h>

#include <atomic>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
// that is none of the six levels. Inline: the filter check asks it on every
// call, and the compiler turns the switch into a range check and a table.
inline int LevelIndex(int level)
{
    switch (level)
    {
    case LOG_LEVEL_TRACE: return 0;
    case LOG_LEVEL_DEBUG: return 1;
    case LOG_LEVEL_INFO: return 2;
    case LOG_LEVEL_WARNING: return 3;
    case LOG_LEVEL_ERROR: return 4;
    case LOG_LEVEL_FATAL: return 5;
    default: return -1;
    }
}

// Where one record goes, decided once per record before anything of it is
// built, from one read of the logger's targets word.
struct RecordTargets
{
    // The targets word as read for this record.
    uint32_t loggingTarget;
    // Standard output, when the console target is set and standard output is
    // a console at this record; NULL otherwise.
    HANDLE consoleOutput;
    // Whether any target writes the record.
    bool writes;
    // The thread's last-error value as the host left it, read before
    // anything of the record ran: the record's last-error field, and what
    // the host reads again once the record routine returns.
    DWORD hostLastError;
};

// The application name of an executable path: the file name after the last
// backslash, without its extension, with a ".vshost" ending cut off.
std::wstring ApplicationNameFromPath(const wchar_t* pszModulePath);

// The names of the live loggers and how many loggers bear each.
typedef std::list<std::pair<std::wstring, int32_t> > LoggerNameList;

class CLoggerSession final : public qHSMS::CProtocolSession
{
public:
    // Builds the session on first use and returns it once it is ready; the
    // thread that built it registers with the log server first when the
    // constructor found one.
    static CLoggerSession* GetInstance();

    // Finds the log server and, when one answers the connection attempt,
    // leaves the first registration to CompleteFirstRegistration; without
    // one, starts the connection thread (with automatic connection on).
    // Should anything of it not be had (no memory), the exception leaves
    // with nothing left behind: no thread, no connection, no lock held.
    CLoggerSession();
    // Ends the connection thread, then closes the connection.
    ~CLoggerSession();
    CLoggerSession(const CLoggerSession&) = delete;
    CLoggerSession& operator=(const CLoggerSession&) = delete;

    // Registry of live loggers and of the settings known per name. AddLogger
    // is all or nothing: should an insertion fail (no memory), the exception
    // leaves with the lists, the set and the indexes as they were.
    void AddLogger(LoggerEnableState* pState);
    void RemoveLogger(LoggerEnableState* pState);
    // Gives a live logger another name and settings (a COLog assigned or
    // renamed), as RemoveLogger and AddLogger would one after the other, but
    // all or nothing: should it fail, the logger stays as it was, registered
    // under its old name. replacement may be *pState itself.
    void ReplaceLogger(LoggerEnableState* pState, const LoggerEnableState& replacement);
    void UpdateEnableState(const LoggerEnableState* pState);
    // The caller holds dataLock.
    void SetEnableState(const wchar_t* pszName, const uint32_t* pValues);
    // The settings stored under the name and whether a live logger bears it;
    // lookups by name, not scans. The caller holds dataLock.
    LoggerEnableState* FindStoredState(const std::wstring& strName);
    bool HasLiveLogger(const std::wstring& strName) const;
    // Erases the settings stored under the name, if any. The caller holds
    // dataLock.
    void EraseStoredState(const std::wstring& strName);
    // Gives the 15 values to the stored settings of the name, if any, and to
    // every live logger of the name. The caller holds dataLock.
    void ApplyEnableState(const std::wstring& strName, const uint32_t* pValues);

    // Reads a file's fixed version information; 1 on success, 0 on failure.
    static BOOL GetFileVersion(const wchar_t* pszPath, VS_FIXEDFILEINFO* pInfo);

    // The targets' half of COLog::IsLoggingPossible, for a record that passed
    // the logger's filters: whether any of its targets could take it now.
    // Out of line, so that the filters' "no" needs no stack frame. Like
    // DecideTargets, it starts a connection thread that is owed.
    bool AnyTargetPossible(const LoggerEnableState* pState);

    // Where a record of this logger goes: the server target while the
    // session is open in active mode (the record builder drops the record
    // otherwise), the event log, the console target while standard output is
    // a console, the debugger target while a debugger was present at session
    // creation. The writers ask this before they format a record, skip the
    // record routine when nothing writes it, and hand the decision to the
    // routine, so that standard output is checked once per record. Reads the
    // logger's settings without a lock, like the record routine. For a
    // logger with the log-server target, a connection thread that could not
    // be started earlier is started now (see connectionThreadOwed).
    RecordTargets DecideTargets(const LoggerEnableState* pState);

    // The record routines: write one record to every local target whose bit
    // is set, and return its time (UTC). With a decision, the targets are
    // those it names; without one, the routine decides for itself.
    FILETIME OutputLogA(const LoggerEnableState* pState, int level, const char* file, const char* function,
                        uint32_t line, const char* data, uint32_t dataLength, bool screen, uint32_t msgID,
                        const char* text, const void* stack);
    FILETIME OutputLogW(const LoggerEnableState* pState, int level, const wchar_t* file, const wchar_t* function,
                        uint32_t line, const char* data, uint32_t dataLength, bool screen, uint32_t msgID,
                        const wchar_t* text, const void* stack);
    FILETIME OutputLogA(const LoggerEnableState* pState, const RecordTargets& targets, int level, const char* file,
                        const char* function, uint32_t line, const char* data, uint32_t dataLength, bool screen,
                        uint32_t msgID, const char* text, const void* stack);
    FILETIME OutputLogW(const LoggerEnableState* pState, const RecordTargets& targets, int level,
                        const wchar_t* file, const wchar_t* function, uint32_t line, const char* data,
                        uint32_t dataLength, bool screen, uint32_t msgID, const wchar_t* text, const void* stack);
    // The hex dump of a record's data, as narrow text.
    void DumpData(const char* data, uint32_t length, bool toConsole, bool toDebugger);
    // The whole screen as a BMP file image compressed with zlib (level 1),
    // in a new[] buffer that the caller frees with delete[]; every buffer of
    // the capture comes from operator new, which in the DLL is the library's
    // own heap. False, with *ppImage NULL, when any step fails.
    bool CaptureScreen(char** ppImage, unsigned int* pnLength);

    // The first registration, run by GetInstance after the readiness wait:
    // the thread that built the session registers while every other caller
    // waits until it is over. Throws nothing: a registration that fails on
    // this side (no memory for the message or for the reply) closes the
    // connection and leaves it to the connection thread.
    void CompleteFirstRegistration();

    // Stream 101 with the log server. The handlers run on the connection's
    // worker thread and hold dataLock; each returns true when the message
    // was read through and any reply was built.
    bool OnPrimaryMessage(int iMessageID, unsigned short sSessionID, unsigned short sStream,
                          unsigned short sFunction, bool bWaitReply, unsigned int iSystemBytes);
    bool OnSecondaryMessage(int iMessageID, unsigned short sSessionID, unsigned short sStream,
                            unsigned short sFunction, bool bWaitReply, unsigned int iSystemBytes);
    // The messages the library sends; each returns the system bytes it used,
    // or 0 when the message could not be built or sent (the store could not
    // get the memory, or the session is not open). The message is deleted
    // from the store whatever happened, an exception passing included.
    unsigned int SendRegistration(const VS_FIXEDFILEINFO* pLibraryVersion, const VS_FIXEDFILEINFO* pExeVersion,
                                  unsigned int nDebuggerPresent, unsigned int nProcessId,
                                  const wchar_t* pszComputerName, const wchar_t* pszModulePath,
                                  const std::vector<LoggerEnableState>* pStates);
    unsigned int SendLoggerAdded(const LoggerEnableState* pState);
    unsigned int ReplyLoggerExist(const std::vector<bool>& vecExist, unsigned int iSystemBytes);
    unsigned int ReplyLoggerNames(const LoggerNameList& names, unsigned int iSystemBytes);
    unsigned int ReplyEnableStateRemoved(const std::vector<bool>& vecExist, unsigned int iSystemBytes);
    // Item readers at the message's cursor; expected -1 takes any count.
    // Each moves past the item on success only.
    bool ReadList(int iMessageID, unsigned int* pnCount, int expected);
#if defined(OSTREL_DEBUG)
    bool ReadBoolean(int iMessageID, bool* pOut, int expected);
#endif
    // A new[] array of the characters and a terminator, which the caller
    // frees; NULL on failure.
    bool ReadString(int iMessageID, wchar_t** ppOut, int expected);
    // pOut holds at least `expected` elements.
    bool ReadU4(int iMessageID, unsigned int* pOut, int expected);

    // The connection thread: retries every reconnectInterval seconds until
    // the process is registered or the thread is told to stop.
    static DWORD WINAPI ConnectionThread(LPVOID pParam);

    uint32_t debuggerPresent;
    qUtility::CCriticalSection consoleLock;
    qUtility::CCriticalSection debuggerOutputLock;
    // True while the log server has accepted this process's registration.
    std::atomic<bool> registered;
    // Set by the destructor: from then on the connection slots do nothing.
    std::atomic<bool> stopping;
    // From a successful first connection attempt in the constructor until
    // the first registration is over.
    std::atomic<bool> firstConnectPending;
    wchar_t* computerName;
    wchar_t* modulePath;
    std::wstring applicationName;
    // Zero until construction is complete; stored last, with release ordering.
    std::atomic<uint32_t> processId;
    VS_FIXEDFILEINFO libraryVersion;
    VS_FIXEDFILEINFO exeVersion;
    qUtility::CCriticalSection dataLock;
    // Held by the thread that builds the session from its successful first
    // connection attempt to the end of the first registration, through
    // firstRegistrationHold.
    qUtility::CCriticalSection firstRegistrationLock;
    // The session's own utility logger, "OstrelLogLog_", which also writes
    // to the console. Nothing writes through it.
    qUtility::CLogger diagnosticLogger;
    std::list<LoggerEnableState> enableStates;
    LoggerNameList loggerNames;
    std::set<LoggerEnableState*> m_setLoggerStrategy;
    // Manual reset: set by OnConnect for a new connection, and to wake a
    // connection thread that is told to stop.
    HANDLE connectEvent;
    // The registration reply wakes the registering thread through it.
    qUtility::CWaitEventTable replyWaiter;
    // The latest connection thread, or NULL. Under dataLock.
    HANDLE connectionThread;
    // Set when a connection thread was to start and could not (no memory
    // for its start, no thread to be had), cleared when one starts: the
    // process would otherwise never connect again. Every record and every
    // filter question with the log-server target looks at it, and one of
    // them tries again, at most once a second (connectionThreadTried, a
    // GetTickCount reading).
    std::atomic<bool> connectionThreadOwed;
    std::atomic<uint32_t> connectionThreadTried;

protected:
    void OnConnect(int nSockID) override;
    void OnClose(int nSockID) override;
    void OnReceive(int nSockID, char* pData, unsigned int nLength) override;
    void OnTimer(bool bFinal) override;
    void OnError(int nSockID, char* pData, unsigned int nLength, const char* format, ...) override;

private:
    struct ThreadStart;
    // How a registration went: the server's reply taken, no reply within
    // the time, or a failure on this side (the message could not be built
    // or sent, or the worker could not take the reply).
    enum RegistrationResult
    {
        REGISTRATION_ANSWERED,
        REGISTRATION_UNANSWERED,
        REGISTRATION_FAILED
    };
    // What the registering thread lends the reply's handler through the wait
    // table while it waits: the handler marks a reply it could not take.
    struct RegistrationWait
    {
        bool bReplyRefused;
    };

    // The connection steps of the constructor and of the destructor.
    void StartServerConnection();
    void StopServerConnection();

    // Reads the 15 values of one entry after another, each applied by
    // apply(name, values) as soon as it is read; true when all were read.
    template <typename Apply>
    bool ReadEntries(int iMessageID, Apply apply);
    // The reply of functions 54 and 62: one Boolean item per flag.
    unsigned int ReplyFlags(unsigned short sFunction, const std::vector<bool>& vecExist, unsigned int iSystemBytes);

    // Where the log server is: the port found through the named objects of
    // a local server, or the configured address and port. False when there
    // is nothing to try.
    static bool FindServer(std::string* pstrAddress, int* pnPort);
    // Rewrites serverAddress to "127.0.0.1" when the configured address is
    // one of this machine's own IPv4 addresses.
    static void CheckOwnAddress(const std::string& strConfigured);
    // Starts a connection thread of the current generation that first waits
    // for the previous thread to end. The caller holds dataLock (or is the
    // constructor).
    void StartConnectionThread();
    void RunConnectionThread(uint32_t nGeneration, HANDLE hPrevious);
    // True when the connection attempt of this generation is to stop.
    bool IsStopRequested(uint32_t nGeneration) const;
    // Open and Close for the owner of the generation: nothing (false) once
    // a newer generation owns the connection.
    bool OpenIfCurrent(uint32_t nGeneration, const std::string& strAddress, int nPort);
    void CloseIfCurrent(uint32_t nGeneration);
    // Closes the connection while the latest one opened is this generation's,
    // current or not (unless stopping).
    void CloseIfOpenedBy(uint32_t nGeneration);
    // Takes the snapshot of entries that a registration carries (none for
    // NULL) and, for the current generation, starts remembering the loggers
    // added after it.
    void BeginRegistration(uint32_t nGeneration, std::vector<LoggerEnableState>* pSnapshot);
    // Sends S101F1 with the given entries and waits for its reply.
    RegistrationResult Register(const std::vector<LoggerEnableState>& vecStates, DWORD dwTimeoutMilliseconds);
    // One attempt of a connection thread: find the server, connect,
    // register. True when the thread's work is over (registered, or told to
    // stop); false to try again after the interval.
    bool AttemptConnection(uint32_t nGeneration);
    // Ends the registration: when answered, sets `registered` and announces
    // the loggers added since the snapshot, unless the generation was
    // superseded meanwhile. True when registered.
    bool FinishRegistration(uint32_t nGeneration, bool bAnswered);

    // The registry steps of AddLogger, RemoveLogger and ReplaceLogger, under
    // dataLock. LinkName enters a live logger under incoming's name: in the
    // name's live states and count and, for a name without stored settings,
    // a stored entry with incoming's values (remembered for announcement
    // while a registration waits). All or nothing; it returns the stored
    // entry it made, for the caller to announce, or NULL. UnlinkName takes
    // the logger out from under a name and cannot fail.
    const LoggerEnableState* LinkName(LoggerEnableState* pState, const LoggerEnableState& incoming);
    void UnlinkName(LoggerEnableState* pState, const std::wstring& strName);
    // Tells the server of a stored entry made while registered.
    void AnnounceNewEntry(const LoggerEnableState* pStored);
    // A message of ours that the server was to get (an announcement, the
    // reply to a question) could not be built or sent, for want of memory:
    // rather than leave the server without it, the connection is ended and
    // made again, and the next registration carries every logger entry (the
    // server asks its question again over the new connection). Waits for
    // nothing: callable on the worker and under dataLock.
    void MessageNotSent();
    // Starts the connection thread that connectionThreadOwed says is owed,
    // unless one was tried within the last second.
    void RetryConnectionThread();
    // The constructor's first steps: who and what the process is. Then what
    // the constructor made, released by the destructor and by a constructor
    // that cannot be completed.
    void BuildIdentity();
    void ReleaseResources();

    // Indexes of the registry by name, kept with the lists and the set under
    // dataLock: where a name's settings stand in enableStates, where its
    // count stands in loggerNames, and the live loggers that bear it (the
    // states of m_setLoggerStrategy grouped by name). A name is compared
    // exactly, as the lists compare it.
    typedef std::unordered_map<std::wstring, std::list<LoggerEnableState>::iterator> StoredStateIndex;
    typedef std::unordered_map<std::wstring, LoggerNameList::iterator> LiveNameIndex;
    typedef std::unordered_map<std::wstring, std::set<LoggerEnableState*> > LiveStateIndex;
    StoredStateIndex storedStateIndex;
    LiveNameIndex liveNameIndex;
    LiveStateIndex liveStateIndex;

    // Serialises Open and Close of the protocol session between the thread
    // that builds the session, the connection threads and the destructor.
    // Never taken by the connection's worker thread, and never taken while
    // holding dataLock.
    qUtility::CCriticalSection connectionLock;
    // Each lost connection and the destructor start a new generation; the
    // connection thread (or first registration) of an older one stops and
    // leaves the connection to the newer. Changed under dataLock.
    std::atomic<uint32_t> connectionGeneration;
    // The generation whose attempt opened the connection last. Under
    // connectionLock.
    uint32_t openedGeneration;
    // While a registration of the current generation is under way: the
    // names that AddLogger stored after its snapshot, to be announced once
    // it is answered. Under dataLock.
    bool rememberNewLoggers;
    std::vector<std::wstring> unannouncedLoggers;
    // The building thread's hold of firstRegistrationLock, from a successful
    // first connection attempt until CompleteFirstRegistration ends it.
    // Declared after the lock, so that it is left before the lock goes.
    qUtility::CLockHold firstRegistrationHold;
};
}
