// What the hostile calls of HostileCalls.h pass that the tests look for in
// what the targets got, for tests that do not link the library themselves.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace hostile
{
const size_t kMegabyte = 1 << 20;
// The dump length that the text targets show at most in the bounded case.
const uint32_t kShownDumpBytes = 64;

// Markers that start the message of the records the tests look for.
const wchar_t kNullTextsMarker[] = L"null function and file";
const wchar_t kLongPathMarker[] = L"long path";
const wchar_t kNullDataMarker[] = L"null data";
const wchar_t kBoundedDumpMarker[] = L"bounded dump";
const wchar_t kUnacceptedFormat[] = L"%n is written as it stands";

// A source path of 4 KB: a drive, one long directory, a file name.
inline std::wstring LongPath()
{
    return L"C:\\" + std::wstring(4096 - 12, L'd') + L"\\name.cpp";
}

}
