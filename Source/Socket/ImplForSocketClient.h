// The engine of CqClientRaw: the connection and write objects, the connect
// sequence and the worker thread on the client's completion port.
#pragma once

#include "Socket/OverlappedIo.h"
#include "Socket/qSocket.h"
#include "Utility/UtilityLogger.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace qSocket
{
class CqClientRaw::Impl
{
public:
    // Operation codes of IO_OBJ::nOperation.
    enum
    {
        OPERATION_CONNECT = 0,  // connect packet, the connection object
        OPERATION_RECEIVE = 1,  // receive in progress, the connection object
        OPERATION_WRITE = 2,    // a WRITE_PIECE issued to the system
        OPERATION_CLOSE = 3,    // close packet, the connection object
    };

    // What every object that the port carries starts with: its address is
    // the OVERLAPPED's, and the operation tells which object it is.
    struct IO_OBJ
    {
        OVERLAPPED overlapped;
        int nOperation;

        IO_OBJ();
    };

    // The connection: its socket, its receive buffer and its addresses.
    struct BUFFER_OBJ : IO_OBJ
    {
        SOCKET sock;
        std::vector<char> vecBuffer;
        std::pair<std::string, int> pairLocalAddress;
        std::pair<std::string, int> pairRemoteAddress;
        CqClientRaw* pOwner;

        BUFFER_OBJ();
        // Closes sock unless it was cleared.
        ~BUFFER_OBJ();

        BUFFER_OBJ(const BUFFER_OBJ&) = delete;
        BUFFER_OBJ& operator=(const BUFFER_OBJ&) = delete;
    };

    struct WRITE_OBJ;

    // One overlapped WSASend: a whole write, the first of several small
    // writes gathered into one WSASend, or one piece of a long write.
    struct WRITE_PIECE : IO_OBJ
    {
        WRITE_OBJ* pWrite;
        char* pData;
        int nLength;
        // The next write's piece that went out in the same gathered WSASend,
        // NULL for the last. Only the first one's completion comes back.
        WRITE_PIECE* pNextGathered;
        // The WSASends in the system, oldest first (see m_pOldestInSystem).
        WRITE_PIECE* pOlderInSystem;
        WRITE_PIECE* pNewerInSystem;
        // When the worker issued it, on m_waitClock.
        double dIssuedWaited;

        WRITE_PIECE();
    };

    // One accepted Send: the caller's buffer and the pieces it goes out in.
    // A write up to kWritePieceBytes is one piece; a longer one goes to the
    // system as consecutive WSASends of at most that many bytes (see
    // ImplForSocketClient.cpp), all issued at once and in order. The object
    // and its pieces are one block of memory (Create, Destroy).
    struct WRITE_OBJ
    {
        char* pData;
        int nLength;
        CqClientRaw* pOwner;
        int nPieces;
        // Pieces whose completion has not come back yet.
        int nPiecesLeft;
        WRITE_PIECE firstPiece;
        // Pieces 1 .. nPieces - 1, right behind the object; NULL for a write
        // of one piece.
        WRITE_PIECE* pMorePieces;
        // Every write object the client holds, in a list of their own, so
        // that tracking a write allocates nothing beyond the object.
        WRITE_OBJ* pPreviousLive;
        WRITE_OBJ* pNextLive;

        // NULL when the memory cannot be had. Never frees the caller's
        // buffer.
        static WRITE_OBJ* Create(int nPieces);
        static void Destroy(WRITE_OBJ* pWrite);
        WRITE_PIECE* Piece(int nIndex);

        WRITE_OBJ(const WRITE_OBJ&) = delete;
        WRITE_OBJ& operator=(const WRITE_OBJ&) = delete;

    private:
        WRITE_OBJ();
        ~WRITE_OBJ() = default;
    };

    // The completion key of CloseConnection's packet (no OVERLAPPED). No
    // socket handle has this value, nor is it the wake packet's.
    static const ULONG_PTR kCloseRequestKey = ~static_cast<ULONG_PTR>(1);

    // What CqClientRaw::Start hands the worker; the worker frees it.
    struct START_BLOCK
    {
        CqClientRaw* pClient;
        HANDLE hCompletionPort;
    };

    // What the system may still use once a connection's socket is closed,
    // when it has not given everything back within kDrainGraceMilliseconds:
    // the worker takes it over from the client, so that neither a host call
    // nor a reconnection waits for the rest. From then on the worker touches
    // nothing of the client (which may be stopped and deleted meanwhile):
    // it takes the remaining completions off the port, up to the drain's
    // limit, then frees the write objects with their buffers (the client
    // reported the writes abandoned, so nobody else frees those), the
    // connection object and the port; whatever is still out at the limit is
    // given up, never freed. Made with the connection, so that taking over
    // never allocates.
    struct REMAINS
    {
        HANDLE hCompletionPort;
        BUFFER_OBJ* pConnection;
        WRITE_OBJ* pLiveWrites;
        int nWritesInSystem;
        int bReceiveInSystem;
        // Since the socket was closed: the drain's limit counts from there.
        qUtility::CElapsedTime objSinceClose;
    };

    Impl();
    ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    BOOL Connect(CqClientRaw* pOwner);
    void ReleaseConnection();
    BOOL PostReceive(BUFFER_OBJ* pObject);
    BOOL PostClose(BUFFER_OBJ* pObject);
    // On the worker, for a connection that is lost: closes it, takes back
    // what the system gives back within the grace, and raises OnClose. The
    // worker ends afterwards; see EndOnWorker for what it returns.
    REMAINS* CloseConnection(int nConnectedSocketID);
    // On the worker, as it ends (a lost connection, or Stop's request):
    // closes the socket and drains for the grace. Returns NULL when
    // everything came back; otherwise the remains, which the worker has
    // taken over from the client (the writes count as abandoned).
    REMAINS* EndOnWorker();
    // The worker's last work once the client may be gone: drains the
    // remains up to the drain's limit and frees them (see REMAINS).
    static void FinishDrain(REMAINS* pRemains);
    void UpdateAddressInfo(BUFFER_OBJ* pObject);
    static std::pair<std::string, int> GetAddressInfo(const sockaddr* pAddress, int nAddressLength);
    static DWORD WINAPI WorkerThreadProc(LPVOID pStartBlock);

    // Cancels every operation of the connection and closes its socket, once,
    // under m_csBufferForWrapping: Send reads the handle and queues its write
    // under that lock, so no write is queued for a closed handle, whatever
    // socket the system has given its value to since. Writes queued and not
    // yet issued are forgotten; their objects stay in the list of live writes.
    void CloseConnectionSocket();
    // Takes completions off the port, counting them only, until no write and
    // no receive of the connection is in the system any more; false if that
    // did not happen within dLimitMilliseconds of objSince. Runs after the
    // socket was closed, when nothing new can be issued, on the worker or
    // once it has ended.
    bool DrainCompletions(const qUtility::CElapsedTime& objSince, double dLimitMilliseconds);
    // The drain itself, on the counts and the port given: the client's own,
    // or the remains'. onWrite(piece) sees each write that comes back.
    template <typename OnWrite>
    static bool DrainPort(HANDLE hCompletionPort, const BUFFER_OBJ* pConnection, int* pnWritesInSystem,
                          int* pbReceiveInSystem, const qUtility::CElapsedTime& objSince,
                          double dLimitMilliseconds, OnWrite onWrite);
    // Closes the connection's socket, so that every operation still in the
    // system completes, and drains those completions for the grace; true
    // when afterwards no object is used by the system any more.
    bool CancelAndDrain();
    // Moves what the system may still use into m_pRemains and returns it:
    // the client keeps no port, no connection object and no write object
    // any more. Under the locks that Send, CloseConnection and the address
    // getters take.
    REMAINS* HandOverRemains();
    // On the worker, for a wake packet: issues a batch of the queued writes
    // in the order Send accepted them, those that follow each other gathered
    // into one WSASend (see OverlappedIo.h), a long one in pieces. False
    // when one could not be issued: the stream has a gap, so the connection
    // is lost. Allocates nothing.
    bool IssueQueuedWrites();
    // Issues one WSASend of the pieces chained from pFirst through
    // pNextGathered and records it as in the system.
    bool IssuePiece(SOCKET sock, WRITE_PIECE* pFirst);
    // On the worker, for the completion of the WSASend that pFirst carried:
    // false when it did not send exactly its bytes, or an OnSend threw (the
    // connection is then to end). Each write whose last piece this was is
    // reported and freed.
    bool PieceCompleted(WRITE_PIECE* pFirst, BOOL bResult, DWORD dwBytes);
    // Reports a write whose every piece went out (OnSend) and frees it with
    // its buffer; false when OnSend threw (the buffer is then left alone).
    bool WriteCompleted(WRITE_OBJ* pWrite);
    // The list of WSASends in the system, under m_csInSystem (the Locked
    // form: the caller holds it).
    void LinkInSystem(WRITE_PIECE* pPiece);
    void UnlinkInSystem(WRITE_PIECE* pPiece);
    void UnlinkInSystemLocked(WRITE_PIECE* pPiece);
    // The list of write objects, under m_csBufferForWrapping.
    void LinkLive(WRITE_OBJ* pWrite);
    void UnlinkLive(WRITE_OBJ* pWrite);
    // Forgets every write object, never freeing the caller's buffers; with
    // bReleaseMemory false the objects are given up instead of freed (the
    // system may still use them).
    void DeleteWriteObjects(bool bReleaseMemory);
    // How long the peer has taken none of the bytes in the system: see
    // CqClientRaw::WriteStallMilliseconds. Any thread.
    double WriteStallMilliseconds();
    // Signals Stop that the worker is done with the client; after this the
    // worker must not touch the client any more.
    void Release();
    // Raises a callback of the owner on the worker (see RaiseCallback).
    template <typename Callback>
    static bool Raise(Callback callback)
    {
        return overlapped::RaiseCallback(callback);
    }

    qUtility::CCriticalSection m_csConnect;
    qUtility::CCriticalSection m_csLock;
    // Send reads the socket and queues under it, and so does everything that
    // posts to the port from outside the worker: the port is the client's
    // until the worker takes it over, which it does under this lock too.
    qUtility::CCriticalSection m_csBufferForWrapping;
    BUFFER_OBJ* m_pConnection;
    // Every write object from its Send until its buffer was reported and
    // freed, or the connection ended; under m_csBufferForWrapping.
    WRITE_OBJ* m_pLiveWrites;
    std::string m_strAddress;
    int m_nPort;
    HANDLE m_hCompletionPort;
    HANDLE m_hWorkerThread;
    // Set by the worker once it is done with the client (it may still take
    // the remains of the connection off the port on its own): what Stop
    // waits for, made by Start.
    HANDLE m_hReleased;
    // Made by Connect, taken over by the worker when it needs them, freed by
    // ReleaseConnection otherwise.
    REMAINS* m_pRemains;
    int m_bInitialized;
    int m_bStarted;
    int m_nSendBufferSize;
    int m_nRecvBufferSize;
    int m_bKeepAlive;
    int m_nKeepAliveTime;
    int m_nKeepAliveInterval;
    // Writes accepted by Send that the worker has yet to issue, and those the
    // worker took from them and has yet to issue, oldest first.
    overlapped::CWriteQueue m_writeQueue;
    std::deque<overlapped::QueuedWrite> m_queIssuing;
    // Named "Unnamed"; nothing writes through it, but its settings are
    // shared by name with every other utility logger of the process.
    qUtility::CLogger m_logger;
    // Operations issued to the system whose completion has not been taken
    // off the port yet: WSASends (a gathered one counts once) and the
    // connection's receive. Only the worker
    // changes them (Stop reads them once the worker has ended).
    int m_nWritesInSystem;
    // The WSASends in the system, oldest first, and when the worker last
    // took a completed one off the port, on m_waitClock: what tells whether
    // the peer takes what is sent. The worker links and unlinks; any thread
    // may look, under m_csInSystem.
    qUtility::CCriticalSection m_csInSystem;
    WRITE_PIECE* m_pOldestInSystem;
    WRITE_PIECE* m_pNewestInSystem;
    double m_dLastWriteCompletion;
    // The time the worker has waited on the port, over the client's life:
    // the peer's silence (its writes' and T8's) is measured on it.
    overlapped::CPortWaitClock m_waitClock;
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
    // 1 once CloseConnection asked for the connection to end: Send refuses
    // every buffer (it reads this under m_csBufferForWrapping, where it is
    // set), and the worker ends the connection at its next packet without
    // an OVERLAPPED. Cleared by Connect.
    std::atomic<int> m_bCloseRequested;
};
}
