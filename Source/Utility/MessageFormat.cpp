#include "Utility/MessageFormat.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <stdexcept>

namespace qUtility
{
namespace
{
template <typename TChar>
bool IsOneOf(TChar ch, const char* pszSet)
{
    return ch != 0 && ch < 0x80 && strchr(pszSet, static_cast<char>(ch)) != NULL;
}

template <typename TChar>
void SkipDigits(const TChar*& p)
{
    while (*p >= '0' && *p <= '9')
        ++p;
}

// Skips one size prefix at p, if there is one. Only the prefixes that the
// system's msvcrt.dll documents count: the C99 ones (hh, z, j, t) are unknown to
// older runtimes, which would either end the process or print the conversion
// literally and take the following arguments out of step.
template <typename TChar>
void SkipSizePrefix(const TChar*& p)
{
    if (p[0] == 'I' && p[1] == '3' && p[2] == '2')
        p += 3;
    else if (p[0] == 'I' && p[1] == '6' && p[2] == '4')
        p += 3;
    else if (p[0] == 'l' && p[1] == 'l')
        p += 2;
    else if (IsOneOf(*p, "hlLIw"))
        ++p;
}

template <typename TChar>
bool IsFormatAcceptedT(const TChar* pszFormat)
{
    for (const TChar* p = pszFormat; *p != 0; ++p)
    {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (IsOneOf(*p, "-+ #0"))
            ++p;
        if (*p == '*')
            ++p;
        else
            SkipDigits(p);
        if (*p == '.')
        {
            ++p;
            if (*p == '*')
                ++p;
            else
                SkipDigits(p);
        }
        SkipSizePrefix(p);
        if (!IsOneOf(*p, "cCdiouxXeEfgGpsSZ"))
            return false;
    }
    return true;
}

int CountFormatted(const char* pszFormat, va_list args)
{
    return _vscprintf(pszFormat, args);
}
int CountFormatted(const wchar_t* pszFormat, va_list args)
{
    return _vscwprintf(pszFormat, args);
}
void FormatBounded(char* pszBuffer, size_t nChars, const char* pszFormat, va_list args)
{
    _vsnprintf(pszBuffer, nChars, pszFormat, args);
}
void FormatBounded(wchar_t* pszBuffer, size_t nChars, const wchar_t* pszFormat, va_list args)
{
    _vsnwprintf(pszBuffer, nChars, pszFormat, args);
}

template <typename TChar>
std::basic_string<TChar> FormatRecordTextT(const TChar* pszFormat, va_list args)
{
    if (!IsFormatAcceptedT(pszFormat))
        return std::basic_string<TChar>(pszFormat);
    va_list argsCount;
    va_copy(argsCount, args);
    const int nCount = CountFormatted(pszFormat, argsCount);
    va_end(argsCount);
    if (nCount < 0)
        return std::basic_string<TChar>(pszFormat);
    // The unchecked, bounded form: the checked one would end the process
    // where the runtime disagrees with the check above. The text is formatted
    // straight into the string, one buffer per record; the bound leaves the
    // string's own terminator alone, so output the count did not foresee is
    // cut off, and the text ends at its first null character, as a C string.
    // A width or precision may ask for up to 2^31 characters, more than the
    // process can hold (a 32-bit host cannot even have such a string): a text
    // that cannot be had is no reason to end the host, and the record carries
    // its format as it stands, like a rejected one.
    try
    {
        std::basic_string<TChar> strText(static_cast<size_t>(nCount), TChar(0));
        FormatBounded(&strText[0], strText.size(), pszFormat, args);
        strText.resize(std::char_traits<TChar>::length(strText.c_str()));
        return strText;
    }
    catch (const std::exception&)
    {
        return std::basic_string<TChar>(pszFormat);
    }
}
}

bool IsFormatAccepted(const char* pszFormat)
{
    return IsFormatAcceptedT(pszFormat);
}

bool IsFormatAccepted(const wchar_t* pszFormat)
{
    return IsFormatAcceptedT(pszFormat);
}

std::string FormatRecordText(const char* pszFormat, va_list args)
{
    return FormatRecordTextT(pszFormat, args);
}

std::wstring FormatRecordText(const wchar_t* pszFormat, va_list args)
{
    return FormatRecordTextT(pszFormat, args);
}

std::wstring FormatRecordTextAsWide(const char* pszFormat, va_list args)
{
    // The wide text of a long message is twice its size again, which may be
    // more than the process can get even where the narrow one fitted.
    try
    {
        return WideFromAnsi(FormatRecordText(pszFormat, args).c_str());
    }
    catch (const std::exception&)
    {
        return WideFromAnsi(pszFormat);
    }
}

std::wstring WideFromAnsi(const char* pszText)
{
    const int nLength = MultiByteToWideChar(CP_ACP, 0, pszText, -1, NULL, 0);
    if (nLength <= 0)
        return std::wstring();
    // Converted straight into the string; the terminator lands on the
    // string's own.
    std::wstring strText(static_cast<size_t>(nLength) - 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, pszText, -1, &strText[0], nLength);
    strText.resize(wcslen(strText.c_str()));
    return strText;
}
}
