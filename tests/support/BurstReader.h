// Lets a loopback peer read for a moment, then not, over and over, so that
// the writes of the client it talks to keep backing up and pending.
#pragma once

#include "support/LoopbackPeer.h"

#include <windows.h>

namespace testsupport
{
class BurstReader
{
public:
    explicit BurstReader(LoopbackPeer& peer)
        : m_peer(peer),
          m_hStop(CreateEventW(NULL, TRUE, FALSE, NULL)),
          m_hThread(CreateThread(NULL, 0, &BurstReader::ThreadProc, this, 0, NULL))
    {
    }
    // The peer reads on for good.
    ~BurstReader()
    {
        SetEvent(m_hStop);
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        CloseHandle(m_hStop);
        m_peer.StartReading();
    }

    BurstReader(const BurstReader&) = delete;
    BurstReader& operator=(const BurstReader&) = delete;

private:
    static DWORD WINAPI ThreadProc(LPVOID pParam)
    {
        BurstReader* pThis = static_cast<BurstReader*>(pParam);
        for (;;)
        {
            pThis->m_peer.StopReading();
            if (WaitForSingleObject(pThis->m_hStop, 5) == WAIT_OBJECT_0)
                return 0;
            pThis->m_peer.StartReading();
            if (WaitForSingleObject(pThis->m_hStop, 20) == WAIT_OBJECT_0)
                return 0;
        }
    }

    LoopbackPeer& m_peer;
    HANDLE m_hStop;
    HANDLE m_hThread;
};
}
