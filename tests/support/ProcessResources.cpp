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

int UnusedPort()
{
    WSADATA wsaData;
    if (WSAStartup(0x0202, &wsaData) != 0)
        return 0;
    int nPort = 0;
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock != INVALID_SOCKET)
    {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        int nLength = sizeof(addr);
        if (bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
            getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &nLength) == 0)
            nPort = ntohs(addr.sin_port);
        closesocket(sock);
    }
    WSACleanup();
    return nPort;
}
}
