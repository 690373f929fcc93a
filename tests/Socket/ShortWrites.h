// Writes that the system reports empty or one byte short, on demand, for the
// tests of what a client or a server does with such a completion. The system
// never reports one here when asked; the hook makes it, as Wine did for
// writes whose thread had ended.
#pragma once

#include "BufferLedger.h"

#include "Socket/OverlappedIo.h"
#include "support/AssertionRecorder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shortwrites
{
struct ReportCase
{
    const char* pszName;
    bool bNothingSent;  // else one byte short
};

inline auto Cases() -> decltype(::testing::Values(ReportCase{}, ReportCase{}))
{
    return ::testing::Values(ReportCase{"NothingSent", true}, ReportCase{"OneByteShort", false});
}

inline std::string CaseName(const ::testing::TestParamInfo<ReportCase>& info)
{
    return info.param.pszName;
}

// The one length whose writes are reported short.
const int kShortLength = 777;

namespace detail
{
inline volatile LONG& NothingSent()
{
    static volatile LONG s_bNothingSent = 0;
    return s_bNothingSent;
}

// A write that holds the buffer of kShortLength bytes, alone or gathered with
// others, is reported empty or one byte short of its total.
inline DWORD Report(DWORD dwTransferred, const int* pnLengths, size_t nCount)
{
    DWORD dwTotal = 0;
    bool bShort = false;
    for (size_t i = 0; i < nCount; ++i)
    {
        dwTotal += static_cast<DWORD>(pnLengths[i]);
        bShort = bShort || pnLengths[i] == kShortLength;
    }
    if (!bShort)
        return dwTransferred;
    return NothingSent() ? 0 : dwTotal - 1;
}
}

// From now on every write of kShortLength bytes is reported short.
inline void ReportShort(bool bNothingSent)
{
    detail::NothingSent() = bNothingSent ? 1 : 0;
    qSocket::overlapped::SetWriteReportHook(&detail::Report);
}

inline void StopReportingShort()
{
    qSocket::overlapped::SetWriteReportHook(NULL);
}

// The buffers a test sent: those the sender took, in the order sent (the
// third is the short one), and those it refused, which stay the caller's.
struct SentBuffers
{
    std::vector<char*> accepted;
    std::vector<char*> refused;
};

// Sends buffers of 100, 200, kShortLength, 300 and 400 bytes through
// send(buffer, length), which returns whether the sender took the buffer.
// The short write may end the connection before the sends behind it are
// made; only those may be refused.
template <typename Send>
SentBuffers SendAroundTheShortWrite(Send send)
{
    SentBuffers sent;
    for (int nLength : {100, 200, kShortLength, 300, 400})
    {
        char* pBuffer = bufferledger::NewBuffer(static_cast<size_t>(nLength));
        if (send(pBuffer, nLength))
        {
            sent.accepted.push_back(pBuffer);
        }
        else
        {
            EXPECT_GE(sent.accepted.size(), 3u) << "a send ahead of the short write was refused";
            sent.refused.push_back(pBuffer);
        }
    }
    return sent;
}

// Debug builds assert once ("false", in the given module) on an empty write
// completion, which the socket library never expects; nothing else may fail.
inline void ExpectOnlyTheEmptyWriteAssertion(std::vector<testsupport::AssertionRecorder::Failure> failures,
                                             bool bNothingSent, const char* pszModule)
{
#if defined(OSTREL_DEBUG)
    if (bNothingSent)
    {
        ASSERT_EQ(1u, failures.size());
        EXPECT_EQ("false", failures.front().strExpression);
        EXPECT_EQ(pszModule, failures.front().strSourcePath);
        failures.clear();
    }
#else
    (void)bNothingSent;
    (void)pszModule;
#endif
    EXPECT_TRUE(failures.empty());
}
}
