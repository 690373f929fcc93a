// A program for tests of the utility logger that need a process of their own.
//   utility_logger_host debugger   records to the debugger output (run as a debuggee)
//   utility_logger_host late       loggers built before and after a debugger attaches
//   utility_logger_host churn      loggers built, copied, renamed and destroyed on
//                                  many threads from the process's first logger on
// The debugger scenarios write "begin" and "end" to the debugger output around
// their records. Each scenario ends with exit code 0, or the code of the first
// check that failed.
#include "Utility/DebugAssert.h"
#include "Utility/LoggerRegistry.h"
#include "Utility/UtilityLogger.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <vector>

using qUtility::CLogger;
using qUtility::CLoggerRegistry;
using qUtility::UtilityLoggerEnableState;

namespace
{
const int kLevels[] = {1, 2, 4, 8, 16};

#define HOST_CHECK(code, condition) \
    if (!(condition))               \
    return (code)

// "possible=" and one digit per level and identifier 0 and 0xFFFFFFFF.
void PrintPossible(const CLogger& log)
{
    printf("possible=");
    for (int level : kLevels)
        printf("%d%d", log.IsLoggingPossible(level, 0) ? 1 : 0, log.IsLoggingPossible(level, 0xFFFFFFFF) ? 1 : 0);
    printf("\n");
    fflush(stdout);
}

void SetDisplay(CLogger& log, unsigned int displayOption)
{
    for (unsigned int option = 1; option <= 32; option <<= 1)
    {
        if (displayOption & option)
            log.AddDisplayOption(option);
        else
            log.RemoveDisplayOption(option);
    }
}

int Debugger()
{
    CLogger log(L"Host.Debugger");
    PrintPossible(log);
    OutputDebugStringA("begin\n");

    // The defaults: every display option, the debugger target.
    log.LogW(4, 42, false, L"Run", L"C:\\src\\main.c", 4294967295u, NULL, 0, L"wide %d", 5);
    SetDisplay(log, 0);
    log.LogA(2, 1, true, "Run", "C:\\src\\main.c", 17, NULL, 0, "narrow %s", "text");
    SetDisplay(log, 0x30);
    log.LogA(1, 1, false, NULL, "main.c", 17, NULL, 0, "no function");
    log.LogW(1, 1, false, L"Run", NULL, 17, NULL, 0, L"no file");

    unsigned char abData[20];
    for (int i = 0; i < 20; ++i)
        abData[i] = static_cast<unsigned char>(0x41 + i);
    SetDisplay(log, 0);
    log.LogA(2, 1, false, NULL, NULL, 0, abData, 20, "%s", "");
    SetDisplay(log, 0x01);
    log.LogW(16, 1, false, NULL, NULL, 0, abData, 17, L"%s", L"dumped");
    log.LogA(16, 1, false, NULL, NULL, 0, abData, 16, "sixteen");
    // A malformed format is written as it stands.
    log.LogA(8, 1, false, NULL, NULL, 0, NULL, 0, "bad %y %d", 5);

    // A record made without a debugger writes nothing to it, whatever its
    // targets; the dump routine itself asks for the debugger at every call.
    UtilityLoggerEnableState quiet;
    quiet.AssignName(L"Host.Quiet");
    quiet.debuggerPresent = 0;
    quiet.loggingTarget = 0x02;
    CLoggerRegistry::GetInstance()->OutputA(&quiet, 8, "q.c", "Quiet", 1, abData, 4, false, 1, "quiet");
    CLoggerRegistry::GetInstance()->OutputW(&quiet, 8, L"q.c", L"Quiet", 1, abData, 4, false, 1, L"quiet");
    CLoggerRegistry::GetInstance()->DumpHex(abData, 3, 0, 1);
    CLoggerRegistry::GetInstance()->DumpHex(abData, 3, 0, 0);
    OutputDebugStringA("end\n");
    return 0;
}

int Late()
{
    CLogger early(L"Host.Late");
    UtilityLoggerEnableState earlyRecord;
    earlyRecord.loggingTarget = 0x02;
    printf("ready\n");
    fflush(stdout);
    for (int i = 0; i < 6000 && !IsDebuggerPresent(); ++i)
        Sleep(10);
    HOST_CHECK(2, IsDebuggerPresent());
    OutputDebugStringA("begin\n");

    PrintPossible(early);
    early.LogW(4, 1, false, L"Run", L"main.c", 17, NULL, 0, L"early logger");
    CLoggerRegistry::GetInstance()->OutputA(&earlyRecord, 4, "main.c", "Run", 17, "abcd", 4, false, 1,
                                            "early record");

    // A logger of the same name built now shares the settings but not the
    // debugger state of its record.
    CLogger later(L"Host.Late");
    PrintPossible(later);
    later.LogW(4, 1, false, L"Run", L"main.c", 17, NULL, 0, L"later logger");
    PrintPossible(early);
    OutputDebugStringA("end\n");
    return 0;
}

std::atomic<int> g_nAssertions(0);

void CountAssertion(const char*, const char*, unsigned int)
{
    ++g_nAssertions;
}

const wchar_t* const kChurnNames[] = {L"Churn.A", L"Churn.B", L"Churn.C"};
const int kChurnThreads = 6;
const int kChurnRounds = 1000;
// Loggers each thread keeps alive, so that the list is long and every search
// in it overlaps the other threads' changes.
const size_t kChurnKept = 40;

struct ChurnStart
{
    HANDLE hGo;
    int iThread;
};

DWORD WINAPI Churn(LPVOID pParam)
{
    const ChurnStart* pStart = static_cast<const ChurnStart*>(pParam);
    WaitForSingleObject(pStart->hGo, INFINITE);
    const int t = pStart->iThread;
    std::vector<std::unique_ptr<CLogger> > vecKept;
    for (int i = 0; i < kChurnRounds; ++i)
    {
        CLogger a(kChurnNames[(t + i) % 3]);
        a.AddLoggingTarget(1);
        CLogger b(a);
        CLogger c("Churn.Temporary");
        c = a;
        b.ChangeLoggerName(kChurnNames[(t + i + 1) % 3]);
        b.ChangeLoggerName("Churn.A");
        c.RemoveDisplayOption(1 << (i % 6));
        a.IsLoggingPossible(1 << (i % 5), static_cast<uint32_t>(i));
        // Some loggers outlive the round and go in another order.
        vecKept.push_back(std::make_unique<CLogger>(b));
        if (vecKept.size() > kChurnKept)
            vecKept.erase(vecKept.begin() + (i % vecKept.size()));
    }
    return 0;
}

int ChurnScenario()
{
    qUtility::SetAssertionHandler(CountAssertion);
    HANDLE hGo = CreateEventW(NULL, TRUE, FALSE, NULL);
    HOST_CHECK(2, hGo != NULL);
    ChurnStart aStarts[kChurnThreads];
    HANDLE ahThreads[kChurnThreads];
    for (int t = 0; t < kChurnThreads; ++t)
    {
        aStarts[t] = ChurnStart{hGo, t};
        ahThreads[t] = CreateThread(NULL, 0, Churn, &aStarts[t], 0, NULL);
        HOST_CHECK(3, ahThreads[t] != NULL);
    }
    // All threads build their first loggers, and with them the registry, at
    // once.
    SetEvent(hGo);
    HOST_CHECK(4, WaitForMultipleObjects(kChurnThreads, ahThreads, TRUE, 240000) == WAIT_OBJECT_0);
    for (HANDLE hThread : ahThreads)
        CloseHandle(hThread);
    CloseHandle(hGo);

    // Every record has left: no assertion on a missing record, and a record
    // registered under each name finds none to adopt settings from. No
    // operation of the threads changes the level mask from 0x1F.
    HOST_CHECK(5, g_nAssertions.load() == 0);
    for (const wchar_t* pszName : {kChurnNames[0], kChurnNames[1], kChurnNames[2], L"Churn.Temporary"})
    {
        UtilityLoggerEnableState probe;
        probe.AssignName(pszName);
        probe.levelMask = 0;
        CLoggerRegistry::GetInstance()->Register(&probe);
        HOST_CHECK(6, probe.levelMask == 0);
        CLoggerRegistry::GetInstance()->Unregister(&probe);
    }
    HOST_CHECK(9, g_nAssertions.load() == 0);
    return 0;
}
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return 64;
    if (strcmp(argv[1], "debugger") == 0)
        return Debugger();
    if (strcmp(argv[1], "late") == 0)
        return Late();
    if (strcmp(argv[1], "churn") == 0)
        return ChurnScenario();
    return 64;
}
