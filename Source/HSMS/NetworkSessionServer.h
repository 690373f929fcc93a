// The passive network session: a queued TCP server that carries the frames of
// a CProtocolSession in passive mode. Debug builds only: nothing in the
// library opens a passive session, and release builds leave the path out.
#pragma once

#if defined(OSTREL_DEBUG)

#include "HSMS/FrameReassembly.h"
#include "HSMS/qHSMS.h"
#include "Socket/qSocket.h"
#include "Utility/UtilityLogger.h"
#include "Utility/qUtility.h"

#include <map>

namespace qHSMS
{
// Admits at most the owner's GetMaxConnections connections at a time (a
// further one is closed at once, unseen by the owner), reassembles the frames
// of each admitted connection in a record of its own, drops a frame that
// stalls for T8 seconds, and forwards the events to the owner's slots with the
// connection's nSockID. OnConnect, OnClose and OnReceive run on the raw
// server's worker, OnTimer on the queued server's sender thread.
class CNetworkSessionServer final : public qSocket::CqServerQueue
{
public:
    explicit CNetworkSessionServer(CProtocolSession* pProtocolSession);
    // Not virtual: the owner deletes it through its own type.
    ~CNetworkSessionServer();

    // Sends nLength bytes to one connection (nSockID other than 0) or to every
    // open one (0), copied, in consecutive pieces of at most 0x100000 bytes,
    // whole or not at all (SendWhole); false when nothing was queued.
    bool SendInPieces(int nSockID, const char* pData, unsigned int nLength);

    // The bytes of a partly received frame of that connection now; 0 when
    // none is pending or the connection is not admitted.
    unsigned int GetPendingSize(int nSockID);

protected:
    void OnConnect(int nSockID) override;
    void OnClose(int nSockID) override;
    void OnReceive(int nSockID, char* pBuffer, int nLength) override;
    void OnTimer(bool bFinal) override;

private:
    class CConnectionSink;

    // Under m_csPendingBuffer: the T8 check of one record against the
    // owner's T8 and this session's clock.
    void CheckT8Locked(int nSockID, PendingBufferInfo& record);
    // The one clock of every pending frame: the worker's wait clock, which
    // stands still while the one worker is busy (with any connection), so
    // that T8 counts only time in which a peer's next bytes would have been
    // taken at once.
    double Now() const;
    // What the sinks pass on: frames with their connection's id, reports
    // with 0.
    void DeliverFrame(int nSockID, char* pFrame, unsigned int nLength);
    void ReportError(const FrameError& error);

    CProtocolSession* m_pProtocolSession;
    // Guards the map and every record. Taken after the raw server's
    // connection lock (OnConnect, OnClose) and before the store's lock: the
    // owner's OnReceive and OnError run with it held.
    qUtility::CCriticalSection m_csPendingBuffer;
    // One record per admitted connection, from its OnConnect to its OnClose.
    std::map<int, PendingBufferInfo*> m_mapPendingBufferInfo;
    // Named "Unnamed"; nothing writes through it, but its settings are
    // shared by name with every other utility logger of the process.
    qUtility::CLogger m_logger;
};
}

#endif
