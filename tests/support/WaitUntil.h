// Polling for tests that wait on another thread or process.
#pragma once

#include <windows.h>

namespace testsupport
{
// How long a test waits for a state it needs before it calls the wait
// failed. The bound only catches hangs: on a loaded machine, with the x86
// programs emulated, every step may take many times as long as it does on an
// idle one, so it is far above anything a working step takes.
const DWORD kGenerousWaitMilliseconds = 30000;

// Polls the condition every few milliseconds until it holds (true) or the
// time is up (false).
template <typename Condition>
bool WaitUntil(Condition condition, DWORD dwTimeoutMilliseconds = kGenerousWaitMilliseconds)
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
