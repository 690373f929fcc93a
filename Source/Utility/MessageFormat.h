// Formatting of the host's printf-style message. The runtime's checked
// printing ends the process on a malformed format; a logging call must never
// do that, so a format is checked first and a rejected one is logged as it
// stands.
#pragma once

#include <stdarg.h>

#include <string>

namespace qUtility
{
// Whether every conversion of the format is one the C runtime knows: flags,
// width, precision, size prefix and type, and no "%n" (it would write to the
// host's memory). A lone "%" at the end is rejected.
bool IsFormatAccepted(const char* pszFormat);
bool IsFormatAccepted(const wchar_t* pszFormat);

// The formatted message, or the format itself when it is not accepted, the
// runtime cannot count its output or the text cannot be allocated.
std::string FormatRecordText(const char* pszFormat, va_list args);
std::wstring FormatRecordText(const wchar_t* pszFormat, va_list args);

// The formatted narrow message in wide text, or the format in wide text when
// it is not accepted or either text cannot be had.
std::wstring FormatRecordTextAsWide(const char* pszFormat, va_list args);

// Narrow text to wide with the ANSI code page.
std::wstring WideFromAnsi(const char* pszText);
}
