#include "Logger/OstrelLog.h"

#include "Logger/ProcessSettings.h"

#include <windows.h>

#include <vector>

using namespace OstrelLog;

extern "C" {

void SetOLogServerAddressA(const char* pszAddress, unsigned short nPort)
{
    if (pszAddress == NULL || *pszAddress == '\0' || nPort == 0)
        return;
    serverAddress = pszAddress;
    serverPort = nPort;
}

void SetOLogServerAddressW(const wchar_t* pszAddress, unsigned short nPort)
{
    if (pszAddress == NULL || *pszAddress == L'\0' || nPort == 0)
        return;
    const int nLength = WideCharToMultiByte(CP_ACP, 0, pszAddress, -1, NULL, 0, NULL, NULL);
    if (nLength <= 0)
        return;
    std::vector<char> vecAddress(nLength);
    WideCharToMultiByte(CP_ACP, 0, pszAddress, -1, vecAddress.data(), nLength, NULL, NULL);
    serverAddress = vecAddress.data();
    serverPort = nPort;
}

void SetOLogAutoConnection(bool bEnable, uint32_t nSeconds)
{
    autoConnection = bEnable;
    reconnectInterval = nSeconds;
}

void SetDisplayingDumpDataBytes(uint32_t nBytes)
{
    dumpDataBytes = nBytes > kMaxDumpDataBytes ? kMaxDumpDataBytes : nBytes;
}

uint32_t GetDisplayingDumpDataBytes(void)
{
    return dumpDataBytes;
}
}
