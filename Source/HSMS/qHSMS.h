// HSMS library: HSMS (SEMI E37) sessions carrying SECS-II (SEMI E5) messages.
// CProtocolSession owns a message store (CProtocolSession::Impl, declared in
// HSMS/MessageStore.h) that builds, parses, checks and traces the messages.
#pragma once

// Winsock 2 must come before anything that pulls in windows.h.
#include <winsock2.h>
#include <windows.h>

namespace qHSMS
{
// The state of a protocol session and the first argument of its Open.
enum ConnectionMode
{
    CONNECTION_MODE_NONE = 0,
    CONNECTION_MODE_PASSIVE = 1,
    CONNECTION_MODE_ACTIVE = 2,
};

// SECS-II item formats: the format byte with its two length-byte bits cleared.
enum ItemFormat
{
    FORMAT_LIST = 0x00,
    FORMAT_BINARY = 0x20,
    FORMAT_BOOLEAN = 0x24,
    FORMAT_ASCII = 0x40,
    FORMAT_JIS8 = 0x44,
    FORMAT_TWO_BYTE_CHAR = 0x48,
    FORMAT_I8 = 0x60,
    FORMAT_I1 = 0x64,
    FORMAT_I2 = 0x68,
    FORMAT_I4 = 0x70,
    FORMAT_F8 = 0x80,
    FORMAT_F4 = 0x90,
    FORMAT_U8 = 0xA0,
    FORMAT_U1 = 0xA4,
    FORMAT_U2 = 0xA8,
    FORMAT_U4 = 0xB0,
};

// The last error code of the HSMS library, kept by the message store. 0 means
// no error; there are no texts for the codes.
enum HSMSErrorCode
{
    HSMS_ERROR_MESSAGE_NOT_FOUND = 1001,
    HSMS_ERROR_ITEM_TOO_LARGE = 1002,
    HSMS_ERROR_DATA_TOO_SHORT = 1003,
    HSMS_ERROR_INVALID_FORMAT = 1004,
    HSMS_ERROR_INVALID_DATA = 1005,
    HSMS_ERROR_OUT_OF_RANGE = 1006,
    HSMS_ERROR_NOT_OPEN = 1007,
    HSMS_ERROR_MODE_MISMATCH = 1008,
    HSMS_ERROR_NETWORK_START_FAILED = 1009,
    HSMS_ERROR_INVALID_TIMEOUT = 1010,
    HSMS_ERROR_T8_TIMEOUT = 1011,
};

// The HSMS endpoint. It owns its message store for its whole life.
class CProtocolSession
{
public:
    class Impl;

    CProtocolSession();
    // Not virtual: a derived session is destroyed through its own type.
    ~CProtocolSession();

    CProtocolSession(const CProtocolSession&) = delete;
    CProtocolSession& operator=(const CProtocolSession&) = delete;

    // The message store.
    Impl* GetImpl() const;

private:
    Impl* m_pImpl_;
};
}
