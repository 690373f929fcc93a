// Writes queued together go out gathered, several buffers to one WSASend.
// Sends made inside a callback are only queued while the worker is busy
// there, so they are issued together once it returns: more buffers than one
// gathered write takes, and some larger than a gathered write's byte limit,
// so that the stream crosses many gather boundaries. Whatever is gathered,
// the bytes arrive whole and in send order, each buffer has its own OnSend in
// that order and is freed once; a gathered write that completes short ends
// the connection for every buffer in it.
#include "ClientRecorder.h"
#include "ServerRecorder.h"
#include "ShortWrites.h"

#include "Socket/OverlappedIo.h"

#include <string>
#include <vector>

using namespace sockettest;
using namespace servertest;

namespace
{
const size_t kBuffers = 300;

// Buffer n's length: mostly a few hundred bytes, every 40th one larger than
// a gathered write takes, every 7th a few kilobytes.
size_t BufferLength(size_t n)
{
    if (n % 40 == 39)
        return qSocket::overlapped::kGatherBytes + 5000;
    if (n % 7 == 3)
        return 3000 + n;
    return 50 + (n * 37) % 700;
}

// Buffer n's bytes: its number, then filler that depends on the number and
// the position, so that a cut, a shift or a mix-up shows.
std::string BufferBytes(size_t n)
{
    std::string str(BufferLength(n), '\0');
    for (size_t i = 0; i < str.size(); ++i)
        str[i] = i < 4 ? static_cast<char>(n >> (8 * i)) : static_cast<char>((n * 13 + i) & 0xFF);
    return str;
}

// New watched buffers with those bytes, and the stream they make.
std::vector<char*> MakeBuffers(std::string* pstrStream)
{
    std::vector<char*> vecBuffers;
    for (size_t n = 0; n < kBuffers; ++n)
    {
        const std::string str = BufferBytes(n);
        char* pBuffer = bufferledger::NewBuffer(str.size());
        memcpy(pBuffer, str.data(), str.size());
        vecBuffers.push_back(pBuffer);
        *pstrStream += str;
    }
    return vecBuffers;
}

// The OnSend reports match the buffers one to one, in send order, each with
// its own length, completed, and made while the buffer was still alive.
template <typename SendEvent>
void ExpectOneReportPerBufferInOrder(const std::vector<SendEvent>& sends, const std::vector<char*>& vecBuffers)
{
    ASSERT_EQ(vecBuffers.size(), sends.size());
    for (size_t n = 0; n < vecBuffers.size(); ++n)
    {
        EXPECT_EQ(vecBuffers[n], sends[n].pBuffer) << "report " << n << " is not buffer " << n;
        EXPECT_EQ(static_cast<int>(BufferLength(n)), sends[n].nLength) << "buffer " << n;
        EXPECT_EQ(1, sends[n].bCompleted) << "buffer " << n;
        EXPECT_TRUE(sends[n].bBufferLive) << "buffer " << n << " was freed before its OnSend";
    }
}

class ClientGatheredWriteTest : public ClientFixture<RawRecorder>
{
};

TEST_F(ClientGatheredWriteTest, ManyBuffersQueuedAtOnceArriveInOrderWithOneOnSendEach)
{
    std::string strStream;
    const std::vector<char*> vecBuffers = MakeBuffers(&strStream);
    bool bAllAccepted = true;
    m_client.onConnectHook = [&] {
        for (size_t n = 0; n < vecBuffers.size(); ++n)
            bAllAccepted = m_client.Send(vecBuffers[n], static_cast<int>(BufferLength(n))) == 1 && bAllAccepted;
    };
    Connect();
    EXPECT_TRUE(bAllAccepted);

    ASSERT_TRUE(m_peer.WaitForBytes(strStream.size())) << "the peer has " << m_peer.ReceivedCount() << " of "
                                                       << strStream.size() << " bytes";
    ASSERT_TRUE(m_client.WaitForCount(EVENT_SEND, kBuffers));
    EXPECT_TRUE(m_peer.Received() == strStream) << "the stream arrived cut, reordered or mixed";
    ExpectOneReportPerBufferInOrder(m_client.EventsOf(EVENT_SEND), vecBuffers);
    // The client frees each buffer right after its OnSend.
    EXPECT_TRUE(WaitUntil([&] { return bufferledger::FreedCount() == kBuffers; }));
    EXPECT_EQ(0u, bufferledger::LiveCount());
    EXPECT_EQ(0u, m_client.CountOf(EVENT_CLOSE));
}

class ClientGatheredShortWriteTest : public ClientFixture<QueueRecorder>,
                                     public ::testing::WithParamInterface<shortwrites::ReportCase>
{
protected:
    void TearDown() override
    {
        shortwrites::StopReportingShort();
        ClientFixture<QueueRecorder>::TearDown();
    }
};

TEST_P(ClientGatheredShortWriteTest, EndsTheConnectionAndEveryBufferOfTheWriteIsReportedAndFreedOnce)
{
    shortwrites::ReportShort(GetParam().bNothingSent);
    Connect();
    // Five sends from inside a callback (the queued client's throttle lets
    // five go without a wait): queued together, they go out as one gathered
    // write, the short buffer in its middle.
    std::vector<char*> vecBuffers;
    bool bAllAccepted = true;
    m_client.onReceiveHook = [&] {
        if (!vecBuffers.empty())
            return;
        for (int nLength : {100, 200, shortwrites::kShortLength, 300, 400})
        {
            char* pBuffer = bufferledger::NewBuffer(static_cast<size_t>(nLength));
            vecBuffers.push_back(pBuffer);
            bAllAccepted = m_client.SendBuffer(pBuffer, static_cast<unsigned int>(nLength), NULL) && bAllAccepted;
        }
    };
    ASSERT_TRUE(m_peer.Send("go"));
    ASSERT_TRUE(m_client.WaitForCount(EVENT_CLOSE, 1)) << "the short write must end the connection";
    EXPECT_TRUE(bAllAccepted);
    ASSERT_EQ(5u, vecBuffers.size());

    // None of the write's buffers counts as sent: each is reported once, as
    // not completed, oldest first, and freed once.
    EXPECT_TRUE(bufferledger::WaitUntilFreed(vecBuffers));
    const std::vector<Event> sends = m_client.EventsOf(EVENT_SEND);
    ASSERT_EQ(vecBuffers.size(), sends.size());
    for (size_t n = 0; n < vecBuffers.size(); ++n)
    {
        EXPECT_EQ(vecBuffers[n], sends[n].pBuffer);
        EXPECT_EQ(0, sends[n].bCompleted) << "buffer " << n << " of the short write was reported as sent";
        EXPECT_FALSE(bufferledger::IsLive(vecBuffers[n]));
    }
    m_client.Stop();
    EXPECT_EQ(vecBuffers.size(), bufferledger::FreedCount());
    EXPECT_EQ(0u, bufferledger::DoubleFreeCount());

    shortwrites::ExpectOnlyTheEmptyWriteAssertion(m_assertions.Take(), GetParam().bNothingSent,
                                                  "Source\\Socket\\ImplForSocketClient");
}

INSTANTIATE_TEST_SUITE_P(Reports, ClientGatheredShortWriteTest, shortwrites::Cases(), shortwrites::CaseName);

class ServerGatheredWriteTest : public ServerFixture<RawServerRecorder>
{
};

TEST_F(ServerGatheredWriteTest, ManyBuffersQueuedAtOnceArriveInOrderWithOneOnSendEach)
{
    std::string strStream;
    const std::vector<char*> vecBuffers = MakeBuffers(&strStream);
    bool bAllAccepted = true;
    m_server.onConnectHook = [&](int nSockID) {
        for (size_t n = 0; n < vecBuffers.size(); ++n)
            bAllAccepted = m_server.Send(nSockID, vecBuffers[n], static_cast<int>(BufferLength(n))) == 1 && bAllAccepted;
    };
    Start();
    int nSockID = 0;
    testsupport::LoopbackClient& client = Connect(&nSockID);
    ASSERT_NE(0, nSockID);
    EXPECT_TRUE(bAllAccepted);

    ASSERT_TRUE(client.WaitForBytes(strStream.size())) << "the client has " << client.ReceivedCount() << " of "
                                                       << strStream.size() << " bytes";
    ASSERT_TRUE(WaitUntil([&] { return m_server.SendsOf(nSockID).size() == kBuffers; }));
    EXPECT_TRUE(client.Received() == strStream) << "the stream arrived cut, reordered or mixed";
    ExpectOneReportPerBufferInOrder(m_server.SendsOf(nSockID), vecBuffers);
    EXPECT_TRUE(WaitUntil([&] { return bufferledger::FreedCount() == kBuffers; }));
    EXPECT_EQ(0u, bufferledger::LiveCount());
    EXPECT_EQ(0u, m_server.CloseCountOf(nSockID));
}

class ServerGatheredShortWriteTest : public ServerFixture<RawServerRecorder>,
                                     public ::testing::WithParamInterface<shortwrites::ReportCase>
{
protected:
    void TearDown() override
    {
        shortwrites::StopReportingShort();
        ServerFixture<RawServerRecorder>::TearDown();
    }
};

TEST_P(ServerGatheredShortWriteTest, EndsTheConnectionAndNoBufferOfTheWriteIsReportedOrFreed)
{
    shortwrites::ReportShort(GetParam().bNothingSent);
    std::vector<char*> vecBuffers;
    bool bAllAccepted = true;
    m_server.onConnectHook = [&](int nSockID) {
        for (int nLength : {100, 200, shortwrites::kShortLength, 300, 400})
        {
            char* pBuffer = bufferledger::NewBuffer(static_cast<size_t>(nLength));
            vecBuffers.push_back(pBuffer);
            bAllAccepted = m_server.Send(nSockID, pBuffer, nLength) == 1 && bAllAccepted;
        }
    };
    Start();
    int nSockID = 0;
    testsupport::LoopbackClient& client = Connect(&nSockID);
    ASSERT_NE(0, nSockID);
    ASSERT_TRUE(m_server.WaitForCloseOf(nSockID)) << "the short write must end the connection";
    EXPECT_TRUE(client.WaitForServerClose());
    EXPECT_TRUE(bAllAccepted);
    ASSERT_EQ(5u, vecBuffers.size());

    // The raw server gives the buffers of a write that left a gap back to
    // the caller: no OnSend, none freed.
    EXPECT_TRUE(m_server.SendsOf(nSockID).empty());
    for (char* pBuffer : vecBuffers)
    {
        EXPECT_TRUE(bufferledger::IsLive(pBuffer));
        delete[] pBuffer;
    }
    EXPECT_EQ(0u, bufferledger::DoubleFreeCount());
    m_server.Stop();

    shortwrites::ExpectOnlyTheEmptyWriteAssertion(m_assertions.Take(), GetParam().bNothingSent,
                                                  "Source\\Socket\\ImplForSocketServer");
}

INSTANTIATE_TEST_SUITE_P(Reports, ServerGatheredShortWriteTest, shortwrites::Cases(), shortwrites::CaseName);
}
