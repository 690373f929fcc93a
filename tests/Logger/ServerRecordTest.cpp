// Records with the log-server target, as a log-server peer receives them:
// every field of S101F103 and S101F101, a record longer than one piece, and
// records from several threads at once.
#include "SessionOnPeer.h"

#include "support/RedirectedOutput.h"

#include <stdio.h>

#include <algorithm>

using namespace OstrelLog;
using namespace loggertest;

namespace
{
// A session built on a peer that answers registration. m_state sends to the server only, with a
// distinctive display option and level mask that come back in each record's flags.
class ServerRecord : public SessionOnPeer
{
protected:
    void SetUp() override
    {
        SessionOnPeer::SetUp();
        // Installed before Build, so the registration sent while building gets its reply.
        m_peer.SetHandler(ServerPeer::AnswerRegistration());
        Build();
        // Every test here waits for records from this session on the peer.
        ASSERT_TRUE(Session()->registered);
        m_state.loggerName = L"Recorder";
        m_state.loggingTarget = LOGGING_TARGET_SERVER;
        m_state.displayOption = 0x5A;
        m_state.levelMask = 0x3C;
    }

    // The record's three groups, checked for their shape.
    struct Record
    {
        std::vector<uint32_t> flags;   // debugger, level mask, targets, display options
        std::vector<uint32_t> fixed;   // time high, time low, level, process, thread, last error, line
        Node name, file, function;
        // The record's message id, the first item of the second group.
        uint32_t nMsgID = 0;
        Node message;
        // The declared length, checked against data.size() by the tests.
        uint32_t nDataLength = 0;
        Bytes data;
        uint32_t nImageLength = 0;
        Bytes image;
        // One L[3]{text, U4, text} per stack entry, in the order they were passed.
        std::vector<Node> stack;
    };

    // Checks the shape L[3]{L[5]{U4[4], U4[7], name, file, function}, L[6]{U4, message, U4,
    // binary, U4, binary}, L[n]} before indexing, so a bad frame fails with Describe's text
    // instead of an out-of-range index. The text items are left unchecked because they may be wide
    // or narrow.
    static ::testing::AssertionResult ReadRecord(const Message& message, Record* pRecord)
    {
        const Node& body = message.body;
        if (!body.Is(SECS_LIST, 3) || !body.children[0].Is(SECS_LIST, 5) || !body.children[1].Is(SECS_LIST, 6) ||
            body.children[2].chFormat != SECS_LIST)
            return ::testing::AssertionFailure() << "groups: " << Describe(body);
        const Node& first = body.children[0];
        const Node& second = body.children[1];
        if (!first.children[0].Is(SECS_U4, 4) || !first.children[1].Is(SECS_U4, 7) ||
            !second.children[0].Is(SECS_U4, 1) || !second.children[2].Is(SECS_U4, 1) ||
            second.children[3].chFormat != SECS_BINARY || !second.children[4].Is(SECS_U4, 1) ||
            second.children[5].chFormat != SECS_BINARY)
            return ::testing::AssertionFailure() << "items: " << Describe(body);
        pRecord->flags = first.children[0].U4();
        pRecord->fixed = first.children[1].U4();
        pRecord->name = first.children[2];
        pRecord->file = first.children[3];
        pRecord->function = first.children[4];
        pRecord->nMsgID = second.children[0].U4()[0];
        pRecord->message = second.children[1];
        pRecord->nDataLength = second.children[2].U4()[0];
        pRecord->data = second.children[3].data;
        pRecord->nImageLength = second.children[4].U4()[0];
        pRecord->image = second.children[5].data;
        pRecord->stack = body.children[2].children;
        return ::testing::AssertionSuccess();
    }

    static uint64_t RecordTime(const Record& record)
    {
        // fixed[0] is the high half and fixed[1] the low half: high 1 and low 2 give 0x100000002,
        // matching TimeValue's FILETIME order.
        return static_cast<uint64_t>(record.fixed[0]) << 32 | record.fixed[1];
    }

    static uint64_t TimeValue(const FILETIME& time)
    {
        return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    }

    LoggerEnableState m_state;
};

TEST_F(ServerRecord, WideRecordCarriesEveryFieldUnderTheTimeTheRoutineReturns)
{
    std::vector<StackInformation_> vecStack(2);
    vecStack[0] = {L"Outer", 7, L"main.cpp"};
    vecStack[1] = {L"Inner", 8, L"part.cpp"};
    // A zero byte and a byte above 0x7F show that the data travels as binary, not as text.
    const char abData[] = {'\x00', '\x01', '\xFE', 'x', 'y'};
    // Set just before the call; the record's last-error field, fixed[5], must carry it.
    SetLastError(1234);
    const FILETIME time = Session()->OutputLogW(&m_state, LOG_LEVEL_WARNING, L"C:\\src\\axis.cpp", L"Move", 120,
                                                abData, sizeof(abData), false, 42, L"axis 3 at 1.50", &vecStack);
    ASSERT_TRUE(m_peer.WaitForFrames(101, 103, 1));
    const Message message = m_peer.FramesOf(101, 103)[0].message;
    // A record asks for no reply: wait bit clear and system bytes 0.
    EXPECT_FALSE(message.WaitBit());
    EXPECT_EQ(message.nSystemBytes, 0u);

    Record record;
    ASSERT_TRUE(ReadRecord(message, &record));
    // The flags in order: debugger present, level mask, targets, display option.
    EXPECT_EQ(record.flags, (std::vector<uint32_t>{Session()->debuggerPresent, 0x3C, LOGGING_TARGET_SERVER, 0x5A}));
    EXPECT_EQ(RecordTime(record), TimeValue(time));
    EXPECT_EQ(record.fixed[2], static_cast<uint32_t>(LOG_LEVEL_WARNING));
    EXPECT_EQ(record.fixed[3], GetCurrentProcessId());
    EXPECT_EQ(record.fixed[4], GetCurrentThreadId());
    EXPECT_EQ(record.fixed[5], 1234u);
    EXPECT_EQ(record.fixed[6], 120u);
    EXPECT_EQ(record.name.Text(), L"Recorder");
    EXPECT_EQ(record.file.chFormat, SECS_TWO_BYTE_CHAR);
    EXPECT_EQ(record.file.Text(), L"C:\\src\\axis.cpp");
    EXPECT_EQ(record.function.Text(), L"Move");
    EXPECT_EQ(record.nMsgID, 42u);
    EXPECT_EQ(record.message.chFormat, SECS_TWO_BYTE_CHAR);
    EXPECT_EQ(record.message.Text(), L"axis 3 at 1.50");
    EXPECT_EQ(record.nDataLength, sizeof(abData));
    EXPECT_EQ(record.data, Bytes(abData, abData + sizeof(abData)));
    EXPECT_EQ(record.nImageLength, 0u);
    EXPECT_TRUE(record.image.empty());
    ASSERT_EQ(record.stack.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(record.stack[i].Is(SECS_LIST, 3)) << Describe(record.stack[i]);
        EXPECT_EQ(record.stack[i].children[0].Text(), vecStack[i].pFirstText);
        EXPECT_EQ(record.stack[i].children[1].U4(), std::vector<uint32_t>{vecStack[i].nNumber});
        EXPECT_EQ(record.stack[i].children[2].Text(), vecStack[i].pSecondText);
    }
}

TEST_F(ServerRecord, NarrowRecordCarriesItsTextsAsTheyAre)
{
    // The narrow call must keep its texts in ASCII format byte for byte, a byte above 0x7F
    // included, and send the largest U4 id unchanged.
    const FILETIME time = Session()->OutputLogA(&m_state, LOG_LEVEL_ERROR, "C:\\src\\a.c", "Run", 9, NULL, 0, false,
                                                0xFFFFFFFF, "narrow \xE9 text", NULL);
    ASSERT_TRUE(m_peer.WaitForFrames(101, 101, 1));
    Record record;
    ASSERT_TRUE(ReadRecord(m_peer.FramesOf(101, 101)[0].message, &record));
    EXPECT_EQ(RecordTime(record), TimeValue(time));
    EXPECT_EQ(record.fixed[2], static_cast<uint32_t>(LOG_LEVEL_ERROR));
    EXPECT_EQ(record.name.Text(), L"Recorder");
    EXPECT_EQ(record.file.chFormat, SECS_ASCII);
    EXPECT_EQ(record.file.Ascii(), "C:\\src\\a.c");
    EXPECT_EQ(record.function.Ascii(), "Run");
    EXPECT_EQ(record.message.chFormat, SECS_ASCII);
    EXPECT_EQ(record.message.Ascii(), "narrow \xE9 text");
    EXPECT_EQ(record.nMsgID, 0xFFFFFFFFu);
    EXPECT_EQ(record.nDataLength, 0u);
    // A NULL stack gives an empty third group.
    EXPECT_TRUE(record.stack.empty());
}

TEST_F(ServerRecord, ScreenRequestWithoutADisplayStillSendsTheRecordWithoutAnImage)
{
    // The test prefix has no display: the copy of the screen fails.
    char* pImage = NULL;
    unsigned int nLength = 0;
    // Failing capture leaves the outputs as null and 0.
    ASSERT_FALSE(Session()->CaptureScreen(&pImage, &nLength));
    EXPECT_EQ(pImage, static_cast<char*>(NULL));
    EXPECT_EQ(nLength, 0u);

    // NULL file and function with bScreen true: the record is still sent, with an image length of
    // 0.
    Session()->OutputLogW(&m_state, LOG_LEVEL_INFO, NULL, NULL, 1, NULL, 0, true, 5, L"with a screen", NULL);
    ASSERT_TRUE(m_peer.WaitForFrames(101, 103, 1));
    Record record;
    ASSERT_TRUE(ReadRecord(m_peer.FramesOf(101, 103)[0].message, &record));
    EXPECT_EQ(record.message.Text(), L"with a screen");
    EXPECT_EQ(record.nImageLength, 0u);
    EXPECT_TRUE(record.image.empty());
}

// The record's last-error field is the host's last error when it logged,
// and the host reads the same value again afterwards, whatever the record
// routine's own calls (a failing screen capture, the console check on an
// output that is no console) left behind.
TEST_F(ServerRecord, RecordCarriesTheHostsLastErrorAndLeavesItToTheHost)
{
    struct LastErrorCase
    {
        const char* pszName;
        bool bWide;
        bool bScreen;
        uint32_t nExtraTargets;
        DWORD dwHostError;
        uint32_t nSent;
    };
    // nSent equals the host error in every case except ERROR_IO_PENDING, which goes out as 0.
    const LastErrorCase aCases[] = {
        {"wide, screen capture that fails", true, true, 0, 1234, 1234},
        {"narrow, screen capture that fails", false, true, 0, 5, 5},
        {"wide, console target on a file", true, false, LOGGING_TARGET_CONSOLE, 87, 87},
        {"narrow, console target on a file", false, false, LOGGING_TARGET_CONSOLE, 2, 2},
        {"no error, screen capture that fails", true, true, LOGGING_TARGET_CONSOLE, 0, 0},
        {"a pending operation is sent as no error", true, true, 0, ERROR_IO_PENDING, 0},
    };
    // Standard output on a file: the console check fails on it.
    HANDLE hFile = testsupport::TemporaryFile(L"olr");
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
    // Standard output stays redirected to the file for the whole loop, so each console-target case
    // runs the console check on a non-console handle.
    const testsupport::StdoutRedirect redirect(hFile);
    for (const LastErrorCase& errorCase : aCases)
    {
        SCOPED_TRACE(errorCase.pszName);
        // The server target is always on; only the extra targets vary per case.
        m_state.loggingTarget = LOGGING_TARGET_SERVER | errorCase.nExtraTargets;
        SetLastError(errorCase.dwHostError);
        if (errorCase.bWide)
            Session()->OutputLogW(&m_state, LOG_LEVEL_INFO, L"f.cpp", L"F", 1, NULL, 0, errorCase.bScreen, 7,
                                  L"wide", NULL);
        else
            Session()->OutputLogA(&m_state, LOG_LEVEL_INFO, "f.c", "F", 1, NULL, 0, errorCase.bScreen, 7, "narrow",
                                  NULL);
        const DWORD dwAfter = GetLastError();
        // The routine must leave the host's last error as it found it.
        EXPECT_EQ(dwAfter, errorCase.dwHostError);
        const unsigned int nFunction = errorCase.bWide ? 103 : 101;
        // Counts the cases up to and including this one with the same width, which equals the
        // frames of that function sent so far. For example, the third case is the second wide one:
        // it waits for 2 S101F103 frames and reads index 1.
        const size_t nOfWidth = static_cast<size_t>(std::count_if(
            aCases, &errorCase + 1, [&](const LastErrorCase& other) { return other.bWide == errorCase.bWide; }));
        ASSERT_TRUE(m_peer.WaitForFrames(101, nFunction, nOfWidth));
        Record record;
        ASSERT_TRUE(ReadRecord(m_peer.FramesOf(101, nFunction)[nOfWidth - 1].message, &record));
        EXPECT_EQ(record.fixed[5], errorCase.nSent);
    }
    CloseHandle(hFile);
}

TEST_F(ServerRecord, RecordLongerThanOnePieceArrivesWhole)
{
    // The frame's size follows the data's length one to one once the data
    // item has three length bytes: measure it once, then aim at 0x100001.
    std::vector<char> vecData(0x10000, 'a');
    Session()->OutputLogW(&m_state, LOG_LEVEL_INFO, L"f", L"g", 1, vecData.data(), static_cast<uint32_t>(vecData.size()),
                          false, 1, L"measure", NULL);
    ASSERT_TRUE(m_peer.WaitForFrames(101, 103, 1));
    // The size includes the 4-byte length prefix that ReadLoop keeps.
    const size_t nMeasured = m_peer.FramesOf(101, 103)[0].frame.size();
    const size_t nTarget = 0x100001;
    // Adds nTarget − nMeasured bytes, so by the one-to-one rule the second frame is exactly
    // 0x100001 bytes.
    vecData.resize(vecData.size() + nTarget - nMeasured);
    for (size_t i = 0; i < vecData.size(); ++i)
        vecData[i] = static_cast<char>(i * 7 + i / 251);
    Session()->OutputLogW(&m_state, LOG_LEVEL_INFO, L"f", L"g", 1, vecData.data(), static_cast<uint32_t>(vecData.size()),
                          false, 2, L"measure", NULL);
    // A record after it must follow it, not cut into it.
    Session()->OutputLogW(&m_state, LOG_LEVEL_INFO, L"f", L"g", 1, NULL, 0, false, 3, L"after", NULL);
    ASSERT_TRUE(m_peer.WaitForFrames(101, 103, 3, 60000));
    const std::vector<ServerPeer::Received> vecFrames = m_peer.FramesOf(101, 103);
    ASSERT_EQ(vecFrames[1].frame.size(), nTarget);
    Record record;
    ASSERT_TRUE(ReadRecord(vecFrames[1].message, &record));
    EXPECT_EQ(record.nMsgID, 2u);
    EXPECT_EQ(record.nDataLength, vecData.size());
    EXPECT_TRUE(record.data == Bytes(vecData.begin(), vecData.end()));
    ASSERT_TRUE(ReadRecord(vecFrames[2].message, &record));
    EXPECT_EQ(record.message.Text(), L"after");
}

// Lives in the test's array until every writer has been joined.
struct WriterStart
{
    CLoggerSession* pSession;
    LoggerEnableState* pState;
    int iThread;
    HANDLE hGo;
};

const int kWriterThreads = 8;
const int kRecordsPerThread = 40;

// Each writer waits on hGo so all eight start together. Thread i sends 300 + 1000·i bytes of 'A' +
// i (thread 2 sends 2300 bytes of 'C'), with its index as the message id and the record number as
// the line.
DWORD WINAPI WriteRecords(LPVOID pParam)
{
    const WriterStart* pStart = static_cast<const WriterStart*>(pParam);
    WaitForSingleObject(pStart->hGo, INFINITE);
    std::vector<char> vecData(300 + pStart->iThread * 1000, static_cast<char>('A' + pStart->iThread));
    for (int i = 0; i < kRecordsPerThread; ++i)
    {
        wchar_t szText[64];
        swprintf(szText, 64, L"thread %d record %d", pStart->iThread, i);
        pStart->pSession->OutputLogW(pStart->pState, LOG_LEVEL_INFO, L"w.cpp", L"Write", static_cast<uint32_t>(i),
                                     vecData.data(), static_cast<uint32_t>(vecData.size()), false,
                                     static_cast<uint32_t>(pStart->iThread), szText, NULL);
    }
    return 0;
}

TEST_F(ServerRecord, RecordsFromEightThreadsArriveWholeAndInEachThreadsOrder)
{
    HANDLE hGo = CreateEventW(NULL, TRUE, FALSE, NULL);
    WriterStart aStarts[kWriterThreads];
    HANDLE ahThreads[kWriterThreads];
    for (int i = 0; i < kWriterThreads; ++i)
    {
        aStarts[i] = {Session(), &m_state, i, hGo};
        ahThreads[i] = CreateThread(NULL, 0, WriteRecords, &aStarts[i], 0, NULL);
        ASSERT_NE(ahThreads[i], static_cast<HANDLE>(NULL));
    }
    // Released only after every thread exists, so the writes overlap.
    SetEvent(hGo);
    WaitForMultipleObjects(kWriterThreads, ahThreads, TRUE, INFINITE);
    for (HANDLE hThread : ahThreads)
        CloseHandle(hThread);
    CloseHandle(hGo);

    // However slowly a loaded machine lets the peer read, every record
    // arrives: the wait lasts as long as records keep coming.
    const size_t nExpected = kWriterThreads * kRecordsPerThread;
    ASSERT_TRUE(testsupport::WaitUntilReachedWhileGrowing([&] { return m_peer.FramesOf(101, 103).size(); },
                                                          nExpected))
        << m_peer.FramesOf(101, 103).size() << " of " << nExpected << " records arrived, over "
        << m_peer.ConnectionCount() << " connection(s)";
    // The next record number expected from each thread. Frames() is in arrival order, so this
    // checks each thread's own order while allowing the threads to interleave.
    int aNext[kWriterThreads] = {};
    for (const ServerPeer::Received& received : m_peer.Frames())
    {
        // Skips the registration and any other function.
        if (received.message.Function() != 103)
            continue;
        ASSERT_TRUE(received.bDecoded);
        Record record;
        ASSERT_TRUE(ReadRecord(received.message, &record));
        // The message id carries the writer's index.
        const int iThread = static_cast<int>(record.nMsgID);
        ASSERT_TRUE(iThread >= 0 && iThread < kWriterThreads);
        wchar_t szText[64];
        swprintf(szText, 64, L"thread %d record %d", iThread, aNext[iThread]);
        EXPECT_EQ(record.message.Text(), szText);
        // The line field carries the record number within its thread.
        EXPECT_EQ(record.fixed[6], static_cast<uint32_t>(aNext[iThread]));
        EXPECT_EQ(record.data, Bytes(300 + iThread * 1000, static_cast<unsigned char>('A' + iThread)));
        ++aNext[iThread];
    }
    // Each thread's records all arrived: 40 apiece.
    for (int i = 0; i < kWriterThreads; ++i)
        EXPECT_EQ(aNext[i], kRecordsPerThread) << "thread " << i;
}
}
