// A logger session of the test's own, connected to a ServerPeer in the same
// process: the process-wide settings point it at the peer's address for the
// test and are restored afterwards. The session is built and destroyed by
// the test (not the process's singleton), so each test starts afresh.
#pragma once

#include "Logger/LoggerSession.h"
#include "Logger/ProcessSettings.h"
#include "SecsItems.h"
#include "ServerPeer.h"

#include "support/AssertionRecorder.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace loggertest
{
// The 15 values of a logger entry, from a seed that makes each distinct.
inline std::vector<uint32_t> Values(uint32_t nSeed)
{
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < 15; ++i)
        values.push_back(nSeed * 100 + i);
    return values;
}

inline std::vector<uint32_t> ValuesOf(const OstrelLog::LoggerEnableState& state)
{
    std::vector<uint32_t> values(15);
    state.GetValues(values.data());
    return values;
}

inline std::vector<uint32_t> DefaultValues()
{
    return ValuesOf(OstrelLog::LoggerEnableState());
}

// A live logger's state for a session: added when built, removed when gone.
class LiveLogger
{
public:
    LiveLogger(OstrelLog::CLoggerSession* pSession, const wchar_t* pszName) : m_pSession(pSession)
    {
        m_state.loggerName = pszName;
        m_pSession->AddLogger(&m_state);
    }
    ~LiveLogger() { m_pSession->RemoveLogger(&m_state); }
    LiveLogger(const LiveLogger&) = delete;
    LiveLogger& operator=(const LiveLogger&) = delete;

    OstrelLog::LoggerEnableState& State() { return m_state; }
    // Read under the session's data lock, which the server's messages take.
    std::vector<uint32_t> Values()
    {
        const qUtility::CScopedLock objLock(m_pSession->dataLock);
        return ValuesOf(m_state);
    }

private:
    OstrelLog::CLoggerSession* m_pSession;
    OstrelLog::LoggerEnableState m_state;
};

// Destroys sessions on a thread of its own, made with the fixture, before a
// test loads the machine: a destructor that does not return fails the test
// instead of hanging the suite, and no thread is created as a test ends.
// (Under the x86 emulation, a thread created right after a test's many
// threads had ended has now and then crashed inside the emulator.)
class SessionDestroyer
{
public:
    SessionDestroyer()
        : m_hWork(CreateEventW(NULL, FALSE, FALSE, NULL)), m_hDone(CreateEventW(NULL, FALSE, FALSE, NULL))
    {
        if (m_hWork != NULL && m_hDone != NULL)
            m_hThread = CreateThread(NULL, 0, &SessionDestroyer::Run, this, 0, NULL);
    }
    ~SessionDestroyer()
    {
        if (m_hThread != NULL)
        {
            m_bQuit = true;
            SetEvent(m_hWork);
            // One stuck in a destructor has failed its test already.
            WaitForSingleObject(m_hThread, 60000);
            CloseHandle(m_hThread);
        }
        if (m_hWork != NULL)
            CloseHandle(m_hWork);
        if (m_hDone != NULL)
            CloseHandle(m_hDone);
    }
    SessionDestroyer(const SessionDestroyer&) = delete;
    SessionDestroyer& operator=(const SessionDestroyer&) = delete;

    // True once the session is destroyed, false when that did not end
    // within dwTimeoutMilliseconds (or the thread could not be made).
    bool Destroy(OstrelLog::CLoggerSession* pSession, DWORD dwTimeoutMilliseconds)
    {
        if (m_hThread == NULL)
            return false;
        m_pSession = pSession;
        SetEvent(m_hWork);
        return WaitForSingleObject(m_hDone, dwTimeoutMilliseconds) == WAIT_OBJECT_0;
    }

private:
    static DWORD WINAPI Run(LPVOID pParam)
    {
        SessionDestroyer* pSelf = static_cast<SessionDestroyer*>(pParam);
        for (;;)
        {
            WaitForSingleObject(pSelf->m_hWork, INFINITE);
            if (pSelf->m_bQuit)
                return 0;
            delete pSelf->m_pSession;
            pSelf->m_pSession = NULL;
            SetEvent(pSelf->m_hDone);
        }
    }

    HANDLE m_hWork;
    HANDLE m_hDone;
    HANDLE m_hThread = NULL;
    OstrelLog::CLoggerSession* volatile m_pSession = NULL;
    volatile bool m_bQuit = false;
};

class SessionOnPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_peer.IsListening());
        m_strAddress = OstrelLog::serverAddress;
        m_nPort = OstrelLog::serverPort;
        m_bAutoConnection = OstrelLog::autoConnection;
        m_nInterval = OstrelLog::reconnectInterval;
        OstrelLog::serverAddress = "127.0.0.2";
        OstrelLog::serverPort = static_cast<uint32_t>(m_peer.Port());
        OstrelLog::autoConnection = true;
        OstrelLog::reconnectInterval = 1;
    }

    void TearDown() override
    {
        Destroy();
        // The peer reads on until the fixture is destroyed: a handler that
        // uses the test's fixture must not run once the fixture goes.
        m_peer.SetHandler(ServerPeer::Handler());
        OstrelLog::serverAddress = m_strAddress;
        OstrelLog::serverPort = m_nPort;
        OstrelLog::autoConnection = m_bAutoConnection;
        OstrelLog::reconnectInterval = m_nInterval;
        for (const testsupport::AssertionRecorder::Failure& failure : m_assertions.Take())
            ADD_FAILURE() << "assertion " << failure.strExpression << " in " << failure.strSourcePath;
    }

    // Builds the session as GetInstance does: the constructor, then the
    // first registration.
    void Build()
    {
        m_pSession.reset(new OstrelLog::CLoggerSession());
        m_pSession->CompleteFirstRegistration();
    }

    // Destroys the session on the destroyer's thread and fails the test if
    // that does not end: a deadlock must not hang the whole suite.
    void Destroy()
    {
        if (!m_pSession)
            return;
        ASSERT_TRUE(m_destroyer.Destroy(m_pSession.release(), 60000)) << "the session's destructor did not return";
    }

    OstrelLog::CLoggerSession* Session() { return m_pSession.get(); }

    bool WaitForRegistered(bool bRegistered, DWORD dwTimeoutMilliseconds = 20000)
    {
        return testsupport::WaitUntil([&] { return m_pSession->registered.load() == bRegistered; },
                                      dwTimeoutMilliseconds);
    }

    // Sends a server message and waits for the reply of the given function
    // that carries its system bytes; false when none came.
    bool Ask(unsigned int nFunction, const Bytes& body, Message* pReply, uint32_t nSystemBytes,
             DWORD dwTimeoutMilliseconds = 20000, bool bWaitBit = true)
    {
        if (!m_peer.Send(MakeFrame(101, nFunction, bWaitBit, nSystemBytes, body)))
            return false;
        Message reply;
        const bool bAnswered = testsupport::WaitUntil(
            [&] {
                for (const ServerPeer::Received& received : m_peer.FramesOf(101, nFunction + 1))
                    if (received.message.nSystemBytes == nSystemBytes)
                    {
                        reply = received.message;
                        return true;
                    }
                return false;
            },
            dwTimeoutMilliseconds);
        if (bAnswered && pReply != NULL)
            *pReply = reply;
        return bAnswered;
    }

    // A message that is answered (S101F59) after others that are not, so
    // that their handling is over once its reply arrives: the connection's
    // worker handles frames one after the other.
    void Settle()
    {
        // Generous: after a lost connection the answer waits for the next
        // registration, which took more than 20 s for an emulated x86 debug
        // build on a heavily loaded machine. A question may also be lost with
        // its connection (a reply the library could not send ends the
        // connection, and the server asks again on the next one), so it is
        // asked again on each new connection until the limit. While the
        // process is not registered, a record with the log-server target
        // tells the library to connect again (it starts a connection thread
        // that it could not start before).
        const qUtility::CElapsedTime objSince;
        const double kLimitMilliseconds = 60000.0;
        while (objSince.GetElapsedMilliseconds() < kLimitMilliseconds)
        {
            if (!m_pSession->registered)
            {
                OstrelLog::LoggerEnableState state;
                state.loggerName = L"Settle";
                state.loggingTarget = OstrelLog::LOGGING_TARGET_SERVER;
                m_pSession->OutputLogW(&state, OstrelLog::LOG_LEVEL_INFO, L"settle.cpp", L"Settle", 1, NULL, 0,
                                       false, 0, L"settle", NULL);
                WaitForRegistered(true, 1000);
                continue;
            }
            // Answered, or asked on a connection that was ending: then it is
            // asked again on the next one.
            const size_t nConnection = m_peer.ConnectionCount();
            const uint32_t nSystemBytes = ++m_nSettleSystemBytes;
            if (!m_peer.Send(MakeFrame(101, 59, true, nSystemBytes, item::List({}))))
                continue;
            bool bAnswered = false;
            testsupport::WaitUntil(
                [&] {
                    for (const ServerPeer::Received& received : m_peer.FramesOf(101, 60))
                        bAnswered = bAnswered || received.message.nSystemBytes == nSystemBytes;
                    return bAnswered || m_peer.ConnectionCount() != nConnection || !m_pSession->registered;
                },
                static_cast<DWORD>(kLimitMilliseconds));
            if (bAnswered)
                return;
        }
        FAIL() << "no answer to S101F59 within " << kLimitMilliseconds << " ms";
    }

    // The stored entry of a name, read under the data lock.
    bool StoredValues(const std::wstring& strName, std::vector<uint32_t>* pValues)
    {
        bool bFound = false;
        const qUtility::CScopedLock objLock(m_pSession->dataLock);
        for (const OstrelLog::LoggerEnableState& entry : m_pSession->enableStates)
            if (entry.loggerName == strName)
            {
                *pValues = ValuesOf(entry);
                bFound = true;
            }
        return bFound;
    }

    testsupport::AssertionRecorder m_assertions;
    // Destroyed after the session.
    ServerPeer m_peer;

private:
    SessionDestroyer m_destroyer;
    std::unique_ptr<OstrelLog::CLoggerSession> m_pSession;
    std::string m_strAddress;
    uint32_t m_nPort = 0;
    bool m_bAutoConnection = true;
    uint32_t m_nInterval = 0;
    uint32_t m_nSettleSystemBytes = 0x5E770000;
};
}
