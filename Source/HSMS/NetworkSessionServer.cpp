#include "HSMS/NetworkSessionServer.h"

#include <memory>

#if defined(OSTREL_DEBUG)

#include "HSMS/NetworkSessionClient.h"

#define Q_ASSERT_SOURCE "Source\\HSMS\\qHSMS"
#include "Utility/DebugAssert.h"

using qUtility::CScopedLock;

namespace qHSMS
{
// The sink of one Feed or CheckT8 call: it knows the connection the bytes
// came from.
class CNetworkSessionServer::CConnectionSink final : public IFrameSink
{
public:
    CConnectionSink(CNetworkSessionServer* pServer, int nSockID)
        : m_pServer(pServer)
        , m_nSockID(nSockID)
    {
    }

    void OnFrame(char* pFrame, unsigned int nLength) override { m_pServer->DeliverFrame(m_nSockID, pFrame, nLength); }
    void OnFrameError(const FrameError& error) override { m_pServer->ReportError(error); }

private:
    CNetworkSessionServer* m_pServer;
    int m_nSockID;
};

CNetworkSessionServer::CNetworkSessionServer(CProtocolSession* pProtocolSession)
    : m_pProtocolSession(pProtocolSession)
{
}

CNetworkSessionServer::~CNetworkSessionServer()
{
    // The owner stopped the server before it deletes it. Stopping again here
    // ends the sender thread too, should it not have, so that no OnTimer can
    // reach the records freed below; a second stop raises nothing.
    CqServerQueue::Stop();
    CScopedLock lock(m_csPendingBuffer);
    for (std::map<int, PendingBufferInfo*>::iterator it = m_mapPendingBufferInfo.begin();
         it != m_mapPendingBufferInfo.end(); ++it)
        delete it->second;
    m_mapPendingBufferInfo.clear();
}

bool CNetworkSessionServer::SendInPieces(int nSockID, const char* pData, unsigned int nLength)
{
    // A frame must reach the client whole: one that lost a piece would have
    // the client read the next frames as its rest. So the pieces are queued
    // all at once or not at all.
    return SendWhole(nSockID, pData, nLength, SEND_PIECE_LENGTH);
}

unsigned int CNetworkSessionServer::GetPendingSize(int nSockID)
{
    CScopedLock lock(m_csPendingBuffer);
    std::map<int, PendingBufferInfo*>::iterator it = m_mapPendingBufferInfo.find(nSockID);
    return it != m_mapPendingBufferInfo.end() ? it->second->nReceivedSize : 0;
}

void CNetworkSessionServer::OnConnect(int nSockID)
{
    bool bAdmitted = false;
    {
        CScopedLock lock(m_csPendingBuffer);
        if (static_cast<unsigned int>(m_mapPendingBufferInfo.size()) <
            static_cast<unsigned int>(m_pProtocolSession->GetMaxConnections()))
        {
            std::map<int, PendingBufferInfo*>::iterator theIterMap = m_mapPendingBufferInfo.find(nSockID);
            Q_ASSERT(theIterMap == m_mapPendingBufferInfo.end());
            if (theIterMap == m_mapPendingBufferInfo.end())
            {
                // Should either allocation fail, the exception ends the
                // connection (the raw server closes a connection whose
                // OnConnect threw) and leaves no entry behind.
                std::unique_ptr<PendingBufferInfo> pRecord(new PendingBufferInfo);
                m_mapPendingBufferInfo[nSockID] = pRecord.get();
                pRecord.release();
            }
            bAdmitted = true;
        }
    }
    if (!bAdmitted)
    {
        // Closed at once, unseen by the owner. The request is only posted (a
        // call on the worker takes no lock that another thread may hold while
        // it waits for the worker), so neither Stop, Close nor Disconnect can
        // block the worker here. The connection gets no list of buffers in
        // flight either: no send to every connection reaches it meanwhile.
        CloseConnection(nSockID);
        return;
    }
    // The list first: the owner may send to the connection from its OnConnect.
    CqServerQueue::OnConnect(nSockID);
    m_pProtocolSession->OnConnect(nSockID);
}

void CNetworkSessionServer::OnClose(int nSockID)
{
    CqServerQueue::OnClose(nSockID);
    bool bAdmitted = false;
    {
        CScopedLock lock(m_csPendingBuffer);
        std::map<int, PendingBufferInfo*>::iterator it = m_mapPendingBufferInfo.find(nSockID);
        if (it != m_mapPendingBufferInfo.end())
        {
            delete it->second;
            m_mapPendingBufferInfo.erase(it);
            bAdmitted = true;
        }
    }
    if (bAdmitted)
        m_pProtocolSession->OnClose(nSockID);
}

void CNetworkSessionServer::OnReceive(int nSockID, char* pBuffer, int nLength)
{
    // Held while the owner's OnReceive and OnError run.
    CScopedLock lock(m_csPendingBuffer);
    std::map<int, PendingBufferInfo*>::iterator theIterMap = m_mapPendingBufferInfo.find(nSockID);
    Q_ASSERT(theIterMap != m_mapPendingBufferInfo.end());
    if (theIterMap == m_mapPendingBufferInfo.end())
        return;
    // No T8 check first: these bytes continue the pending frame however late
    // the one worker takes them. T8 is checked where the peer may have gone
    // silent: on the sender thread's ticks.
    CConnectionSink sink(this, nSockID);
    theIterMap->second->Feed(pBuffer, static_cast<unsigned int>(nLength), Now(), sink);
}

void CNetworkSessionServer::OnTimer(bool bFinal)
{
    // The sender thread ticks on a clock of its own, busy or not, so every
    // frame whose peer has gone silent is dropped within T8 and one interval.
    {
        CScopedLock lock(m_csPendingBuffer);
        for (std::map<int, PendingBufferInfo*>::iterator it = m_mapPendingBufferInfo.begin();
             it != m_mapPendingBufferInfo.end(); ++it)
            CheckT8Locked(it->first, *it->second);
    }
    m_pProtocolSession->OnTimer(bFinal);
}

void CNetworkSessionServer::CheckT8Locked(int nSockID, PendingBufferInfo& record)
{
    unsigned int nT3, nT5, nT6, nT7, nT8;
    m_pProtocolSession->GetTimeouts(&nT3, &nT5, &nT6, &nT7, &nT8);
    // T8 counts the peer's silence from the last bytes the worker took, on
    // the worker's wait clock: a worker held back (by a callback for another
    // connection, a large frame, a loaded machine) may have the rest of the
    // frame waiting for it, and only time in which it waited with nothing to
    // take counts.
    CConnectionSink sink(this, nSockID);
    record.CheckT8(nT8, Now(), sink);
}

double CNetworkSessionServer::Now() const
{
    return WorkerWaitMilliseconds();
}

void CNetworkSessionServer::DeliverFrame(int nSockID, char* pFrame, unsigned int nLength)
{
    m_pProtocolSession->OnReceive(nSockID, pFrame, nLength);
}

void CNetworkSessionServer::ReportError(const FrameError& error)
{
    // Reports name no connection: 0 as nSockID.
    if (error.nValueCount == 1)
        m_pProtocolSession->OnError(0, error.pData, error.nLength, error.pszFormat, error.nValues[0]);
    else
        m_pProtocolSession->OnError(0, error.pData, error.nLength, error.pszFormat, error.nValues[0],
                                    error.nValues[1]);
    m_pProtocolSession->SetErrorCode(error.iErrorCode);
}
}

#endif
