// The log-record builders on a real connection: records reach the peer as
// laid out, the 1 MB split, who frees the record buffer in every case, and
// concurrent loggers. The layout itself is tested without a connection
// (LogRecordLayoutTest).
#include "ArrayLedger.h"
#include "RecordTestHelpers.h"
#include "SessionTestHelpers.h"

#include <set>
#include <string>
#include <vector>

using namespace qHSMS;
using namespace hsmstest;

namespace
{
// Logs a record through the builder of its text width, with the calling
// thread's last error set to the record's.
void Log(CProtocolSession& session, const LogRecordFields<char>& r)
{
    SetLastError(r.lastError);
    session.ForcedLog(r.ftTime, r.loggerName, r.processId, r.debuggerPresent, r.levelMask, r.loggingTarget,
                      r.displayOption, r.level, r.file, r.function, r.line, r.data, r.dataLength, r.image,
                      r.imageLength, r.msgID, r.message, r.stack);
}

void Log(CProtocolSession& session, const LogRecordFields<wchar_t>& r)
{
    SetLastError(r.lastError);
    session.ForcedLogW(r.ftTime, r.loggerName, r.processId, r.debuggerPresent, r.levelMask, r.loggingTarget,
                       r.displayOption, r.level, r.file, r.function, r.line, r.data, r.dataLength, r.image,
                       r.imageLength, r.msgID, r.message, r.stack);
}

// The record as the calling thread's builder must lay it out.
template <typename Char>
Bytes LaidOutHere(LogRecordFields<Char> fields)
{
    fields.threadId = GetCurrentThreadId();
    return LaidOut(fields);
}

// Records with every argument set and told apart from the others.
const char kData[] = {0x00, static_cast<char>(0xFF), 0x7F};
const char kImage[] = {static_cast<char>(0x89), 'P'};
const std::vector<StackInformation_> kStack = {{L"first", 3, L"second"}};

LogRecordFields<char> FullNarrow()
{
    LogRecordFields<char> fields = FixedRecord<char>();
    fields.loggerName = L"Logger";
    fields.file = "file.cpp";
    fields.function = "Function";
    fields.message = "message";
    fields.data = kData;
    fields.dataLength = sizeof(kData);
    fields.image = kImage;
    fields.imageLength = sizeof(kImage);
    fields.stack = &kStack;
    return fields;
}

LogRecordFields<wchar_t> FullWide()
{
    LogRecordFields<wchar_t> fields = FixedRecord<wchar_t>();
    fields.loggerName = L"Logger";
    fields.file = L"file.cpp";
    fields.function = L"Function";
    fields.message = L"message \u4e2d";
    fields.data = kData;
    fields.dataLength = sizeof(kData);
    fields.image = kImage;
    fields.imageLength = sizeof(kImage);
    fields.stack = &kStack;
    return fields;
}

class LogRecordTest : public SessionFixture
{
protected:
    // The next nCount frames the peer receives; fewer, with a failure, if
    // they do not come. One copy of the peer's bytes per look.
    std::vector<Bytes> NextFrames(size_t nCount, DWORD dwTimeoutMilliseconds = 60000)
    {
        std::vector<Bytes> frames;
        testsupport::WaitUntil(
            [&] {
                const std::string strAll = m_peer.Received();
                frames.clear();
                size_t nOffset = m_nConsumed;
                while (frames.size() < nCount && nOffset + 4 <= strAll.size())
                {
                    const size_t nFrame = BigEndian32(reinterpret_cast<const unsigned char*>(&strAll[nOffset])) + 4;
                    if (nOffset + nFrame > strAll.size())
                        break;
                    frames.push_back(Bytes(strAll.begin() + nOffset, strAll.begin() + nOffset + nFrame));
                    nOffset += nFrame;
                }
                return frames.size() == nCount;
            },
            dwTimeoutMilliseconds);
        EXPECT_EQ(nCount, frames.size()) << "frames received after " << m_nConsumed << " bytes";
        for (const Bytes& frame : frames)
            m_nConsumed += frame.size();
        return frames;
    }
    Bytes NextFrame()
    {
        const std::vector<Bytes> frames = NextFrames(1);
        return frames.empty() ? Bytes() : frames.front();
    }

    size_t m_nConsumed = 0;
};

TEST_F(LogRecordTest, RecordsReachThePeerAsLaidOut)
{
    Connect();
    Log(m_session, FullNarrow());
    EXPECT_EQ(LaidOutHere(FullNarrow()), NextFrame());
    Log(m_session, FullWide());
    EXPECT_EQ(LaidOutHere(FullWide()), NextFrame());
    EXPECT_EQ(0, m_session.GetErrorCode());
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
        LogRecordFields<char> narrow = FixedRecord<char>();
        narrow.data = strData.data();
        narrow.dataLength = static_cast<unsigned int>(strData.size());

        arrayledger::Start();
        Log(m_session, narrow);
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
    const LogRecordFields<char> small = FixedRecord<char>();
    LogRecordFields<wchar_t> large = FixedRecord<wchar_t>();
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
        Log(m_session, small);
        Log(m_session, large);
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
    LogRecordFields<char> record = FixedRecord<char>();
    record.message = strMessage.c_str();
    arrayledger::Start();
    for (int i = 0; i < 400 && m_session.CountOf(SLOT_CLOSE) == 0; ++i)
        Log(m_session, record);
    for (int i = 0; i < 20; ++i)
        Log(m_session, record);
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
                LogRecordFields<wchar_t> record = FixedRecord<wchar_t>();
                record.message = strMessage.c_str();
                Log(*pWorker->pSession, record);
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
    const std::vector<Bytes> frames = NextFrames(expected.size());
    for (size_t n = 0; n < frames.size(); ++n)
    {
        RecordTree tree;
        ASSERT_TRUE(ReadRecord(frames[n], &tree)) << "record " << n;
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
    Log(session, record);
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

// Every argument reaches its place in the record, the calling thread's
// identifier and its last error included, whether or not the record is sent.
TEST(LogRecordBuilders, PassEveryArgumentToTheLayout)
{
    CProtocolSession session;
    for (unsigned int nLastError : {5u, 997u, 0u})
    {
        SCOPED_TRACE(nLastError);
        LogRecordFields<char> narrow = FullNarrow();
        narrow.lastError = nLastError;
        LogRecordFields<wchar_t> wide = FullWide();
        wide.lastError = nLastError;
        EXPECT_EQ(LaidOutHere(narrow), BuiltRecord(session, narrow));
        EXPECT_EQ(LaidOutHere(wide), BuiltRecord(session, wide));
    }
    EXPECT_EQ(0, session.GetErrorCode());
}
}
