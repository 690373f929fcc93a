// A host program of the library for tests that need a process of their own:
// it links the DLL like any host and writes scripted records.
//   logger_host debugger   records to the debugger (run as a debuggee)
//   logger_host late       the session is built first, then a debugger attaches
//   logger_host eventlog   records to the event log
//   logger_host writers    one record from each of the twenty writers, to the debugger
//   logger_host api        the other members and functions, through the DLL
#include <OstrelLog.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <vector>

using namespace OstrelLog;

namespace
{
// Wide source path shared by the wide writers. The narrow calls in Debugger spell out the same
// path as a narrow literal, so both conversions end on the same text.
const wchar_t kFile[] = L"C:\\src\\app\\main.txt";

// Writes to standard output before and after the logger exists, then sends a fixed sequence of
// records to the debugger. Each record changes the display options first, so each one shows a
// different set of pieces. Always returns 0.
int Debugger()
{
    printf("stdout marker\n");
    fflush(stdout);
    COLog log(L"Host.Debugger");
    // Asked before any target or option is set, so the printed 1 or 0 reflects the logger's
    // starting settings for a warning with identifier 1.
    printf("possible=%d\n", log.IsLoggingPossible(LOG_LEVEL_WARNING, 1) ? 1 : 0);
    fflush(stdout);
    // The console target is set too: standard output is a pipe, so it must
    // stay quiet.
    log.SetLoggingTarget(LOGGING_TARGET_DEBUGGER | LOGGING_TARGET_CONSOLE);
    log.SetDisplayOption(0x7F);
    log.LogW(LOG_LEVEL_WARNING, 42, L"Run", kFile, 17, L"wide %d", 5);
    log.SetDisplayOption(DISPLAY_OPTION_FILE_NAME | DISPLAY_OPTION_FUNCTION);
    // Same file, function and line as the wide record, but through the narrow writer.
    log.LogA(LOG_LEVEL_ERROR, 1, "Run", "C:\\src\\app\\main.txt", 17, "narrow %d", 6);
    log.SetDisplayOption(DISPLAY_OPTION_PATH);
    // The largest 32-bit line number, combined with the path-only option.
    log.LogW(LOG_LEVEL_INFO, 1, L"Run", kFile, 4294967295u, L"path");
    log.SetDisplayOption(0);
    char abData[20];
    for (int i = 0; i < 20; ++i)
        abData[i] = static_cast<char>(0x41 + i);
    log.LogDumpW(LOG_LEVEL_INFO, 1, NULL, NULL, 0, sizeof(abData), abData, L"dump");
    log.SetDisplayOption(DISPLAY_OPTION_LEVEL);
    // Wide file and function with a narrow format and argument.
    log.Log(LOG_LEVEL_FATAL, 1, L"Run", kFile, 17, "converted %s", "text");
    // A level outside the named ones, shown with the level option on.
    log.LogA(static_cast<OLogLevel>(64), 1, "Run", "main.txt", 17, "odd level");
    return 0;
}

// The logger and its debugger target are set up before any debugger attaches. "ready" tells the
// parent to attach. The loop then polls for at most 2000 × 10 ms = 20 s and returns 2 if nothing
// attached.
int Late()
{
    COLog log(L"Host.Late");
    log.SetLoggingTarget(LOGGING_TARGET_DEBUGGER);
    printf("ready\n");
    fflush(stdout);
    for (int i = 0; i < 2000 && !IsDebuggerPresent(); ++i)
        Sleep(10);
    if (!IsDebuggerPresent())
        return 2;
    printf("possible=%d\n", log.IsLoggingPossible(LOG_LEVEL_WARNING, 1) ? 1 : 0);
    fflush(stdout);
    // Two records through the logger after the attach, followed by one line written straight to
    // the debugger with OutputDebugStringA.
    log.LogW(LOG_LEVEL_WARNING, 1, L"Run", kFile, 17, L"not for a late debugger");
    log.LogDumpA(LOG_LEVEL_WARNING, 1, "Run", "main.txt", 17, 4, "abcd", "not for a late debugger");
    OutputDebugStringA("marker\n");
    return 0;
}

// One record from each writer, told apart by line numbers 1 to 20 and a message naming the writer.
// The four stack writers pass either the one-frame vector or NULL.
int Writers()
{
    COLog log(L"Host.Writers");
    log.SetLoggingTarget(LOGGING_TARGET_DEBUGGER);
    log.SetDisplayOption(DISPLAY_OPTION_FUNCTION | DISPLAY_OPTION_FILE_NAME);
    const OLogLevel info = LOG_LEVEL_INFO;
    const char* ab = "AB";
    std::vector<StackInformation_> vecStack(1);
    vecStack[0].pFirstText = L"frame";
    vecStack[0].nNumber = 1;
    vecStack[0].pSecondText = L"module";
    log.LogA(info, 1, "fa", "C:\\d\\a.c", 1, "%s", "LogA");
    log.LogDumpA(info, 1, "fa", "C:\\d\\a.c", 2, 2, ab, "%s", "LogDumpA");
    log.LogScreenA(info, 1, "fa", "C:\\d\\a.c", 3, "%s", "LogScreenA");
    log.LogDumpScreenA(info, 1, "fa", "C:\\d\\a.c", 4, 2, ab, "%s", "LogDumpScreenA");
    log.LogW(info, 1, L"fw", L"C:\\d\\w.c", 5, L"%s", L"LogW");
    log.LogDumpW(info, 1, L"fw", L"C:\\d\\w.c", 6, 2, ab, L"%s", L"LogDumpW");
    log.LogScreenW(info, 1, L"fw", L"C:\\d\\w.c", 7, L"%s", L"LogScreenW");
    log.LogDumpScreenW(info, 1, L"fw", L"C:\\d\\w.c", 8, 2, ab, L"%s", L"LogDumpScreenW");
    log.Log(info, 1, L"fw", L"C:\\d\\w.c", 9, L"%s", L"Log wide");
    log.Log(info, 1, L"fw", L"C:\\d\\w.c", 10, "%s", "Log narrow");
    log.LogDump(info, 1, L"fw", L"C:\\d\\w.c", 11, 2, ab, L"%s", L"LogDump wide");
    log.LogDump(info, 1, L"fw", L"C:\\d\\w.c", 12, 2, ab, "%s", "LogDump narrow");
    log.LogScreen(info, 1, L"fw", L"C:\\d\\w.c", 13, L"%s", L"LogScreen wide");
    log.LogScreen(info, 1, L"fw", L"C:\\d\\w.c", 14, "%s", "LogScreen narrow");
    log.LogDumpScreen(info, 1, L"fw", L"C:\\d\\w.c", 15, 2, ab, L"%s", L"LogDumpScreen wide");
    log.LogDumpScreen(info, 1, L"fw", L"C:\\d\\w.c", 16, 2, ab, "%s", "LogDumpScreen narrow");
    // The stack writers return a 64-bit time. Entries 1 to 3 must be nonzero and no smaller than
    // the one before, otherwise the scenario exits with 3; entry 0 is only compared against.
    const uint64_t aTimes[] = {
        log.LogStackW(info, 1, L"fw", L"C:\\d\\w.c", 17, &vecStack, L"%s", L"LogStackW"),
        log.LogDumpStackW(info, 1, L"fw", L"C:\\d\\w.c", 18, 2, ab, &vecStack, L"%s", L"LogDumpStackW"),
        log.LogScreenStackW(info, 1, L"fw", L"C:\\d\\w.c", 19, NULL, L"%s", L"LogScreenStackW"),
        log.LogDumpScreenStackW(info, 1, L"fw", L"C:\\d\\w.c", 20, 2, ab, NULL, L"%s", L"LogDumpScreenStackW"),
    };
    // Record times run forward.
    for (int i = 1; i < 4; ++i)
        if (aTimes[i] == 0 || aTimes[i] < aTimes[i - 1])
            return 3;
    return 0;
}

// Each failed check ends the scenario with its own exit code.
#define HOST_CHECK(code, condition) \
    if (!(condition))               \
    return (code)

// Exercises settings, globals, copies and renames through the DLL. Exit codes 10 to 20 name the
// check that failed, and 0 means every check passed.
int Api()
{
    SetOLogServerAddressW(L"127.0.0.1", 5001);
    SetOLogAutoConnection(false, 30);
    // 99999 must read back as 10240, so the setting is capped there.
    SetDisplayingDumpDataBytes(99999);
    HOST_CHECK(10, GetDisplayingDumpDataBytes() == 10240);

    COLog* pGlobalLog = COLog::GetGlobalLogInstance();
    COLog* pGlobalDebug = COLog::GetGlobalDebugInstance();
    HOST_CHECK(11, pGlobalLog != NULL && pGlobalDebug != NULL && pGlobalLog != pGlobalDebug);
    HOST_CHECK(12, COLog::GetGlobalLogInstance() == pGlobalLog);

    COLog named("Api.Named");
    // Out-of-range bits are dropped: target 0xFF reads back 0x0F, display 0x1FF reads back 0xFF.
    named.SetLoggingTarget(0xFF);
    named.SetDisplayOption(0x1FF);
    HOST_CHECK(13, named.GetLoggingTarget() == 0x0F && named.GetDisplayOption() == 0xFF);
    HOST_CHECK(14, named.GetLoggingPossibleLevel() == 0x3F);
    // Preset to 1 and 2 so the check shows both were overwritten with the full range 0 to
    // 0xFFFFFFFF.
    uint32_t nMin = 1;
    uint32_t nMax = 2;
    named.GetLoggingPossibleMsgID(LOG_LEVEL_TRACE, nMin, nMax);
    HOST_CHECK(15, nMin == 0 && nMax == 0xFFFFFFFF);
    HOST_CHECK(16,
               named.IsLoggingPossible(LOG_LEVEL_TRACE, 7) && !named.IsLoggingPossible(static_cast<OLogLevel>(3), 7));

    // Copies, assignments and renames share settings by name.
    COLog copy(named);
    HOST_CHECK(17, copy.GetLoggingTarget() == 0x0F);
    // Default-constructed, then assigned; it must report the display option set on named.
    COLog assigned;
    assigned = named;
    HOST_CHECK(18, assigned.GetDisplayOption() == 0xFF);
    COLog other(L"Api.Other");
    // Renaming to an existing name, given here as a narrow string, takes on that name's settings.
    other.ChangeLoggerName("Api.Named");
    HOST_CHECK(19, other.GetLoggingTarget() == 0x0F);
    // Api.Third exists with its starting target, so renaming other to it must give 0x0A, not
    // Api.Named's 0x0F.
    COLog third(L"Api.Third");
    other.ChangeLoggerName(L"Api.Third");
    HOST_CHECK(20, other.GetLoggingTarget() == 0x0A);

    // Both locks are taken, then released in reverse order. A record with target 0 must still
    // return while both are held.
    named.AcquireConsoleLock();
    named.AcquireDebuggerOutputWindowLock();
    named.SetLoggingTarget(0);
    named.LogW(LOG_LEVEL_INFO, 1, NULL, NULL, 0, L"under both locks");
    named.ReleaseDebuggerOutputWindowLock();
    named.ReleaseConsoleLock();
    return 0;
}

// Records at several levels to the event log. The display-bytes setting is lowered to 16 first,
// while the first dump carries 300 bytes.
int EventLog()
{
    COLog log(L"Host.EventLog");
    log.SetLoggingTarget(LOGGING_TARGET_EVENT_LOG);
    // The event carries all data bytes, however few the text targets show.
    SetDisplayingDumpDataBytes(16);
    // The char cast wraps, so the bytes run 0 to 255 and then 0 to 43.
    char abData[300];
    for (int i = 0; i < 300; ++i)
        abData[i] = static_cast<char>(i);
    log.LogDumpW(static_cast<OLogLevel>(3), 1, L"Run", kFile, 17, 300, abData, L"information record %d", 3);
    log.LogA(LOG_LEVEL_WARNING, 1, "Run", "main.txt", 17, "warning record %s", "narrow");
    log.LogW(LOG_LEVEL_ERROR, 1, L"Run", kFile, 17, L"error record");
    log.LogDumpA(LOG_LEVEL_FATAL, 1, "Run", "main.txt", 17, 5, "12345", "fatal record");
    log.Log(LOG_LEVEL_DEBUG, 1, L"Run", kFile, 17, "debug record %s", "converted");
    // A length without bytes gives no raw data.
    log.LogDumpW(LOG_LEVEL_TRACE, 1, L"Run", kFile, 17, 5, NULL, L"length without bytes");
    return 0;
}
}

// Picks the scenario from argv[1], and the scenario's result becomes the exit code. 64 means no
// mode was given or the mode is unknown.
int main(int argc, char** argv)
{
    if (argc < 2)
        return 64;
    if (strcmp(argv[1], "debugger") == 0)
        return Debugger();
    if (strcmp(argv[1], "late") == 0)
        return Late();
    if (strcmp(argv[1], "eventlog") == 0)
        return EventLog();
    if (strcmp(argv[1], "writers") == 0)
        return Writers();
    if (strcmp(argv[1], "api") == 0)
        return Api();
    return 64;
}
