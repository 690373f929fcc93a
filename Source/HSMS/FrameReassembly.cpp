#include "HSMS/FrameReassembly.h"

#include "HSMS/ItemLayout.h"
#include "HSMS/qHSMS.h"

#include <string.h>

#include <new>

namespace qHSMS
{
namespace
{
const char TEXT_TOO_SHORT[] = "Invalid HSMS message data. Total length should greater than 10. Total length:%d";
const char TEXT_TOO_LONG[] =
    "Invalid HSMS message data. Total length should less than 0x10000000 (256MB). Total length:%d";
const char TEXT_OUT_OF_MEMORY[] = "Invalid HSMS message data. Out of memory for the message. Total length:%d";
const char TEXT_T8_TIMEOUT[] =
    "Timeout occurred. T8 network inter character timeout. Pending buffer size:%d , Required size:%d";

unsigned int ReadMessageLength(const char* p)
{
    return wire::ReadBigEndian32(reinterpret_cast<const unsigned char*>(p));
}

void Report(IFrameSink& sink, int iErrorCode, char* pData, unsigned int nLength, const char* pszFormat,
            unsigned int nValueCount, unsigned int nFirst, unsigned int nSecond = 0)
{
    const FrameError error = {iErrorCode, pData, nLength, pszFormat, nValueCount, {nFirst, nSecond}};
    sink.OnFrameError(error);
}

// Reports an unusable MessageLength; false when L is one.
bool CheckMessageLength(unsigned int L, char* pData, unsigned int nLength, IFrameSink& sink)
{
    if (L < MIN_MESSAGE_LENGTH)
        Report(sink, HSMS_ERROR_INVALID_DATA, pData, nLength, TEXT_TOO_SHORT, 1, L);
    else if (L > MAX_MESSAGE_LENGTH)
        Report(sink, HSMS_ERROR_INVALID_DATA, pData, nLength, TEXT_TOO_LONG, 1, L);
    else
        return true;
    return false;
}

// The buffer of a frame of MessageLength L (already checked), or NULL,
// reported, when the memory cannot be had: up to 256 MB may be more than the
// process can get (a 32-bit host), and that must never end it.
char* AllocateFrame(unsigned int L, char* pData, unsigned int nLength, IFrameSink& sink)
{
    char* pFrame = sink.AllocateFrameBuffer(L + 4);
    if (pFrame == NULL)
        Report(sink, HSMS_ERROR_INVALID_DATA, pData, nLength, TEXT_OUT_OF_MEMORY, 1, L);
    return pFrame;
}

// Hands one whole frame to the sink. The owner's handling of a frame may need
// far more memory than the frame (up to 256 MB of it), which a 32-bit host
// above all may not get, and the worker thread that feeds the frames must
// never be left by an exception: whatever the handling throws ends here, and
// the frame is reported as one the memory did not suffice for.
void Deliver(IFrameSink& sink, char* pFrame, unsigned int nLength)
{
    try
    {
        sink.OnFrame(pFrame, nLength);
    }
    catch (...)
    {
        try
        {
            Report(sink, HSMS_ERROR_INVALID_DATA, pFrame, nLength, TEXT_OUT_OF_MEMORY, 1, nLength - 4);
        }
        catch (...)
        {
        }
    }
}
}

char* IFrameSink::AllocateFrameBuffer(unsigned int nSize)
{
    return new (std::nothrow) char[nSize];
}

PendingBufferInfo::PendingBufferInfo()
    : pBuffer(NULL)
    , nRequiredSize(0)
    , nReceivedSize(0)
    , dLastPieceMilliseconds(0)
{
}

PendingBufferInfo::~PendingBufferInfo()
{
    Drop();
}

void PendingBufferInfo::Drop()
{
    delete[] Detach();
}

char* PendingBufferInfo::Detach()
{
    char* pDetached = pBuffer;
    pBuffer = NULL;
    nRequiredSize = 0;
    nReceivedSize = 0;
    return pDetached;
}

void PendingBufferInfo::Begin(char* pNewBuffer, unsigned int nNewRequiredSize, const char* pData,
                              unsigned int nCount, double dNowMilliseconds)
{
    pBuffer = pNewBuffer;
    nRequiredSize = nNewRequiredSize;
    nReceivedSize = 0;
    Append(pData, nCount, dNowMilliseconds);
}

void PendingBufferInfo::Append(const char* pData, unsigned int nCount, double dNowMilliseconds)
{
    memcpy(pBuffer + nReceivedSize, pData, nCount);
    nReceivedSize += nCount;
    dLastPieceMilliseconds = dNowMilliseconds;
}

void PendingBufferInfo::Feed(char* pData, unsigned int nLength, double dNowMilliseconds, IFrameSink& sink)
{
    char* p = pData;
    unsigned int n = nLength;

    while (n > 0)
    {
        if (pBuffer == NULL)
        {
            if (n < FRAME_START_LENGTH)
            {
                // Without memory for the frame's start the bytes are
                // dropped, like those of a frame that cannot be allocated.
                char* pStart = new (std::nothrow) char[FRAME_START_LENGTH];
                if (pStart == NULL)
                    Report(sink, HSMS_ERROR_INVALID_DATA, p, n, TEXT_OUT_OF_MEMORY, 1, n);
                else
                    Begin(pStart, FRAME_START_LENGTH, p, n, dNowMilliseconds);
                return;
            }
            const unsigned int L = ReadMessageLength(p);
            // The rest of the chunk is dropped; the next one starts a frame.
            if (!CheckMessageLength(L, p, n, sink))
                return;
            const unsigned int F = L + 4;
            if (n < F)
            {
                char* pFrame = AllocateFrame(L, p, n, sink);
                if (pFrame != NULL)
                    Begin(pFrame, F, p, n, dNowMilliseconds);
                return;
            }
            // A frame that lies wholly in the chunk goes without a copy.
            Deliver(sink, p, F);
            p += F;
            n -= F;
            continue;
        }

        if (nRequiredSize == FRAME_START_LENGTH && nReceivedSize < FRAME_START_LENGTH)
        {
            if (nReceivedSize + n < FRAME_START_LENGTH)
            {
                Append(p, n, dNowMilliseconds);
                return;
            }
            // Complete the 14 bytes in place to read the length; the frame
            // buffer takes them from the received chunk again below.
            const unsigned int nHeld = nReceivedSize;
            memcpy(pBuffer + nHeld, p, FRAME_START_LENGTH - nHeld);
            char* pStart = Detach();
            const unsigned int L = ReadMessageLength(pStart);
            char* pFrame = NULL;
            if (CheckMessageLength(L, pStart, FRAME_START_LENGTH, sink))
                pFrame = AllocateFrame(L, pStart, FRAME_START_LENGTH, sink);
            if (pFrame != NULL)
                memcpy(pFrame, pStart, nHeld);
            delete[] pStart;
            if (pFrame == NULL)
                return;
            pBuffer = pFrame;
            nRequiredSize = L + 4;
            nReceivedSize = nHeld;
        }

        const unsigned int r = nRequiredSize - nReceivedSize;
        if (n < r)
        {
            Append(p, n, dNowMilliseconds);
            return;
        }
        Append(p, r, dNowMilliseconds);
        const unsigned int nFrameLength = nRequiredSize;
        char* pFrame = Detach();
        Deliver(sink, pFrame, nFrameLength);
        delete[] pFrame;
        p += r;
        n -= r;
    }
}

bool PendingBufferInfo::HasStalled(unsigned int nT8Seconds, double dNowMilliseconds) const
{
    const unsigned int nT8Milliseconds = nT8Seconds * 1000;
    return pBuffer != NULL && dNowMilliseconds - dLastPieceMilliseconds >= static_cast<double>(nT8Milliseconds);
}

bool PendingBufferInfo::CheckT8(unsigned int nT8Seconds, double dNowMilliseconds, IFrameSink& sink)
{
    if (!HasStalled(nT8Seconds, dNowMilliseconds))
        return false;
    const unsigned int nReceived = nReceivedSize;
    const unsigned int nRequired = nRequiredSize;
    char* pStalled = Detach();
    Report(sink, HSMS_ERROR_T8_TIMEOUT, pStalled, nReceived, TEXT_T8_TIMEOUT, 2, nReceived, nRequired);
    delete[] pStalled;
    return true;
}
}
