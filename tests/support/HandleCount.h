// The number of handles the process has open, for tests that check that a
// failed or repeated operation leaves none behind.
#pragma once

#include <stddef.h>

namespace testsupport
{
// Counts the handle values that name an open handle. GetProcessHandleCount
// cannot be used: under Wine it returns the same number whatever is open.
// Handle values are handed out from the lowest free one up, so the count
// stops after a long run of values that name nothing.
size_t OpenHandleCount();
}
