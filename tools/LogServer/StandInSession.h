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
//
// Lines go out on a writer thread of their own: Write only appends the line
// to what is pending and wakes the writer, which writes everything pending
// with one file write and one console write. A line reaches the file as soon
// as the writer runs, so whoever follows the log sees it promptly; while the
// writer is busy, the lines of a burst of frames gather and go out together,
// so the receiving thread never waits for the disk or the console.
class FrameLog
{
public:
    explicit FrameLog(const std::wstring& strPath);
    // Writes what is still pending and ends the writer.
    ~FrameLog();
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE && m_hWriter != NULL; }
    const std::wstring& Path() const { return m_strPath; }
    // One line, with the local time in front, in the order of the calls.
    void Write(const std::string& strLine);
    // Saves a BMP file as <log name>-<frame>.bmp; its path, or "" on failure.
    std::wstring SaveImage(unsigned int nFrame, const std::vector<unsigned char>& file);

private:
    static DWORD WINAPI WriterThread(LPVOID pParam);
    void RunWriter();

    std::wstring m_strPath;
    HANDLE m_hFile;
    CRITICAL_SECTION m_csWrite;
    // Under m_csWrite: the lines not written yet, and the end request.
    std::string m_strPending;
    bool m_bEnding;
    HANDLE m_hPending;  // auto-reset: lines are pending, or the end is asked
    HANDLE m_hWriter;
};

class CStandInSession final : public qHSMS::CProtocolSession
{
public:
    // bAnswerRegistration false: registrations are read but never answered.
    // bCountRecords: record frames (S101F101, S101F103) are parsed and get a
    // line with their frame number and header only, without their items
    // being checked and decoded, so that the stand-in takes records faster
    // than a sender on this machine can send them (for the bench).
    CStandInSession(FrameLog* pLog, const std::vector<SettingsEntry>& replyEntries, bool bAnswerRegistration,
                    bool bCountRecords);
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
    bool m_bCountRecords;
    std::atomic<int> m_nSockID;
    std::atomic<unsigned int> m_nFrames;
};
}
