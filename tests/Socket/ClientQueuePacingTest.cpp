// The queued client against peers that read, but not as fast as it writes:
// one slower than a host that logs from several threads, and the client's own
// worker held up by a long callback. Each
// keeps its one connection, and what was accepted arrives whole and in each
// writer's order.
#include "ClientRecorder.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace sockettest;

namespace
{
// The logger's session gives its connection an 8 KB send buffer, with which
// a write completes only once the peer has read nearly all of it.
const int kSessionSendBuffer = 8192;
// A slow server's small receive buffer.
const int kPeerReceiveBuffer = 16384;
const size_t kHeaderBytes = 12;

uint32_t ReadU32(const char* p)
{
    uint32_t nValue = 0;
    memcpy(&nValue, p, sizeof(nValue));
    return nValue;
}

// A record of nLength bytes (at least the header): its length, writer and
// sequence number, then a byte that follows from the two, so that a record
// cut, mixed up with another or shifted in the stream is told apart.
char FillByte(uint32_t nWriter, uint32_t nSeq)
{
    return static_cast<char>((nSeq * 13 + nWriter * 101 + 1) & 0xFF);
}

char* NewRecord(uint32_t nLength, uint32_t nWriter, uint32_t nSeq)
{
    char* pRecord = new char[nLength];
    memcpy(pRecord, &nLength, 4);
    memcpy(pRecord + 4, &nWriter, 4);
    memcpy(pRecord + 8, &nSeq, 4);
    memset(pRecord + kHeaderBytes, FillByte(nWriter, nSeq), nLength - kHeaderBytes);
    return pRecord;
}

struct Sent
{
    uint32_t nWriter;
    uint32_t nSeq;
    uint32_t nLength;
};

// Splits the peer's stream into records; false, with a message, at the first
// one that is not whole.
bool SplitRecords(const std::string& strStream, std::vector<Sent>* pRecords, std::string* pstrError)
{
    size_t nOffset = 0;
    while (nOffset < strStream.size())
    {
        if (strStream.size() - nOffset < kHeaderBytes)
        {
            *pstrError = "a record header cut at offset " + std::to_string(nOffset);
            return false;
        }
        const char* p = strStream.data() + nOffset;
        const Sent record = {ReadU32(p + 4), ReadU32(p + 8), ReadU32(p)};
        if (record.nLength < kHeaderBytes || record.nLength > strStream.size() - nOffset)
        {
            *pstrError = "a record length out of step at offset " + std::to_string(nOffset);
            return false;
        }
        const char chFill = FillByte(record.nWriter, record.nSeq);
        for (size_t i = kHeaderBytes; i < record.nLength; ++i)
        {
            if (p[i] != chFill)
            {
                *pstrError = "record " + std::to_string(record.nSeq) + " of writer " +
                             std::to_string(record.nWriter) + " differs at byte " + std::to_string(i);
                return false;
            }
        }
        pRecords->push_back(record);
        nOffset += record.nLength;
    }
    return true;
}

struct PacingCase
{
    const char* pszName;
    size_t nPeerRate;          // bytes per second the peer reads
    uint32_t nFirstLength;     // each writer's first record
    uint32_t nLength;          // its later records
    int nWriters;
    int nRecordsPerWriter;
    bool bBoundMet;            // the host is faster than its peer for long enough to meet the bound
};

void PrintTo(const PacingCase& c, std::ostream* pStream)
{
    *pStream << c.pszName;
}

class ClientQueuePacing : public ClientFixture<QueueRecorder>, public ::testing::WithParamInterface<PacingCase>
{
protected:
    ClientQueuePacing()
        : ClientFixture<QueueRecorder>(kPeerReceiveBuffer)
    {
    }
};

TEST_P(ClientQueuePacing, APeerThatReadsKeepsItsConnectionAndGetsEveryAcceptedRecordInOrder)
{
    const PacingCase& c = GetParam();
    m_peer.SetReadRate(c.nPeerRate);
    ASSERT_EQ(1, m_client.SetOption(qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, kSessionSendBuffer));
    Connect();

    // Each writer sends its records as fast as the client lets it and keeps
    // the ones that were accepted; a refused record stays the writer's.
    std::vector<std::vector<uint32_t>> vecAccepted(c.nWriters);
    std::atomic<int> nRefused(0);
    std::atomic<int> nLostBuffers(0);
    std::atomic<unsigned long long> nAcceptedBytes(0);
    std::vector<std::thread> vecWriters;
    for (int nWriter = 0; nWriter < c.nWriters; ++nWriter)
    {
        vecWriters.emplace_back([&, nWriter] {
            for (int nSeq = 0; nSeq < c.nRecordsPerWriter; ++nSeq)
            {
                const uint32_t nLength = nSeq == 0 ? c.nFirstLength : c.nLength;
                char* pRecord = NewRecord(nLength, static_cast<uint32_t>(nWriter), static_cast<uint32_t>(nSeq));
                char* pSent = NULL;
                if (m_client.SendBuffer(pRecord, nLength, &pSent))
                {
                    vecAccepted[nWriter].push_back(static_cast<uint32_t>(nSeq));
                    nAcceptedBytes += nLength;
                    continue;
                }
                ++nRefused;
                if (pSent == NULL)
                    delete[] pRecord;
                else
                    ++nLostBuffers;  // the raw send took it: the connection was lost
            }
        });
    }
    for (std::thread& writer : vecWriters)
        writer.join();

    EXPECT_EQ(0, nLostBuffers.load());
    if (c.bBoundMet)
        EXPECT_GT(nRefused.load(), 0) << "the writers should have met the bound";
    else
        EXPECT_EQ(0, nRefused.load());
    // However slowly, the peer takes everything that was accepted: on a
    // loaded machine the paced peer may read many times slower than its
    // rate, so the wait lasts as long as bytes keep arriving.
    ASSERT_TRUE(testsupport::WaitUntilReachedWhileGrowing([&] { return m_peer.ReceivedCount(); },
                                                          nAcceptedBytes.load()))
        << m_peer.ReceivedCount() << " of " << nAcceptedBytes << " bytes arrived, then none for a while";
    ASSERT_TRUE(WaitUntil([&] { return m_client.GetQueuedBytes() == 0; }));
    EXPECT_EQ(0u, m_client.CountOf(EVENT_CLOSE)) << "the connection was given up";
    EXPECT_TRUE(m_peer.IsConnected());

    std::vector<Sent> vecRecords;
    std::string strError;
    ASSERT_TRUE(SplitRecords(m_peer.Received(), &vecRecords, &strError)) << strError;
    std::vector<std::vector<uint32_t>> vecArrived(c.nWriters);
    for (const Sent& record : vecRecords)
    {
        ASSERT_LT(record.nWriter, static_cast<uint32_t>(c.nWriters));
        vecArrived[record.nWriter].push_back(record.nSeq);
    }
    for (int nWriter = 0; nWriter < c.nWriters; ++nWriter)
        EXPECT_EQ(vecAccepted[nWriter], vecArrived[nWriter]) << "writer " << nWriter;
}

// A host faster than its server for long enough to meet the queued bound
// (64 MB), and a steady server that keeps up. (A server behind a slow line is
// the logger's test, ServerPacing: the same pieces, through the whole road.)
const PacingCase kPacingCases[] = {
    {"HostFasterThanItsServer", 16u << 20, 1u << 20, 1u << 20, 4, 32, true},
    {"SteadyServer", 1u << 20, 64 * 1024, 64 * 1024, 2, 16, false},
};

INSTANTIATE_TEST_SUITE_P(Rates, ClientQueuePacing, ::testing::ValuesIn(kPacingCases),
                         [](const ::testing::TestParamInfo<PacingCase>& info) { return info.param.pszName; });

// The client's own worker, held up by a long callback, takes no completions
// meanwhile; the peer reads all the time. That is not the peer's silence: the
// system has finished the writes the worker has not seen yet, and the
// connection stays through a hold longer than the silence limit.
class ClientQueueWorkerHeld : public ClientFixture<QueueRecorder>
{
protected:
    ClientQueueWorkerHeld()
        : ClientFixture<QueueRecorder>(kPeerReceiveBuffer)
    {
    }
};

TEST_F(ClientQueueWorkerHeld, TheClientsOwnBusyWorkerIsNotThePeersSilence)
{
    const DWORD dwHoldMilliseconds = 11000;  // beyond the 10 s silence limit
    const uint32_t nLength = 256 * 1024;
    HANDLE hHeld = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE hRelease = CreateEventW(NULL, TRUE, FALSE, NULL);
    m_client.onReceiveHook = [&] {
        SetEvent(hHeld);
        WaitForSingleObject(hRelease, 60000);
    };
    ASSERT_EQ(1, m_client.SetOption(qSocket::SOCKET_OPTION_SEND_BUFFER_SIZE, kSessionSendBuffer));
    Connect();

    // Writes that go to the system while the peer does not read, so that
    // they are still there when the worker is held.
    m_peer.StopReading();
    uint32_t nSeq = 0;
    unsigned long long nSent = 0;
    for (; nSeq < 4; ++nSeq, nSent += nLength)
        ASSERT_TRUE(m_client.SendBuffer(NewRecord(nLength, 0, nSeq), nLength, NULL));
    ASSERT_TRUE(WaitUntil([&] { return m_client.WriteStallMilliseconds() > 0.0; }))
        << "the writes should be in the system";
    // The peer sends a byte, and the worker stays in OnReceive.
    ASSERT_TRUE(m_peer.Send("x", 1));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hHeld, 30000));
    m_peer.StartReading();

    // The worker stays held past the silence limit while the host goes on
    // sending; nothing of it is taken for the peer's silence.
    const ULONGLONG ullEnd = GetTickCount64() + dwHoldMilliseconds;
    while (GetTickCount64() < ullEnd)
    {
        char* pRecord = NewRecord(nLength, 0, nSeq);
        if (m_client.SendBuffer(pRecord, nLength, NULL))
        {
            ++nSeq;
            nSent += nLength;
        }
        else
        {
            delete[] pRecord;
            ADD_FAILURE() << "a send was refused while the worker was held";
            break;
        }
        Sleep(500);
    }
    SetEvent(hRelease);

    ASSERT_TRUE(m_peer.WaitForBytes(nSent, 120000));
    EXPECT_EQ(0u, m_client.CountOf(EVENT_CLOSE)) << "the connection was given up";
    std::vector<Sent> vecRecords;
    std::string strError;
    ASSERT_TRUE(SplitRecords(m_peer.Received(), &vecRecords, &strError)) << strError;
    ASSERT_EQ(nSeq, vecRecords.size());
    for (uint32_t i = 0; i < nSeq; ++i)
        EXPECT_EQ(i, vecRecords[i].nSeq);
    CloseHandle(hHeld);
    CloseHandle(hRelease);
}
}
