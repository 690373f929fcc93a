// Helpers for tests of the utility logger: a probe record that shows what the
// loggers of a name carry, and settings given to the registry by name.
#pragma once

#include "Utility/LoggerRegistry.h"
#include "Utility/UtilityLogger.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <ostream>

namespace testsupport
{
using qUtility::CLoggerRegistry;
using qUtility::UtilityLoggerEnableState;

// The thirteen shared settings of a record.
struct Settings
{
    uint32_t levelMask;
    uint32_t loggingTarget;
    uint32_t displayOption;
    uint32_t minMsgId[qUtility::kUtilityLevelCount];
    uint32_t maxMsgId[qUtility::kUtilityLevelCount];

    bool operator==(const Settings& other) const
    {
        if (levelMask != other.levelMask || loggingTarget != other.loggingTarget ||
            displayOption != other.displayOption)
            return false;
        for (int i = 0; i < qUtility::kUtilityLevelCount; ++i)
            if (minMsgId[i] != other.minMsgId[i] || maxMsgId[i] != other.maxMsgId[i])
                return false;
        return true;
    }
};

inline void PrintTo(const Settings& s, std::ostream* pStream)
{
    *pStream << std::hex << "{level " << s.levelMask << ", target " << s.loggingTarget << ", display "
             << s.displayOption << ", ranges";
    for (int i = 0; i < qUtility::kUtilityLevelCount; ++i)
        *pStream << " [" << s.minMsgId[i] << "," << s.maxMsgId[i] << "]";
    *pStream << "}" << std::dec;
}

inline Settings DefaultSettings()
{
    return Settings{0x1F, 0x0A, 0x3F, {0, 0, 0, 0, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}};
}

inline Settings SettingsOf(const UtilityLoggerEnableState& state)
{
    Settings s;
    s.levelMask = state.levelMask;
    s.loggingTarget = state.loggingTarget;
    s.displayOption = state.displayOption;
    for (int i = 0; i < qUtility::kUtilityLevelCount; ++i)
    {
        s.minMsgId[i] = state.minMsgId[i];
        s.maxMsgId[i] = state.maxMsgId[i];
    }
    return s;
}

// Writes the settings into a record directly, as no update would.
inline void WriteSettings(UtilityLoggerEnableState& state, const Settings& s)
{
    state.levelMask = s.levelMask;
    state.loggingTarget = s.loggingTarget;
    state.displayOption = s.displayOption;
    for (int i = 0; i < qUtility::kUtilityLevelCount; ++i)
    {
        state.minMsgId[i] = s.minMsgId[i];
        state.maxMsgId[i] = s.maxMsgId[i];
    }
}

// Settings of which no two values are alike, so that a value copied to the
// wrong place shows.
inline Settings DistinctSettings(uint32_t nBase)
{
    Settings s;
    s.levelMask = nBase + 1;
    s.loggingTarget = nBase + 2;
    s.displayOption = nBase + 3;
    for (int i = 0; i < qUtility::kUtilityLevelCount; ++i)
    {
        s.minMsgId[i] = nBase + 4 + i;
        s.maxMsgId[i] = nBase + 9 + i;
    }
    return s;
}

// Gives the registry settings for a name, as a record of its own; loggers of
// that name take them over.
inline void AddRegistrySettings(const wchar_t* pszName, const Settings& s)
{
    uint32_t aValues[qUtility::kUtilitySettingCount] = {s.levelMask, s.loggingTarget, s.displayOption};
    for (int i = 0; i < qUtility::kUtilityLevelCount; ++i)
    {
        aValues[3 + i] = s.minMsgId[i];
        aValues[3 + qUtility::kUtilityLevelCount + i] = s.maxMsgId[i];
    }
    CLoggerRegistry* pRegistry = CLoggerRegistry::GetInstance();
    const qUtility::CScopedLock objLock(pRegistry->ListLock());
    pRegistry->AddOrUpdateLoggerEnableState(pszName, aValues);
}

// A record registered under a name for its lifetime. It adopts the settings of
// the first record of the name and receives every update of the name, so it
// shows what the loggers of the name carry.
class RecordProbe
{
public:
    explicit RecordProbe(const wchar_t* pszName)
    {
        m_state.AssignName(pszName);
        CLoggerRegistry::GetInstance()->Register(&m_state);
    }
    ~RecordProbe() { CLoggerRegistry::GetInstance()->Unregister(&m_state); }
    RecordProbe(const RecordProbe&) = delete;
    RecordProbe& operator=(const RecordProbe&) = delete;

    Settings Current() const { return SettingsOf(m_state); }
    UtilityLoggerEnableState& State() { return m_state; }

private:
    UtilityLoggerEnableState m_state;
};
}
