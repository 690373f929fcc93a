// The active network session: one TCP connection of the queued client that
// carries the frames of a CProtocolSession in active mode.
#pragma once

#include "HSMS/FrameReassembly.h"
#include "HSMS/qHSMS.h"
#include "Socket/qSocket.h"
#include "Utility/UtilityLogger.h"
#include "Utility/qUtility.h"

namespace qHSMS
{
// Above this many bytes a frame goes out in pieces of this size.
const unsigned int SEND_PIECE_LENGTH = 0x100000;

// Turns the received byte stream into whole frames for its owner, drops a
// frame that stalls for T8 seconds, and forwards the connection's events to
// the owner's slots. Its callbacks run on the client's worker thread. The
// reassembly itself is PendingBufferInfo's; this class feeds it under its
// lock and passes what comes out to the owner.
class CNetworkSessionClient final : public qSocket::CqClientQueue, private IFrameSink
{
public:
    explicit CNetworkSessionClient(CProtocolSession* pProtocolSession);
    // Not virtual: the owner deletes it through its own type.
    ~CNetworkSessionClient();

    // Sends nLength bytes, copied, in consecutive pieces of
    // SEND_PIECE_LENGTH (the last one shorter), whole or not at all, under
    // the queued client's bound for sendClass. When not SENT, nothing went
    // out (REFUSED: not connected, or over the bound, which takes all the
    // pieces or none; NO_MEMORY: no copy could be made, or the client had no
    // memory to take them), or the raw send refused a piece after others and
    // the connection was ended, so that nothing follows the pieces already
    // on their way (REFUSED). No piece waits at the queued client's gate:
    // the caller makes the gate wait (WaitAtGate) once, after the last piece
    // and outside its locks.
    SendResult SendInPieces(const char* pData, unsigned int nLength, SendClass sendClass);

    // The bytes of a partly received frame held now; 0 when none is pending.
    unsigned int GetPendingSize();
    // Ends the connection as a lost one (the queued client's CloseConnection):
    // waits for nothing, and OnClose follows on the worker.
    void EndConnection() { CloseConnection(); }

protected:
    void OnConnect() override;
    void OnClose() override;
    void OnSend(char* pBuffer, int nLength, int bCompleted) override;
    void OnReceive(char* pBuffer, int nLength) override;
    void OnTimer(bool bFinal) override;

private:
    // The T8 check of the pending frame, against the owner's T8 and this
    // session's clock; takes m_csPendingBuffer. Safe at any moment on the
    // worker thread. It runs on every tick and every completed write, so a
    // stalled frame is dropped within T8 and one tick whether or not the
    // connection is busy.
    void CheckT8();
    void CheckT8Locked();
    // The one clock of the pending frame: the worker's wait clock, which
    // stands still while the worker is busy, so that T8 counts only time in
    // which the peer's next bytes would have been taken at once.
    double Now() const;

    // IFrameSink: frames and reports go to the owner, with 0 as nSockID.
    void OnFrame(char* pFrame, unsigned int nLength) override;
    void OnFrameError(const FrameError& error) override;

    CProtocolSession* m_pProtocolSession;
    // Guards the pending frame. Taken before the store's lock; the owner's
    // OnReceive and OnError run with it held.
    qUtility::CCriticalSection m_csPendingBuffer;
    PendingBufferInfo* m_pPendingBufferInfo;
    // Named "Unnamed"; nothing writes through it, but its settings are
    // shared by name with every other utility logger of the process.
    qUtility::CLogger m_logger;
};
}
