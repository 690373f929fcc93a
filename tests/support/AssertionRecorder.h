// Records the library's failed debug assertions instead of reporting them, for
// tests that link the library's static archive. Release variants check nothing,
// so a recorder there stays empty.
#pragma once

#include "Utility/DebugAssert.h"

#include <windows.h>

#include <string>
#include <vector>

namespace testsupport
{
// The failure list and its lock are statics shared by all instances, but each constructor
// initializes that one lock and each destructor deletes it, so two recorders must not be alive at
// once.
class AssertionRecorder
{
public:
    struct Failure
    {
        std::string strExpression;
        std::string strSourcePath;
    };

    AssertionRecorder()
    {
        InitializeCriticalSection(&Lock());
        Failures().clear();
        // Record is static because the handler is a plain function pointer; the handler it
        // replaces is kept and put back by the destructor.
        m_pfnPrevious = qUtility::SetAssertionHandler(&AssertionRecorder::Record);
    }
    ~AssertionRecorder()
    {
        qUtility::SetAssertionHandler(m_pfnPrevious);
        DeleteCriticalSection(&Lock());
    }

    std::vector<Failure> Take()
    {
        EnterCriticalSection(&Lock());
        std::vector<Failure> vecFailures;
        // Swapping hands over the whole list and leaves the shared one empty, so each failure is
        // taken once.
        vecFailures.swap(Failures());
        LeaveCriticalSection(&Lock());
        return vecFailures;
    }

    static bool DebugChecksEnabled()
    {
#if defined(OSTREL_DEBUG)
        return true;
#else
        return false;
#endif
    }

private:
    // The line number is dropped; only the expression and the path are kept.
    static void Record(const char* pszExpression, const char* pszSourcePath, unsigned int)
    {
        EnterCriticalSection(&Lock());
        Failures().push_back(Failure{pszExpression, pszSourcePath});
        LeaveCriticalSection(&Lock());
    }
    static std::vector<Failure>& Failures()
    {
        static std::vector<Failure> s_vecFailures;
        return s_vecFailures;
    }
    static CRITICAL_SECTION& Lock()
    {
        static CRITICAL_SECTION s_cs;
        return s_cs;
    }

    qUtility::AssertionHandler m_pfnPrevious;
};
}
