// Frame reassembly: the received byte stream of one connection into whole
// HSMS frames, and the T8 check of a frame that stalls half-way. Plain byte
// logic: no socket, no lock, no clock of its own. The network sessions feed it
// what they receive, lend it a sink for what comes out, hand it a clock
// reading, and guard it with their own lock.
#pragma once

namespace qHSMS
{
// The length field and the header: enough to know a frame's length.
const unsigned int FRAME_START_LENGTH = 14;
// MessageLength counts the 10 header bytes and the body.
const unsigned int MIN_MESSAGE_LENGTH = 10;
// The longest frame accepted; a longer one is never allocated.
const unsigned int MAX_MESSAGE_LENGTH = 0x10000000;

// One report of the reassembler. The text is printf-style and takes
// nValueCount of nValues (each as %d); pData and nLength are the bytes the
// report is about, lent for the call.
struct FrameError
{
    int iErrorCode;            // HSMS_ERROR_INVALID_DATA or HSMS_ERROR_T8_TIMEOUT
    char* pData;
    unsigned int nLength;
    const char* pszFormat;
    unsigned int nValueCount;  // 1 or 2
    unsigned int nValues[2];
};

// Where the frames and reports of one call go.
class IFrameSink
{
public:
    // One whole frame, length field included (MessageLength + 4 bytes), lent
    // for the call: a pointer into the fed chunk when the frame lies wholly
    // in it, otherwise the reassembled buffer, freed when this returns. An
    // exception it throws (memory the handling could not get) goes no
    // further: the frame is reported to OnFrameError with
    // HSMS_ERROR_INVALID_DATA and the feed goes on with the next bytes.
    virtual void OnFrame(char* pFrame, unsigned int nLength) = 0;
    // One report. The receiver raises it and records its error code.
    virtual void OnFrameError(const FrameError& error) = 0;
    // The buffer of a frame that arrives in pieces (new[], nSize bytes, up
    // to MAX_MESSAGE_LENGTH + 4), or NULL when the memory cannot be had: the
    // frame is then reported and dropped like one of a bad length.
    virtual char* AllocateFrameBuffer(unsigned int nSize);

protected:
    ~IFrameSink() {}
};

// One partly received frame of one connection, and the reassembly that
// fills it. A network session keeps one per connection for the connection's
// life and serialises every call on it.
//
// Invariants: pBuffer is NULL exactly when both sizes are 0; while it is
// set it holds nRequiredSize bytes of storage and nReceivedSize is below
// nRequiredSize: a complete frame is never left pending. While a sink call
// runs the record is idle (a frame being delivered or reported has been
// taken out of it), so the sink may call CheckT8 but must not Feed.
struct PendingBufferInfo
{
    PendingBufferInfo();
    ~PendingBufferInfo();

    PendingBufferInfo(const PendingBufferInfo&) = delete;
    PendingBufferInfo& operator=(const PendingBufferInfo&) = delete;

    // Takes nLength received bytes (lent for the call) at dNowMilliseconds.
    // Each frame completed goes to sink.OnFrame, in order. A MessageLength
    // outside MIN_MESSAGE_LENGTH..MAX_MESSAGE_LENGTH, or a frame buffer the
    // sink cannot allocate, goes to sink.OnFrameError with
    // HSMS_ERROR_INVALID_DATA: the rest of the chunk and the pending bytes
    // are dropped, and the next chunk starts a new frame. Every piece
    // appended to a pending frame restarts its T8 clock.
    void Feed(char* pData, unsigned int nLength, double dNowMilliseconds, IFrameSink& sink);

    // The T8 check, callable at any moment: if a frame is pending and no
    // piece was appended for nT8Seconds or more by dNowMilliseconds (a
    // reading of the clock that Feed was given), reports it to
    // sink.OnFrameError with HSMS_ERROR_T8_TIMEOUT (the pending bytes, their
    // count and the required size) and drops it. True when it did.
    bool CheckT8(unsigned int nT8Seconds, double dNowMilliseconds, IFrameSink& sink);
    // Whether CheckT8 would drop the pending frame now.
    bool HasStalled(unsigned int nT8Seconds, double dNowMilliseconds) const;

    // Frees the bytes gathered so far: nothing is pending afterwards.
    void Drop();

    // The bytes gathered so far (new[]); NULL when nothing is pending.
    char* pBuffer;
    // The size of pBuffer: FRAME_START_LENGTH while the length field and the
    // header are being gathered, MessageLength + 4 once the length is known.
    unsigned int nRequiredSize;
    unsigned int nReceivedSize;
    // The clock reading at which bytes were last appended: T8 runs from the
    // last piece, not from the first.
    double dLastPieceMilliseconds;

private:
    // Takes a buffer of nNewRequiredSize bytes and the frame's first nCount
    // bytes.
    void Begin(char* pNewBuffer, unsigned int nNewRequiredSize, const char* pData, unsigned int nCount,
               double dNowMilliseconds);
    void Append(const char* pData, unsigned int nCount, double dNowMilliseconds);
    // Hands the pending buffer over and leaves the record idle.
    char* Detach();
};
}
