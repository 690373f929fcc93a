// Lets a test's end of a connection (a LoopbackPeer or a LoopbackClient) read
// for a moment, then not, over and over, so that the writes of the library's
// end keep backing up and pending.
#pragma once

#include <winsock2.h>
#include <windows.h>

namespace testsupport
{
template <class Reader>
class BurstReader
{
public:
    explicit BurstReader(Reader& reader)
        : m_reader(reader),
          m_hStop(CreateEventW(NULL, TRUE, FALSE, NULL)),
          m_hThread(CreateThread(NULL, 0, &BurstReader::ThreadProc, this, 0, NULL))
    {
    }
    // The reader reads on for good.
    ~BurstReader()
    {
        SetEvent(m_hStop);
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        CloseHandle(m_hStop);
        m_reader.StartReading();
    }

    BurstReader(const BurstReader&) = delete;
    BurstReader& operator=(const BurstReader&) = delete;

private:
    static DWORD WINAPI ThreadProc(LPVOID pParam)
    {
        BurstReader* pThis = static_cast<BurstReader*>(pParam);
        for (;;)
        {
            pThis->m_reader.StopReading();
            if (WaitForSingleObject(pThis->m_hStop, 5) == WAIT_OBJECT_0)
                return 0;
            pThis->m_reader.StartReading();
            if (WaitForSingleObject(pThis->m_hStop, 20) == WAIT_OBJECT_0)
                return 0;
        }
    }

    Reader& m_reader;
    HANDLE m_hStop;
    HANDLE m_hThread;
};
}
