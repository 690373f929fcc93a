// Socket library: TCP connections on I/O completion ports.
//
// CqClientRaw is one outgoing TCP connection with a completion port and a
// worker thread of its own; the worker raises every callback, one at a time.
// CqClientQueue adds tracking of the buffers handed to it and a send throttle.
//
// CqServerRaw listens on one port of every IPv4 interface with a pool of
// pre-posted accepts and raises the callbacks of all its connections on one
// worker thread; each connection is named by its nSockID from its OnConnect to
// its OnClose. CqServerQueue copies and queues what it is given to send, to one
// connection or to all, on a sender thread of its own that also raises a
// periodic OnTimer.
//
// Callbacks run on the worker thread. A callback must not start, stop,
// uninitialise or destroy its own client or server (each of these waits for
// the worker), and sends must not overlap Start, Stop or destruction of the
// same object.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <utility>

namespace qSocket
{
// Option numbers of SetOption.
enum SocketOption
{
    SOCKET_OPTION_ACCEPT_COUNT = 0,         // servers only: pre-posted accepts, > 0
    SOCKET_OPTION_SEND_BUFFER_SIZE = 1,     // SO_SNDBUF, >= 0
    SOCKET_OPTION_RECV_BUFFER_SIZE = 2,     // SO_RCVBUF and the receive buffer size, > 0
    SOCKET_OPTION_KEEP_ALIVE = 3,           // 0 off, anything else on
    SOCKET_OPTION_KEEP_ALIVE_TIME = 4,      // milliseconds, > 0
    SOCKET_OPTION_KEEP_ALIVE_INTERVAL = 5,  // milliseconds, > 0
};

class CqClientRaw
{
public:
    CqClientRaw();
    ~CqClientRaw();

    CqClientRaw(const CqClientRaw&) = delete;
    CqClientRaw& operator=(const CqClientRaw&) = delete;

    // Stores the server's dotted IPv4 address and port (nothing is validated
    // here) after WSAStartup. A client already initialised keeps its address
    // and port and returns 1.
    BOOL Initialize(std::string strAddress, int nPort);
    // Stops a started client and forgets the address and port.
    BOOL Uninitialize();
    // Connects and starts the worker; 1 at once when started. A connect that
    // is neither accepted nor refused within 2 s is given up (0), so the call
    // never takes longer, whatever the network does.
    BOOL Start();
    // Ends the worker without a callback and releases the connection. Buffers
    // of writes still in flight are not freed: they stay with whoever tracks
    // them, unless the system kept some of them past a short grace (see
    // AreWritesAbandoned). Stop waits for the worker's callback under way,
    // never for the system to give back what it keeps.
    BOOL Stop();
    // Stores an option for the next Start; 0 while started, for an unknown
    // option or a value out of range.
    BOOL SetOption(int nOption, int nValue);
    // Address text and port of the connection's two ends while started; empty
    // text and 0 otherwise.
    std::pair<std::string, int> GetLocalAddress();
    std::pair<std::string, int> GetRemoteAddress();

    // Overlapped write of the whole buffer, which must come from new[]. The
    // worker thread issues the writes in the order Send accepted them, so a
    // caller may end as soon as Send returns; a write longer than 32 KB goes
    // to the system in pieces of that size, one after the other, so that a
    // peer that reads shows it piece by piece (see WriteStallMilliseconds).
    // On 1 the client owns the buffer and frees it right after its OnSend;
    // on 0 (length 0 or less, the connection is lost, or the process has no
    // memory for the write's bookkeeping) it stays with the caller. Before
    // Start and after Stop nothing is sent, the buffer stays with the caller,
    // and the result is 1. A write that the system completes with fewer
    // bytes than its length ends the connection (OnClose): it is never sent
    // again, since that would cut or reorder the stream. Never throws.
    BOOL Send(char* pBuffer, int nLength);

protected:
    // Raised on the worker thread. OnConnect comes first for every connection;
    // OnClose last, right after the connection was closed and its cancelled
    // operations came back from the system (or a short grace passed; see
    // AreWritesAbandoned), unless Stop ended it. A callback
    // that throws does not end the worker: the exception stops there, and
    // the connection ends through the usual close (OnClose follows), since
    // the stream cannot be followed past what the callback left undone (a
    // throwing OnTimer is only dropped). The buffer of an OnSend that threw
    // is not freed: it goes with the writes not reported, which whoever
    // tracks them frees with the connection (see AreWritesAbandoned).
    virtual void OnConnect() {}
    virtual void OnClose() {}
    // A write completed: the buffer and the length given to Send.
    virtual void OnSend(char* pBuffer, int nLength, int bCompleted)
    {
        (void)pBuffer;
        (void)nLength;
        (void)bCompleted;
    }
    // Received bytes, lent for the call.
    virtual void OnReceive(char* pBuffer, int nLength)
    {
        (void)pBuffer;
        (void)nLength;
    }
    // 500 ms passed without any completion of the connection.
    virtual void OnTimer(bool bFinal) { (void)bFinal; }

    // Whether the last drain of cancelled writes (on a lost connection, or
    // at Stop) left writes with the system past its grace: their buffers
    // (those of every write not reported by an OnSend with 1 that returned)
    // then belong to the client, so whoever tracks them forgets them and
    // never frees them. The worker frees them itself once the system gives
    // them back, or gives them up for good should it keep them past the
    // drain's limit, and neither Stop nor a new connection waits for that.
    // Valid in OnClose and after Stop; Take also clears it, so that buffers
    // tracked later are judged by a later drain.
    bool AreWritesAbandoned() const;
    bool TakeWritesAbandoned();

    // How long the worker has waited on its port for something to take, in
    // milliseconds, over the client's life: a clock that stands still while
    // the worker works (in a callback, or kept from running by a loaded
    // machine). What a peer sends while the worker is busy is taken as soon
    // as it waits again, so the peer's silence is measured on this clock:
    // it counts only time in which there was nothing of the peer's to take.
    // Any thread; it takes only a lock of its own.
    double WorkerWaitMilliseconds() const;

    // Ends the connection as a lost one, for a class whose stream cannot go
    // on (a frame went out in part): from now on Send refuses every buffer,
    // and the worker closes the connection and raises OnClose. Any thread;
    // it waits for nothing and takes only the lock Send takes. Without a
    // connection it does nothing.
    void CloseConnection();
    // Whether Send would queue a write now: started, the connection not lost
    // and not asked to close. Any thread; a hint only, as the connection may
    // be lost right after.
    bool IsOpenToWrites() const;
    // How long the peer has taken nothing of what the system holds for it,
    // in milliseconds of WorkerWaitMilliseconds: 0 while no write is in the
    // system; otherwise the worker's waiting since it took the last WSASend
    // that completed, or since the oldest one went to the system if that
    // came later. A worker busy with a long callback is not the peer's
    // silence: the writes the system finished meanwhile are taken as soon
    // as it waits again. Writes queued for the worker and not yet issued do
    // not count: they wait for this client, not for the peer. Any thread; it
    // takes only locks of its own.
    double WriteStallMilliseconds() const;

private:
    class Impl;
    Impl* m_pImpl_;
};

class CqClientQueue : public CqClientRaw
{
public:
    CqClientQueue();
    ~CqClientQueue();

    // Sends a new[] buffer without copying it. Refused (false, the buffer stays
    // with the caller) for a length of 0 or above 0xA00000 and while not
    // connected. If the raw send fails at once, the buffer is freed and the
    // result is false. Otherwise the client owns and tracks it until its write
    // completes, the connection closes or the client stops. Once more than 5
    // sends are outstanding, the caller waits up to 100 ms for completions
    // after its send has been posted.
    //
    // ppSentBuffer may be null. Otherwise it receives the address of the
    // buffer that went to the raw send, or null when the send was refused
    // before that. After a false result it tells the two cases apart: null,
    // the buffer is still the caller's; not null, the client has freed it.
    // After a true result the address is an identity only (to match it with
    // a later OnSend): the write may have completed and the buffer been freed
    // before SendBuffer returns, so it must never be dereferenced or freed.
    bool SendBuffer(char* pBuffer, unsigned int nLength, char** ppSentBuffer);
    // As SendBuffer with a copy of the bytes; the caller's bytes are never
    // taken and may be reused as soon as it returns. ppSentBuffer receives the
    // copy's address, under the same rules as for SendBuffer: after true an
    // identity only, never to be dereferenced or freed.
    bool Send(const void* pData, unsigned int nLength, char** ppSentBuffer);
    // SendBuffer and Send without the wait at a closed gate, for a caller
    // that posts under a lock of its own: it makes the wait with WaitAtGate
    // once it has released that lock, so that other senders and the worker
    // never wait behind its wait.
    bool SendBufferNoWait(char* pBuffer, unsigned int nLength, char** ppSentBuffer);
    bool SendNoWait(const void* pData, unsigned int nLength, char** ppSentBuffer);
    // What SendAllNoWait did with the buffers.
    enum SendResult
    {
        SEND_RESULT_SENT,       // every buffer went to the raw send
        SEND_RESULT_REFUSED,    // none did: not connected, the bound, a lost connection
        SEND_RESULT_NO_MEMORY,  // none did: the process had no memory for their bookkeeping
    };
    // What the queued bound (see GetQueuedBytes) does with a send.
    enum SendClass
    {
        // Refused at the bound: what the host can do without when its peer
        // is slower than it (log records).
        SEND_CLASS_BOUNDED,
        // Taken past the bound, into a reserve above it: what the owner's
        // protocol cannot do without on this connection (its own messages:
        // a registration, an announcement, a reply the peer waits for), so
        // that a connection kept full by bounded sends still carries them,
        // in their order among the rest. A peer that lets even the reserve
        // fill up is given up as one that takes nothing (REFUSED). A set
        // longer than the whole reserve, while the reserve is unused, is
        // refused as a bounded one: the connection goes on.
        SEND_CLASS_RESERVED,
    };
    // Sends new[] buffers that must reach the peer whole or not at all (the
    // pieces of one message), consecutively and without the gate's wait.
    // The client takes every buffer, whatever the result. SENT when all went
    // to the raw send. Otherwise none did, and nothing was sent: REFUSED as
    // SendBuffer refuses one (a length of 0 or above 0xA00000 among them,
    // not connected, the bound below for sendClass), NO_MEMORY when the
    // connection would have taken them but the memory to track them could
    // not be had. Should the raw send refuse one after others went (the
    // connection is lost), the connection is ended before any other send
    // can follow the ones on their way, and the result is REFUSED.
    SendResult SendAllNoWait(char* const* ppBuffers, const unsigned int* pnLengths, size_t nCount,
                             SendClass sendClass);
    // While the gate is closed (more than 5 sends outstanding), waits up to
    // 100 ms for completions to open it.
    void WaitAtGate();
    // The bytes of the buffers tracked now: posted, not yet completed.
    //
    // What is tracked is bounded: a send that would take it past 64 MB is
    // refused (false, nothing taken) while the connection goes on and what
    // it holds still goes out, whole and in order: a peer that reads, but
    // more slowly than the host sends, costs the host a bounded amount of
    // memory and the sends that do not fit. Only SendAllNoWait's reserved
    // sends go past it, up to a reserve of 16 MB above it. A peer that takes nothing for
    // 10 s (WriteStallMilliseconds) is given up: the send that finds it so
    // is refused and the connection counts as lost; its OnClose follows on
    // the worker, with every tracked buffer handed back as for any lost
    // connection, and every later send is refused. The tick (OnTimer) makes
    // the same check of the peer's silence.
    unsigned long long GetQueuedBytes();
    // Stops the raw client and frees every tracked buffer without a callback
    // (should the system not give the writes back within the raw client's
    // time limit, their buffers are given up instead: never freed while it
    // may still read them). The client is no longer initialised afterwards.
    void Stop();
    // No effect: the client's tick is OnTimer after 500 ms without completions.
    void SetTimerInterval(int nMilliseconds);

protected:
    // A class that overrides OnSend passes every call on to this one with the
    // same buffer: OnClose relies on it to walk its tracked buffers. One that
    // overrides OnTimer passes it on too, or the tick does not check the
    // peer's silence.
    void OnConnect() override;
    void OnClose() override;
    void OnSend(char* pBuffer, int nLength, int bCompleted) override;
    void OnReceive(char* pBuffer, int nLength) override;
    void OnTimer(bool bFinal) override;

private:
    enum SendOutcome
    {
        SEND_ALL,        // every buffer went to the raw send
        SEND_NONE,       // none did: refused, or the first one failed the raw send
        SEND_NO_MEMORY,  // none did, for want of memory for their bookkeeping
        SEND_CUT,        // some did, and the raw send failed the next one
    };
    // Tracks the buffers and hands them to the raw send, in order, under the
    // bound of sendClass and the peer's silence. ppSentBuffer (may be NULL)
    // receives the last buffer handed to the raw send. A buffer the raw send
    // refused is freed here, and so is every buffer behind it, and when
    // others went before it (SEND_CUT) the connection is ended before the
    // lock that every sender takes is left; bOwned: the client has taken the
    // buffers (copies, or SendAllNoWait's), so refused ones are freed here
    // too.
    SendOutcome SendTracked(char* const* ppBuffers, const unsigned int* pnLengths, size_t nCount,
                            char** ppSentBuffer, bool bOwned, SendClass sendClass);
    static SendOutcome Refuse(char* const* ppBuffers, size_t nCount, bool bOwned, SendOutcome outcome);
    // Refuses every later send and asks the worker to close the connection.
    void GiveUpConnection();

    class Impl;
    Impl* m_pImpl_;
};

class CqServerRaw
{
public:
    CqServerRaw();
    ~CqServerRaw();

    CqServerRaw(const CqServerRaw&) = delete;
    CqServerRaw& operator=(const CqServerRaw&) = delete;

    // WSAStartup and the completion port; stores the port to listen on. A
    // server already initialised keeps its port and returns 1.
    BOOL Initialize(int nPort);
    // Stops a started server and closes the completion port; 0 if Stop failed.
    BOOL Uninitialize();
    // Listens on the port of every IPv4 interface (backlog 100), pre-posts the
    // accept pool and starts the worker. 1 at once when started.
    BOOL Start();
    // Ends the worker without a callback: open connections end without
    // OnClose, and the buffers of writes not completed stay with whoever
    // tracks them (should the system not give them back within the time
    // limit, they are given up: see AreWritesAbandoned).
    BOOL Stop();
    // Stores an option for the next Start; 0 while started, for an unknown
    // option or a value out of range.
    BOOL SetOption(int nOption, int nValue);
    // Numeric address text and port of a connection's two ends while it is
    // open (from its OnConnect to its OnClose); empty text and 0 otherwise.
    std::pair<std::string, int> GetLocalAddress(int nSockID);
    std::pair<std::string, int> GetRemoteAddress(int nSockID);
    // Asks the worker to close an open connection; its OnClose follows on the
    // worker. 1 when asked, and when the server is not started; 0 when no
    // open connection has that id. Callbacks may call it and the address
    // getters: on the worker they never wait for another thread.
    BOOL CloseConnection(int nSockID);

    // Overlapped write of the whole buffer (from new[]) to an open connection.
    // The worker issues the writes in the order Send accepted them, so a
    // caller may end as soon as Send returns. On 1 the buffer is the server's
    // until its OnSend with 1, right after which it is freed; if the
    // connection closes first, no OnSend comes and the buffer stays the
    // caller's. On 0 (length 0 or less, no open connection with that id) it
    // stays the caller's. Before Start and after Stop nothing is sent and the
    // result is 1. A write that the system completes with fewer bytes than its
    // length ends the connection: it is never sent again.
    BOOL Send(int nSockID, char* pBuffer, int nLength);

protected:
    // Raised on the worker thread, one at a time. OnConnect and OnClose run
    // with the server's connection lock held. OnClose comes once per
    // connection, after its socket was closed and every operation of the
    // connection came back from the system, unless Stop ended it.
    virtual void OnConnect(int nSockID) { (void)nSockID; }
    virtual void OnClose(int nSockID) { (void)nSockID; }
    // A write of an open connection completed: the buffer and the length
    // given to Send, bCompleted 1.
    virtual void OnSend(int nSockID, char* pBuffer, int nLength, int bCompleted)
    {
        (void)nSockID;
        (void)pBuffer;
        (void)nLength;
        (void)bCompleted;
    }
    // Received bytes, lent for the call.
    virtual void OnReceive(int nSockID, char* pBuffer, int nLength)
    {
        (void)nSockID;
        (void)pBuffer;
        (void)nLength;
    }

    // Whether the system kept operations of the connection being closed (in
    // OnClose) or of the server being stopped (after Stop) beyond the time
    // limit: it may then still read the buffers of those writes, so whoever
    // tracks them gives them up rather than frees them. Take also clears it.
    bool AreWritesAbandoned() const;
    bool TakeWritesAbandoned();

    // How long the worker has waited on its port for something to take, in
    // milliseconds, over the server's life: a clock that stands still while
    // the worker works (in a callback for any connection, or kept from
    // running by a loaded machine). A peer's silence is measured on it: what
    // a peer sends while the worker is busy is taken as soon as it waits
    // again. Any thread; it takes only a lock of its own, so it may be
    // called under the caller's own locks.
    double WorkerWaitMilliseconds() const;

    // Ends an open connection as a lost one, for a class whose stream to it
    // cannot go on (a message went out in part): from now on Send refuses
    // every buffer for it, and the worker closes it and raises OnClose. Any
    // thread, under the caller's own locks: it waits for nothing and takes
    // only the innermost lock of the server (the one Send takes). Without
    // such a connection it does nothing.
    void EndConnection(int nSockID);

private:
    class Impl;
    Impl* m_pImpl_;
};

class CqServerQueue : public CqServerRaw
{
public:
    // Starts the sender thread at once; sets the send-buffer option to 0.
    CqServerQueue();
    ~CqServerQueue();

    // Copies the bytes and queues the copy for every open connection; false
    // (nothing copied) for a length of 0 or above 0xA00000. The sender thread
    // hands one copy per connection to the raw send; a copy that cannot be
    // sent goes through OnSend with 0 and is freed. While a debugger is
    // attached the copies go to the raw send at once, on the caller's thread.
    bool Send(const void* pData, unsigned int nLength);
    // The same for one connection; nSockID 0 means every connection, as in
    // the form above. The last argument is not read.
    bool Send(int nSockID, const void* pData, unsigned int nLength, int nReserved);
    // As Send, for bytes that must reach a peer whole or not at all (a frame
    // longer than one send): they go as consecutive sends of nPieceLength
    // bytes (the last one shorter), every piece copied before any is queued
    // and all queued at once, so a copy that cannot be made leaves nothing
    // queued (false). False too for a length of 0 and a piece length of 0 or
    // above 0xA00000. A piece that the raw send refuses for an open
    // connection once the sender thread hands them on ends that connection
    // (EndConnection), so that its peer never reads what follows as the
    // rest of the message. While a debugger is attached the pieces go to the
    // raw send at once, in order, and the first one refused stops the rest
    // and ends that connection likewise.
    bool SendWhole(int nSockID, const void* pData, unsigned int nLength, unsigned int nPieceLength);
    // The OnTimer period in milliseconds (at least 10 ms apart); INFINITE, the
    // initial value, means no ticks.
    void SetTimerInterval(unsigned int nMilliseconds);
    // Restarts the sender thread if a Stop ended it, then starts the raw
    // server.
    BOOL Start();
    // Ends the sender thread (after two last drain passes and OnTimer with
    // true), stops and uninitialises the raw server, and frees every queued
    // and tracked buffer without OnSend.
    void Stop();

protected:
    // A class that overrides one of these passes each call on to this class:
    // the tracking of the buffers in flight rests on them.
    void OnConnect(int nSockID) override;
    void OnClose(int nSockID) override;
    void OnSend(int nSockID, char* pBuffer, int nLength, int bCompleted) override;
    void OnReceive(int nSockID, char* pBuffer, int nLength) override;
    // Raised on the sender thread without a lock: false once per interval,
    // true once as the thread ends.
    virtual void OnTimer(bool bFinal) { (void)bFinal; }

private:
    static DWORD WINAPI SenderThreadProc(LPVOID pParam);
    void RunSender();
    void DrainPass();
    // OnTimer, and OnSend with 0 for a send that could not be made, raised
    // so that no exception leaves the sender thread.
    void Tick(bool bFinal);
    void Report(int nSockID, char* pBuffer, unsigned int nLength);
    // The debugger's path: hands copies of the pieces to the raw send at
    // once, to one connection or (0) to every one, each of which gets them
    // all or, should one be refused, none after it; bPieces: a message of
    // several pieces, whose connection a refused piece ends.
    bool SendNow(int nSockID, const char* pData, unsigned int nLength, unsigned int nPieceLength, bool bPieces);
    void StartSenderThread();

    class Impl;
    Impl* m_pImpl_;
};
}
