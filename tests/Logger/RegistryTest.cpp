// The logger session's registry of enable states, seen through COLog: names,
// shared settings, renames, copies, the settings calls and the filter; and
// what a record costs when no target writes it.
#include "Logger/LoggerSession.h"
#include "Logger/OstrelLog.h"
#include "Logger/ProcessSettings.h"
#include "RegistryCheck.h"

#include "support/AllocationCount.h"
#include "support/AssertionRecorder.h"

#include "support/AnsiText.h"
#include "support/RedirectedOutput.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace OstrelLog;

namespace
{
using loggertest::Session;
using testsupport::StdoutRedirect;

// How many live loggers bear the name (0: the name has no pair).
int NameCount(const std::wstring& strName)
{
    // Reads the session's name list under its lock through LiveCount; a name never seen and a name
    // whose loggers are all gone both give 0, so a 0 here cannot tell them apart.
    return loggertest::LiveCount(Session(), strName);
}

// The settings stored for the name; false when there are none.
bool StoredEntry(const std::wstring& strName, LoggerEnableState& entry)
{
    CLoggerSession* pSession = Session();
    pSession->dataLock.Enter();
    // The whole list is walked and every match counted, instead of stopping at the first, so that
    // a duplicate entry for one name fails the EXPECT below rather than going unseen.
    int iFound = 0;
    for (const LoggerEnableState& state : pSession->enableStates)
        if (state.loggerName == strName)
        {
            // The entry is copied while dataLock is held, so the caller keeps a snapshot that
            // later changes to the session's list cannot alter.
            entry = state;
            ++iFound;
        }
    pSession->dataLock.Leave();
    // With two or more matches this both records a failure and returns false, so a caller's
    // ASSERT_TRUE stops the test as well.
    EXPECT_LE(iFound, 1) << "one entry per name";
    return iFound == 1;
}

// The settings that the log server would send for a name.
void StoreSettings(const wchar_t* pszName, const uint32_t (&aValues)[kEnableStateValueCount])
{
    CLoggerSession* pSession = Session();
    pSession->dataLock.Enter();
    // SetEnableState only stores the values under the name; loggers of the name that are already
    // live keep what they had (see StoredSettingsReachLaterLoggersOnly), unlike ApplyEnableState,
    // which the many-names test calls the same way.
    pSession->SetEnableState(pszName, aValues);
    pSession->dataLock.Leave();
}

// Sets the session's flags for one test and restores them.
class SessionFlags
{
public:
    // The current flags are saved in the initializer list before being overwritten, so the
    // destructor puts back whatever was set, even when a test failure ends the scope early;
    // otherwise a forced registration or debugger flag would leak into later tests of the same
    // session.
    SessionFlags(bool bRegistered, uint32_t debuggerPresent)
        : m_bRegistered(Session()->registered), m_debuggerPresent(Session()->debuggerPresent)
    {
        Session()->registered = bRegistered;
        Session()->debuggerPresent = debuggerPresent;
    }
    ~SessionFlags()
    {
        Session()->registered = m_bRegistered;
        Session()->debuggerPresent = m_debuggerPresent;
    }

private:
    bool m_bRegistered;
    uint32_t m_debuggerPresent;
};

// Packs the current system time into one 64-bit count, high word shifted left by 32, so it
// compares directly with the times the writers return; for example high 1 and low 2 give
// 0x100000002.
uint64_t Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The same packing for a FILETIME returned by OutputLogW or OutputLogA.
uint64_t Time(const FILETIME& time)
{
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A width that would make the formatted text a gigabyte or more.
const int kHugeWidth = 1000000000;

TEST(LoggerEnableState, DefaultsAreAllLevelsDebuggerAndServerAndAllDisplayOptionsButPath)
{
    LoggerEnableState state;
    uint32_t aValues[kEnableStateValueCount];
    state.GetValues(aValues);
    // The values come in the order that the SetValues checks below prove: level mask, target,
    // display option, the six minimum message identifiers, then the six maximums, fifteen in all;
    // every range starts as 0 to 0xFFFFFFFF.
    const uint32_t aExpected[kEnableStateValueCount] = {0x3F, 0x0A, 0xDF, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF,
                                                        0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_TRUE(std::equal(aValues, aValues + kEnableStateValueCount, aExpected));
    EXPECT_TRUE(state.loggerName.empty());

    // The values travel in one fixed order.
    uint32_t aOrdered[kEnableStateValueCount];
    // Distinct values 100 to 114 show which index feeds which field: index 3 to 8 go to
    // minMsgId[0] to [5] and index 9 to 14 to maxMsgId[0] to [5].
    for (int i = 0; i < kEnableStateValueCount; ++i)
        aOrdered[i] = 100 + i;
    state.SetValues(aOrdered);
    EXPECT_EQ(state.levelMask, 100u);
    EXPECT_EQ(state.loggingTarget, 101u);
    EXPECT_EQ(state.displayOption, 102u);
    EXPECT_EQ(state.minMsgId[0], 103u);
    EXPECT_EQ(state.minMsgId[5], 108u);
    EXPECT_EQ(state.maxMsgId[0], 109u);
    EXPECT_EQ(state.maxMsgId[5], 114u);
}

TEST(LoggerRegistry, LoggersOfOneNameShareOneEntryThatOutlivesThem)
{
    {
        COLog first(L"Registry.Shared");
        // CONSOLE | EVENT_LOG is 1 | 4, so 5; the call also writes the name's stored entry, which
        // the second logger then adopts.
        first.SetLoggingTarget(LOGGING_TARGET_CONSOLE | LOGGING_TARGET_EVENT_LOG);
        COLog second(L"Registry.Shared");
        EXPECT_EQ(NameCount(L"Registry.Shared"), 2);
        // The second logger took the stored settings, not its defaults.
        EXPECT_EQ(second.GetLoggingTarget(), 5u);

        // A change flows into the entry but not into the other live logger.
        second.SetDisplayOption(0x03);
        // The first logger keeps its own copy of the settings; a change made through another
        // logger of the name reaches only the stored entry.
        EXPECT_EQ(first.GetDisplayOption(), 0xDFu);
        LoggerEnableState entry;
        ASSERT_TRUE(StoredEntry(L"Registry.Shared", entry));
        EXPECT_EQ(entry.displayOption, 0x03u);
        EXPECT_EQ(entry.loggingTarget, 5u);
    }
    // With both loggers gone the name's count drops to 0, yet its entry stays, which is why a
    // later logger of the name still finds 5 and 0x03.
    EXPECT_EQ(NameCount(L"Registry.Shared"), 0);
    LoggerEnableState entry;
    ASSERT_TRUE(StoredEntry(L"Registry.Shared", entry));

    COLog later(L"Registry.Shared");
    EXPECT_EQ(later.GetLoggingTarget(), 5u);
    EXPECT_EQ(later.GetDisplayOption(), 0x03u);
    EXPECT_EQ(NameCount(L"Registry.Shared"), 1);
}

TEST(LoggerRegistry, StoredSettingsReachLaterLoggersOnlyAndReplaceOnlyTheValues)
{
    COLog live(L"Registry.Server");
    // Level mask 0x30, target 0x05, display option 0x81, minimums 1 to 6 and maximums 10 to 60 for
    // the six levels, in the order GetValues uses.
    uint32_t aValues[kEnableStateValueCount] = {0x30, 0x05, 0x81, 1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60};
    StoreSettings(L"Registry.Server", aValues);
    // A live logger keeps the default target 0x0A; stored settings reach only loggers made
    // afterwards.
    EXPECT_EQ(live.GetLoggingTarget(), 0x0Au);

    COLog later(L"Registry.Server");
    EXPECT_EQ(later.GetLoggingPossibleLevel(), 0x30u);
    EXPECT_EQ(later.GetLoggingTarget(), 0x05u);
    EXPECT_EQ(later.GetDisplayOption(), 0x81u);
    uint32_t nMin = 0;
    uint32_t nMax = 0;
    // LOG_LEVEL_FATAL reads the sixth range, so its minimum is 6 and its maximum 60.
    later.GetLoggingPossibleMsgID(LOG_LEVEL_FATAL, nMin, nMax);
    EXPECT_EQ(nMin, 6u);
    EXPECT_EQ(nMax, 60u);

    // A new name gets an entry of its own, with the default state's name set.
    StoreSettings(L"Registry.Future", aValues);
    LoggerEnableState entry;
    ASSERT_TRUE(StoredEntry(L"Registry.Future", entry));
    EXPECT_EQ(entry.displayOption, 0x81u);
    EXPECT_EQ(NameCount(L"Registry.Future"), 0);
}

TEST(LoggerRegistry, RenameMovesTheLoggerAndTakesTheNewNamesSettings)
{
    COLog other(L"Registry.RenameTarget");
    other.SetLoggingTarget(LOGGING_TARGET_EVENT_LOG);
    COLog moving(L"Registry.RenameSource");
    // The rename drops the source name's pair and adopts the target name's stored entry, so moving
    // takes EVENT_LOG that was set through other, and the target's count becomes 2.
    moving.ChangeLoggerName(L"Registry.RenameTarget");
    EXPECT_EQ(NameCount(L"Registry.RenameSource"), 0);
    EXPECT_EQ(NameCount(L"Registry.RenameTarget"), 2);
    EXPECT_EQ(moving.GetLoggingTarget(), static_cast<uint32_t>(LOGGING_TARGET_EVENT_LOG));

    // NULL keeps the name; empty gives "Unnamed"; narrow names are converted.
    const int iUnnamedBefore = NameCount(L"Unnamed");
    // A NULL name of either width leaves the logger where it is; the count of 2 below shows no
    // move took place.
    moving.ChangeLoggerName(static_cast<const wchar_t*>(NULL));
    moving.ChangeLoggerName(static_cast<const char*>(NULL));
    EXPECT_EQ(NameCount(L"Registry.RenameTarget"), 2);
    // An empty narrow name moves the logger to "Unnamed" and takes it out of
    // Registry.RenameTarget; leaving "Unnamed" again restores that name's earlier count.
    moving.ChangeLoggerName("");
    EXPECT_EQ(NameCount(L"Unnamed"), iUnnamedBefore + 1);
    EXPECT_EQ(NameCount(L"Registry.RenameTarget"), 1);
    moving.ChangeLoggerName("Registry.Narrow");
    EXPECT_EQ(NameCount(L"Unnamed"), iUnnamedBefore);
    EXPECT_EQ(NameCount(L"Registry.Narrow"), 1);
}

TEST(LoggerRegistry, CopiesAndAssignmentsTakeTheSourcesNameAndSettings)
{
    COLog source(L"Registry.Source");
    source.SetLoggingTarget(LOGGING_TARGET_CONSOLE);
    COLog copy(source);
    EXPECT_EQ(NameCount(L"Registry.Source"), 2);
    EXPECT_EQ(copy.GetLoggingTarget(), static_cast<uint32_t>(LOGGING_TARGET_CONSOLE));

    COLog assigned(L"Registry.Assigned");
    // Assignment moves the logger out of its own name (count 0) into the source's name, so
    // Registry.Source counts the source, the copy and this one: 3.
    assigned = source;
    EXPECT_EQ(NameCount(L"Registry.Assigned"), 0);
    EXPECT_EQ(NameCount(L"Registry.Source"), 3);
    EXPECT_EQ(assigned.GetLoggingTarget(), static_cast<uint32_t>(LOGGING_TARGET_CONSOLE));

    COLog& self = assigned;
    // Self-assignment must leave the count at 3: neither a second registration nor a removal of
    // the logger's own pair.
    assigned = self;
    EXPECT_EQ(NameCount(L"Registry.Source"), 3);
}

TEST(LoggerRegistry, NullOrEmptyNamesGiveTheApplicationNameAndNarrowNamesAreConverted)
{
    const std::wstring strApplication = Session()->applicationName;
    EXPECT_EQ(strApplication, L"LoggerTests_" OSTREL_VARIANT_NAME);
    // The application name's count is read first, because the global loggers and other tests may
    // already hold loggers under it.
    const int iBefore = NameCount(strApplication);
    {
        COLog byDefault;
        COLog byNullWide(static_cast<const wchar_t*>(NULL));
        COLog byEmptyWide(L"");
        COLog byNullNarrow(static_cast<const char*>(NULL));
        COLog byEmptyNarrow("");
        // Default, NULL and empty names of both widths all land under the application name: five
        // more.
        EXPECT_EQ(NameCount(strApplication), iBefore + 5);
    }
    EXPECT_EQ(NameCount(strApplication), iBefore);

    // The narrow name is converted to wide; the expected name is built with the same ANSI code
    // page conversion, not written out.
    COLog accented("Registry.Caf\xE9\x80");
    EXPECT_EQ(NameCount(testsupport::WideFromAnsiCodePage("Registry.Caf\xE9\x80")), 1);
}

TEST(LoggerRegistry, RemovingAnUnknownLoggerIsCaughtInDebugBuildsAndChangesNothing)
{
    COLog live(L"Registry.Live");
    LoggerEnableState stranger;
    stranger.loggerName = L"Registry.Stranger";
    // The set's size is taken before the call so the check after it shows that nothing was
    // removed.
    const size_t nLive = Session()->m_setLoggerStrategy.size();

    testsupport::AssertionRecorder objRecorder;
    // The stranger was never added; in debug builds the removal reports two failed assertions,
    // first on the logger set lookup and then on the name list lookup, which the recorder collects
    // instead of letting them end the run.
    Session()->RemoveLogger(&stranger);
    std::vector<testsupport::AssertionRecorder::Failure> vecFailures = objRecorder.Take();

    EXPECT_EQ(Session()->m_setLoggerStrategy.size(), nLive);
    EXPECT_EQ(NameCount(L"Registry.Live"), 1);
    if (testsupport::AssertionRecorder::DebugChecksEnabled())
    {
        ASSERT_EQ(vecFailures.size(), 2u);
        EXPECT_EQ(vecFailures[0].strExpression, "m_setLoggerStrategy.end() != theIterLoggerStrategy");
        EXPECT_EQ(vecFailures[1].strExpression, "theIterWL != theIterWLEnd");
        EXPECT_EQ(vecFailures[0].strSourcePath, "Source\\Logger\\LoggerSession");
        EXPECT_EQ(vecFailures[1].strSourcePath, "Source\\Logger\\LoggerSession");
    }
    else
    {
        EXPECT_TRUE(vecFailures.empty());
    }
}

TEST(LoggerRegistry, ManyNamesKeepAdoptionSharingAndRemovalByExactName)
{
    // Three thousand names make the session's lists long, so lookups by name are tested at the
    // start, the middle and the end of them.
    const int kNames = 3000;
    std::vector<std::wstring> vecNames;
    std::vector<std::unique_ptr<COLog>> vecFirst;
    for (int i = 0; i < kNames; ++i)
    {
        vecNames.push_back(L"Many." + std::to_wstring(i));
        vecFirst.emplace_back(new COLog(vecNames.back().c_str()));
        // Through the first logger of each name into the name's entry.
        vecFirst.back()->SetLoggingTarget(static_cast<uint32_t>(i % 16));
    }

    // The live names stand in the order the names came.
    std::vector<std::wstring> vecListed;
    // Only names beginning "Many." are kept, because the session also holds names made by other
    // tests; the list must give them in creation order.
    Session()->dataLock.Enter();
    for (const auto& name : Session()->loggerNames)
        if (name.first.compare(0, 5, L"Many.") == 0)
            vecListed.push_back(name.first);
    Session()->dataLock.Leave();
    EXPECT_EQ(vecListed, vecNames);

    const uint32_t aApplied[kEnableStateValueCount] = {0x21, 0x0C, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The first, second, middle and last names, so both ends and the middle of the lists are
    // probed.
    for (const int i : {0, 1, kNames / 2, kNames - 1})
    {
        SCOPED_TRACE(i);
        const std::wstring& strName = vecNames[i];
        // A later logger of the name adopts the name's entry, a name that
        // differs in case only is a name of its own.
        COLog second(strName.c_str());
        EXPECT_EQ(second.GetLoggingTarget(), static_cast<uint32_t>(i % 16));
        EXPECT_EQ(NameCount(strName), 2);
        std::wstring strOtherCase = strName;
        // "Many.n" becomes "many.n": a name that differs in case only must get the default target
        // 0x0A and a count of its own.
        strOtherCase[0] = L'm';
        COLog other(strOtherCase.c_str());
        EXPECT_EQ(other.GetLoggingTarget(), 0x0Au);
        EXPECT_EQ(NameCount(strOtherCase), 1);

        // Settings applied to the name reach its entry and both its live
        // loggers, and no logger of another name.
        COLog renamed(strName.c_str());
        // Renamed away before the settings are applied, so it must keep the default display option
        // 0xDF.
        renamed.ChangeLoggerName(L"Many.Elsewhere");
        Session()->dataLock.Enter();
        // Unlike SetEnableState, ApplyEnableState pushes the values into the live loggers of the
        // name, so both vecFirst[i] and second see them.
        Session()->ApplyEnableState(strName, aApplied);
        Session()->dataLock.Leave();
        EXPECT_EQ(vecFirst[i]->GetLoggingTarget(), 0x0Cu);
        EXPECT_EQ(second.GetDisplayOption(), 0x11u);
        EXPECT_EQ(other.GetLoggingTarget(), 0x0Au);
        EXPECT_EQ(renamed.GetDisplayOption(), 0xDFu);
        // The next name's index, or the previous one for the last name, so a neighbour always
        // exists.
        const int iNeighbour = i + 1 < kNames ? i + 1 : i - 1;
        EXPECT_EQ(vecFirst[iNeighbour]->GetLoggingTarget(), static_cast<uint32_t>(iNeighbour % 16));
        LoggerEnableState entry;
        ASSERT_TRUE(StoredEntry(strName, entry));
        EXPECT_EQ(entry.displayOption, 0x11u);
    }

    // Removal: the name's count goes with its last logger, the entry stays
    // until it is erased, and a logger of the name then starts afresh.
    const std::wstring strName = vecNames[7];
    // Index 7 is none of the probed names, so vecFirst[7] is the only logger of Many.7 and
    // resetting it drops the name's count to 0.
    vecFirst[7].reset();
    EXPECT_EQ(NameCount(strName), 0);
    LoggerEnableState entry;
    ASSERT_TRUE(StoredEntry(strName, entry));
    Session()->dataLock.Enter();
    EXPECT_FALSE(Session()->HasLiveLogger(strName));
    EXPECT_TRUE(Session()->HasLiveLogger(vecNames[8]));
    // Erasing the stored entry makes a later logger of the name start from defaults: target 0x0A,
    // not 7 % 16 = 7 as set before.
    Session()->EraseStoredState(strName);
    Session()->dataLock.Leave();
    EXPECT_FALSE(StoredEntry(strName, entry));
    COLog reborn(strName.c_str());
    EXPECT_EQ(reborn.GetLoggingTarget(), 0x0Au);
    ASSERT_TRUE(StoredEntry(strName, entry));
    EXPECT_EQ(entry.loggingTarget, 0x0Au);
    EXPECT_EQ(NameCount(strName), 1);
}

TEST(LoggerSettings, TargetsAndDisplayOptionsAreMaskedAndIgnoredWhileRegistered)
{
    struct Case
    {
        uint32_t nTarget;
        uint32_t nTargetStored;
        uint32_t nOption;
        uint32_t nOptionStored;
    };
    // A target keeps its low four bits and a display option its low eight: for example 0xFFFFFFF1
    // stores 0x01 and 0x1FF stores 0xFF; 0x10 and 0x100 store 0.
    const Case aCases[] = {
        {0xFF, 0x0F, 0x1FF, 0xFF},
        {0x10, 0x00, 0x100, 0x00},
        {0x05, 0x05, 0x42, 0x42},
        {0xFFFFFFF1, 0x01, 0xFFFFFF80, 0x80},
    };
    COLog log(L"Settings.Masks");
    for (const Case& c : aCases)
    {
        log.SetLoggingTarget(c.nTarget);
        log.SetDisplayOption(c.nOption);
        EXPECT_EQ(log.GetLoggingTarget(), c.nTargetStored) << std::hex << c.nTarget;
        EXPECT_EQ(log.GetDisplayOption(), c.nOptionStored) << std::hex << c.nOption;
        LoggerEnableState entry;
        ASSERT_TRUE(StoredEntry(L"Settings.Masks", entry));
        EXPECT_EQ(entry.loggingTarget, c.nTargetStored);
        EXPECT_EQ(entry.displayOption, c.nOptionStored);
    }

    // While registered, set calls are ignored: 0x0F and 0x11 leave the 0x01 and 0x80 that the last
    // case stored.
    SessionFlags objFlags(true, 0);
    log.SetLoggingTarget(0x0F);
    log.SetDisplayOption(0x11);
    EXPECT_EQ(log.GetLoggingTarget(), 0x01u);
    EXPECT_EQ(log.GetDisplayOption(), 0x80u);
}

TEST(LoggerSettings, MessageIdentifierRangesPerLevel)
{
    COLog log(L"Settings.Ranges");
    uint32_t nMin = 7;
    uint32_t nMax = 7;
    log.GetLoggingPossibleMsgID(LOG_LEVEL_ERROR, nMin, nMax);
    EXPECT_EQ(nMin, 0u);
    EXPECT_EQ(nMax, 0xFFFFFFFFu);

    nMin = 7;
    nMax = 8;
    // 0, 3, 64 and -1 are no level, so the outputs must keep 7 and 8 rather than be written.
    for (int level : {0, 3, 64, -1})
    {
        log.GetLoggingPossibleMsgID(static_cast<OLogLevel>(level), nMin, nMax);
        EXPECT_EQ(nMin, 7u) << level;
        EXPECT_EQ(nMax, 8u) << level;
    }
    EXPECT_EQ(log.GetLoggingPossibleLevel(), 0x3Fu);
}

TEST(LoggerSettings, IsLoggingPossibleFollowsLevelMaskRangeAndTargets)
{
    const uint32_t kMax = 0xFFFFFFFF;
    struct Case
    {
        const wchar_t* pszName;
        uint32_t levelMask;
        uint32_t loggingTarget;
        uint32_t nMin;  // range of the warning level
        uint32_t nMax;
        bool bRegistered;
        uint32_t debuggerPresent;
        bool bNoStdout;
        int level;
        uint32_t msgID;
        bool bExpected;
    };
    // Target bits are 1 console, 2 debugger, 4 event log, 8 server. The warning level's mask bit
    // is 0x08: 0x37 lacks it, 0x08 alone passes. A value with two level bits, such as 0x21, is
    // refused even though the mask holds both. Truth.Unsigned passes only because 0x80000000 is
    // compared as unsigned; signed it would lie below 0x7FFFFFFF.
    const Case aCases[] = {
        // The defaults (debugger and server targets) need a debugger or a registration.
        {L"Truth.Defaults", 0x3F, 0x0A, 0, kMax, false, 0, false, LOG_LEVEL_WARNING, 5, false},
        {L"Truth.Debugger", 0x3F, 0x0A, 0, kMax, false, 1, false, LOG_LEVEL_WARNING, 5, true},
        {L"Truth.Registered", 0x3F, 0x0A, 0, kMax, true, 0, false, LOG_LEVEL_WARNING, 5, true},
        {L"Truth.RegisteredNoServer", 0x3F, 0x02, 0, kMax, true, 0, false, LOG_LEVEL_WARNING, 5, false},
        {L"Truth.EventLog", 0x3F, 0x04, 0, kMax, false, 0, false, LOG_LEVEL_WARNING, kMax, true},
        {L"Truth.Console", 0x3F, 0x01, 0, kMax, false, 0, false, LOG_LEVEL_WARNING, 0, true},
        {L"Truth.ConsoleNoStdout", 0x3F, 0x01, 0, kMax, false, 0, true, LOG_LEVEL_WARNING, 0, false},
        {L"Truth.NoTargets", 0x3F, 0x00, 0, kMax, true, 1, false, LOG_LEVEL_WARNING, 0, false},
        // The level must be one of the six and enabled in the mask.
        {L"Truth.LevelThree", 0x3F, 0x04, 0, kMax, false, 0, false, 3, 0, false},
        {L"Truth.LevelSixtyFour", 0xFF, 0x04, 0, kMax, false, 0, false, 64, 0, false},
        {L"Truth.MaskedOut", 0x37, 0x04, 0, kMax, false, 0, false, LOG_LEVEL_WARNING, 0, false},
        {L"Truth.OtherLevelInMask", 0x08, 0x04, 0, kMax, false, 0, false, LOG_LEVEL_WARNING, 0, true},
        // Values that are no level stay refused whatever bits the mask has.
        {L"Truth.LevelZero", kMax, 0x04, 0, kMax, false, 0, false, 0, 0, false},
        {L"Truth.LevelTwoBitsInMask", kMax, 0x04, 0, kMax, false, 0, false, 0x21, 0, false},
        {L"Truth.LevelHighBit", kMax, 0x04, 0, kMax, false, 0, false, static_cast<int>(0x80000000u), 0, false},
        {L"Truth.LevelAllBits", kMax, 0x04, 0, kMax, false, 0, false, -1, 0, false},
        // Both ends of the range are inclusive, compared unsigned.
        {L"Truth.AtMin", 0x3F, 0x04, 10, 20, false, 0, false, LOG_LEVEL_WARNING, 10, true},
        {L"Truth.AtMax", 0x3F, 0x04, 10, 20, false, 0, false, LOG_LEVEL_WARNING, 20, true},
        {L"Truth.BelowMin", 0x3F, 0x04, 10, 20, false, 0, false, LOG_LEVEL_WARNING, 9, false},
        {L"Truth.AboveMax", 0x3F, 0x04, 10, 20, false, 0, false, LOG_LEVEL_WARNING, 21, false},
        {L"Truth.Unsigned", 0x3F, 0x04, 10, 0x80000000, false, 0, false, LOG_LEVEL_WARNING, 0x7FFFFFFF, true},
        // A range whose minimum lies above its maximum takes nothing.
        {L"Truth.EmptyRange", 0x3F, 0x04, 20, 10, false, 0, false, LOG_LEVEL_WARNING, 15, false},
        // The range of the record's own level counts, not another level's.
        {L"Truth.OtherLevelsRange", 0x3F, 0x04, 10, 20, false, 0, false, LOG_LEVEL_ERROR, 5, true},
    };
    // The original standard output handle, put back after every case.
    HANDLE hStdout = GetStdHandle(STD_OUTPUT_HANDLE);
    for (const Case& c : aCases)
    {
        LoggerEnableState settings;
        settings.levelMask = c.levelMask;
        settings.loggingTarget = c.loggingTarget;
        settings.minMsgId[3] = c.nMin;
        settings.maxMsgId[3] = c.nMax;
        uint32_t aValues[kEnableStateValueCount];
        settings.GetValues(aValues);
        // Settings are stored before the logger is made, so the logger adopts them instead of
        // defaults.
        StoreSettings(c.pszName, aValues);
        COLog log(c.pszName);
        SessionFlags objFlags(c.bRegistered, c.debuggerPresent);
        if (c.bNoStdout)
            SetStdHandle(STD_OUTPUT_HANDLE, NULL);
        const bool bResult = log.IsLoggingPossible(static_cast<OLogLevel>(c.level), c.msgID);
        // Restored before the EXPECT so that gtest output and the next case have standard output
        // again.
        SetStdHandle(STD_OUTPUT_HANDLE, hStdout);
        EXPECT_EQ(bResult, c.bExpected) << testing::PrintToString(std::wstring(c.pszName));
    }
}

TEST(LoggerSession, ApplicationNameFromTheExecutablePath)
{
    struct Case
    {
        const wchar_t* pszPath;
        const wchar_t* pszName;
    };
    // The file name after the last backslash, with ".exe" dropped and then one ".vshost" suffix; a
    // name that is only ".vshost" is kept, "A.vshost.vshost" loses just one, and a path without a
    // backslash gives an empty name.
    const Case aCases[] = {
        {L"C:\\Apps\\Tool.exe", L"Tool"},
        {L"C:\\Apps\\Tool.vshost.exe", L"Tool"},
        {L"C:\\Apps.old\\Tool", L"Tool"},
        {L"C:\\x\\.vshost.exe", L".vshost"},
        {L"C:\\x\\A.vshost.vshost.exe", L"A.vshost"},
        {L"C:\\x\\My.Tool.exe", L"My.Tool"},
        {L"Tool.exe", L""},
        {L"", L""},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(ApplicationNameFromPath(c.pszPath), c.pszName) << testing::PrintToString(std::wstring(c.pszPath));
}

TEST(LoggerSession, IdentityOfThisProcess)
{
    CLoggerSession* pSession = Session();
    // processId is read with load(), so it is an atomic field.
    EXPECT_EQ(pSession->processId.load(), GetCurrentProcessId());
    EXPECT_EQ(pSession->debuggerPresent, 0u);
    EXPECT_FALSE(pSession->registered);

    wchar_t szPath[MAX_PATH] = L"";
    GetModuleFileNameW(NULL, szPath, MAX_PATH);
    EXPECT_STREQ(pSession->modulePath, szPath);
    wchar_t szComputer[MAX_COMPUTERNAME_LENGTH + 1] = L"";
    DWORD dwSize = MAX_COMPUTERNAME_LENGTH + 1;
    // dwSize is in and out: the buffer's capacity going in, the name's length coming out.
    ASSERT_TRUE(GetComputerNameW(szComputer, &dwSize));
    EXPECT_STREQ(pSession->computerName, szComputer);

    // The library's version is fixed; the test program has no version resource.
    EXPECT_EQ(pSession->libraryVersion.dwFileVersionMS, 0x01000000u);
    EXPECT_EQ(pSession->libraryVersion.dwFileVersionLS, 0u);
    EXPECT_EQ(pSession->libraryVersion.dwProductVersionMS, 0x01000000u);
    EXPECT_EQ(pSession->libraryVersion.dwProductVersionLS, 0u);
    EXPECT_EQ(pSession->libraryVersion.dwSignature, 0u);
    EXPECT_EQ(pSession->libraryVersion.dwFileFlags, 0u);
    EXPECT_EQ(pSession->exeVersion.dwFileVersionMS, 0u);
    EXPECT_EQ(pSession->exeVersion.dwSignature, 0u);
}

TEST(LoggerSession, GlobalInstancesAreTwoLoggersThatStay)
{
    COLog* pLog = COLog::GetGlobalLogInstance();
    COLog* pDebug = COLog::GetGlobalDebugInstance();
    ASSERT_NE(pLog, nullptr);
    ASSERT_NE(pDebug, nullptr);
    EXPECT_NE(pLog, pDebug);
    EXPECT_EQ(COLog::GetGlobalLogInstance(), pLog);
    EXPECT_EQ(COLog::GetGlobalDebugInstance(), pDebug);
    // Both bear the application name and so share its settings.
    pLog->SetLoggingTarget(LOGGING_TARGET_EVENT_LOG);
    LoggerEnableState entry;
    ASSERT_TRUE(StoredEntry(Session()->applicationName, entry));
    EXPECT_EQ(entry.loggingTarget, static_cast<uint32_t>(LOGGING_TARGET_EVENT_LOG));
    // The application name's entry is shared with every default-constructed logger, so the default
    // target 0x0A is put back for later tests.
    pLog->SetLoggingTarget(0x0A);
}

TEST(LoggerWriters, NullFormatWritesNothingAndStackWritersReturnTheRecordTime)
{
    COLog log(L"Writers.Time");
    log.SetLoggingTarget(0);
    // A NULL format writes nothing and returns 0, not a time.
    EXPECT_EQ(log.LogStackW(LOG_LEVEL_INFO, 1, L"f", L"file", 1, NULL, NULL), 0u);
    EXPECT_EQ(log.LogDumpScreenStackW(LOG_LEVEL_INFO, 1, L"f", L"file", 1, 3, "abc", NULL, NULL), 0u);

    FILETIME before;
    FILETIME after;
    GetSystemTimeAsFileTime(&before);
    // With a format but no stack the call still returns a time, bounded by the two clock readings
    // around it even though the target is 0.
    const uint64_t nTime = log.LogDumpStackW(LOG_LEVEL_INFO, 1, L"f", L"file", 1, 3, "abc", NULL, L"%d", 1);
    GetSystemTimeAsFileTime(&after);
    const uint64_t nBefore = (static_cast<uint64_t>(before.dwHighDateTime) << 32) | before.dwLowDateTime;
    const uint64_t nAfter = (static_cast<uint64_t>(after.dwHighDateTime) << 32) | after.dwLowDateTime;
    EXPECT_GE(nTime, nBefore);
    EXPECT_LE(nTime, nAfter);
}

// A record that no target would write is not formatted: every writer returns
// at once, without an allocation, even for a text of gigabytes, and the Stack
// writers still return the record's time.
TEST(LoggerWriters, RecordThatNoTargetWritesIsNotFormattedAndAllocatesNothing)
{
    // No server is open, so the server target cannot take a record.
    ASSERT_FALSE(Session()->IsOpenInActiveMode()) << "no log server is known to this process";
    HANDLE hFile = testsupport::TemporaryFile(L"olr");
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
    struct Case
    {
        const wchar_t* pszName;
        uint32_t loggingTarget;
    };
    const Case aCases[] = {
        {L"Unwritten.NoTarget", 0},
        {L"Unwritten.ServerNotOpen", LOGGING_TARGET_SERVER},
        {L"Unwritten.NoDebugger", LOGGING_TARGET_DEBUGGER},
        {L"Unwritten.ConsoleRedirected", LOGGING_TARGET_CONSOLE},
        {L"Unwritten.AllButTheEventLog", LOGGING_TARGET_SERVER | LOGGING_TARGET_DEBUGGER | LOGGING_TARGET_CONSOLE},
    };
    {
        SessionFlags objFlags(false, 0);
        // Standard output goes to a file, so the console target has no console to write to.
        StdoutRedirect objRedirect(hFile);
        for (const Case& c : aCases)
        {
            SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszName)));
            COLog log(c.pszName);
            log.SetLoggingTarget(c.loggingTarget);
            const uint64_t nBefore = Now();
            uint64_t nTime = 0;
            uint64_t nDumpTime = 0;
            {
                testsupport::AllocationCount count;
                // A width of a billion would need gigabytes of text; a count of 0 below shows the
                // record is dropped before any formatting.
                log.LogW(LOG_LEVEL_FATAL, 1, L"Run", L"C:\\src\\a.cpp", 1, L"%*d", kHugeWidth, 7);
                log.LogA(LOG_LEVEL_FATAL, 1, "Run", "C:\\src\\a.cpp", 1, "%*d", kHugeWidth, 7);
                log.Log(LOG_LEVEL_FATAL, 1, L"Run", L"C:\\src\\a.cpp", 1, "%*d", kHugeWidth, 7);
                log.LogDumpScreenA(LOG_LEVEL_FATAL, 1, "Run", "a.cpp", 1, 4, "abcd", "%*d", kHugeWidth, 7);
                log.LogDumpScreen(LOG_LEVEL_FATAL, 1, L"Run", L"a.cpp", 1, 4, "abcd", "%*d", kHugeWidth, 7);
                log.LogDumpScreenW(LOG_LEVEL_FATAL, 1, L"Run", L"a.cpp", 1, 4, "abcd", L"%*d", kHugeWidth, 7);
                nTime = log.LogStackW(LOG_LEVEL_FATAL, 1, L"Run", L"a.cpp", 1, NULL, L"%*d", kHugeWidth, 7);
                nDumpTime = log.LogDumpScreenStackW(LOG_LEVEL_FATAL, 1, L"Run", L"a.cpp", 1, 4, "abcd", NULL, L"%*d",
                                                    kHugeWidth, 7);
                EXPECT_EQ(count.Count(), 0u);
            }
            const uint64_t nAfter = Now();
            EXPECT_GE(nTime, nBefore);
            // The two times are taken in call order, so the first cannot be later than the second.
            EXPECT_LE(nTime, nDumpTime);
            EXPECT_LE(nDumpTime, nAfter);
        }
    }
    // An empty file shows the console target wrote nothing while redirected.
    EXPECT_EQ(GetFileSize(hFile, NULL), 0u);
    CloseHandle(hFile);

    // The count does see a record that a target writes.
    SessionFlags objFlags(false, 1);
    COLog log(L"Unwritten.DebuggerPresent");
    log.SetLoggingTarget(LOGGING_TARGET_DEBUGGER);
    testsupport::AllocationCount count;
    // With a debugger flagged present the record is written and the count rises above 0, so the
    // zero counts above do not come from a counter that sees nothing.
    log.LogW(LOG_LEVEL_INFO, 1, L"Run", L"a.cpp", 1, L"%*d", 40, 7);
    EXPECT_GT(count.Count(), 0u);
}

// The console text of a record is built only once standard output is known to
// be a console: redirected, the console target costs the check alone.
TEST(LoggerRecordRoutine, ConsoleRecordWithoutAConsoleBuildsNothing)
{
    HANDLE hFile = testsupport::TemporaryFile(L"olr");
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
    HANDLE hRead = NULL;
    HANDLE hWrite = NULL;
    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, NULL, 0));
    struct Case
    {
        const char* pszName;
        HANDLE hOutput;
    };
    const Case aCases[] = {
        {"a file", hFile},
        {"a pipe", hWrite},
        {"no handle", NULL},
        {"an invalid handle", INVALID_HANDLE_VALUE},
    };
    // Every piece of the text shown, with a path whose shown part is longer
    // than any string keeps in place.
    LoggerEnableState state;
    state.loggerName = L"Routine.Console";
    state.loggingTarget = LOGGING_TARGET_CONSOLE;
    // Every display option bit is set so that each piece of the text would be built if the check
    // came too late.
    state.displayOption = 0xFF;
    // A 300-character directory makes the path too long for any in-place string buffer, so
    // building its text would need an allocation that the count would see.
    const std::wstring strPath = L"C:\\" + std::wstring(300, L'd') + L"\\main.txt";
    const std::string strNarrowPath = "C:\\" + std::string(300, 'd') + "\\main.txt";
    SessionFlags objFlags(false, 0);
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        StdoutRedirect objRedirect(c.hOutput);
        const uint64_t nBefore = Now();
        FILETIME wideTime;
        FILETIME narrowTime;
        {
            testsupport::AllocationCount count;
            wideTime = Session()->OutputLogW(&state, LOG_LEVEL_FATAL, strPath.c_str(), L"Run", 17, "abcd", 4, false,
                                             1, L"text", NULL);
            narrowTime = Session()->OutputLogA(&state, LOG_LEVEL_FATAL, strNarrowPath.c_str(), "Run", 17, "abcd", 4,
                                               false, 1, "text", NULL);
            EXPECT_EQ(count.Count(), 0u);
        }
        const uint64_t nAfter = Now();
        EXPECT_GE(Time(wideTime), nBefore);
        EXPECT_LE(Time(wideTime), Time(narrowTime));
        EXPECT_LE(Time(narrowTime), nAfter);
    }
    EXPECT_EQ(GetFileSize(hFile, NULL), 0u);
    // Starts at 1 so that a call that leaves it unwritten fails the check below.
    DWORD dwAvailable = 1;
    ASSERT_TRUE(PeekNamedPipe(hRead, NULL, 0, NULL, &dwAvailable, NULL));
    EXPECT_EQ(dwAvailable, 0u);
    CloseHandle(hRead);
    CloseHandle(hWrite);
    CloseHandle(hFile);
}

TEST(ProcessSettings, ExportedFunctionsCheckTheirArguments)
{
    const std::string strAddress = serverAddress;
    const uint32_t nPort = serverPort;

    // Each call is refused: port 0, or an empty or NULL address of either width; the address and
    // port stay as they were.
    SetOLogServerAddressA("127.0.0.7", 0);
    SetOLogServerAddressA("", 6000);
    SetOLogServerAddressA(NULL, 6000);
    SetOLogServerAddressW(L"", 6000);
    SetOLogServerAddressW(NULL, 6000);
    SetOLogServerAddressW(L"127.0.0.7", 0);
    EXPECT_EQ(std::string(serverAddress), strAddress);
    EXPECT_EQ(serverPort, nPort);

    SetOLogServerAddressA("127.0.0.7", 6000);
    EXPECT_EQ(std::string(serverAddress), "127.0.0.7");
    EXPECT_EQ(serverPort, 6000u);
    SetOLogServerAddressW(L"127.0.0.2", 6001);
    EXPECT_EQ(std::string(serverAddress), "127.0.0.2");
    EXPECT_EQ(serverPort, 6001u);
    // The address and port are process-wide, so they are restored for later tests.
    serverAddress = strAddress;
    serverPort = nPort;

    const uint32_t nDump = GetDisplayingDumpDataBytes();
    // 20000 is clamped to 10240; 10240 and 0 are kept as given.
    SetDisplayingDumpDataBytes(20000);
    EXPECT_EQ(GetDisplayingDumpDataBytes(), 10240u);
    SetDisplayingDumpDataBytes(10240);
    EXPECT_EQ(GetDisplayingDumpDataBytes(), 10240u);
    SetDisplayingDumpDataBytes(0);
    EXPECT_EQ(GetDisplayingDumpDataBytes(), 0u);
    SetDisplayingDumpDataBytes(nDump);

    const bool bAuto = autoConnection;
    const uint32_t nInterval = reconnectInterval;
    // 0xFFFFFFFF is stored as given, with no clamping.
    SetOLogAutoConnection(false, 0xFFFFFFFF);
    EXPECT_FALSE(autoConnection);
    EXPECT_EQ(reconnectInterval, 0xFFFFFFFFu);
    SetOLogAutoConnection(bAuto, nInterval);
}

// A host may call them between a failing API and its own GetLastError.
TEST(ProcessSettings, ExportedFunctionsLeaveTheHostsLastError)
{
    // These globals are saved because the calls below change them for the whole process.
    const std::string strAddress = serverAddress;
    const uint32_t nPort = serverPort;
    const uint32_t nDump = GetDisplayingDumpDataBytes();
    const bool bAuto = autoConnection;
    const uint32_t nInterval = reconnectInterval;
    struct CallCase
    {
        const char* pszName;
        std::function<void()> fnCall;
    };
    const CallCase aCases[] = {
        {"narrow address", [] { SetOLogServerAddressA("127.0.0.7", 6000); }},
        {"wide address", [] { SetOLogServerAddressW(L"127.0.0.7", 6000); }},
        // Characters the ANSI code page may lack.
        {"wide address beyond the code page", [] { SetOLogServerAddressW(L"127.0.0.\x4E2D\xD800", 6000); }},
        {"refused address", [] { SetOLogServerAddressW(L"", 6000); }},
        {"automatic connection", [&] { SetOLogAutoConnection(bAuto, nInterval); }},
        {"dump bytes", [] { SetDisplayingDumpDataBytes(20000); }},
        {"dump bytes read", [] { GetDisplayingDumpDataBytes(); }},
    };
    for (const CallCase& callCase : aCases)
    {
        SCOPED_TRACE(callCase.pszName);
        // A value none of the calls sets; each must leave it untouched.
        SetLastError(4321);
        callCase.fnCall();
        EXPECT_EQ(GetLastError(), 4321u);
    }
    // The automatic connection case already writes back the saved values, so only the address, the
    // port and the dump bytes are restored here.
    serverAddress = strAddress;
    serverPort = nPort;
    SetDisplayingDumpDataBytes(nDump);
}
}
