// Debug-build assertions of the library.
//
// Each source file that asserts defines Q_ASSERT_SOURCE, the module path that a
// failed assertion reports (for example "Source\\Socket\\ImplForSocketClient"),
// before including this header. Debug builds (OSTREL_DEBUG) check the
// expression and report its text with that path; release builds evaluate
// nothing and carry on.
#pragma once

namespace qUtility
{
// Receives each failed assertion: the expression as written, the module path
// and the line.
typedef void (*AssertionHandler)(const char* pszExpression, const char* pszSourcePath, unsigned int nLine);

// Installs a handler and returns the previous one; null restores the default,
// which writes "Assertion failed: <expression>, file <path>, line <n>" to the
// standard error stream and the debugger output, breaks into an attached
// debugger, and lets the program continue. Tests install their own handler so
// that a failure is observable and never blocks.
AssertionHandler SetAssertionHandler(AssertionHandler pfnHandler);

void ReportAssertion(const char* pszExpression, const char* pszSourcePath, unsigned int nLine);
}

#if defined(OSTREL_DEBUG)
#define Q_ASSERT(expression) \
    ((expression) ? (void)0 : ::qUtility::ReportAssertion(#expression, Q_ASSERT_SOURCE, __LINE__))
#else
#define Q_ASSERT(expression) ((void)sizeof(!(expression)), (void)sizeof(Q_ASSERT_SOURCE))
#endif
