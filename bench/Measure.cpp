/*
 * Measures what benchmarks need: a clock on the performance counter, a process's memory, child
 * processes and a log follower. RunChild starts a child suspended with its output on a pipe, puts
 * it in a memory-limiting job when asked, and resumes it. A reader thread drains the pipe while
 * the calling thread waits in 50 ms steps, samples memory and enforces the time limit. The
 * captured text is then parsed into "key value" figures. StandInLogReader opens its file lazily
 * and feeds each complete new line to TakeLine; its Wait methods poll until a condition holds or a
 * deadline passes.
 */
#include "Measure.h"

#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>

namespace bench
{
double Now()
{
    // The counter frequency is fixed at boot, so it is queried on the first call only.
    static LARGE_INTEGER frequency = {};
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // For example, a counter of 30,000,000 at 10,000,000 ticks per second gives 3.0 seconds; the
    // origin is arbitrary, so only differences mean anything.
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

ProcessMemory MemoryOf(HANDLE hProcess)
{
    // Private bytes: the committed private regions, summed over the address
    // space (Wine reports no PrivateUsage).
    double privateBytes = 0;
    MEMORY_BASIC_INFORMATION region;
    // The walk starts at address NULL and steps by each region's size until VirtualQueryEx returns
    // less than a full structure, past the top of the address space or on failure.
    for (const char* pAddress = NULL;
         VirtualQueryEx(hProcess, pAddress, &region, sizeof(region)) == sizeof(region);
         pAddress = static_cast<const char*>(region.BaseAddress) + region.RegionSize)
    {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            privateBytes += static_cast<double>(region.RegionSize);
        // A zero-size region would repeat the same address for ever.
        if (region.RegionSize == 0)
            break;
    }
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    ProcessMemory memory = {};
    // If this fails, the three fields stay 0 while privateBytes still comes from the walk.
    if (GetProcessMemoryInfo(hProcess, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters)))
    {
        memory.workingSet = static_cast<double>(counters.WorkingSetSize);
        memory.peakPrivateBytes = static_cast<double>(counters.PeakPagefileUsage);
        memory.peakWorkingSet = static_cast<double>(counters.PeakWorkingSetSize);
    }
    memory.privateBytes = privateBytes;
    return memory;
}

void Report(const char* key, double value)
{
    // Writes the form ParseValues reads, e.g. "seconds 1.5". The flush gets each line into the
    // pipe at once, before any later termination.
    printf("%s %.9g\n", key, value);
    fflush(stdout);
}

namespace
{
// Reads the child's output on a thread of its own, so that a child that
// writes much never blocks while the parent samples its memory.
struct PipeReader
{
    HANDLE hRead;
    std::string text;
};

DWORD WINAPI ReadPipe(LPVOID pParam)
{
    PipeReader* pReader = static_cast<PipeReader*>(pParam);
    char buffer[4096];
    DWORD dwRead = 0;
    // Ends when ReadFile fails or reads nothing, which happens once every write end is closed.
    while (ReadFile(pReader->hRead, buffer, sizeof(buffer), &dwRead, NULL) && dwRead > 0)
        pReader->text.append(buffer, dwRead);
    return 0;
}

// Each line is split at its first space; a non-empty key with a parsable number is stored, and a
// later duplicate key overwrites. "peak 12.5" stores 12.5; "x abc" and " 3" are ignored.
void ParseValues(const std::string& text, std::map<std::string, double>* pValues)
{
    size_t nStart = 0;
    while (nStart < text.size())
    {
        size_t nEnd = text.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = text.size();
        const std::string line = text.substr(nStart, nEnd - nStart);
        const size_t nSpace = line.find(' ');
        if (nSpace != std::string::npos && nSpace > 0)
        {
            char* pEnd = NULL;
            const double value = strtod(line.c_str() + nSpace + 1, &pEnd);
            if (pEnd != line.c_str() + nSpace + 1)
                (*pValues)[line.substr(0, nSpace)] = value;
        }
        // After the last line nEnd equals the size, so nStart passes it and the loop ends.
        nStart = nEnd + 1;
    }
}
}

ChildResult RunChild(const std::wstring& commandLine, DWORD timeoutMs, size_t nMemoryLimit)
{
    ChildResult result = {};
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), NULL, TRUE};
    HANDLE hRead = NULL;
    HANDLE hWrite = NULL;
    if (!CreatePipe(&hRead, &hWrite, &inherit, 0))
        return result;
    // Only the write end and NUL go to the child.
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);
    // A child that reads its input meets end of file at once.
    HANDLE hNul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              NULL);

    HANDLE hJob = NULL;
    if (nMemoryLimit != 0)
    {
        hJob = CreateJobObjectW(NULL, NULL);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        limits.ProcessMemoryLimit = nMemoryLimit;
        if (hJob != NULL)
            SetInformationJobObject(hJob, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    }

    // The child's standard output and error are a pipe: never a console.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = hNul;
    startup.hStdOutput = hWrite;
    startup.hStdError = hWrite;
    PROCESS_INFORMATION process = {};
    std::vector<wchar_t> command(commandLine.begin(), commandLine.end());
    command.push_back(L'\0');
    const double start = Now();
    // Started suspended so it joins the job before running any code; inheritance must be on for
    // the standard handles.
    result.started = CreateProcessW(NULL, command.data(), NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL,
                                    &startup, &process) != FALSE;
    // The parent's write end is closed at once; otherwise the pipe never reaches end of file and
    // the wait at 177 never returns.
    CloseHandle(hWrite);
    if (hNul != INVALID_HANDLE_VALUE)
        CloseHandle(hNul);
    if (!result.started)
    {
        CloseHandle(hRead);
        if (hJob != NULL)
            CloseHandle(hJob);
        return result;
    }
    if (hJob != NULL)
        AssignProcessToJobObject(hJob, process.hProcess);
    ResumeThread(process.hThread);

    PipeReader reader = {hRead, std::string()};
    HANDLE hReader = CreateThread(NULL, 0, &ReadPipe, &reader, 0, NULL);
    for (;;)
    {
        // The 50 ms wait is also the sampling and timeout granularity: with a 1000 ms limit, the
        // child ends between about 1000 and 1050 ms.
        if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0)
        {
            result.finished = true;
            break;
        }
        // Only the child under a memory limit is sampled, and only after a
        // wait has found it still running: under Wine a VirtualQueryEx on a
        // process that is ending can wait for ever (the conductor was found
        // stuck there as children of 11 and 12 ended), and no other figure
        // reports a child's memory.
        if (nMemoryLimit != 0)
        {
            const ProcessMemory memory = MemoryOf(process.hProcess);
            if (memory.privateBytes > result.peakPrivateBytes)
                result.peakPrivateBytes = memory.privateBytes;
        }
        if ((Now() - start) * 1000.0 > timeoutMs)
        {
            TerminateProcess(process.hProcess, 0xFFFFFFFF);
            // Waits until the child has really ended before its exit code is read; finished stays
            // false.
            WaitForSingleObject(process.hProcess, INFINITE);
            break;
        }
    }
    result.seconds = Now() - start;
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    // The reader lives on this stack, so the thread must end before the function returns and
    // before its text is read.
    WaitForSingleObject(hReader, INFINITE);
    CloseHandle(hReader);
    CloseHandle(hRead);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (hJob != NULL)
        CloseHandle(hJob);
    result.output = reader.text;
    ParseValues(result.output, &result.values);
    return result;
}

// The file is opened in the first Poll, so it need not exist yet.
StandInLogReader::StandInLogReader(const std::wstring& path)
    : m_path(path), m_hFile(INVALID_HANDLE_VALUE), m_nLastFrame(0), m_nPort(0), m_bSeen(false)
{
}

StandInLogReader::~StandInLogReader()
{
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
}

void StandInLogReader::Poll()
{
    if (m_hFile == INVALID_HANDLE_VALUE)
    {
        // The sharing lets the writer go on writing and even delete or rename the file.
        m_hFile = CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
        if (m_hFile == INVALID_HANDLE_VALUE)
            return;
    }
    char buffer[65536];
    DWORD dwRead = 0;
    // The file position stays where the read ended, so the next Poll continues from there.
    while (ReadFile(m_hFile, buffer, sizeof(buffer), &dwRead, NULL) && dwRead > 0)
    {
        m_partial.append(buffer, dwRead);
        size_t nStart = 0;
        // E.g. "ab\ncd" takes "ab" and keeps "cd" until its newline arrives.
        for (size_t nEnd = m_partial.find('\n'); nEnd != std::string::npos; nEnd = m_partial.find('\n', nStart))
        {
            TakeLine(m_partial.substr(nStart, nEnd - nStart));
            nStart = nEnd + 1;
        }
        m_partial.erase(0, nStart);
    }
}

void StandInLogReader::TakeLine(const std::string& line)
{
    const size_t nFrame = line.find("frame=");
    if (nFrame != std::string::npos)
    {
        // The figure only rises: "frame=7" after 9 leaves 9, and a line without digits gives 0.
        const unsigned long nNumber = strtoul(line.c_str() + nFrame + 6, NULL, 10);
        if (nNumber > m_nLastFrame)
            m_nLastFrame = static_cast<unsigned int>(nNumber);
    }
    const size_t nListening = line.find("listening port=");
    // The first port seen is kept.
    if (m_nPort == 0 && nListening != std::string::npos)
        m_nPort = atoi(line.c_str() + nListening + 15);
    // An empty watched text never matches.
    if (!m_watched.empty() && line.find(m_watched) != std::string::npos)
        m_bSeen = true;
}

void StandInLogReader::WatchFor(const std::string& text)
{
    m_watched = text;
    // Lines already taken are not checked again, so WatchFor must come before the awaited line is
    // polled.
    m_bSeen = false;
}

bool StandInLogReader::WaitForFrame(unsigned int nFrame, double timeoutSeconds)
{
    // The condition is checked after each Poll, before the deadline, so a frame reached at the
    // deadline still gives true.
    const double deadline = Now() + timeoutSeconds;
    for (;;)
    {
        Poll();
        if (m_nLastFrame >= nFrame)
            return true;
        if (Now() > deadline)
            return false;
        Sleep(1);
    }
}

bool StandInLogReader::WaitUntilSeen(double timeoutSeconds)
{
    const double deadline = Now() + timeoutSeconds;
    for (;;)
    {
        Poll();
        if (m_bSeen)
            return true;
        if (Now() > deadline)
            return false;
        Sleep(10);
    }
}
}
