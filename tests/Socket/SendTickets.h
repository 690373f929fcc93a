// What sends from many short-lived threads promise about order: a frame whose
// send had returned before another frame's sender started arrives before
// that frame. Each sender takes a note before its send and a ticket once it
// has returned; the arrival order is then checked against them.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <stddef.h>

#include <algorithm>
#include <string>
#include <vector>

class SendTickets
{
public:
    explicit SendTickets(size_t nFrames)
        : m_nReturned(0), m_vecReturnedBeforeStart(nFrames, 0), m_vecReturnTicket(nFrames, 0)
    {
    }
    SendTickets(const SendTickets&) = delete;
    SendTickets& operator=(const SendTickets&) = delete;

    // On the sender's thread: before its send, and once the send returned.
    void Starting(unsigned int nFrame) { m_vecReturnedBeforeStart[nFrame] = InterlockedCompareExchange(&m_nReturned, 0, 0); }
    void Returned(unsigned int nFrame) { m_vecReturnTicket[nFrame] = InterlockedIncrement(&m_nReturned); }

    // vecPosition holds each frame's place in the arrival order; every
    // frame has arrived once.
    void ExpectNoFrameOvertookAReturnedSend(const std::vector<int>& vecPosition) const
    {
        const size_t nFrames = m_vecReturnTicket.size();
        ASSERT_EQ(nFrames, vecPosition.size());
        // The frames by ticket, and the latest arrival among the first t
        // frames whose sends returned, for each count t.
        std::vector<unsigned int> vecByTicket(nFrames);
        for (unsigned int n = 0; n < nFrames; ++n)
            vecByTicket[static_cast<size_t>(m_vecReturnTicket[n] - 1)] = n;
        std::vector<int> vecLatestArrival(nFrames + 1, -1);
        for (size_t t = 0; t < nFrames; ++t)
            vecLatestArrival[t + 1] = std::max(vecLatestArrival[t], vecPosition[vecByTicket[t]]);
        for (unsigned int n = 0; n < nFrames; ++n)
            EXPECT_LT(vecLatestArrival[static_cast<size_t>(m_vecReturnedBeforeStart[n])], vecPosition[n])
                << "frame " << n << " overtook a frame whose send had returned before its thread started";
    }

private:
    volatile LONG m_nReturned;
    std::vector<LONG> m_vecReturnedBeforeStart;
    std::vector<LONG> m_vecReturnTicket;
};

// A frame's 32-bit big-endian field at nOffset.
inline unsigned int ReadBigEndian(const std::string& str, size_t nOffset)
{
    unsigned int nValue = 0;
    for (size_t i = 0; i < 4; ++i)
        nValue = (nValue << 8) | static_cast<unsigned char>(str[nOffset + i]);
    return nValue;
}
