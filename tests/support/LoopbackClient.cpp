#include "support/LoopbackClient.h"

#include "support/WaitUntil.h"

namespace testsupport
{
LoopbackClient::LoopbackClient(int nReceiveBufferSize)
    : m_nReceiveBufferSize(nReceiveBufferSize),
      m_sock(INVALID_SOCKET),
      m_hReadThread(NULL),
      m_hStopReading(CreateEventW(NULL, TRUE, FALSE, NULL)),
      m_bServerClosed(false)
{
    InitializeCriticalSection(&m_csReceived);
    WSADATA wsaData;
    WSAStartup(0x0202, &wsaData);
}

LoopbackClient::~LoopbackClient()
{
    Close();
    CloseHandle(m_hStopReading);
    DeleteCriticalSection(&m_csReceived);
    WSACleanup();
}

bool LoopbackClient::Connect(int nPort)
{
    Close();
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET)
        return false;
    if (m_nReceiveBufferSize > 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&m_nReceiveBufferSize), sizeof(int));
    // Each Send goes out as it is given, so that a test's pieces reach the
    // server as separate chunks where the server reads them in time.
    const BOOL bNoDelay = TRUE;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(nPort));
    if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        closesocket(sock);
        return false;
    }
    EnterCriticalSection(&m_csReceived);
    m_strReceived.clear();
    m_bServerClosed = false;
    LeaveCriticalSection(&m_csReceived);
    m_sock = sock;
    StartReading();
    return true;
}

int LoopbackClient::LocalPort() const
{
    sockaddr_in addr = {};
    int nLength = sizeof(addr);
    if (m_sock == INVALID_SOCKET || getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &nLength) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

std::string LoopbackClient::Received() const
{
    EnterCriticalSection(&m_csReceived);
    std::string strReceived = m_strReceived;
    LeaveCriticalSection(&m_csReceived);
    return strReceived;
}

size_t LoopbackClient::ReceivedCount() const
{
    EnterCriticalSection(&m_csReceived);
    size_t nCount = m_strReceived.size();
    LeaveCriticalSection(&m_csReceived);
    return nCount;
}

bool LoopbackClient::WaitForBytes(size_t nCount, DWORD dwTimeoutMilliseconds) const
{
    return WaitUntil([&] { return ReceivedCount() >= nCount; }, dwTimeoutMilliseconds);
}

bool LoopbackClient::ServerClosed() const
{
    EnterCriticalSection(&m_csReceived);
    bool bClosed = m_bServerClosed;
    LeaveCriticalSection(&m_csReceived);
    return bClosed;
}

bool LoopbackClient::WaitForServerClose(DWORD dwTimeoutMilliseconds) const
{
    return WaitUntil([&] { return ServerClosed(); }, dwTimeoutMilliseconds);
}

void LoopbackClient::StartReading()
{
    if (m_hReadThread != NULL || m_sock == INVALID_SOCKET)
        return;
    ResetEvent(m_hStopReading);
    m_hReadThread = CreateThread(NULL, 0, &LoopbackClient::ReadThread, this, 0, NULL);
}

void LoopbackClient::StopReading()
{
    if (m_hReadThread == NULL)
        return;
    SetEvent(m_hStopReading);
    WaitForSingleObject(m_hReadThread, INFINITE);
    CloseHandle(m_hReadThread);
    m_hReadThread = NULL;
}

DWORD WINAPI LoopbackClient::ReadThread(LPVOID pParam)
{
    static_cast<LoopbackClient*>(pParam)->ReadLoop();
    return 0;
}

void LoopbackClient::ReadLoop()
{
    char buffer[65536];
    while (WaitForSingleObject(m_hStopReading, 0) == WAIT_TIMEOUT)
    {
        // Short waits, so that StopReading takes effect promptly.
        fd_set setRead;
        FD_ZERO(&setRead);
        FD_SET(m_sock, &setRead);
        timeval tvTimeout = {0, 20000};
        int nReady = select(0, &setRead, NULL, NULL, &tvTimeout);
        if (nReady == 0)
            continue;
        int nRead = nReady > 0 ? recv(m_sock, buffer, sizeof(buffer), 0) : -1;
        EnterCriticalSection(&m_csReceived);
        if (nRead > 0)
            m_strReceived.append(buffer, static_cast<size_t>(nRead));
        else
            m_bServerClosed = true;
        LeaveCriticalSection(&m_csReceived);
        if (nRead <= 0)
            return;
    }
}

bool LoopbackClient::Send(const void* pData, size_t nLength)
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

void LoopbackClient::Close()
{
    StopReading();
    if (m_sock != INVALID_SOCKET)
    {
        closesocket(m_sock);
        m_sock = INVALID_SOCKET;
    }
}

void LoopbackClient::Reset()
{
    StopReading();
    if (m_sock != INVALID_SOCKET)
    {
        linger lingerReset = {1, 0};
        setsockopt(m_sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerReset), sizeof(lingerReset));
    }
    Close();
}
}
