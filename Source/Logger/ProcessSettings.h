// The process-wide settings that the exported C functions change and the
// logger session reads. The numbers are plain module-level words, each read
// and written whole. The log server's address is a string that a host may
// set at any time, also while the connection thread reads it for an attempt,
// so it lives behind a lock of its own together with the port it is set
// with: readers take a copy, never the string in place.
#pragma once

#include "Utility/ProcessEnding.h"
#include "Utility/qUtility.h"

#include <stdint.h>

#include <string>

namespace OstrelLog
{
extern uint32_t serverPort;

class CServerAddress
{
public:
    explicit CServerAddress(const char* pszAddress);
    CServerAddress(const CServerAddress&) = delete;
    CServerAddress& operator=(const CServerAddress&) = delete;

    // The address alone, copied in or out under the lock.
    CServerAddress& operator=(const std::string& strAddress);
    operator std::string() const;

    // The address with serverPort, as one pair: what the C functions set and
    // what a search for the log server reads, so that an attempt never pairs
    // one call's address with another call's port.
    void Set(const std::string& strAddress, uint32_t nPort);
    void Get(std::string* pstrAddress, uint32_t* pnPort) const;
    // Replaces the address while it still is strExpected; a host's change
    // made since strExpected was read wins.
    void ReplaceIf(const std::string& strExpected, const char* pszReplacement);

private:
    // The lock and the string, left as they are when the process is ending,
    // like the library's other process-wide objects: the address would be
    // the one thing of the library destroyed then, and a thread that
    // ExitProcess ended may have held its lock, or the lock of the heap its
    // string would go back to.
    struct State
    {
        qUtility::CCriticalSection lock;
        std::string strAddress;
    };
    qUtility::CProcessStatic<State> m_state;
};

extern CServerAddress serverAddress;
extern bool autoConnection;
extern uint32_t reconnectInterval;
extern uint32_t dumpDataBytes;

// The largest number of dump bytes the text targets show.
const uint32_t kMaxDumpDataBytes = 10240;
}
