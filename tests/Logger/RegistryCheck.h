// The logger session's registry seen from a test: the live count of a name,
// and whether the lists, the set and the lookups by name agree with one
// another, as they must after every call, a failed one included.
#pragma once

#include "Logger/LoggerSession.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace loggertest
{
// The process's logger session, which every logger of these tests shares.
inline OstrelLog::CLoggerSession* Session()
{
    return OstrelLog::CLoggerSession::GetInstance();
}

// How many live loggers bear the name (0: the name has no pair).
inline int LiveCount(OstrelLog::CLoggerSession* pSession, const std::wstring& strName)
{
    const qUtility::CScopedLock objLock(pSession->dataLock);
    for (const OstrelLog::LoggerNameList::value_type& name : pSession->loggerNames)
        if (name.first == strName)
            return name.second;
    return 0;
}

// Every name's live count is the number of live loggers that bear it, once
// per name; every live logger's name has stored settings; every stored entry
// is the one its name's lookup finds, once per name.
inline ::testing::AssertionResult RegistryIsConsistent(OstrelLog::CLoggerSession* pSession)
{
    const qUtility::CScopedLock objLock(pSession->dataLock);
    std::map<std::wstring, int> liveByName;
    for (const OstrelLog::LoggerEnableState* pState : pSession->m_setLoggerStrategy)
        ++liveByName[pState->loggerName];
    std::map<std::wstring, int> countByName;
    for (const OstrelLog::LoggerNameList::value_type& name : pSession->loggerNames)
    {
        if (!countByName.emplace(name.first, name.second).second)
            return ::testing::AssertionFailure() << "two name pairs for one name";
        if (!pSession->HasLiveLogger(name.first))
            return ::testing::AssertionFailure() << "a name pair that its lookup does not find";
    }
    if (countByName != liveByName)
        return ::testing::AssertionFailure() << "the name counts are not the live loggers' ("
                                             << countByName.size() << " names counted, " << liveByName.size()
                                             << " borne)";
    std::map<std::wstring, int> storedByName;
    for (OstrelLog::LoggerEnableState& entry : pSession->enableStates)
    {
        if (++storedByName[entry.loggerName] != 1)
            return ::testing::AssertionFailure() << "two stored entries for one name";
        if (pSession->FindStoredState(entry.loggerName) != &entry)
            return ::testing::AssertionFailure() << "a stored entry that its lookup does not find";
    }
    for (const std::map<std::wstring, int>::value_type& live : liveByName)
        if (storedByName.count(live.first) == 0)
            return ::testing::AssertionFailure() << "a live logger without stored settings";
    return ::testing::AssertionSuccess();
}
}
