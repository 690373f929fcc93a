// What the figures are measured with: a clock, the process's memory and
// handles, child processes that report "key value" lines, and a reader of
// the log-server stand-in's log that follows its frame numbers.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace bench
{
// Seconds on the performance counter.
double Now();

struct ProcessMemory
{
    double privateBytes;
    double workingSet;
    double peakPrivateBytes;
    double peakWorkingSet;
};
ProcessMemory MemoryOf(HANDLE hProcess);

// One figure value as a child reports it on its standard output.
void Report(const char* key, double value);

// A child process: its command line, a limit on its run time and, when
// nMemoryLimit is not 0, a job object that limits its committed memory; the
// parent then samples that child's memory while it waits.
struct ChildResult
{
    bool started;
    bool finished;  // false: ended by the time limit
    DWORD exitCode;
    double seconds;
    double peakPrivateBytes;  // largest private bytes sampled or reported
    std::map<std::string, double> values;
    std::string output;
};
ChildResult RunChild(const std::wstring& commandLine, DWORD timeoutMs, size_t nMemoryLimit);

// Follows the stand-in's log: the highest "frame=N" among complete lines
// seen so far, and whether a line holding a given text has appeared.
class StandInLogReader
{
public:
    explicit StandInLogReader(const std::wstring& path);
    ~StandInLogReader();
    // Reads what was appended since the last call.
    void Poll();
    unsigned int LastFrame() const { return m_nLastFrame; }
    // From now on, watches the lines for text.
    void WatchFor(const std::string& text);
    // Polls until LastFrame reaches nFrame; false after timeoutSeconds.
    bool WaitForFrame(unsigned int nFrame, double timeoutSeconds);
    // Polls until a line holding the watched text has appeared.
    bool WaitUntilSeen(double timeoutSeconds);
    // The first "listening port=N" line's port, or 0.
    int Port() const { return m_nPort; }

private:
    void TakeLine(const std::string& line);

    std::wstring m_path;
    HANDLE m_hFile;
    std::string m_partial;
    unsigned int m_nLastFrame;
    int m_nPort;
    std::string m_watched;
    bool m_bSeen;
};
}
