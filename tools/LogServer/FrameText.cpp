/*
 * Reads the items of a parsed message through the session's cursor into a tree of Item values,
 * then turns that tree into text. ReadItems walks the top-level items from cursor position 0, and
 * ReadItem recurses into lists, moving the cursor past each item it reads. DescribeItems renders
 * any tree in a compact notation. The Describe functions for registrations, loggers, records,
 * flags and names first check the exact shape they expect and return an empty string on any
 * mismatch. Texts go out as UTF-8 in double quotes, and a record's zlib-compressed screen image is
 * inflated to a BMP file whose header gives its size.
 */
#include "FrameText.h"

#include <stdio.h>
#include <string.h>

#include <zlib.h>

namespace standin
{
namespace
{
// Longer texts are cut in the item tree; the record's own fields are whole.
const size_t kTreeTextChars = 48;
// At most this many U4 or Boolean values appear in the tree; a longer array ends in " ...}".
const size_t kTreeValues = 16;

std::string Number(unsigned long long nValue)
{
    return std::to_string(nValue);
}

std::string Version(unsigned int nMS, unsigned int nLS)
{
    return Number(nMS >> 16) + "." + Number(nMS & 0xFFFF) + "." + Number(nLS >> 16) + "." + Number(nLS & 0xFFFF);
}

std::string Values(const std::vector<unsigned int>& values)
{
    std::string strText;
    // A comma precedes every value but the first, so {1,2,3} gives "1,2,3" and an empty vector
    // gives "".
    for (size_t i = 0; i < values.size(); ++i)
        strText += (i != 0 ? "," : "") + Number(values[i]);
    return strText;
}

bool IsList(const Item& item, size_t nCount)
{
    // children was sized from nCount by ReadItem, so this compares against the count the message
    // declared.
    return item.chFormat == qHSMS::FORMAT_LIST && item.children.size() == nCount;
}

bool IsU4(const Item& item, size_t nCount)
{
    return item.chFormat == qHSMS::FORMAT_U4 && item.values.size() == nCount;
}

bool IsText(const Item& item)
{
    return item.chFormat == qHSMS::FORMAT_TWO_BYTE_CHAR || item.chFormat == qHSMS::FORMAT_ASCII;
}

// A text item of either width, as wide text (ASCII in the ANSI code page).
std::wstring TextOf(const Item& item)
{
    // Two-byte items were read straight into text; only ASCII items are held as bytes and need
    // converting.
    if (item.chFormat == qHSMS::FORMAT_TWO_BYTE_CHAR)
        return item.text;
    std::wstring strWide;
    if (!item.bytes.empty())
    {
        // The first call passes no buffer and returns the needed length, which the second call
        // then fills; an empty item skips both calls and yields an empty string.
        const int nChars = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(item.bytes.data()),
                                               static_cast<int>(item.bytes.size()), NULL, 0);
        strWide.resize(static_cast<size_t>(nChars));
        MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(item.bytes.data()),
                            static_cast<int>(item.bytes.size()), &strWide[0], nChars);
    }
    return strWide;
}

// An entry L[2]{T name, U4[15]} as name":"values.
std::string Entry(const Item& entry)
{
    if (!IsList(entry, 2) || !IsText(entry.children[0]) || !IsU4(entry.children[1], 15))
        return std::string();
    return Quote(TextOf(entry.children[0])) + ":" + Values(entry.children[1].values);
}

std::string UtcTime(unsigned int nHigh, unsigned int nLow)
{
    // FILETIME takes the low half first; the value counts 100-ns intervals, and a value the
    // conversion rejects prints as "invalid".
    FILETIME time = {nLow, nHigh};
    SYSTEMTIME utc;
    if (!FileTimeToSystemTime(&time, &utc))
        return "invalid";
    char szText[40];
    // The longest possible output (a five-digit year) is 25 characters, well within the
    // 40-character buffer.
    sprintf(szText, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute,
            utc.wSecond, utc.wMilliseconds);
    return szText;
}

bool ReadItem(qHSMS::CProtocolSession& session, int iMessageID, Item* pItem, int nDepth)
{
    unsigned char chFormat = 0;
    // The depth bound stops recursion on lists nested more than 64 deep; top-level items start at
    // depth 0.
    if (nDepth > 64 || !session.GetItemFormat(iMessageID, &chFormat))
        return false;
    pItem->chFormat = chFormat;
    if (chFormat == qHSMS::FORMAT_LIST)
    {
        // After the count is read, NextItem moves the cursor onto the first child, and each
        // recursive call leaves the cursor past its own subtree.
        if (!session.GetListItemCount(iMessageID, &pItem->nCount) || !session.NextItem(iMessageID))
            return false;
        pItem->children.resize(pItem->nCount);
        for (Item& child : pItem->children)
            if (!ReadItem(session, iMessageID, &child, nDepth + 1))
                return false;
        return true;
    }
    if (!session.GetItemElementCount(iMessageID, &pItem->nCount))
        return false;
    const unsigned int nCount = pItem->nCount;
    bool bRead = true;
    switch (chFormat)
    {
    case qHSMS::FORMAT_TWO_BYTE_CHAR:
    {
        pItem->text.resize(nCount);
        unsigned short sEncoding = 0;
        // No buffer is passed for a zero-length item; the encoding is read but not kept.
        bRead = session.GetTwoByteCharItem(iMessageID, &sEncoding, nCount != 0 ? &pItem->text[0] : NULL, nCount);
        break;
    }
    case qHSMS::FORMAT_U4:
        pItem->values.resize(nCount);
        bRead = session.GetU4Item(iMessageID, pItem->values.data(), nCount);
        break;
    case qHSMS::FORMAT_BINARY:
        pItem->bytes.resize(nCount);
        bRead = session.GetBinaryItem(iMessageID, pItem->bytes.data(), nCount);
        break;
    case qHSMS::FORMAT_ASCII:
        pItem->bytes.resize(nCount);
        bRead = session.GetASCIIItem(iMessageID, reinterpret_cast<char*>(pItem->bytes.data()), nCount);
        break;
    case qHSMS::FORMAT_BOOLEAN:
    {
        // One spare element keeps the allocation non-empty when nCount is 0; the flags are kept as
        // bytes only if the read succeeded.
        bool* pFlags = new bool[nCount + 1];
        bRead = session.GetBooleanItem(iMessageID, pFlags, nCount);
        for (unsigned int i = 0; bRead && i < nCount; ++i)
            pItem->bytes.push_back(reinterpret_cast<const unsigned char*>(pFlags)[i]);
        delete[] pFlags;
        break;
    }
    default:
        // Other formats are shown by format and count only.
        break;
    }
    // A leaf read leaves the cursor on that item; NextItem moves past it, and a failure in either
    // step makes the whole read fail.
    return bRead && session.NextItem(iMessageID);
}

std::string DescribeItem(const Item& item)
{
    char szFormat[8];
    switch (item.chFormat)
    {
    case qHSMS::FORMAT_LIST:
    {
        // e.g. a list of an ASCII "x" and a U4 7 gives L[2]{A"x" U4[1]{7}}.
        std::string strText = "L[" + Number(item.children.size()) + "]{";
        for (size_t i = 0; i < item.children.size(); ++i)
            strText += (i != 0 ? " " : "") + DescribeItem(item.children[i]);
        return strText + "}";
    }
    case qHSMS::FORMAT_TWO_BYTE_CHAR:
    case qHSMS::FORMAT_ASCII:
    {
        std::wstring strText = TextOf(item);
        // The text is cut after 48 wide characters and the "..." goes after the closing quote, so
        // A"abc..." never appears, only A"abc"....
        const bool bCut = strText.size() > kTreeTextChars;
        if (bCut)
            strText.resize(kTreeTextChars);
        return std::string(item.chFormat == qHSMS::FORMAT_ASCII ? "A" : "T") + Quote(strText) + (bCut ? "..." : "");
    }
    case qHSMS::FORMAT_U4:
    {
        std::string strText = "U4[" + Number(item.values.size()) + "]{";
        for (size_t i = 0; i < item.values.size() && i < kTreeValues; ++i)
            strText += (i != 0 ? " " : "") + Number(item.values[i]);
        return strText + (item.values.size() > kTreeValues ? " ...}" : "}");
    }
    case qHSMS::FORMAT_BOOLEAN:
    {
        std::string strText = "BOOLEAN[" + Number(item.bytes.size()) + "]{";
        for (size_t i = 0; i < item.bytes.size() && i < kTreeValues; ++i)
            strText += std::string(i != 0 ? " " : "") + (item.bytes[i] ? "1" : "0");
        return strText + (item.bytes.size() > kTreeValues ? " ...}" : "}");
    }
    case qHSMS::FORMAT_BINARY:
        // Binary contents are never printed, only the declared byte count.
        return "B[" + Number(item.nCount) + "]";
    default:
        // Unhandled formats print as F followed by the format byte in two hex digits and the
        // element count.
        sprintf(szFormat, "%02X", item.chFormat);
        return std::string("F") + szFormat + "[" + Number(item.nCount) + "]";
    }
}
}

bool ReadItems(qHSMS::CProtocolSession& session, int iMessageID, std::vector<Item>* pItems)
{
    unsigned int nItems = 0;
    // The cursor is reset to the first item before walking, and the loop ends once the cursor's
    // position reaches the reported item count.
    if (!session.GetItemCount(iMessageID, &nItems) || !session.SetItemPosition(iMessageID, 0))
        return false;
    unsigned int nPosition = 0;
    while (session.GetItemPosition(iMessageID, &nPosition) && nPosition < nItems)
    {
        // The item is appended before it is read, so on failure the partly read item stays at the
        // end of pItems.
        pItems->push_back(Item());
        if (!ReadItem(session, iMessageID, &pItems->back(), 0))
            return false;
    }
    return true;
}

std::string Utf8(const std::wstring& strText)
{
    if (strText.empty())
        return std::string();
    // Same two-call pattern as TextOf: measure first, then convert into a buffer of exactly that
    // size.
    const int nBytes =
        WideCharToMultiByte(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), NULL, 0, NULL, NULL);
    std::string strUtf8(static_cast<size_t>(nBytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), &strUtf8[0], nBytes, NULL,
                        NULL);
    return strUtf8;
}

std::string Quote(const std::string& strUtf8)
{
    std::string strQuoted = "\"";
    // Bytes are taken as unsigned, so UTF-8 bytes of 0x80 and above pass through unchanged while
    // other controls become \xNN; e.g. byte 0x01 gives \x01.
    for (unsigned char ch : strUtf8)
    {
        if (ch == '\\' || ch == '"')
        {
            strQuoted += '\\';
            strQuoted += static_cast<char>(ch);
        }
        else if (ch == '\n')
            strQuoted += "\\n";
        else if (ch == '\r')
            strQuoted += "\\r";
        else if (ch == '\t')
            strQuoted += "\\t";
        else if (ch < 0x20 || ch == 0x7F)
        {
            char szEscape[8];
            sprintf(szEscape, "\\x%02X", ch);
            strQuoted += szEscape;
        }
        else
            strQuoted += static_cast<char>(ch);
    }
    return strQuoted + "\"";
}

std::string Quote(const std::wstring& strText)
{
    return Quote(Utf8(strText));
}

std::string DescribeItems(const std::vector<Item>& items)
{
    std::string strText;
    for (size_t i = 0; i < items.size(); ++i)
        strText += (i != 0 ? " " : "") + DescribeItem(items[i]);
    return strText.empty() ? "(no items)" : strText;
}

Image InflateImage(const std::vector<unsigned char>& compressed)
{
    Image image;
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    // Empty input or a failed init returns an Image with bValid false and no file.
    if (compressed.empty() || inflateInit(&stream) != Z_OK)
        return image;
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    int iResult = Z_OK;
    unsigned char buffer[65536];
    // Output is taken in 64 KiB chunks while inflate reports Z_OK; Z_STREAM_END ends the loop
    // normally, and any other result ends it and leaves the image invalid.
    while (iResult == Z_OK)
    {
        stream.next_out = buffer;
        stream.avail_out = sizeof(buffer);
        iResult = inflate(&stream, Z_NO_FLUSH);
        image.file.insert(image.file.end(), buffer, buffer + (sizeof(buffer) - stream.avail_out));
        // A stream that never ends stops here.
        if (image.file.size() > 0x10000000)
            break;
    }
    inflateEnd(&stream);
    // 54 bytes is the 14-byte file header plus the 40-byte info header that the fields are read
    // from, and "BM" is the BMP signature.
    if (iResult != Z_STREAM_END || image.file.size() < 54 || image.file[0] != 'B' || image.file[1] != 'M')
        return image;
    // Reads a little-endian 32-bit value; width sits at offset 18, height at 22 and the 16-bit bit
    // count at 28.
    auto read32 = [&](size_t nAt) {
        return static_cast<int>(image.file[nAt] | image.file[nAt + 1] << 8 | image.file[nAt + 2] << 16 |
                                static_cast<unsigned int>(image.file[nAt + 3]) << 24);
    };
    image.nWidth = read32(18);
    image.nHeight = read32(22);
    image.nBitsPerPixel = image.file[28] | image.file[29] << 8;
    image.bValid = true;
    return image;
}

std::string DescribeRegistration(const std::vector<Item>& items)
{
    // L[4]{U4[10], T module, T computer, L[n]{entries}}
    if (items.size() != 1 || !IsList(items[0], 4))
        return std::string();
    const Item& body = items[0];
    if (!IsU4(body.children[0], 10) || !IsText(body.children[1]) || !IsText(body.children[2]) ||
        body.children[3].chFormat != qHSMS::FORMAT_LIST)
        return std::string();
    // Ten values: four version pairs (most-significant, then least-significant) for library,
    // library product, exe and exe product, then debugger and pid.
    const std::vector<unsigned int>& v = body.children[0].values;
    std::string strText = "registration library=" + Version(v[0], v[1]) + " library_product=" + Version(v[2], v[3]) +
                          " exe=" + Version(v[4], v[5]) + " exe_product=" + Version(v[6], v[7]) +
                          " debugger=" + Number(v[8]) + " pid=" + Number(v[9]) +
                          " module=" + Quote(TextOf(body.children[1])) +
                          " computer=" + Quote(TextOf(body.children[2])) +
                          " entries=" + Number(body.children[3].children.size());
    // Entries of another shape still add "entry=" with nothing after it, because Entry returns an
    // empty string for them.
    for (const Item& entry : body.children[3].children)
        strText += " entry=" + Entry(entry);
    return strText;
}

std::string DescribeLoggerAdded(const std::vector<Item>& items)
{
    if (items.size() != 1 || !IsList(items[0], 1))
        return std::string();
    // The body is a one-element list holding a single entry; a malformed entry empties the whole
    // result.
    const std::string strEntry = Entry(items[0].children[0]);
    return strEntry.empty() ? std::string() : "logger_added entry=" + strEntry;
}

std::string DescribeRecord(const std::vector<Item>& items, Image* pImage)
{
    // L[3]{L[5]{U4[4], U4[7], T name, file, function},
    //      L[6]{U4 msgID, message, U4 data length, B data, U4 image length, B image},
    //      L[n]{L[3]{T, U4, T}}}
    if (items.size() != 1 || !IsList(items[0], 3))
        return std::string();
    const Item& first = items[0].children[0];
    const Item& second = items[0].children[1];
    const Item& stack = items[0].children[2];
    if (!IsList(first, 5) || !IsU4(first.children[0], 4) || !IsU4(first.children[1], 7) || !IsText(first.children[2]) ||
        !IsText(first.children[3]) || !IsText(first.children[4]) || !IsList(second, 6) ||
        !IsU4(second.children[0], 1) || !IsText(second.children[1]) || !IsU4(second.children[2], 1) ||
        second.children[3].chFormat != qHSMS::FORMAT_BINARY || !IsU4(second.children[4], 1) ||
        second.children[5].chFormat != qHSMS::FORMAT_BINARY || stack.chFormat != qHSMS::FORMAT_LIST)
        return std::string();
    const std::vector<unsigned int>& flags = first.children[0].values;
    const std::vector<unsigned int>& fixed = first.children[1].values;
    // The file time joins fixed[0] as the high half and fixed[1] as the low half; e.g. fixed[0]=1,
    // fixed[1]=2 gives 4294967298.
    const unsigned long long nFileTime = static_cast<unsigned long long>(fixed[0]) << 32 | fixed[1];
    std::string strText = "record logger=" + Quote(TextOf(first.children[2])) + " level=" + Number(fixed[2]) +
                          " time=" + UtcTime(fixed[0], fixed[1]) + " filetime=" + Number(nFileTime) +
                          " msgid=" + Number(second.children[0].values[0]) +
                          " message=" + Quote(TextOf(second.children[1])) +
                          " function=" + Quote(TextOf(first.children[4])) +
                          " file=" + Quote(TextOf(first.children[3])) + " line=" + Number(fixed[6]) +
                          " data=" + Number(second.children[2].values[0]) +
                          " image=" + Number(second.children[4].values[0]);
    // The image is inflated only when its bytes are present; otherwise *pImage is left as the
    // caller passed it.
    if (!second.children[5].bytes.empty())
    {
        *pImage = InflateImage(second.children[5].bytes);
        if (pImage->bValid)
            strText += " bmp=" + Number(static_cast<unsigned>(pImage->nWidth)) + "x" +
                       Number(static_cast<unsigned>(pImage->nHeight)) + "x" + Number(pImage->nBitsPerPixel);
        else
            strText += " bmp=invalid";
    }
    strText += " pid=" + Number(fixed[3]) + " thread=" + Number(fixed[4]) + " lasterror=" + Number(fixed[5]) +
               " debugger=" + Number(flags[0]) + " levels=" + Number(flags[1]) + " targets=" + Number(flags[2]) +
               " display=" + Number(flags[3]) + " stack=" + Number(stack.children.size());
    // stack= counts every child, but only L[3]{T, U4[1], T} children are printed as stackentry.
    for (const Item& entry : stack.children)
        if (IsList(entry, 3) && IsText(entry.children[0]) && IsU4(entry.children[1], 1) && IsText(entry.children[2]))
            strText += " stackentry=" + Quote(TextOf(entry.children[0])) + ":" + Number(entry.children[1].values[0]) + ":" +
                       Quote(TextOf(entry.children[2]));
    return strText;
}

std::string DescribeFlags(const std::vector<Item>& items)
{
    if (items.size() != 1 || items[0].chFormat != qHSMS::FORMAT_LIST)
        return std::string();
    std::string strText = "flags=";
    for (size_t i = 0; i < items[0].children.size(); ++i)
    {
        const Item& flag = items[0].children[i];
        // A child that is not a single Boolean empties the whole result; an empty list gives just
        // "flags=".
        if (flag.chFormat != qHSMS::FORMAT_BOOLEAN || flag.bytes.size() != 1)
            return std::string();
        strText += std::string(i != 0 ? "," : "") + (flag.bytes[0] ? "1" : "0");
    }
    return strText;
}

std::string DescribeNames(const std::vector<Item>& items)
{
    if (items.size() != 1 || items[0].chFormat != qHSMS::FORMAT_LIST)
        return std::string();
    std::string strText = "names=" + Number(items[0].children.size());
    for (const Item& name : items[0].children)
    {
        // One non-text child empties the whole result; an empty list gives "names=0".
        if (!IsText(name))
            return std::string();
        strText += " name=" + Quote(TextOf(name));
    }
    return strText;
}
}
