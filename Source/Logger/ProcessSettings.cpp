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

// Built when the library is loaded; the initial address is short enough to
// need no allocation.
CServerAddress::CServerAddress(const char* pszAddress)
{
    m_state.Get()->strAddress = pszAddress;
}

CServerAddress& CServerAddress::operator=(const std::string& strAddress)
{
    State& state = *m_state.Get();
    CScopedLock lock(state.lock);
    state.strAddress = strAddress;
    return *this;
}

CServerAddress::operator std::string() const
{
    State& state = *m_state.Get();
    CScopedLock lock(state.lock);
    return state.strAddress;
}

void CServerAddress::Set(const std::string& strAddress, uint32_t nPort)
{
    State& state = *m_state.Get();
    CScopedLock lock(state.lock);
    state.strAddress = strAddress;
    serverPort = nPort;
}

void CServerAddress::Get(std::string* pstrAddress, uint32_t* pnPort) const
{
    State& state = *m_state.Get();
    CScopedLock lock(state.lock);
    *pstrAddress = state.strAddress;
    *pnPort = serverPort;
}

void CServerAddress::ReplaceIf(const std::string& strExpected, const char* pszReplacement)
{
    State& state = *m_state.Get();
    CScopedLock lock(state.lock);
    if (state.strAddress == strExpected)
        state.strAddress = pszReplacement;
}
}
