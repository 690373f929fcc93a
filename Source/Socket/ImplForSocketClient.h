// The engine of CqClientRaw: the connection and write objects, the connect
// sequence and the worker thread on the client's completion port.
#pragma once

#include "Socket/OverlappedIo.h"
#include "Socket/qSocket.h"
#include "Utility/UtilityLogger.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qSocket
{
class CqClientRaw::Impl
{
public:
    // Operation codes of BUFFER_OBJ::nOperation.
    enum
    {
        OPERATION_CONNECT = 0,  // connect packet, the connection object
        OPERATION_RECEIVE = 1,  // receive in progress, the connection object
        OPERATION_WRITE = 2,    // one write object per accepted Send
        OPERATION_CLOSE = 3,    // close packet, the connection object
    };

    // One overlapped operation. The OVERLAPPED comes first: the object's
    // address is what Winsock and the completion port carry.
    struct BUFFER_OBJ
    {
        OVERLAPPED overlapped;
        SOCKET sock;
        char* pData;
        int nLength;
        int nOperation;
        std::vector<char> vecBuffer;
        std::pair<std::string, int> pairLocalAddress;
        std::pair<std::string, int> pairRemoteAddress;
        CqClientRaw* pOwner;
        // A write object that went out in one gathered write with others:
        // the next one in that write, NULL for the last. The first object's
        // OVERLAPPED carries the write, and only its completion comes back.
        BUFFER_OBJ* pNextGathered;

        BUFFER_OBJ();
        // Closes sock and frees pData (delete[]) unless they were cleared.
        ~BUFFER_OBJ();

        BUFFER_OBJ(const BUFFER_OBJ&) = delete;
        BUFFER_OBJ& operator=(const BUFFER_OBJ&) = delete;
    };

    // The completion key of a close request (no OVERLAPPED): the owner gave
    // the connection up. No socket handle has this value.
    static const ULONG_PTR kCloseKey = static_cast<ULONG_PTR>(~static_cast<ULONG_PTR>(0)) - 1;

    // What CqClientRaw::Start hands the worker; the worker frees it.
    struct START_BLOCK
    {
        CqClientRaw* pClient;
        HANDLE hCompletionPort;
    };

    Impl();
    ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    BOOL Connect(CqClientRaw* pOwner);
    void ReleaseConnection();
    BOOL PostReceive(BUFFER_OBJ* pObject);
    BOOL PostClose(BUFFER_OBJ* pObject);
    void CloseConnection(BUFFER_OBJ* pObject, int nConnectedSocketID);
    void UpdateAddressInfo(BUFFER_OBJ* pObject);
    static std::pair<std::string, int> GetAddressInfo(const sockaddr* pAddress, int nAddressLength);
    static DWORD WINAPI WorkerThreadProc(LPVOID pStartBlock);

    // Cancels every operation of the connection and closes its socket, once,
    // under m_csBufferForWrapping: Send reads the handle and queues its write
    // under that lock, so no write is queued for a closed handle, whatever
    // socket the system has given its value to since. Writes queued and not
    // yet issued are forgotten; their objects stay in the map.
    void CloseConnectionSocket();
    // Takes completions off the port, counting them only, until no write and
    // no receive of the connection is in the system any more; false if that
    // did not happen within the time limit. Runs after the socket was closed,
    // when nothing new can be issued, on the worker or once it has ended.
    bool DrainCompletions();
    // Closes the connection's socket, so that every operation still in the
    // system completes, and drains those completions; afterwards no object
    // is used by the system any more.
    bool CancelAndDrain();
    // On the worker, for a wake packet: issues every queued write in the
    // order Send accepted them, those that follow each other gathered into
    // one WSASend (see OverlappedIo.h). False when one could not be issued:
    // the stream has a gap, so the connection is lost.
    bool IssueQueuedWrites();
    void DeleteWriteObjects(bool bReleaseMemory);

    CRITICAL_SECTION m_csConnect;
    CRITICAL_SECTION m_csLock;
    CRITICAL_SECTION m_csBufferForWrapping;
    BUFFER_OBJ* m_pConnection;
    std::map<void*, BUFFER_OBJ*> m_mapBufferForWrapping;
    std::string m_strAddress;
    int m_nPort;
    HANDLE m_hCompletionPort;
    HANDLE m_hWorkerThread;
    int m_bInitialized;
    int m_bStarted;
    int m_nSendBufferSize;
    int m_nRecvBufferSize;
    int m_bKeepAlive;
    int m_nKeepAliveTime;
    int m_nKeepAliveInterval;
    // Writes accepted by Send that the worker has yet to issue, and the
    // worker's own deque for the batch it issues (empty between batches).
    overlapped::CWriteQueue m_writeQueue;
    std::deque<overlapped::QueuedWrite> m_queIssuing;
    // Named "Unnamed"; nothing writes through it, but its settings are
    // shared by name with every other utility logger of the process.
    qUtility::CLogger m_logger;
    // Operations issued to the system whose completion has not been taken
    // off the port yet: writes (a gathered write counts once) and the
    // connection's receive. Only the worker
    // changes them (Stop reads them once the worker has ended).
    int m_nWritesInSystem;
    int m_bReceiveInSystem;
    // 1 when the last drain (on a lost connection, or at Stop) ran out of
    // time: the system may still use the buffers of the writes it left, so
    // they are given up instead of freed. Set by the worker before OnClose
    // and by Stop; CqClientQueue reads it in OnClose and takes it in Stop.
    int m_bWritesAbandoned;
    // What the worker's own cancel and drain gave as it ended on Stop's
    // request: 1 all came back, -1 some were given up, 0 it did not run.
    // The thread that issued the writes stays alive until the system has
    // handed them back: under Wine a write whose thread ends while it pends
    // completes empty, and a cancel that meets that end can lose its
    // completion, so Stop would wait in vain.
    int m_nStopDrain;
};
}
