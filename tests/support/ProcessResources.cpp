#include "support/ProcessResources.h"

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>

namespace testsupport
{
namespace
{
// Handle values are multiples of 4 and handed out low first; once this many
// values in a row are unused, no higher one is looked at.
const ULONG_PTR kHandleStep = 4;
const ULONG_PTR kUnusedRunToStop = 4096;
}

size_t CountOpenHandles()
{
    size_t nCount = 0;
    ULONG_PTR nUnusedRun = 0;
    for (ULONG_PTR nValue = kHandleStep; nUnusedRun < kUnusedRunToStop; nValue += kHandleStep)
    {
        DWORD dwFlags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(nValue), &dwFlags))
        {
            ++nCount;
            nUnusedRun = 0;
        }
        else
        {
            ++nUnusedRun;
        }
    }
    return nCount;
}

size_t CountProcessThreads()
{
    return ProcessThreadIds().size();
}

std::vector<unsigned long> ProcessThreadIds()
{
    std::vector<unsigned long> vecIds;
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return vecIds;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Thread32First(hSnapshot, &entry); bMore; bMore = Thread32Next(hSnapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            vecIds.push_back(entry.th32ThreadID);
    CloseHandle(hSnapshot);
    return vecIds;
}

size_t CountPrivateBytes()
{
    size_t nBytes = 0;
    const char* pAddress = NULL;
    MEMORY_BASIC_INFORMATION info;
    while (VirtualQuery(pAddress, &info, sizeof(info)) == sizeof(info))
    {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
            nBytes += info.RegionSize;
        const char* pNext = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
        if (pNext <= pAddress)
            break;
        pAddress = pNext;
    }
    return nBytes;
}

ResourceSample SettledResources()
{
    ResourceSample sample = {CountOpenHandles(), CountProcessThreads(), CountPrivateBytes()};
    for (int i = 0; i < 10; ++i)
    {
        Sleep(20);
        sample.nHandles = std::min(sample.nHandles, CountOpenHandles());
        sample.nThreads = std::min(sample.nThreads, CountProcessThreads());
        sample.nPrivateBytes = std::min(sample.nPrivateBytes, CountPrivateBytes());
    }
    return sample;
}

namespace
{
// Below 32768, where Linux starts the ports it gives outgoing connections
// and sockets bound to port 0 (Windows starts at 49152), and above the
// ports services are usually configured on.
const int kFirstTestPort = 20000;
const int kTestPortCount = 12768;

// Whether a socket may be bound to the port on every interface without
// sharing it: nothing listens on it, nothing is connected from it, and no
// connection of it waits out its close.
bool CanBindAlone(int nPort)
{
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET)
        return false;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<u_short>(nPort));
    const bool bBound = bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    closesocket(sock);
    return bBound;
}
}

int UnusedPort()
{
    WSADATA wsaData;
    if (WSAStartup(0x0202, &wsaData) != 0)
        return 0;
    // Each process starts its draws somewhere else, so that the tests that
    // run at once seldom try the same ports.
    static LONG s_nDraws = 0;
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    unsigned int nState = static_cast<unsigned int>(liNow.QuadPart) ^ (GetCurrentProcessId() << 16) ^
                          static_cast<unsigned int>(InterlockedIncrement(&s_nDraws)) * 2654435761u;
    int nPort = 0;
    for (int nAttempt = 0; nAttempt < 64 && nPort == 0; ++nAttempt)
    {
        nState = nState * 1664525u + 1013904223u;
        const int nCandidate = kFirstTestPort + static_cast<int>((nState >> 8) % kTestPortCount);
        if (CanBindAlone(nCandidate))
            nPort = nCandidate;
    }
    WSACleanup();
    return nPort;
}
}
