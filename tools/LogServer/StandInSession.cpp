#include "StandInSession.h"

#include "FrameText.h"

#include <stdarg.h>
#include <stdio.h>

namespace standin
{
namespace
{
// Used both as the stream of every message built here and as the filter for decoding and answering
// received frames.
const unsigned short kStream = 101;
const unsigned short kEncodingType = 1;
// The receive buffer of each connection the stand-in takes. The session
// leaves its accepted sockets at 8 KB; under Wine on a Linux host that caps
// the loopback window below one segment, the window closes as soon as frames
// arrive back to back, and the sender learns it has reopened only from its
// own window probe some 200 ms later: a stand-in that takes a few hundred
// frames a second whoever sends them. Hosts and benchmarks need a stand-in
// that keeps up with them.
const int kReceiveBufferBytes = 256 * 1024;

// For example, 42 becomes "0x0000002A": ten characters and the terminator, well within the 16-byte
// buffer.
std::string Hex(unsigned int nValue)
{
    char szText[16];
    sprintf(szText, "0x%08X", nValue);
    return szText;
}
}

// CREATE_ALWAYS empties an existing log, and the sharing flags let another process read it while
// it grows; if opening fails, lines still reach the console.
FrameLog::FrameLog(const std::wstring& strPath)
    : m_strPath(strPath)
    , m_hFile(CreateFileW(strPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, NULL))
    , m_bEnding(false)
    , m_hPending(CreateEventW(NULL, FALSE, FALSE, NULL))
    , m_hWriter(NULL)
{
    InitializeCriticalSection(&m_csWrite);
    // The writer starts only if the event exists, and IsOpen is false when either the file or the
    // writer is missing.
    if (m_hPending != NULL)
        m_hWriter = CreateThread(NULL, 0, &FrameLog::WriterThread, this, 0, NULL);
}

FrameLog::~FrameLog()
{
    if (m_hWriter != NULL)
    {
        {
            // The flag is set under the lock the writer takes when it swaps, so its last pass
            // writes everything queued before the flag.
            qUtility::CScopedLock objLock(&m_csWrite);
            m_bEnding = true;
        }
        SetEvent(m_hPending);
        // The writer must finish before the event, the file and the critical section it uses are
        // closed or deleted.
        WaitForSingleObject(m_hWriter, INFINITE);
        CloseHandle(m_hWriter);
    }
    if (m_hPending != NULL)
        CloseHandle(m_hPending);
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
    DeleteCriticalSection(&m_csWrite);
}

void FrameLog::Write(const std::string& strLine)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char szTime[32];
    // The time is read before the lock, so two threads can queue lines whose timestamps are
    // slightly out of order in the file.
    sprintf(szTime, "%02u:%02u:%02u.%03u ", now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    bool bWasEmpty = false;
    {
        qUtility::CScopedLock objLock(&m_csWrite);
        // A non-empty buffer means the writer has been woken and has not yet swapped, so that swap
        // will take this line too; only the change from empty needs a SetEvent.
        bWasEmpty = m_strPending.empty();
        m_strPending += szTime;
        m_strPending += strLine;
        m_strPending += '\n';
    }
    // The writer takes everything pending at once: one wake per batch.
    if (bWasEmpty)
        SetEvent(m_hPending);
}

DWORD WINAPI FrameLog::WriterThread(LPVOID pParam)
{
    static_cast<FrameLog*>(pParam)->RunWriter();
    return 0;
}

void FrameLog::RunWriter()
{
    std::string strText;
    bool bEnding = false;
    while (!bEnding)
    {
        // The event is auto-reset, so one wake serves every line queued before the swap below.
        WaitForSingleObject(m_hPending, INFINITE);
        {
            qUtility::CScopedLock objLock(&m_csWrite);
            strText.swap(m_strPending);
            // The end flag is read in the same locked step as the swap, so the pass that sees it
            // has already taken the final lines.
            bEnding = m_bEnding;
        }
        // A continue still checks the loop condition, so an end request with nothing pending
        // leaves the loop here.
        if (strText.empty())
            continue;
        DWORD dwWritten = 0;
        // The result of the file write is not checked; the console gets the same text either way.
        if (m_hFile != INVALID_HANDLE_VALUE)
            WriteFile(m_hFile, strText.data(), static_cast<DWORD>(strText.size()), &dwWritten, NULL);
        fwrite(strText.data(), 1, strText.size(), stdout);
        fflush(stdout);
        // clear keeps the capacity, and the next swap hands that storage back to m_strPending.
        strText.clear();
    }
}

std::wstring FrameLog::SaveImage(unsigned int nFrame, const std::vector<unsigned char>& file)
{
    std::wstring strBase = m_strPath;
    const size_t nDot = strBase.find_last_of(L'.');
    const size_t nSlash = strBase.find_last_of(L"\\/");
    // The extension is cut only if the dot comes after the last slash. "C:\logs\run.log" with
    // frame 7 gives "C:\logs\run-7.bmp", while "C:\a.b\run" keeps its name and gives
    // "C:\a.b\run-7.bmp".
    if (nDot != std::wstring::npos && (nSlash == std::wstring::npos || nDot > nSlash))
        strBase.erase(nDot);
    const std::wstring strPath = strBase + L"-" + std::to_wstring(nFrame) + L".bmp";
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE)
        return std::wstring();
    DWORD dwWritten = 0;
    // A short write counts as a failure, so the caller gets "" and not the path of a partial file.
    const bool bWritten = WriteFile(hFile, file.data(), static_cast<DWORD>(file.size()), &dwWritten, NULL) &&
                          dwWritten == file.size();
    CloseHandle(hFile);
    return bWritten ? strPath : std::wstring();
}

CStandInSession::CStandInSession(FrameLog* pLog, const std::vector<SettingsEntry>& replyEntries,
                                 bool bAnswerRegistration, bool bCountRecords)
    : m_pLog(pLog)
    , m_replyEntries(replyEntries)
    , m_bAnswerRegistration(bAnswerRegistration)
    , m_bCountRecords(bCountRecords)
    , m_nSockID(0)
    , m_nFrames(0)
{
}

CStandInSession::~CStandInSession()
{
    // Before the members the slots use go.
    Close();
}

bool CStandInSession::Listen(int nPort)
{
    // Passive mode takes no peer address, so the address is left empty.
    return Open(qHSMS::CONNECTION_MODE_PASSIVE, nPort, "");
}

void CStandInSession::AddEntry(int iMessageID, const std::wstring& strName, const unsigned int* pValues)
{
    // Each entry is L[2]{name, U4[15]}, and exactly 15 values are read from pValues.
    AddListItem(iMessageID, 2);
    AddTwoByteCharItem(iMessageID, kEncodingType, strName.c_str(), static_cast<unsigned int>(strName.size()));
    AddU4Item(iMessageID, pValues, 15);
}

bool CStandInSession::SendToLibrary(int iMessageID)
{
    // The id is read once, so a close on another thread cannot change it between the check and the
    // send.
    const int nSockID = m_nSockID;
    const bool bSent = nSockID != 0 && SendMessage(nSockID, iMessageID);
    // The message is deleted whether or not it was sent, and with no connection it is deleted
    // without being sent.
    DeleteMessage(iMessageID);
    return bSent;
}

bool CStandInSession::SendEntries(unsigned short sFunction, const std::vector<SettingsEntry>& entries)
{
    // Entries go out with the wait bit clear; names and the names question set it.
    const int iMessageID = CreateDataMessage(0, kStream, sFunction, false, GetNewSystemBytes());
    AddListItem(iMessageID, static_cast<unsigned int>(entries.size()));
    for (const SettingsEntry& entry : entries)
        AddEntry(iMessageID, entry.strName, entry.aValues);
    return SendToLibrary(iMessageID);
}

bool CStandInSession::SendNames(unsigned short sFunction, const std::vector<std::wstring>& names)
{
    const int iMessageID = CreateDataMessage(0, kStream, sFunction, true, GetNewSystemBytes());
    AddListItem(iMessageID, static_cast<unsigned int>(names.size()));
    for (const std::wstring& strName : names)
        AddTwoByteCharItem(iMessageID, kEncodingType, strName.c_str(), static_cast<unsigned int>(strName.size()));
    return SendToLibrary(iMessageID);
}

bool CStandInSession::SendNamesQuestion()
{
    const int iMessageID = CreateDataMessage(0, kStream, 59, true, GetNewSystemBytes());
    AddListItem(iMessageID, 0);
    return SendToLibrary(iMessageID);
}

bool CStandInSession::DropConnection()
{
    const int nSockID = m_nSockID;
    return nSockID != 0 && Disconnect(nSockID);
}

void CStandInSession::AnswerRegistration(int nSockID, unsigned int iSystemBytes)
{
    // L[2]{L[1]{U4[4] the server's version}, L[n]{entries}}
    const unsigned int aVersion[4] = {0x00010000, 0, 0x00010000, 0};
    // The reply reuses the request's system bytes. It goes to the socket the request came from,
    // not to m_nSockID, and the send result is ignored.
    const int iMessageID = CreateDataMessage(0, kStream, 2, false, iSystemBytes);
    AddListItem(iMessageID, 2);
    AddListItem(iMessageID, 1);
    AddU4Item(iMessageID, aVersion, 4);
    AddListItem(iMessageID, static_cast<unsigned int>(m_replyEntries.size()));
    for (const SettingsEntry& entry : m_replyEntries)
        AddEntry(iMessageID, entry.strName, entry.aValues);
    SendMessage(nSockID, iMessageID);
    DeleteMessage(iMessageID);
}

void CStandInSession::OnConnect(int nSockID)
{
    m_nSockID = nSockID;
    // The id is the accepted socket; no receive is posted before this returns.
    // Without the larger buffer the connection still works, only slower.
    const SOCKET sock = static_cast<SOCKET>(static_cast<INT_PTR>(nSockID));
    // The setsockopt result is ignored.
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kReceiveBufferBytes), sizeof(int));
    m_pLog->Write("connect from=" + std::to_string(nSockID) + " peer=" + GetPeerAddress(nSockID));
}

void CStandInSession::OnClose(int nSockID)
{
    int nExpected = nSockID;
    // The id is cleared only if it still names this socket, so the late close of an older
    // connection cannot clear a newer one.
    m_nSockID.compare_exchange_strong(nExpected, 0);
    m_pLog->Write("close from=" + std::to_string(nSockID));
}

void CStandInSession::OnReceive(int nSockID, char* pData, unsigned int nLength)
{
    // The number is taken before parsing, so rejected frames use numbers too; the same number
    // names any saved image.
    const unsigned int nFrame = ++m_nFrames;
    std::string strLine = "frame=" + std::to_string(nFrame) + " from=" + std::to_string(nSockID) +
                          " bytes=" + std::to_string(nLength);
    int iMessageID = 0;
    // If parsing fails, no message exists, so there is nothing to delete.
    if (!ParseMessage(pData, nLength, &iMessageID))
    {
        m_pLog->Write(strLine + " invalid: not a frame, error " + std::to_string(GetErrorCode()));
        return;
    }
    unsigned short sSessionID = 0;
    unsigned short sStream = 0;
    unsigned short sFunction = 0;
    bool bWaitReply = false;
    unsigned int iSystemBytes = 0;
    GetHeader(iMessageID, &sSessionID, &sStream, &sFunction, &bWaitReply, &iSystemBytes);
    // In counting mode, records skip validation and decoding and their line carries only the
    // header.
    if (m_bCountRecords && sStream == kStream && (sFunction == 101 || sFunction == 103))
    {
        DeleteMessage(iMessageID);
        m_pLog->Write(strLine + " S" + std::to_string(sStream) + "F" + std::to_string(sFunction) + " counted");
        return;
    }
    if (!ValidateMessage(iMessageID))
    {
        m_pLog->Write(strLine + " invalid: items do not hold together, error " + std::to_string(GetErrorCode()));
        DeleteMessage(iMessageID);
        return;
    }
    std::vector<Item> items;
    const bool bRead = ReadItems(*this, iMessageID, &items);
    // The message is deleted before the line is built, whether or not reading succeeded.
    DeleteMessage(iMessageID);

    strLine += " S" + std::to_string(sStream) + "F" + std::to_string(sFunction) + " wbit=" + (bWaitReply ? "1" : "0") +
               " system=" + Hex(iSystemBytes) + " items=" + (bRead ? DescribeItems(items) : "(unreadable)");
    std::string strMeaning;
    Image image;
    // Decoding runs only on stream 101 items that were read; other functions get only the raw item
    // description.
    if (bRead && sStream == kStream)
    {
        switch (sFunction)
        {
        case 1: strMeaning = DescribeRegistration(items); break;
        case 3: strMeaning = DescribeLoggerAdded(items); break;
        case 54:
        case 62: strMeaning = DescribeFlags(items); break;
        case 60: strMeaning = DescribeNames(items); break;
        case 101:
        case 103: strMeaning = DescribeRecord(items, &image); break;
        default: break;
        }
    }
    // Only functions 101 and 103 pass the image to a decoder, so only records can save a file.
    if (image.bValid)
    {
        const std::wstring strSaved = m_pLog->SaveImage(nFrame, image.file);
        strMeaning += " saved=" + (strSaved.empty() ? std::string("none") : Quote(strSaved));
    }
    m_pLog->Write(strLine + (strMeaning.empty() ? "" : " | " + strMeaning));

    // The answer follows the log line, and it is sent even when the items could not be read.
    if (sStream == kStream && sFunction == 1 && m_bAnswerRegistration)
        AnswerRegistration(nSockID, iSystemBytes);
}

void CStandInSession::OnTimer(bool bFinal)
{
    (void)bFinal;
}

void CStandInSession::OnError(int nSockID, char* pData, unsigned int nLength, const char* format, ...)
{
    (void)pData;
    (void)nLength;
    char szText[512];
    va_list args;
    va_start(args, format);
    // _TRUNCATE cuts longer messages to 511 characters instead of failing.
    _vsnprintf_s(szText, sizeof(szText), _TRUNCATE, format, args);
    va_end(args);
    m_pLog->Write("error from=" + std::to_string(nSockID) + " " + Quote(std::string(szText)));
}
}
