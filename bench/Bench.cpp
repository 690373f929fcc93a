// The benchmark of the library (x64, wide, release). Without arguments it is
// the conductor: it runs each group of figures several times, each run in a
// child process of its own (the same program with --child), starts the
// log-server stand-in for the server figures, and prints one table of
// medians with their ranges. Ratios are taken within each run, figure and
// baseline measured side by side, and their median is shown.
//
//   Bench.exe [--runs N] [--out DIR] [--width-timeout SECONDS] [--only FIGURE]
//     FIGURE: one group alone, a core figure (writers, memory, console, store,
//     session, create), server, stall, paced or width; rows of the groups not
//     run are left out.
//   Bench.exe --child core [FIGURE] | server PORT LOG COMMANDS | stall MODE | paced MODE | width
#include "Figures.h"
#include "Measure.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace bench;

namespace
{
// Maps each key a child reported to one value per run that reported it. Collect appends to it and
// Table reads the median, minimum and maximum from it. A key that some runs did not report simply
// has fewer values, and the runs column shows that count.
typedef std::map<std::string, std::vector<double> > Samples;

std::wstring ModuleDirectory()
{
    wchar_t szPath[MAX_PATH];
    const DWORD dwLength = GetModuleFileNameW(NULL, szPath, MAX_PATH);
    std::wstring path(szPath, dwLength);
    return path.substr(0, path.find_last_of(L'\\'));
}

// The full path of this program, which Conduct quotes and starts again with --child for every
// measured run.
std::wstring ModulePath()
{
    wchar_t szPath[MAX_PATH];
    const DWORD dwLength = GetModuleFileNameW(NULL, szPath, MAX_PATH);
    return std::wstring(szPath, dwLength);
}

// Wraps the text in double quotes so that a path with spaces stays one argument on the child's
// command line. Quotes inside the text are not escaped.
std::wstring Quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

// Warns when a child did not start, did not finish or exited with a nonzero code, and prints its
// captured output. It then names every failure key the child reported. The values are still merged
// into the samples afterwards, so whatever a troubled run did report is counted.
void Collect(const ChildResult& result, const char* what, Samples* pSamples)
{
    if (!result.started || !result.finished || result.exitCode != 0)
    {
        fprintf(stderr, "bench: the %s run did not end well (started %d, finished %d, exit code %lu)\n%s\n", what,
                result.started, result.finished, static_cast<unsigned long>(result.exitCode),
                result.output.c_str());
    }
    // What a figure reports when it could not be measured.
    static const char* const kFailures[] = {"filter_not_set",    "server_not_registered", "server_drop_failed",
                                            "server_raw_connect_failed", "server_incomplete", "session_open_failed",
                                            "session_failed",    "store_invalid_frame",   "console_is_console",
                                            "stall_not_silent",  "paced_not_registered",  "paced_not_drained",
                                            "paced_nothing_arrived"};
    // Failure keys are only printed here. No row of kRows has one of them as its key, so they
    // never show in the table even though they are merged into the samples below.
    for (const char* failure : kFailures)
        if (result.values.count(failure) != 0)
            fprintf(stderr, "bench: %s run: %s\n", what, failure);
    // Every reported value appends one sample under its key. A key reported twice by one child
    // would add two samples for that run.
    for (const auto& value : result.values)
        (*pSamples)[value.first].push_back(value.second);
}

// One line of the table. figure is the figure number as text, and key is what is looked up in the
// samples. Every sample is multiplied by scale before the median and range are taken, and unit is
// printed as it stands.
struct Row
{
    const char* figure;
    const char* label;
    const char* key;
    double scale;
    const char* unit;
};

// The order here is the order of the table. Figure 8 has no row of its own: Table inserts its
// lines before the first figure 9 row. A scale of 1e-3 turns messages per second into thousands,
// so 250000 is shown as 250.
const Row kRows[] = {
    {"1", "IsLoggingPossible, disabled level", "filter_level_ns", 1, "ns/call"},
    {"1", "IsLoggingPossible, filtered message id", "filter_msgid_ns", 1, "ns/call"},
    {"1", "baseline: GetLoggingPossibleLevel", "filter_getter_ns", 1, "ns/call"},
    {"1", "ratio disabled level / getter", "filter_level_ratio", 1, "x"},
    {"1", "ratio filtered id / getter", "filter_msgid_ratio", 1, "x"},
    {"1", "heap allocations per IsLoggingPossible call", "filter_allocs", 1, "allocs/call"},
    {"2", "LogW, no target, 1 thread", "notarget_ns_1t", 1, "ns/record"},
    {"2", "LogW, no target, 8 threads (wall)", "notarget_ns_8t", 1, "ns/record"},
    {"2", "8-thread throughput / 1-thread throughput", "notarget_scaling", 1, "x"},
    {"2", "baseline: the same on GetLoggingPossibleLevel, 8 threads / 1 thread", "notarget_getter_scaling", 1, "x"},
    {"2", "heap allocations per record, 1 thread", "notarget_allocs_1t", 1, "allocs/record"},
    {"2", "heap allocations per record, 8 threads", "notarget_allocs_8t", 1, "allocs/record"},
    {"3", "LogW, console target, stdout redirected", "console_us", 1, "us/record"},
    {"3", "baseline: GetStdHandle + GetConsoleScreenBufferInfo", "console_check_us", 1, "us/call"},
    {"3", "ratio record / console check", "console_ratio", 1, "x"},
    {"4", "Parse+Validate+Delete, 1 KB frames", "store_mb_s", 1, "MB/s"},
    {"4", "heap allocations per message", "store_allocs", 1, "allocs/msg"},
    {"5", "server target to stand-in, 1 thread (until logged)", "server_rec_s_1t", 1, "records/s"},
    {"5", "server target to stand-in, 8 threads (until logged)", "server_rec_s_8t", 1, "records/s"},
    {"5", "  same, until the writers returned, 1 thread", "server_host_rec_s_1t", 1, "records/s"},
    {"5", "  same, until the writers returned, 8 threads", "server_host_rec_s_8t", 1, "records/s"},
    {"5", "baseline: raw send loop to stand-in, 1 thread", "server_raw_s_1t", 1, "records/s"},
    {"5", "baseline: raw send loop to stand-in, 8 threads", "server_raw_s_8t", 1, "records/s"},
    {"5", "ratio library / raw, 1 thread", "server_ratio_1t", 1, "x"},
    {"5", "ratio library / raw, 8 threads", "server_ratio_8t", 1, "x"},
    {"5", "record frame size", "server_frame_bytes", 1, "bytes"},
    {"6", "SendMessage 1 KB, active session, 1 thread", "session_msgs_s_1t", 1e-3, "k msgs/s"},
    {"6", "SendMessage 1 KB, active session, 8 threads", "session_msgs_s_8t", 1e-3, "k msgs/s"},
    {"6", "baseline: raw send loop, 1 thread", "session_raw_s_1t", 1e-3, "k msgs/s"},
    {"6", "baseline: raw send loop, 8 threads", "session_raw_s_8t", 1e-3, "k msgs/s"},
    {"6", "ratio session / raw, 1 thread", "session_ratio_1t", 1, "x"},
    {"6", "ratio session / raw, 8 threads", "session_ratio_8t", 1, "x"},
    {"6", "heap allocations per message (sender and worker)", "session_allocs", 1, "allocs/msg"},
    {"7", "private bytes delta after 10^6 records", "memory_private_kb", 1, "KB"},
    {"7", "working set delta after 10^6 records", "memory_workingset_kb", 1, "KB"},
    {"7", "handle count delta after 10^6 records", "memory_handles", 1, "handles"},
    {"9", "create+destroy a logger, 10 other names", "create_us_10", 1, "us"},
    {"9", "create+destroy a logger, 1,000 other names", "create_us_1000", 1, "us"},
    {"9", "create+destroy a logger, 20,000 other names", "create_us_20000", 1, "us"},
    {"10", "first logger built, no log server", "stall_build_ms_none", 1, "ms"},
    {"10", "first logger built, log server unreachable", "stall_build_ms_unreachable", 1, "ms"},
    {"10", "longest LogW, server target, 8 threads, no log server", "stall_longest_ms_none", 1, "ms"},
    {"10", "  same, log server unreachable", "stall_longest_ms_unreachable", 1, "ms"},
    {"10", "mean LogW, the same, no log server", "stall_mean_ms_none", 1, "ms"},
    {"10", "  same, log server unreachable", "stall_mean_ms_unreachable", 1, "ms"},
    {"11", "longest LogW, server target, 8 threads, server reads", "stall_longest_ms_reading", 1, "ms"},
    {"11", "  same, server hung", "stall_longest_ms_hung", 1, "ms"},
    {"11", "mean LogW, the same, server reads", "stall_mean_ms_reading", 1, "ms"},
    {"11", "  same, server hung", "stall_mean_ms_hung", 1, "ms"},
    {"12", "records/s that reached the server, 4 threads, 1 MB dumps, server reads 6 MB/s", "paced_rec_s_fixed", 1,
     "records/s"},
    {"12", "  same, server reads at full speed", "paced_rec_s_full", 1, "records/s"},
    {"12", "records/s the writers got through (calls returned), server reads 6 MB/s", "paced_host_rec_s_fixed", 1,
     "records/s"},
    {"12", "  same, server reads at full speed", "paced_host_rec_s_full", 1, "records/s"},
    {"12", "connections the server accepted, server reads 6 MB/s", "paced_connections_fixed", 1, "connections"},
    {"12", "  same, server reads at full speed", "paced_connections_full", 1, "connections"},
    {"12", "record frame size", "paced_frame_bytes", 1, "bytes"},
};

std::string Number(double value)
{
    char szText[64];
    const double magnitude = value < 0 ? -value : value;
    if (magnitude == 0)
        snprintf(szText, sizeof(szText), "0");
    else if (magnitude >= 100)
        snprintf(szText, sizeof(szText), "%.0f", value);
    else if (magnitude >= 10)
        snprintf(szText, sizeof(szText), "%.1f", value);
    else if (magnitude >= 0.1)
        snprintf(szText, sizeof(szText), "%.2f", value);
    else
        snprintf(szText, sizeof(szText), "%.3g", value);
    return szText;
}

// Takes its argument by value, so sorting leaves the caller's vector as it was. An odd count
// yields the middle value, so {3,1,2} gives 2. An even count yields the mean of the two middle
// values, so {4,1,3,2} gives 2.5. Every caller first checks that the vector is not empty.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One Markdown table row. nRuns is the number of samples behind the median, which can be fewer
// than the runs requested.
std::string Line(const std::string& figure, const std::string& label, const std::string& median,
                 const std::string& range, const std::string& unit, size_t nRuns)
{
    return "| " + figure + " | " + label + " | " + median + " | " + range + " | " + unit + " | " +
           std::to_string(nRuns) + " |\n";
}

// Builds the Markdown table. With bAll set, a row whose key has no samples is printed as n/a with
// 0 runs. Otherwise that row is left out, so a --only run shows only its own group. The width
// figure comes in as whole ChildResults rather than samples, because it also needs whether each
// child finished and its externally sampled peak.
std::string Table(const Samples& samples, const std::vector<ChildResult>& widthRuns, int widthTimeout, bool bAll)
{
    std::string table = "| # | measure | median | range (min-max) | unit | runs |\n|---|---|---|---|---|---|\n";
    auto add = [&](const Row& row) {
        const auto found = samples.find(row.key);
        if (found == samples.end() || found->second.empty())
        {
            if (!bAll)
                return;
            table += Line(row.figure, row.label, "n/a", "", row.unit, 0);
            return;
        }
        // The scale is applied to a copy, so the stored samples keep their reported units.
        std::vector<double> values = found->second;
        for (double& value : values)
            value *= row.scale;
        // The range is printed as "min - max" of the scaled values.
        const auto bounds = std::minmax_element(values.begin(), values.end());
        table += Line(row.figure, row.label, Number(Median(values)),
                      Number(*bounds.first) + " - " + Number(*bounds.second), row.unit, values.size());
    };
    for (const Row& row : kRows)
    {
        // Of the figure numbers, only "9" starts with the character '9': "10", "11" and "12" start
        // with '1'. So the figure 8 lines land just before the logger-creation rows.
        if (row.figure[0] == '9')
        {
            // Figure 8 goes before 9.
            static bool bWidthDone = false;
            // The flag makes the figure 8 lines appear once, before the first of the three figure
            // 9 rows. Without bAll and with no width runs, nothing is added for figure 8.
            if (!bWidthDone && (bAll || !widthRuns.empty()))
            {
                bWidthDone = true;
                std::vector<double> seconds;
                std::vector<double> peaks;
                size_t nUnfinished = 0;
                for (const ChildResult& run : widthRuns)
                {
                    // A run's peak is the larger of the peak private bytes sampled from outside
                    // and the peak the child reported itself, converted to MB; 3221225472 bytes
                    // gives 3072. A peak is kept even when the child did not finish.
                    const auto reported = run.values.find("width_peak_private");
                    double peak = run.peakPrivateBytes;
                    if (reported != run.values.end())
                        peak = std::max(peak, reported->second);
                    peaks.push_back(peak / (1024.0 * 1024.0));
                    const auto time = run.values.find("width_s");
                    // A time counts only when the child finished, exited with 0 and reported
                    // width_s. Anything else counts as unfinished.
                    if (run.finished && run.exitCode == 0 && time != run.values.end())
                        seconds.push_back(time->second);
                    else
                        ++nUnfinished;
                }
                // If any run missed, the row shows "did not finish within N s" instead of a
                // median, with the number of runs that did finish. For example, three runs with
                // one killed shows "did not finish" and 2.
                if (nUnfinished > 0 || seconds.empty())
                {
                    table += Line("8", "LogW `%*d` width 10^9, no target: one call",
                                  "did not finish within " + std::to_string(widthTimeout) + " s", "", "s",
                                  widthRuns.size() - nUnfinished);
                }
                else
                {
                    const auto bounds = std::minmax_element(seconds.begin(), seconds.end());
                    table += Line("8", "LogW `%*d` width 10^9, no target: one call", Number(Median(seconds)),
                                  Number(*bounds.first) + " - " + Number(*bounds.second), "s", seconds.size());
                }
                // The peak line follows even when the time did not finish, since a killed child
                // still has a sampled peak.
                if (!peaks.empty())
                {
                    const auto bounds = std::minmax_element(peaks.begin(), peaks.end());
                    table += Line("8", "  peak private bytes of that process", Number(Median(peaks)),
                                  Number(*bounds.first) + " - " + Number(*bounds.second), "MB", peaks.size());
                }
            }
        }
        add(row);
    }
    return table;
}

// Printed verbatim after the table. The figures it describes are produced by Figures.cpp, and the
// two must be kept in step.
const char kNotes[] =
    "Each row: the median over runs, each run a child process of its own, with the smallest and largest value. "
    "A ratio is taken within each run (figure and baseline measured one after the other in the same process) "
    "and its median shown.\n"
    "Heap allocations: the import tables of the library's DLL (and, for 4 and 6, of the bench program, which "
    "links the static HSMS library) are pointed at counting wrappers of msvcrt's malloc, calloc, realloc, "
    "_strdup, _wcsdup and _aligned_malloc, and of kernel32's HeapAlloc and HeapReAlloc, where the DLL's own "
    "operator new ends (on a heap of the library's own). Every allocation made by "
    "that code counts, on any thread (the session's worker included); Windows' own allocations do not.\n"
    "5: rates until the stand-in has logged the last of 4,000 frames per step (its log is followed); the "
    "stand-in runs with --count-records (a record frame is parsed and logged with its header only, its items "
    "not decoded; the log is written by a thread of its own), and the raw loop sends the same 386-byte "
    "S101F103 frame with one blocking send per frame (TCP_NODELAY, as the library) on one connection to the "
    "same stand-in after it has dropped the library's (it takes one connection at a time); 8 raw threads share "
    "that connection under a lock.\n"
    "6: rates until a loopback sink in the bench process (read and discard) has received every byte; the raw "
    "loop sends the same 1024-byte frame to the same sink.\n"
    "7: private bytes are the committed private regions (VirtualQuery), the working set from "
    "GetProcessMemoryInfo, handles counted with GetHandleInformation.\n"
    "8: run in a child process under a job object (8 GB limit) and a time limit; its peak private bytes "
    "sampled every 50 ms from outside.\n"
    "10, 11: each situation in a child process of its own, automatic connection every second; 8 threads write "
    "for 3 s. Unreachable: a loopback listener whose full accept queue drops every SYN. The log server of 11 "
    "runs in the bench process on 127.0.0.2; hung, it answers the registration and then reads nothing.\n"
    "12: each server in a child process of its own, automatic connection every second; 4 threads write records "
    "with a 1 MB dump (LogDumpW) for 6 s, then the figure waits until no record has arrived for 1.5 s. The log "
    "server runs in the bench process on 127.0.0.2, answers the registration and reads frame by frame; paced, "
    "it reads at most 6 MB/s (a token bucket, a tenth of a second's worth at once) through a 16 KB receive "
    "buffer. Reached: the records the server received whole over the time from the first record written until "
    "the last one received; got through: the calls that returned over the writing time, records the library "
    "refused (64 MB queued) included; a call waits up to 100 ms at the client's gate while more than 5 writes "
    "are outstanding.\n";

// Runs the selected groups in a fixed order, one fresh child process per run: core, server, stall,
// paced, then width. Only after all of them does it build the table and print it. Any --only value
// other than server, width, stall or paced selects the core group and is passed on as that child's
// figure name.
int Conduct(int nRuns, const std::wstring& outDir, int widthTimeout, const std::wstring& only)
{
    const std::wstring self = Quoted(ModulePath());
    Samples samples;
    const double start = Now();
    const bool bAll = only.empty();
    const bool bServer = bAll || only == L"server";
    const bool bWidth = bAll || only == L"width";
    const bool bStall = bAll || only == L"stall";
    const bool bPaced = bAll || only == L"paced";
    // For example, --only memory leaves the four named groups off, and the core child runs as
    // "--child core memory". An unknown name runs a core child that measures no figure.
    const bool bCore = bAll || (!bServer && !bWidth && !bStall && !bPaced);

    for (int run = 0; bCore && run < nRuns; ++run)
    {
        fprintf(stderr, "bench: core figures, run %d of %d\n", run + 1, nRuns);
        // Each core child gets 180000 ms, that is three minutes.
        Collect(RunChild(self + L" --child core " + only, 180000, 0), "core", &samples);
    }

    // The stand-in: no discovery objects (the hosts are given its address),
    // settings for the bench's loggers: BenchFirst writes nowhere,
    // BenchFilter takes no trace and message ids 0..1000 only (its
    // target, the event log, makes IsLoggingPossible answer by the filter alone), BenchServer
    // writes to the server only.
    const std::wstring logPath = outDir + L"\\standin.log";
    const std::wstring commandsPath = outDir + L"\\commands.txt";
    DeleteFileW(logPath.c_str());
    HANDLE hCommands = CreateFileW(commandsPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                   CREATE_ALWAYS, 0, NULL);
    if (hCommands != INVALID_HANDLE_VALUE)
        CloseHandle(hCommands);
    const std::wstring all = L"0,0,0,0,0,0,4294967295,4294967295,4294967295,4294967295,4294967295,4294967295";
    std::wstring standIn = Quoted(ModuleDirectory() + L"\\LogServer.exe") + L" --no-discovery --count-records --log " +
                           Quoted(logPath) + L" --commands " + Quoted(commandsPath) +
                           L" --exit-after 900 --entry BenchFirst=63,0,223," + all +
                           L" --entry BenchFilter=62,4,223,0,0,0,0,0,0,1000,1000,1000,1000,1000,1000" +
                           L" --entry BenchServer=63,8,223," + all;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), NULL, TRUE};
    HANDLE hNul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, NULL);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = hNul;
    startup.hStdOutput = hNul;
    startup.hStdError = hNul;
    PROCESS_INFORMATION standInProcess = {};
    // CreateProcessW may write into its command-line buffer, so a writable, null-terminated copy
    // is passed rather than the string's own storage.
    std::vector<wchar_t> command(standIn.begin(), standIn.end());
    command.push_back(L'\0');
    if (bServer && CreateProcessW(NULL, command.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup, &standInProcess))
    {
        StandInLogReader reader(logPath);
        const double deadline = Now() + 30;
        // The comma operator runs Poll before every test, including the last one after the
        // deadline. The loop therefore waits up to 30 s in 50 ms steps.
        while (reader.Poll(), reader.Port() == 0 && Now() < deadline)
            Sleep(50);
        if (reader.Port() == 0)
        {
            fprintf(stderr, "bench: the log-server stand-in did not start listening\n");
        }
        else
        {
            const std::wstring serverArgs = L" --child server " + std::to_wstring(reader.Port()) + L" " +
                                            Quoted(logPath) + L" " + Quoted(commandsPath);
            for (int run = 0; run < nRuns; ++run)
            {
                fprintf(stderr, "bench: figures with the log-server stand-in, run %d of %d\n", run + 1, nRuns);
                Collect(RunChild(self + serverArgs, 300000, 0), "server", &samples);
            }
        }
        hCommands = CreateFileW(commandsPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_ALWAYS, 0, NULL);
        DWORD dwWritten = 0;
        WriteFile(hCommands, "quit\n", 5, &dwWritten, NULL);
        CloseHandle(hCommands);
        if (WaitForSingleObject(standInProcess.hProcess, 10000) != WAIT_OBJECT_0)
            TerminateProcess(standInProcess.hProcess, 1);
        CloseHandle(standInProcess.hThread);
        CloseHandle(standInProcess.hProcess);
    }
    else if (bServer)
    {
        fprintf(stderr, "bench: the log-server stand-in did not start (error %lu)\n", GetLastError());
    }
    CloseHandle(hNul);

    // The log server absent, unreachable, reading and hung; each process
    // builds its first logger in the situation it measures.
    static const wchar_t* const kStallModes[] = {L"none", L"unreachable", L"reading", L"hung"};
    // The runs form the outer loop and the modes the inner one. Each round therefore measures
    // none, unreachable, reading and hung one after the other, for 4 × nRuns children in all.
    for (int run = 0; bStall && run < nRuns; ++run)
    {
        for (const wchar_t* mode : kStallModes)
        {
            fprintf(stderr, "bench: log server %ls, run %d of %d\n", mode, run + 1, nRuns);
            Collect(RunChild(self + L" --child stall " + mode, 120000, 0), "stall", &samples);
        }
    }

    // A log server reading at a fixed rate, and the same reading at full
    // speed; each in a process of its own, with its own connection.
    static const wchar_t* const kPacedModes[] = {L"fixed", L"full"};
    for (int run = 0; bPaced && run < nRuns; ++run)
    {
        for (const wchar_t* mode : kPacedModes)
        {
            fprintf(stderr, "bench: log server reading at %ls speed, run %d of %d\n", mode, run + 1, nRuns);
            Collect(RunChild(self + L" --child paced " + mode, 120000, 0), "paced", &samples);
        }
    }

    // One call that formats a field 10^9 characters wide: bounded by a time
    // limit and a job-object memory limit of 8 GB.
    std::vector<ChildResult> widthRuns;
    // The width figure runs at most three times: nRuns 5 gives 3, nRuns 2 gives 2, and it is 0
    // when the group is not selected.
    const int nWidthRuns = !bWidth ? 0 : nRuns < 3 ? nRuns : 3;
    for (int run = 0; run < nWidthRuns; ++run)
    {
        fprintf(stderr, "bench: one record 10^9 characters wide, run %d of %d\n", run + 1, nWidthRuns);
        // The timeout is given in milliseconds, and the memory limit is 8 << 30 bytes, that is 8
        // GiB.
        widthRuns.push_back(RunChild(self + L" --child width", static_cast<DWORD>(widthTimeout) * 1000,
                                     static_cast<size_t>(8) << 30));
        // A call that did not finish once will not the next time either.
        if (!widthRuns.back().finished)
            break;
    }

    const std::string table = Table(samples, widthRuns, widthTimeout, bAll);
    time_t now = time(NULL);
    char szDate[64];
    // The date is printed in UTC, from gmtime.
    strftime(szDate, sizeof(szDate), "%Y-%m-%d %H:%M UTC", gmtime(&now));
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    // The count printed for figure 8 is the number of width runs planned. The loop can stop
    // sooner, once a run has not finished.
    printf("Bench of OstrelLog11x64DU (x64, wide, release) under Wine, %s, %lu processors, %d runs per figure "
           "(at most %d for 8), %.0f s in all.\n\n%s\n%s",
           szDate, static_cast<unsigned long>(system.dwNumberOfProcessors), nRuns, nWidthRuns, Now() - start,
           table.c_str(), kNotes);
    fflush(stdout);
    return 0;
}
}

// A child mode needs its argument count: server needs port, log and commands, while stall and
// paced need a mode. An unknown mode or too few arguments returns 2, which Collect reports as a
// run that did not end well. A port that is not a number reads as 0 through _wtoi.
int wmain(int argc, wchar_t** argv)
{
    if (argc >= 3 && std::wstring(argv[1]) == L"--child")
    {
        const std::wstring mode = argv[2];
        if (mode == L"core")
            return RunCoreFigures(argc >= 4 ? argv[3] : L"");
        if (mode == L"server" && argc >= 6)
            return RunServerFigures(_wtoi(argv[3]), argv[4], argv[5]);
        if (mode == L"width")
            return RunWidthFigure();
        if (mode == L"stall" && argc >= 4)
            return RunStallFigure(argv[3]);
        if (mode == L"paced" && argc >= 4)
            return RunPacedFigure(argv[3]);
        return 2;
    }
    int nRuns = 5;
    int widthTimeout = 60;
    std::wstring outDir = ModuleDirectory();
    std::wstring only;
    // Options are read as name and value pairs. An unknown name skips its value, and a last name
    // with no value after it is ignored.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::wstring option = argv[i];
        // Floored at 1, so "--runs 0" or a non-numeric value, which _wtoi reads as 0, still gives
        // one run. --width-timeout is floored the same way.
        if (option == L"--runs")
            nRuns = std::max(1, _wtoi(argv[i + 1]));
        else if (option == L"--out")
            outDir = argv[i + 1];
        else if (option == L"--width-timeout")
            widthTimeout = std::max(1, _wtoi(argv[i + 1]));
        else if (option == L"--only")
            only = argv[i + 1];
    }
    return Conduct(nRuns, outDir, widthTimeout, only);
}
