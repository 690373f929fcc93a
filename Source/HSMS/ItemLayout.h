// Shared inside the HSMS library: big-endian fields, the SECS-II item layout,
// and the walk over a List's subtree in a stored message.
#pragma once

#include "HSMS/MessageStore.h"

#include <vector>

namespace qHSMS
{
namespace wire
{
inline unsigned int ReadBigEndian16(const unsigned char* p)
{
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}
inline unsigned int ReadBigEndian24(const unsigned char* p)
{
    return (static_cast<unsigned int>(p[0]) << 16) | (static_cast<unsigned int>(p[1]) << 8) | p[2];
}
inline unsigned int ReadBigEndian32(const unsigned char* p)
{
    return (static_cast<unsigned int>(p[0]) << 24) | ReadBigEndian24(p + 1);
}
inline void WriteBigEndian16(unsigned char* p, unsigned int nValue)
{
    p[0] = static_cast<unsigned char>(nValue >> 8);
    p[1] = static_cast<unsigned char>(nValue);
}
inline void WriteBigEndian24(unsigned char* p, unsigned int nValue)
{
    p[0] = static_cast<unsigned char>(nValue >> 16);
    WriteBigEndian16(p + 1, nValue);
}
inline void WriteBigEndian32(unsigned char* p, unsigned int nValue)
{
    p[0] = static_cast<unsigned char>(nValue >> 24);
    WriteBigEndian24(p + 1, nValue);
}
// How many length bytes an item of nLength data bytes (or List children)
// takes: the fewest that hold it.
inline unsigned int LengthByteCount(unsigned int nLength)
{
    return nLength <= 0xFF ? 1 : nLength <= 0xFFFF ? 2 : 3;
}
// Writes the format byte and the length bytes of an item at p; returns how
// many bytes that took.
inline unsigned int WriteItemHeader(unsigned char* p, unsigned char chFormat, unsigned int nLength)
{
    const unsigned int nLengthBytes = LengthByteCount(nLength);
    p[0] = static_cast<unsigned char>(chFormat | nLengthBytes);
    if (nLengthBytes == 1)
        p[1] = static_cast<unsigned char>(nLength);
    else if (nLengthBytes == 2)
        WriteBigEndian16(p + 1, nLength);
    else
        WriteBigEndian24(p + 1, nLength);
    return 1 + nLengthBytes;
}
inline unsigned char* Bytes(const WSABUF& buffer)
{
    return reinterpret_cast<unsigned char*>(buffer.buf);
}
}

// The largest data length (or List child count) a length field can hold.
const unsigned int MAX_ITEM_LENGTH = 0xFFFFFF;

// Whether chFormat is one of the sixteen ItemFormat codes (low bits clear).
bool IsItemFormat(unsigned char chFormat);

// The width of one element on the wire: 1, 2, 4 or 8; 0 for a List. A
// 2-byte-character item has 2-byte elements after its 2-byte encoding type.
unsigned int ElementSize(unsigned char chFormat);

// The data length of an item of nCount elements (for a List, its child
// count), computed wide enough never to wrap.
unsigned long long ItemDataLength(unsigned char chFormat, unsigned int nCount);

// The format code and length field of item nPosition of a stored message.
struct ItemHeader
{
    unsigned char chFormat;
    unsigned int nLength;
};
ItemHeader ReadItemHeader(const HSMSMessage& message, unsigned int nPosition);

// Walks the subtree of the List at the message's cursor, which declares
// nChildCount direct children, without recursion, so that deep nesting in a
// received frame cannot exhaust the stack. For each descendant in wire order
// it moves the cursor there and calls visit(header, index among its
// siblings (from 1), depth below the walked List (1 for a direct child)).
// Returns true with the cursor on the List's last descendant, or false when a
// List declares more children than items follow (the caller reports
// HSMS_ERROR_INVALID_DATA).
template <typename Visit>
bool WalkListSubtree(HSMSMessage& message, unsigned int nChildCount, Visit visit)
{
    if (nChildCount == 0)
        return true;
    const unsigned int nTotal = message.GetItemCount();
    unsigned int nPosition = message.nItemPosition;
    if (nPosition + 1 >= nTotal)
        return false;

    struct OpenList
    {
        unsigned int nDeclared;
        unsigned int nSeen;
    };
    std::vector<OpenList> vecOpen;
    vecOpen.push_back(OpenList{nChildCount, 0});
    for (;;)
    {
        ++nPosition;
        message.nItemPosition = nPosition;
        OpenList& parent = vecOpen.back();
        ++parent.nSeen;
        const ItemHeader header = ReadItemHeader(message, nPosition);
        visit(header, parent.nSeen, static_cast<unsigned int>(vecOpen.size()));
        if (header.chFormat == FORMAT_LIST && header.nLength != 0)
        {
            vecOpen.push_back(OpenList{header.nLength, 0});
        }
        else
        {
            // This item is complete, and with it every List whose last child it was.
            while (!vecOpen.empty() && vecOpen.back().nSeen == vecOpen.back().nDeclared)
                vecOpen.pop_back();
            if (vecOpen.empty())
                return true;
        }
        if (nPosition + 1 >= nTotal)
            return false;
    }
}

// The same walk for a visitor that needs neither the index nor the depth:
// visit(header) for each descendant in wire order, with the cursor on it. It
// keeps only the number of places that the Lists seen so far declared and
// have not yet filled, so it needs no memory however deep the nesting.
template <typename Visit>
bool WalkListSubtreeFlat(HSMSMessage& message, unsigned int nChildCount, Visit visit)
{
    const unsigned int nTotal = message.GetItemCount();
    unsigned long long nOpenPlaces = nChildCount;
    while (nOpenPlaces != 0)
    {
        if (message.nItemPosition + 1 >= nTotal)
            return false;
        ++message.nItemPosition;
        --nOpenPlaces;
        const ItemHeader header = ReadItemHeader(message, message.nItemPosition);
        visit(header);
        if (header.chFormat == FORMAT_LIST)
            nOpenPlaces += header.nLength;
    }
    return true;
}
}
