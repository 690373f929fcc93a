#include "Logger/ScreenCapture.h"
#include "Logger/LoggerSession.h"

#include <windows.h>

#include <string.h>

#include <new>

#include <zlib.h>

namespace OstrelLog
{
namespace
{
const size_t kFileHeaderSize = 14;
const size_t kInfoHeaderSize = 40;
const WORD kBitmapFileType = 0x4D42;  // "BM"
// The largest colour table: 8 bits per pixel.
const size_t kMaxPaletteEntries = 256;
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

// The uncompressed file image: 14 + 40 + colour table + pixels, in one
// buffer of the allocator's; NULL on failure.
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

    // The header and colour table are worked out on the stack (at most 256
    // entries), so that the image is allocated once, at its final size.
    union
    {
        BITMAPINFOHEADER header;
        unsigned char abBytes[kInfoHeaderSize + kMaxPaletteEntries * sizeof(RGBQUAD)];
    } info;
    ZeroMemory(&info, sizeof(info));
    BITMAPINFOHEADER& header = info.header;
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
    const size_t nInfoBytes = kInfoHeaderSize + nPaletteBytes;

    // Without a pixel buffer GetDIBits completes the header (the image size).
    GetDIBits(objects.hScreen, objects.hBitmap, 0, static_cast<UINT>(nHeight), NULL,
              reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);

    // The pixel area must hold all rows GetDIBits writes, whatever image size
    // it reported.
    const unsigned long long ullRows = PixelBytes(header.biWidth, header.biHeight, header.biBitCount);
    unsigned long long ullPixels = header.biSizeImage;
    if (ullPixels < ullRows)
        ullPixels = ullRows;
    const size_t nHeadersSize = kFileHeaderSize + nInfoBytes;
    const unsigned long long ullTotal = nHeadersSize + ullPixels;
    if (header.biSize != kInfoHeaderSize || ullTotal > kMaxImageFileSize)
        return NULL;
    header.biSizeImage = static_cast<DWORD>(ullPixels);
    const size_t nTotal = static_cast<size_t>(ullTotal);
    unsigned char* pImage = static_cast<unsigned char*>(allocator.pfnAllocate(nTotal));
    if (pImage == NULL)
        return NULL;
    memcpy(pImage + kFileHeaderSize, &info, nInfoBytes);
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

// zlib's memory comes from the capture's allocator too.
voidpf AllocateForZlib(voidpf pOpaque, uInt nItems, uInt nSize)
{
    if (nSize != 0 && nItems > static_cast<size_t>(-1) / nSize)
        return Z_NULL;
    return static_cast<const ScreenImageAllocator*>(pOpaque)->pfnAllocate(static_cast<size_t>(nItems) * nSize);
}

void FreeForZlib(voidpf pOpaque, voidpf pBlock)
{
    static_cast<const ScreenImageAllocator*>(pOpaque)->pfnFree(pBlock);
}

// The zlib stream of the image at level 1 into pOut, which has nOutSize
// bytes; what compress2 makes, with the stream's memory from the allocator.
// False when it does not fit or the stream cannot be set up.
bool Deflate(const ScreenImageAllocator& allocator, const unsigned char* pIn, size_t nInSize, char* pOut,
             size_t nOutSize, size_t* pnCompressed)
{
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    stream.zalloc = &AllocateForZlib;
    stream.zfree = &FreeForZlib;
    stream.opaque = const_cast<ScreenImageAllocator*>(&allocator);
    // deflateInit frees what it has allocated when it fails.
    if (deflateInit(&stream, 1) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef*>(pIn);
    stream.avail_in = static_cast<uInt>(nInSize);
    stream.next_out = reinterpret_cast<Bytef*>(pOut);
    stream.avail_out = static_cast<uInt>(nOutSize);
    const bool bFinished = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    *pnCompressed = stream.total_out;
    deflateEnd(&stream);
    return bFinished;
}

void* AllocateWithNew(size_t nSize)
{
    return new (std::nothrow) char[nSize];
}

void FreeWithDelete(void* pBlock)
{
    delete[] static_cast<char*>(pBlock);
}
}

const ScreenImageAllocator& LibraryImageAllocator()
{
    static const ScreenImageAllocator s_allocator = {&AllocateWithNew, &FreeWithDelete};
    return s_allocator;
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
    // it need more, the compression fails and the record goes without an
    // image.
    size_t nCompressedSize = 0;
    char* pCompressed = static_cast<char*>(allocator.pfnAllocate(nFileSize));
    const bool bCompressed =
        pCompressed != NULL && Deflate(allocator, pFileImage, nFileSize, pCompressed, nFileSize, &nCompressedSize);
    allocator.pfnFree(pFileImage);
    if (!bCompressed)
    {
        allocator.pfnFree(pCompressed);
        return false;
    }
    *ppImage = pCompressed;
    *pnLength = static_cast<unsigned int>(nCompressedSize);
    return true;
}

bool CLoggerSession::CaptureScreen(char** ppImage, unsigned int* pnLength)
{
    // Not the C runtime's heap: a writer's thread that ExitProcess ends
    // while it captures must leave no lock of that heap behind, which the
    // runtime's own exit would wait for.
    return CaptureScreenImage(LibraryImageAllocator(), ppImage, pnLength);
}
}
