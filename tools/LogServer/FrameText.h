// The text the stand-in writes for each frame it receives: the header, the
// item tree, and what stream-101 messages mean (a registration, a logger, a
// record with its screen image).
#pragma once

#include "HSMS/qHSMS.h"

#include <string>
#include <vector>

namespace standin
{
// One item as read through the session's cursor.
struct Item
{
    unsigned char chFormat = 0;
    unsigned int nCount = 0;            // children of a list, elements otherwise
    std::vector<Item> children;
    std::vector<unsigned char> bytes;   // Binary, Boolean, ASCII, JIS8, U1
    std::vector<unsigned int> values;   // U4
    std::wstring text;                  // 2-byte characters
};

// The items of a parsed message, from the first on; false when the cursor
// refuses an item.
bool ReadItems(qHSMS::CProtocolSession& session, int iMessageID, std::vector<Item>* pItems);

std::string Utf8(const std::wstring& strText);
// A text in double quotes, with \\, \" and control characters escaped.
std::string Quote(const std::string& strUtf8);
std::string Quote(const std::wstring& strText);
// The tree in a compact notation: L[2]{T"name" U4[15]{...}}.
std::string DescribeItems(const std::vector<Item>& items);

// A compressed screen image inflated to its BMP file, with the fields of
// its header.
struct Image
{
    bool bValid = false;
    std::vector<unsigned char> file;
    int nWidth = 0;
    int nHeight = 0;
    int nBitsPerPixel = 0;
};
Image InflateImage(const std::vector<unsigned char>& compressed);

// key=value text of what a stream-101 message means: empty when the body
// has not the shape the function calls for. pImage receives a record's
// screen image, if it carries one.
std::string DescribeRegistration(const std::vector<Item>& items);
std::string DescribeLoggerAdded(const std::vector<Item>& items);
std::string DescribeRecord(const std::vector<Item>& items, Image* pImage);
std::string DescribeFlags(const std::vector<Item>& items);
std::string DescribeNames(const std::vector<Item>& items);
}
