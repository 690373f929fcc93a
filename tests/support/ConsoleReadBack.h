// Reads the process's console screen buffer back, for tests of console output.
// Only a process that runs under a pseudo-terminal has a real console (tests
// declared with PTY do).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testsupport
{
struct ConsoleCell
{
    wchar_t ch;
    WORD wAttributes;
};

class ConsoleReadBack
{
public:
    // Clears the screen buffer and homes the cursor, so that what is written
    // next starts at row 0.
    static bool Reset();
    // The text of rows [0, cursor row], each without trailing blanks; a row
    // that the output wrapped stays a row of its own.
    static std::vector<std::wstring> Lines();
    // The rows written since Reset: Lines() without the empty rows at its
    // end (the one under the cursor above all).
    static std::vector<std::wstring> WrittenRows();
    // The characters and attributes of one row, nCount cells from column 0.
    static std::vector<ConsoleCell> Cells(SHORT nRow, DWORD nCount);
    static bool Available();
};
}
