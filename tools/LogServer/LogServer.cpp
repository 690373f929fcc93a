// LogServer: a stand-in for the log server, for tests and demonstrations.
// It listens for the library, publishes itself to the processes of this
// machine through the named mutex and mapping the library looks for,
// answers registrations with the settings it was given, sends the server's
// messages when told to, and writes one decoded line for every frame it
// receives, saving each record's screen image as a .bmp file.
//
// Usage: LogServer [options]
//   --port N              listen on port N (default: a free port)
//   --log FILE            the decoded lines (default: LogServer.log); images
//                         are saved beside it as <name>-<frame>.bmp
//   --entry NAME=V1,...,V15
//                         an entry of the registration reply (repeatable);
//                         values decimal or 0x hexadecimal
//   --settings FILE       entries of the registration reply, one per line:
//                         NAME V1 ... V15 (blank lines and # lines skipped)
//   --commands FILE       polled every 100 ms for new lines, each a command:
//                           send51 NAME=V1,...,V15 ...   settings for future loggers
//                           send53 NAME ...              do these loggers live?
//                           send55 NAME=V1,...,V15 ...   settings for live loggers
//                           send59                       the live logger names
//                           send61 NAME ...              drop settings of gone loggers
//                           drop                         close the connection
//                           quit                         end the stand-in
//   --no-reply            read registrations but never answer them
//   --count-records       records get a line with their frame number and
//                         header only, their items neither checked nor
//                         decoded: a stand-in that takes records faster than
//                         a sender can send them (the bench uses it)
//   --no-discovery        do not create the named objects
//   --publish-port N      the port written to the mapping (default: the
//                         listening port; 0 tells the library no server runs)
//   --exit-after SECONDS  end by itself after that time
// The first line of the log is "listening port=N". Ctrl+C ends it too.
#include "StandInSession.h"

#include "FrameText.h"

#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using namespace standin;

namespace
{
const char kServerMutexName[] = "QLOGSERVEREXISTCHECK_";
const char kServerPortMappingName[] = "QLOGSERVERPORTNUMBER_";

volatile LONG g_bQuit = 0;

BOOL WINAPI OnConsoleControl(DWORD)
{
    InterlockedExchange(&g_bQuit, 1);
    return TRUE;
}

std::wstring Wide(const char* pszText)
{
    std::wstring strWide;
    const int nChars = MultiByteToWideChar(CP_ACP, 0, pszText, -1, NULL, 0);
    if (nChars > 1)
    {
        strWide.resize(static_cast<size_t>(nChars - 1));
        MultiByteToWideChar(CP_ACP, 0, pszText, -1, &strWide[0], nChars);
    }
    return strWide;
}

std::vector<std::string> Split(const std::string& strText, const char* pszSeparators)
{
    std::vector<std::string> parts;
    size_t nStart = strText.find_first_not_of(pszSeparators);
    while (nStart != std::string::npos)
    {
        const size_t nEnd = strText.find_first_of(pszSeparators, nStart);
        parts.push_back(strText.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart));
        nStart = nEnd == std::string::npos ? nEnd : strText.find_first_not_of(pszSeparators, nEnd);
    }
    return parts;
}

// NAME and 15 values, given as separate words.
bool ParseEntry(const std::string& strName, const std::vector<std::string>& values, SettingsEntry* pEntry)
{
    if (strName.empty() || values.size() != 15)
        return false;
    pEntry->strName = Wide(strName.c_str());
    for (size_t i = 0; i < 15; ++i)
    {
        char* pszEnd = NULL;
        pEntry->aValues[i] = static_cast<unsigned int>(strtoul(values[i].c_str(), &pszEnd, 0));
        if (pszEnd == values[i].c_str() || *pszEnd != '\0')
            return false;
    }
    return true;
}

// NAME=V1,...,V15
bool ParseEntry(const std::string& strText, SettingsEntry* pEntry)
{
    const size_t nEquals = strText.find('=');
    if (nEquals == std::string::npos)
        return false;
    return ParseEntry(strText.substr(0, nEquals), Split(strText.substr(nEquals + 1), ","), pEntry);
}

bool ReadSettingsFile(const char* pszPath, std::vector<SettingsEntry>* pEntries)
{
    FILE* pFile = fopen(pszPath, "r");
    if (pFile == NULL)
        return false;
    char szLine[4096];
    bool bValid = true;
    while (bValid && fgets(szLine, sizeof(szLine), pFile) != NULL)
    {
        const std::vector<std::string> words = Split(szLine, " \t\r\n");
        if (words.empty() || words[0][0] == '#')
            continue;
        SettingsEntry entry;
        bValid = ParseEntry(words[0], std::vector<std::string>(words.begin() + 1, words.end()), &entry);
        if (bValid)
            pEntries->push_back(entry);
    }
    fclose(pFile);
    return bValid;
}

// A port that nothing listens on now.
int FreePort()
{
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    int nLength = sizeof(addr);
    int nPort = 0;
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &nLength) == 0)
        nPort = ntohs(addr.sin_port);
    closesocket(sock);
    return nPort;
}

// The mutex that tells the library a server runs here, and the mapping that
// holds its port.
class Publication
{
public:
    Publication() : m_hMutex(NULL), m_hMapping(NULL) {}
    ~Publication()
    {
        if (m_hMapping != NULL)
            CloseHandle(m_hMapping);
        if (m_hMutex != NULL)
            CloseHandle(m_hMutex);
    }
    bool Publish(int nPort, std::string* pstrError)
    {
        m_hMutex = CreateMutexA(NULL, FALSE, kServerMutexName);
        if (m_hMutex == NULL || GetLastError() == ERROR_ALREADY_EXISTS)
        {
            *pstrError = "another log server publishes itself on this machine";
            return false;
        }
        m_hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(int32_t),
                                        kServerPortMappingName);
        if (m_hMapping == NULL)
        {
            *pstrError = "the port mapping cannot be created";
            return false;
        }
        WaitForSingleObject(m_hMutex, INFINITE);
        void* pView = MapViewOfFile(m_hMapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (pView != NULL)
        {
            const int32_t nValue = nPort;
            memcpy(pView, &nValue, sizeof(nValue));
            UnmapViewOfFile(pView);
        }
        ReleaseMutex(m_hMutex);
        return pView != NULL;
    }

private:
    HANDLE m_hMutex;
    HANDLE m_hMapping;
};

// Runs one command line; false for an unknown or malformed one.
bool RunCommand(CStandInSession& session, FrameLog& log, const std::string& strLine)
{
    const std::vector<std::string> words = Split(strLine, " \t\r\n");
    if (words.empty())
        return true;
    const std::string& strCommand = words[0];
    std::vector<std::string> args(words.begin() + 1, words.end());
    bool bSent = false;
    if (strCommand == "send51" || strCommand == "send55")
    {
        std::vector<SettingsEntry> entries;
        for (const std::string& strArg : args)
        {
            SettingsEntry entry;
            if (!ParseEntry(strArg, &entry))
                return false;
            entries.push_back(entry);
        }
        bSent = session.SendEntries(strCommand == "send51" ? 51 : 55, entries);
    }
    else if (strCommand == "send53" || strCommand == "send61")
    {
        std::vector<std::wstring> names;
        for (const std::string& strArg : args)
            names.push_back(Wide(strArg.c_str()));
        bSent = session.SendNames(strCommand == "send53" ? 53 : 61, names);
    }
    else if (strCommand == "send59")
    {
        bSent = session.SendNamesQuestion();
    }
    else if (strCommand == "drop")
    {
        bSent = session.DropConnection();
    }
    else if (strCommand == "quit")
    {
        InterlockedExchange(&g_bQuit, 1);
        bSent = true;
    }
    else
    {
        return false;
    }
    log.Write("command " + Quote(strLine) + (bSent ? " done" : " not done: no library connected"));
    return true;
}

// New complete lines of the command file since the last look.
void PollCommands(const std::wstring& strPath, size_t* pnDone, std::string* pstrPartial, CStandInSession& session,
                  FrameLog& log)
{
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE)
        return;
    LARGE_INTEGER size;
    std::string strNew;
    if (GetFileSizeEx(hFile, &size) && static_cast<unsigned long long>(size.QuadPart) > *pnDone)
    {
        LARGE_INTEGER offset;
        offset.QuadPart = static_cast<LONGLONG>(*pnDone);
        SetFilePointerEx(hFile, offset, NULL, FILE_BEGIN);
        strNew.resize(static_cast<size_t>(size.QuadPart - offset.QuadPart));
        DWORD dwRead = 0;
        if (ReadFile(hFile, &strNew[0], static_cast<DWORD>(strNew.size()), &dwRead, NULL))
            strNew.resize(dwRead);
        else
            strNew.clear();
        *pnDone += strNew.size();
    }
    CloseHandle(hFile);
    *pstrPartial += strNew;
    size_t nEnd;
    while ((nEnd = pstrPartial->find('\n')) != std::string::npos)
    {
        const std::string strLine = pstrPartial->substr(0, nEnd);
        pstrPartial->erase(0, nEnd + 1);
        if (!RunCommand(session, log, strLine))
            log.Write("command " + Quote(strLine) + " unknown");
    }
}

int Usage(const char* pszError)
{
    fprintf(stderr, "LogServer: %s\n", pszError);
    fprintf(stderr, "usage: LogServer [--port N] [--log FILE] [--entry NAME=V1,...,V15]... [--settings FILE]\n"
                    "                 [--commands FILE] [--no-reply] [--count-records] [--no-discovery]\n"
                    "                 [--publish-port N]\n"
                    "                 [--exit-after SECONDS]\n");
    return 2;
}
}

int main(int argc, char** argv)
{
    int nPort = 0;
    int nPublishedPort = -1;
    std::wstring strLogPath = L"LogServer.log";
    std::wstring strCommandsPath;
    std::vector<SettingsEntry> entries;
    bool bAnswer = true;
    bool bCountRecords = false;
    bool bPublish = true;
    DWORD dwExitAfter = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string strOption = argv[i];
        const bool bHasValue = i + 1 < argc;
        if (strOption == "--port" && bHasValue)
            nPort = atoi(argv[++i]);
        else if (strOption == "--log" && bHasValue)
            strLogPath = Wide(argv[++i]);
        else if (strOption == "--commands" && bHasValue)
            strCommandsPath = Wide(argv[++i]);
        else if (strOption == "--entry" && bHasValue)
        {
            SettingsEntry entry;
            if (!ParseEntry(argv[++i], &entry))
                return Usage("an entry is NAME and 15 values: NAME=V1,...,V15");
            entries.push_back(entry);
        }
        else if (strOption == "--settings" && bHasValue)
        {
            if (!ReadSettingsFile(argv[++i], &entries))
                return Usage("the settings file cannot be read, or a line is not NAME V1 ... V15");
        }
        else if (strOption == "--no-reply")
            bAnswer = false;
        else if (strOption == "--count-records")
            bCountRecords = true;
        else if (strOption == "--no-discovery")
            bPublish = false;
        else if (strOption == "--publish-port" && bHasValue)
            nPublishedPort = atoi(argv[++i]);
        else if (strOption == "--exit-after" && bHasValue)
            dwExitAfter = static_cast<DWORD>(atoi(argv[++i])) * 1000;
        else
            return Usage(("unknown option " + strOption).c_str());
    }

    WSADATA wsaData;
    WSAStartup(0x0202, &wsaData);
    if (nPort == 0)
        nPort = FreePort();

    FrameLog log(strLogPath);
    if (!log.IsOpen())
        return Usage("the log file cannot be created");
    CStandInSession session(&log, entries, bAnswer, bCountRecords);
    if (!session.Listen(nPort))
    {
        log.Write("failed to listen port=" + std::to_string(nPort) + " error " + std::to_string(session.GetErrorCode()));
        return 1;
    }
    Publication publication;
    std::string strError;
    if (bPublish && !publication.Publish(nPublishedPort >= 0 ? nPublishedPort : nPort, &strError))
    {
        log.Write("failed: " + strError);
        return 1;
    }
    log.Write("listening port=" + std::to_string(nPort) + " log=" + Quote(strLogPath) +
              " published=" + (bPublish ? std::to_string(nPublishedPort >= 0 ? nPublishedPort : nPort) : "no") +
              " reply=" + (bAnswer ? "yes" : "no") + " records=" + (bCountRecords ? "counted" : "decoded") +
              " entries=" + std::to_string(entries.size()));

    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    const ULONGLONG ullStart = GetTickCount64();
    size_t nCommandBytes = 0;
    std::string strPartial;
    while (!g_bQuit)
    {
        if (!strCommandsPath.empty())
            PollCommands(strCommandsPath, &nCommandBytes, &strPartial, session, log);
        if (dwExitAfter != 0 && GetTickCount64() - ullStart >= dwExitAfter)
            break;
        Sleep(100);
    }
    session.Close();
    log.Write("stopped");
    WSACleanup();
    return 0;
}
