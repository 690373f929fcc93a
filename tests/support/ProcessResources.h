// What a process holds, counted in ways that work under Wine too (where
// GetProcessHandleCount returns a constant), for tests that a cycle leaves
// nothing behind; and a port for a test server.
#pragma once

#include <stddef.h>

#include <vector>

namespace testsupport
{
// Open handles of this process, found by probing handle values with
// GetHandleInformation.
size_t CountOpenHandles();
// Threads of this process (a tool-help snapshot).
size_t CountProcessThreads();
// Their identifiers, in no particular order.
std::vector<unsigned long> ProcessThreadIds();
// Committed private memory of this process, summed over its regions with
// VirtualQuery (GetProcessMemoryInfo returns constants under Wine).
size_t CountPrivateBytes();
// What a process holds at a quiet moment: the fewest handles and threads and
// the least private memory seen in a few looks some milliseconds apart, so
// that what a worker thread holds for a moment is not counted.
struct ResourceSample
{
    size_t nHandles;
    size_t nThreads;
    size_t nPrivateBytes;
};
ResourceSample SettledResources();

// A TCP port on every IPv4 interface that nothing used a moment ago, drawn
// at random from below the ranges the systems hand out for outgoing
// connections: a server a test stops and starts again on the same port then
// does not find it taken by some other program's connection meanwhile.
// Another program may still take it, so a server that cannot listen on it
// tries another one.
int UnusedPort();

// Initialises and starts a server of the socket library on an unused port;
// another program may take that port meanwhile, so a few ports are tried.
// The port, or 0.
template <class Server>
int StartOnUnusedPort(Server& server)
{
    for (int nAttempt = 0; nAttempt < 20; ++nAttempt)
    {
        const int nPort = UnusedPort();
        if (nPort != 0 && server.Initialize(nPort) && server.Start())
            return nPort;
        server.Uninitialize();
    }
    return 0;
}
}
