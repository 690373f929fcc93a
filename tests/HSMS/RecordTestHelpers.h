// Helpers for the tests of the log records: an independent SECS-II reader
// that turns a record frame into a tree of items and checks its shape, and
// records with fixed numbers, so that their bytes can be written out.
#pragma once

#include "HSMS/LogRecordLayout.h"
#include "HSMS/qHSMS.h"
#include "StoreTestHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hsmstest
{
// ---------------------------------------------------------------------------
// An independent SECS-II reader: a frame into a tree of items.

struct Node
{
    unsigned char chFormat = 0;        // the high 6 bits of the format byte
    unsigned int nLengthBytes = 0;     // 1 to 3
    std::vector<Node> children;        // a List
    Bytes data;                        // everything else
};

class ItemReader
{
public:
    ItemReader(const Bytes& bytes, size_t nPosition)
        : m_bytes(bytes)
        , m_nPosition(nPosition)
    {
    }
    bool Read(Node* pNode)
    {
        if (m_nPosition >= m_bytes.size())
            return false;
        const unsigned char chFormatByte = m_bytes[m_nPosition++];
        pNode->chFormat = chFormatByte & 0xFC;
        pNode->nLengthBytes = chFormatByte & 0x03;
        if (pNode->nLengthBytes == 0 || m_nPosition + pNode->nLengthBytes > m_bytes.size())
            return false;
        size_t nLength = 0;
        for (unsigned int i = 0; i < pNode->nLengthBytes; ++i)
            nLength = nLength << 8 | m_bytes[m_nPosition++];
        if (pNode->chFormat == 0)
        {
            pNode->children.resize(nLength);
            for (Node& child : pNode->children)
                if (!Read(&child))
                    return false;
            return true;
        }
        if (m_nPosition + nLength > m_bytes.size())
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

inline unsigned int BigEndian32(const unsigned char* p)
{
    return static_cast<unsigned int>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The frame's one top item; fails unless the frame holds exactly that.
inline ::testing::AssertionResult Decode(const Bytes& frame, Node* pRoot)
{
    if (frame.size() < 14 || BigEndian32(frame.data()) != frame.size() - 4)
        return ::testing::AssertionFailure() << "MessageLength does not match a frame of " << frame.size();
    ItemReader reader(frame, 14);
    if (!reader.Read(pRoot))
        return ::testing::AssertionFailure() << "the items overrun the frame";
    if (reader.Position() != frame.size())
        return ::testing::AssertionFailure() << (frame.size() - reader.Position()) << " bytes after the items";
    return ::testing::AssertionSuccess();
}

inline std::vector<unsigned int> U4Values(const Node& node)
{
    std::vector<unsigned int> values;
    EXPECT_EQ(qHSMS::FORMAT_U4, node.chFormat);
    for (size_t i = 0; i + 4 <= node.data.size(); i += 4)
        values.push_back(BigEndian32(&node.data[i]));
    return values;
}

inline std::string Ascii(const Node& node)
{
    EXPECT_EQ(qHSMS::FORMAT_ASCII, node.chFormat);
    return std::string(node.data.begin(), node.data.end());
}

inline std::wstring Wide(const Node& node)
{
    EXPECT_EQ(qHSMS::FORMAT_TWO_BYTE_CHAR, node.chFormat);
    EXPECT_GE(node.data.size(), 2u);
    EXPECT_EQ(0, node.data[0]);
    EXPECT_EQ(1, node.data[1]) << "encoding type 1";
    std::wstring str;
    for (size_t i = 2; i + 2 <= node.data.size(); i += 2)
        str.push_back(static_cast<wchar_t>(node.data[i] << 8 | node.data[i + 1]));
    return str;
}

// The tree of a record, checked for its shape: three groups, the first of
// five items, the second of six, the third a list of entries of three.
struct RecordTree
{
    std::vector<unsigned int> settings;   // debuggerPresent .. displayOption
    std::vector<unsigned int> origin;     // time high, low, level, pid, tid, last error, line
    Node name, file, function, message;
    unsigned int nMsgID = 0, nDataLength = 0, nImageLength = 0;
    Bytes data, image;
    std::vector<const Node*> stack;       // each a list of 3
    Node root;
};

inline ::testing::AssertionResult ReadRecord(const Bytes& frame, RecordTree* pTree)
{
    *pTree = RecordTree();
    ::testing::AssertionResult decoded = Decode(frame, &pTree->root);
    if (!decoded)
        return decoded;
    const Node& root = pTree->root;
    if (root.chFormat != qHSMS::FORMAT_LIST || root.children.size() != 3)
        return ::testing::AssertionFailure() << "the record is not a list of 3";
    const Node& group1 = root.children[0];
    const Node& group2 = root.children[1];
    const Node& group3 = root.children[2];
    if (group1.chFormat != qHSMS::FORMAT_LIST || group1.children.size() != 5)
        return ::testing::AssertionFailure() << "group 1 is not a list of 5";
    if (group2.chFormat != qHSMS::FORMAT_LIST || group2.children.size() != 6)
        return ::testing::AssertionFailure() << "group 2 is not a list of 6";
    if (group3.chFormat != qHSMS::FORMAT_LIST)
        return ::testing::AssertionFailure() << "group 3 is not a list";
    pTree->settings = U4Values(group1.children[0]);
    pTree->origin = U4Values(group1.children[1]);
    pTree->name = group1.children[2];
    pTree->file = group1.children[3];
    pTree->function = group1.children[4];
    const std::vector<unsigned int> msgID = U4Values(group2.children[0]);
    pTree->message = group2.children[1];
    const std::vector<unsigned int> dataLength = U4Values(group2.children[2]);
    const std::vector<unsigned int> imageLength = U4Values(group2.children[4]);
    if (msgID.size() != 1 || dataLength.size() != 1 || imageLength.size() != 1)
        return ::testing::AssertionFailure() << "msgID and the lengths are not single U4 values";
    if (group2.children[3].chFormat != qHSMS::FORMAT_BINARY || group2.children[5].chFormat != qHSMS::FORMAT_BINARY)
        return ::testing::AssertionFailure() << "data and image are not Binary";
    pTree->nMsgID = msgID[0];
    pTree->nDataLength = dataLength[0];
    pTree->nImageLength = imageLength[0];
    pTree->data = group2.children[3].data;
    pTree->image = group2.children[5].data;
    for (const Node& entry : pTree->root.children[2].children)
    {
        if (entry.chFormat != qHSMS::FORMAT_LIST || entry.children.size() != 3 ||
            U4Values(entry.children[1]).size() != 1)
            return ::testing::AssertionFailure() << "a stack entry is not a list of text, U4, text";
        pTree->stack.push_back(&entry);
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Records with fixed numbers.

const FILETIME kTime = {0x89ABCDEF, 0x01D70203};  // low, high
const unsigned int kProcessId = 0x1234;
const unsigned int kDebuggerPresent = 1;
const unsigned int kLevelMask = 0x3F;
const unsigned int kLoggingTarget = 0x0B;
const unsigned int kDisplayOption = 0x07;
const int kLevel = 4;
const unsigned int kLine = 321;
const unsigned int kMsgID = 0xCAFE;
const unsigned int kThreadId = 0x0BADF00D;
const unsigned int kLastError = 5;

template <typename Char>
const Char* EmptyText()
{
    static const Char empty[1] = {0};
    return empty;
}

// A record of the fixed numbers with empty texts and no data, image or stack.
// Char picks the record: char S101F101, wchar_t S101F103.
template <typename Char>
qHSMS::LogRecordFields<Char> FixedRecord()
{
    const qHSMS::LogRecordFields<Char> fields = {
        kTime, L"", kProcessId, kDebuggerPresent, kLevelMask, kLoggingTarget, kDisplayOption, kLevel,
        EmptyText<Char>(), EmptyText<Char>(), kLine, NULL, 0, NULL, 0, kMsgID, EmptyText<Char>(), NULL,
        kThreadId, kLastError};
    return fields;
}

inline Bytes U32(unsigned int nValue)
{
    return {static_cast<unsigned char>(nValue >> 24), static_cast<unsigned char>(nValue >> 16),
            static_cast<unsigned char>(nValue >> 8), static_cast<unsigned char>(nValue)};
}

// The 66 bytes of the fixed part as the fixed numbers make it.
inline Bytes FixedPart(unsigned int nTotal, unsigned char chFunction, unsigned int nThreadId,
                       unsigned int nLastError)
{
    return Concat({U32(nTotal - 4),
                   {0x00, 0x00, 0x65, chFunction, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                   {0x01, 0x03, 0x01, 0x05},
                   {0xB1, 0x10},
                   U32(kDebuggerPresent), U32(kLevelMask), U32(kLoggingTarget), U32(kDisplayOption),
                   {0xB1, 0x1C},
                   U32(kTime.dwHighDateTime), U32(kTime.dwLowDateTime), U32(kLevel), U32(kProcessId),
                   U32(nThreadId), U32(nLastError), U32(kLine)});
}

// The record's frame as laid out; empty (with a failure) if none came.
template <typename Char>
Bytes LaidOut(const qHSMS::LogRecordFields<Char>& fields)
{
    unsigned int nLength = 12345;
    char* pBuffer = qHSMS::LayOutLogRecord(fields, &nLength);
    if (pBuffer == NULL)
    {
        ADD_FAILURE() << "no record laid out";
        return Bytes();
    }
    const Bytes frame(pBuffer, pBuffer + nLength);
    delete[] pBuffer;
    return frame;
}
}
