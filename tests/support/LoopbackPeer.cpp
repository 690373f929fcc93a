#include "support/LoopbackPeer.h"

#include "support/WaitUntil.h"

#include <ws2tcpip.h>

namespace testsupport
{
LoopbackPeer::LoopbackPeer(int nReceiveBufferSize)
    : m_sockListen(INVALID_SOCKET),
      m_sockConnection(INVALID_SOCKET),
      m_nPort(0),
      m_hReadThread(NULL),
      m_hStopReading(CreateEventW(NULL, TRUE, FALSE, NULL)),
      m_bClientClosed(false)
{
    InitializeCriticalSection(&m_csReceived);
    WSADATA wsaData;
    if (WSAStartup(0x0202, &wsaData) != 0)
        return;
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET)
        return;
    if (nReceiveBufferSize > 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nReceiveBufferSize), sizeof(int));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int nLength = sizeof(addr);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(sock, 8) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &nLength) != 0)
    {
        closesocket(sock);
        return;
    }
    m_sockListen = sock;
    m_nPort = ntohs(addr.sin_port);
}

LoopbackPeer::~LoopbackPeer()
{
    CloseConnection();
    CloseListener();
    CloseHandle(m_hStopReading);
    DeleteCriticalSection(&m_csReceived);
    WSACleanup();
}

bool LoopbackPeer::Accept(DWORD dwTimeoutMilliseconds)
{
    if (m_sockListen == INVALID_SOCKET)
        return false;
    fd_set setRead;
    FD_ZERO(&setRead);
    FD_SET(m_sockListen, &setRead);
    timeval tvTimeout;
    tvTimeout.tv_sec = static_cast<long>(dwTimeoutMilliseconds / 1000);
    tvTimeout.tv_usec = static_cast<long>((dwTimeoutMilliseconds % 1000) * 1000);
    if (select(0, &setRead, NULL, NULL, &tvTimeout) != 1)
        return false;
    SOCKET sock = accept(m_sockListen, NULL, NULL);
    if (sock == INVALID_SOCKET)
        return false;
    // Each Send goes out as it is given, so that a test's pieces reach the
    // client as separate chunks rather than merged.
    const BOOL bNoDelay = TRUE;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
    CloseConnection();
    EnterCriticalSection(&m_csReceived);
    m_strReceived.clear();
    m_bClientClosed = false;
    LeaveCriticalSection(&m_csReceived);
    m_sockConnection = sock;
    StartReading();
    return true;
}

int LoopbackPeer::RemotePort() const
{
    sockaddr_in addr = {};
    int nLength = sizeof(addr);
    if (m_sockConnection == INVALID_SOCKET ||
        getpeername(m_sockConnection, reinterpret_cast<sockaddr*>(&addr), &nLength) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

std::string LoopbackPeer::Received() const
{
    EnterCriticalSection(&m_csReceived);
    std::string strReceived = m_strReceived;
    LeaveCriticalSection(&m_csReceived);
    return strReceived;
}

size_t LoopbackPeer::ReceivedCount() const
{
    EnterCriticalSection(&m_csReceived);
    size_t nCount = m_strReceived.size();
    LeaveCriticalSection(&m_csReceived);
    return nCount;
}

bool LoopbackPeer::WaitForBytes(size_t nCount, DWORD dwTimeoutMilliseconds) const
{
    return WaitUntil([&] { return ReceivedCount() >= nCount; }, dwTimeoutMilliseconds);
}

bool LoopbackPeer::WaitForClientClose(DWORD dwTimeoutMilliseconds) const
{
    return WaitUntil(
        [&] {
            EnterCriticalSection(&m_csReceived);
            bool bClosed = m_bClientClosed;
            LeaveCriticalSection(&m_csReceived);
            return bClosed;
        },
        dwTimeoutMilliseconds);
}

void LoopbackPeer::StartReading()
{
    if (m_hReadThread != NULL || m_sockConnection == INVALID_SOCKET)
        return;
    ResetEvent(m_hStopReading);
    m_hReadThread = CreateThread(NULL, 0, &LoopbackPeer::ReadThread, this, 0, NULL);
}

void LoopbackPeer::StopReading()
{
    if (m_hReadThread == NULL)
        return;
    SetEvent(m_hStopReading);
    WaitForSingleObject(m_hReadThread, INFINITE);
    CloseHandle(m_hReadThread);
    m_hReadThread = NULL;
}

DWORD WINAPI LoopbackPeer::ReadThread(LPVOID pParam)
{
    static_cast<LoopbackPeer*>(pParam)->ReadLoop();
    return 0;
}

void LoopbackPeer::ReadLoop()
{
    char buffer[65536];
    while (WaitForSingleObject(m_hStopReading, 0) == WAIT_TIMEOUT)
    {
        // Short waits, so that StopReading takes effect promptly.
        fd_set setRead;
        FD_ZERO(&setRead);
        FD_SET(m_sockConnection, &setRead);
        timeval tvTimeout = {0, 20000};
        int nReady = select(0, &setRead, NULL, NULL, &tvTimeout);
        if (nReady == 0)
            continue;
        int nRead = nReady > 0 ? recv(m_sockConnection, buffer, sizeof(buffer), 0) : -1;
        EnterCriticalSection(&m_csReceived);
        if (nRead > 0)
            m_strReceived.append(buffer, static_cast<size_t>(nRead));
        else
            m_bClientClosed = true;
        LeaveCriticalSection(&m_csReceived);
        if (nRead <= 0)
            return;
    }
}

bool LoopbackPeer::Send(const void* pData, size_t nLength)
{
    const char* pBytes = static_cast<const char*>(pData);
    while (nLength > 0)
    {
        int nSent = send(m_sockConnection, pBytes, static_cast<int>(nLength), 0);
        if (nSent <= 0)
            return false;
        pBytes += nSent;
        nLength -= static_cast<size_t>(nSent);
    }
    return true;
}

void LoopbackPeer::CloseConnection()
{
    StopReading();
    if (m_sockConnection != INVALID_SOCKET)
    {
        closesocket(m_sockConnection);
        m_sockConnection = INVALID_SOCKET;
    }
}

void LoopbackPeer::ResetConnection()
{
    StopReading();
    if (m_sockConnection != INVALID_SOCKET)
    {
        linger lingerReset = {1, 0};
        setsockopt(m_sockConnection, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerReset),
                   sizeof(lingerReset));
    }
    CloseConnection();
}

void LoopbackPeer::CloseListener()
{
    if (m_sockListen != INVALID_SOCKET)
    {
        closesocket(m_sockListen);
        m_sockListen = INVALID_SOCKET;
    }
}
}
