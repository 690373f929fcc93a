// COLog when memory cannot be had: each allocation of a call fails in turn,
// as it does in a host that is out of memory or whose 32-bit address space is
// fragmented. No exception leaves the call, the host's last error stays, a
// logger that cannot be built writes nothing and copes with every call, an
// assignment or a rename happens whole or not at all, a record that cannot
// be had is not written; and the assertion box shows the format as it
// stands where its text cannot be had.
#include "Logger/LoggerSession.h"
#include "Logger/OstrelLog.h"
#include "RegistryCheck.h"

#include "support/AllocationCount.h"
#include "support/AssertionRecorder.h"
#include "support/MessageBoxAnswerer.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

using namespace OstrelLog;
using loggertest::LiveCount;
using loggertest::RegistryIsConsistent;
using loggertest::Session;

namespace
{
// A sweep that gets this far has stopped making progress.
const size_t kMostAllocations = 1000;
const DWORD kHostError = 0x1234;

// Fails the 1st, 2nd, ... allocation of the calling thread during call(n)
// until a call makes no allocation that number reaches; check(n, failed)
// runs after each, with nothing counted. Debug assertions must not fire.
void SweepAllocations(const std::function<void()>& call, const std::function<void(bool bFailed)>& check)
{
    testsupport::AssertionRecorder assertions;
    for (size_t nFail = 1;; ++nFail)
    {
        SCOPED_TRACE("allocation " + std::to_string(nFail) + " fails");
        bool bFailed = false;
        bool bThrew = false;
        {
            testsupport::AllocationCount count;
            count.FailNumber(nFail);
            try
            {
                call();
            }
            catch (...)
            {
                bThrew = true;
            }
            count.Stop();
            bFailed = count.HasFailed();
        }
        EXPECT_FALSE(bThrew) << "an exception left the library";
        check(bFailed);
        EXPECT_TRUE(RegistryIsConsistent(Session()));
        for (const testsupport::AssertionRecorder::Failure& failure : assertions.Take())
            ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
        if (::testing::Test::HasFailure() || !bFailed)
            break;
        ASSERT_LT(nFail, kMostAllocations) << "the sweep does not end";
    }
}

// A logger without a record: every member answers as one that writes
// nothing, takes no lock and leaves the host's last error.
void ExpectLoggerWithoutRecordCopes(COLog& log)
{
    SetLastError(kHostError);
    EXPECT_FALSE(log.IsLoggingPossible(LOG_LEVEL_FATAL, 1));
    EXPECT_EQ(log.GetLoggingPossibleLevel(), 0u);
    EXPECT_EQ(log.GetLoggingTarget(), 0u);
    EXPECT_EQ(log.GetDisplayOption(), 0u);
    // Both outputs written, with the ranges a new logger starts with: a
    // host that reads them never reads what it did not set.
    uint32_t nMin = 7;
    uint32_t nMax = 9;
    log.GetLoggingPossibleMsgID(LOG_LEVEL_INFO, nMin, nMax);
    EXPECT_EQ(nMin, 0u);
    EXPECT_EQ(nMax, 0xFFFFFFFFu);
    // A value that is no level leaves them as they were, as for any logger.
    nMin = 7;
    nMax = 9;
    log.GetLoggingPossibleMsgID(static_cast<OLogLevel>(3), nMin, nMax);
    EXPECT_EQ(nMin, 7u);
    EXPECT_EQ(nMax, 9u);
    log.SetLoggingTarget(LOGGING_TARGET_EVENT_LOG);
    log.SetDisplayOption(0x01);
    EXPECT_EQ(log.GetLoggingTarget(), 0u);
    log.ChangeLoggerName(L"Memory.Renamed");
    log.ChangeLoggerName("Memory.Renamed");
    EXPECT_EQ(LiveCount(Session(), L"Memory.Renamed"), 0);
    log.LogW(LOG_LEVEL_INFO, 1, L"f", L"file", 1, L"wide %d", 1);
    log.LogA(LOG_LEVEL_INFO, 1, "f", "file", 1, "narrow %d", 1);
    log.Log(LOG_LEVEL_INFO, 1, L"f", L"file", 1, "converted %d", 1);
    log.LogDumpScreenW(LOG_LEVEL_INFO, 1, L"f", L"file", 1, 3, "abc", L"dump");
    // A Stack writer still returns a time, as for a record no target writes.
    EXPECT_NE(log.LogStackW(LOG_LEVEL_INFO, 1, L"f", L"file", 1, NULL, L"stack"), 0u);
    log.AcquireConsoleLock();
    log.ReleaseConsoleLock();
    log.AcquireDebuggerOutputWindowLock();
    log.ReleaseDebuggerOutputWindowLock();
    EXPECT_EQ(GetLastError(), kHostError);
    // A copy has no record either; assigning it changes nothing.
    COLog copy(log);
    EXPECT_EQ(copy.GetLoggingPossibleLevel(), 0u);
    COLog other(L"Memory.Other");
    other = log;
    EXPECT_EQ(other.GetLoggingPossibleLevel(), 0x3Fu);
    EXPECT_EQ(LiveCount(Session(), L"Memory.Other"), 1);
    // Given a logger to copy, it gets a record of its own.
    log = other;
    EXPECT_EQ(log.GetLoggingPossibleLevel(), 0x3Fu);
    EXPECT_EQ(LiveCount(Session(), L"Memory.Other"), 2);
}

struct ConstructorCase
{
    const char* pszName;
    const wchar_t* pszLoggerName;
    std::function<void(void* pPlace, COLog& source)> construct;
};

// The constructors, with the session built beforehand: a logger whose record
// cannot be had is one without a record, and none of it is registered.
TEST(LoggerMemory, ALoggerThatCannotBeBuiltWritesNothingAndCopesWithEveryCall)
{
    Session();
    COLog source(L"Memory.Source.Of.Copies");
    const std::wstring strApplication = Session()->applicationName;
    const ConstructorCase aCases[] = {
        {"default", strApplication.c_str(), [](void* pPlace, COLog&) { new (pPlace) COLog(); }},
        {"wide name", L"Memory.Constructed.Wide", [](void* pPlace, COLog&) {
             new (pPlace) COLog(L"Memory.Constructed.Wide");
         }},
        {"narrow name", L"Memory.Constructed.Narrow", [](void* pPlace, COLog&) {
             new (pPlace) COLog("Memory.Constructed.Narrow");
         }},
        {"copy", L"Memory.Source.Of.Copies", [](void* pPlace, COLog& from) { new (pPlace) COLog(from); }},
    };
    for (const ConstructorCase& c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        const int nBefore = LiveCount(Session(), c.pszLoggerName);
        alignas(COLog) unsigned char abPlace[sizeof(COLog)];
        COLog* pLog = reinterpret_cast<COLog*>(abPlace);
        SweepAllocations([&] { c.construct(abPlace, source); },
                         [&](bool bFailed) {
                             if (bFailed)
                             {
                                 EXPECT_EQ(LiveCount(Session(), c.pszLoggerName), nBefore);
                                 ExpectLoggerWithoutRecordCopes(*pLog);
                             }
                             else
                             {
                                 EXPECT_EQ(LiveCount(Session(), c.pszLoggerName), nBefore + 1);
                                 EXPECT_EQ(pLog->GetLoggingPossibleLevel(), 0x3Fu);
                             }
                             pLog->~COLog();
                         });
        EXPECT_EQ(LiveCount(Session(), c.pszLoggerName), nBefore);
    }
}

struct ChangeCase
{
    const char* pszName;
    const wchar_t* pszNewName;
    std::function<void(COLog& log, COLog& other)> change;
};

// An assignment and a rename give the logger another name and the settings
// known for it, whole, or leave it as it was, registered under its name.
TEST(LoggerMemory, AnAssignmentOrARenameHappensWholeOrNotAtAll)
{
    Session();
    COLog other(L"Memory.Change.Other");
    other.SetLoggingTarget(LOGGING_TARGET_EVENT_LOG);
    const ChangeCase aCases[] = {
        {"assignment", L"Memory.Change.Other", [](COLog& log, COLog& from) { log = from; }},
        {"wide rename", L"Memory.Change.Wide", [](COLog& log, COLog&) { log.ChangeLoggerName(L"Memory.Change.Wide"); }},
        {"narrow rename", L"Memory.Change.Narrow",
         [](COLog& log, COLog&) { log.ChangeLoggerName("Memory.Change.Narrow"); }},
    };
    for (const ChangeCase& c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        COLog log(L"Memory.Change.Own");
        log.SetLoggingTarget(LOGGING_TARGET_CONSOLE);
        const int nNewBefore = LiveCount(Session(), c.pszNewName);
        const uint32_t nNewTarget = c.pszNewName == std::wstring(L"Memory.Change.Other") ? 4u : 1u;
        SweepAllocations([&] { SetLastError(kHostError); c.change(log, other); EXPECT_EQ(GetLastError(), kHostError); },
                         [&](bool) {
                             const bool bChanged = LiveCount(Session(), L"Memory.Change.Own") == 0;
                             if (!bChanged)
                             {
                                 EXPECT_EQ(LiveCount(Session(), L"Memory.Change.Own"), 1);
                                 EXPECT_EQ(LiveCount(Session(), c.pszNewName), nNewBefore);
                                 EXPECT_EQ(log.GetLoggingTarget(), 1u);
                             }
                             else
                             {
                                 EXPECT_EQ(LiveCount(Session(), c.pszNewName), nNewBefore + 1);
                                 EXPECT_EQ(log.GetLoggingTarget(), nNewTarget);
                                 // Back under its own name for the next run.
                                 log.ChangeLoggerName(L"Memory.Change.Own");
                                 log.SetLoggingTarget(LOGGING_TARGET_CONSOLE);
                             }
                         });
    }
}

struct WriterCase
{
    const char* pszName;
    std::function<void(COLog& log)> write;
};

// Records that the event log takes (information records, which Wine keeps
// quiet about): one whose text or whatever else cannot be had is not written,
// and the host's last error stays.
TEST(LoggerMemory, ARecordThatCannotBeHadIsNotWrittenAndThrowsNothing)
{
    COLog log(L"Memory.Writers");
    log.SetLoggingTarget(LOGGING_TARGET_EVENT_LOG);
    std::vector<StackInformation_> vecStack(2);
    for (StackInformation_& entry : vecStack)
        entry = StackInformation_{L"Frame", 3, L"Module"};
    const WriterCase aCases[] = {
        {"LogW", [](COLog& l) { l.LogW(LOG_LEVEL_INFO, 1, L"Fn", L"C:\\src\\w.cpp", 1, L"wide %s %d", L"text", 1); }},
        {"LogA", [](COLog& l) { l.LogA(LOG_LEVEL_INFO, 2, "Fn", "C:\\src\\a.cpp", 2, "narrow %s %d", "text", 2); }},
        {"Log, narrow format", [](COLog& l) { l.Log(LOG_LEVEL_INFO, 3, L"Fn", L"C:\\src\\c.cpp", 3, "narrow %d", 3); }},
        {"LogDumpW", [](COLog& l) { l.LogDumpW(LOG_LEVEL_INFO, 4, L"Fn", L"C:\\src\\d.cpp", 4, 5, "bytes", L"dump"); }},
        {"LogDumpStackW", [&vecStack](COLog& l) {
             EXPECT_NE(l.LogDumpStackW(LOG_LEVEL_INFO, 5, L"Fn", L"C:\\src\\s.cpp", 5, 5, "bytes", &vecStack,
                                       L"stack %d", 5),
                       0u);
         }},
    };
    for (const WriterCase& c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        SweepAllocations(
            [&] {
                SetLastError(kHostError);
                c.write(log);
                EXPECT_EQ(GetLastError(), kHostError);
            },
            [](bool) {});
    }
}

struct BoxCase
{
    const char* pszName;
    std::function<void(COLog& log)> show;
    std::wstring strMessage;
};

// A field width may ask for more text than the process can have (here every
// allocation of more than a megabyte fails, as hundreds of millions of
// characters would on a 32-bit host): the message, its wide form, or the
// box's text with the message in it. The box then shows the format as it
// stands, as a record would carry it, and nothing is thrown to the host.
TEST(AssertionBoxMemory, ABoxWhoseTextCannotBeHadShowsTheFormatAsItStands)
{
    const BoxCase aCases[] = {
        {"wide message too long",
         [](COLog& log) { log.AssertionMessageBox(L"c", L"Fn", L"file.cpp", 1, L"%*d", 1 << 22, 7); }, L"%*d"},
        {"wide message fits, the box's text does not",
         [](COLog& log) { log.AssertionMessageBox(L"c", L"Fn", L"file.cpp", 1, L"%*d", 400000, 7); }, L"%*d"},
        {"narrow message too long",
         [](COLog& log) { log.AssertionMessageBox(L"c", L"Fn", L"file.cpp", 1, "%*d", 1 << 22, 7); }, L"%*d"},
        {"narrow message fits, its wide form does not",
         [](COLog& log) { log.AssertionMessageBox(L"c", L"Fn", L"file.cpp", 1, "%*d", 700000, 7); }, L"%*d"},
        {"wide form fits, the box's text does not",
         [](COLog& log) { log.AssertionMessageBox(L"c", L"Fn", L"file.cpp", 1, "%*d", 400000, 7); }, L"%*d"},
        {"a short message", [](COLog& log) { log.AssertionMessageBox(L"c", L"Fn", L"file.cpp", 1, "%d", 7); },
         L"7"},
    };
    COLog log(L"Memory.Box");
    for (const BoxCase& c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        testsupport::MessageBoxAnswerer answerer(GetCurrentThreadId(), IDIGNORE);
        bool bThrew = false;
        {
            testsupport::AllocationCount count;
            count.FailLargerThan(1 << 20);
            SetLastError(kHostError);
            try
            {
                c.show(log);
            }
            catch (...)
            {
                bThrew = true;
            }
            EXPECT_EQ(GetLastError(), kHostError);
        }
        EXPECT_FALSE(bThrew);
        const std::vector<testsupport::ShownBox> vecBoxes = answerer.Finish();
        ASSERT_EQ(vecBoxes.size(), 1u);
        EXPECT_EQ(vecBoxes[0].strText, L"Condition: c\nMessage: " + c.strMessage + L"\n\nat  Fn  file.cpp(1)");
    }
}
}
