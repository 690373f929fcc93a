// The engine of CqServerRaw: the accept pool, the write objects and the worker
// thread on the server's completion port.
#pragma once

#include "Socket/OverlappedIo.h"
#include "Socket/qSocket.h"
#include "Utility/UtilityLogger.h"
#include "Utility/qUtility.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qSocket
{
class CqServerRaw::Impl
{
public:
    // Operation codes of BUFFER_OBJ::nOperation: what an object has in the
    // system. A slot has at most one of its accept and its receive there at a
    // time, so the code tells which of the two a completion of the slot is.
    enum
    {
        OPERATION_ACCEPT = 0,
        OPERATION_READ = 1,
        OPERATION_WRITE = 2,
    };

    // Where a slot is in its life.
    enum SlotState
    {
        SLOT_ACCEPTING,   // its accept is in the system
        SLOT_CONNECTED,   // an open connection that takes writes
        SLOT_CLOSING,     // closed to writes, cancelled; waits for its operations
        SLOT_WAITING,     // waits for the re-arm pass
    };

    // One overlapped operation. The OVERLAPPED comes first: the object's
    // address is what Winsock and the completion port carry.
    struct BUFFER_OBJ
    {
        OVERLAPPED overlapped;
        SOCKET sockListen;
        SOCKET sock;
        char* pData;
        int nLength;
        int nOperation;
        int bAssociated;
        std::vector<char> vecBuffer;
        std::pair<std::string, int> pairLocalAddress;
        std::pair<std::string, int> pairRemoteAddress;
        CqServerRaw* pOwner;

        // A slot's bookkeeping. nSockID and nGeneration name the slot's
        // current connection; the generation grows with every accept, so a
        // close request or a write meant for an earlier connection on the
        // same slot is recognised. The counters say what the system holds.
        int nState;
        int nSockID;
        unsigned int nGeneration;
        DWORD dwAddressLength;   // the address layout the slot was armed with
        int nReceiveLength;      // bytes a receive asks for
        int bAcceptInSystem;
        int bReceiveInSystem;
        int nWritesInSystem;     // a gathered write counts once
        qUtility::CElapsedTime objClosing;  // since the slot began closing

        // A write object's connection: its slot and the slot's generation
        // when Send accepted it; whether the system has it.
        BUFFER_OBJ* pSlot;
        unsigned int nSlotGeneration;
        int bInSystem;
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

    Impl();
    ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Start's steps: the listening socket, the pool, the worker.
    bool CreateListenSocket();
    void CloseListenSocket();
    SOCKET CreateAcceptSocket();
    BUFFER_OBJ* CreateAcceptObject(CqServerRaw* pOwner);
    BOOL RenewAcceptObject(BUFFER_OBJ* pBufferObj);
    // Cancels every operation of the pool and the writes, takes their
    // completions off the port and then deletes the slots and write objects;
    // whatever the system keeps past the time limit is given up. Also empties
    // the port of packets. Runs while no worker runs. False if something had
    // to be given up.
    bool ReleasePool();

    // Remembers an object the system kept past the time limit (see
    // m_setGivenUp); never throws.
    void GiveUpObject(BUFFER_OBJ* pObject);
    BUFFER_OBJ* FindConnection(int nSockID);
    BOOL PostClose(BUFFER_OBJ* pSlot);
    BOOL PostReceive(BUFFER_OBJ* pSlot);
    void UpdateAddressInfo(BUFFER_OBJ* pSlot);
    static std::pair<std::string, int> GetAddressInfo(const sockaddr* pAddress, int nAddressLength);
    bool IsWorkerThread() const;

    // The worker's loop and its own state (ImplForSocketServer.cpp).
    class Worker;
    static DWORD WINAPI WorkerThreadProc(LPVOID pParam);

    qUtility::CCriticalSection m_csConnect;
    qUtility::CCriticalSection m_csLock;
    qUtility::CCriticalSection m_csBufferForWrapping;
    std::deque<BUFFER_OBJ*> m_queBuffer;
    std::map<void*, BUFFER_OBJ*> m_mapBufferForWrapping;
    SOCKET m_sockListen;
    int m_nPort;
    HANDLE m_hCompletionPort;
    HANDLE m_hWorkerThread;
    int m_bInitialized;
    int m_bStarted;
    int m_nAcceptCount;
    int m_nSendBufferSize;
    int m_nRecvBufferSize;
    int m_bKeepAlive;
    int m_nKeepAliveTime;
    int m_nKeepAliveInterval;

    // The listening socket's accept extensions, loaded by Start.
    overlapped::AcceptExtensions m_extensions;
    // Writes accepted by Send that the worker has yet to issue.
    overlapped::CWriteQueue m_writeQueue;
    // The connections that take writes, by id: from the accept to the moment
    // the worker begins to close them. Guarded by m_csBufferForWrapping, under
    // which Send looks its connection up and queues its write.
    std::map<int, BUFFER_OBJ*> m_mapOpenConnection;
    // The worker's thread id while it runs, so that calls made from a
    // callback can tell that they run on the worker.
    volatile DWORD m_dwWorkerThreadId;
    // Objects the system kept past the time limit: never freed, never used
    // again, only recognised when a late completion brings one back.
    std::set<void*> m_setGivenUp;
    // 1 when the close now being reported (in OnClose) or the last Stop had
    // to give operations up; see CqServerRaw::AreWritesAbandoned.
    int m_bWritesAbandoned;
    // What the worker's own cancel and drain gave as it ended on Stop's
    // request: 1 all came back, -1 some were given up, 0 it did not run.
    // The thread that issued the writes stays alive until the system has
    // handed them back: under Wine a write whose thread ends while it pends
    // completes empty, and a cancel that meets that end can lose its
    // completion, so Stop would wait in vain.
    int m_nStopDrain;
    // The time the worker has waited on the port, over the server's life.
    overlapped::CPortWaitClock m_waitClock;
    // Named "Unnamed"; nothing writes through it, but its settings are
    // shared by name with every other utility logger of the process.
    qUtility::CLogger m_logger;
};
}
