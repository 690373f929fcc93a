// A host with a version resource that looks at its logger session from the
// inside, in a process of its own.
//   session_host identity   prints what the session knows of the process
//   session_host threads    eight threads make the first use at once
#include "Logger/LoggerSession.h"
#include "Logger/OstrelLog.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

using namespace OstrelLog;

namespace
{
void PrintVersion(const char* pszName, const VS_FIXEDFILEINFO& info)
{
    printf("%s=%08lX %08lX %08lX %08lX sig=%08lX\n", pszName, info.dwFileVersionMS, info.dwFileVersionLS,
           info.dwProductVersionMS, info.dwProductVersionLS, info.dwSignature);
}

int Identity()
{
    CLoggerSession* pSession = CLoggerSession::GetInstance();
    printf("applicationName=%ls\n", pSession->applicationName.c_str());
    PrintVersion("exeVersion", pSession->exeVersion);
    PrintVersion("libraryVersion", pSession->libraryVersion);
    printf("processIdMatches=%d\n", pSession->processId.load() == GetCurrentProcessId() ? 1 : 0);
    fflush(stdout);
    return 0;
}

const int kThreads = 8;
HANDLE g_hStart = NULL;
// Threads that have arrived at the start.
volatile LONG g_nWaiting = 0;

struct FirstUse
{
    CLoggerSession* pSession;
    uint32_t processIdSeen;
    COLog* pGlobalLog;
    COLog* pGlobalDebug;
    COLog* pOwn;  // kept alive until main has counted
};

DWORD WINAPI UseFirst(LPVOID pParam)
{
    FirstUse* pUse = static_cast<FirstUse*>(pParam);
    InterlockedIncrement(&g_nWaiting);
    WaitForSingleObject(g_hStart, INFINITE);
    pUse->pSession = CLoggerSession::GetInstance();
    pUse->processIdSeen = pUse->pSession->processId.load();
    pUse->pGlobalLog = COLog::GetGlobalLogInstance();
    pUse->pGlobalDebug = COLog::GetGlobalDebugInstance();
    pUse->pOwn = new COLog(L"Thread");
    pUse->pGlobalLog->IsLoggingPossible(LOG_LEVEL_INFO, 1);
    return 0;
}

int Threads()
{
    g_hStart = CreateEventW(NULL, TRUE, FALSE, NULL);
    FirstUse aUses[kThreads] = {};
    HANDLE ahThreads[kThreads];
    for (int i = 0; i < kThreads; ++i)
        ahThreads[i] = CreateThread(NULL, 0, UseFirst, &aUses[i], 0, NULL);
    // Let them go together once all are at the start, so that the first uses
    // overlap as far as they can.
    while (InterlockedCompareExchange(&g_nWaiting, 0, 0) < kThreads)
        Sleep(1);
    SetEvent(g_hStart);
    WaitForMultipleObjects(kThreads, ahThreads, TRUE, INFINITE);

    // Every caller must see one object, ready; what shows that the session and
    // each global logger were built only once are the name counts below (a
    // second build would add its loggers again).
    int iSame = 1;
    int iReady = 1;
    for (int i = 0; i < kThreads; ++i)
    {
        iSame &= aUses[i].pSession == aUses[0].pSession && aUses[i].pGlobalLog == aUses[0].pGlobalLog &&
                 aUses[i].pGlobalDebug == aUses[0].pGlobalDebug;
        iReady &= aUses[i].processIdSeen == GetCurrentProcessId();
        CloseHandle(ahThreads[i]);
    }
    CLoggerSession* pSession = aUses[0].pSession;
    int iApplicationLoggers = 0;
    int iThreadLoggers = 0;
    for (const auto& name : pSession->loggerNames)
    {
        if (name.first == pSession->applicationName)
            iApplicationLoggers = name.second;
        if (name.first == L"Thread")
            iThreadLoggers = name.second;
    }
    printf("same=%d ready=%d distinctGlobals=%d applicationLoggers=%d threadLoggers=%d entries=%u\n", iSame, iReady,
           aUses[0].pGlobalLog != aUses[0].pGlobalDebug ? 1 : 0, iApplicationLoggers, iThreadLoggers,
           static_cast<unsigned>(pSession->enableStates.size()));
    fflush(stdout);
    for (int i = 0; i < kThreads; ++i)
        delete aUses[i].pOwn;
    return 0;
}
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return 64;
    if (strcmp(argv[1], "identity") == 0)
        return Identity();
    if (strcmp(argv[1], "threads") == 0)
        return Threads();
    return 64;
}
