// Polling for tests that wait on another thread or process.
#pragma once

#include <windows.h>

namespace testsupport
{
// Polls the condition every few milliseconds until it holds (true) or the
// time is up (false).
template <typename Condition>
bool WaitUntil(Condition condition, DWORD dwTimeoutMilliseconds = 10000)
{
    const ULONGLONG ullDeadline = GetTickCount64() + dwTimeoutMilliseconds;
    for (;;)
    {
        if (condition())
            return true;
        if (GetTickCount64() >= ullDeadline)
            return false;
        Sleep(5);
    }
}
}
