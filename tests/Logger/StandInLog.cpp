#include "StandInLog.h"

#include "support/ChildProcess.h"
#include "support/WaitUntil.h"

#include <stdlib.h>

namespace loggertest
{
namespace
{
std::string ReadWholeFile(const std::wstring& strPath)
{
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE)
        return std::string();
    std::string strText;
    char buffer[65536];
    DWORD dwRead = 0;
    while (ReadFile(hFile, buffer, sizeof(buffer), &dwRead, NULL) && dwRead > 0)
        strText.append(buffer, dwRead);
    CloseHandle(hFile);
    return strText;
}

// The process id plus an atomically incremented counter keeps paths apart within one process. For
// example, the first StandIn gets standin-PID-1.log and standin-PID-2.commands, and the next one
// gets 3 and 4.
std::wstring TempPath(const wchar_t* pszSuffix)
{
    wchar_t szTemp[MAX_PATH];
    GetTempPathW(MAX_PATH, szTemp);
    static LONG s_nCount = 0;
    return std::wstring(szTemp) + L"standin-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(InterlockedIncrement(&s_nCount)) + pszSuffix;
}
}

bool StandInLine::Has(const std::string& strWord) const
{
    // Both the line and the word are padded with spaces, so only a whole space-delimited token
    // matches: "record" is found in "x record y" but not in "records" or "record_y".
    return (" " + strText + " ").find(" " + strWord + " ") != std::string::npos;
}

std::string StandInLine::Field(const std::string& strKey) const
{
    // Gives one value stored under the key, or an empty string when the key is absent, so a
    // missing field and an empty value compare the same.
    const auto it = fields.find(strKey);
    return it == fields.end() ? std::string() : it->second;
}

std::vector<std::string> StandInLine::Fields(const std::string& strKey) const
{
    std::vector<std::string> values;
    // A multimap keeps equal keys in insertion order, so the values come back in the order they
    // stood on the line.
    const auto range = fields.equal_range(strKey);
    for (auto it = range.first; it != range.second; ++it)
        values.push_back(it->second);
    return values;
}

// Walks the text one token at a time. A token runs to the next space, but a double quote opens a
// stretch that may hold spaces. A token with an '=' before any quote becomes a field keyed by the
// text before that '='; any other token is only a word, visible through Has. Example: name="a b":1
// gives key name with value a b:1.
StandInLine ParseStandInLine(const std::string& strText)
{
    StandInLine line;
    line.strText = strText;
    size_t nAt = 0;
    while (nAt < strText.size())
    {
        const size_t nStart = strText.find_first_not_of(' ', nAt);
        if (nStart == std::string::npos)
            break;
        size_t nEquals = std::string::npos;
        size_t nEnd = nStart;
        // The first scan stops at a space or a quote. Only the first '=' is recorded, so a value
        // may itself hold '='.
        while (nEnd < strText.size() && strText[nEnd] != ' ' && strText[nEnd] != '"')
        {
            if (strText[nEnd] == '=' && nEquals == std::string::npos)
                nEquals = nEnd;
            ++nEnd;
        }
        std::string strValue;
        if (nEquals != std::string::npos)
        {
            // key="quoted value" or key=word; a quoted value may be followed
            // by more of the word (as in "name":1,2,3).
            strValue = strText.substr(nEquals + 1, nEnd - nEquals - 1);
            while (nEnd < strText.size() && strText[nEnd] != ' ')
            {
                if (strText[nEnd] == '"')
                {
                    ++nEnd;
                    while (nEnd < strText.size() && strText[nEnd] != '"')
                    {
                        if (strText[nEnd] == '\\' && nEnd + 1 < strText.size())
                        {
                            const char ch = strText[++nEnd];
                            if (ch == 'n')
                                strValue += '\n';
                            else if (ch == 'r')
                                strValue += '\r';
                            else if (ch == 't')
                                strValue += '\t';
                            else if (ch == 'x' && nEnd + 2 < strText.size())
                            {
                                strValue += static_cast<char>(strtoul(strText.substr(nEnd + 1, 2).c_str(), NULL, 16));
                                nEnd += 2;
                            }
                            else
                                strValue += ch;
                        }
                        else
                            strValue += strText[nEnd];
                        ++nEnd;
                    }
                    ++nEnd;
                }
                else
                    strValue += strText[nEnd++];
            }
            line.fields.insert(std::make_pair(strText.substr(nStart, nEquals - nStart), strValue));
        }
        else
        {
            // A word that is no field; skip a quoted part whole.
            while (nEnd < strText.size() && strText[nEnd] != ' ')
            {
                if (strText[nEnd] == '"')
                {
                    ++nEnd;
                    while (nEnd < strText.size() && strText[nEnd] != '"')
                        nEnd += strText[nEnd] == '\\' ? 2 : 1;
                }
                ++nEnd;
            }
        }
        nAt = nEnd;
    }
    return line;
}

// Both paths are fixed here. A port of 0 means no listening line has been read yet.
StandIn::StandIn() : m_strLogPath(TempPath(L".log")), m_strCommandsPath(TempPath(L".commands")), m_nPort(0) {}

StandIn::~StandIn()
{
    // The quit command travels through the command file. The wait is capped at 30 s, and only the
    // command file is deleted; the log file is left in place.
    Command("quit");
    m_process.WaitForExit(30000);
    DeleteFileW(m_strCommandsPath.c_str());
}

bool StandIn::Start(const std::wstring& strOptions)
{
    // Names repeat from one Wine session to the next: a log left by an
    // earlier run would show its port before the stand-in starts a new log.
    DeleteFileW(m_strLogPath.c_str());
    HANDLE hFile = CreateFileW(m_strCommandsPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(hFile);
    const std::wstring strCommand = L"\"" + testsupport::OwnDirectory() + L"LogServer.exe\" --log \"" + m_strLogPath +
                                    L"\" --commands \"" + m_strCommandsPath + L"\" " + strOptions;
    if (!m_process.Start(strCommand))
        return false;
    testsupport::WaitUntil(
        [&] {
            const std::vector<StandInLine> lines = LinesWith("listening");
            if (!lines.empty())
                m_nPort = atoi(lines[0].Field("port").c_str());
            return m_nPort != 0 || m_process.WaitForExit(0);
        },
        60000);
    return m_nPort != 0;
}

bool StandIn::Command(const std::string& strCommand)
{
    // Append-only access puts every command at the end of the file. OPEN_EXISTING makes this fail
    // until Start has created the file.
    HANDLE hFile = CreateFileW(m_strCommandsPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    const std::string strLine = strCommand + "\n";
    DWORD dwWritten = 0;
    const bool bWritten =
        WriteFile(hFile, strLine.data(), static_cast<DWORD>(strLine.size()), &dwWritten, NULL) && dwWritten == strLine.size();
    CloseHandle(hFile);
    return bWritten;
}

std::string StandIn::Text() const
{
    return ReadWholeFile(m_strLogPath);
}

std::vector<StandInLine> StandIn::Lines() const
{
    std::vector<StandInLine> lines;
    const std::string strText = Text();
    size_t nStart = 0;
    size_t nEnd;
    // Only whole lines: the last one may still be written.
    while ((nEnd = strText.find('\n', nStart)) != std::string::npos)
    {
        lines.push_back(ParseStandInLine(strText.substr(nStart, nEnd - nStart)));
        nStart = nEnd + 1;
    }
    return lines;
}

std::vector<StandInLine> StandIn::LinesWith(const std::string& strWord) const
{
    std::vector<StandInLine> lines;
    for (const StandInLine& line : Lines())
        if (line.Has(strWord))
            lines.push_back(line);
    return lines;
}

bool StandIn::WaitForLines(const std::string& strWord, size_t nCount, DWORD dwTimeoutMilliseconds) const
{
    // Rereads and reparses the whole log on each poll, until at least nCount lines hold the word
    // or the timeout passes.
    return testsupport::WaitUntil([&] { return LinesWith(strWord).size() >= nCount; }, dwTimeoutMilliseconds);
}
}
