/*
 * Writes text in the console through the conio printf calls and reads it back through
 * ConsoleReadBack. Both the characters and the colour attributes of single cells are compared.
 * Under a redirected, non-console output the read-back has nothing to read, so the first test
 * asserts a real console is present.
 */
#include "support/ConsoleReadBack.h"

#include <conio.h>

#include <gtest/gtest.h>

namespace
{
using testsupport::ConsoleReadBack;

TEST(ConsoleReadBack, RunsUnderARealConsole)
{
    ASSERT_TRUE(ConsoleReadBack::Available());
}

TEST(ConsoleReadBack, ReadsBackTheCharactersAndAttributesWritten)
{
    // Reset starts from a known screen, so row 0 is the first line written here.
    ASSERT_TRUE(ConsoleReadBack::Reset());
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    ASSERT_TRUE(GetConsoleScreenBufferInfo(hOut, &info));
    // The double space checks that spaces inside a line survive the read-back.
    _cprintf("first  line\n");
    SetConsoleTextAttribute(hOut, FOREGROUND_RED | FOREGROUND_INTENSITY);
    _cwprintf(L"red");
    // The saved attributes come back before the newline, so the fourth cell of row 1, past "red",
    // is expected in them and not in red.
    SetConsoleTextAttribute(hOut, info.wAttributes);
    _cprintf("\n");

    std::vector<std::wstring> vecLines = ConsoleReadBack::Lines();
    ASSERT_GE(vecLines.size(), 2u);
    EXPECT_EQ(vecLines[0], L"first  line");
    EXPECT_EQ(vecLines[1], L"red");
    std::vector<testsupport::ConsoleCell> vecCells = ConsoleReadBack::Cells(1, 4);
    ASSERT_EQ(vecCells.size(), 4u);
    EXPECT_EQ(vecCells[0].wAttributes, FOREGROUND_RED | FOREGROUND_INTENSITY);
    EXPECT_EQ(vecCells[3].wAttributes, info.wAttributes);
}
}
