// Checks that Q_ASSERT records a failing expression, with the module path defined above, only in
// debug builds, and that in release builds it neither records anything nor runs its expression.
#define Q_ASSERT_SOURCE "Source\\Utility\\qUtility"
#include "Utility/DebugAssert.h"

#include "support/AssertionRecorder.h"

#include <gtest/gtest.h>

namespace
{
TEST(DebugAssert, ReportsTheExpressionAndTheModulePathInDebugBuildsOnly)
{
    testsupport::AssertionRecorder objRecorder;
    int iEvaluated = 0;
    // The increment shows whether the expression ran: debug builds leave 1, which fails this check
    // once; release builds leave 0.
    Q_ASSERT(++iEvaluated == 2);
    Q_ASSERT(iEvaluated >= 0);

    std::vector<testsupport::AssertionRecorder::Failure> vecFailures = objRecorder.Take();
    if (testsupport::AssertionRecorder::DebugChecksEnabled())
    {
        EXPECT_EQ(iEvaluated, 1);
        ASSERT_EQ(vecFailures.size(), 1u);
        EXPECT_EQ(vecFailures[0].strExpression, "++iEvaluated == 2");
        EXPECT_EQ(vecFailures[0].strSourcePath, "Source\\Utility\\qUtility");
    }
    else
    {
        // Release builds evaluate nothing and carry on.
        EXPECT_EQ(iEvaluated, 0);
        EXPECT_TRUE(vecFailures.empty());
    }
}
}
