#include "Logger/ScreenCapture.h"
#include "Logger/LoggerSession.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <zlib.h>

namespace OstrelLog
{
namespace
{
const size_t kFileHeaderSize = 14;
const size_t kInfoHeaderSize = 40;
const WORD kBitmapFileType = 0x4D42;  // "BM"
// Larger file images are not built: their size would not fit the header.
const unsigned long long kMaxImageFileSize = 0x7FFFFFFF;

// The bytes of one row padded to 4 bytes, times the rows.
unsigned long long PixelBytes(LONG nWidth, LONG nHeight, WORD nBitCount)
{
    const unsigned long long ullWidth = nWidth < 0 ? 0 : static_cast<unsigned long long>(nWidth);
    const unsigned long long ullHeight = nHeight < 0 ? static_cast<unsigned long long>(-static_cast<long long>(nHeight))
                                                     : static_cast<unsigned long long>(nHeight);
    return ((ullWidth * nBitCount + 31) / 32) * 4 * ullHeight;
}

void PutLittleEndian16(unsigned char* p, unsigned int nValue)
{
    p[0] = static_cast<unsigned char>(nValue);
    p[1] = static_cast<unsigned char>(nValue >> 8);
}

void PutLittleEndian32(unsigned char* p, unsigned int nValue)
{
    PutLittleEndian16(p, nValue & 0xFFFF);
    PutLittleEndian16(p + 2, nValue >> 16);
}

// The GDI objects of one capture, released in this order whatever happened.
struct CaptureObjects
{
    HDC hScreen = NULL;
    HDC hMemory = NULL;
    HBITMAP hBitmap = NULL;
    HGDIOBJ hPrevious = NULL;

    ~CaptureObjects()
    {
        // A bitmap still selected into a device context cannot be deleted.
        if (hPrevious != NULL)
            SelectObject(hMemory, hPrevious);
        if (hBitmap != NULL)
            DeleteObject(hBitmap);
        if (hMemory != NULL)
            DeleteDC(hMemory);
        if (hScreen != NULL)
            ReleaseDC(NULL, hScreen);
    }
};

// The uncompressed file image: 14 + 40 + colour table + pixels, in a buffer
// of the allocator's; NULL on failure.
unsigned char* BuildFileImage(const ScreenImageAllocator& allocator, size_t* pnSize)
{
    CaptureObjects objects;
    objects.hScreen = GetDC(NULL);
    if (objects.hScreen == NULL)
        return NULL;
    objects.hMemory = CreateCompatibleDC(objects.hScreen);
    if (objects.hMemory == NULL)
        return NULL;
    const int nWidth = GetDeviceCaps(objects.hScreen, HORZRES);
    const int nHeight = GetDeviceCaps(objects.hScreen, VERTRES);
    objects.hBitmap = CreateCompatibleBitmap(objects.hScreen, nWidth, nHeight);
    if (objects.hBitmap == NULL)
        return NULL;
    objects.hPrevious = SelectObject(objects.hMemory, objects.hBitmap);
    if (objects.hPrevious == NULL || objects.hPrevious == HGDI_ERROR)
    {
        objects.hPrevious = NULL;
        return NULL;
    }
    if (!BitBlt(objects.hMemory, 0, 0, nWidth, nHeight, objects.hScreen, 0, 0, SRCCOPY))
        return NULL;
    // The pixels are read from the bitmap once it is no longer selected.
    SelectObject(objects.hMemory, objects.hPrevious);
    objects.hPrevious = NULL;

    BITMAP bitmap;
    ZeroMemory(&bitmap, sizeof(bitmap));
    GetObject(objects.hBitmap, sizeof(bitmap), &bitmap);

    BITMAPINFOHEADER header;
    ZeroMemory(&header, sizeof(header));
    header.biSize = kInfoHeaderSize;
    header.biWidth = bitmap.bmWidth;
    header.biHeight = bitmap.bmHeight;
    header.biPlanes = 1;
    WORD nBitCount = static_cast<WORD>(bitmap.bmPlanes * bitmap.bmBitsPixel);
    if (nBitCount > 8)
        nBitCount = 24;
    header.biBitCount = nBitCount;
    header.biCompression = BI_RGB;
    const size_t nPaletteBytes = nBitCount == 24 ? 0 : (static_cast<size_t>(1) << nBitCount) * sizeof(RGBQUAD);

    const size_t nHeadersSize = kFileHeaderSize + kInfoHeaderSize + nPaletteBytes;
    unsigned char* pImage = static_cast<unsigned char*>(allocator.pfnAllocate(nHeadersSize));
    if (pImage == NULL)
        return NULL;
    memcpy(pImage + kFileHeaderSize, &header, sizeof(header));
    // Without a pixel buffer GetDIBits completes the header (the image size).
    GetDIBits(objects.hScreen, objects.hBitmap, 0, static_cast<UINT>(nHeight), NULL,
              reinterpret_cast<BITMAPINFO*>(pImage + kFileHeaderSize), DIB_RGB_COLORS);
    memcpy(&header, pImage + kFileHeaderSize, sizeof(header));

    // The pixel area must hold all rows GetDIBits writes, whatever image size
    // it reported.
    const unsigned long long ullRows = PixelBytes(header.biWidth, header.biHeight, header.biBitCount);
    unsigned long long ullPixels = header.biSizeImage;
    if (ullPixels < ullRows)
        ullPixels = ullRows;
    const unsigned long long ullTotal = nHeadersSize + ullPixels;
    if (header.biSize != kInfoHeaderSize || ullTotal > kMaxImageFileSize)
    {
        allocator.pfnFree(pImage);
        return NULL;
    }
    header.biSizeImage = static_cast<DWORD>(ullPixels);
    const size_t nTotal = static_cast<size_t>(ullTotal);
    unsigned char* pGrown = static_cast<unsigned char*>(allocator.pfnReallocate(pImage, nTotal));
    if (pGrown == NULL)
    {
        allocator.pfnFree(pImage);
        return NULL;
    }
    pImage = pGrown;
    memcpy(pImage + kFileHeaderSize, &header, sizeof(header));
    GetDIBits(objects.hScreen, objects.hBitmap, 0, static_cast<UINT>(nHeight), pImage + nHeadersSize,
              reinterpret_cast<BITMAPINFO*>(pImage + kFileHeaderSize), DIB_RGB_COLORS);

    PutLittleEndian16(pImage, kBitmapFileType);
    PutLittleEndian32(pImage + 2, static_cast<unsigned int>(nTotal));
    PutLittleEndian16(pImage + 6, 0);
    PutLittleEndian16(pImage + 8, 0);
    PutLittleEndian32(pImage + 10, static_cast<unsigned int>(nHeadersSize));
    *pnSize = nTotal;
    return pImage;
}
}

bool CaptureScreenImage(const ScreenImageAllocator& allocator, char** ppImage, unsigned int* pnLength)
{
    *ppImage = NULL;
    *pnLength = 0;
    size_t nFileSize = 0;
    unsigned char* pFileImage = BuildFileImage(allocator, &nFileSize);
    if (pFileImage == NULL)
        return false;

    // The compressed image gets as much room as the uncompressed one; should
    // it need more, compress2 fails and the record goes without an image.
    bool bCompressed = false;
    char* pCompressed = static_cast<char*>(allocator.pfnAllocate(nFileSize));
    uLongf nCompressedSize = static_cast<uLongf>(nFileSize);
    if (pCompressed != NULL)
    {
        bCompressed = compress2(reinterpret_cast<Bytef*>(pCompressed), &nCompressedSize, pFileImage,
                                static_cast<uLong>(nFileSize), 1) == Z_OK;
        if (!bCompressed)
            allocator.pfnFree(pCompressed);
    }
    allocator.pfnFree(pFileImage);
    if (!bCompressed)
        return false;
    *ppImage = pCompressed;
    *pnLength = static_cast<unsigned int>(nCompressedSize);
    return true;
}

bool CLoggerSession::CaptureScreen(char** ppImage, unsigned int* pnLength)
{
    const ScreenImageAllocator allocator = {&malloc, &realloc, &free};
    return CaptureScreenImage(allocator, ppImage, pnLength);
}
}
