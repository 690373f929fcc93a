// What the loggers' narrow and wide output routines share: the calls that
// differ only by character width, picked by overload, and the rows of a hex
// dump.
#pragma once

#include <windows.h>

#include <conio.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

namespace qUtility
{
// The narrow or the wide form of a literal, for a routine of either width.
template <typename TChar>
const TChar* Literal(const char* pszNarrow, const wchar_t* pszWide);
template <>
inline const char* Literal<char>(const char* pszNarrow, const wchar_t*)
{
    return pszNarrow;
}
template <>
inline const wchar_t* Literal<wchar_t>(const char*, const wchar_t* pszWide)
{
    return pszWide;
}

template <typename... Args>
void ConsolePrint(const char* pszFormat, Args... args)
{
    _cprintf(pszFormat, args...);
}
template <typename... Args>
void ConsolePrint(const wchar_t* pszFormat, Args... args)
{
    _cwprintf(pszFormat, args...);
}

// Formats at most nChars characters, terminator included (a longer result is
// cut), and returns how many were written.
template <typename... Args>
size_t FormatInto(char* pszBuffer, size_t nChars, const char* pszFormat, Args... args)
{
    _snprintf_s(pszBuffer, nChars, _TRUNCATE, pszFormat, args...);
    return strlen(pszBuffer);
}
template <typename... Args>
size_t FormatInto(wchar_t* pszBuffer, size_t nChars, const wchar_t* pszFormat, Args... args)
{
    _snwprintf_s(pszBuffer, nChars, _TRUNCATE, pszFormat, args...);
    return wcslen(pszBuffer);
}

inline void DebuggerOutput(const char* pszText)
{
    OutputDebugStringA(pszText);
}
inline void DebuggerOutput(const wchar_t* pszText)
{
    OutputDebugStringW(pszText);
}

const size_t kDumpBytesPerRow = 16;
// A row is 77 characters: the offset, 16 hex columns, a blank and the 16
// bytes as characters ('.' for one that does not print).
const size_t kDumpRowChars = 80;

// One dump row of up to kDumpBytesPerRow bytes into pszRow, which holds
// kDumpRowChars characters.
void FormatDumpRow(char* pszRow, uint32_t nOffset, const unsigned char* pBytes, size_t nCount);
}
