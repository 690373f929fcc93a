#include "Logger/OstrelLog.h"

#include "Logger/LoggerSession.h"
#include "Logger/ProcessSettings.h"

#include "Utility/MessageFormat.h"
#include "Utility/ProcessEnding.h"

#include <windows.h>

#include <stdarg.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace OstrelLog
{
using qUtility::FormatRecordText;
using qUtility::FormatRecordTextAsWide;
using qUtility::WideFromAnsi;

// The implementation record of a COLog. A logger whose record could not be
// built (no memory for it, its name, its registration or the session) has
// none: m_pImpl_ is NULL, and every member copes with that.
struct COLogImpl
{
    COLogImpl() : session(CLoggerSession::GetInstance()) {}
    COLogImpl(const COLogImpl&) = delete;
    COLogImpl& operator=(const COLogImpl&) = delete;

    // Held in place, not behind a pointer of its own: the filter check reads
    // it on every call.
    LoggerEnableState state;
    CLoggerSession* session;
};

namespace
{
const wchar_t kUnnamedLogger[] = L"Unnamed";

uint64_t RecordTime(const FILETIME& recordTime)
{
    return (static_cast<uint64_t>(recordTime.dwHighDateTime) << 32) | recordTime.dwLowDateTime;
}

// The time of a record that no target writes: what the record routine would
// have returned for it. Only the writers that return the time ask for it.
uint64_t UnwrittenRecordTime()
{
    FILETIME recordTime;
    GetSystemTimeAsFileTime(&recordTime);
    return RecordTime(recordTime);
}

// A NULL or empty name gives the application name.
std::wstring LoggerName(const wchar_t* pszName, const CLoggerSession* pSession)
{
    if (pszName == NULL || *pszName == L'\0')
        return pSession->applicationName;
    return pszName;
}

// Runs the work of an exported member for the host. No exception leaves the
// library: a host of another module cannot even catch one (a 32-bit host
// has an unwinder of its own, and the process ends), and a logging call must
// not end its host. Work that cannot get its memory has no effect, or writes
// no record; the caller gets `failed`. The host's last error is kept either
// way.
template <typename Result, typename Work>
Result Guarded(Result failed, Work work) noexcept
{
    const qUtility::CLastErrorKeeper hostError;
    try
    {
        return work();
    }
    catch (...)
    {
        return failed;
    }
}

template <typename Work>
void Guarded(Work work) noexcept
{
    Guarded(0, [&] {
        work();
        return 0;
    });
}

// The writers' three roads to the record routine: narrow throughout, wide
// throughout, and a narrow message with wide function and file. Each decides
// the record's targets first and formats the text only for a record that some
// target writes; the decision goes on to the record routine, so what reaches
// any target is unchanged and standard output is checked once per record.
// The decision reads the thread's last error before anything else runs; the
// record carries that value, and the writer leaves it to the host as it was.
// A logger without a record writes nothing, and a record that cannot be had
// (no memory for its text or its frame) is not written.
void WriteA(COLogImpl* pImpl, OLogLevel level, uint32_t msgID, const char* function, const char* file,
            uint32_t line, uint32_t dataLength, const char* data, bool screen, const char* format, va_list args)
{
    if (format == NULL || pImpl == NULL)
        return;
    Guarded([&] {
        const RecordTargets targets = pImpl->session->DecideTargets(&pImpl->state);
        const qUtility::CLastErrorKeeper hostError(targets.hostLastError);
        if (!targets.writes)
            return;
        const std::string strText = FormatRecordText(format, args);
        pImpl->session->OutputLogA(&pImpl->state, targets, level, file, function, line, data, dataLength, screen,
                                   msgID, strText.c_str(), NULL);
    });
}

// returnsTime: the caller returns the record's time, which a record that no
// target writes (or none could write) still has; the other writers skip the
// clock for such a record.
uint64_t WriteW(COLogImpl* pImpl, OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file,
                uint32_t line, uint32_t dataLength, const char* data, bool screen, const void* stack,
                bool returnsTime, const wchar_t* format, va_list args)
{
    if (format == NULL)
        return 0;
    // A record's time is never 0: 0 stands for a record that was not written.
    const uint64_t nRecordTime =
        pImpl == NULL ? 0 : Guarded(static_cast<uint64_t>(0), [&]() -> uint64_t {
            const RecordTargets targets = pImpl->session->DecideTargets(&pImpl->state);
            const qUtility::CLastErrorKeeper hostError(targets.hostLastError);
            if (!targets.writes)
                return 0;
            const std::wstring strText = FormatRecordText(format, args);
            return RecordTime(pImpl->session->OutputLogW(&pImpl->state, targets, level, file, function, line,
                                                         data, dataLength, screen, msgID, strText.c_str(), stack));
        });
    if (nRecordTime == 0 && returnsTime)
        return UnwrittenRecordTime();
    return nRecordTime;
}

void WriteConverted(COLogImpl* pImpl, OLogLevel level, uint32_t msgID, const wchar_t* function,
                    const wchar_t* file, uint32_t line, uint32_t dataLength, const char* data, bool screen,
                    const char* format, va_list args)
{
    if (format == NULL || pImpl == NULL)
        return;
    Guarded([&] {
        const RecordTargets targets = pImpl->session->DecideTargets(&pImpl->state);
        const qUtility::CLastErrorKeeper hostError(targets.hostLastError);
        if (!targets.writes)
            return;
        const std::wstring strText = FormatRecordTextAsWide(format, args);
        pImpl->session->OutputLogW(&pImpl->state, targets, level, file, function, line, data, dataLength, screen,
                                   msgID, strText.c_str(), NULL);
    });
}

// A logger's record: the session (built by the first logger), the state
// that name(impl) gives it, and its entry in the session's registry. NULL
// when any of it cannot be had, for a logger that writes nothing; the
// registry then holds nothing of it (AddLogger is all or nothing), and the
// next logger tries the session again.
template <typename Name>
COLogImpl* NewImpl(Name name) noexcept
{
    return Guarded(static_cast<COLogImpl*>(NULL), [&] {
        std::unique_ptr<COLogImpl> pImpl(new COLogImpl());
        name(*pImpl);
        pImpl->session->AddLogger(&pImpl->state);
        return pImpl.release();
    });
}

// The process-wide loggers: built by exactly one caller and destroyed at
// exit, before the session, which their construction built first. Callers
// that arrive while one is built wait for its readiness marker, which is
// set once its constructor has returned, whether or not it could build its
// record. One whose record could not be built then gets it at a later call
// (GiveRecord), once memory is there.
struct GlobalLogger
{
    GlobalLogger() : ready(0), ppLateRecord(NULL) { ready.store(1, std::memory_order_release); }
    // A record built after the logger (GiveRecord) may have built the
    // session too, after the logger, and the runtime destroys its statics in
    // the reverse order: the session would be gone when the logger took its
    // record out of it. Such a record is left to the system, as everything
    // is at the process's end.
    ~GlobalLogger()
    {
        if (ppLateRecord != NULL)
            *ppLateRecord = NULL;
    }

    // Serialises the later builds of the record; taken only while there is
    // none.
    qUtility::CCriticalSection recordLock;
    COLog log;
    std::atomic<uint32_t> ready;
    // The logger's record pointer, once GiveRecord has set it.
    COLogImpl** ppLateRecord;
};

COLog* WaitUntilReady(GlobalLogger& global)
{
    while (global.ready.load(std::memory_order_acquire) == 0)
        Sleep(10);
    return &global.log;
}

// Builds the record of a process-wide logger that has none; record(log) is
// the logger's record pointer. Many threads share the logger: one builds
// the record under the logger's lock and publishes it whole (release), so
// that a thread that finds it (acquire, or the plain reads of the members,
// which on these processors see a pointer written whole or not at all)
// finds it built. Until then the logger answers as one without a record.
template <typename Record>
COLog* GiveRecord(GlobalLogger& global, Record record)
{
    COLog* pLog = WaitUntilReady(global);
    COLogImpl** ppImpl = &record(*pLog);
    if (__atomic_load_n(ppImpl, __ATOMIC_ACQUIRE) != NULL)
        return pLog;
    const qUtility::CLastErrorKeeper hostError;
    qUtility::CScopedLock lock(global.recordLock);
    if (__atomic_load_n(ppImpl, __ATOMIC_ACQUIRE) == NULL)
    {
        COLogImpl* pImpl = NewImpl([](COLogImpl& impl) { impl.state.loggerName = impl.session->applicationName; });
        if (pImpl != NULL)
        {
            global.ppLateRecord = ppImpl;
            __atomic_store_n(ppImpl, pImpl, __ATOMIC_RELEASE);
        }
    }
    return pLog;
}
}

COLog::COLog()
    : m_pImpl_(NewImpl([](COLogImpl& impl) { impl.state.loggerName = impl.session->applicationName; }))
{
}

COLog::COLog(const char* pszName)
    : m_pImpl_(NewImpl([pszName](COLogImpl& impl) {
        impl.state.loggerName =
            pszName == NULL || *pszName == '\0' ? impl.session->applicationName : WideFromAnsi(pszName);
    }))
{
}

COLog::COLog(const wchar_t* pszName)
    : m_pImpl_(NewImpl([pszName](COLogImpl& impl) { impl.state.loggerName = LoggerName(pszName, impl.session); }))
{
}

// A copy of a logger that has no record has none either.
COLog::COLog(const COLog& other)
    : m_pImpl_(other.m_pImpl_ == NULL ? NULL : NewImpl([&other](COLogImpl& impl) {
        impl.state = other.m_pImpl_->state;
    }))
{
}

COLog& COLog::operator=(const COLog& other)
{
    // All or nothing: a logger that cannot take the other's name and
    // settings stays as it was, registered under its own. One without a
    // record gets one as a copy would; a logger without a record has nothing
    // to give.
    if (other.m_pImpl_ == NULL)
        return *this;
    if (m_pImpl_ == NULL)
    {
        const COLogImpl* pOther = other.m_pImpl_;
        m_pImpl_ = NewImpl([pOther](COLogImpl& impl) { impl.state = pOther->state; });
        return *this;
    }
    Guarded([&] { m_pImpl_->session->ReplaceLogger(&m_pImpl_->state, other.m_pImpl_->state); });
    return *this;
}

COLog::~COLog()
{
    // A logger that outlives the process's other threads (a global one, or a
    // static of a DLL that is detached at exit): they may have held the
    // session's locks, and the system reclaims the memory.
    if (m_pImpl_ == NULL || qUtility::IsProcessEnding())
        return;
    m_pImpl_->session->RemoveLogger(&m_pImpl_->state);
    delete m_pImpl_;
}

void COLog::LogA(OLogLevel level, uint32_t msgID, const char* function, const char* file, uint32_t line,
                 const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteA(m_pImpl_, level, msgID, function, file, line, 0, NULL, false, format, args);
    va_end(args);
}

void COLog::LogDumpA(OLogLevel level, uint32_t msgID, const char* function, const char* file, uint32_t line,
                     uint32_t dataLength, const char* data, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteA(m_pImpl_, level, msgID, function, file, line, dataLength, data, false, format, args);
    va_end(args);
}

void COLog::LogScreenA(OLogLevel level, uint32_t msgID, const char* function, const char* file, uint32_t line,
                       const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteA(m_pImpl_, level, msgID, function, file, line, 0, NULL, true, format, args);
    va_end(args);
}

void COLog::LogDumpScreenA(OLogLevel level, uint32_t msgID, const char* function, const char* file, uint32_t line,
                           uint32_t dataLength, const char* data, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteA(m_pImpl_, level, msgID, function, file, line, dataLength, data, true, format, args);
    va_end(args);
}

void COLog::LogW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                 const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteW(m_pImpl_, level, msgID, function, file, line, 0, NULL, false, NULL, false, format, args);
    va_end(args);
}

void COLog::Log(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteW(m_pImpl_, level, msgID, function, file, line, 0, NULL, false, NULL, false, format, args);
    va_end(args);
}

void COLog::Log(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteConverted(m_pImpl_, level, msgID, function, file, line, 0, NULL, false, format, args);
    va_end(args);
}

void COLog::LogDumpW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                     uint32_t dataLength, const char* data, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteW(m_pImpl_, level, msgID, function, file, line, dataLength, data, false, NULL, false, format, args);
    va_end(args);
}

void COLog::LogDump(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                    uint32_t dataLength, const char* data, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteW(m_pImpl_, level, msgID, function, file, line, dataLength, data, false, NULL, false, format, args);
    va_end(args);
}

void COLog::LogDump(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                    uint32_t dataLength, const char* data, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteConverted(m_pImpl_, level, msgID, function, file, line, dataLength, data, false, format, args);
    va_end(args);
}

void COLog::LogScreenW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                       const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteW(m_pImpl_, level, msgID, function, file, line, 0, NULL, true, NULL, false, format, args);
    va_end(args);
}

void COLog::LogScreen(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                      const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteW(m_pImpl_, level, msgID, function, file, line, 0, NULL, true, NULL, false, format, args);
    va_end(args);
}

void COLog::LogScreen(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                      const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteConverted(m_pImpl_, level, msgID, function, file, line, 0, NULL, true, format, args);
    va_end(args);
}

void COLog::LogDumpScreenW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                           uint32_t dataLength, const char* data, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteW(m_pImpl_, level, msgID, function, file, line, dataLength, data, true, NULL, false, format, args);
    va_end(args);
}

void COLog::LogDumpScreen(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                          uint32_t dataLength, const char* data, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteW(m_pImpl_, level, msgID, function, file, line, dataLength, data, true, NULL, false, format, args);
    va_end(args);
}

void COLog::LogDumpScreen(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                          uint32_t dataLength, const char* data, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteConverted(m_pImpl_, level, msgID, function, file, line, dataLength, data, true, format, args);
    va_end(args);
}

uint64_t COLog::LogStackW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file, uint32_t line,
                          const void* stack, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const uint64_t nRecordTime =
        WriteW(m_pImpl_, level, msgID, function, file, line, 0, NULL, false, stack, true, format, args);
    va_end(args);
    return nRecordTime;
}

uint64_t COLog::LogDumpStackW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file,
                              uint32_t line, uint32_t dataLength, const char* data, const void* stack,
                              const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const uint64_t nRecordTime =
        WriteW(m_pImpl_, level, msgID, function, file, line, dataLength, data, false, stack, true, format, args);
    va_end(args);
    return nRecordTime;
}

uint64_t COLog::LogScreenStackW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file,
                                uint32_t line, const void* stack, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const uint64_t nRecordTime =
        WriteW(m_pImpl_, level, msgID, function, file, line, 0, NULL, true, stack, true, format, args);
    va_end(args);
    return nRecordTime;
}

uint64_t COLog::LogDumpScreenStackW(OLogLevel level, uint32_t msgID, const wchar_t* function, const wchar_t* file,
                                    uint32_t line, uint32_t dataLength, const char* data, const void* stack,
                                    const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const uint64_t nRecordTime =
        WriteW(m_pImpl_, level, msgID, function, file, line, dataLength, data, true, stack, true, format, args);
    va_end(args);
    return nRecordTime;
}

// The filters and getters allocate nothing and cannot throw; a logger
// without a record answers as one that writes nothing.
bool COLog::IsLoggingPossible(OLogLevel level, uint32_t msgID)
{
    // Hosts ask this before every record, mostly to hear "no": the two
    // filters come first, on the settings alone, and the targets are asked
    // only for a record that passes them.
    if (m_pImpl_ == NULL)
        return false;
    const LoggerEnableState& state = m_pImpl_->state;
    if ((state.levelMask & static_cast<uint32_t>(level)) == 0)
        return false;
    const int iLevel = LevelIndex(level);
    if (iLevel < 0)
        return false;
    if (msgID < state.minMsgId[iLevel] || msgID > state.maxMsgId[iLevel])
        return false;
    return m_pImpl_->session->AnyTargetPossible(&m_pImpl_->state);
}

uint32_t COLog::GetLoggingPossibleLevel()
{
    return m_pImpl_ != NULL ? m_pImpl_->state.levelMask : 0;
}

void COLog::GetLoggingPossibleMsgID(OLogLevel level, uint32_t& minMsgID, uint32_t& maxMsgID)
{
    const int iLevel = LevelIndex(level);
    if (iLevel < 0)
        return;
    if (m_pImpl_ != NULL)
    {
        minMsgID = m_pImpl_->state.minMsgId[iLevel];
        maxMsgID = m_pImpl_->state.maxMsgId[iLevel];
        return;
    }
    // A logger without a record answers as a new logger without targets
    // would: with the ranges every logger starts with (its settings' name is
    // empty, which allocates nothing).
    const LoggerEnableState newLogger;
    minMsgID = newLogger.minMsgId[iLevel];
    maxMsgID = newLogger.maxMsgId[iLevel];
}

void COLog::SetLoggingTarget(uint32_t target)
{
    // While registered, the log server owns the targets.
    if (m_pImpl_ == NULL || m_pImpl_->session->registered)
        return;
    m_pImpl_->state.loggingTarget = target & 0xF;
    m_pImpl_->session->UpdateEnableState(&m_pImpl_->state);
}

uint32_t COLog::GetLoggingTarget()
{
    return m_pImpl_ != NULL ? m_pImpl_->state.loggingTarget : 0;
}

void COLog::SetDisplayOption(uint32_t option)
{
    if (m_pImpl_ == NULL || m_pImpl_->session->registered)
        return;
    m_pImpl_->state.displayOption = option & 0xFF;
    m_pImpl_->session->UpdateEnableState(&m_pImpl_->state);
}

uint32_t COLog::GetDisplayOption()
{
    return m_pImpl_ != NULL ? m_pImpl_->state.displayOption : 0;
}

void COLog::ChangeLoggerName(const char* name)
{
    if (name == NULL || m_pImpl_ == NULL)
        return;
    Guarded([&] { ChangeLoggerName(*name == '\0' ? L"" : WideFromAnsi(name).c_str()); });
}

void COLog::ChangeLoggerName(const wchar_t* name)
{
    if (name == NULL || m_pImpl_ == NULL)
        return;
    // All or nothing, like an assignment. The logger takes the settings
    // already known for its new name.
    Guarded([&] {
        LoggerEnableState renamed;
        renamed.CopyValuesFrom(m_pImpl_->state);
        renamed.loggerName = *name == L'\0' ? kUnnamedLogger : name;
        m_pImpl_->session->ReplaceLogger(&m_pImpl_->state, renamed);
    });
}

// Hosts hold these across their own calls, so they stay an Enter and a
// Leave by hand. Neither can throw; a logger without a record has no session
// and takes no lock (and so leaves none).
void COLog::AcquireConsoleLock()
{
    if (m_pImpl_ != NULL)
        m_pImpl_->session->consoleLock.Enter();
}

void COLog::ReleaseConsoleLock()
{
    if (m_pImpl_ != NULL)
        m_pImpl_->session->consoleLock.Leave();
}

void COLog::AcquireDebuggerOutputWindowLock()
{
    if (m_pImpl_ != NULL)
        m_pImpl_->session->debuggerOutputLock.Enter();
}

void COLog::ReleaseDebuggerOutputWindowLock()
{
    if (m_pImpl_ != NULL)
        m_pImpl_->session->debuggerOutputLock.Leave();
}

COLog* COLog::GetGlobalLogInstance()
{
    static GlobalLogger s_globalLog;
    return GiveRecord(s_globalLog, [](COLog& log) -> COLogImpl*& { return log.m_pImpl_; });
}

COLog* COLog::GetGlobalDebugInstance()
{
    static GlobalLogger s_globalDebug;
    return GiveRecord(s_globalDebug, [](COLog& log) -> COLogImpl*& { return log.m_pImpl_; });
}
}

using namespace OstrelLog;

extern "C" {


void SetOLogServerAddressA(const char* pszAddress, unsigned short nPort)
{
    if (pszAddress == NULL || *pszAddress == '\0' || nPort == 0)
        return;
    const qUtility::CLastErrorKeeper hostError;
    // Under the address's lock: the connection thread may be reading it. An
    // address that cannot be copied (no memory) leaves the setting as it was.
    try
    {
        serverAddress.Set(pszAddress, nPort);
    }
    catch (...)
    {
    }
}

void SetOLogServerAddressW(const wchar_t* pszAddress, unsigned short nPort)
{
    if (pszAddress == NULL || *pszAddress == L'\0' || nPort == 0)
        return;
    // The conversion must not change what the host reads afterwards.
    const qUtility::CLastErrorKeeper hostError;
    const int nLength = WideCharToMultiByte(CP_ACP, 0, pszAddress, -1, NULL, 0, NULL, NULL);
    if (nLength <= 0)
        return;
    try
    {
        std::vector<char> vecAddress(nLength);
        WideCharToMultiByte(CP_ACP, 0, pszAddress, -1, vecAddress.data(), nLength, NULL, NULL);
        serverAddress.Set(vecAddress.data(), nPort);
    }
    catch (...)
    {
    }
}

void SetOLogAutoConnection(bool bEnable, uint32_t nSeconds)
{
    autoConnection = bEnable;
    reconnectInterval = nSeconds;
}

void SetDisplayingDumpDataBytes(uint32_t nBytes)
{
    dumpDataBytes = nBytes > kMaxDumpDataBytes ? kMaxDumpDataBytes : nBytes;
}

uint32_t GetDisplayingDumpDataBytes(void)
{
    return dumpDataBytes;
}
}
