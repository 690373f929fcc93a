/*
 * Formats one hex-dump row: the offset, then kDumpBytesPerRow hex columns, then a character view.
 * Missing bytes are padded with spaces, so a short last row keeps the width of a full one.
 */
#include "Utility/TextOutput.h"

namespace qUtility
{
void FormatDumpRow(char* pszRow, uint32_t nOffset, const unsigned char* pBytes, size_t nCount)
{
    size_t nUsed = FormatInto(pszRow, kDumpRowChars, "0x%08X  ", nOffset);
    for (size_t i = 0; i < kDumpBytesPerRow; ++i)
    {
        if (i < nCount)
            nUsed += FormatInto(pszRow + nUsed, kDumpRowChars - nUsed, "%02X ", pBytes[i]);
        else
            nUsed += FormatInto(pszRow + nUsed, kDumpRowChars - nUsed, "   ");
    }
    pszRow[nUsed++] = ' ';
    for (size_t i = 0; i < kDumpBytesPerRow; ++i)
    {
        // Bytes outside printable ASCII, 0x20 to 0x7E, show as a dot.
        if (i >= nCount)
            pszRow[nUsed++] = ' ';
        else
            pszRow[nUsed++] = pBytes[i] >= 0x20 && pBytes[i] <= 0x7E ? static_cast<char>(pBytes[i]) : '.';
    }
    pszRow[nUsed] = '\0';
}
}
