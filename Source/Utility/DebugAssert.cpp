/*
 * Keeps one process-wide assertion handler for ReportAssertion to call. SetAssertionHandler swaps
 * it, and a null handler falls back to the default. The default formats the failure, writes it to
 * stderr and the debugger output, and breaks only when a debugger is attached.
 */
#include "Utility/DebugAssert.h"

#include <windows.h>

#include <stdio.h>

namespace qUtility
{
namespace
{
void DefaultAssertionHandler(const char* pszExpression, const char* pszSourcePath, unsigned int nLine)
{
    char szText[1024];
    // _TRUNCATE cuts an overlong message to fit the buffer instead of failing.
    _snprintf_s(szText, sizeof(szText), _TRUNCATE, "Assertion failed: %s, file %s, line %u\n",
                pszExpression, pszSourcePath, nLine);
    fputs(szText, stderr);
    fflush(stderr);
    OutputDebugStringA(szText);
    if (IsDebuggerPresent())
        DebugBreak();
}

AssertionHandler g_pfnAssertionHandler = DefaultAssertionHandler;
}

AssertionHandler SetAssertionHandler(AssertionHandler pfnHandler)
{
    AssertionHandler pfnPrevious = g_pfnAssertionHandler;
    g_pfnAssertionHandler = pfnHandler ? pfnHandler : DefaultAssertionHandler;
    return pfnPrevious;
}

void ReportAssertion(const char* pszExpression, const char* pszSourcePath, unsigned int nLine)
{
    g_pfnAssertionHandler(pszExpression, pszSourcePath, nLine);
}
}
