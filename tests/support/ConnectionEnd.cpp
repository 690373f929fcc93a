/*
 * Attach hands a socket to a reading thread that appends what arrives to a string under a critical
 * section, while Send, Close and Reset run on the caller's thread. StopReading signals the
 * manual-reset event and joins the thread, and StartReading creates a new one, so at most one
 * reader runs and each gets a fresh pacer. Close and Reset stop the reader before the socket is
 * closed, so the thread never reads a closed socket.
 */
#include "support/ConnectionEnd.h"

#include "support/ReadPacer.h"
#include "support/WaitUntil.h"

namespace testsupport
{
ConnectionEnd::ConnectionEnd()
    : m_sock(INVALID_SOCKET),
      m_hReadThread(NULL),
      m_hStopReading(CreateEventW(NULL, TRUE, FALSE, NULL)),
      m_bOtherEndClosed(false)
{
    InitializeCriticalSection(&m_csReceived);
}

ConnectionEnd::~ConnectionEnd()
{
    Close();
    CloseHandle(m_hStopReading);
    DeleteCriticalSection(&m_csReceived);
}

void ConnectionEnd::Attach(SOCKET sock)
{
    // Closing first joins the old reader, so it cannot append to the buffer that is cleared next.
    Close();
    EnterCriticalSection(&m_csReceived);
    m_strReceived.clear();
    m_bOtherEndClosed = false;
    LeaveCriticalSection(&m_csReceived);
    m_sock = sock;
    StartReading();
}

std::string ConnectionEnd::Received() const
{
    EnterCriticalSection(&m_csReceived);
    std::string strReceived = m_strReceived;
    LeaveCriticalSection(&m_csReceived);
    return strReceived;
}

size_t ConnectionEnd::ReceivedCount() const
{
    EnterCriticalSection(&m_csReceived);
    size_t nCount = m_strReceived.size();
    LeaveCriticalSection(&m_csReceived);
    return nCount;
}

bool ConnectionEnd::WaitForBytes(size_t nCount, DWORD dwTimeoutMilliseconds) const
{
    return WaitUntil([&] { return ReceivedCount() >= nCount; }, dwTimeoutMilliseconds);
}

bool ConnectionEnd::OtherEndClosed() const
{
    EnterCriticalSection(&m_csReceived);
    bool bClosed = m_bOtherEndClosed;
    LeaveCriticalSection(&m_csReceived);
    return bClosed;
}

bool ConnectionEnd::WaitForOtherEndClose(DWORD dwTimeoutMilliseconds) const
{
    return WaitUntil([&] { return OtherEndClosed(); }, dwTimeoutMilliseconds);
}

void ConnectionEnd::StartReading()
{
    // A second call, or a call before Attach, does nothing.
    if (m_hReadThread != NULL || m_sock == INVALID_SOCKET)
        return;
    // The event stays set after StopReading because it is manual-reset; without this reset the new
    // thread would end at once.
    ResetEvent(m_hStopReading);
    m_hReadThread = CreateThread(NULL, 0, &ConnectionEnd::ReadThread, this, 0, NULL);
}

void ConnectionEnd::StopReading()
{
    if (m_hReadThread == NULL)
        return;
    SetEvent(m_hStopReading);
    WaitForSingleObject(m_hReadThread, INFINITE);
    CloseHandle(m_hReadThread);
    m_hReadThread = NULL;
}

DWORD WINAPI ConnectionEnd::ReadThread(LPVOID pParam)
{
    static_cast<ConnectionEnd*>(pParam)->ReadLoop();
    return 0;
}

void ConnectionEnd::ReadLoop()
{
    char buffer[65536];
    ReadPacer pacer(m_nReadRate);
    while (WaitForSingleObject(m_hStopReading, 0) == WAIT_TIMEOUT)
    {
        // The pacer caps each read; with no allowance left the loop sleeps and asks again, still
        // checking the stop event.
        const size_t nAllowed = pacer.Allowance(sizeof(buffer));
        if (nAllowed == 0)
        {
            Sleep(5);
            continue;
        }
        // Short waits, so that StopReading takes effect promptly.
        fd_set setRead;
        FD_ZERO(&setRead);
        FD_SET(m_sock, &setRead);
        timeval tvTimeout = {0, 20000};
        // Winsock ignores the first argument. A timeout returns 0 and loops; an error (negative)
        // is treated like a closed connection.
        int nReady = select(0, &setRead, NULL, NULL, &tvTimeout);
        if (nReady == 0)
            continue;
        int nRead = nReady > 0 ? recv(m_sock, buffer, static_cast<int>(nAllowed), 0) : -1;
        if (nRead > 0)
            pacer.Took(static_cast<size_t>(nRead));
        EnterCriticalSection(&m_csReceived);
        if (nRead > 0)
            m_strReceived.append(buffer, static_cast<size_t>(nRead));
        else
            m_bOtherEndClosed = true;
        LeaveCriticalSection(&m_csReceived);
        // After a 0 or failed read the thread ends on its own, but m_hReadThread stays set until
        // StopReading joins it, so StartReading does not restart it.
        if (nRead <= 0)
            return;
    }
}

bool ConnectionEnd::Send(const void* pData, size_t nLength)
{
    const char* pBytes = static_cast<const char*>(pData);
    while (nLength > 0)
    {
        int nSent = send(m_sock, pBytes, static_cast<int>(nLength), 0);
        if (nSent <= 0)
            return false;
        pBytes += nSent;
        nLength -= static_cast<size_t>(nSent);
    }
    return true;
}

void ConnectionEnd::Close()
{
    StopReading();
    if (m_sock != INVALID_SOCKET)
    {
        closesocket(m_sock);
        m_sock = INVALID_SOCKET;
    }
}

void ConnectionEnd::Reset()
{
    StopReading();
    if (m_sock != INVALID_SOCKET)
    {
        linger lingerReset = {1, 0};
        // Linger on with a zero timeout makes the closesocket in Close abortive.
        setsockopt(m_sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerReset), sizeof(lingerReset));
    }
    Close();
}
}
