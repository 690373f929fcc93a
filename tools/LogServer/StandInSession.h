// The stand-in's side of stream 101: a passive HSMS session of the library
// that answers registrations, sends the server's messages on request and
// writes one decoded line for every frame it receives.
#pragma once

#include "HSMS/qHSMS.h"

#include <atomic>
#include <string>
#include <vector>

namespace standin
{
// One logger's settings: its name and the 15 values.
struct SettingsEntry
{
    std::wstring strName;
    unsigned int aValues[15];
};

// The lines and images the stand-in writes: each line to the log file and
// the console, each record's screen image to a .bmp file beside the log.
class FrameLog
{
public:
    explicit FrameLog(const std::wstring& strPath);
    ~FrameLog();
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }
    const std::wstring& Path() const { return m_strPath; }
    // One line, with the local time in front.
    void Write(const std::string& strLine);
    // Saves a BMP file as <log name>-<frame>.bmp; its path, or "" on failure.
    std::wstring SaveImage(unsigned int nFrame, const std::vector<unsigned char>& file);

private:
    std::wstring m_strPath;
    HANDLE m_hFile;
    CRITICAL_SECTION m_csWrite;
};

class CStandInSession final : public qHSMS::CProtocolSession
{
public:
    // bAnswerRegistration false: registrations are read but never answered.
    CStandInSession(FrameLog* pLog, const std::vector<SettingsEntry>& replyEntries, bool bAnswerRegistration);
    ~CStandInSession();

    bool Listen(int nPort);

    // The server's messages, to the connected library; false without one.
    // Functions 51 and 55 carry entries, 53 and 61 names, 59 nothing.
    bool SendEntries(unsigned short sFunction, const std::vector<SettingsEntry>& entries);
    bool SendNames(unsigned short sFunction, const std::vector<std::wstring>& names);
    bool SendNamesQuestion();
    // Closes the connection with the library, which then reconnects.
    bool DropConnection();

protected:
    void OnConnect(int nSockID) override;
    void OnClose(int nSockID) override;
    void OnReceive(int nSockID, char* pData, unsigned int nLength) override;
    void OnTimer(bool bFinal) override;
    void OnError(int nSockID, char* pData, unsigned int nLength, const char* format, ...) override;

private:
    void AddEntry(int iMessageID, const std::wstring& strName, const unsigned int* pValues);
    bool SendToLibrary(int iMessageID);
    void AnswerRegistration(int nSockID, unsigned int iSystemBytes);

    FrameLog* m_pLog;
    std::vector<SettingsEntry> m_replyEntries;
    bool m_bAnswerRegistration;
    std::atomic<int> m_nSockID;
    std::atomic<unsigned int> m_nFrames;
};
}
