// Narrow text as the library must convert it: with the ANSI code page,
// whichever that is on the machine running the tests.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testsupport
{
inline std::wstring WideFromAnsiCodePage(const char* pszText)
{
    const int nLength = MultiByteToWideChar(CP_ACP, 0, pszText, -1, NULL, 0);
    std::vector<wchar_t> vecText(nLength > 0 ? nLength : 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, pszText, -1, vecText.data(), nLength);
    return vecText.data();
}
}
