// The logger session's connection to the log server: finding the server,
// the first registration, the connection thread that retries, and the
// reactions to a connection made or lost.
//
// Who may open and close the connection, and how a connection thread ends
// without deadlock:
//
// - Every lost connection (OnClose) and the destructor start a new
//   generation (connectionGeneration, changed under dataLock). The first
//   registration and each connection thread work for the generation they
//   were started in and stop as soon as it is no longer current; `stopping`
//   stops them all. A stop request is always the generation change (or
//   `stopping`) first and SetEvent on connectEvent second, and the thread
//   reads its stop request after each wait and after each ResetEvent: a reset
//   can clear the event but never the request, so a stop is never lost.
// - OnClose runs on the connection's worker thread. It never waits for a
//   connection thread: the thread may itself be in Close, which waits for
//   that very worker. OnClose only starts the new generation and, with
//   automatic connection on, a new thread that is handed the previous
//   thread's handle and waits for it to end before it does anything else.
//   So attempts never overlap, and once the latest thread has ended, all
//   earlier ones have.
// - The destructor starts the last generation with `stopping` set under
//   dataLock, releases dataLock, waits for the latest thread and only then
//   closes the protocol session. No thread waits while holding dataLock, and
//   the worker never takes connectionLock or firstRegistrationLock.
// - Open and Close run under connectionLock and only for the current
//   generation, so an attempt of an old generation never closes the
//   connection that a newer one made. The one exception is a failed first
//   registration: it closes its own connection even when a loss made it an
//   old generation (nothing else would, with automatic connection off), as
//   long as no newer generation has opened one since (openedGeneration).
// - A registration carries the entries of a snapshot. A logger first added
//   after the snapshot is in no registration and, while `registered` is still
//   false, is not announced by AddLogger either: its name is remembered
//   (unannouncedLoggers) and announced once the registration is answered.
//
// Unloading: the module pins itself before it starts its first thread, so a
// host's FreeLibrary never unloads code that the connection thread or the
// socket worker still runs, and the exit-time destructor runs only when the
// process ends.
#include "Logger/LoggerSession.h"
#include "Logger/ProcessSettings.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <utility>

using qUtility::CScopedLock;

namespace OstrelLog
{
namespace
{
const char kLocalAddress[] = "127.0.0.1";
// The named objects that a log server on this machine creates: the mutex
// tells that it runs, the mapping holds its port as a 32-bit integer.
const char kServerMutexName[] = "QLOGSERVEREXISTCHECK_";
const char kServerPortMappingName[] = "QLOGSERVERPORTNUMBER_";
const DWORD kDiscoveryWaitMilliseconds = 1000;
// How long an attempt waits for OnConnect after a successful Open.
const DWORD kConnectWaitMilliseconds = 2000;
// How long the registration reply may take: the first registration, which
// the host thread waits for, and the connection thread's.
const DWORD kFirstReplyWaitMilliseconds = 5000;
const DWORD kReplyWaitMilliseconds = 1000;
const SIZE_T kConnectionThreadStack = 0x10000;
// How often at most a connection thread that could not be started is tried
// again.
const uint32_t kConnectionThreadRetryMilliseconds = 1000;
// The generation of the constructor's attempt.
const uint32_t kFirstGeneration = 0;
// gethostname's buffer and how many of the host's addresses are compared.
const int kHostNameLength = 128;
const int kMaxOwnAddresses = 10;
const int kAddressTextLength = 16;

// Keeps the module loaded until the process ends, whatever FreeLibrary calls
// the host makes. A module that is linked into a program is pinned
// harmlessly.
void PinModule()
{
    HMODULE hModule = NULL;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&PinModule), &hModule);
}

// The port that a local log server publishes, or 0 when none runs.
int DiscoverLocalPort()
{
    HANDLE hMutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kServerMutexName);
    if (hMutex == NULL)
        return 0;
    int iNewPort = 0;
    const DWORD dwWait = WaitForSingleObject(hMutex, kDiscoveryWaitMilliseconds);
    if (dwWait == WAIT_OBJECT_0)
    {
        HANDLE hMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kServerPortMappingName);
        if (hMapping != NULL)
        {
            void* pView = MapViewOfFile(hMapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
            if (pView != NULL)
            {
                memcpy(&iNewPort, pView, sizeof(iNewPort));
                UnmapViewOfFile(pView);
            }
            CloseHandle(hMapping);
        }
        ReleaseMutex(hMutex);
    }
    else if (dwWait == WAIT_ABANDONED)
    {
        // The mutex is ours now, from a process that ended holding it; what
        // it guarded is not to be trusted, but kept, the mutex would shut
        // every other process out of the discovery for this thread's life.
        ReleaseMutex(hMutex);
    }
    CloseHandle(hMutex);
    // A value that is no port counts as no server, like 0.
    return iNewPort > 0 && iNewPort <= 0xFFFF ? iNewPort : 0;
}

DWORD ReconnectWaitMilliseconds()
{
    const unsigned long long ullMilliseconds = static_cast<unsigned long long>(reconnectInterval) * 1000;
    // INFINITE would never retry; the longest finite wait stands in for it.
    return ullMilliseconds >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ullMilliseconds);
}
}

struct CLoggerSession::ThreadStart
{
    CLoggerSession* pSession;
    uint32_t nGeneration;
    HANDLE hPrevious;
};

bool CLoggerSession::FindServer(std::string* pstrAddress, int* pnPort)
{
    // One copy of the pair, taken under its lock: the host may set it at any
    // time, and a late setting counts from the next search on.
    std::string strConfigured;
    uint32_t nConfiguredPort = 0;
    serverAddress.Get(&strConfigured, &nConfiguredPort);
    if (strConfigured == kLocalAddress)
    {
        const int iNewPort = DiscoverLocalPort();
        if (iNewPort == 0)
            return false;
        *pstrAddress = kLocalAddress;
        *pnPort = iNewPort;
        return true;
    }
    *pstrAddress = strConfigured;
    *pnPort = static_cast<int>(nConfiguredPort);
    return true;
}

void CLoggerSession::CheckOwnAddress(const std::string& strConfigured)
{
    WSADATA wsaData;
    if (WSAStartup(0x0202, &wsaData) != 0)
        return;
    char szHostName[kHostNameLength];
    ZeroMemory(szHostName, sizeof(szHostName));
    if (gethostname(szHostName, kHostNameLength) != 0)
    {
        WSACleanup();
        return;
    }
    hostent* pHost = gethostbyname(szHostName);
    if (pHost == NULL)
    {
        WSACleanup();
        return;
    }
    char aszIPAddresses[kMaxOwnAddresses][kAddressTextLength];
    ZeroMemory(aszIPAddresses, sizeof(aszIPAddresses));
    for (int i = 0; i < kMaxOwnAddresses && pHost->h_addr_list != NULL && pHost->h_addr_list[i] != NULL; ++i)
    {
        in_addr address;
        memcpy(&address, pHost->h_addr_list[i], sizeof(address));
        const char* pszText = inet_ntoa(address);
        if (pszText != NULL)
            strncpy_s(aszIPAddresses[i], kAddressTextLength, pszText, _TRUNCATE);
    }
    WSACleanup();

    for (int i = 0; i < kMaxOwnAddresses && aszIPAddresses[i][0] != '\0'; ++i)
    {
        if (strConfigured == aszIPAddresses[i])
        {
            // A server on this machine is found through its named objects,
            // whatever port was configured.
            serverAddress.ReplaceIf(strConfigured, kLocalAddress);
            return;
        }
    }
}

void CLoggerSession::StartServerConnection()
{
    connectEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    // Before anything starts a thread that runs this module's code.
    PinModule();

    const std::string strConfigured = serverAddress;
    if (strConfigured != kLocalAddress)
        CheckOwnAddress(strConfigured);

    std::string strAddress;
    int nPort = 0;
    if (FindServer(&strAddress, &nPort))
    {
        // Held until CompleteFirstRegistration is over, so that every other
        // thread's first use waits for the registration. Taken before the
        // connection is opened and kept only once it is; on any other way
        // out the local hold leaves the lock.
        qUtility::CLockHold hold(firstRegistrationLock);
        if (OpenIfCurrent(kFirstGeneration, strAddress, nPort))
        {
            firstConnectPending = true;
            firstRegistrationHold = std::move(hold);
        }
    }
    if (!firstConnectPending && autoConnection)
    {
        CScopedLock lock(&dataLock);
        StartConnectionThread();
    }
}

void CLoggerSession::CompleteFirstRegistration()
{
    if (!firstConnectPending)
        return;
    // Any other thread waits here until the building thread is done; the
    // building thread holds the lock already and passes.
    {
        CScopedLock wait(&firstRegistrationLock);
    }
    if (!firstConnectPending)
        return;

    // Only the building thread comes here, and its hold ends with this call
    // whichever way it goes; firstConnectPending is cleared before the hold
    // is left, so that no waiter finds a registration still pending.
    qUtility::CLockHold hold(std::move(firstRegistrationHold));
    RegistrationResult result = REGISTRATION_UNANSWERED;
    try
    {
        if (WaitForSingleObject(connectEvent, kConnectWaitMilliseconds) == WAIT_OBJECT_0 &&
            !IsStopRequested(kFirstGeneration))
        {
            // No logger exists yet: the registration carries no entries.
            BeginRegistration(kFirstGeneration, NULL);
            result = Register(std::vector<LoggerEnableState>(), kFirstReplyWaitMilliseconds);
        }
    }
    catch (...)
    {
        // Whatever could not be had on this side, the registration is over.
        result = REGISTRATION_FAILED;
    }
    const bool bRegistered = FinishRegistration(kFirstGeneration, result == REGISTRATION_ANSWERED);
    firstConnectPending = false;
    // A first registration that the server left unanswered is not retried,
    // and its connection is closed even when it was lost meanwhile: with
    // automatic connection off, nothing else would ever close it. A
    // connection thread that the loss started keeps whatever it has opened
    // since. One that failed on this side was no answer of the server's:
    // its connection is closed the same way and, with automatic connection
    // on, made again by a connection thread, as when no server was found.
    if (!bRegistered)
        CloseIfOpenedBy(kFirstGeneration);
    if (result == REGISTRATION_FAILED && autoConnection)
    {
        CScopedLock lock(&dataLock);
        if (!IsStopRequested(kFirstGeneration) && connectionThread == NULL)
            StartConnectionThread();
    }
    hold.Leave();
}

void CLoggerSession::StopServerConnection()
{
    HANDLE hThread = NULL;
    {
        CScopedLock lock(&dataLock);
        stopping = true;
        ++connectionGeneration;
        hThread = connectionThread;
        connectionThread = NULL;
        if (hThread != NULL)
            SetEvent(connectEvent);
    }
    // Waited for without dataLock, which the thread may need on its way out.
    // The latest thread waits for its predecessor before it ends.
    if (hThread != NULL)
    {
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
    }
    CScopedLock lock(&connectionLock);
    Close();
}

bool CLoggerSession::IsStopRequested(uint32_t nGeneration) const
{
    return stopping || connectionGeneration != nGeneration;
}

bool CLoggerSession::OpenIfCurrent(uint32_t nGeneration, const std::string& strAddress, int nPort)
{
    CScopedLock lock(&connectionLock);
    if (IsStopRequested(nGeneration))
        return false;
    if (!Open(qHSMS::CONNECTION_MODE_ACTIVE, nPort, strAddress.c_str()))
        return false;
    openedGeneration = nGeneration;
    return true;
}

void CLoggerSession::CloseIfCurrent(uint32_t nGeneration)
{
    CScopedLock lock(&connectionLock);
    if (!IsStopRequested(nGeneration))
        Close();
}

void CLoggerSession::CloseIfOpenedBy(uint32_t nGeneration)
{
    CScopedLock lock(&connectionLock);
    // Once stopping, the destructor closes.
    if (!stopping && openedGeneration == nGeneration)
        Close();
}

CLoggerSession::RegistrationResult CLoggerSession::Register(const std::vector<LoggerEnableState>& vecStates,
                                                           DWORD dwTimeoutMilliseconds)
{
    // Held from before the send, so that a reply arriving at once finds its
    // waiter: the handler's Signal waits for the table lock. The hold is
    // handed to UnlockAndWait, which leaves it once the reply's entry
    // exists; on any way out before that, it leaves as it goes.
    qUtility::CLockHold hold(replyWaiter.m_csLock);
    const unsigned int iSystemBytes = SendRegistration(&libraryVersion, &exeVersion, debuggerPresent, processId,
                                                       computerName, modulePath, &vecStates);
    // Not sent: no reply can come.
    if (iSystemBytes == 0)
        return REGISTRATION_FAILED;
    RegistrationWait wait = {false};
    if (!replyWaiter.UnlockAndWait(hold, iSystemBytes, dwTimeoutMilliseconds, &wait))
        return REGISTRATION_UNANSWERED;
    return wait.bReplyRefused ? REGISTRATION_FAILED : REGISTRATION_ANSWERED;
}

void CLoggerSession::BeginRegistration(uint32_t nGeneration, std::vector<LoggerEnableState>* pSnapshot)
{
    // The snapshot and the start of remembering new names under one hold of
    // dataLock, so that every name is either in the snapshot or remembered.
    // The snapshot first: should it not be had, nothing has changed.
    CScopedLock lock(&dataLock);
    if (pSnapshot != NULL)
        pSnapshot->assign(enableStates.begin(), enableStates.end());
    // An attempt of an old generation leaves the names to the current one.
    if (!IsStopRequested(nGeneration))
    {
        unannouncedLoggers.clear();
        rememberNewLoggers = true;
    }
}

bool CLoggerSession::FinishRegistration(uint32_t nGeneration, bool bAnswered)
{
    // Under dataLock, like OnClose: a connection lost after the reply clears
    // the flag after this, or this sees the new generation and leaves it
    // (OnClose has forgotten the remembered names then).
    CScopedLock lock(&dataLock);
    if (IsStopRequested(nGeneration))
        return false;
    rememberNewLoggers = false;
    std::vector<std::wstring> vecNames;
    vecNames.swap(unannouncedLoggers);
    // Unanswered, the next attempt's snapshot holds them all.
    if (!bAnswered)
        return false;
    registered = true;
    // Announced as AddLogger does while registered, with the settings stored
    // under the name now (an entry the server removed meanwhile is not).
    for (const std::wstring& strName : vecNames)
        AnnounceNewEntry(FindStoredState(strName));
    return true;
}

void CLoggerSession::StartConnectionThread()
{
    // Owed until it has started: a start that fails is tried again by a
    // later record (RetryConnectionThread), or the process would never
    // connect again.
    connectionThreadOwed = true;
    ThreadStart* pStart = new (std::nothrow) ThreadStart;
    if (pStart == NULL)
        return;
    pStart->pSession = this;
    pStart->nGeneration = connectionGeneration;
    pStart->hPrevious = connectionThread;
    HANDLE hThread = CreateThread(NULL, kConnectionThreadStack, &CLoggerSession::ConnectionThread, pStart,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (hThread == NULL)
    {
        // The previous handle stays here, to be closed later.
        delete pStart;
        return;
    }
    connectionThread = hThread;
    connectionThreadOwed = false;
}

void CLoggerSession::RetryConnectionThread()
{
    // Many writers may find it owed at once: one of them tries, and not
    // more often than once a second while the start keeps failing.
    const uint32_t nNow = GetTickCount();
    uint32_t nTried = connectionThreadTried.load();
    if (nNow - nTried < kConnectionThreadRetryMilliseconds ||
        !connectionThreadTried.compare_exchange_strong(nTried, nNow))
        return;
    const qUtility::CLastErrorKeeper hostError;
    CScopedLock lock(&dataLock);
    // A lost connection or a new generation may have started one meanwhile;
    // with automatic connection off, none is owed any more.
    if (!connectionThreadOwed || stopping || !autoConnection)
    {
        connectionThreadOwed = false;
        return;
    }
    StartConnectionThread();
}

DWORD WINAPI CLoggerSession::ConnectionThread(LPVOID pParam)
{
    ThreadStart* pStart = static_cast<ThreadStart*>(pParam);
    CLoggerSession* pSession = pStart->pSession;
    const uint32_t nGeneration = pStart->nGeneration;
    HANDLE hPrevious = pStart->hPrevious;
    delete pStart;
    // No exception may end a thread of the library. Each attempt catches
    // its own; this is the last resort.
    try
    {
        pSession->RunConnectionThread(nGeneration, hPrevious);
    }
    catch (...)
    {
    }
    return 0;
}

void CLoggerSession::RunConnectionThread(uint32_t nGeneration, HANDLE hPrevious)
{
    // Always, even when told to stop already: whoever waits for this thread
    // relies on every earlier one having ended with it.
    if (hPrevious != NULL)
    {
        WaitForSingleObject(hPrevious, INFINITE);
        CloseHandle(hPrevious);
    }

    for (;;)
    {
        // What a lost connection or a failed attempt left; nothing is
        // connected after this, so no OnConnect can set the event any more,
        // and a stop request made before the reset is read below.
        CloseIfCurrent(nGeneration);
        ResetEvent(connectEvent);
        if (IsStopRequested(nGeneration))
            return;

        // A signal here can only be a request to stop.
        if (WaitForSingleObject(connectEvent, ReconnectWaitMilliseconds()) != WAIT_TIMEOUT)
            return;

        // An attempt that cannot get the memory it needs ends like one that
        // was not answered: any registration it began is over, its
        // connection is closed at the top of the loop, and the next attempt
        // comes after the interval.
        bool bDone = false;
        try
        {
            bDone = AttemptConnection(nGeneration);
        }
        catch (...)
        {
            FinishRegistration(nGeneration, false);
        }
        if (bDone)
            return;
    }
}

bool CLoggerSession::AttemptConnection(uint32_t nGeneration)
{
    std::string strAddress;
    int nPort = 0;
    if (!FindServer(&strAddress, &nPort) || !OpenIfCurrent(nGeneration, strAddress, nPort))
        return false;

    const DWORD dwConnected = WaitForSingleObject(connectEvent, kConnectWaitMilliseconds);
    if (IsStopRequested(nGeneration))
        return true;
    if (dwConnected != WAIT_OBJECT_0)
        return false;

    // The snapshot under dataLock alone, released before registering.
    std::vector<LoggerEnableState> vecLoggerEnableState;
    BeginRegistration(nGeneration, &vecLoggerEnableState);
    const bool bAnswered = Register(vecLoggerEnableState, kReplyWaitMilliseconds) == REGISTRATION_ANSWERED;
    FinishRegistration(nGeneration, bAnswered);
    // Answered: registered, or superseded by a newer generation meanwhile;
    // either way this thread's work is done.
    return bAnswered;
}

void CLoggerSession::OnConnect(int nSockID)
{
    (void)nSockID;
    CScopedLock lock(&dataLock);
    if (!stopping)
        SetEvent(connectEvent);
}

void CLoggerSession::OnClose(int nSockID)
{
    (void)nSockID;
    // Runs on the worker thread of the lost connection, which a connection
    // thread in Close is waiting for: nothing here waits for a thread.
    CScopedLock lock(&dataLock);
    if (stopping)
        return;
    ++connectionGeneration;
    registered = false;
    // A registration in flight is of an old generation now; the next one
    // takes a snapshot of its own.
    rememberNewLoggers = false;
    unannouncedLoggers.clear();
    // Wakes a connection thread that waits, so that it sees its stop.
    SetEvent(connectEvent);
    if (autoConnection)
        StartConnectionThread();
}

void CLoggerSession::OnTimer(bool bFinal)
{
    (void)bFinal;
}

void CLoggerSession::OnError(int nSockID, char* pData, unsigned int nLength, const char* format, ...)
{
    (void)nSockID;
    (void)pData;
    (void)nLength;
    if (format == NULL)
        return;
    // The library keeps no internal log: the text is formatted and dropped.
    va_list args;
    va_start(args, format);
    const int nCount = _vscprintf(format, args);
    va_end(args);
    if (nCount < 0)
        return;
    char* pszText = new (std::nothrow) char[nCount + 1];
    if (pszText == NULL)
        return;
    va_start(args, format);
    _vsnprintf_s(pszText, nCount + 1, _TRUNCATE, format, args);
    va_end(args);
    delete[] pszText;
}
}
