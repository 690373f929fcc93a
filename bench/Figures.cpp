#include "Figures.h"

#include "AllocationCounter.h"
#include "Measure.h"

#include "HSMS/LogRecordLayout.h"
#include "support/ProcessResources.h"
#include "support/ReadPacer.h"
#include "support/SilentPort.h"
#include "HSMS/qHSMS.h"

#include <OstrelLog.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace OstrelLog;

namespace bench
{
namespace
{
const wchar_t kFunction[] = L"BenchFunction";
const wchar_t kFile[] = L"C:\\bench\\Bench.cpp";
const uint32_t kLine = 123;
const uint32_t kMsgId = 42;
// The record text: a number of fixed width and padding that brings the
// S101F103 frame to kRecordFrameBytes.
// %ls: a wide string for the library's writers and for swprintf alike.
const wchar_t kRecordFormat[] = L"record %08d %ls";
const unsigned int kRecordFrameBytes = 386;
const int kThreads = 8;

volatile uint32_t g_sink = 0;

// Runs body(thread index) on n threads that start together; the wall time
// from the start signal until the last has ended.
template <typename Body>
double RunThreads(int n, Body body)
{
    struct Context
    {
        Body* pBody;
        int index;
        HANDLE hStart;
    };
    HANDLE hStart = CreateEventW(NULL, TRUE, FALSE, NULL);
    std::vector<Context> contexts(n);
    std::vector<HANDLE> threads(n);
    for (int i = 0; i < n; ++i)
    {
        contexts[i] = Context{&body, i, hStart};
        threads[i] = CreateThread(
            NULL, 0,
            [](LPVOID pParam) -> DWORD {
                Context* pContext = static_cast<Context*>(pParam);
                WaitForSingleObject(pContext->hStart, INFINITE);
                (*pContext->pBody)(pContext->index);
                return 0;
            },
            &contexts[i], 0, NULL);
    }
    Sleep(20);
    const double start = Now();
    SetEvent(hStart);
    WaitForMultipleObjects(static_cast<DWORD>(n), threads.data(), TRUE, INFINITE);
    const double seconds = Now() - start;
    for (HANDLE hThread : threads)
        CloseHandle(hThread);
    CloseHandle(hStart);
    return seconds;
}

// The padding that makes one record's frame kRecordFrameBytes long.
std::wstring RecordPadding(const wchar_t* loggerName)
{
    std::wstring padding;
    for (int nTry = 0; nTry < 2; ++nTry)
    {
        wchar_t szText[512];
        swprintf(szText, 512, kRecordFormat, 0, padding.c_str());
        qHSMS::LogRecordFields<wchar_t> fields = {};
        fields.loggerName = loggerName;
        fields.level = LOG_LEVEL_INFO;
        fields.file = kFile;
        fields.function = kFunction;
        fields.line = kLine;
        fields.msgID = kMsgId;
        fields.message = szText;
        unsigned int nLength = 0;
        char* pFrame = qHSMS::LayOutLogRecord(fields, &nLength);
        delete[] pFrame;
        if (nLength >= kRecordFrameBytes)
            break;
        padding.append((kRecordFrameBytes - nLength) / 2, L'x');
    }
    return padding;
}

// One record's frame as the library lays it out for a LogW of the bench.
std::vector<char> RecordFrame(const wchar_t* loggerName, const std::wstring& padding)
{
    wchar_t szText[512];
    swprintf(szText, 512, kRecordFormat, 1, padding.c_str());
    qHSMS::LogRecordFields<wchar_t> fields = {};
    GetSystemTimeAsFileTime(&fields.ftTime);
    fields.loggerName = loggerName;
    fields.processId = GetCurrentProcessId();
    fields.levelMask = 0x3F;
    fields.loggingTarget = LOGGING_TARGET_SERVER;
    fields.displayOption = 0xDF;
    fields.level = LOG_LEVEL_INFO;
    fields.file = kFile;
    fields.function = kFunction;
    fields.line = kLine;
    fields.msgID = kMsgId;
    fields.message = szText;
    fields.threadId = GetCurrentThreadId();
    unsigned int nLength = 0;
    char* pFrame = qHSMS::LayOutLogRecord(fields, &nLength);
    std::vector<char> frame(pFrame, pFrame + nLength);
    delete[] pFrame;
    return frame;
}

void WriteRecords(COLog& log, int nFrom, int nCount, const wchar_t* padding)
{
    for (int i = nFrom; i < nFrom + nCount; ++i)
        log.LogW(LOG_LEVEL_INFO, kMsgId, kFunction, kFile, kLine, kRecordFormat, i, padding);
}

// ---- the figures without a log server

void WritersWithoutTarget()
{
    COLog log(L"BenchNoTarget");
    log.SetLoggingTarget(0);
    const wchar_t* padding = L"";
    WriteRecords(log, 0, 2000, padding);

    // Enough records that each run lasts about a tenth of a second even at a
    // few nanoseconds a record: the threads' start from the shared event must
    // not be what the 8-thread figure measures.
    const int nOne = 20000000;
    const double one = [&] {
        const double start = Now();
        WriteRecords(log, 0, nOne, padding);
        return Now() - start;
    }();
    const int nPerThread = 10000000;
    const double eight =
        RunThreads(kThreads, [&](int index) { WriteRecords(log, index * nPerThread, nPerThread, padding); });
    const double oneRate = nOne / one;
    const double eightRate = kThreads * nPerThread / eight;
    Report("notarget_ns_1t", 1e9 / oneRate);
    Report("notarget_ns_8t", 1e9 / eightRate);
    Report("notarget_scaling", eightRate / oneRate);

    // The same two loops on a trivial exported getter of the same logger: how
    // far 8 threads of calls into the DLL scale on this machine at this time,
    // a ceiling for the figure above.
    auto getters = [&](int nCalls) {
        uint32_t nSum = 0;
        for (int i = 0; i < nCalls; ++i)
            nSum += log.GetLoggingPossibleLevel();
        g_sink += nSum;
    };
    const int nGetterOne = 40000000;
    const double getterOne = [&] {
        const double start = Now();
        getters(nGetterOne);
        return Now() - start;
    }();
    const int nGetterPerThread = 20000000;
    const double getterEight = RunThreads(kThreads, [&](int) { getters(nGetterPerThread); });
    Report("notarget_getter_scaling", (kThreads * nGetterPerThread / getterEight) / (nGetterOne / getterOne));

    StartCounting();
    WriteRecords(log, 0, 10000, padding);
    Report("notarget_allocs_1t", StopCounting() / 10000.0);
    StartCounting();
    RunThreads(kThreads, [&](int index) { WriteRecords(log, index * 2000, 2000, padding); });
    Report("notarget_allocs_8t", StopCounting() / (kThreads * 2000.0));
}

void MemoryAndHandles()
{
    COLog log(L"BenchMemory");
    log.SetLoggingTarget(0);
    WriteRecords(log, 0, 1000, L"");
    const ProcessMemory before = MemoryOf(GetCurrentProcess());
    Report("memory_private_before_kb", before.privateBytes / 1024.0);
    Report("memory_workingset_before_kb", before.workingSet / 1024.0);
    Report("memory_handles_before", static_cast<double>(testsupport::CountOpenHandles()));
    const size_t nHandlesBefore = testsupport::CountOpenHandles();
    WriteRecords(log, 0, 1000000, L"");
    const ProcessMemory after = MemoryOf(GetCurrentProcess());
    const size_t nHandlesAfter = testsupport::CountOpenHandles();
    Report("memory_private_kb", (after.privateBytes - before.privateBytes) / 1024.0);
    Report("memory_workingset_kb", (after.workingSet - before.workingSet) / 1024.0);
    Report("memory_handles", static_cast<double>(nHandlesAfter) - static_cast<double>(nHandlesBefore));
}

void ConsoleRedirected()
{
    COLog log(L"BenchConsole");
    log.SetLoggingTarget(LOGGING_TARGET_CONSOLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
    {
        Report("console_is_console", 1);
        return;
    }
    WriteRecords(log, 0, 1000, L"");
    const int n = 20000;
    const double start = Now();
    WriteRecords(log, 0, n, L"");
    const double records = Now() - start;
    const double checkStart = Now();
    for (int i = 0; i < n; ++i)
        g_sink += GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info);
    const double checks = Now() - checkStart;
    Report("console_us", records / n * 1e6);
    Report("console_check_us", checks / n * 1e6);
    Report("console_ratio", records / checks);
}

// A 1024-byte S1F1 frame: L[3]{A[100], U4[20], B[821]}, length field included.
std::vector<char> KilobyteFrame()
{
    std::vector<unsigned char> frame;
    auto put32 = [&](unsigned int value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            frame.push_back(static_cast<unsigned char>(value >> shift));
    };
    put32(1020);
    const unsigned char header[10] = {0, 0, 1, 1, 0, 0, 0, 0, 0, 7};
    frame.insert(frame.end(), header, header + 10);
    frame.push_back(0x01);
    frame.push_back(3);
    frame.push_back(0x41);
    frame.push_back(100);
    for (int i = 0; i < 100; ++i)
        frame.push_back(static_cast<unsigned char>('a' + i % 26));
    frame.push_back(0xB1);
    frame.push_back(80);
    for (int i = 0; i < 20; ++i)
        put32(static_cast<unsigned int>(i) * 1000u);
    frame.push_back(0x22);
    frame.push_back(821 >> 8);
    frame.push_back(821 & 0xFF);
    for (int i = 0; i < 821; ++i)
        frame.push_back(static_cast<unsigned char>(i));
    return std::vector<char>(frame.begin(), frame.end());
}

void MessageStore()
{
    const std::vector<char> frame = KilobyteFrame();
    qHSMS::CProtocolSession session;
    int iMessageID = 0;
    if (frame.size() != 1024 || !session.ParseMessage(frame.data(), 1024, &iMessageID) ||
        !session.ValidateMessage(iMessageID))
    {
        Report("store_invalid_frame", 1);
        return;
    }
    session.DeleteMessage(iMessageID);
    auto cycle = [&](int n) {
        for (int i = 0; i < n; ++i)
        {
            int iID = 0;
            session.ParseMessage(frame.data(), 1024, &iID);
            g_sink += session.ValidateMessage(iID);
            session.DeleteMessage(iID);
        }
    };
    cycle(1000);
    const int n = 100000;
    const double start = Now();
    cycle(n);
    const double seconds = Now() - start;
    Report("store_mb_s", n * 1024.0 / seconds / 1e6);
    StartCounting();
    cycle(10000);
    Report("store_allocs", StopCounting() / 10000.0);
}

// A loopback peer that reads and discards, counting what it received; one
// reader thread per connection. As a log server it answers each
// registration (S101F1) with an empty S101F2, counts the record frames
// (S101F103), and, hung, reads nothing more after that while the connection
// stays up. Given a read rate, it reads no faster than that, through a small
// receive buffer: a server behind a slow line, or one slower than its host.
class DiscardingSink
{
public:
    enum Answer
    {
        ANSWER_NONE,
        ANSWER_REGISTRATION,
        ANSWER_REGISTRATION_THEN_HANG,
    };

    // nReadRate: bytes per second, 0 for as fast as it can.
    explicit DiscardingSink(const char* address = "127.0.0.1", Answer answer = ANSWER_NONE, size_t nReadRate = 0)
        : m_listen(INVALID_SOCKET), m_port(0), m_answer(answer), m_nReadRate(nReadRate),
          m_hStop(CreateEventW(NULL, TRUE, FALSE, NULL)), m_received(0)
    {
        m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = inet_addr(address);
        int nLength = sizeof(addr);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &nLength) == 0 && listen(m_listen, 8) == 0)
            m_port = ntohs(addr.sin_port);
        m_hAccept = CreateThread(NULL, 0, &AcceptThread, this, 0, NULL);
    }
    ~DiscardingSink()
    {
        SetEvent(m_hStop);
        closesocket(m_listen);
        WaitForSingleObject(m_hAccept, INFINITE);
        CloseHandle(m_hAccept);
        for (SOCKET s : m_connections)
            closesocket(s);
        for (HANDLE h : m_readers)
        {
            WaitForSingleObject(h, INFINITE);
            CloseHandle(h);
        }
        CloseHandle(m_hStop);
    }
    int Port() const { return m_port; }
    uint64_t Received() const { return m_received.load(); }
    size_t Connections() const { return m_nConnections.load(); }
    // The record frames received whole, the length of the last one (length
    // field included) and when it arrived (Now()).
    uint64_t Records() const { return m_nRecords.load(); }
    size_t RecordFrameBytes() const { return m_nRecordFrameBytes.load(); }
    double LastRecordAt() const { return m_lastRecordAt.load(); }
    bool WaitForBytes(uint64_t nBytes, double timeoutSeconds) const
    {
        const double deadline = Now() + timeoutSeconds;
        while (m_received.load() < nBytes)
        {
            if (Now() > deadline)
                return false;
            Sleep(0);
        }
        return true;
    }

private:
    struct Reader
    {
        DiscardingSink* pSink;
        SOCKET s;
    };
    static DWORD WINAPI AcceptThread(LPVOID pParam)
    {
        DiscardingSink* pSink = static_cast<DiscardingSink*>(pParam);
        for (;;)
        {
            SOCKET s = accept(pSink->m_listen, NULL, NULL);
            if (s == INVALID_SOCKET)
                return 0;
            if (pSink->m_nReadRate > 0)
            {
                // A paced reader's window stays small, as a slow server's
                // would: the sender meets a full window, not a deep buffer.
                const int nReceiveBufferSize = 16384;
                setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nReceiveBufferSize),
                           sizeof(nReceiveBufferSize));
            }
            pSink->m_connections.push_back(s);
            pSink->m_readers.push_back(CreateThread(NULL, 0, &ReadThread, new Reader{pSink, s}, 0, NULL));
            ++pSink->m_nConnections;
        }
    }
    static DWORD WINAPI ReadThread(LPVOID pParam)
    {
        std::unique_ptr<Reader> reader(static_cast<Reader*>(pParam));
        if (reader->pSink->m_answer != ANSWER_NONE)
        {
            reader->pSink->AnswerFrames(reader->s);
            return 0;
        }
        static thread_local char buffer[65536];
        for (;;)
        {
            const int n = recv(reader->s, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return 0;
            reader->pSink->m_received += static_cast<uint64_t>(n);
        }
    }

    // Reads nLength bytes, no faster than the pacer allows; false once the
    // connection ends or the sink stops.
    bool ReadAll(SOCKET s, char* pBuffer, int nLength, testsupport::ReadPacer& pacer)
    {
        for (int nRead = 0; nRead < nLength;)
        {
            const int nAllowed = static_cast<int>(pacer.Allowance(static_cast<size_t>(nLength - nRead)));
            if (nAllowed == 0)
            {
                // The rate has not earned another byte yet.
                if (WaitForSingleObject(m_hStop, 5) == WAIT_OBJECT_0)
                    return false;
                continue;
            }
            const int n = recv(s, pBuffer + nRead, nAllowed, 0);
            if (n <= 0)
                return false;
            pacer.Took(static_cast<size_t>(n));
            nRead += n;
            m_received += static_cast<uint64_t>(n);
        }
        return true;
    }

    // Frame by frame, answering every registration.
    void AnswerFrames(SOCKET s)
    {
        testsupport::ReadPacer pacer(m_nReadRate);
        std::vector<char> frame;
        unsigned char abLength[4];
        while (ReadAll(s, reinterpret_cast<char*>(abLength), 4, pacer))
        {
            const size_t nLength =
                static_cast<size_t>(abLength[0]) << 24 | abLength[1] << 16 | abLength[2] << 8 | abLength[3];
            frame.resize(nLength);
            if (nLength < 10 || !ReadAll(s, frame.data(), static_cast<int>(nLength), pacer))
                return;
            // Stream 101 without the W-bit, function 103: a record.
            if (static_cast<unsigned char>(frame[2]) == 0x65 && frame[3] == 103)
            {
                m_nRecordFrameBytes = nLength + 4;
                m_lastRecordAt = Now();
                ++m_nRecords;
                continue;
            }
            // Stream 101 with the W-bit, function 1: the registration.
            if (static_cast<unsigned char>(frame[2]) != 0xE5 || frame[3] != 1)
                continue;
            // S101F2: L[2]{L[1]{U4[4]}, L[0]}, under the request's system bytes.
            static const unsigned char abReply[] = {0, 0, 0, 34, 0, 0, 0x65, 2, 0, 0, 0, 0, 0, 0, 1, 2, 1, 1, 0xB1,
                                                    16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
            char acReply[sizeof(abReply)];
            memcpy(acReply, abReply, sizeof(abReply));
            memcpy(acReply + 10, frame.data() + 6, 4);
            send(s, acReply, sizeof(acReply), 0);
            if (m_answer == ANSWER_REGISTRATION_THEN_HANG)
            {
                // Registered: nothing more is read, and the connection stays.
                WaitForSingleObject(m_hStop, INFINITE);
                return;
            }
        }
    }

    SOCKET m_listen;
    int m_port;
    Answer m_answer;
    size_t m_nReadRate;
    HANDLE m_hStop;
    HANDLE m_hAccept;
    std::vector<SOCKET> m_connections;
    std::vector<HANDLE> m_readers;
    std::atomic<size_t> m_nConnections{0};
    std::atomic<uint64_t> m_received;
    std::atomic<uint64_t> m_nRecords{0};
    std::atomic<size_t> m_nRecordFrameBytes{0};
    std::atomic<double> m_lastRecordAt{0.0};
};

SOCKET ConnectBlocking(const char* address, int port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(address);
    addr.sin_port = htons(static_cast<u_short>(port));
    // Without Nagle's delay, as the library's own sockets.
    const BOOL bNoDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// The raw loop: one blocking send per frame on one connection; with several
// threads a lock keeps each frame whole.
double RawLoop(SOCKET s, const std::vector<char>& frame, int nThreads, int nPerThread)
{
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    const double seconds = RunThreads(nThreads, [&](int) {
        for (int i = 0; i < nPerThread; ++i)
        {
            EnterCriticalSection(&lock);
            int nSent = 0;
            while (nSent < static_cast<int>(frame.size()))
            {
                const int n = send(s, frame.data() + nSent, static_cast<int>(frame.size()) - nSent, 0);
                if (n <= 0)
                    break;
                nSent += n;
            }
            LeaveCriticalSection(&lock);
        }
    });
    DeleteCriticalSection(&lock);
    return seconds;
}

// An active session that tells when its connection is up: Open returns once
// the connect packet is queued, and messages sent before the session's worker
// has handled it are dropped as not connected.
class ConnectedSession : public qHSMS::CProtocolSession
{
public:
    ConnectedSession() : m_hConnected(CreateEventW(NULL, TRUE, FALSE, NULL)) {}
    ~ConnectedSession()
    {
        Close();
        CloseHandle(m_hConnected);
    }
    bool WaitConnected() { return WaitForSingleObject(m_hConnected, 60000) == WAIT_OBJECT_0; }

protected:
    void OnConnect(int nSockID) override
    {
        (void)nSockID;
        SetEvent(m_hConnected);
    }

private:
    HANDLE m_hConnected;
};

void ActiveSession()
{
    DiscardingSink sink;
    ConnectedSession session;
    if (sink.Port() == 0 || !session.Open(qHSMS::CONNECTION_MODE_ACTIVE, sink.Port(), "127.0.0.1") ||
        !session.WaitConnected())
    {
        Report("session_open_failed", 1);
        return;
    }
    // One 1024-byte S1F3 per thread: a 1007-byte Binary item.
    std::vector<unsigned char> data(1007);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    std::vector<int> messages(kThreads);
    for (int& iMessageID : messages)
    {
        iMessageID = session.CreateDataMessage(0, 1, 3, false, session.GetNewSystemBytes());
        session.AddBinaryItem(iMessageID, data.data(), static_cast<unsigned int>(data.size()));
    }
    std::vector<char> frame;
    {
        const unsigned char header[14] = {0, 0, 0x04, 0x00, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0};
        frame.assign(header, header + 14);
        frame[2] = static_cast<char>((1020 >> 8) & 0xFF);
        frame[3] = static_cast<char>(1020 & 0xFF);
        frame.push_back(static_cast<char>(0x22));
        frame.push_back(static_cast<char>(1007 >> 8));
        frame.push_back(static_cast<char>(1007 & 0xFF));
        frame.insert(frame.end(), data.begin(), data.end());
    }
    const double kTimeout = 60;
    uint64_t expected = 0;
    auto sessionRun = [&](int nThreads, int nPerThread, double* pHost) {
        expected += static_cast<uint64_t>(nThreads) * nPerThread * 1024;
        const double start = Now();
        *pHost = RunThreads(nThreads, [&](int index) {
            for (int i = 0; i < nPerThread; ++i)
                session.SendMessage(messages[index]);
        });
        const bool bAll = sink.WaitForBytes(expected, kTimeout);
        if (!bAll)
            fprintf(stderr, "session: %llu of %llu bytes arrived, error %d\n",
                    static_cast<unsigned long long>(sink.Received()), static_cast<unsigned long long>(expected),
                    session.GetErrorCode());
        return bAll ? Now() - start : -1.0;
    };
    double host = 0;
    sessionRun(1, 500, &host);
    const int n = 2000;
    const double one = sessionRun(1, n, &host);
    const double eight = sessionRun(kThreads, n / kThreads, &host);
    StartCounting();
    double countedHost = 0;
    const double counted = sessionRun(1, 2000, &countedHost);
    const uint64_t nAllocations = StopCounting();
    session.Close();

    SOCKET s = ConnectBlocking("127.0.0.1", sink.Port());
    if (s == INVALID_SOCKET || one < 0 || eight < 0 || counted < 0)
    {
        Report("session_failed", 1);
        if (s != INVALID_SOCKET)
            closesocket(s);
        return;
    }
    auto rawRun = [&](int nThreads, int nPerThread) {
        expected += static_cast<uint64_t>(nThreads) * nPerThread * 1024;
        const double start = Now();
        RawLoop(s, frame, nThreads, nPerThread);
        return sink.WaitForBytes(expected, kTimeout) ? Now() - start : -1.0;
    };
    rawRun(1, 500);
    const double rawOne = rawRun(1, n);
    const double rawEight = rawRun(kThreads, n / kThreads);
    closesocket(s);
    Report("session_msgs_s_1t", n / one);
    Report("session_msgs_s_8t", n / eight);
    Report("session_raw_s_1t", n / rawOne);
    Report("session_raw_s_8t", n / rawEight);
    Report("session_ratio_1t", (n / one) / (n / rawOne));
    Report("session_ratio_8t", (n / eight) / (n / rawEight));
    Report("session_allocs", nAllocations / 2000.0);
}

void LoggerCreation()
{
    std::vector<std::unique_ptr<COLog> > others;
    const int sizes[] = {10, 1000, 20000};
    const char* keys[] = {"create_us_10", "create_us_1000", "create_us_20000"};
    for (int k = 0; k < 3; ++k)
    {
        while (static_cast<int>(others.size()) < sizes[k])
        {
            wchar_t szName[32];
            swprintf(szName, 32, L"BenchName%05d", static_cast<int>(others.size()));
            others.emplace_back(new COLog(szName));
        }
        { COLog probe(L"BenchProbe"); }
        int n = 0;
        const double start = Now();
        double seconds = 0;
        do
        {
            for (int i = 0; i < 50; ++i)
            {
                COLog probe(L"BenchProbe");
                g_sink += probe.GetLoggingTarget();
            }
            n += 50;
            seconds = Now() - start;
        } while (seconds < 0.3 && n < 20000);
        Report(keys[k], seconds / n * 1e6);
    }
}

// ---- the figures against the log-server stand-in

void Filter()
{
    COLog log(L"BenchFilter");
    if (log.IsLoggingPossible(LOG_LEVEL_TRACE, 1) || log.IsLoggingPossible(LOG_LEVEL_INFO, 5000) ||
        !log.IsLoggingPossible(LOG_LEVEL_INFO, 10))
    {
        Report("filter_not_set", 1);
        return;
    }
    const int n = 5000000;
    auto time = [&](auto call) {
        const double start = Now();
        for (int i = 0; i < n; ++i)
            g_sink += call();
        return (Now() - start) / n * 1e9;
    };
    auto disabled = [&] { return static_cast<uint32_t>(log.IsLoggingPossible(LOG_LEVEL_TRACE, 1)); };
    auto filtered = [&] { return static_cast<uint32_t>(log.IsLoggingPossible(LOG_LEVEL_INFO, 5000)); };
    auto getter = [&] { return log.GetLoggingPossibleLevel(); };
    time(getter);
    const double getterNs = time(getter);
    const double disabledNs = time(disabled);
    const double filteredNs = time(filtered);
    const double getterNs2 = time(getter);
    const double baseline = (getterNs + getterNs2) / 2;
    Report("filter_getter_ns", baseline);
    Report("filter_level_ns", disabledNs);
    Report("filter_msgid_ns", filteredNs);
    Report("filter_level_ratio", disabledNs / baseline);
    Report("filter_msgid_ratio", filteredNs / baseline);
    StartCounting();
    for (int i = 0; i < 100000; ++i)
        g_sink += disabled() + filtered();
    Report("filter_allocs", StopCounting() / 200000.0);
}

bool AppendCommand(const std::wstring& path, const char* command)
{
    HANDLE hFile = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                               0, NULL);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    const std::string line = std::string(command) + "\n";
    DWORD dwWritten = 0;
    const bool bWritten = WriteFile(hFile, line.data(), static_cast<DWORD>(line.size()), &dwWritten, NULL) != FALSE;
    CloseHandle(hFile);
    return bWritten;
}

void ServerTarget(int port, const std::wstring& logPath, const std::wstring& commandsPath)
{
    COLog log(L"BenchServer");
    if (log.GetLoggingTarget() != LOGGING_TARGET_SERVER)
    {
        Report("server_not_registered", 1);
        return;
    }
    const std::wstring padding = RecordPadding(L"BenchServer");
    const std::vector<char> frame = RecordFrame(L"BenchServer", padding);
    Report("server_frame_bytes", static_cast<double>(frame.size()));
    Report("server_padding", static_cast<double>(padding.size()));
    StandInLogReader reader(logPath);
    reader.Poll();
    const double kTimeout = 120;
    // Each run: the time until the stand-in has logged the last frame, and
    // the time until the writers returned.
    auto libraryRun = [&](int nThreads, int nPerThread, double* pHost) {
        const unsigned int nTarget = reader.LastFrame() + static_cast<unsigned int>(nThreads * nPerThread);
        const double start = Now();
        *pHost = RunThreads(nThreads,
                            [&](int index) { WriteRecords(log, index * nPerThread, nPerThread, padding.c_str()); });
        return reader.WaitForFrame(nTarget, kTimeout) ? Now() - start : -1.0;
    };
    double host = 0;
    libraryRun(1, 8, &host);
    // Enough records per step for a second or more at the raw loop's pace.
    const int n = 4000;
    double hostOne = 0;
    double hostEight = 0;
    const double one = libraryRun(1, n, &hostOne);
    const double eight = libraryRun(kThreads, n / kThreads, &hostEight);

    // The stand-in takes one connection at a time: it drops the library's
    // (which, with automatic connection off, does not come back) before the
    // raw loop connects.
    reader.WatchFor("close from=");
    if (!AppendCommand(commandsPath, "drop") || !reader.WaitUntilSeen(30))
    {
        Report("server_drop_failed", 1);
        return;
    }
    SOCKET s = INVALID_SOCKET;
    for (int nTry = 0; nTry < 50 && s == INVALID_SOCKET; ++nTry)
    {
        reader.WatchFor("connect from=");
        s = ConnectBlocking("127.0.0.2", port);
        if (s != INVALID_SOCKET && !reader.WaitUntilSeen(5))
        {
            closesocket(s);
            s = INVALID_SOCKET;
        }
        if (s == INVALID_SOCKET)
            Sleep(100);
    }
    if (s == INVALID_SOCKET)
    {
        Report("server_raw_connect_failed", 1);
        return;
    }
    auto rawRun = [&](int nThreads, int nPerThread) {
        const unsigned int nTarget = reader.LastFrame() + static_cast<unsigned int>(nThreads * nPerThread);
        const double start = Now();
        RawLoop(s, frame, nThreads, nPerThread);
        return reader.WaitForFrame(nTarget, kTimeout) ? Now() - start : -1.0;
    };
    rawRun(1, 8);
    const double rawOne = rawRun(1, n);
    const double rawEight = rawRun(kThreads, n / kThreads);
    closesocket(s);
    if (one < 0 || eight < 0 || rawOne < 0 || rawEight < 0)
    {
        Report("server_incomplete", 1);
        return;
    }
    Report("server_rec_s_1t", n / one);
    Report("server_rec_s_8t", n / eight);
    Report("server_host_rec_s_1t", n / hostOne);
    Report("server_host_rec_s_8t", n / hostEight);
    Report("server_raw_s_1t", n / rawOne);
    Report("server_raw_s_8t", n / rawEight);
    Report("server_ratio_1t", rawOne / one);
    Report("server_ratio_8t", rawEight / eight);
}

void StartWinsock()
{
    WSADATA wsaData;
    WSAStartup(0x0202, &wsaData);
}

// 10 and 11: the first logger's construction and record calls from eight
// threads while the log server is absent, unreachable, hung or reading.
void Stall(const std::wstring& mode)
{
    std::unique_ptr<testsupport::SilentPort> pSilent;
    std::unique_ptr<DiscardingSink> pPeer;
    // Retries every second, so that attempts fall into the measured time.
    SetOLogAutoConnection(true, 1);
    if (mode == L"unreachable")
    {
        pSilent.reset(new testsupport::SilentPort("127.0.0.2"));
        if (!pSilent->IsSilent())
            Report("stall_not_silent", 1);
        SetOLogServerAddressA("127.0.0.2", static_cast<unsigned short>(pSilent->Port()));
    }
    else if (mode == L"hung" || mode == L"reading")
    {
        pPeer.reset(new DiscardingSink("127.0.0.2", mode == L"hung" ? DiscardingSink::ANSWER_REGISTRATION_THEN_HANG
                                                                       : DiscardingSink::ANSWER_REGISTRATION));
        SetOLogServerAddressA("127.0.0.2", static_cast<unsigned short>(pPeer->Port()));
    }
    // "none": the default address, and no log server publishes itself.
    const std::string key = std::string(mode.begin(), mode.end());

    const double buildStart = Now();
    COLog log(L"BenchStall");
    Report(("stall_build_ms_" + key).c_str(), (Now() - buildStart) * 1000);
    // The server target alone (registered, the server owns the targets and
    // gives the same). No event log: the first event-log call of a Wine
    // session may start Wine's services, which would inherit this child's
    // output pipe and keep the conductor waiting for its end.
    log.SetLoggingTarget(LOGGING_TARGET_SERVER);

    std::atomic<long long> longestNs(0);
    std::atomic<long long> totalNs(0);
    std::atomic<long long> calls(0);
    std::atomic<bool> stop(false);
    HANDLE hTimer = CreateThread(
        NULL, 0,
        [](LPVOID pParam) -> DWORD {
            Sleep(3000);
            *static_cast<std::atomic<bool>*>(pParam) = true;
            return 0;
        },
        &stop, 0, NULL);
    RunThreads(kThreads, [&](int index) {
        for (int i = 0; !stop; ++i)
        {
            const double start = Now();
            log.LogW(LOG_LEVEL_INFO, kMsgId, kFunction, kFile, kLine, L"stall %d %d", index, i);
            const long long ns = static_cast<long long>((Now() - start) * 1e9);
            totalNs += ns;
            ++calls;
            long long seen = longestNs;
            while (ns > seen && !longestNs.compare_exchange_weak(seen, ns))
            {
            }
        }
    });
    WaitForSingleObject(hTimer, INFINITE);
    CloseHandle(hTimer);
    Report(("stall_longest_ms_" + key).c_str(), longestNs / 1e6);
    Report(("stall_mean_ms_" + key).c_str(), calls > 0 ? totalNs / 1e6 / calls : 0);
}

// 12: records with a 1 MB dump from four threads as fast as they can, to a
// log server that reads at a fixed rate far below what the host writes
// ("fixed"), or as fast as it can ("full"). What reaches the server, what
// the host got through, and how many connections it took. The host writes
// faster than the paced server reads for long enough that what is queued
// for it reaches the client's bound (64 MB).
void PacedServer(const std::wstring& mode)
{
    const size_t kFixedRate = 6u << 20;
    const double kWriteSeconds = 6;
    const uint32_t kDumpBytes = 1024 * 1024;
    const int kWriters = 4;
    // The server has taken what it is going to get once no record has come
    // for this long; a paced reader waits for its window at most some
    // hundred milliseconds between pieces.
    const double kQuietSeconds = 1.5;
    // Longer than the most that the client queues (64 MB) takes at the
    // fixed rate.
    const double kDrainLimitSeconds = 45;

    SetOLogAutoConnection(true, 1);
    DiscardingSink sink("127.0.0.2", DiscardingSink::ANSWER_REGISTRATION, mode == L"fixed" ? kFixedRate : 0);
    SetOLogServerAddressA("127.0.0.2", static_cast<unsigned short>(sink.Port()));
    const std::string key = std::string(mode.begin(), mode.end());

    // The first logger registers before its construction returns; from then
    // on the server owns its targets. The registration's answer names no
    // logger, which leaves the default: the server, and the debugger, which
    // is written to only when one was attached as the first logger was made
    // (none is here).
    COLog log(L"BenchPaced");
    const uint32_t kOtherTargets = LOGGING_TARGET_CONSOLE | LOGGING_TARGET_EVENT_LOG;
    if (sink.Connections() != 1 || (log.GetLoggingTarget() & (kOtherTargets | LOGGING_TARGET_SERVER)) !=
                                       LOGGING_TARGET_SERVER || IsDebuggerPresent())
    {
        Report("paced_not_registered", 1);
        return;
    }
    std::vector<char> dump(kDumpBytes);
    for (size_t i = 0; i < dump.size(); ++i)
        dump[i] = static_cast<char>(i * 31);

    std::atomic<long long> written(0);
    const double writing = RunThreads(kWriters, [&](int index) {
        const double start = Now();
        for (int i = 0; Now() - start < kWriteSeconds; ++i)
        {
            log.LogDumpW(LOG_LEVEL_INFO, kMsgId, kFunction, kFile, kLine, kDumpBytes, dump.data(), L"paced %d %d",
                         index, i);
            ++written;
        }
    });
    const double writersDone = Now();
    const double start = writersDone - writing;

    // What the client still holds goes out at the server's pace.
    uint64_t nSeen = sink.Records();
    double lastChange = Now();
    while (Now() - lastChange < kQuietSeconds)
    {
        if (Now() - writersDone > kDrainLimitSeconds)
        {
            Report("paced_not_drained", 1);
            break;
        }
        Sleep(50);
        const uint64_t nNow = sink.Records();
        if (nNow != nSeen)
        {
            nSeen = nNow;
            lastChange = Now();
        }
    }
    const uint64_t nReceived = sink.Records();
    if (nReceived == 0)
    {
        Report("paced_nothing_arrived", 1);
        return;
    }
    Report(("paced_rec_s_" + key).c_str(), static_cast<double>(nReceived) / (sink.LastRecordAt() - start));
    Report(("paced_host_rec_s_" + key).c_str(), static_cast<double>(written.load()) / writing);
    Report(("paced_connections_" + key).c_str(), static_cast<double>(sink.Connections()));
    // The same frame either way: one row.
    if (mode == L"full")
        Report("paced_frame_bytes", static_cast<double>(sink.RecordFrameBytes()));
}
}

int RunCoreFigures(const std::wstring& only)
{
    StartWinsock();
    // No log server: no retries either, so nothing but the figures runs.
    SetOLogAutoConnection(false, 0);
    const int nHooked = HookAllocations(GetModuleHandleW(L"OstrelLog11x64DU.dll")) + HookAllocations(GetModuleHandleW(NULL));
    Report("hooked_imports", nHooked);
    const struct
    {
        const wchar_t* name;
        void (*run)();
    } figures[] = {{L"writers", &WritersWithoutTarget}, {L"memory", &MemoryAndHandles},
                   {L"console", &ConsoleRedirected},    {L"store", &MessageStore},
                   {L"session", &ActiveSession},        {L"create", &LoggerCreation}};
    for (const auto& figure : figures)
        if (only.empty() || only == figure.name)
            figure.run();
    return 0;
}

int RunServerFigures(int port, const std::wstring& logPath, const std::wstring& commandsPath)
{
    StartWinsock();
    SetOLogAutoConnection(false, 0);
    // 127.0.0.2: the address is taken as given, without the discovery objects.
    SetOLogServerAddressW(L"127.0.0.2", static_cast<unsigned short>(port));
    HookAllocations(GetModuleHandleW(L"OstrelLog11x64DU.dll"));
    COLog first(L"BenchFirst");
    Filter();
    ServerTarget(port, logPath, commandsPath);
    return 0;
}

int RunStallFigure(const std::wstring& mode)
{
    StartWinsock();
    Stall(mode);
    return 0;
}

int RunPacedFigure(const std::wstring& mode)
{
    StartWinsock();
    PacedServer(mode);
    return 0;
}

int RunWidthFigure()
{
    SetOLogAutoConnection(false, 0);
    COLog log(L"BenchWidth");
    log.SetLoggingTarget(0);
    const double start = Now();
    log.LogW(LOG_LEVEL_INFO, kMsgId, kFunction, kFile, kLine, L"%*d", 1000000000, 7);
    Report("width_s", Now() - start);
    const ProcessMemory memory = MemoryOf(GetCurrentProcess());
    Report("width_peak_private", memory.peakPrivateBytes);
    Report("width_peak_workingset", memory.peakWorkingSet);
    return 0;
}
}
