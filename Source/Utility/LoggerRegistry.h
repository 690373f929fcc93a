// The process-wide registry of the utility loggers' settings records, and the
// routines that write a utility-logger record to the console and the debugger
// output.
#pragma once

#include "Utility/ProcessEnding.h"
#include "Utility/UtilityLogger.h"
#include "Utility/qUtility.h"

#include <stdint.h>

#include <atomic>
#include <list>

namespace qUtility
{
class CLoggerRegistry
{
public:
    // The one registry, built by the first call and destroyed at process exit;
    // callers wait until it is complete.
    static CLoggerRegistry* GetInstance();

    CLoggerRegistry(const CLoggerRegistry&) = delete;
    CLoggerRegistry& operator=(const CLoggerRegistry&) = delete;

    // Appends the record; it first adopts the settings of the first record of
    // its name, if there is one.
    void Register(UtilityLoggerEnableState* pState);
    // Takes the record out of the list. It must be in the list.
    void Unregister(UtilityLoggerEnableState* pState);
    // Moves a registered record to the name of `named` (which gets the old
    // name), as Unregister, a rename and Register would one after the other:
    // the record adopts the settings of the first other record of the new
    // name and goes to the end of the list. Cannot fail.
    void Rename(UtilityLoggerEnableState* pState, UtilityLoggerEnableState& named);
    // Copies the record's settings to every record of its name.
    void UpdateLoggerEnableState(const UtilityLoggerEnableState* pState);
    // Creates a record owned by the registry with the name and the
    // kUtilitySettingCount settings, copies the settings to every record of
    // that name, and appends the new record. The caller holds the list lock
    // (ListLock). A null name or settings array does nothing.
    void AddOrUpdateLoggerEnableState(const wchar_t* pszName, const uint32_t* pSettings);

    // The list lock, for a caller that holds it across several steps through
    // a CScopedLock.
    CCriticalSection& ListLock();

    // Nothing in the library connects the registry: always false.
    bool IsConnected() const;

    // Write one record to the console (target bit 1) and, if the record was
    // made with a debugger attached, to the debugger output (target bit 2),
    // with the prefix the display options choose and a hex dump of pData.
    // The flag is ignored.
    void OutputA(const UtilityLoggerEnableState* pState, int level, const char* file, const char* function,
                 uint32_t line, const void* pData, uint32_t nDataLength, bool flag, uint32_t msgId,
                 const char* text);
    void OutputW(const UtilityLoggerEnableState* pState, int level, const wchar_t* file, const wchar_t* function,
                 uint32_t line, const void* pData, uint32_t nDataLength, bool flag, uint32_t msgId,
                 const wchar_t* text);
    // Hex-dump rows of 16 bytes to the chosen channels; the debugger gets them
    // only while one is attached. Takes no lock: the caller holds the lock of
    // its channel.
    void DumpHex(const void* pData, uint32_t nLength, int toConsole, int toDebugger);

private:
    friend class CProcessStatic<CLoggerRegistry>;
    CLoggerRegistry();
    ~CLoggerRegistry();

    bool m_bConnected;
    // 0 while the constructor runs, 1 once the registry is complete.
    std::atomic<uint32_t> m_nReady;
    CCriticalSection m_csList;
    // Held while a record is written to the console, and to the debugger
    // output; never both at once, never with the list lock.
    CCriticalSection m_csConsole;
    CCriticalSection m_csDebuggerOutput;
    // In the order of registration. A record registered by a logger belongs
    // to it; one added by AddOrUpdateLoggerEnableState belongs to the registry.
    std::list<UtilityLoggerEnableState*> m_listLoggerEnableState;
};
}
