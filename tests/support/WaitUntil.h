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

// Waits until progress() reaches nTarget (true), for as long as it keeps
// growing: false once it has stood still for dwQuietMilliseconds. For a
// transfer whose speed a loaded machine decides (a paced peer that still
// reads, slowed down many times over), where what matters is that it goes
// on to the end, not how long it takes; a transfer that stops is caught
// within the quiet time.
template <typename Progress>
bool WaitUntilReachedWhileGrowing(Progress progress, unsigned long long nTarget,
                                  DWORD dwQuietMilliseconds = kGenerousWaitMilliseconds)
{
    unsigned long long nLast = progress();
    ULONGLONG ullLastGrowth = GetTickCount64();
    for (;;)
    {
        const unsigned long long nNow = progress();
        if (nNow >= nTarget)
            return true;
        if (nNow != nLast)
        {
            nLast = nNow;
            ullLastGrowth = GetTickCount64();
        }
        else if (GetTickCount64() - ullLastGrowth >= dwQuietMilliseconds)
        {
            return false;
        }
        Sleep(5);
    }
}
}
