/*
 * Each call opens CONOUT$ afresh, so it reaches the process's console screen buffer even when
 * standard output is redirected; ScopedHandle closes that handle on every return. Reset fills the
 * whole buffer with blanks in the current attributes and homes the cursor. Lines reads rows up to
 * the cursor row, and WrittenRows trims the empty ones at the end. Cells reads characters and
 * attributes side by side.
 */
#include "support/ConsoleReadBack.h"

namespace testsupport
{
namespace
{
HANDLE ConsoleOutput()
{
    return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, 0, NULL);
}

struct ScopedHandle
{
    HANDLE h;
    ~ScopedHandle()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};
}

bool ConsoleReadBack::Available()
{
    ScopedHandle hConsole{ConsoleOutput()};
    CONSOLE_SCREEN_BUFFER_INFO info;
    return hConsole.h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(hConsole.h, &info);
}

bool ConsoleReadBack::Reset()
{
    ScopedHandle hConsole{ConsoleOutput()};
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (hConsole.h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(hConsole.h, &info))
        return false;
    // The product counts every cell of the buffer, not only the visible window; for example, a 120
    // by 3000 buffer is 360000 cells.
    const DWORD dwCells = static_cast<DWORD>(info.dwSize.X) * info.dwSize.Y;
    DWORD dwWritten = 0;
    COORD origin = {0, 0};
    FillConsoleOutputCharacterW(hConsole.h, L' ', dwCells, origin, &dwWritten);
    FillConsoleOutputAttribute(hConsole.h, info.wAttributes, dwCells, origin, &dwWritten);
    return SetConsoleCursorPosition(hConsole.h, origin) != FALSE;
}

std::vector<std::wstring> ConsoleReadBack::Lines()
{
    std::vector<std::wstring> vecLines;
    ScopedHandle hConsole{ConsoleOutput()};
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (hConsole.h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(hConsole.h, &info))
        return vecLines;
    std::vector<wchar_t> vecRow(info.dwSize.X);
    // The cursor row is included, so right after Reset there is one row, and it is empty.
    for (SHORT nRow = 0; nRow <= info.dwCursorPosition.Y; ++nRow)
    {
        DWORD dwRead = 0;
        COORD at = {0, nRow};
        ReadConsoleOutputCharacterW(hConsole.h, vecRow.data(), info.dwSize.X, at, &dwRead);
        std::wstring strRow(vecRow.data(), dwRead);
        // A row of only blanks gives npos, and npos + 1 is 0, so the row becomes empty.
        strRow.erase(strRow.find_last_not_of(L' ') + 1);
        vecLines.push_back(strRow);
    }
    return vecLines;
}

std::vector<std::wstring> ConsoleReadBack::WrittenRows()
{
    std::vector<std::wstring> vecRows = Lines();
    while (!vecRows.empty() && vecRows.back().empty())
        vecRows.pop_back();
    return vecRows;
}

std::vector<ConsoleCell> ConsoleReadBack::Cells(SHORT nRow, DWORD nCount)
{
    std::vector<ConsoleCell> vecCells;
    ScopedHandle hConsole{ConsoleOutput()};
    if (hConsole.h == INVALID_HANDLE_VALUE)
        return vecCells;
    std::vector<wchar_t> vecChars(nCount);
    std::vector<WORD> vecAttributes(nCount);
    DWORD dwChars = 0;
    DWORD dwAttributes = 0;
    COORD at = {0, nRow};
    ReadConsoleOutputCharacterW(hConsole.h, vecChars.data(), nCount, at, &dwChars);
    ReadConsoleOutputAttribute(hConsole.h, vecAttributes.data(), nCount, at, &dwAttributes);
    // Only cells that both reads returned are paired, so a short read of either one shortens the
    // result.
    for (DWORD i = 0; i < dwChars && i < dwAttributes; ++i)
        vecCells.push_back(ConsoleCell{vecChars[i], vecAttributes[i]});
    return vecCells;
}
}
