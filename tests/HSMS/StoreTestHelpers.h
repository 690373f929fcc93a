// Helpers for the tests of the HSMS message store: byte vectors, the wire
// image of a stored message, and a buffer whose end touches an inaccessible
// page, so that any read past a frame faults at once.
#pragma once

#include "HSMS/MessageStore.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace hsmstest
{
typedef std::vector<unsigned char> Bytes;

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes result;
    for (const Bytes& part : parts)
        result.insert(result.end(), part.begin(), part.end());
    return result;
}

inline Bytes Repeat(unsigned char chByte, size_t nCount)
{
    return Bytes(nCount, chByte);
}

inline Bytes ToBytes(const std::string& str)
{
    return Bytes(str.begin(), str.end());
}

// The bytes from nBegin up to nEnd.
inline Bytes Slice(const Bytes& bytes, size_t nBegin, size_t nEnd)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(nBegin), bytes.begin() + static_cast<std::ptrdiff_t>(nEnd));
}

// The message as it goes on the wire: every buffer in order.
inline Bytes WireImage(qHSMS::CProtocolSession::Impl& store, int iMessageID)
{
    Bytes image;
    const qHSMS::HSMSMessage* pMessage = store.GetMessageBuffers(iMessageID);
    if (pMessage == NULL)
        return image;
    for (const WSABUF& buffer : pMessage->vecBuffer)
        image.insert(image.end(), buffer.buf, buffer.buf + buffer.len);
    return image;
}

// The message text only: the image after the length field and the header.
inline Bytes ItemBytes(qHSMS::CProtocolSession::Impl& store, int iMessageID)
{
    const Bytes image = WireImage(store, iMessageID);
    return image.size() < 14 ? Bytes() : Bytes(image.begin() + 14, image.end());
}

// A frame: MessageLength (by default 10 + the text), a data-message header
// with session 1, S1F1 with the W-bit and system bytes 0x01020304, then text.
inline Bytes DataFrame(const Bytes& text, int64_t nDeclaredLength = -1)
{
    const uint32_t L = nDeclaredLength < 0 ? static_cast<uint32_t>(10 + text.size()) : static_cast<uint32_t>(nDeclaredLength);
    Bytes frame = {static_cast<unsigned char>(L >> 24), static_cast<unsigned char>(L >> 16),
                   static_cast<unsigned char>(L >> 8), static_cast<unsigned char>(L),
                   0x00, 0x01, 0x81, 0x01, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

// Frames of different sizes, told apart by their contents.
inline Bytes Frame(size_t nTextLength, unsigned char chFill)
{
    return DataFrame(Repeat(chFill, nTextLength));
}

// Host-order elements as raw bytes, for tables that mix element types.
template <typename T>
Bytes HostBytes(std::initializer_list<T> values)
{
    Bytes result(values.size() * sizeof(T));
    size_t nOffset = 0;
    for (const T& value : values)
    {
        memcpy(&result[nOffset], &value, sizeof(T));
        nOffset += sizeof(T);
    }
    return result;
}

// Memory that ends at an inaccessible page: Place copies bytes so that the
// last one is the last accessible byte.
class GuardedBuffer
{
public:
    explicit GuardedBuffer(size_t nCapacity)
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        m_nPage = info.dwPageSize;
        m_nUsable = (nCapacity + m_nPage - 1) / m_nPage * m_nPage;
        m_pBase = static_cast<unsigned char*>(
            VirtualAlloc(NULL, m_nUsable + m_nPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD dwOld = 0;
        VirtualProtect(m_pBase + m_nUsable, m_nPage, PAGE_NOACCESS, &dwOld);
    }
    ~GuardedBuffer() { VirtualFree(m_pBase, 0, MEM_RELEASE); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    const char* Place(const Bytes& data)
    {
        EXPECT_LE(data.size(), m_nUsable);
        unsigned char* pStart = m_pBase + m_nUsable - data.size();
        if (!data.empty())
            memcpy(pStart, data.data(), data.size());
        return reinterpret_cast<const char*>(pStart);
    }

private:
    size_t m_nPage;
    size_t m_nUsable;
    unsigned char* m_pBase;
};
}
