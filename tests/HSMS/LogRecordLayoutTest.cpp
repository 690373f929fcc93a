// The layout of the log records S101F101 and S101F103: inputs to exact bytes,
// the same frames decoded by an independent reader, and what an item cannot
// carry. No connection: the layout is a plain function.
#include "RecordTestHelpers.h"

#include "support/AssertionRecorder.h"

#include <functional>
#include <string>
#include <vector>

using namespace qHSMS;
using namespace hsmstest;

namespace
{
// At the end no debug assertion (the length check of the layout) may have
// failed.
class LogRecordLayoutTest : public ::testing::Test
{
protected:
    // Reports each failure returned by m_assertions.Take() as a nonfatal gtest failure. A test
    // whose own checks all pass still fails if the layout's length check fired while it ran.
    void TearDown() override
    {
        for (const testsupport::AssertionRecorder::Failure& failure : m_assertions.Take())
            ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
    }

    testsupport::AssertionRecorder m_assertions;
};

// layOut is a callable so that the cases can capture the test's local buffers and build the frame
// only inside the loop. chFunction is the byte expected at offset 7: 0x65 for the narrow record
// and 0x67 for the wide one.
struct ExactCase
{
    const char* pszName;
    std::function<Bytes()> layOut;
    unsigned char chFunction;
    Bytes variablePart;  // from offset 66
};

TEST_F(LogRecordLayoutTest, RecordsAreExactBytes)
{
    // The second entry has an empty first text, the number 0xFFFFFFFF and a non-ASCII second text.
    const std::vector<StackInformation_> stack = {{L"m", 7, L"x.cpp"}, {L"", 0xFFFFFFFF, L"\u00e9"}};
    const char data[] = {0x00, static_cast<char>(0xFF), 0x7F};
    const char image[] = {static_cast<char>(0x89), 'P'};
    // A List of 2 entries, each a List of 3. The first text is sent as 2-byte characters with
    // encoding type 1, the number as one U4, and the second text again as 2-byte characters. An
    // empty text still carries its two encoding-type bytes.
    const Bytes stackBytes = {0x01, 0x02,
                              0x01, 0x03, 0x49, 0x04, 0x00, 0x01, 0x00, 'm', 0xB1, 0x04, 0x00, 0x00, 0x00, 0x07,
                              0x49, 0x0C, 0x00, 0x01, 0x00, 'x', 0x00, '.', 0x00, 'c', 0x00, 'p', 0x00, 'p',
                              0x01, 0x03, 0x49, 0x02, 0x00, 0x01, 0xB1, 0x04, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x49, 0x04, 0x00, 0x01, 0x00, 0xE9};
    // Data and image are each sent as a U4 length item followed by an item with one length byte
    // holding the bytes themselves.
    const Bytes dataAndImage = {0xB1, 0x04, 0x00, 0x00, 0x00, 0x03, 0x21, 0x03, 0x00, 0xFF, 0x7F,
                                0xB1, 0x04, 0x00, 0x00, 0x00, 0x02, 0x21, 0x02, 0x89, 'P'};
    // With no data and no image, both length items hold 0 and both byte items are empty.
    const Bytes emptyGroup2Tail = {0xB1, 0x04, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00,
                                   0xB1, 0x04, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00};
    const Bytes emptyName = {0x49, 0x02, 0x00, 0x01};

    const ExactCase cases[] = {
        {"empty narrow", [] { return LaidOut(FixedRecord<char>()); }, 0x65,
         Concat({emptyName, {0x41, 0x00, 0x41, 0x00}, {0x01, 0x06}, {0xB1, 0x04}, U32(kMsgID), {0x41, 0x00},
                 emptyGroup2Tail, {0x01, 0x00}})},
        {"empty wide", [] { return LaidOut(FixedRecord<wchar_t>()); }, 0x67,
         Concat({emptyName, emptyName, emptyName, {0x01, 0x06}, {0xB1, 0x04}, U32(kMsgID), emptyName,
                 emptyGroup2Tail, {0x01, 0x00}})},
        {"full narrow",
         [&] {
             LogRecordFields<char> fields = FixedRecord<char>();
             // The logger name is a wide string in the narrow record too, and is sent as 2-byte
             // characters in both layouts.
             fields.loggerName = L"Ab";
             fields.file = "f.c";
             fields.function = "fn";
             // 0xE4 is outside ASCII, yet it appears in the expected bytes unchanged: the narrow
             // message is not converted.
             fields.message = "h\xE4";
             fields.data = data;
             fields.dataLength = 3;
             fields.image = image;
             fields.imageLength = 2;
             fields.stack = &stack;
             return LaidOut(fields);
         },
         0x65,
         Concat({{0x49, 0x06, 0x00, 0x01, 0x00, 'A', 0x00, 'b'},
                 {0x41, 0x03, 'f', '.', 'c'},
                 {0x41, 0x02, 'f', 'n'},
                 {0x01, 0x06}, {0xB1, 0x04}, U32(kMsgID),
                 {0x41, 0x02, 'h', 0xE4},
                 dataAndImage, stackBytes})},
        {"full wide",
         [&] {
             LogRecordFields<wchar_t> fields = FixedRecord<wchar_t>();
             fields.loggerName = L"Ab";
             fields.file = L"f.c";
             fields.function = L"fn";
             // The character beyond 16 bits goes out as the two units D83D DE00. Two characters
             // plus the encoding type therefore make 8 bytes.
             fields.message = L"h\U0001F600";
             fields.data = data;
             fields.dataLength = 3;
             fields.image = image;
             fields.imageLength = 2;
             fields.stack = &stack;
             return LaidOut(fields);
         },
         0x67,
         Concat({{0x49, 0x06, 0x00, 0x01, 0x00, 'A', 0x00, 'b'},
                 {0x49, 0x08, 0x00, 0x01, 0x00, 'f', 0x00, '.', 0x00, 'c'},
                 {0x49, 0x06, 0x00, 0x01, 0x00, 'f', 0x00, 'n'},
                 {0x01, 0x06}, {0xB1, 0x04}, U32(kMsgID),
                 {0x49, 0x08, 0x00, 0x01, 0x00, 'h', 0xD8, 0x3D, 0xDE, 0x00},
                 dataAndImage, stackBytes})},
    };
    for (const ExactCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        // The fixed part is always 66 bytes, so the total passed to FixedPart is 66 plus the
        // variable part.
        const unsigned int nTotal = static_cast<unsigned int>(66 + c.variablePart.size());
        EXPECT_EQ(Concat({FixedPart(nTotal, c.chFunction, kThreadId, kLastError), c.variablePart}), c.layOut());
    }
    // The sizes that the empty records must have.
    EXPECT_EQ(102u, LaidOut(FixedRecord<char>()).size());
    EXPECT_EQ(108u, LaidOut(FixedRecord<wchar_t>()).size());
}

TEST_F(LogRecordLayoutTest, PendingIOIsNoLastError)
{
    // 997 is checked together with its neighbours 996 and 998, with zero and with the largest
    // value, so that only 997 is replaced.
    for (unsigned int nLastError : {997u, 0u, 5u, 996u, 998u, 0xFFFFFFFFu})
    {
        LogRecordFields<char> narrow = FixedRecord<char>();
        narrow.lastError = nLastError;
        LogRecordFields<wchar_t> wide = FixedRecord<wchar_t>();
        wide.lastError = nLastError;
        const Bytes expected = U32(nLastError == 997 ? 0 : nLastError);
        for (const Bytes& frame : {LaidOut(narrow), LaidOut(wide)})
        {
            ASSERT_GE(frame.size(), 66u);
            // Offsets 58 to 61 of the fixed part hold the last error, big-endian.
            EXPECT_EQ(expected, Bytes(frame.begin() + 58, frame.begin() + 62)) << nLastError;
        }
    }
}

struct NameCase
{
    size_t nCharacters;
    Bytes itemHeader;
};

// The name item's length is 2 plus 2 per character. 126 characters give 254 (0xFE) in one length
// byte, and 127 give 256, which needs two. 32766 give 65534 (0xFFFE), and 32767 give 65536, which
// needs three.
TEST_F(LogRecordLayoutTest, TheNameLengthChoosesTheLengthBytes)
{
    const NameCase cases[] = {
        {0, {0x49, 0x02}},
        {126, {0x49, 0xFE}},
        {127, {0x4A, 0x01, 0x00}},
        {32766, {0x4A, 0xFF, 0xFE}},
        {32767, {0x4B, 0x01, 0x00, 0x00}},
    };
    for (const NameCase& c : cases)
    {
        std::wstring strName;
        for (size_t i = 0; i < c.nCharacters; ++i)
            strName.push_back(static_cast<wchar_t>(0x3041 + i % 80));
        LogRecordFields<wchar_t> wide = FixedRecord<wchar_t>();
        wide.loggerName = strName.c_str();
        LogRecordFields<char> narrow = FixedRecord<char>();
        narrow.loggerName = strName.c_str();
        for (const Bytes& frame : {LaidOut(wide), LaidOut(narrow)})
        {
            ASSERT_GT(frame.size(), 66 + c.itemHeader.size());
            // The name is the first item of the variable part, right after the 66-byte fixed part.
            EXPECT_EQ(c.itemHeader, Bytes(frame.begin() + 66, frame.begin() + 66 + c.itemHeader.size()))
                << c.nCharacters << " characters";
            RecordTree tree;
            ASSERT_TRUE(ReadRecord(frame, &tree)) << c.nCharacters << " characters";
            EXPECT_EQ(strName, Wide(tree.name));
        }
    }
}

// Data of 303 bytes needs two length bytes, and an image of 70000 bytes, above 65535, needs three,
// so the reader must recover both length-field sizes.
TEST_F(LogRecordLayoutTest, FullRecordsReadBackByAnIndependentReader)
{
    const std::string strData = std::string("\x00\x01\xFF", 3) + std::string(300, 'd');
    const std::string strImage(70000, 'i');
    const std::vector<StackInformation_> stack = {{L"main", 10, L"app.cpp"},
                                                  {L"\u00e9t\u00e9", 0xFFFFFFFF, L""}};

    LogRecordFields<char> narrow = FixedRecord<char>();
    narrow.loggerName = L"Logger\u00c4";
    narrow.file = "src\\file.cpp";
    narrow.function = "Function";
    narrow.message = "message \xE4 in the code page";
    narrow.data = strData.data();
    narrow.dataLength = static_cast<unsigned int>(strData.size());
    narrow.image = strImage.data();
    narrow.imageLength = static_cast<unsigned int>(strImage.size());
    narrow.stack = &stack;

    LogRecordFields<wchar_t> wide = FixedRecord<wchar_t>();
    wide.loggerName = narrow.loggerName;
    wide.file = L"src\\file.cpp";
    wide.function = L"Function";
    wide.message = L"message \u4e2d\u6587 \U0001F600";
    wide.data = narrow.data;
    wide.dataLength = narrow.dataLength;
    wide.image = narrow.image;
    wide.imageLength = narrow.imageLength;
    wide.stack = &stack;

    const Bytes frames[] = {LaidOut(narrow), LaidOut(wide)};
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i == 0 ? "narrow" : "wide");
        RecordTree tree;
        ASSERT_TRUE(ReadRecord(frames[i], &tree));
        // Byte 7 is the function byte: 0x65 for the narrow record and 0x67 for the wide one.
        EXPECT_EQ(i == 0 ? 0x65 : 0x67, frames[i][7]);
        EXPECT_EQ((std::vector<unsigned int>{kDebuggerPresent, kLevelMask, kLoggingTarget, kDisplayOption}),
                  tree.settings);
        EXPECT_EQ((std::vector<unsigned int>{kTime.dwHighDateTime, kTime.dwLowDateTime, kLevel, kProcessId,
                                             kThreadId, kLastError, kLine}),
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
        // Each stack entry reads back as a three-child List: first text, a single U4 number,
        // second text.
        for (size_t n = 0; n < 2; ++n)
        {
            EXPECT_EQ(stack[n].pFirstText, Wide(tree.stack[n]->children[0]));
            EXPECT_EQ(std::vector<unsigned int>{stack[n].nNumber}, U4Values(tree.stack[n]->children[1]));
            EXPECT_EQ(stack[n].pSecondText, Wide(tree.stack[n]->children[2]));
        }
    }
}

// Entries past the 255th are dropped, so the stack List's count always fits one length byte. The
// cases sit at 0, 1, 255, and just above 255.
TEST_F(LogRecordLayoutTest, AtMost255StackEntriesAreSent)
{
    std::vector<std::wstring> texts;
    for (unsigned int i = 0; i < 300; ++i)
        texts.push_back(L"frame" + std::to_wstring(i));
    std::vector<StackInformation_> stack;
    for (unsigned int i = 0; i < 300; ++i)
        stack.push_back({texts[i].c_str(), i, texts[299 - i].c_str()});

    for (size_t nEntries : {0u, 1u, 255u, 256u, 300u})
    {
        const std::vector<StackInformation_> given(stack.begin(), stack.begin() + nEntries);
        LogRecordFields<wchar_t> wide = FixedRecord<wchar_t>();
        wide.stack = &given;
        LogRecordFields<char> narrow = FixedRecord<char>();
        narrow.stack = &given;
        for (const Bytes& frame : {LaidOut(wide), LaidOut(narrow)})
        {
            RecordTree tree;
            ASSERT_TRUE(ReadRecord(frame, &tree)) << nEntries;
            const size_t nSent = nEntries < 255 ? nEntries : 255;
            ASSERT_EQ(nSent, tree.stack.size()) << nEntries;
            // The root's third child is the stack List, and its length field must be one byte even
            // when 300 entries were given.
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

TEST_F(LogRecordLayoutTest, NullTextsAreSentEmpty)
{
    // NULL texts must go out as empty items, and laying out the record must leave the caller's
    // entries, NULL pointers included, unchanged.
    std::vector<StackInformation_> stack = {{NULL, 7, NULL}, {L"x", 8, NULL}};
    const std::vector<StackInformation_> before = stack;
    const Bytes emptyWide = {0x49, 0x02, 0x00, 0x01};

    LogRecordFields<wchar_t> wide = FixedRecord<wchar_t>();
    wide.file = NULL;
    wide.function = NULL;
    wide.stack = &stack;
    const Bytes wideFrame = LaidOut(wide);
    ASSERT_GE(wideFrame.size(), 78u);
    // Name, file and function each become the 4-byte empty 2-byte item: 3 × 4 = 12 bytes, from
    // offset 66 to offset 78.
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

    // The narrow layout does the same with its ASCII texts.
    LogRecordFields<char> narrow = FixedRecord<char>();
    narrow.file = NULL;
    narrow.function = NULL;
    narrow.stack = &stack;
    const Bytes narrowFrame = LaidOut(narrow);
    ASSERT_GE(narrowFrame.size(), 74u);
    // In the narrow record the name stays a 4-byte empty 2-byte item, while file and function
    // become 2-byte empty ASCII items: 8 bytes in all.
    EXPECT_EQ(Concat({emptyWide, {0x41, 0x00, 0x41, 0x00}}), Bytes(narrowFrame.begin() + 66, narrowFrame.begin() + 74));
    EXPECT_TRUE(ReadRecord(narrowFrame, &tree));
}

TEST_F(LogRecordLayoutTest, NullDataAndImageAreSentEmptyWhateverLengthCameWithThem)
{
    // A host may pass a length with no buffer behind it: the record must
    // neither read through the NULL pointer nor announce bytes it lacks.
    const unsigned int aLengths[] = {1, 16, 0xFFFFFF, 0xFFFFFFFF};
    // The lengths range up to 0xFFFFFFFF, and whatever their value, a NULL buffer must be sent as
    // a zero length with no bytes.
    for (const unsigned int nLength : aLengths)
    {
        SCOPED_TRACE(nLength);
        LogRecordFields<char> narrow = FixedRecord<char>();
        narrow.data = NULL;
        narrow.dataLength = nLength;
        narrow.image = NULL;
        narrow.imageLength = nLength;
        RecordTree tree;
        ASSERT_TRUE(ReadRecord(LaidOut(narrow), &tree));
        EXPECT_EQ(0u, tree.nDataLength);
        EXPECT_TRUE(tree.data.empty());
        EXPECT_EQ(0u, tree.nImageLength);
        EXPECT_TRUE(tree.image.empty());

        LogRecordFields<wchar_t> wide = FixedRecord<wchar_t>();
        wide.data = NULL;
        wide.dataLength = nLength;
        ASSERT_TRUE(ReadRecord(LaidOut(wide), &tree));
        EXPECT_EQ(0u, tree.nDataLength);
        EXPECT_TRUE(tree.data.empty());
    }
}

// 0xFFFFFF is the most one item carries. The message and the data are cut to that size, and the
// data length sent follows the cut. An image that is too long is sent with length 0 and no bytes.
TEST_F(LogRecordLayoutTest, OversizedTextsAndDataAreCutToWhatAnItemCarries)
{
    const size_t kItemMax = 0xFFFFFF;
    const std::string strMessage(kItemMax + 6, 'M');
    const std::string strData(kItemMax + 2, 'D');
    const std::string strImage(kItemMax + 1, 'I');

    LogRecordFields<char> narrow = FixedRecord<char>();
    narrow.message = strMessage.c_str();
    narrow.data = strData.data();
    narrow.dataLength = static_cast<unsigned int>(strData.size());
    narrow.image = strImage.data();
    narrow.imageLength = static_cast<unsigned int>(strImage.size());
    RecordTree tree;
    ASSERT_TRUE(ReadRecord(LaidOut(narrow), &tree));
    EXPECT_EQ(kItemMax, tree.message.data.size());
    EXPECT_EQ(kItemMax, tree.nDataLength) << "the length sent is the length of the data sent";
    EXPECT_EQ(kItemMax, tree.data.size());
    EXPECT_EQ(0u, tree.nImageLength) << "a cut image is useless: it is left out";
    EXPECT_TRUE(tree.image.empty());

    // Exactly what an item carries is sent whole.
    narrow.message = strMessage.c_str() + 6;
    narrow.dataLength = static_cast<unsigned int>(kItemMax);
    narrow.imageLength = static_cast<unsigned int>(kItemMax);
    ASSERT_TRUE(ReadRecord(LaidOut(narrow), &tree));
    EXPECT_EQ(kItemMax, tree.message.data.size());
    EXPECT_EQ(kItemMax, tree.nImageLength);
    EXPECT_EQ(kItemMax, tree.image.size());

    // A 2-byte-character text keeps room for its encoding type and is not
    // cut inside a surrogate pair.
    const size_t kWideMax = (kItemMax - 2) / 2;
    std::wstring strWide(kWideMax + 10, L'W');
    LogRecordFields<wchar_t> wide = FixedRecord<wchar_t>();
    wide.message = strWide.c_str();
    ASSERT_TRUE(ReadRecord(LaidOut(wide), &tree));
    EXPECT_EQ(2 * kWideMax + 2, tree.message.data.size());
    // A high surrogate sits at the last position that fits, and its low half falls just past the
    // cut. The whole pair is dropped, so one character fewer is sent.
    strWide[kWideMax - 1] = static_cast<wchar_t>(0xD83D);
    strWide[kWideMax] = static_cast<wchar_t>(0xDE00);
    ASSERT_TRUE(ReadRecord(LaidOut(wide), &tree));
    EXPECT_EQ(2 * (kWideMax - 1) + 2, tree.message.data.size());
    EXPECT_EQ(strWide.substr(0, kWideMax - 1), Wide(tree.message));
}
}
