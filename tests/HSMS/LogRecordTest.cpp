// The log-record builders: the exact bytes of S101F101 and S101F103, the same
// frames decoded by a SECS-II reader of this test's own, the 1 MB split, and
// who frees the record buffer in every case.
#include "ArrayLedger.h"
#include "SessionTestHelpers.h"

#include <set>
#include <string>
#include <vector>

using namespace qHSMS;
using namespace hsmstest;

namespace
{
// ---------------------------------------------------------------------------
// An independent SECS-II reader: a frame into a tree of items.

struct Node
{
    unsigned char chFormat;        // the high 6 bits of the format byte
    unsigned int nLengthBytes;     // 1 to 3
    std::vector<Node> children;    // a List
    Bytes data;                    // everything else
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

unsigned int BigEndian32(const unsigned char* p)
{
    return static_cast<unsigned int>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The frame's one top item; fails unless the frame holds exactly that.
::testing::AssertionResult Decode(const Bytes& frame, Node* pRoot)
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

std::vector<unsigned int> U4Values(const Node& node)
{
    std::vector<unsigned int> values;
    EXPECT_EQ(FORMAT_U4, node.chFormat);
    for (size_t i = 0; i + 4 <= node.data.size(); i += 4)
        values.push_back(BigEndian32(&node.data[i]));
    return values;
}

std::string Ascii(const Node& node)
{
    EXPECT_EQ(FORMAT_ASCII, node.chFormat);
    return std::string(node.data.begin(), node.data.end());
}

std::wstring Wide(const Node& node)
{
    EXPECT_EQ(FORMAT_TWO_BYTE_CHAR, node.chFormat);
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

::testing::AssertionResult ReadRecord(const Bytes& frame, RecordTree* pTree)
{
    ::testing::AssertionResult decoded = Decode(frame, &pTree->root);
    if (!decoded)
        return decoded;
    const Node& root = pTree->root;
    if (root.chFormat != FORMAT_LIST || root.children.size() != 3)
        return ::testing::AssertionFailure() << "the record is not a list of 3";
    const Node& group1 = root.children[0];
    const Node& group2 = root.children[1];
    const Node& group3 = root.children[2];
    if (group1.chFormat != FORMAT_LIST || group1.children.size() != 5)
        return ::testing::AssertionFailure() << "group 1 is not a list of 5";
    if (group2.chFormat != FORMAT_LIST || group2.children.size() != 6)
        return ::testing::AssertionFailure() << "group 2 is not a list of 6";
    if (group3.chFormat != FORMAT_LIST)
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
    if (group2.children[3].chFormat != FORMAT_BINARY || group2.children[5].chFormat != FORMAT_BINARY)
        return ::testing::AssertionFailure() << "data and image are not Binary";
    pTree->nMsgID = msgID[0];
    pTree->nDataLength = dataLength[0];
    pTree->nImageLength = imageLength[0];
    pTree->data = group2.children[3].data;
    pTree->image = group2.children[5].data;
    for (const Node& entry : group3.children)
    {
        if (entry.chFormat != FORMAT_LIST || entry.children.size() != 3 ||
            U4Values(entry.children[1]).size() != 1)
            return ::testing::AssertionFailure() << "a stack entry is not a list of text, U4, text";
        pTree->stack.push_back(&entry);
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Records with fixed numbers, so that the bytes can be written out.

const FILETIME kTime = {0x89ABCDEF, 0x01D70203};  // low, high
const unsigned int kProcessId = 0x1234;
const unsigned int kDebuggerPresent = 1;
const unsigned int kLevelMask = 0x3F;
const unsigned int kLoggingTarget = 0x0B;
const unsigned int kDisplayOption = 0x07;
const int kLevel = 4;
const unsigned int kLine = 321;
const unsigned int kMsgID = 0xCAFE;
const DWORD kLastError = 5;

// The builder of the record's text width.
void Build(CProtocolSession& session, const wchar_t* loggerName, const char* file, const char* function,
           const char* data, unsigned int dataLength, const char* image, unsigned int imageLength,
           const char* message, const void* stack)
{
    session.ForcedLog(kTime, loggerName, kProcessId, kDebuggerPresent, kLevelMask, kLoggingTarget, kDisplayOption,
                      kLevel, file, function, kLine, data, dataLength, image, imageLength, kMsgID, message, stack);
}

void Build(CProtocolSession& session, const wchar_t* loggerName, const wchar_t* file, const wchar_t* function,
           const char* data, unsigned int dataLength, const char* image, unsigned int imageLength,
           const wchar_t* message, const void* stack)
{
    session.ForcedLogW(kTime, loggerName, kProcessId, kDebuggerPresent, kLevelMask, kLoggingTarget, kDisplayOption,
                       kLevel, file, function, kLine, data, dataLength, image, imageLength, kMsgID, message, stack);
}

// A record's arguments; Char picks the builder (char: S101F101, wchar_t:
// S101F103). The other arguments are the fixed numbers above.
template <typename Char>
struct Record
{
    const wchar_t* loggerName = L"";
    const Char* file = Empty();
    const Char* function = Empty();
    const Char* message = Empty();
    const char* data = NULL;
    unsigned int dataLength = 0;
    const char* image = NULL;
    unsigned int imageLength = 0;
    const void* stack = NULL;
    DWORD dwLastError = kLastError;

    static const Char* Empty()
    {
        static const Char empty[1] = {0};
        return empty;
    }
    void Log(CProtocolSession& session) const
    {
        SetLastError(dwLastError);
        Build(session, loggerName, file, function, data, dataLength, image, imageLength, message, stack);
    }
};

typedef Record<char> NarrowRecord;
typedef Record<wchar_t> WideRecord;

Bytes U32(unsigned int nValue)
{
    return {static_cast<unsigned char>(nValue >> 24), static_cast<unsigned char>(nValue >> 16),
            static_cast<unsigned char>(nValue >> 8), static_cast<unsigned char>(nValue)};
}

// The 66 bytes of the fixed part as the fixed numbers above make it.
Bytes FixedPart(unsigned int nTotal, unsigned char chFunction, DWORD dwThreadId, unsigned int nLastError)
{
    return Concat({U32(nTotal - 4),
                   {0x00, 0x00, 0x65, chFunction, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                   {0x01, 0x03, 0x01, 0x05},
                   {0xB1, 0x10},
                   U32(kDebuggerPresent), U32(kLevelMask), U32(kLoggingTarget), U32(kDisplayOption),
                   {0xB1, 0x1C},
                   U32(kTime.dwHighDateTime), U32(kTime.dwLowDateTime), U32(kLevel), U32(kProcessId),
                   U32(dwThreadId), U32(nLastError), U32(kLine)});
}

class LogRecordTest : public SessionFixture
{
protected:
    // The next frame the peer receives.
    Bytes NextFrame()
    {
        const Bytes head = PeerBytes(m_nConsumed + 4);
        if (head.size() < m_nConsumed + 4)
            return Bytes();
        const size_t nFrame = BigEndian32(&head[m_nConsumed]) + 4;
        const Bytes all = PeerBytes(m_nConsumed + nFrame);
        if (all.size() < m_nConsumed + nFrame)
            return Bytes();
        Bytes frame(all.begin() + m_nConsumed, all.begin() + m_nConsumed + nFrame);
        m_nConsumed += nFrame;
        return frame;
    }
    template <typename Record>
    Bytes Send(const Record& record)
    {
        record.Log(m_session);
        return NextFrame();
    }

    size_t m_nConsumed = 0;
};

TEST_F(LogRecordTest, EmptyRecordsAreExactBytes)
{
    Connect();
    const DWORD dwThreadId = GetCurrentThreadId();
    const Bytes expectedNarrow =
        Concat({FixedPart(102, 0x65, dwThreadId, kLastError),
                {0x49, 0x02, 0x00, 0x01, 0x41, 0x00, 0x41, 0x00},
                {0x01, 0x06}, {0xB1, 0x04}, U32(kMsgID), {0x41, 0x00},
                {0xB1, 0x04}, U32(0), {0x21, 0x00}, {0xB1, 0x04}, U32(0), {0x21, 0x00},
                {0x01, 0x00}});
    ASSERT_EQ(102u, expectedNarrow.size());
    EXPECT_EQ(expectedNarrow, Send(NarrowRecord()));

    const Bytes expectedWide =
        Concat({FixedPart(108, 0x67, dwThreadId, kLastError),
                {0x49, 0x02, 0x00, 0x01, 0x49, 0x02, 0x00, 0x01, 0x49, 0x02, 0x00, 0x01},
                {0x01, 0x06}, {0xB1, 0x04}, U32(kMsgID), {0x49, 0x02, 0x00, 0x01},
                {0xB1, 0x04}, U32(0), {0x21, 0x00}, {0xB1, 0x04}, U32(0), {0x21, 0x00},
                {0x01, 0x00}});
    ASSERT_EQ(108u, expectedWide.size());
    EXPECT_EQ(expectedWide, Send(WideRecord()));
    EXPECT_EQ(0, m_session.GetErrorCode());
}

TEST_F(LogRecordTest, PendingIOIsNoLastError)
{
    Connect();
    for (DWORD dwLastError : {997u, 0u, 5u, 996u, 998u, 0xFFFFFFFFu})
    {
        NarrowRecord narrow;
        narrow.dwLastError = dwLastError;
        WideRecord wide;
        wide.dwLastError = dwLastError;
        const Bytes expected = U32(dwLastError == 997 ? 0 : dwLastError);
        const Bytes narrowFrame = Send(narrow);
        const Bytes wideFrame = Send(wide);
        ASSERT_EQ(102u, narrowFrame.size());
        ASSERT_EQ(108u, wideFrame.size());
        EXPECT_EQ(expected, Bytes(narrowFrame.begin() + 58, narrowFrame.begin() + 62)) << dwLastError;
        EXPECT_EQ(expected, Bytes(wideFrame.begin() + 58, wideFrame.begin() + 62)) << dwLastError;
    }
}

struct NameCase
{
    size_t nCharacters;
    Bytes itemHeader;
};

TEST_F(LogRecordTest, TheNameLengthChoosesTheLengthBytes)
{
    const NameCase cases[] = {
        {0, {0x49, 0x02}},
        {126, {0x49, 0xFE}},
        {127, {0x4A, 0x01, 0x00}},
        {32766, {0x4A, 0xFF, 0xFE}},
        {32767, {0x4B, 0x01, 0x00, 0x00}},
    };
    Connect();
    for (const NameCase& c : cases)
    {
        std::wstring strName;
        for (size_t i = 0; i < c.nCharacters; ++i)
            strName.push_back(static_cast<wchar_t>(0x3041 + i % 80));
        WideRecord wide;
        wide.loggerName = strName.c_str();
        NarrowRecord narrow;
        narrow.loggerName = strName.c_str();
        for (const Bytes& frame : {Send(wide), Send(narrow)})
        {
            ASSERT_GT(frame.size(), 66 + c.itemHeader.size());
            EXPECT_EQ(c.itemHeader, Bytes(frame.begin() + 66, frame.begin() + 66 + c.itemHeader.size()))
                << c.nCharacters << " characters";
            RecordTree tree;
            ASSERT_TRUE(ReadRecord(frame, &tree)) << c.nCharacters << " characters";
            EXPECT_EQ(strName, Wide(tree.name));
        }
    }
}

TEST_F(LogRecordTest, FullRecordsReadBackByAnIndependentReader)
{
    const std::string strData = std::string("\x00\x01\xFF", 3) + std::string(300, 'd');
    const std::string strImage(70000, 'i');
    std::vector<StackInformation_> stack = {{L"main", 10, L"app.cpp"}, {L"\u00e9t\u00e9", 0xFFFFFFFF, L""}};
    Connect();

    NarrowRecord narrow;
    narrow.loggerName = L"Logger\u00c4";
    narrow.file = "src\\file.cpp";
    narrow.function = "Function";
    narrow.message = "message \xE4 in the code page";
    narrow.data = strData.data();
    narrow.dataLength = static_cast<unsigned int>(strData.size());
    narrow.image = strImage.data();
    narrow.imageLength = static_cast<unsigned int>(strImage.size());
    narrow.stack = &stack;

    WideRecord wide;
    wide.loggerName = narrow.loggerName;
    wide.file = L"src\\file.cpp";
    wide.function = L"Function";
    wide.message = L"message \u4e2d\u6587 \U0001F600";
    wide.data = narrow.data;
    wide.dataLength = narrow.dataLength;
    wide.image = narrow.image;
    wide.imageLength = narrow.imageLength;
    wide.stack = &stack;

    const Bytes frames[] = {Send(narrow), Send(wide)};
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i == 0 ? "narrow" : "wide");
        RecordTree tree;
        ASSERT_TRUE(ReadRecord(frames[i], &tree));
        EXPECT_EQ(i == 0 ? 0x65 : 0x67, frames[i][7]);
        EXPECT_EQ((std::vector<unsigned int>{kDebuggerPresent, kLevelMask, kLoggingTarget, kDisplayOption}),
                  tree.settings);
        EXPECT_EQ((std::vector<unsigned int>{kTime.dwHighDateTime, kTime.dwLowDateTime, kLevel, kProcessId,
                                             static_cast<unsigned int>(GetCurrentThreadId()), kLastError, kLine}),
                  tree.origin);
        EXPECT_EQ(std::wstring(L"Logger\u00c4"), Wide(tree.name));
        if (i == 0)
        {
            EXPECT_EQ(narrow.file, Ascii(tree.file));
            EXPECT_EQ(narrow.function, Ascii(tree.function));
            EXPECT_EQ(narrow.message, Ascii(tree.message)) << "code-page bytes unconverted";
        }
        else
        {
            EXPECT_EQ(wide.file, Wide(tree.file));
            EXPECT_EQ(wide.function, Wide(tree.function));
            EXPECT_EQ(wide.message, Wide(tree.message));
        }
        EXPECT_EQ(kMsgID, tree.nMsgID);
        EXPECT_EQ(strData.size(), tree.nDataLength);
        EXPECT_EQ(ToBytes(strData), tree.data);
        EXPECT_EQ(strImage.size(), tree.nImageLength);
        EXPECT_EQ(ToBytes(strImage), tree.image);
        ASSERT_EQ(2u, tree.stack.size());
        for (size_t n = 0; n < 2; ++n)
        {
            EXPECT_EQ(stack[n].pFirstText, Wide(tree.stack[n]->children[0]));
            EXPECT_EQ(std::vector<unsigned int>{stack[n].nNumber}, U4Values(tree.stack[n]->children[1]));
            EXPECT_EQ(stack[n].pSecondText, Wide(tree.stack[n]->children[2]));
        }
    }
}

TEST_F(LogRecordTest, AtMost255StackEntriesAreSent)
{
    std::vector<std::wstring> texts;
    for (unsigned int i = 0; i < 300; ++i)
        texts.push_back(L"frame" + std::to_wstring(i));
    std::vector<StackInformation_> stack;
    for (unsigned int i = 0; i < 300; ++i)
        stack.push_back({texts[i].c_str(), i, texts[299 - i].c_str()});
    Connect();

    for (size_t nEntries : {0u, 1u, 255u, 256u, 300u})
    {
        std::vector<StackInformation_> given(stack.begin(), stack.begin() + nEntries);
        WideRecord wide;
        wide.stack = &given;
        NarrowRecord narrow;
        narrow.stack = &given;
        for (const Bytes& frame : {Send(wide), Send(narrow)})
        {
            RecordTree tree;
            ASSERT_TRUE(ReadRecord(frame, &tree)) << nEntries;
            const size_t nSent = nEntries < 255 ? nEntries : 255;
            ASSERT_EQ(nSent, tree.stack.size()) << nEntries;
            EXPECT_EQ(1u, tree.root.children[2].nLengthBytes) << "one count byte";
            for (size_t i = 0; i < nSent; ++i)
            {
                EXPECT_EQ(texts[i], Wide(tree.stack[i]->children[0]));
                EXPECT_EQ(std::vector<unsigned int>{static_cast<unsigned int>(i)},
                          U4Values(tree.stack[i]->children[1]));
                EXPECT_EQ(texts[299 - i], Wide(tree.stack[i]->children[2]));
            }
        }
    }
}

TEST_F(LogRecordTest, NullTextsAreSentEmpty)
{
    std::vector<StackInformation_> stack = {{NULL, 7, NULL}, {L"x", 8, NULL}};
    const std::vector<StackInformation_> before = stack;
    Connect();

    WideRecord wide;
    wide.file = NULL;
    wide.function = NULL;
    wide.stack = &stack;
    const Bytes wideFrame = Send(wide);
    const Bytes emptyWide = {0x49, 0x02, 0x00, 0x01};
    EXPECT_EQ(Concat({emptyWide, emptyWide, emptyWide}), Bytes(wideFrame.begin() + 66, wideFrame.begin() + 78));
    RecordTree tree;
    ASSERT_TRUE(ReadRecord(wideFrame, &tree));
    ASSERT_EQ(2u, tree.stack.size());
    EXPECT_EQ(L"", Wide(tree.stack[0]->children[0]));
    EXPECT_EQ(L"", Wide(tree.stack[0]->children[2]));
    EXPECT_EQ(L"x", Wide(tree.stack[1]->children[0]));
    EXPECT_EQ(L"", Wide(tree.stack[1]->children[2]));
    for (size_t i = 0; i < stack.size(); ++i)
    {
        EXPECT_EQ(before[i].pFirstText, stack[i].pFirstText);
        EXPECT_EQ(before[i].nNumber, stack[i].nNumber);
        EXPECT_EQ(before[i].pSecondText, stack[i].pSecondText);
    }

    // The narrow builder does the same with its ASCII texts.
    NarrowRecord narrow;
    narrow.file = NULL;
    narrow.function = NULL;
    narrow.stack = &stack;
    const Bytes narrowFrame = Send(narrow);
    EXPECT_EQ(Concat({emptyWide, {0x41, 0x00, 0x41, 0x00}}), Bytes(narrowFrame.begin() + 66, narrowFrame.begin() + 74));
    ASSERT_TRUE(ReadRecord(narrowFrame, &tree));
}

// Sizes of the array blocks the calling thread allocated while it logged.
std::vector<size_t> BlockSizes()
{
    std::vector<size_t> sizes;
    for (const arrayledger::Block& block : arrayledger::Blocks())
        sizes.push_back(block.nSize);
    return sizes;
}

bool EveryBlockFreedOnce()
{
    return testsupport::WaitUntil([] {
        for (const arrayledger::Block& block : arrayledger::Blocks())
            if (block.nFrees != 1)
                return false;
        return true;
    });
}

struct SplitCase
{
    unsigned int nTotal;
    std::vector<size_t> blocks;   // the record, then the client's copies
};

TEST_F(LogRecordTest, RecordsUpToOneMegabyteAreHandedOverWholeLargerOnesCopiedInPieces)
{
    // An empty narrow record with a Binary of n > 0xFFFF bytes is 104 + n.
    const SplitCase cases[] = {
        {0x100000, {0x100000}},
        {0x100001, {0x100001, 0x100000, 1}},
        {0x280000, {0x280000, 0x100000, 0x100000, 0x80000}},
    };
    Connect();
    for (const SplitCase& c : cases)
    {
        std::string strData(c.nTotal - 104, '\0');
        for (size_t i = 0; i < strData.size(); ++i)
            strData[i] = static_cast<char>(i * 13 + c.nTotal);
        NarrowRecord narrow;
        narrow.data = strData.data();
        narrow.dataLength = static_cast<unsigned int>(strData.size());

        arrayledger::Start();
        narrow.Log(m_session);
        arrayledger::Pause();
        EXPECT_EQ(c.blocks, BlockSizes()) << c.nTotal;
        if (c.blocks.size() > 1)
        {
            EXPECT_EQ(1u, arrayledger::Blocks().front().nFrees) << c.nTotal << ": the builder freed its record";
        }

        const Bytes frame = NextFrame();
        ASSERT_EQ(c.nTotal, frame.size());
        RecordTree tree;
        ASSERT_TRUE(ReadRecord(frame, &tree)) << c.nTotal;
        EXPECT_EQ(ToBytes(strData), tree.data) << c.nTotal;
        EXPECT_TRUE(EveryBlockFreedOnce()) << c.nTotal;
        arrayledger::Stop();
    }
}

TEST_F(LogRecordTest, ARecordNobodyTakesIsFreedOnce)
{
    const std::string strBig(0x100100, 'b');
    NarrowRecord small;
    WideRecord large;
    large.data = strBig.data();
    large.dataLength = static_cast<unsigned int>(strBig.size());

    // Closed, then open with the connection lost (the client refuses every
    // hand-over until the session is closed).
    for (int nState = 0; nState < 2; ++nState)
    {
        SCOPED_TRACE(nState == 0 ? "closed" : "connection lost");
        if (nState == 1)
        {
            Connect();
            m_peer.CloseConnection();
            ASSERT_TRUE(m_session.WaitForCount(SLOT_CLOSE, 1));
        }
        arrayledger::Start();
        small.Log(m_session);
        large.Log(m_session);
        arrayledger::Pause();
        const std::vector<arrayledger::Block> blocks = arrayledger::Blocks();
        ASSERT_EQ(2u, blocks.size()) << "nothing copied for a send";
        EXPECT_EQ(102u, blocks[0].nSize);
        for (const arrayledger::Block& block : blocks)
            EXPECT_EQ(1u, block.nFrees) << block.nSize << "-byte record";
        arrayledger::Stop();
        EXPECT_EQ(0, m_session.GetErrorCode());
    }
}

TEST_F(LogRecordTest, RecordsSentWhileThePeerResetsAreFreedOnceEach)
{
    Connect();
    struct Resetter
    {
        static DWORD WINAPI Run(LPVOID pPeer)
        {
            Sleep(30);
            static_cast<testsupport::LoopbackPeer*>(pPeer)->ResetConnection();
            return 0;
        }
    };
    HANDLE hReset = CreateThread(NULL, 0, &Resetter::Run, &m_peer, 0, NULL);
    ASSERT_NE(static_cast<HANDLE>(NULL), hReset);
    const std::string strMessage(5000, 'm');
    NarrowRecord record;
    record.message = strMessage.c_str();
    arrayledger::Start();
    for (int i = 0; i < 400 && m_session.CountOf(SLOT_CLOSE) == 0; ++i)
        record.Log(m_session);
    for (int i = 0; i < 20; ++i)
        record.Log(m_session);
    arrayledger::Pause();
    WaitForSingleObject(hReset, INFINITE);
    CloseHandle(hReset);
    ASSERT_TRUE(m_session.WaitForCount(SLOT_CLOSE, 1));
    // Whatever was still tracked goes with the client.
    m_session.Close();
    EXPECT_GT(arrayledger::Blocks().size(), 20u);
    EXPECT_TRUE(EveryBlockFreedOnce());
    for (const arrayledger::Block& block : arrayledger::Blocks())
        EXPECT_EQ(1u, block.nFrees);
    arrayledger::Stop();
}

// Under Wine a pending write sometimes completes as successful without a byte
// sent; the client sends such a buffer again, so no record is lost, though a
// later record of another thread may overtake it.
TEST_F(LogRecordTest, ConcurrentLoggersNeverInterleaveTheirRecords)
{
    Connect();
    static const int kRecordsPerThread = 150;
    struct Worker
    {
        CProtocolSession* pSession;
        int nThread;
        static DWORD WINAPI Run(LPVOID pParam)
        {
            const Worker* pWorker = static_cast<const Worker*>(pParam);
            for (int i = 0; i < kRecordsPerThread; ++i)
            {
                const std::wstring strMessage = std::to_wstring(pWorker->nThread) + L":" + std::to_wstring(i) +
                                                std::wstring(static_cast<size_t>(i) * 37, L'w');
                WideRecord record;
                record.message = strMessage.c_str();
                record.Log(*pWorker->pSession);
            }
            return 0;
        }
    };
    Worker workers[4];
    HANDLE threads[4];
    for (int t = 0; t < 4; ++t)
    {
        workers[t] = Worker{&m_session, t};
        threads[t] = CreateThread(NULL, 0, &Worker::Run, &workers[t], 0, NULL);
        ASSERT_NE(static_cast<HANDLE>(NULL), threads[t]);
    }
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    for (HANDLE hThread : threads)
        CloseHandle(hThread);

    std::set<std::wstring> expected;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < kRecordsPerThread; ++i)
            expected.insert(std::to_wstring(t) + L":" + std::to_wstring(i) +
                            std::wstring(static_cast<size_t>(i) * 37, L'w'));
    std::set<std::wstring> received;
    for (size_t n = 0; n < expected.size(); ++n)
    {
        RecordTree tree;
        ASSERT_TRUE(ReadRecord(NextFrame(), &tree)) << "record " << n;
        EXPECT_TRUE(received.insert(Wide(tree.message)).second) << "record " << n << " twice";
    }
    EXPECT_EQ(expected, received);
}

// The record a closed session builds and frees at once, read from the memory
// the ledger keeps for it.
template <typename Record>
Bytes BuiltRecord(CProtocolSession& session, const Record& record)
{
    arrayledger::Start();
    record.Log(session);
    arrayledger::Pause();
    const std::vector<arrayledger::Block> blocks = arrayledger::Blocks();
    Bytes frame;
    if (blocks.size() == 1 && blocks[0].nFrees == 1)
    {
        const unsigned char* p = static_cast<const unsigned char*>(blocks[0].pBlock);
        frame.assign(p, p + blocks[0].nSize);
    }
    else
    {
        ADD_FAILURE() << "one record block freed once expected, " << blocks.size() << " blocks";
    }
    arrayledger::Stop();
    return frame;
}

TEST(LogRecordLimits, OversizedTextsAndDataAreCutToWhatAnItemCarries)
{
    const size_t kItemMax = 0xFFFFFF;
    const std::string strMessage(kItemMax + 6, 'M');
    const std::string strData(kItemMax + 2, 'D');
    const std::string strImage(kItemMax + 1, 'I');
    CProtocolSession session;

    NarrowRecord narrow;
    narrow.message = strMessage.c_str();
    narrow.data = strData.data();
    narrow.dataLength = static_cast<unsigned int>(strData.size());
    narrow.image = strImage.data();
    narrow.imageLength = static_cast<unsigned int>(strImage.size());
    RecordTree tree;
    ASSERT_TRUE(ReadRecord(BuiltRecord(session, narrow), &tree));
    EXPECT_EQ(kItemMax, tree.message.data.size());
    EXPECT_EQ(kItemMax, tree.nDataLength) << "the length sent is the length of the data sent";
    EXPECT_EQ(kItemMax, tree.data.size());
    EXPECT_EQ(0u, tree.nImageLength) << "a cut image is useless: it is left out";
    EXPECT_TRUE(tree.image.empty());

    // Exactly what an item carries is sent whole.
    narrow.message = strMessage.c_str() + 6;
    narrow.dataLength = static_cast<unsigned int>(kItemMax);
    narrow.imageLength = static_cast<unsigned int>(kItemMax);
    ASSERT_TRUE(ReadRecord(BuiltRecord(session, narrow), &tree));
    EXPECT_EQ(kItemMax, tree.message.data.size());
    EXPECT_EQ(kItemMax, tree.nImageLength);
    EXPECT_EQ(kItemMax, tree.image.size());

    // A 2-byte-character text keeps room for its encoding type and is not
    // cut inside a surrogate pair.
    const size_t kWideMax = (kItemMax - 2) / 2;
    std::wstring strWide(kWideMax + 10, L'W');
    WideRecord wide;
    wide.message = strWide.c_str();
    ASSERT_TRUE(ReadRecord(BuiltRecord(session, wide), &tree));
    EXPECT_EQ(2 * kWideMax + 2, tree.message.data.size());
    strWide[kWideMax - 1] = static_cast<wchar_t>(0xD83D);
    strWide[kWideMax] = static_cast<wchar_t>(0xDE00);
    ASSERT_TRUE(ReadRecord(BuiltRecord(session, wide), &tree));
    EXPECT_EQ(2 * (kWideMax - 1) + 2, tree.message.data.size());
    EXPECT_EQ(strWide.substr(0, kWideMax - 1), Wide(tree.message));
}
}
