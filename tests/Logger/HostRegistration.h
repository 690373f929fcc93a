// For hosts that link the DLL: waiting until the process is registered with
// the log server.
#pragma once

#include <OstrelLog.h>

#include <windows.h>

// Whether the process is registered with the server, waiting for it up to a
// minute: on a loaded machine the first connection attempt may miss its 2 s,
// and the connection thread then registers within the retry interval. With
// no debugger and the default targets, a level is possible only while
// registered.
inline bool WaitRegistered(OstrelLog::COLog& log)
{
    for (int i = 0; i < 600; ++i)
    {
        if (log.IsLoggingPossible(OstrelLog::LOG_LEVEL_WARNING, 1))
            return true;
        Sleep(100);
    }
    return false;
}
