// HSMS library: HSMS (SEMI E37) sessions carrying SECS-II (SEMI E5) messages.
// CProtocolSession owns a message store (CProtocolSession::Impl, declared in
// HSMS/MessageStore.h) that builds, parses, checks and traces the messages.
#pragma once

// Winsock 2 must come before anything that pulls in windows.h.
#include <winsock2.h>
#include <windows.h>

#include "Utility/UtilityLogger.h"
#include "Utility/qUtility.h"

#include <atomic>
#include <deque>
#include <string>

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

// One call-stack entry of a log record, as the host fills it.
struct StackInformation_
{
    const wchar_t* pFirstText;
    unsigned int nNumber;
    const wchar_t* pSecondText;
};

class CNetworkSessionClient;
class CNetworkSessionServer;
template <typename Text>
struct LogRecordFields;

// The HSMS endpoint. It owns its message store for its whole life and, while
// open, the network session that carries its bytes. Operations run on the
// caller's thread; the slots are raised on the network session's worker.
//
// A slot must not call Close or Disconnect: both wait for the thread that
// raises the slots. Open, Close and Disconnect must not run concurrently with
// one another.
class CProtocolSession
{
public:
    class Impl;

    CProtocolSession();
    // Not virtual: a derived session is destroyed through its own type. It
    // closes the session first; a derived class whose slots use its own
    // members closes it in its own destructor.
    ~CProtocolSession();

    CProtocolSession(const CProtocolSession&) = delete;
    CProtocolSession& operator=(const CProtocolSession&) = delete;

    // Connection. Open takes every mode but CONNECTION_MODE_PASSIVE as active:
    // a connect to the dotted IPv4 address and port, given up after 2 s. No
    // sender waits for it: the session counts as open from the start of the
    // connect, and the client refuses sends until it is connected.
    // CONNECTION_MODE_PASSIVE listens on the port of every IPv4 interface (the
    // address is not used) and admits at most GetMaxConnections connections
    // at a time; debug builds only: release builds refuse it with
    // HSMS_ERROR_NETWORK_START_FAILED.
    bool Open(int mode, int port, const char* address);
    // Stops and deletes the network session and empties the store. Open
    // connections end without OnClose.
    bool Close();
    // In active mode the same as Close; nSockID is ignored. In passive mode
    // it closes that one connection (false when none with that id is open)
    // and leaves the session open; OnClose follows.
    bool Disconnect(int nSockID);
    // In passive mode the peer's address text of an open connection, without
    // the port; otherwise empty.
    std::string GetPeerAddress(int nSockID);
    // In active mode, ends the connection as a lost one (OnClose follows on
    // the worker), for an owner whose exchange with the peer cannot go on as
    // it stands: a message of its own that the peer was to get could not be
    // sent. Waits for nothing: any thread, the worker and the owner's own
    // locks included. Nothing happens without a connection.
    void EndActiveConnection();

    // Sends a stored message in wire form, in pieces of at most 0x100000
    // bytes. The message stays stored. nSockID is ignored in active mode; in
    // passive mode it names the connection, 0 every open connection. In
    // active mode a message is never refused at the queued client's bound,
    // which only records meet: it goes out in its order among them (a peer
    // that lets even the reserve above the bound fill up is given up).
    bool SendMessage(int nSockID, int iMessageID);
    bool SendMessage(int iMessageID);
    // Control requests: header-only messages of 14 bytes.
    bool SendSelectRequest(int nSockID, unsigned short sSessionID, unsigned int iSystemBytes);
    bool SendDeselectRequest(int nSockID, unsigned short sSessionID, unsigned int iSystemBytes);
    bool SendLinktestRequest(int nSockID, unsigned int iSystemBytes);
    bool SendRejectRequest(int nSockID, unsigned short sSessionID, unsigned char chHeaderByte2,
                           unsigned char chHeaderByte3, unsigned int iSystemBytes);
    bool SendSeparateRequest(int nSockID, unsigned short sSessionID, unsigned int iSystemBytes);

    // HSMS timeouts in seconds: T3 1..120, T5, T6 and T7 1..240, T8 1..120.
    // Only T8 (the inter-character timeout of a frame that arrives in pieces)
    // drives behaviour.
    bool SetTimeouts(unsigned int nT3, unsigned int nT5, unsigned int nT6, unsigned int nT7, unsigned int nT8);
    void GetTimeouts(unsigned int* nT3, unsigned int* nT5, unsigned int* nT6, unsigned int* nT7,
                     unsigned int* nT8);
    int GetMaxConnections();

    // The store's last error code (an HSMSErrorCode, or 0).
    void SetErrorCode(int code);
    int GetErrorCode();
    // The message store.
    Impl* GetImpl() const;
    // Wire images of sent control requests (Select, Deselect, Linktest) and of
    // sent messages with the W-bit; the store owns them until Close.
    std::deque<char*>* GetSentControlQueue();
    std::deque<char*>* GetSentPrimaryQueue();

    // Messages. Every failure leaves its HSMSErrorCode in the last error code.
    // One that cannot get the memory it needs (a message, an item, the wire
    // image of a send, a received frame) fails with HSMS_ERROR_ITEM_TOO_LARGE, what it was
    // asked to hold being more than the process can give, and leaves the
    // store as it was; no lock stays held.
    int CreateDataMessage(unsigned short sSessionID, unsigned short sStream, unsigned short sFunction,
                          bool bWaitReply, unsigned int iSystemBytes);
    int CreateMessage(unsigned short sSessionID, unsigned char chHeaderByte2, unsigned char chHeaderByte3,
                      unsigned char chPType, unsigned char chSType, unsigned int iSystemBytes);
    bool ParseMessage(const char* pData, unsigned int nLength, int* iMessageID);
    bool ValidateMessage(int iMessageID);
    bool DeleteMessage(int iMessageID);
    void DumpMessage(int iMessageID);
    unsigned int GetNewSystemBytes();

    // Typed appends: the item goes after the message's last item; nCount
    // counts elements, which are in host order.
    bool AddListItem(int iMessageID, unsigned int nCount);
    bool AddBooleanItem(int iMessageID, const bool* pData, unsigned int nCount);
    bool AddBinaryItem(int iMessageID, const unsigned char* pData, unsigned int nCount);
    bool AddASCIIItem(int iMessageID, const char* pData, unsigned int nCount);
    bool AddJIS8Item(int iMessageID, const char* pData, unsigned int nCount);
    bool AddTwoByteCharItem(int iMessageID, unsigned short sEncodingType, const wchar_t* pData,
                            unsigned int nCount);
    bool AddI1Item(int iMessageID, const signed char* pData, unsigned int nCount);
    bool AddI2Item(int iMessageID, const short* pData, unsigned int nCount);
    bool AddI4Item(int iMessageID, const int* pData, unsigned int nCount);
    bool AddI8Item(int iMessageID, const long long* pData, unsigned int nCount);
    bool AddU1Item(int iMessageID, const unsigned char* pData, unsigned int nCount);
    bool AddU2Item(int iMessageID, const unsigned short* pData, unsigned int nCount);
    bool AddU4Item(int iMessageID, const unsigned int* pData, unsigned int nCount);
    bool AddU8Item(int iMessageID, const unsigned long long* pData, unsigned int nCount);
    bool AddF4Item(int iMessageID, const float* pData, unsigned int nCount);
    bool AddF8Item(int iMessageID, const double* pData, unsigned int nCount);

    // Typed reads of the item at the cursor: at most nMaxCount elements in
    // host order, no terminator; false with HSMS_ERROR_INVALID_FORMAT for an
    // item of another format. The cursor does not move.
    bool GetListItemCount(int iMessageID, unsigned int* nCount);
    bool GetBooleanItem(int iMessageID, bool* pOut, unsigned int nMaxCount);
    bool GetBinaryItem(int iMessageID, unsigned char* pOut, unsigned int nMaxCount);
    bool GetASCIIItem(int iMessageID, char* pOut, unsigned int nMaxCount);
    bool GetJIS8Item(int iMessageID, char* pOut, unsigned int nMaxCount);
    bool GetTwoByteCharItem(int iMessageID, unsigned short* sEncodingType, wchar_t* pOut, unsigned int nMaxCount);
    bool GetI1Item(int iMessageID, signed char* pOut, unsigned int nMaxCount);
    bool GetI2Item(int iMessageID, short* pOut, unsigned int nMaxCount);
    bool GetI4Item(int iMessageID, int* pOut, unsigned int nMaxCount);
    bool GetI8Item(int iMessageID, long long* pOut, unsigned int nMaxCount);
    bool GetU1Item(int iMessageID, unsigned char* pOut, unsigned int nMaxCount);
    bool GetU2Item(int iMessageID, unsigned short* pOut, unsigned int nMaxCount);
    bool GetU4Item(int iMessageID, unsigned int* pOut, unsigned int nMaxCount);
    bool GetU8Item(int iMessageID, unsigned long long* pOut, unsigned int nMaxCount);
    bool GetF4Item(int iMessageID, float* pOut, unsigned int nMaxCount);
    bool GetF8Item(int iMessageID, double* pOut, unsigned int nMaxCount);

    // Header fields; outputs are written only on success.
    bool GetHeader(int iMessageID, unsigned short* sSessionID, unsigned short* sStream, unsigned short* sFunction,
                   bool* bWaitReply, unsigned int* iSystemBytes);
    bool GetSessionID(int iMessageID, unsigned short* sSessionID);
    bool GetStream(int iMessageID, unsigned short* sStream);
    bool GetFunction(int iMessageID, unsigned short* sFunction);
    bool GetWaitBit(int iMessageID, bool* bWaitReply);
    bool GetSystemBytes(int iMessageID, unsigned int* iSystemBytes);
    bool GetHeaderByte2(int iMessageID, unsigned char* chHeaderByte2);
    bool GetHeaderByte3(int iMessageID, unsigned char* chHeaderByte3);
    bool GetPType(int iMessageID, unsigned char* chPType);
    bool GetSType(int iMessageID, unsigned char* chSType);

    // The item cursor: items are numbered from 0 in wire order, a List's
    // children after it; the cursor may stand after the last item.
    bool GetItemFormat(int iMessageID, unsigned char* chFormat);
    bool GetItemElementCount(int iMessageID, unsigned int* nCount);
    bool NextItem(int iMessageID);
    bool GetItemCount(int iMessageID, unsigned int* nCount);
    bool GetItemPosition(int iMessageID, unsigned int* nPosition);
    bool SetItemPosition(int iMessageID, unsigned int nPosition);
    // The item after item nPosition; the cursor is put back.
    bool GetItemFormatAt(int iMessageID, unsigned int nPosition, unsigned char* chFormat);
    bool GetItemElementCountAt(int iMessageID, unsigned int nPosition, unsigned int* nCount);

    // Whether the session is open in active mode: the one state in which the
    // record builders below hand a record to a connection. Read without the
    // store's lock, so the answer may be overtaken by an Open or Close on
    // another thread; the builders decide again when they hand the record
    // over. It is true from the start of a connect: until the connection is
    // made the client refuses what it is given.
    bool IsOpenInActiveMode() const;

    // Log records: builds one S101F101 (narrow texts) or S101F103 (wide
    // texts) frame and hands it to the connection when open in active mode;
    // otherwise the record is dropped. stack is a std::vector of
    // StackInformation_ or NULL; at most its first 255 entries are sent.
    void ForcedLog(const FILETIME& ftTime, const wchar_t* loggerName, unsigned int processId,
                   unsigned int debuggerPresent, unsigned int levelMask, unsigned int loggingTarget,
                   unsigned int displayOption, int level, const char* file, const char* function,
                   unsigned int line, const char* data, unsigned int dataLength, const char* image,
                   unsigned int imageLength, unsigned int msgID, const char* message, const void* stack);
    void ForcedLogW(const FILETIME& ftTime, const wchar_t* loggerName, unsigned int processId,
                    unsigned int debuggerPresent, unsigned int levelMask, unsigned int loggingTarget,
                    unsigned int displayOption, int level, const wchar_t* file, const wchar_t* function,
                    unsigned int line, const char* data, unsigned int dataLength, const char* image,
                    unsigned int imageLength, unsigned int msgID, const wchar_t* message, const void* stack);
    // Append a text item at *iPosition of a record buffer and advance it.
    void WriteASCIIItem(const char* pszText, char* pBuffer, int* iPosition);
    void WriteTwoByteCharItem(const wchar_t* pszText, char* pBuffer, int* iPosition);

protected:
    // The slots, raised on the network session's worker thread (OnTimer, in
    // passive mode, on the server's sender thread); nSockID is 0 in active
    // mode. OnReceive gets one whole frame (length field included),
    // lent for the call; OnError a printf-style text and the offending bytes.
    virtual void OnConnect(int nSockID) { (void)nSockID; }
    virtual void OnClose(int nSockID) { (void)nSockID; }
    virtual void OnReceive(int nSockID, char* pData, unsigned int nLength)
    {
        (void)nSockID;
        (void)pData;
        (void)nLength;
    }
    virtual void OnTimer(bool bFinal) { (void)bFinal; }
    virtual void OnError(int nSockID, char* pData, unsigned int nLength, const char* format, ...)
    {
        (void)nSockID;
        (void)pData;
        (void)nLength;
        (void)format;
    }

#if defined(OSTREL_DEBUG)
    // The connection limit of passive mode (1 unless set), for a derived
    // session that serves more than one peer; it takes effect at the next
    // Open. Values below 1 are refused.
    bool SetMaxConnections(int nMaxConnections);
#endif

private:
    friend class CNetworkSessionClient;
    friend class CNetworkSessionServer;

    // The passive branch of Open.
    bool OpenPassive(int port);
    // Installs the active network session (NULL: none, and the mode goes
    // back to CONNECTION_MODE_NONE) once every sender is done with the one
    // before.
    void SetActiveClient(CNetworkSessionClient* pClient);
    // What SendOnActiveClient did with the bytes.
    enum ActiveSend
    {
        ACTIVE_NOT_OPEN,   // not open in active mode: nothing taken
        ACTIVE_SENT,       // handed to the connection
        ACTIVE_REFUSED,    // refused (not connected, the queued bound); dropped
        ACTIVE_NO_MEMORY,  // dropped for want of memory
    };
    // Hands bytes to the active network session, holding no lock that other
    // senders, the store or the worker need: pOwnBuffer (new[], at most one
    // piece) itself, which the client then owns or which is freed here
    // (unless not open in active mode, when it stays the caller's); without
    // it, copies of pData in pieces. Records (bRecord) are refused at the
    // queued client's bound; messages are not (see SendMessage). Bytes that
    // were handed over make the queued client's gate wait; refused ones
    // return at once.
    ActiveSend SendOnActiveClient(const char* pData, unsigned int nLength, char* pOwnBuffer, bool bRecord);
    // Keeps a sent message's wire image in its sent queue, or frees it. The
    // caller holds the store's lock.
    void KeepSentImage(char* pSendData);

    // Both record builders: Text is char for function 101, wchar_t for 103.
    // Lays the record out and hands it to the connection, under the store's
    // lock.
    template <typename Text>
    void SendRecord(const LogRecordFields<Text>& fields);
    // Sends a control request with no items and deletes it again.
    bool SendControlRequest(int nSockID, unsigned short sSessionID, unsigned char chHeaderByte2,
                            unsigned char chHeaderByte3, unsigned char chSType, unsigned int iSystemBytes);
    // A typed read: the item at the cursor must have chFormat.
    bool ReadTypedItem(int iMessageID, unsigned char chFormat, void* pOut, unsigned int nMaxCount,
                       unsigned short* sEncodingType);
    template <typename Read>
    bool ReadItemAfter(int iMessageID, unsigned int nPosition, Read read);

    // Written by Open and Close (the active mode under m_srwActiveClient,
    // the rest under the store's lock); atomic so that IsOpenInActiveMode
    // can read it without a lock.
    std::atomic<int> m_nConnectionMode;
    Impl* m_pImpl_;
    // Written under m_srwActiveClient held exclusively; senders read it, and
    // use the client, holding it shared.
    CNetworkSessionClient* m_pNetworkSessionClient;
    CNetworkSessionServer* m_pNetworkSessionServer;
    unsigned int m_nT3;
    unsigned int m_nT5;
    unsigned int m_nT6;
    unsigned int m_nT7;
    unsigned int m_nT8;
    int m_nTimerInterval;
    int m_nMaxConnections;
    int m_nSendBufferSize;
    int m_nRecvBufferSize;
    bool m_bKeepAlive;
    int m_nKeepAliveTime;
    int m_nKeepAliveInterval;
    // Named "Unnamed"; nothing writes through it.
    qUtility::CLogger m_logger;
    // Keeps the active network session for the senders that use it: shared
    // by senders from the moment they look at it until their gate wait is
    // over, exclusive for Open and Close while they install or take it
    // away. Taken without the store's lock held by the sender.
    SRWLOCK m_srwActiveClient;
    // Serialises the posting of one message's bytes (all its pieces) with
    // every other sender's; held for the posting only, never for a wait.
    qUtility::CCriticalSection m_csPost;
};
}
