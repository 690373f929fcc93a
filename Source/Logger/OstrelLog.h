// OstrelLog: the public interface of the logging library. Hosts include this
// header and link one of the eight DLLs (x64 or x86, wide or narrow, debug or
// release); every variant exports the same names.
#pragma once

#include <stdint.h>
#include <wchar.h>

#if defined(OSTRELLOG_EXPORTS)
#define OSTRELLOG_API __declspec(dllexport)
#elif defined(OSTRELLOG_STATIC)
#define OSTRELLOG_API
#else
#define OSTRELLOG_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Process-wide settings. Set them before the first logger exists; they are
// read without a lock.

// The log server's address and port; ignored when the address is NULL or
// empty or the port is 0. Default "127.0.0.1", 5000.
OSTRELLOG_API void SetOLogServerAddressA(const char* pszAddress, unsigned short nPort);
OSTRELLOG_API void SetOLogServerAddressW(const wchar_t* pszAddress, unsigned short nPort);
// Whether a lost or missing log-server connection is retried, and how many
// seconds apart. Default on, 10 seconds.
OSTRELLOG_API void SetOLogAutoConnection(bool bEnable, uint32_t nSeconds);
// How many bytes of a record's data the console and debugger hex dump show:
// default 128, at most 10240.
OSTRELLOG_API void SetDisplayingDumpDataBytes(uint32_t nBytes);
OSTRELLOG_API uint32_t GetDisplayingDumpDataBytes(void);

#ifdef __cplusplus
}
#endif
