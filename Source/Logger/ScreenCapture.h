// The screen capture of a log-server record: the whole screen as a BMP file
// image, compressed with zlib.
#pragma once

#include <stddef.h>

namespace OstrelLog
{
// Where the capture takes its memory from: malloc, realloc and free, or a
// test's stand-ins that fail on purpose.
struct ScreenImageAllocator
{
    void* (*pfnAllocate)(size_t nSize);
    void* (*pfnReallocate)(void* pBlock, size_t nSize);
    void (*pfnFree)(void* pBlock);
};

// Captures the screen into a BMP file image (24 bits per pixel for any depth
// above 8, a colour table of 1 << depth entries at 8 bits or fewer), and
// compresses it with compress2 at level 1 into a buffer of the allocator's,
// which the caller frees with it. On any failure (no screen device context,
// a failed copy, an allocation or a compression that fails) the result is
// false, *ppImage NULL and *pnLength 0; every GDI object and buffer of the
// capture is released in every case.
bool CaptureScreenImage(const ScreenImageAllocator& allocator, char** ppImage, unsigned int* pnLength);
}
