// Socket library: TCP connections on I/O completion ports.
//
// CqClientRaw is one outgoing TCP connection with a completion port and a
// worker thread of its own; the worker raises every callback, one at a time.
// CqClientQueue adds tracking of the buffers handed to it and a send throttle.
//
// Callbacks run on the worker thread. A callback must not start, stop,
// uninitialise or destroy its own client (each of these waits for the worker),
// and sends must not overlap Start, Stop or destruction of the same client.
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
    // Connects (blocking) and starts the worker. 1 at once when started.
    BOOL Start();
    // Ends the worker without a callback and releases the connection. Buffers
    // of writes still in flight are not freed: they stay with whoever tracks
    // them.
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
    // caller may end as soon as Send returns. On 1 the client owns the buffer
    // and frees it right after its OnSend; on 0 (length 0 or less, or the
    // connection is lost) it stays with the caller. Before Start and after
    // Stop nothing is sent, the buffer stays with the caller, and the result
    // is 1. A write that the system completes with fewer bytes than its
    // length ends the connection (OnClose): it is never sent again, since
    // that would cut or reorder the stream.
    BOOL Send(char* pBuffer, int nLength);

protected:
    // Raised on the worker thread. OnConnect comes first for every connection;
    // OnClose last, right after the connection was closed and its cancelled
    // operations came back from the system, unless Stop ended it.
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
    // at Stop) ran out of time: the system may then still read the buffers
    // of the writes it kept, so whoever tracks them must give them up rather
    // than free them. Valid in OnClose and after Stop; Take also clears it,
    // so that buffers tracked later are judged by a later drain.
    bool AreWritesAbandoned() const;
    bool TakeWritesAbandoned();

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
    // Stops the raw client and frees every tracked buffer without a callback
    // (should the system not give the writes back within the raw client's
    // time limit, their buffers are given up instead: never freed while it
    // may still read them). The client is no longer initialised afterwards.
    void Stop();
    // No effect: the client's tick is OnTimer after 500 ms without completions.
    void SetTimerInterval(int nMilliseconds);

protected:
    // A class that overrides OnSend passes every call on to this one with the
    // same buffer: OnClose relies on it to walk its tracked buffers.
    void OnConnect() override;
    void OnClose() override;
    void OnSend(char* pBuffer, int nLength, int bCompleted) override;
    void OnReceive(char* pBuffer, int nLength) override;
    void OnTimer(bool bFinal) override;

private:
    bool SendTracked(char* pBuffer, unsigned int nLength, char** ppSentBuffer);

    class Impl;
    Impl* m_pImpl_;
};
}
