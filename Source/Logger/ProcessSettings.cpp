#include "Logger/ProcessSettings.h"

using qUtility::CScopedLock;

namespace OstrelLog
{
// The numbers are static initial data, in place before any code of the library
// runs; the address is built when the library is loaded.
uint32_t serverPort = 5000;
CServerAddress serverAddress("127.0.0.1");
bool autoConnection = true;
uint32_t reconnectInterval = 10;
uint32_t dumpDataBytes = 128;

CServerAddress::CServerAddress(const char* pszAddress) : m_strAddress(pszAddress) {}

CServerAddress& CServerAddress::operator=(const std::string& strAddress)
{
    CScopedLock lock(m_lock);
    m_strAddress = strAddress;
    return *this;
}

CServerAddress::operator std::string() const
{
    CScopedLock lock(m_lock);
    return m_strAddress;
}

void CServerAddress::Set(const std::string& strAddress, uint32_t nPort)
{
    CScopedLock lock(m_lock);
    m_strAddress = strAddress;
    serverPort = nPort;
}

void CServerAddress::Get(std::string* pstrAddress, uint32_t* pnPort) const
{
    CScopedLock lock(m_lock);
    *pstrAddress = m_strAddress;
    *pnPort = serverPort;
}

void CServerAddress::ReplaceIf(const std::string& strExpected, const char* pszReplacement)
{
    CScopedLock lock(m_lock);
    if (m_strAddress == strExpected)
        m_strAddress = pszReplacement;
}
}
