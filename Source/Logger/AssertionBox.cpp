// The assertion message box of COLog and the breakpoint it raises for Retry.
// It writes no record: neither the logger's settings nor the session take part.
#include "Logger/OstrelLog.h"

#include "Utility/MessageFormat.h"
#include "Utility/qUtility.h"

#include <windows.h>

#include <stdarg.h>
#include <stdlib.h>
#include <wchar.h>

#include <string>

namespace OstrelLog
{
using qUtility::FormatRecordText;
using qUtility::FormatRecordTextAsWide;
using qUtility::WideFromAnsi;

namespace
{
const wchar_t kCaption[] = L"Assertion Failed: Abort=Quit , Retry=Debug , Ignore=Continue";
// MB_ABORTRETRYIGNORE (0x2) | MB_ICONHAND (0x10) | MB_NOFOCUS (0x8000)
const UINT kBoxStyle = 0x8012;
const UINT kExitCode = 0xFFFFFFFF;

// Whether this thread is inside BreakIntoDebugger's DebugBreak, and whether the
// breakpoint came back to it there.
thread_local volatile bool t_bBreakArmed = false;
thread_local volatile bool t_bBreakCameBack = false;

// Takes the breakpoint of BreakIntoDebugger when no debugger handled it, and
// only that: every other exception, and a breakpoint on any other thread, goes
// on to the other handlers. The handler is a vectored one, registered only for
// the call, because the compiler offers no __try/__except; it sees an
// exception after the debugger's first chance, as a frame handler would.
LONG CALLBACK DebugBreakFilter(EXCEPTION_POINTERS* pInfo)
{
    if (!t_bBreakArmed || pInfo->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT)
        return EXCEPTION_CONTINUE_SEARCH;
    // Resume after the breakpoint instruction. The context may point at it or
    // already past it, depending on the system and processor: step over it
    // only where it still lies ahead.
#if defined(__x86_64__) || defined(_M_X64)
    DWORD64& pc = pInfo->ContextRecord->Rip;
#else
    DWORD& pc = pInfo->ContextRecord->Eip;
#endif
    if (*reinterpret_cast<const unsigned char*>(static_cast<ULONG_PTR>(pc)) == 0xCC)
        pc += 1;
    t_bBreakCameBack = true;
    return EXCEPTION_CONTINUE_EXECUTION;
}

[[noreturn]] void EndProcess()
{
    TerminateProcess(GetCurrentProcess(), kExitCode);
    // TerminateProcess on the own process does not return; should it ever,
    // the process must still not go on past a failed assertion.
    ExitProcess(kExitCode);
}

// "Condition: c\nMessage: m\n\nat  function  file(line)"; the line is printed
// signed, so 4294967295 shows as (-1).
std::wstring ComposeBoxText(const wchar_t* condition, const std::wstring& strMessage, const wchar_t* function,
                            const wchar_t* file, uint32_t line)
{
    wchar_t szLine[16];
    _snwprintf_s(szLine, _countof(szLine), _TRUNCATE, L"(%d)", static_cast<int>(line));
    std::wstring strText(L"Condition: ");
    if (condition != NULL)
        strText += condition;
    strText += L"\nMessage: ";
    strText += strMessage;
    strText += L"\n\nat  ";
    if (function != NULL)
        strText += function;
    strText += L"  ";
    if (file != NULL)
        strText += file;
    strText += szLine;
    return strText;
}

// The box's text with the formatted message; should that not be had (a
// field width of hundreds of millions of characters: the message fitted,
// but not a second copy of it, or not its wide form), the text with the
// format as it stands, as a record would carry it. Empty when not even that
// can be had.
template <typename Format>
std::wstring ComposeBoxTextOrFormat(const wchar_t* condition, std::wstring& strMessage, const Format& format,
                                    const wchar_t* function, const wchar_t* file, uint32_t line)
{
    try
    {
        return ComposeBoxText(condition, strMessage, function, file, line);
    }
    catch (...)
    {
    }
    try
    {
        // The formatted message goes first, to leave room for the rest.
        std::wstring().swap(strMessage);
        return ComposeBoxText(condition, format(), function, file, line);
    }
    catch (...)
    {
        return std::wstring();
    }
}

// Shows the box and acts on the answer. A box that cannot be shown (0) counts
// as Ignore, and so does one whose text could not be had.
void ShowAssertionBox(const std::wstring& strText)
{
    if (strText.empty())
        return;
    const int nAnswer = MessageBoxW(NULL, strText.c_str(), kCaption, kBoxStyle);
    if (nAnswer == IDABORT)
        EndProcess();
    if (nAnswer == IDRETRY)
    {
        // Asked anew: a debugger may have come or gone since the session was built.
        if (IsDebuggerPresent())
        {
            if (!BreakIntoDebugger())
                EndProcess();
        }
        else if (!DebugActiveProcess(GetCurrentProcessId()))
        {
            EndProcess();
        }
    }
}
}

bool BreakIntoDebugger()
{
    // Should the handler not register, the breakpoint is raised all the same:
    // a debugger still takes it, and without one the process ends on it.
    PVOID pHandler = AddVectoredExceptionHandler(1, DebugBreakFilter);
    t_bBreakCameBack = false;
    t_bBreakArmed = true;
    DebugBreak();
    t_bBreakArmed = false;
    if (pHandler != NULL)
        RemoveVectoredExceptionHandler(pHandler);
    return !t_bBreakCameBack;
}

void COLog::AssertionMessageBox(const wchar_t* condition, const wchar_t* function, const wchar_t* file,
                                uint32_t line, const wchar_t* format, ...)
{
    // The box, its window and the answer must not change what the host
    // reads from GetLastError after an Ignore (or a Retry that goes on).
    const qUtility::CLastErrorKeeper hostError;
    if (format == NULL)
        return;
    // The formatting falls back on the format itself where the message
    // cannot be had; the box text does the same, and nothing throws out.
    std::wstring strText;
    va_list args;
    va_start(args, format);
    try
    {
        std::wstring strMessage = FormatRecordText(format, args);
        strText = ComposeBoxTextOrFormat(condition, strMessage, [format] { return std::wstring(format); },
                                         function, file, line);
    }
    catch (...)
    {
    }
    va_end(args);
    ShowAssertionBox(strText);
}

void COLog::AssertionMessageBox(const wchar_t* condition, const wchar_t* function, const wchar_t* file,
                                uint32_t line, const char* format, ...)
{
    const qUtility::CLastErrorKeeper hostError;
    if (format == NULL)
        return;
    // As the writers do: the wide form of a long narrow message may be more
    // than the process can get where the narrow one fitted, and then the box
    // shows the format as it stands.
    std::wstring strText;
    va_list args;
    va_start(args, format);
    try
    {
        std::wstring strMessage = FormatRecordTextAsWide(format, args);
        strText = ComposeBoxTextOrFormat(condition, strMessage, [format] { return WideFromAnsi(format); }, function,
                                         file, line);
    }
    catch (...)
    {
    }
    va_end(args);
    ShowAssertionBox(strText);
}
}
