// The screen capture of a log-server record: the whole screen as a BMP file
// image, compressed with zlib.
#pragma once

#include <stddef.h>

namespace OstrelLog
{
// Where the capture takes all its memory from, zlib's included: the
// library's allocator (operator new and delete, which in the DLL are its own
// heap), or a test's stand-ins that fail on purpose. Allocate gives NULL
// when it cannot; it never throws.
struct ScreenImageAllocator
{
    void* (*pfnAllocate)(size_t nSize);
    void (*pfnFree)(void* pBlock);
};

// The library's allocator: new (std::nothrow) char[] and delete[].
const ScreenImageAllocator& LibraryImageAllocator();

// Captures the screen into a BMP file image (24 bits per pixel for any depth
// above 8, a colour table of 1 << depth entries at 8 bits or fewer), and
// compresses it at level 1 into a zlib stream, in a buffer of the
// allocator's, which the caller frees with it. On any failure (no screen
// device context, a failed copy, an allocation or a compression that fails,
// a compressed image larger than the uncompressed one) the result is false,
// *ppImage NULL and *pnLength 0; every GDI object and buffer of the capture
// is released in every case.
bool CaptureScreenImage(const ScreenImageAllocator& allocator, char** ppImage, unsigned int* pnLength);
}
