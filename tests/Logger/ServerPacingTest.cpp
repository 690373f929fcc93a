// A log server that reads, but more slowly than records come: one behind a
// slow line, one slower than a host that logs large records from several
// threads, and one that keeps up. The process stays on its one connection
// and registration, each record that reaches the server is whole and comes
// in its thread's order, and a record written afterwards still arrives.
#include "SessionOnPeer.h"

#include <stdio.h>

#include <atomic>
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

void PrintTo(const PacingCase& c, std::ostream* pStream)
{
    *pStream << c.pszName;
}

// What the server saw of the records, checked frame by frame as they arrive
// (the frames are not kept: the fast host sends some hundred megabytes).
class RecordCheck
{
public:
    explicit RecordCheck(int nWriters) : m_vecNextSeq(nWriters, 0) { InitializeCriticalSection(&m_cs); }
    ~RecordCheck() { DeleteCriticalSection(&m_cs); }

    ServerPeer::Handler Handler()
    {
        ServerPeer::Handler answer = ServerPeer::AnswerRegistration();
        return [this, answer](ServerPeer& peer, const ServerPeer::Received& received) {
            answer(peer, received);
            Check(received);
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
        bool bIntact = nWriter < m_vecNextSeq.size() && second.children[2].U4()[0] == data.size();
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
    RecordCheck check(c.nWriters);
    m_peer.SetKeepFrames(false);
    m_peer.SetHandler(check.Handler());
    // A slow server's small receive buffer.
    m_peer.SetReadRate(c.nServerRate, 16384);
    Build();
    ASSERT_TRUE(Session()->registered);

    LoggerEnableState state;
    state.loggerName = L"Paced";
    state.loggingTarget = LOGGING_TARGET_SERVER;
    std::vector<std::thread> vecWriters;
    for (int nWriter = 0; nWriter < c.nWriters; ++nWriter)
    {
        vecWriters.emplace_back([&, nWriter] {
            for (int nSeq = 0; nSeq < c.nRecordsPerWriter; ++nSeq)
            {
                const uint32_t nLength = nSeq == 0 ? c.nFirstLength : c.nLength;
                const std::vector<char> vecData(nLength,
                                                DumpByte(static_cast<uint32_t>(nWriter), static_cast<uint32_t>(nSeq)));
                wchar_t szText[64];
                swprintf(szText, 64, L"writer %d record %d", nWriter, nSeq);
                Session()->OutputLogW(&state, LOG_LEVEL_INFO, L"paced.cpp", L"Write", 1, vecData.data(), nLength,
                                      false, MsgID(static_cast<uint32_t>(nWriter), static_cast<uint32_t>(nSeq)),
                                      szText, NULL);
            }
        });
    }
    for (std::thread& writer : vecWriters)
        writer.join();

    // A record written now arrives once the server has taken what is queued
    // before it (or, should the queue still be over its bound, one written a
    // little later): the connection is still the one that was made first.
    const DWORD dwWait = static_cast<DWORD>(120000 + 4000ull * c.nRecordsPerWriter * c.nWriters * c.nLength /
                                                         c.nServerRate);
    const bool bFinal = testsupport::WaitUntil(
        [&] {
            if (check.FinalArrived())
                return true;
            Session()->OutputLogW(&state, LOG_LEVEL_INFO, L"paced.cpp", L"Final", 2, NULL, 0, false, 0,
                                  L"final", NULL);
            return testsupport::WaitUntil([&] { return check.FinalArrived(); }, 1000);
        },
        dwWait);
    EXPECT_TRUE(bFinal) << check.Records() << " records arrived";
    EXPECT_EQ(1u, m_peer.ConnectionCount()) << "the connection was given up";
    EXPECT_TRUE(Session()->registered);
    for (const std::string& strFault : check.Faults())
        ADD_FAILURE() << strFault;
    if (c.bAllArrive)
    {
        EXPECT_EQ(static_cast<size_t>(c.nWriters * c.nRecordsPerWriter), check.Records());
    }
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
