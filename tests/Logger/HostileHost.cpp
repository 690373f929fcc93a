// A host that links the DLL like any host and passes it hostile input
// (HostileCalls.h) on a logger named "Hostile".
//   hostile_host server ADDRESS PORT EXIT_EVENT
//       registers with the log server at ADDRESS:PORT, which gives the logger
//       its targets; after the calls, a record "hostile done", then it waits
//       for EXIT_EVENT
//   hostile_host local
//       no log server: the console, debugger and event-log targets with every
//       display option
// It prints "fail=" for each check that failed and "done failures=N", and
// exits with N.
#include "HostRegistration.h"
#include "HostileCalls.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace OstrelLog;

int main(int argc, char* argv[])
{
    const bool bServer = argc >= 5 && strcmp(argv[1], "server") == 0;
    if (!bServer && !(argc >= 2 && strcmp(argv[1], "local") == 0))
    {
        printf("usage: hostile_host server ADDRESS PORT EXIT_EVENT | local\n");
        return 100;
    }
    if (bServer)
    {
        SetOLogServerAddressA(argv[2], static_cast<unsigned short>(atoi(argv[3])));
        SetOLogAutoConnection(true, 1);
    }
    else
    {
        // A port where nothing listens, and no retries: no server, whatever
        // else runs on this machine.
        SetOLogServerAddressA("127.0.0.2", 9);
        SetOLogAutoConnection(false, 0);
    }

    COLog log(L"Hostile");
    if (bServer)
    {
        const bool bRegistered = WaitRegistered(log);
        printf("registered=%d\n", bRegistered ? 1 : 0);
        if (!bRegistered)
            return 101;
    }
    else
    {
        log.SetLoggingTarget(LOGGING_TARGET_CONSOLE | LOGGING_TARGET_DEBUGGER | LOGGING_TARGET_EVENT_LOG);
        log.SetDisplayOption(0xFF);
    }
    fflush(stdout);

    hostile::Calls calls(bServer);
    calls.All(log);
    log.LogW(LOG_LEVEL_FATAL, 99, L"f", L"w.c", 99, L"hostile done");
    printf("done failures=%d\n", calls.Failures());
    fflush(stdout);

    if (bServer)
    {
        HANDLE hEvent = OpenEventA(SYNCHRONIZE, FALSE, argv[4]);
        if (hEvent != NULL)
        {
            WaitForSingleObject(hEvent, 300000);
            CloseHandle(hEvent);
        }
    }
    return calls.Failures();
}
