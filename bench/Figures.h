// The figures, each measured in a child process of the bench that reports
// "key value" lines on its standard output (a pipe, so never a console).
#pragma once

#include <string>

namespace bench
{
// No log server: the filter-free writers, the console check, the message
// store, the active session, memory and handles, logger creation.
// only names one figure (writers, memory, console, store, session, create)
// for a run of that one alone; empty runs all.
int RunCoreFigures(const std::wstring& only);
// Against the log-server stand-in listening on port: the filter and the
// server target; then, once the stand-in has dropped the library's
// connection (a command appended to commandsPath), the raw loop.
int RunServerFigures(int port, const std::wstring& logPath, const std::wstring& commandsPath);
// The first logger and record calls from eight threads while the log server
// is absent ("none"), unreachable ("unreachable": nothing answers its
// address), hung ("hung": it answered the registration and reads nothing
// more) or reading ("reading").
int RunStallFigure(const std::wstring& mode);
// Records with a 64 KB dump from four threads for a few seconds to a log
// server in this process that reads 2 MB/s ("fixed") or as fast as it can
// ("full").
int RunPacedFigure(const std::wstring& mode);
// One record with a field width of 10^9.
int RunWidthFigure();
}
