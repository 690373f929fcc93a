// The active network session: one TCP connection of the queued client that
// carries the frames of a CProtocolSession in active mode.
#pragma once

#include "HSMS/qHSMS.h"
#include "Socket/qSocket.h"
#include "Utility/qUtility.h"

namespace qHSMS
{
// Above this many bytes a frame goes out in pieces of this size.
const unsigned int SEND_PIECE_LENGTH = 0x100000;

// One partly received HSMS frame.
struct PendingBufferInfo
{
    PendingBufferInfo();
    ~PendingBufferInfo();

    PendingBufferInfo(const PendingBufferInfo&) = delete;
    PendingBufferInfo& operator=(const PendingBufferInfo&) = delete;

    // Frees the bytes gathered so far: nothing is pending afterwards.
    void Drop();
    // Takes a new[] buffer of nRequiredSize bytes and the first nCount bytes
    // of the frame; restarts the stopwatch.
    void Begin(char* pNewBuffer, unsigned int nNewRequiredSize, const char* pData, unsigned int nCount);
    // Appends nCount bytes; restarts the stopwatch.
    void Append(const char* pData, unsigned int nCount);

    // The bytes gathered so far (new[]); NULL when nothing is pending.
    char* pBuffer;
    // The size of pBuffer: 14 while the length field and header are being
    // gathered, MessageLength + 4 once the length is known.
    unsigned int nRequiredSize;
    unsigned int nReceivedSize;
    // Restarted whenever bytes are appended: T8 runs from the last bytes.
    qUtility::CElapsedTime objElapsedTime;
};

// Turns the received byte stream into whole frames for its owner, drops a
// frame that stalls for T8 seconds, and forwards the connection's events to
// the owner's slots. Its callbacks run on the client's worker thread.
class CNetworkSessionClient final : public qSocket::CqClientQueue
{
public:
    explicit CNetworkSessionClient(CProtocolSession* pProtocolSession);
    // Not virtual: the owner deletes it through its own type.
    ~CNetworkSessionClient();

    // Sends nLength bytes through Send, which copies them, in consecutive
    // pieces of SEND_PIECE_LENGTH (the last one shorter); a refused piece is
    // dropped.
    void SendInPieces(const char* pData, unsigned int nLength);

protected:
    void OnConnect() override;
    void OnClose() override;
    void OnReceive(char* pBuffer, int nLength) override;
    void OnTimer(bool bFinal) override;

private:
    // Reports an unusable MessageLength; false when L is one.
    bool CheckMessageLength(unsigned int L, char* pData, unsigned int nLength);
    // The buffer of a frame of MessageLength L, or NULL (reported) when the
    // memory cannot be had.
    char* AllocateFrame(unsigned int L, char* pData, unsigned int nLength);

    CProtocolSession* m_pProtocolSession;
    // Guards the pending frame. Taken before the store's lock.
    CRITICAL_SECTION m_csPendingBuffer;
    PendingBufferInfo* m_pPendingBufferInfo;
};
}
