// Hand-made SECS-II items and HSMS frames for the logger's tests, and an
// independent reader that turns a received frame back into a tree of items.
// Nothing here uses the library's own codec.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace loggertest
{
typedef std::vector<unsigned char> Bytes;

// Format codes as on the wire (the low two bits, the count of length bytes,
// cleared).
enum : unsigned char
{
    SECS_LIST = 0x00,
    SECS_BINARY = 0x20,
    SECS_BOOLEAN = 0x24,
    SECS_ASCII = 0x40,
    SECS_TWO_BYTE_CHAR = 0x48,
    SECS_U4 = 0xB0,
};

namespace item
{
// The format byte and the length in as few bytes as it needs.
inline Bytes Header(unsigned char chFormat, size_t nLength)
{
    Bytes header;
    // The length bytes follow the format byte, most significant first; a 300-byte binary item gets
    // the header 0x22 0x01 0x2C.
    if (nLength <= 0xFF)
        header = {static_cast<unsigned char>(chFormat | 1), static_cast<unsigned char>(nLength)};
    else if (nLength <= 0xFFFF)
        header = {static_cast<unsigned char>(chFormat | 2), static_cast<unsigned char>(nLength >> 8),
                  static_cast<unsigned char>(nLength)};
    else
        header = {static_cast<unsigned char>(chFormat | 3), static_cast<unsigned char>(nLength >> 16),
                  static_cast<unsigned char>(nLength >> 8), static_cast<unsigned char>(nLength)};
    return header;
}

inline Bytes List(const std::vector<Bytes>& children)
{
    // For a list, the length counts child items, not bytes; the children are appended already
    // encoded.
    Bytes bytes = Header(SECS_LIST, children.size());
    for (const Bytes& child : children)
        bytes.insert(bytes.end(), child.begin(), child.end());
    return bytes;
}

inline Bytes U4(const std::vector<uint32_t>& values)
{
    // The length is in bytes, four per value; each value goes out most significant byte first, so
    // 258 becomes 00 00 01 02.
    Bytes bytes = Header(SECS_U4, values.size() * 4);
    for (uint32_t value : values)
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<unsigned char>(value >> shift));
    return bytes;
}

inline Bytes Bool(const std::vector<bool>& values)
{
    Bytes bytes = Header(SECS_BOOLEAN, values.size());
    for (bool value : values)
        bytes.push_back(value ? 1 : 0);
    return bytes;
}

// A 2-byte-character text: the encoding type 1, then big-endian units.
inline Bytes Text(const std::wstring& strText)
{
    // The length includes the two encoding-type bytes, so "ab" gives 6; each character is taken as
    // a 16-bit unit.
    Bytes bytes = Header(SECS_TWO_BYTE_CHAR, strText.size() * 2 + 2);
    bytes.push_back(0);
    bytes.push_back(1);
    for (wchar_t ch : strText)
    {
        bytes.push_back(static_cast<unsigned char>(static_cast<uint16_t>(ch) >> 8));
        bytes.push_back(static_cast<unsigned char>(ch));
    }
    return bytes;
}

inline Bytes Ascii(const std::string& strText)
{
    Bytes bytes = Header(SECS_ASCII, strText.size());
    bytes.insert(bytes.end(), strText.begin(), strText.end());
    return bytes;
}

// One logger entry: L[2]{T(name), U4[15]}.
inline Bytes Entry(const std::wstring& strName, const std::vector<uint32_t>& values)
{
    return List({Text(strName), U4(values)});
}
}

// A data message of session 0: the 10-byte header after the length field,
// then the body (which may be empty).
inline Bytes MakeFrame(unsigned int nStream, unsigned int nFunction, bool bWaitBit, uint32_t nSystemBytes,
                       const Bytes& body)
{
    // The length field counts the 10 header bytes and the body but not itself: a 5-byte body gives
    // 15.
    const uint32_t nLength = static_cast<uint32_t>(10 + body.size());
    // Session id 0, the wait bit in the high bit of the stream byte, PType and SType 0 for a data
    // message, then the system bytes big-endian.
    Bytes frame = {static_cast<unsigned char>(nLength >> 24),
                   static_cast<unsigned char>(nLength >> 16),
                   static_cast<unsigned char>(nLength >> 8),
                   static_cast<unsigned char>(nLength),
                   0,
                   0,
                   static_cast<unsigned char>(nStream | (bWaitBit ? 0x80 : 0)),
                   static_cast<unsigned char>(nFunction),
                   0,
                   0,
                   static_cast<unsigned char>(nSystemBytes >> 24),
                   static_cast<unsigned char>(nSystemBytes >> 16),
                   static_cast<unsigned char>(nSystemBytes >> 8),
                   static_cast<unsigned char>(nSystemBytes)};
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// One decoded item: a list fills children, and every other format fills data with its raw bytes.
struct Node
{
    unsigned char chFormat = 0;
    std::vector<Node> children;
    Bytes data;

    // nCount is in the item's own units: children for a list, values for U4, characters for 2-byte
    // text (plus its 2 encoding bytes), and bytes otherwise.
    bool Is(unsigned char chExpected, size_t nCount) const
    {
        if (chFormat != chExpected)
            return false;
        if (chFormat == SECS_LIST)
            return children.size() == nCount;
        if (chFormat == SECS_U4)
            return data.size() == nCount * 4;
        if (chFormat == SECS_TWO_BYTE_CHAR)
            return data.size() == nCount * 2 + 2;
        return data.size() == nCount;
    }
    std::vector<uint32_t> U4() const
    {
        std::vector<uint32_t> values;
        // Trailing bytes that do not make a whole value are ignored.
        for (size_t i = 0; i + 4 <= data.size(); i += 4)
            values.push_back(static_cast<uint32_t>(data[i]) << 24 | static_cast<uint32_t>(data[i + 1]) << 16 |
                             static_cast<uint32_t>(data[i + 2]) << 8 | data[i + 3]);
        return values;
    }
    std::vector<bool> Bools() const
    {
        std::vector<bool> values;
        for (unsigned char ch : data)
            values.push_back(ch != 0);
        return values;
    }
    // The characters of a 2-byte-character text, after its encoding type.
    std::wstring Text() const
    {
        std::wstring strText;
        // Starts at index 2 to skip the encoding type; an odd trailing byte is dropped.
        for (size_t i = 2; i + 2 <= data.size(); i += 2)
            strText.push_back(static_cast<wchar_t>(data[i] << 8 | data[i + 1]));
        return strText;
    }
    std::string Ascii() const { return std::string(data.begin(), data.end()); }
};

struct Message
{
    unsigned short sSessionID = 0;
    unsigned char chHeaderByte2 = 0;
    unsigned char chHeaderByte3 = 0;
    unsigned char chPType = 0;
    unsigned char chSType = 0;
    uint32_t nSystemBytes = 0;
    bool bHasBody = false;
    Node body;

    // The stream leaves out the wait bit, which shares its byte.
    unsigned int Stream() const { return chHeaderByte2 & 0x7F; }
    unsigned int Function() const { return chHeaderByte3; }
    bool WaitBit() const { return (chHeaderByte2 & 0x80) != 0; }
};

class ItemReader
{
public:
    // Keeps a reference to bytes, which must outlive the reader; nPosition is where the next item
    // starts.
    ItemReader(const Bytes& bytes, size_t nPosition) : m_bytes(bytes), m_nPosition(nPosition) {}

    bool Read(Node* pNode, int nDepth = 0)
    {
        // Nesting deeper than 64 fails, which bounds the recursion on lists read from a received
        // frame.
        if (nDepth > 64 || m_nPosition >= m_bytes.size())
            return false;
        const unsigned char chFormatByte = m_bytes[m_nPosition++];
        pNode->chFormat = chFormatByte & 0xFC;
        const unsigned int nLengthBytes = chFormatByte & 0x03;
        // Zero length bytes are not a valid header; the same check keeps the length bytes inside
        // the buffer.
        if (nLengthBytes == 0 || m_nPosition + nLengthBytes > m_bytes.size())
            return false;
        size_t nLength = 0;
        for (unsigned int i = 0; i < nLengthBytes; ++i)
            nLength = nLength << 8 | m_bytes[m_nPosition++];
        if (pNode->chFormat == SECS_LIST)
        {
            // Every child needs at least one byte, so more children than bytes remain is rejected
            // before resize allocates them.
            if (nLength > m_bytes.size() - m_nPosition)
                return false;
            pNode->children.resize(nLength);
            for (Node& child : pNode->children)
                if (!Read(&child, nDepth + 1))
                    return false;
            return true;
        }
        // Written as a subtraction because m_nPosition never exceeds the size here, whereas
        // m_nPosition + nLength could overflow for a huge length.
        if (nLength > m_bytes.size() - m_nPosition)
            return false;
        pNode->data.assign(m_bytes.begin() + m_nPosition, m_bytes.begin() + m_nPosition + nLength);
        m_nPosition += nLength;
        return true;
    }
    size_t Position() const { return m_nPosition; }

private:
    const Bytes& m_bytes;
    size_t m_nPosition;
};

// A whole frame, its length field included: the header and at most one top
// item that fills the rest exactly. False for anything else.
inline bool DecodeFrame(const Bytes& frame, Message* pMessage)
{
    // 14 bytes are the 4-byte length field plus the 10-byte header.
    if (frame.size() < 14)
        return false;
    const uint32_t nLength = static_cast<uint32_t>(frame[0]) << 24 | static_cast<uint32_t>(frame[1]) << 16 |
                             static_cast<uint32_t>(frame[2]) << 8 | frame[3];
    // The length field must match the frame exactly; extra or missing bytes reject it.
    if (nLength != frame.size() - 4)
        return false;
    pMessage->sSessionID = static_cast<unsigned short>(frame[4] << 8 | frame[5]);
    pMessage->chHeaderByte2 = frame[6];
    pMessage->chHeaderByte3 = frame[7];
    pMessage->chPType = frame[8];
    pMessage->chSType = frame[9];
    pMessage->nSystemBytes = static_cast<uint32_t>(frame[10]) << 24 | static_cast<uint32_t>(frame[11]) << 16 |
                             static_cast<uint32_t>(frame[12]) << 8 | frame[13];
    // A frame with only a header has no body and decodes successfully.
    pMessage->bHasBody = frame.size() > 14;
    if (!pMessage->bHasBody)
        return true;
    ItemReader reader(frame, 14);
    // The reader must end exactly at the frame's end, so bytes left after the top item fail the
    // decode.
    return reader.Read(&pMessage->body) && reader.Position() == frame.size();
}

// The tree in a compact notation for failure messages: L[2]{T"a" U4[15]}.
inline std::string Describe(const Node& node)
{
    std::string strText;
    switch (node.chFormat)
    {
    case SECS_LIST:
        strText = "L[" + std::to_string(node.children.size()) + "]{";
        for (size_t i = 0; i < node.children.size(); ++i)
            strText += (i != 0 ? " " : "") + Describe(node.children[i]);
        return strText + "}";
    case SECS_TWO_BYTE_CHAR:
    {
        const std::wstring strWide = node.Text();
        // Each character is converted to char, so only ASCII text shows as written; this output is
        // only meant for failure messages.
        return "T\"" + std::string(strWide.begin(), strWide.end()) + "\"";
    }
    case SECS_U4:
        strText = "U4[";
        for (uint32_t value : node.U4())
            strText += " " + std::to_string(value);
        return strText + " ]";
    case SECS_BOOLEAN:
        strText = "B[";
        for (bool value : node.Bools())
            strText += value ? " 1" : " 0";
        return strText + " ]";
    default:
        // Other formats show as F with their format code in decimal and the data length: a 3-byte
        // ASCII item prints F64[3].
        return "F" + std::to_string(node.chFormat) + "[" + std::to_string(node.data.size()) + "]";
    }
}
}
