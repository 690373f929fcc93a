// A log server that reads, but more slowly than records come: one behind a
// slow line, one slower than a host that logs large records from several
// threads, and one that keeps up. The process stays on its one connection
// and registration, each record that reaches the server is whole and comes
// in its thread's order, and a record written afterwards still arrives.
// With what is queued for the server at its bound, the library's own
// messages (announcements of new loggers, answers to the server's
// questions) still reach it.
#include "SessionOnPeer.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

using namespace OstrelLog;
using namespace loggertest;

namespace
{
// The bytes of the dump of record nSeq of writer nWriter: one value of the
// two, so that a dump cut or mixed up with another is told apart.
char DumpByte(uint32_t nWriter, uint32_t nSeq)
{
    return static_cast<char>((nSeq * 13 + nWriter * 101 + 1) & 0xFF);
}

// The message identifier names the writer and the record.
uint32_t MsgID(uint32_t nWriter, uint32_t nSeq)
{
    return nWriter << 24 | nSeq;
}

// What the connection may hold for the server before records are refused.
const uint64_t kQueuedBound = 64ull << 20;

// Whether writers have surely met the queued bound, by arithmetic: they have
// handed over more than the bound and all that the server has read (and a
// margin for what is on its way: the sockets' buffers and the frame being
// read). What the server has read is counted, not worked out from its rate:
// on a loaded machine it reads far slower than its rate, and the writers
// write slower too, maybe slower than that rate. Any thread.
class QueuedBound
{
public:
    // nLongestRecord: the longest dump a writer writes.
    explicit QueuedBound(uint32_t nLongestRecord) : m_nMargin((4u << 20) + 2ull * nLongestRecord) {}

    void Written(uint32_t nLength) { m_nWritten += nLength; }
    // Bytes the server read (whole frames, as its handler sees them).
    void Read(size_t nBytes) { m_nRead += nBytes; }
    uint64_t WrittenBytes() const { return m_nWritten; }
    uint64_t ReadBytes() const { return m_nRead; }
    double Seconds() const { return m_since.GetElapsedSeconds(); }
    bool SurelyMet() const { return m_nWritten.load() > kQueuedBound + m_nMargin + m_nRead.load(); }
    // The server's handler, counting what it reads before handing it on.
    // It holds the count: the peer reads on after the test's body has ended.
    static ServerPeer::Handler Counting(const std::shared_ptr<QueuedBound>& pBound, const ServerPeer::Handler& handler)
    {
        return [pBound, handler](ServerPeer& peer, const ServerPeer::Received& received) {
            pBound->Read(received.frame.size());
            handler(peer, received);
        };
    }

private:
    const uint64_t m_nMargin;
    const qUtility::CElapsedTime m_since;
    std::atomic<uint64_t> m_nWritten{0};
    std::atomic<uint64_t> m_nRead{0};
};

struct PacingCase
{
    const char* pszName;
    size_t nServerRate;        // bytes per second the server reads
    uint32_t nFirstLength;     // each writer's first dump
    uint32_t nLength;          // its later dumps
    int nWriters;
    int nRecordsPerWriter;
    bool bAllArrive;           // the server keeps up: nothing meets the queued bound
};

// The dump length of record nSeq of a case's writers.
uint32_t DumpLength(const PacingCase& c, uint32_t nSeq)
{
    return nSeq == 0 ? c.nFirstLength : c.nLength;
}

void PrintTo(const PacingCase& c, std::ostream* pStream)
{
    *pStream << c.pszName;
}

// What the server saw of the records, checked frame by frame as they arrive
// (the frames are not kept: the fast host sends some hundred megabytes).
class RecordCheck
{
public:
    // lengthOf(nWriter, nSeq): the dump length that writer wrote for that
    // record, which a whole record carries.
    RecordCheck(int nWriters, std::function<uint32_t(uint32_t, uint32_t)> lengthOf)
        : m_vecNextSeq(nWriters, 0), m_lengthOf(lengthOf)
    {
        InitializeCriticalSection(&m_cs);
    }
    ~RecordCheck() { DeleteCriticalSection(&m_cs); }

    // It holds the check: the peer reads what is still queued for it after
    // the test's body has ended, until the fixture ends the session.
    static ServerPeer::Handler Handler(const std::shared_ptr<RecordCheck>& pCheck)
    {
        ServerPeer::Handler answer = ServerPeer::AnswerRegistration();
        return [pCheck, answer](ServerPeer& peer, const ServerPeer::Received& received) {
            answer(peer, received);
            pCheck->Check(received);
        };
    }

    size_t Records() const
    {
        EnterCriticalSection(&m_cs);
        const size_t nRecords = m_nRecords;
        LeaveCriticalSection(&m_cs);
        return nRecords;
    }
    std::vector<std::string> Faults() const
    {
        EnterCriticalSection(&m_cs);
        std::vector<std::string> vecFaults = m_vecFaults;
        LeaveCriticalSection(&m_cs);
        return vecFaults;
    }
    bool FinalArrived() const { return m_bFinal; }

private:
    void Fault(const std::string& strFault)
    {
        EnterCriticalSection(&m_cs);
        if (m_vecFaults.size() < 10)
            m_vecFaults.push_back(strFault);
        LeaveCriticalSection(&m_cs);
    }

    void Check(const ServerPeer::Received& received)
    {
        if (!received.bDecoded)
        {
            Fault("a frame that does not parse");
            return;
        }
        if (received.message.Stream() != 101 || received.message.Function() != 103)
            return;
        const Node& body = received.message.body;
        if (!body.Is(SECS_LIST, 3) || !body.children[1].Is(SECS_LIST, 6) || !body.children[1].children[0].Is(SECS_U4, 1))
        {
            Fault("a record of another shape: " + Describe(body));
            return;
        }
        const Node& second = body.children[1];
        const uint32_t nMsgID = second.children[0].U4()[0];
        if (second.children[1].Text() == L"final")
        {
            m_bFinal = true;
            return;
        }
        const uint32_t nWriter = nMsgID >> 24;
        const uint32_t nSeq = nMsgID & 0xFFFFFF;
        const Bytes& data = second.children[3].data;
        const char chByte = DumpByte(nWriter, nSeq);
        // Whole: the length the writer wrote, in the length field and in the
        // dump itself, every byte the writer's.
        bool bIntact = nWriter < m_vecNextSeq.size() && second.children[2].U4()[0] == data.size() &&
                       data.size() == m_lengthOf(nWriter, nSeq);
        for (size_t i = 0; bIntact && i < data.size(); ++i)
            bIntact = static_cast<char>(data[i]) == chByte;
        if (!bIntact)
        {
            Fault("record " + std::to_string(nSeq) + " of writer " + std::to_string(nWriter) + " is not whole");
            return;
        }
        EnterCriticalSection(&m_cs);
        if (nSeq < m_vecNextSeq[nWriter])
            m_vecFaults.push_back("record " + std::to_string(nSeq) + " of writer " + std::to_string(nWriter) +
                                  " came after a later one");
        m_vecNextSeq[nWriter] = nSeq + 1;
        ++m_nRecords;
        LeaveCriticalSection(&m_cs);
    }

    mutable CRITICAL_SECTION m_cs;
    std::vector<uint32_t> m_vecNextSeq;
    std::function<uint32_t(uint32_t, uint32_t)> m_lengthOf;
    size_t m_nRecords = 0;
    std::vector<std::string> m_vecFaults;
    std::atomic<bool> m_bFinal{false};
};

class ServerPacing : public SessionOnPeer, public ::testing::WithParamInterface<PacingCase>
{
};

TEST_P(ServerPacing, ASlowServerKeepsItsConnectionAndGetsWholeRecordsInOrder)
{
    const PacingCase& c = GetParam();
    const auto pCheck =
        std::make_shared<RecordCheck>(c.nWriters, [&c](uint32_t, uint32_t nSeq) { return DumpLength(c, nSeq); });
    const auto pBound = std::make_shared<QueuedBound>(std::max(c.nFirstLength, c.nLength));
    RecordCheck& check = *pCheck;
    QueuedBound& bound = *pBound;
    m_peer.SetKeepFrames(false);
    m_peer.SetHandler(QueuedBound::Counting(pBound, RecordCheck::Handler(pCheck)));
    // A slow server's small receive buffer.
    m_peer.SetReadRate(c.nServerRate, 16384);
    Build();
    ASSERT_TRUE(Session()->registered);

    LoggerEnableState state;
    state.loggerName = L"Paced";
    state.loggingTarget = LOGGING_TARGET_SERVER;
    std::vector<std::thread> vecWriters;
    std::atomic<size_t> nWritten{0};
    for (int nWriter = 0; nWriter < c.nWriters; ++nWriter)
    {
        vecWriters.emplace_back([&, nWriter] {
            // A host faster than its server writes on until the bound has
            // surely been met (or a limit that only a machine too slow for
            // the case reaches).
            for (int nSeq = 0; nSeq < c.nRecordsPerWriter || (!c.bAllArrive && !bound.SurelyMet() &&
                                                               bound.Seconds() < 120.0);
                 ++nSeq)
            {
                const uint32_t nLength = DumpLength(c, static_cast<uint32_t>(nSeq));
                const std::vector<char> vecData(nLength,
                                                DumpByte(static_cast<uint32_t>(nWriter), static_cast<uint32_t>(nSeq)));
                wchar_t szText[64];
                swprintf(szText, 64, L"writer %d record %d", nWriter, nSeq);
                Session()->OutputLogW(&state, LOG_LEVEL_INFO, L"paced.cpp", L"Write", 1, vecData.data(), nLength,
                                      false, MsgID(static_cast<uint32_t>(nWriter), static_cast<uint32_t>(nSeq)),
                                      szText, NULL);
                bound.Written(nLength);
                ++nWritten;
            }
        });
    }
    for (std::thread& writer : vecWriters)
        writer.join();
    const bool bBoundMet = bound.SurelyMet();

    // A record written now arrives once the server has taken what is queued
    // before it (or, should the queue still be over its bound, one written a
    // little later): the connection is still the one that was made first.
    // The wait lasts as long as records keep arriving: a loaded machine may
    // let the paced server read many times slower than its rate.
    const bool bFinal = testsupport::WaitUntilReachedWhileGrowing(
        [&]() -> unsigned long long {
            if (check.FinalArrived())
                return ~0ull;
            Session()->OutputLogW(&state, LOG_LEVEL_INFO, L"paced.cpp", L"Final", 2, NULL, 0, false, 0,
                                  L"final", NULL);
            testsupport::WaitUntil([&] { return check.FinalArrived(); }, 1000);
            return check.FinalArrived() ? ~0ull : check.Records();
        },
        ~0ull);
    EXPECT_TRUE(bFinal) << check.Records() << " records arrived";
    EXPECT_EQ(1u, m_peer.ConnectionCount()) << "the connection was given up";
    EXPECT_TRUE(Session()->registered);
    for (const std::string& strFault : check.Faults())
        ADD_FAILURE() << strFault;
    if (c.bAllArrive)
    {
        EXPECT_EQ(nWritten.load(), check.Records());
    }
    else
    {
        // The bound was met: some records were refused, and records arrived
        // all the same.
        EXPECT_TRUE(bBoundMet) << "the server kept up with the writers: " << bound.WrittenBytes()
                               << " bytes written and " << bound.ReadBytes() << " read in " << bound.Seconds()
                               << " s";
        EXPECT_LT(check.Records(), nWritten.load()) << "no record was refused at the bound";
        EXPECT_GT(check.Records(), 0u);
    }
    RecordProperty("records_written", std::to_string(nWritten.load()));
    RecordProperty("records_arrived", std::to_string(check.Records()));
}

// The slow line: a server taking 40 KB/s, one record with a 512 KB dump
// (longer than the server reads in the 10 s silence limit), then a small one.
// The fast host: four threads writing 1 MB dumps as fast as they can to a
// server taking 16 MB/s, past the 64 MB queued bound. A server that keeps up.
const PacingCase kPacingCases[] = {
    {"SlowLine", 40 * 1024, 512 * 1024, 100, 1, 2, true},
    {"HostFasterThanItsServer", 16u << 20, 1u << 20, 1u << 20, 4, 24, false},
    {"SteadyServer", 2u << 20, 64 * 1024, 64 * 1024, 2, 20, true},
};

INSTANTIATE_TEST_SUITE_P(Rates, ServerPacing, ::testing::ValuesIn(kPacingCases),
                         [](const ::testing::TestParamInfo<PacingCase>& info) { return info.param.pszName; });
}

namespace
{
// What the server learns of the library's own messages while records keep
// the connection at its bound: the logger names of the registration and of
// the announcements, and the system bytes of the answers to its questions.
// The record frames are only counted, not kept.
class OwnMessages
{
public:
    OwnMessages() { InitializeCriticalSection(&m_cs); }
    ~OwnMessages() { DeleteCriticalSection(&m_cs); }

    // It holds what it learns, as the peer reads on after the test's body.
    static ServerPeer::Handler Handler(const std::shared_ptr<OwnMessages>& pOwn)
    {
        ServerPeer::Handler answer = ServerPeer::AnswerRegistration();
        return [pOwn, answer](ServerPeer& peer, const ServerPeer::Received& received) {
            answer(peer, received);
            pOwn->Note(received);
        };
    }

    bool Knows(const std::wstring& strName) const
    {
        EnterCriticalSection(&m_cs);
        const bool bKnown = m_setNames.count(strName) != 0;
        LeaveCriticalSection(&m_cs);
        return bKnown;
    }
    bool Answered(uint32_t nSystemBytes) const
    {
        EnterCriticalSection(&m_cs);
        const bool bAnswered = m_setAnswers.count(nSystemBytes) != 0;
        LeaveCriticalSection(&m_cs);
        return bAnswered;
    }
    size_t Records() const { return m_nRecords; }
    size_t Undecoded() const { return m_nUndecoded; }

private:
    void NoteEntries(const Node& entries)
    {
        for (const Node& entry : entries.children)
            if (entry.Is(SECS_LIST, 2))
                m_setNames.insert(entry.children[0].Text());
    }

    void Note(const ServerPeer::Received& received)
    {
        if (!received.bDecoded)
        {
            ++m_nUndecoded;
            return;
        }
        const Message& message = received.message;
        if (message.Stream() != 101)
            return;
        EnterCriticalSection(&m_cs);
        switch (message.Function())
        {
        case 103:
            ++m_nRecords;
            break;
        case 1:  // L[4]{U4, T, T, L[n]{entries}}
            if (message.body.Is(SECS_LIST, 4))
                NoteEntries(message.body.children[3]);
            break;
        case 3:  // L[1]{entry}
            NoteEntries(message.body);
            break;
        case 54:
        case 60:
        case 62:
            m_setAnswers.insert(message.nSystemBytes);
            break;
        default:
            break;
        }
        LeaveCriticalSection(&m_cs);
    }

    mutable CRITICAL_SECTION m_cs;
    std::set<std::wstring> m_setNames;
    std::set<uint32_t> m_setAnswers;
    std::atomic<size_t> m_nRecords{0};
    std::atomic<size_t> m_nUndecoded{0};
};

class OwnMessagesAtTheBound : public SessionOnPeer
{
protected:
    // Where a long run got to, and when: what a run cut short by its time
    // limit leaves to be read.
    static void Progress(const char* pszStep, const QueuedBound& bound)
    {
        printf("%s after %.1f s, %llu bytes written, %llu read\n", pszStep, bound.Seconds(),
               static_cast<unsigned long long>(bound.WrittenBytes()),
               static_cast<unsigned long long>(bound.ReadBytes()));
        fflush(stdout);
    }
};

// A server reading 8 MB/s through a 256 KB receive buffer; sixteen threads
// write records with dumps of 1 to 200,000 bytes (sizes drawn at random),
// each a few milliseconds after the last and waiting at the queued client's
// gate, far more than the server reads, so that what is queued for it stays
// at its bound, its last bytes filled by records of every size. Meanwhile a logger is made every 250 ms and kept, and the server
// asks which loggers live (S101F53), their names (S101F59) and to drop
// settings (S101F61). Records are refused at the bound; the library's own
// messages never are: one connection for the whole test, every logger name
// reaches the server on it, every question is answered.
TEST_F(OwnMessagesAtTheBound, EveryLoggerIsAnnouncedAndEveryQuestionAnswered)
{
    const size_t kServerRate = 8u << 20;
    const int kWriters = 16;
    const uint32_t kLongestDump = 200000;
    const int kLoggers = 20;
    const auto pOwn = std::make_shared<OwnMessages>();
    const auto pBound = std::make_shared<QueuedBound>(kLongestDump);
    OwnMessages& own = *pOwn;
    QueuedBound& bound = *pBound;
    m_peer.SetKeepFrames(false);
    m_peer.SetHandler(QueuedBound::Counting(pBound, OwnMessages::Handler(pOwn)));
    // Not the slow line's small buffer: each read goes through the Wine
    // server, and on a loaded machine 16 KB reads take the hundreds of
    // megabytes of this test minutes longer than its rate. The queue is at
    // its bound all the same, whatever the system holds for the server.
    m_peer.SetReadRate(kServerRate, 256 * 1024);
    Build();
    ASSERT_TRUE(Session()->registered);

    std::atomic<bool> bStop{false};
    std::atomic<size_t> nWrittenRecords{0};
    std::vector<std::thread> vecWriters;
    for (int nWriter = 0; nWriter < kWriters; ++nWriter)
    {
        vecWriters.emplace_back([&, nWriter] {
            LoggerEnableState state;
            state.loggerName = L"AtTheBound.Writer";
            state.loggingTarget = LOGGING_TARGET_SERVER;
            std::vector<char> vecData(kLongestDump, static_cast<char>(nWriter));
            uint32_t nRandom = 0x2545F491u * static_cast<uint32_t>(nWriter + 1);
            while (!bStop)
            {
                nRandom = nRandom * 1664525u + 1013904223u;
                const uint32_t nLength = 1 + (nRandom >> 8) % kLongestDump;
                Session()->OutputLogW(&state, LOG_LEVEL_INFO, L"bound.cpp", L"Write", 1, vecData.data(), nLength,
                                      false, 1, L"at the bound", NULL);
                bound.Written(nLength);
                ++nWrittenRecords;
                // A record refused at the bound returns at once: without a
                // pause the writers would only burn the processors, while
                // a few milliseconds between records still hand over far
                // more than the server reads.
                Sleep(5);
            }
        });
    }
    const bool bAtBound = testsupport::WaitUntil([&] { return bound.SurelyMet(); }, 120000);
    Progress("at the bound", bound);

    std::vector<std::unique_ptr<LiveLogger>> vecLoggers;
    std::vector<uint32_t> vecAsked;
    uint32_t nSystemBytes = 0x0B0D0000;
    if (bAtBound)
    {
        for (int i = 0; i < kLoggers; ++i)
        {
            const std::wstring strName = L"AtTheBound.Logger" + std::to_wstring(i);
            vecLoggers.emplace_back(new LiveLogger(Session(), strName.c_str()));
            if (i % 4 == 3)
            {
                const Bytes names = item::List({item::Text(strName), item::Text(L"AtTheBound.Nobody")});
                for (unsigned int nFunction : {53u, 59u, 61u})
                {
                    vecAsked.push_back(++nSystemBytes);
                    EXPECT_TRUE(m_peer.Send(MakeFrame(101, nFunction, true, nSystemBytes,
                                                      nFunction == 59 ? item::List({}) : names)));
                }
            }
            Sleep(250);
        }
    }
    Progress("loggers made", bound);
    bStop = true;
    for (std::thread& writer : vecWriters)
        writer.join();
    ASSERT_TRUE(bAtBound) << "the writers did not outpace the server: " << bound.WrittenBytes()
                          << " bytes written and " << bound.ReadBytes() << " read in " << bound.Seconds() << " s";

    Progress("writers joined", bound);

    // All of it reaches the server once it has read what was queued before
    // (the bound and the reserve take some ten seconds at its rate, and a
    // loaded machine many times that): the wait lasts as long as records
    // keep arriving.
    auto allArrived = [&] {
        for (const std::unique_ptr<LiveLogger>& pLogger : vecLoggers)
            if (!own.Knows(pLogger->State().loggerName))
                return false;
        for (uint32_t nAsked : vecAsked)
            if (!own.Answered(nAsked))
                return false;
        return true;
    };
    testsupport::WaitUntilReachedWhileGrowing(
        [&]() -> unsigned long long { return allArrived() ? ~0ull : own.Records(); }, ~0ull);
    Progress("arrived", bound);
    for (const std::unique_ptr<LiveLogger>& pLogger : vecLoggers)
    {
        const std::wstring strName = pLogger->State().loggerName;
        EXPECT_TRUE(own.Knows(strName)) << "the server never learnt of " << std::string(strName.begin(), strName.end());
    }
    for (uint32_t nAsked : vecAsked)
        EXPECT_TRUE(own.Answered(nAsked)) << "question " << nAsked << " was not answered";
    EXPECT_EQ(1u, m_peer.ConnectionCount()) << "the connection was given up";
    EXPECT_TRUE(Session()->registered);
    EXPECT_EQ(0u, own.Undecoded()) << "frames that do not parse";
    EXPECT_LT(own.Records(), nWrittenRecords.load()) << "no record was refused at the bound";
    RecordProperty("records_written", std::to_string(nWrittenRecords.load()));
    RecordProperty("records_arrived", std::to_string(own.Records()));
}
}
