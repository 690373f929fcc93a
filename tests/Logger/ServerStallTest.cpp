// A log server that cannot be reached (nothing answers the connection
// attempts) and one that hangs (it registers the process, then reads
// nothing): no record call and no logger waits for either, and the server is
// found again once it answers.
#include "SessionOnPeer.h"

#include "Utility/qUtility.h"
#include "support/SilentPort.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <string>

using namespace OstrelLog;
using namespace loggertest;

namespace
{
// Writes records from several threads until told to stop, and keeps the
// longest single call: a record call, and the creation of a logger.
class Writers
{
public:
    // Each thread writes with one of the states, in turn; nDataLength bytes
    // of data go with every record.
    Writers(CLoggerSession* pSession, const std::vector<LoggerEnableState*>& vecStates, int nThreads,
            size_t nDataLength)
        : m_pSession(pSession), m_vecStates(vecStates), m_nDataLength(nDataLength)
    {
        for (int i = 0; i < nThreads; ++i)
        {
            Start* pStart = new Start{this, i};
            m_vecThreads.push_back(CreateThread(NULL, 0, &Writers::Run, pStart, 0, NULL));
        }
    }
    ~Writers() { Stop(); }

    void Stop()
    {
        m_bStop = true;
        for (HANDLE hThread : m_vecThreads)
        {
            WaitForSingleObject(hThread, INFINITE);
            CloseHandle(hThread);
        }
        m_vecThreads.clear();
    }

    double LongestRecordMilliseconds() const { return m_nLongestRecordMicroseconds / 1000.0; }
    double LongestLoggerMilliseconds() const { return m_nLongestLoggerMicroseconds / 1000.0; }
    long Records() const { return m_nRecords; }

private:
    struct Start
    {
        Writers* pWriters;
        int iThread;
    };

    static DWORD WINAPI Run(LPVOID pParam)
    {
        Start* pStart = static_cast<Start*>(pParam);
        pStart->pWriters->Write(pStart->iThread);
        delete pStart;
        return 0;
    }

    static void KeepLongest(std::atomic<long long>& nLongest, const qUtility::CElapsedTime& objElapsed)
    {
        const long long nMicroseconds = static_cast<long long>(objElapsed.GetElapsedMicroseconds());
        long long nSeen = nLongest;
        while (nMicroseconds > nSeen && !nLongest.compare_exchange_weak(nSeen, nMicroseconds))
        {
        }
    }

    void Write(int iThread)
    {
        LoggerEnableState* pState = m_vecStates[static_cast<size_t>(iThread) % m_vecStates.size()];
        std::vector<char> vecData(m_nDataLength, static_cast<char>('a' + iThread));
        for (int i = 0; !m_bStop; ++i)
        {
            wchar_t szText[64];
            swprintf(szText, 64, L"thread %d record %d", iThread, i);
            qUtility::CElapsedTime objRecord;
            m_pSession->OutputLogW(pState, LOG_LEVEL_INFO, L"stall.cpp", L"Write", static_cast<uint32_t>(i),
                                   vecData.empty() ? NULL : vecData.data(), static_cast<uint32_t>(vecData.size()),
                                   false, static_cast<uint32_t>(iThread), szText, NULL);
            KeepLongest(m_nLongestRecordMicroseconds, objRecord);
            ++m_nRecords;
            if (i % 16 == 0)
            {
                // A logger of a name of its own, as a host builds one.
                wchar_t szName[32];
                swprintf(szName, 32, L"Stall%d", iThread);
                qUtility::CElapsedTime objLogger;
                {
                    LiveLogger logger(m_pSession, szName);
                }
                KeepLongest(m_nLongestLoggerMicroseconds, objLogger);
            }
        }
    }

    CLoggerSession* m_pSession;
    std::vector<LoggerEnableState*> m_vecStates;
    size_t m_nDataLength;
    std::vector<HANDLE> m_vecThreads;
    std::atomic<bool> m_bStop{false};
    std::atomic<long long> m_nLongestRecordMicroseconds{0};
    std::atomic<long long> m_nLongestLoggerMicroseconds{0};
    std::atomic<long> m_nRecords{0};
};

LoggerEnableState StateWith(const wchar_t* pszName, uint32_t nTargets)
{
    LoggerEnableState state;
    state.loggerName = pszName;
    state.loggingTarget = nTargets;
    return state;
}

// Whether a record with the text arrived on a connection after the first.
bool ArrivedLater(const ServerPeer& peer, const std::wstring& strText)
{
    for (const ServerPeer::Received& received : peer.FramesOf(101, 103))
        if (received.nConnection > 1 && received.bDecoded && received.message.body.children.size() == 3 &&
            received.message.body.children[1].children.size() == 6 &&
            received.message.body.children[1].children[1].Text() == strText)
            return true;
    return false;
}

// Below what a call that waited for a connection attempt (2 s) would take,
// above a record's or a logger's own cost on a loaded machine: in emulated
// x86 debug builds with the suite run twice at once on eight processors,
// calls took up to 1.7 s.
const double kLongestCallMilliseconds = 1900.0;

class ServerStall : public SessionOnPeer
{
protected:
    // Records with the server target alone, and beside the event log and
    // the console (standard output is no console here, so the record routine
    // asks and skips it).
    void MakeStates()
    {
        m_serverOnly = StateWith(L"ServerOnly", LOGGING_TARGET_SERVER);
        m_withEventLog = StateWith(L"WithEventLog", LOGGING_TARGET_SERVER | LOGGING_TARGET_EVENT_LOG);
        m_withConsole = StateWith(L"WithConsole", LOGGING_TARGET_SERVER | LOGGING_TARGET_CONSOLE);
    }
    std::vector<LoggerEnableState*> States() { return {&m_serverOnly, &m_withEventLog, &m_withConsole}; }

    LoggerEnableState m_serverOnly;
    LoggerEnableState m_withEventLog;
    LoggerEnableState m_withConsole;
};

// The server's address drops every SYN: each connection attempt takes its
// whole time limit. Neither the first logger nor any record or logger waits
// for one; once the server answers, it is found, and records reach it.
TEST_F(ServerStall, AnUnreachableServerHoldsNoLoggerAndNoRecord)
{
    testsupport::SilentPort silent("127.0.0.2");
    ASSERT_TRUE(silent.IsSilent());
    serverPort = static_cast<uint32_t>(silent.Port());
    m_peer.SetHandler(ServerPeer::AnswerRegistration());
    MakeStates();

    qUtility::CElapsedTime objBuild;
    Build();
    // The connection wait (2 s) and a generous margin; the system alone
    // gives such a connect up only after minutes.
    EXPECT_LT(objBuild.GetElapsedSeconds(), 2.0 + 10.0) << "the first logger waited for the connect";
    EXPECT_FALSE(Session()->registered);

    {
        // The connection thread tries every second, each attempt 2 s long:
        // several attempts fall into this time.
        Writers writers(Session(), States(), 6, 0);
        Sleep(5000);
        writers.Stop();
        RecordProperty("longest_record_ms", std::to_string(writers.LongestRecordMilliseconds()));
        EXPECT_GT(writers.Records(), 0);
        EXPECT_LT(writers.LongestRecordMilliseconds(), kLongestCallMilliseconds);
        EXPECT_LT(writers.LongestLoggerMilliseconds(), kLongestCallMilliseconds);
    }

    // The server comes up: the connection thread finds it at its next try.
    serverPort = static_cast<uint32_t>(m_peer.Port());
    ASSERT_TRUE(WaitForRegistered(true, 30000));
    Session()->OutputLogW(&m_withEventLog, LOG_LEVEL_INFO, L"f.cpp", L"F", 1, NULL, 0, false, 7, L"found", NULL);
    ASSERT_TRUE(m_peer.WaitForFrames(101, 103, 1));
    Message message = m_peer.FramesOf(101, 103).back().message;
    ASSERT_EQ(3u, message.body.children.size());
    EXPECT_EQ(L"found", message.body.children[1].children[1].Text());
}

// The server registers the process and then reads nothing, while its
// connection stays up. Record calls from eight threads each wait at most
// about the one gate wait, not behind each other's; what is queued for the
// server is bounded, and a server that takes nothing for the silence limit
// is given up and tried again, and once the server reads again the records
// written after the new registration reach it.
TEST_F(ServerStall, AHungServerHoldsNoRecordCallBeyondTheGateWait)
{
    m_peer.SetHandler(ServerPeer::AnswerRegistration());
    m_peer.SetKeepFrames(true);
    MakeStates();
    Build();
    ASSERT_TRUE(Session()->registered);
    m_peer.SetReading(false);

    {
        // Records of some 100 KB, so that the queued bytes reach their
        // bound within a few seconds of gate waits, long before the silence
        // limit gives the connection up.
        Writers writers(Session(), States(), 8, 100000);
        ASSERT_TRUE(m_peer.WaitForConnectionCount(2, 60000)) << "the hung connection was never given up";
        // Read again: the new connection's registration is answered.
        m_peer.SetReading(true);
        ASSERT_TRUE(WaitForRegistered(true, 30000));
        writers.Stop();
        RecordProperty("longest_record_ms", std::to_string(writers.LongestRecordMilliseconds()));
        EXPECT_LT(writers.LongestRecordMilliseconds(), kLongestCallMilliseconds);
        EXPECT_LT(writers.LongestLoggerMilliseconds(), kLongestCallMilliseconds);
    }

    const std::wstring strText = L"after the new registration";
    Session()->OutputLogW(&m_serverOnly, LOG_LEVEL_INFO, L"f.cpp", L"F", 1, NULL, 0, false, 9, strText.c_str(),
                          NULL);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ArrivedLater(m_peer, strText); }, 30000));
}
}
