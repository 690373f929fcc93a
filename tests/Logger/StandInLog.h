// The log-server stand-in in a process of its own, and the lines it writes:
// one per frame it receives, with key=value fields.
#pragma once

#include "RunningChild.h"

#include <map>
#include <string>
#include <vector>

namespace loggertest
{
// One line of the stand-in's log: its words, and its key=value fields with
// quoted values unescaped. A key that comes more than once keeps every
// value, in order.
struct StandInLine
{
    std::string strText;
    std::multimap<std::string, std::string> fields;

    bool Has(const std::string& strWord) const;
    std::string Field(const std::string& strKey) const;
    std::vector<std::string> Fields(const std::string& strKey) const;
};

StandInLine ParseStandInLine(const std::string& strText);

class StandIn
{
public:
    // A log file and a command file of its own in the temporary directory.
    StandIn();
    // Tells the stand-in to quit and waits for it.
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Starts LogServer.exe with these options added to --log and
    // --commands, and waits until it listens; false if it did not.
    bool Start(const std::wstring& strOptions);
    int Port() const { return m_nPort; }
    // Appends one command line to the command file.
    bool Command(const std::string& strCommand);

    std::vector<StandInLine> Lines() const;
    // The lines that hold the word (for example "S101F103"), in order.
    std::vector<StandInLine> LinesWith(const std::string& strWord) const;
    bool WaitForLines(const std::string& strWord, size_t nCount, DWORD dwTimeoutMilliseconds = 60000) const;
    // The whole log, for failure messages.
    std::string Text() const;
    const std::wstring& LogPath() const { return m_strLogPath; }
    RunningChild& Process() { return m_process; }

private:
    std::wstring m_strLogPath;
    std::wstring m_strCommandsPath;
    int m_nPort;
    RunningChild m_process;
};
}
