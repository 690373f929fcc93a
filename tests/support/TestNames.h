// Test names made from the words that describe a case.
#pragma once

#include <cctype>
#include <string>

namespace testsupport
{
// "a connection lost while registered" -> "AConnectionLostWhileRegistered":
// the words as one identifier, as GoogleTest wants a parameter's name.
inline std::string IdentifierOf(const char* pszWords)
{
    std::string strName;
    bool bUpper = true;
    for (const char* p = pszWords; *p != '\0'; ++p)
    {
        const unsigned char ch = static_cast<unsigned char>(*p);
        if (!isalnum(ch))
        {
            bUpper = true;
            continue;
        }
        strName += bUpper ? static_cast<char>(toupper(ch)) : static_cast<char>(ch);
        bUpper = false;
    }
    return strName;
}
}
