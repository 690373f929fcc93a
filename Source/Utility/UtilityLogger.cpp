/*
 * Builds each CLogger around a CLoggerImpl that owns one UtilityLoggerEnableState record and
 * points at the process-wide registry. Construction names the record before registering it, and
 * destruction unregisters it before freeing it. Renaming hands the registry's Rename a temporary
 * record that carries the new name. The bit setters change the logger's own record and then ask
 * the registry for an update. The filters read the record directly, and LogA and LogW format the
 * text and pass it, with the record, to the registry's output call.
 */
#include "Utility/UtilityLogger.h"

#include "Utility/LoggerRegistry.h"
#include "Utility/MessageFormat.h"

#include <windows.h>

#include <stdarg.h>
#include <wchar.h>

#include <memory>
#include <string>

namespace qUtility
{
namespace
{
const wchar_t kUnnamed[] = L"Unnamed";

// The logging-target bits that the filter reads.
const uint32_t kTargetConsole = 0x01;
const uint32_t kTargetDebugger = 0x02;
const uint32_t kTargetEventLog = 0x04;
const uint32_t kTargetServer = 0x08;

// 0x1F sets all five level bits (1|2|4|8|16), so every level is enabled by default. The default
// target is 0x0A (debugger and server), and 0x3F sets all six display-option bits that
// IsSingleDisplayOption accepts.
const uint32_t kDefaultLevelMask = 0x1F;
const uint32_t kDefaultLoggingTarget = kTargetDebugger | kTargetServer;
const uint32_t kDefaultDisplayOption = 0x3F;

// True only for exactly one of the four target bits. A combination such as 0x03, or zero, is
// refused, so the setters leave the word as it was.
bool IsSingleTarget(int target)
{
    return target == 0x01 || target == 0x02 || target == 0x04 || target == 0x08;
}

bool IsSingleDisplayOption(unsigned int option)
{
    return option == 0x01 || option == 0x02 || option == 0x04 || option == 0x08 || option == 0x10 || option == 0x20;
}

void NameRecord(UtilityLoggerEnableState& state, const wchar_t* pszName)
{
    state.AssignName(pszName == NULL || *pszName == L'\0' ? kUnnamed : pszName);
}

// A null narrow name becomes an empty wide string, which the wide overload then turns into
// kUnnamed. The wide copy lives until the record has taken its own copy.
void NameRecord(UtilityLoggerEnableState& state, const char* pszName)
{
    const std::wstring strName = pszName == NULL ? std::wstring() : WideFromAnsi(pszName);
    NameRecord(state, strName.c_str());
}
}

UtilityLoggerEnableState::UtilityLoggerEnableState()
    : loggerName(NULL),
      debuggerPresent(IsDebuggerPresent()),
      levelMask(kDefaultLevelMask),
      loggingTarget(kDefaultLoggingTarget),
      displayOption(kDefaultDisplayOption)
{
    // Each level's range starts as 0 to 0xFFFFFFFF, so every identifier passes the range check
    // until SetSettings or CopySettingsFrom changes it.
    for (int i = 0; i < kUtilityLevelCount; ++i)
    {
        minMsgId[i] = 0;
        maxMsgId[i] = 0xFFFFFFFF;
    }
}

UtilityLoggerEnableState::~UtilityLoggerEnableState()
{
    delete[] loggerName;
}

// The copy is made before the old name is freed, so a throwing new leaves loggerName untouched.
// nLength + 1 carries the terminator along.
void UtilityLoggerEnableState::AssignName(const wchar_t* pszName)
{
    wchar_t* pszCopy = NULL;
    if (pszName != NULL)
    {
        const size_t nLength = wcslen(pszName);
        pszCopy = new wchar_t[nLength + 1];
        wmemcpy(pszCopy, pszName, nLength + 1);
    }
    delete[] loggerName;
    loggerName = pszCopy;
}

void UtilityLoggerEnableState::SwapName(UtilityLoggerEnableState& other)
{
    wchar_t* pszName = loggerName;
    loggerName = other.loggerName;
    other.loggerName = pszName;
}

void UtilityLoggerEnableState::CopySettingsFrom(const UtilityLoggerEnableState& other)
{
    levelMask = other.levelMask;
    loggingTarget = other.loggingTarget;
    displayOption = other.displayOption;
    for (int i = 0; i < kUtilityLevelCount; ++i)
    {
        minMsgId[i] = other.minMsgId[i];
        maxMsgId[i] = other.maxMsgId[i];
    }
}

// pSettings must hold kUtilitySettingCount (13) values: [0] levelMask, [1] loggingTarget, [2]
// displayOption, then [3..7] the minimums and [8..12] the maximums by level index. For INFO (index
// 1), the range is pSettings[4] to pSettings[9].
void UtilityLoggerEnableState::SetSettings(const uint32_t* pSettings)
{
    levelMask = pSettings[0];
    loggingTarget = pSettings[1];
    displayOption = pSettings[2];
    for (int i = 0; i < kUtilityLevelCount; ++i)
    {
        minMsgId[i] = pSettings[3 + i];
        maxMsgId[i] = pSettings[3 + kUtilityLevelCount + i];
    }
}

// The logger's own record, owned, and the registry, not owned.
class CLoggerImpl
{
public:
    CLoggerImpl()
        : state(NULL), registry(NULL)
    {
        registry = CLoggerRegistry::GetInstance();
        state = new UtilityLoggerEnableState();
    }
    ~CLoggerImpl()
    {
        delete state;
        state = NULL;
    }
    CLoggerImpl(const CLoggerImpl&) = delete;
    CLoggerImpl& operator=(const CLoggerImpl&) = delete;

    UtilityLoggerEnableState* state;
    CLoggerRegistry* registry;
};

namespace
{
// A logger's record, named by name(record) and registered last: a step that
// cannot get its memory throws with nothing registered and nothing left
// allocated, so the logger that was being built needs no destructor.
template <typename Name>
CLoggerImpl* NewRegisteredImpl(Name name)
{
    std::unique_ptr<CLoggerImpl> pImpl(new CLoggerImpl());
    name(*pImpl->state);
    // The record is registered only after it is named. release happens only once Register returns,
    // so a throw from Register still deletes the impl and its record through the unique_ptr.
    pImpl->registry->Register(pImpl->state);
    return pImpl.release();
}
}

CLogger::CLogger()
    : m_pImpl(NewRegisteredImpl(
          [](UtilityLoggerEnableState& state) { NameRecord(state, static_cast<const wchar_t*>(NULL)); }))
{
}

CLogger::CLogger(const char* pszName)
    : m_pImpl(NewRegisteredImpl([pszName](UtilityLoggerEnableState& state) { NameRecord(state, pszName); }))
{
}

CLogger::CLogger(const wchar_t* pszName)
    : m_pImpl(NewRegisteredImpl([pszName](UtilityLoggerEnableState& state) { NameRecord(state, pszName); }))
{
}

// AssignName copies the other's name string, so the two records never share one buffer.
CLogger::CLogger(const CLogger& other)
    : m_pImpl(NewRegisteredImpl(
          [&other](UtilityLoggerEnableState& state) { state.AssignName(other.m_pImpl->state->loggerName); }))
{
}

CLogger& CLogger::operator=(const CLogger& other)
{
    if (this == &other)
        return *this;
    // Under the list lock, so that no registration or update reads the name
    // while it changes. The record stays in place with its settings.
    CScopedLock objLock(m_pImpl->registry->ListLock());
    m_pImpl->state->AssignName(other.m_pImpl->state->loggerName);
    return *this;
}

CLogger::~CLogger()
{
    // Unregister precedes delete, so the registry is never left pointing at a freed record.
    m_pImpl->registry->Unregister(m_pImpl->state);
    delete m_pImpl;
}

// The new name is had first; the record then moves to it in one step that
// cannot fail, so that a name that cannot be had leaves the logger as it
// was, registered under its old name.
void CLogger::ChangeLoggerName(const char* pszName)
{
    if (pszName == NULL)
        return;
    // named only carries the new name into Rename. Its destructor frees whatever name it holds
    // once the call returns.
    UtilityLoggerEnableState named;
    NameRecord(named, pszName);
    m_pImpl->registry->Rename(m_pImpl->state, named);
}

void CLogger::ChangeLoggerName(const wchar_t* pszName)
{
    if (pszName == NULL)
        return;
    UtilityLoggerEnableState named;
    NameRecord(named, pszName);
    m_pImpl->registry->Rename(m_pImpl->state, named);
}

// The four bit operations write their own record's word without a lock; the
// update then copies the settings under the list lock. The update runs even
// when the value named no single bit.
void CLogger::AddLoggingTarget(int target)
{
    // While the registry reports a connection, these calls return at once, with no bit change and
    // no update.
    if (m_pImpl->registry->IsConnected())
        return;
    if (IsSingleTarget(target))
        m_pImpl->state->loggingTarget |= static_cast<uint32_t>(target);
    m_pImpl->registry->UpdateLoggerEnableState(m_pImpl->state);
}

void CLogger::RemoveLoggingTarget(int target)
{
    if (m_pImpl->registry->IsConnected())
        return;
    if (IsSingleTarget(target))
        m_pImpl->state->loggingTarget &= ~static_cast<uint32_t>(target);
    m_pImpl->registry->UpdateLoggerEnableState(m_pImpl->state);
}

void CLogger::AddDisplayOption(unsigned int option)
{
    if (m_pImpl->registry->IsConnected())
        return;
    if (IsSingleDisplayOption(option))
        m_pImpl->state->displayOption |= option;
    m_pImpl->registry->UpdateLoggerEnableState(m_pImpl->state);
}

void CLogger::RemoveDisplayOption(unsigned int option)
{
    if (m_pImpl->registry->IsConnected())
        return;
    if (IsSingleDisplayOption(option))
        m_pImpl->state->displayOption &= ~option;
    m_pImpl->registry->UpdateLoggerEnableState(m_pImpl->state);
}

// Only the five single level bits select a branch. A combined value such as 3 (DEBUG|INFO) returns
// false.
bool CLogger::IsLoggingPossible(int level, uint32_t msgId) const
{
    switch (level)
    {
    case UTILITY_LEVEL_DEBUG: return IsDebugLoggingPossible(msgId);
    case UTILITY_LEVEL_INFO: return IsInfoLoggingPossible(msgId);
    case UTILITY_LEVEL_WARNING: return IsWarningLoggingPossible(msgId);
    case UTILITY_LEVEL_ERROR: return IsErrorLoggingPossible(msgId);
    case UTILITY_LEVEL_FATAL: return IsFatalLoggingPossible(msgId);
    default: return false;
    }
}

bool CLogger::IsDebugLoggingPossible(uint32_t msgId) const
{
    // The index follows the enum order (DEBUG 0 to FATAL 4) and picks the level's slot in minMsgId
    // and maxMsgId.
    return IsLevelPossible(UTILITY_LEVEL_DEBUG, 0, msgId);
}

bool CLogger::IsInfoLoggingPossible(uint32_t msgId) const
{
    return IsLevelPossible(UTILITY_LEVEL_INFO, 1, msgId);
}

bool CLogger::IsWarningLoggingPossible(uint32_t msgId) const
{
    return IsLevelPossible(UTILITY_LEVEL_WARNING, 2, msgId);
}

bool CLogger::IsErrorLoggingPossible(uint32_t msgId) const
{
    return IsLevelPossible(UTILITY_LEVEL_ERROR, 3, msgId);
}

bool CLogger::IsFatalLoggingPossible(uint32_t msgId) const
{
    return IsLevelPossible(UTILITY_LEVEL_FATAL, 4, msgId);
}

// Checks run level bit first, then the inclusive range, then targets. With min 10 and max 20 for
// the level, identifiers 10 and 20 pass and 21 fails. The console bit alone suffices. The debugger
// bit also needs debuggerPresent, taken when the record was made. Event log and server count only
// while the registry is connected.
bool CLogger::IsLevelPossible(uint32_t levelBit, int index, uint32_t msgId) const
{
    const UtilityLoggerEnableState& state = *m_pImpl->state;
    if ((state.levelMask & levelBit) == 0)
        return false;
    if (msgId < state.minMsgId[index] || msgId > state.maxMsgId[index])
        return false;
    const uint32_t loggingTarget = state.loggingTarget;
    if (loggingTarget & kTargetConsole)
        return true;
    if ((loggingTarget & kTargetDebugger) != 0 && state.debuggerPresent != 0)
        return true;
    return m_pImpl->registry->IsConnected() && (loggingTarget & (kTargetEventLog | kTargetServer)) != 0;
}

void CLogger::LogA(int level, uint32_t msgId, bool flag, const char* function, const char* file, uint32_t line,
                   const void* pData, uint32_t nDataLength, const char* format, ...)
{
    // Returning before va_start means a filtered message costs no formatting.
    if (format == NULL || !IsLoggingPossible(level, msgId))
        return;
    va_list args;
    va_start(args, format);
    const std::string strText = FormatRecordText(format, args);
    va_end(args);
    // OutputA takes file before function, the reverse of LogA's parameter order; the flag is
    // passed on unchanged.
    m_pImpl->registry->OutputA(m_pImpl->state, level, file, function, line, pData, nDataLength, flag, msgId,
                               strText.c_str());
}

void CLogger::LogW(int level, uint32_t msgId, bool flag, const wchar_t* function, const wchar_t* file,
                   uint32_t line, const void* pData, uint32_t nDataLength, const wchar_t* format, ...)
{
    if (format == NULL || !IsLoggingPossible(level, msgId))
        return;
    va_list args;
    va_start(args, format);
    const std::wstring strText = FormatRecordText(format, args);
    va_end(args);
    m_pImpl->registry->OutputW(m_pImpl->state, level, file, function, line, pData, nDataLength, flag, msgId,
                               strText.c_str());
}
}
