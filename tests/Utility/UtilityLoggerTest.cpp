// The utility logger seen through its own operations: names, defaults, the
// filter, the bit operations, and settings shared by name across copies,
// assignments and renames. Probe records (support/RecordProbe.h) show the settings
// that the loggers of a name carry.
#include "Utility/LoggerRegistry.h"
#include "Utility/UtilityLogger.h"

#include "support/AllocationCount.h"
#include "support/AssertionRecorder.h"

#include "support/AnsiText.h"
#include "support/RecordProbe.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>

using qUtility::CLogger;
using qUtility::CLoggerRegistry;
using qUtility::UtilityLoggerEnableState;
using testsupport::DefaultSettings;
using testsupport::RecordProbe;
using testsupport::Settings;

namespace
{
const int kConsole = 0x01;
const uint32_t kAllIds[] = {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu};
const int kLevels[] = {1, 2, 4, 8, 16};

// True if the logger can log at every level and every identifier; false if
// at none. Anything in between fails the test.
bool AllPossible(const CLogger& log)
{
    int nPossible = 0;
    int nAsked = 0;
    for (int level : kLevels)
        for (uint32_t id : kAllIds)
        {
            ++nAsked;
            nPossible += log.IsLoggingPossible(level, id) ? 1 : 0;
        }
    EXPECT_TRUE(nPossible == 0 || nPossible == nAsked) << nPossible << " of " << nAsked;
    return nPossible == nAsked;
}

TEST(UtilityLoggerRecord, StartsWithTheDefaultsAndNoName)
{
    UtilityLoggerEnableState state;
    EXPECT_EQ(state.loggerName, nullptr);
    EXPECT_EQ(testsupport::SettingsOf(state), DefaultSettings());
    // No debugger is attached to the test program.
    EXPECT_EQ(state.debuggerPresent, 0u);

    const wchar_t szName[] = L"Record.Name";
    state.AssignName(szName);
    ASSERT_NE(state.loggerName, nullptr);
    EXPECT_NE(state.loggerName, szName) << "the record owns a copy";
    EXPECT_STREQ(state.loggerName, L"Record.Name");
    state.AssignName(NULL);
    EXPECT_EQ(state.loggerName, nullptr);
}

TEST(UtilityLoggerNames, NullAndEmptyNamesAreUnnamedAndNamesMatchExactly)
{
    // The probe is the first "Unnamed" record; its console target, written
    // directly, shows which loggers adopt its settings.
    RecordProbe probe(L"Unnamed");
    probe.State().loggingTarget = kConsole;

    struct Case
    {
        const char* pszCase;
        std::function<std::unique_ptr<CLogger>()> make;
        bool bUnnamed;
    };
    const Case aCases[] = {
        {"default", [] { return std::make_unique<CLogger>(); }, true},
        {"null narrow", [] { return std::make_unique<CLogger>(static_cast<const char*>(NULL)); }, true},
        {"empty narrow", [] { return std::make_unique<CLogger>(""); }, true},
        {"null wide", [] { return std::make_unique<CLogger>(static_cast<const wchar_t*>(NULL)); }, true},
        {"empty wide", [] { return std::make_unique<CLogger>(L""); }, true},
        {"named narrow", [] { return std::make_unique<CLogger>("Unnamed"); }, true},
        {"copy", [] { CLogger other; return std::make_unique<CLogger>(other); }, true},
        {"other case", [] { return std::make_unique<CLogger>(L"unnamed"); }, false},
        {"trailing blank", [] { return std::make_unique<CLogger>("Unnamed "); }, false},
        {"renamed empty narrow",
         [] {
             auto p = std::make_unique<CLogger>(L"Names.Before");
             p->ChangeLoggerName("");
             return p;
         },
         true},
        {"renamed empty wide",
         [] {
             auto p = std::make_unique<CLogger>(L"Names.Before");
             p->ChangeLoggerName(L"");
             return p;
         },
         true},
        {"renamed null narrow",
         [] {
             auto p = std::make_unique<CLogger>(L"Names.Before");
             p->ChangeLoggerName(static_cast<const char*>(NULL));
             return p;
         },
         false},
        {"renamed null wide",
         [] {
             auto p = std::make_unique<CLogger>(L"Names.Before");
             p->ChangeLoggerName(static_cast<const wchar_t*>(NULL));
             return p;
         },
         false},
    };
    for (const Case& c : aCases)
    {
        std::unique_ptr<CLogger> pLog = c.make();
        EXPECT_EQ(AllPossible(*pLog), c.bUnnamed) << c.pszCase;
    }
}

TEST(UtilityLoggerNames, NarrowNamesAreConvertedWithTheAnsiCodePage)
{
    // 0x80 is a letter of its own in the ANSI code pages, not U+0080.
    const std::wstring strWide = testsupport::WideFromAnsiCodePage("Names.\x80\xE9");
    CLogger wide(strWide.c_str());
    wide.AddLoggingTarget(kConsole);
    CLogger narrow("Names.\x80\xE9");
    EXPECT_TRUE(AllPossible(narrow));
    CLogger renamed(L"Names.Other");
    renamed.ChangeLoggerName("Names.\x80\xE9");
    EXPECT_TRUE(AllPossible(renamed));
}

TEST(UtilityLoggerFilter, FreshLoggerNeedsADebuggerOrTheConsole)
{
    CLogger first(L"Filter.Fresh");
    RecordProbe probe(L"Filter.Fresh");
    EXPECT_EQ(probe.Current(), DefaultSettings());
    // The defaults target the debugger, which is not attached, and the log
    // server, which the registry never connects.
    EXPECT_FALSE(AllPossible(first));

    CLogger second(L"Filter.Fresh");
    first.AddLoggingTarget(kConsole);
    EXPECT_TRUE(AllPossible(first));
    EXPECT_TRUE(AllPossible(second));
}

TEST(UtilityLoggerFilter, LevelsRangesAndTargets)
{
    // Each level has a range of its own, so that a check against another
    // level's range shows: debug [10,15], info [20,25] ... fatal [50,55].
    Settings ranged = DefaultSettings();
    for (int i = 0; i < qUtility::kUtilityLevelCount; ++i)
    {
        ranged.minMsgId[i] = 10u * (i + 1);
        ranged.maxMsgId[i] = 10u * (i + 1) + 5;
    }
    ranged.loggingTarget = kConsole;

    struct Case
    {
        uint32_t levelMask;
        uint32_t loggingTarget;
        int level;
        uint32_t msgId;
        bool bPossible;
    };
    const Case aCases[] = {
        // Bounds are inclusive; one step outside is refused.
        {0x1F, 0x01, 1, 10, true}, {0x1F, 0x01, 1, 15, true}, {0x1F, 0x01, 1, 9, false}, {0x1F, 0x01, 1, 16, false},
        {0x1F, 0x01, 2, 20, true}, {0x1F, 0x01, 2, 25, true}, {0x1F, 0x01, 2, 19, false}, {0x1F, 0x01, 2, 26, false},
        {0x1F, 0x01, 4, 30, true}, {0x1F, 0x01, 4, 35, true}, {0x1F, 0x01, 4, 29, false}, {0x1F, 0x01, 4, 36, false},
        {0x1F, 0x01, 8, 40, true}, {0x1F, 0x01, 8, 45, true}, {0x1F, 0x01, 8, 39, false}, {0x1F, 0x01, 8, 46, false},
        {0x1F, 0x01, 16, 50, true}, {0x1F, 0x01, 16, 55, true}, {0x1F, 0x01, 16, 49, false},
        {0x1F, 0x01, 16, 56, false},
        // Another level's range does not count.
        {0x1F, 0x01, 1, 20, false}, {0x1F, 0x01, 16, 10, false},
        // A level whose bit is clear is refused; the others are not.
        {0x1B, 0x01, 4, 30, false}, {0x1B, 0x01, 8, 40, true}, {0x00, 0x01, 1, 10, false},
        {0x10, 0x01, 16, 50, true}, {0x10, 0x01, 8, 40, false},
        // Values that are no single level, whatever the mask.
        {0xFFFFFFFF, 0x01, 0, 10, false}, {0xFFFFFFFF, 0x01, 3, 10, false}, {0xFFFFFFFF, 0x01, 32, 10, false},
        {0xFFFFFFFF, 0x01, -1, 10, false}, {0xFFFFFFFF, 0x01, 0x1F, 10, false},
        // Targets: the console always; the debugger only when one was attached
        // at the record's making; the event log and the server never, since
        // the registry is not connected.
        {0x1F, 0x00, 1, 10, false}, {0x1F, 0x02, 1, 10, false}, {0x1F, 0x04, 1, 10, false},
        {0x1F, 0x08, 1, 10, false}, {0x1F, 0x0E, 1, 10, false}, {0x1F, 0x03, 1, 10, true},
        {0x1F, 0xFFFFFFFF, 1, 10, true},
    };
    int iCase = 0;
    for (const Case& c : aCases)
    {
        const std::wstring strName = L"Filter.Case" + std::to_wstring(++iCase);
        Settings s = ranged;
        s.levelMask = c.levelMask;
        s.loggingTarget = c.loggingTarget;
        testsupport::AddRegistrySettings(strName.c_str(), s);
        CLogger log(strName.c_str());
        EXPECT_EQ(log.IsLoggingPossible(c.level, c.msgId), c.bPossible) << "case " << iCase;

        // The per-level forms agree with the dispatch.
        bool bPerLevel = false;
        switch (c.level)
        {
        case 1: bPerLevel = log.IsDebugLoggingPossible(c.msgId); break;
        case 2: bPerLevel = log.IsInfoLoggingPossible(c.msgId); break;
        case 4: bPerLevel = log.IsWarningLoggingPossible(c.msgId); break;
        case 8: bPerLevel = log.IsErrorLoggingPossible(c.msgId); break;
        case 16: bPerLevel = log.IsFatalLoggingPossible(c.msgId); break;
        default: continue;
        }
        EXPECT_EQ(bPerLevel, c.bPossible) << "case " << iCase;
    }
}

enum class BitOperation
{
    AddTarget,
    RemoveTarget,
    AddDisplay,
    RemoveDisplay
};

TEST(UtilityLoggerBits, OnlySingleBitsChangeAndEveryCallCopiesTheSettings)
{
    struct Case
    {
        BitOperation operation;
        int64_t value;
        uint32_t expectedTarget;
        uint32_t expectedDisplay;
    };
    // Targets start at 0x0A; display options at 0x3F, except for the Add
    // rows, which start from 0.
    const Case aCases[] = {
        {BitOperation::AddTarget, 1, 0x0B, 0x3F}, {BitOperation::AddTarget, 2, 0x0A, 0x3F},
        {BitOperation::AddTarget, 4, 0x0E, 0x3F}, {BitOperation::AddTarget, 8, 0x0A, 0x3F},
        {BitOperation::AddTarget, 3, 0x0A, 0x3F}, {BitOperation::AddTarget, 5, 0x0A, 0x3F},
        {BitOperation::AddTarget, 16, 0x0A, 0x3F}, {BitOperation::AddTarget, 0, 0x0A, 0x3F},
        {BitOperation::AddTarget, -1, 0x0A, 0x3F},
        {BitOperation::RemoveTarget, 1, 0x0A, 0x3F}, {BitOperation::RemoveTarget, 2, 0x08, 0x3F},
        {BitOperation::RemoveTarget, 4, 0x0A, 0x3F}, {BitOperation::RemoveTarget, 8, 0x02, 0x3F},
        {BitOperation::RemoveTarget, 10, 0x0A, 0x3F}, {BitOperation::RemoveTarget, 0, 0x0A, 0x3F},
        {BitOperation::RemoveTarget, -1, 0x0A, 0x3F},
        {BitOperation::AddDisplay, 1, 0x0A, 0x01}, {BitOperation::AddDisplay, 2, 0x0A, 0x02},
        {BitOperation::AddDisplay, 4, 0x0A, 0x04}, {BitOperation::AddDisplay, 8, 0x0A, 0x08},
        {BitOperation::AddDisplay, 16, 0x0A, 0x10}, {BitOperation::AddDisplay, 32, 0x0A, 0x20},
        {BitOperation::AddDisplay, 3, 0x0A, 0x00}, {BitOperation::AddDisplay, 64, 0x0A, 0x00},
        {BitOperation::AddDisplay, 0x80, 0x0A, 0x00}, {BitOperation::AddDisplay, 0, 0x0A, 0x00},
        {BitOperation::AddDisplay, 0xFFFFFFFF, 0x0A, 0x00},
        {BitOperation::RemoveDisplay, 1, 0x0A, 0x3E}, {BitOperation::RemoveDisplay, 2, 0x0A, 0x3D},
        {BitOperation::RemoveDisplay, 4, 0x0A, 0x3B}, {BitOperation::RemoveDisplay, 8, 0x0A, 0x37},
        {BitOperation::RemoveDisplay, 16, 0x0A, 0x2F}, {BitOperation::RemoveDisplay, 32, 0x0A, 0x1F},
        {BitOperation::RemoveDisplay, 0x30, 0x0A, 0x3F}, {BitOperation::RemoveDisplay, 64, 0x0A, 0x3F},
        {BitOperation::RemoveDisplay, 0xFFFFFFFF, 0x0A, 0x3F},
    };
    int iCase = 0;
    for (const Case& c : aCases)
    {
        const std::wstring strName = L"Bits.Case" + std::to_wstring(++iCase);
        CLogger log(strName.c_str());
        if (c.operation == BitOperation::AddDisplay)
            for (unsigned int option = 1; option <= 32; option <<= 1)
                log.RemoveDisplayOption(option);
        // The probe comes after the logger, and its own values are spoilt
        // directly: only an update can set them right again.
        RecordProbe probe(strName.c_str());
        testsupport::WriteSettings(probe.State(), testsupport::DistinctSettings(0x1000));

        switch (c.operation)
        {
        case BitOperation::AddTarget: log.AddLoggingTarget(static_cast<int>(c.value)); break;
        case BitOperation::RemoveTarget: log.RemoveLoggingTarget(static_cast<int>(c.value)); break;
        case BitOperation::AddDisplay: log.AddDisplayOption(static_cast<unsigned int>(c.value)); break;
        case BitOperation::RemoveDisplay: log.RemoveDisplayOption(static_cast<unsigned int>(c.value)); break;
        }
        Settings expected = DefaultSettings();
        expected.loggingTarget = c.expectedTarget;
        expected.displayOption = c.expectedDisplay;
        EXPECT_EQ(probe.Current(), expected) << "case " << iCase;
        EXPECT_EQ(AllPossible(log), (c.expectedTarget & kConsole) != 0) << "case " << iCase;
    }
}

TEST(UtilityLoggerSharing, ChangesThroughOneLoggerReachTheOthersOfItsName)
{
    CLogger a(L"Share.A");
    CLogger b(L"Share.A");
    CLogger other(L"Share.Other");
    RecordProbe probe(L"Share.A");

    a.RemoveDisplayOption(4);
    EXPECT_EQ(probe.Current().displayOption, 0x3Bu);
    b.AddLoggingTarget(kConsole);
    EXPECT_TRUE(AllPossible(a));
    EXPECT_TRUE(AllPossible(b));
    EXPECT_FALSE(AllPossible(other));

    // A name not yet in use: b keeps what it had and no longer follows a.
    b.ChangeLoggerName(L"Share.New");
    EXPECT_TRUE(AllPossible(b));
    a.RemoveLoggingTarget(kConsole);
    EXPECT_FALSE(AllPossible(a));
    EXPECT_TRUE(AllPossible(b));
    EXPECT_EQ(probe.Current().loggingTarget, 0x0Au);

    // A name in use: the first logger's settings are adopted.
    b.ChangeLoggerName(L"Share.A");
    EXPECT_FALSE(AllPossible(b));
}

TEST(UtilityLoggerSharing, NewAndRenamedLoggersAdoptTheFirstOfTheirName)
{
    // first (console) and second (defaults) share a name but differ, which
    // only an assignment can bring about.
    CLogger first(L"First.X");
    first.AddLoggingTarget(kConsole);
    CLogger second(L"First.Y");
    second = first;
    EXPECT_FALSE(AllPossible(second));

    CLogger built(L"First.X");
    EXPECT_TRUE(AllPossible(built)) << "takes the first record's settings, not the last one's";
    CLogger copied(second);
    EXPECT_TRUE(AllPossible(copied)) << "a copy adopts the first of the name, not the copied logger";

    // Renaming to its own name moves first to the end of the list, where it
    // adopts the settings of the record that is now first: second's.
    first.ChangeLoggerName(L"First.X");
    EXPECT_FALSE(AllPossible(first));
}

TEST(UtilityLoggerSharing, AnUpdateWithNoBitStillCopies)
{
    CLogger withConsole(L"NoBit.A");
    withConsole.AddLoggingTarget(kConsole);
    CLogger withDefaults(L"NoBit.B");
    withDefaults = withConsole;
    ASSERT_TRUE(AllPossible(withConsole));

    // 3 names two bits: no bit changes, yet the defaults are copied over.
    withDefaults.AddLoggingTarget(3);
    EXPECT_FALSE(AllPossible(withConsole));
    EXPECT_FALSE(AllPossible(withDefaults));
}

TEST(UtilityLoggerSharing, AssignmentTakesTheNameAndKeepsTheSettings)
{
    CLogger source(L"Assign.Source");
    source.AddLoggingTarget(kConsole);
    CLogger target(L"Assign.Target");

    EXPECT_EQ(&(target = source), &target);
    EXPECT_FALSE(AllPossible(target)) << "adopts nothing";

    // Its old name no longer reaches it; its new one does.
    CLogger oldName(L"Assign.Target");
    oldName.AddLoggingTarget(kConsole);
    EXPECT_FALSE(AllPossible(target));
    source.AddLoggingTarget(4);
    EXPECT_TRUE(AllPossible(target));

    // Assigning a logger to itself changes nothing.
    source = *&source;
    EXPECT_TRUE(AllPossible(source));
    source.RemoveLoggingTarget(kConsole);
    EXPECT_FALSE(AllPossible(target)) << "still of the same name";
}

TEST(UtilityLoggerRegistrySettings, SettingsByNameReachEveryRecordOfTheName)
{
    CLogger existing(L"ByName.A");
    RecordProbe probe(L"ByName.A");
    const Settings first = testsupport::DistinctSettings(0x100);
    testsupport::AddRegistrySettings(L"ByName.A", first);
    EXPECT_EQ(probe.Current(), first);
    CLogger later(L"ByName.A");
    RecordProbe laterProbe(L"ByName.A");
    EXPECT_EQ(laterProbe.Current(), first);

    // A second set reaches the registry's own record of the name as well: a
    // logger built after the others are gone adopts it.
    Settings second = DefaultSettings();
    second.loggingTarget = kConsole;
    testsupport::AddRegistrySettings(L"ByName.B", testsupport::DistinctSettings(0x200));
    testsupport::AddRegistrySettings(L"ByName.B", second);
    CLogger afterBoth(L"ByName.B");
    EXPECT_TRUE(AllPossible(afterBoth));

    // Without a name or settings there is nothing to add.
    CLoggerRegistry* pRegistry = CLoggerRegistry::GetInstance();
    const uint32_t aValues[qUtility::kUtilitySettingCount] = {};
    {
        const qUtility::CScopedLock objLock(pRegistry->ListLock());
        pRegistry->AddOrUpdateLoggerEnableState(NULL, aValues);
        pRegistry->AddOrUpdateLoggerEnableState(L"ByName.A", NULL);
    }
    EXPECT_EQ(probe.Current(), first);
}

TEST(UtilityLoggerWrites, NullFormatOrRefusedRecordDoesNothingAndAllocatesNothing)
{
    CLogger log(L"Writes.Refused");
    log.AddLoggingTarget(kConsole);
    const char abData[4] = {1, 2, 3, 4};
    {
        testsupport::AllocationCount count;
        log.LogA(1, 0, false, "Run", "a.c", 1, abData, 4, NULL);
        log.LogW(1, 0, false, L"Run", L"a.c", 1, abData, 4, NULL);
        log.LogA(3, 0, false, "Run", "a.c", 1, abData, 4, "refused %s", "level");
        log.LogW(0, 0, false, L"Run", L"a.c", 1, abData, 4, L"refused %s", L"level");
        EXPECT_EQ(count.Count(), 0u);
    }
    {
        testsupport::AllocationCount count;
        // Longer than any string keeps in place.
        log.LogA(1, 0, false, "Run", "a.c", 1, abData, 4, "written %s", "text of more than thirty-two characters");
        EXPECT_GT(count.Count(), 0u) << "the count sees the formatted text";
    }
    log.RemoveLoggingTarget(kConsole);
    {
        testsupport::AllocationCount count;
        log.LogW(1, 0, false, L"Run", L"a.c", 1, abData, 4, L"no target %s", L"left");
        EXPECT_EQ(count.Count(), 0u);
    }
}

// A rename whose new name cannot be had (each allocation of it fails in turn)
// leaves the logger as it was: under its old name, sharing that name's
// settings, and in the registry, where its destruction finds it (a debug
// assertion says so otherwise).
TEST(UtilityLoggerMemory, ARenameThatCannotBeHadLeavesTheLoggerAsItWas)
{
    testsupport::AssertionRecorder assertions;
    for (size_t nFail = 1;; ++nFail)
    {
        SCOPED_TRACE("allocation " + std::to_string(nFail) + " fails");
        bool bFailed = false;
        bool bThrew = false;
        {
            CLogger log(L"Memory.Old");
            CLogger peer(L"Memory.Old");
            {
                testsupport::AllocationCount count;
                count.FailNumber(nFail);
                try
                {
                    log.ChangeLoggerName("Memory.A.New.Name");
                }
                catch (const std::bad_alloc&)
                {
                    bThrew = true;
                }
                count.Stop();
                bFailed = count.HasFailed();
            }
            EXPECT_EQ(bThrew, bFailed);
            // Settings of the old name reach it only while it bears that name.
            peer.AddLoggingTarget(kConsole);
            EXPECT_EQ(AllPossible(log), bThrew);
        }
        for (const testsupport::AssertionRecorder::Failure& failure : assertions.Take())
            ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
        if (HasFailure() || !bFailed)
            break;
    }
}
}
