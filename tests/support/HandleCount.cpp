/*
 * Probes handle values upward from 4 and counts those that GetHandleInformation accepts. It stops
 * after 1024 values in a row that name nothing, so an open handle past such a gap goes uncounted.
 */
#include "support/HandleCount.h"

#include <windows.h>

namespace testsupport
{
size_t OpenHandleCount()
{
    // Handle values are multiples of 4.
    const ULONG_PTR kStep = 4;
    const unsigned int kFreeValuesToStop = 1024;
    size_t nOpen = 0;
    unsigned int nFreeInARow = 0;
    for (ULONG_PTR nValue = kStep; nFreeInARow < kFreeValuesToStop; nValue += kStep)
    {
        DWORD dwFlags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(nValue), &dwFlags))
        {
            ++nOpen;
            nFreeInARow = 0;
        }
        else
        {
            ++nFreeInARow;
        }
    }
    return nOpen;
}
}
