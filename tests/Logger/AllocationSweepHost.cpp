// A host that links the DLL like any host and sweeps the DLL's own heap
// allocations through its exported calls. The DLL's import-table entries for
// the heap functions that its operator new ends in (HeapCreate, HeapAlloc,
// HeapReAlloc) are pointed at wrappers that make one allocation of the
// calling thread fail, the Nth, for N = 1, 2, ... until a call makes no
// allocation that N reaches; the host's own allocations and those of the
// library's threads go on. The host runs a log-server peer of its own on
// 127.0.0.2.
//   allocation_sweep_host first N
//       the process's first logger, built with the Nth allocation failing;
//       prints "reached=1" when that allocation was made, "reached=0" when
//       the constructor made fewer
//   allocation_sweep_host sweep CALL
//       sweeps one call on a registered session: later-logger (the
//       constructor of a logger after the first), LogW, LogA, LogDumpW,
//       LogDumpStackW or Log-narrow (Log with a narrow format); prints
//       "allocations=K", the number of runs that met their failing allocation
// After each call: it returned within its bound and threw nothing, the
// host's last error is as the host set it, another thread's logger and
// record return, and a later record reaches the peer. It prints "fail=" for
// each check that failed and "done failures=N", and exits with N.
// Winsock 2 before windows.h.
#include "ServerPeer.h"

#include "HostRegistration.h"

#include "support/ImportTable.h"
#include "support/WaitUntil.h"

#include <OstrelLog.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace OstrelLog;
using namespace loggertest;

namespace
{
// A sweep that gets this far has stopped making progress: no call makes
// nearly so many allocations.
const size_t kMostAllocations = 2000;
// A call, or another thread's record after it, returns within this, or it
// hangs (a lock was left held).
const DWORD kCallBound = 30000;
// How long a later record may take to arrive, the reconnection that a
// failure may have made necessary included.
const DWORD kArrivalBound = 60000;
// What the host leaves in its last error before each call; no call may
// change it.
const DWORD kHostError = 0x2A5A;

int g_nFailures = 0;
std::string g_strContext;

void Fail(const std::string& strWhat)
{
    ++g_nFailures;
    printf("fail=%s: %s\n", g_strContext.c_str(), strWhat.c_str());
    fflush(stdout);
}

// The allocations of one thread, counted while it runs a call; the one of
// the number given fails.
typedef LPVOID(WINAPI* HeapAllocFn)(HANDLE, DWORD, SIZE_T);
typedef LPVOID(WINAPI* HeapReAllocFn)(HANDLE, DWORD, LPVOID, SIZE_T);
typedef HANDLE(WINAPI* HeapCreateFn)(DWORD, SIZE_T, SIZE_T);

HeapAllocFn g_pfnHeapAlloc = NULL;
HeapReAllocFn g_pfnHeapReAlloc = NULL;
HeapCreateFn g_pfnHeapCreate = NULL;

std::atomic<DWORD> g_dwCountedThread(0);
std::atomic<size_t> g_nMade(0);
std::atomic<size_t> g_nFailing(0);
std::atomic<bool> g_bFailed(false);

// Whether this allocation is the counted thread's failing one. A failure
// also sets the thread's last error, so that a call that does not give the
// host its own back is seen.
bool FailsHere()
{
    if (GetCurrentThreadId() != g_dwCountedThread.load())
        return false;
    if (++g_nMade != g_nFailing.load())
        return false;
    g_bFailed = true;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return true;
}

LPVOID WINAPI SweptHeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T nBytes)
{
    return FailsHere() ? NULL : g_pfnHeapAlloc(hHeap, dwFlags, nBytes);
}

LPVOID WINAPI SweptHeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID pBlock, SIZE_T nBytes)
{
    return FailsHere() ? NULL : g_pfnHeapReAlloc(hHeap, dwFlags, pBlock, nBytes);
}

// The library's heap is made by its first allocation, whichever call that is.
HANDLE WINAPI SweptHeapCreate(DWORD dwOptions, SIZE_T nInitial, SIZE_T nMaximum)
{
    return FailsHere() ? NULL : g_pfnHeapCreate(dwOptions, nInitial, nMaximum);
}

bool HookLibraryHeap()
{
    HMODULE hLibrary = GetModuleHandleA(OSTREL_VARIANT_NAME ".dll");
    if (hLibrary == NULL)
        return false;
    using testsupport::KeepAndReplace;
    testsupport::ReplaceImports(hLibrary, "kernel32.dll", [](const char* pszName, ULONG_PTR original) {
        if (strcmp(pszName, "HeapAlloc") == 0)
            return KeepAndReplace(&g_pfnHeapAlloc, original, &SweptHeapAlloc);
        if (strcmp(pszName, "HeapReAlloc") == 0)
            return KeepAndReplace(&g_pfnHeapReAlloc, original, &SweptHeapReAlloc);
        if (strcmp(pszName, "HeapCreate") == 0)
            return KeepAndReplace(&g_pfnHeapCreate, original, &SweptHeapCreate);
        return static_cast<ULONG_PTR>(0);
    });
    // The library's operator new cannot allocate without these two.
    return g_pfnHeapAlloc != NULL && g_pfnHeapCreate != NULL;
}

// Runs work on a thread of its own and waits for it within the bound. A call
// that does not return leaves nothing to check (the thread holds what it
// holds): the host reports it and ends at once.
void Bounded(const char* pszWhat, const std::function<void()>& work)
{
    struct Start
    {
        const std::function<void()>* pWork;
        static DWORD WINAPI Run(LPVOID pParam)
        {
            (*static_cast<Start*>(pParam)->pWork)();
            return 0;
        }
    } start = {&work};
    HANDLE hThread = CreateThread(NULL, 0, &Start::Run, &start, 0, NULL);
    if (hThread == NULL)
    {
        Fail(std::string("no thread for ") + pszWhat);
        return;
    }
    const DWORD dwWait = WaitForSingleObject(hThread, kCallBound);
    CloseHandle(hThread);
    if (dwWait == WAIT_OBJECT_0)
        return;
    Fail(std::string(pszWhat) + " did not return");
    printf("done failures=%d\n", g_nFailures);
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(g_nFailures));
}

// One call with the calling thread's allocation nFailing failing; whether
// that allocation was made.
bool RunFailing(size_t nFailing, const std::function<void()>& call)
{
    bool bThrew = false;
    bool bReached = false;
    DWORD dwLastError = 0;
    Bounded("the call", [&] {
        SetLastError(kHostError);
        g_nMade = 0;
        g_nFailing = nFailing;
        g_bFailed = false;
        g_dwCountedThread = GetCurrentThreadId();
        try
        {
            call();
        }
        catch (...)
        {
            bThrew = true;
        }
        dwLastError = GetLastError();
        g_dwCountedThread = 0;
        bReached = g_bFailed;
    });
    if (bThrew)
        Fail("an exception left the call");
    if (dwLastError != kHostError)
        Fail("the host's last error " + std::to_string(kHostError) + " became " + std::to_string(dwLastError));
    return bReached;
}

// The peer: answers each registration, and notes every record's message
// identifier and every frame that does not parse.
class Peer
{
public:
    Peer() : m_nUndecoded(0), m_nRegistrations(0)
    {
        m_peer.SetKeepFrames(false);
        m_peer.SetHandler([this](ServerPeer& peer, const ServerPeer::Received& received) {
            const Message& message = received.message;
            const std::lock_guard<std::mutex> lock(m_lock);
            if (!received.bDecoded)
            {
                ++m_nUndecoded;
                return;
            }
            if (message.Stream() != 101)
                return;
            if (message.Function() == 1)
            {
                ++m_nRegistrations;
                peer.Send(ServerPeer::RegistrationReply(message.nSystemBytes));
            }
            // S101F101 (narrow) and S101F103 (wide): the identifier is the
            // content list's first item.
            const Node& body = message.body;
            if ((message.Function() == 101 || message.Function() == 103) && body.Is(SECS_LIST, 3) &&
                body.children[1].Is(SECS_LIST, 6) && body.children[1].children[0].Is(SECS_U4, 1))
                m_records.insert(body.children[1].children[0].U4()[0]);
        });
    }
    bool IsListening() const { return m_peer.IsListening(); }
    int Port() const { return m_peer.Port(); }

    // Whether a record with an identifier from nFirst to nLast arrived.
    bool HasRecord(uint32_t nFirst, uint32_t nLast)
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        const std::set<uint32_t>::const_iterator theIter = m_records.lower_bound(nFirst);
        return theIter != m_records.end() && *theIter <= nLast;
    }
    size_t Undecoded()
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        return m_nUndecoded;
    }
    // What the peer saw of the library's connections, for a report.
    std::string Connections()
    {
        size_t nRegistrations = 0;
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            nRegistrations = m_nRegistrations;
        }
        // Asked without the lock above, which the peer's handler takes.
        return std::to_string(m_peer.ConnectionCount()) + " connections, " + std::to_string(nRegistrations) +
               " registrations answered";
    }

private:
    std::mutex m_lock;
    std::set<uint32_t> m_records;
    size_t m_nUndecoded;
    size_t m_nRegistrations;
    // Declared last, so destroyed first: its reading threads run the handler,
    // which uses the members above, until it is gone.
    ServerPeer m_peer;
};

uint32_t g_nLaterMsgID = 0x5EE00000;

// The checks after a call: another thread's logger and record return (no
// lock was left held), and a record that log writes later reaches the peer,
// once the session is registered again should the failure have cost it its
// connection. A record written while no connection is open goes nowhere: a
// new one is written each time the wait for the earlier ones runs out.
void ExpectLoggingGoesOn(Peer& peer, COLog& log)
{
    Bounded("another thread's logger and record", [] {
        COLog other(L"Sweep.Other");
        other.LogW(LOG_LEVEL_INFO, 1, L"Other", L"C:\\src\\other.cpp", 1, L"from another thread");
    });

    const uint32_t nFirst = g_nLaterMsgID + 1;
    const ULONGLONG ullDeadline = GetTickCount64() + kArrivalBound;
    bool bArrived = false;
    while (!bArrived && GetTickCount64() < ullDeadline)
    {
        WaitRegistered(log);
        const uint32_t nMsgID = ++g_nLaterMsgID;
        Bounded("a later record", [&] {
            log.LogW(LOG_LEVEL_INFO, nMsgID, L"Later", L"C:\\src\\later.cpp", 1, L"later %u", nMsgID);
        });
        bArrived = testsupport::WaitUntil([&] { return peer.HasRecord(nFirst, nMsgID); }, 2000);
    }
    if (!bArrived)
        Fail("no later record arrived; the peer had " + peer.Connections());
    if (peer.Undecoded() != 0)
        Fail(std::to_string(peer.Undecoded()) + " frames at the peer do not parse");
}

// A logger made by a bounded call, and destroyed by one: its destructor too
// must return.
void Destroy(std::unique_ptr<COLog>& pLog)
{
    Bounded("a logger's destructor", [&] { pLog.reset(); });
}

// Whether a logger has its record: one without answers as a logger without
// targets.
bool HasRecord(COLog& log)
{
    return log.GetLoggingPossibleLevel() != 0;
}

// A logger that could not be built answers every call as a logger without
// targets, and its writers return at once.
void ExpectWithoutRecord(COLog& log)
{
    if (log.GetLoggingTarget() != 0 || log.IsLoggingPossible(LOG_LEVEL_FATAL, 1))
        Fail("a logger without a record has targets");
    Bounded("a record of a logger without one",
            [&] { log.LogW(LOG_LEVEL_FATAL, 1, L"None", L"C:\\src\\none.cpp", 1, L"none %d", 1); });
}

int FirstLogger(Peer& peer, size_t nFailing)
{
    g_strContext = "first logger, allocation " + std::to_string(nFailing) + " fails";
    std::unique_ptr<COLog> pFirst;
    const bool bReached = RunFailing(nFailing, [&] { pFirst.reset(new COLog(L"Sweep.First")); });
    printf("reached=%d\n", bReached ? 1 : 0);
    fflush(stdout);
    if (!pFirst)
        return g_nFailures;
    if (!bReached && !HasRecord(*pFirst))
        Fail("a logger built without a failure has no record");
    if (!HasRecord(*pFirst))
        ExpectWithoutRecord(*pFirst);
    // A logger that could not be built writes nothing; the next one builds
    // what the first could not, the session included.
    std::unique_ptr<COLog> pNext;
    Bounded("the next logger", [&] { pNext.reset(new COLog(L"Sweep.Next")); });
    if (!HasRecord(*pNext))
        Fail("the next logger has no record");
    else
        ExpectLoggingGoesOn(peer, *pNext);
    if (HasRecord(*pFirst))
        ExpectLoggingGoesOn(peer, *pFirst);
    Destroy(pFirst);
    Destroy(pNext);
    return g_nFailures;
}

// The calls swept on a registered session, each on the logger given (or
// making one of its own); the logger that a later record is written with
// is the one the call used.
struct SweptCall
{
    const char* pszName;
    // The call; it may make a logger in *ppMade.
    std::function<void(COLog& log, size_t nRun, std::unique_ptr<COLog>* ppMade)> call;
};

const char kData[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

const SweptCall kCalls[] = {
    {"later-logger",
     [](COLog&, size_t nRun, std::unique_ptr<COLog>* ppMade) {
         // A name of its own each run: a new name is added to the registry
         // and announced to the server.
         ppMade->reset(new COLog((L"Sweep.Later." + std::to_wstring(nRun)).c_str()));
     }},
    {"LogW",
     [](COLog& log, size_t, std::unique_ptr<COLog>*) {
         log.LogW(LOG_LEVEL_WARNING, 2, L"Wide", L"C:\\src\\w.cpp", 2, L"wide %d %s", 2, L"text");
     }},
    {"LogA",
     [](COLog& log, size_t, std::unique_ptr<COLog>*) {
         log.LogA(LOG_LEVEL_ERROR, 3, "Narrow", "C:\\src\\n.cpp", 3, "narrow %d %s", 3, "text");
     }},
    {"LogDumpW",
     [](COLog& log, size_t, std::unique_ptr<COLog>*) {
         log.LogDumpW(LOG_LEVEL_INFO, 4, L"Dump", L"C:\\src\\d.cpp", 4, sizeof(kData) - 1, kData, L"dump %d", 4);
     }},
    {"LogDumpStackW",
     [](COLog& log, size_t, std::unique_ptr<COLog>*) {
         const std::vector<StackInformation_> vecStack(3, StackInformation_{L"Frame", 7, L"Module"});
         // A Stack writer returns the record's time whatever became of the
         // record.
         if (log.LogDumpStackW(LOG_LEVEL_INFO, 5, L"Stack", L"C:\\src\\s.cpp", 5, sizeof(kData) - 1, kData,
                               &vecStack, L"stack %d", 5) == 0)
             Fail("the record's time is 0");
     }},
    {"Log-narrow",
     [](COLog& log, size_t, std::unique_ptr<COLog>*) {
         log.Log(LOG_LEVEL_INFO, 6, L"Converted", L"C:\\src\\c.cpp", 6, "converted %d %s", 6, "text");
     }},
};

int Sweep(Peer& peer, const char* pszCall)
{
    const SweptCall* pCall = NULL;
    for (const SweptCall& call : kCalls)
        if (strcmp(call.pszName, pszCall) == 0)
            pCall = &call;
    if (pCall == NULL)
    {
        printf("no call %s\n", pszCall);
        return 100;
    }

    g_strContext = "the first logger";
    std::unique_ptr<COLog> pLog;
    Bounded("the first logger", [&] { pLog.reset(new COLog(L"Sweep")); });
    if (!WaitRegistered(*pLog))
    {
        Fail("not registered; the peer had " + peer.Connections());
        return g_nFailures;
    }

    size_t nRuns = 0;
    for (size_t nFailing = 1;; ++nFailing)
    {
        g_strContext = std::string(pCall->pszName) + ", allocation " + std::to_string(nFailing) + " fails";
        // The records are written only while the session is connected: each
        // run starts registered.
        if (!WaitRegistered(*pLog))
            Fail("not registered again; the peer had " + peer.Connections());
        std::unique_ptr<COLog> pMade;
        const bool bReached = RunFailing(nFailing, [&] { pCall->call(*pLog, nFailing, &pMade); });
        if (pMade && !bReached && !HasRecord(*pMade))
            Fail("a logger built without a failure has no record");
        if (pMade && !HasRecord(*pMade))
            ExpectWithoutRecord(*pMade);
        ExpectLoggingGoesOn(peer, pMade && HasRecord(*pMade) ? *pMade : *pLog);
        Destroy(pMade);
        if (g_nFailures != 0 || !bReached)
            break;
        ++nRuns;
        if (nFailing >= kMostAllocations)
        {
            Fail("the sweep does not end");
            break;
        }
    }
    printf("allocations=%u\n", static_cast<unsigned>(nRuns));
    g_strContext = pCall->pszName;
    if (nRuns == 0 && g_nFailures == 0)
        Fail("no allocation was made to fail");
    Destroy(pLog);
    return g_nFailures;
}
}

int main(int argc, char* argv[])
{
    const bool bFirst = argc >= 3 && strcmp(argv[1], "first") == 0;
    if (!bFirst && !(argc >= 3 && strcmp(argv[1], "sweep") == 0))
    {
        printf("usage: allocation_sweep_host first N | sweep CALL\n");
        return 100;
    }
    Peer peer;
    if (!peer.IsListening())
    {
        printf("the peer does not listen\n");
        return 101;
    }
    if (!HookLibraryHeap())
    {
        printf("the library's heap functions are not in its import table\n");
        return 102;
    }
    SetOLogServerAddressA("127.0.0.2", static_cast<unsigned short>(peer.Port()));
    // A lost connection is made again at once.
    SetOLogAutoConnection(true, 0);

    const int nFailures = bFirst ? FirstLogger(peer, strtoul(argv[2], NULL, 10)) : Sweep(peer, argv[2]);
    printf("done failures=%d\n", nFailures);
    fflush(stdout);
    return nFailures;
}
