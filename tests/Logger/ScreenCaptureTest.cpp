// The screen capture of a log-server record, on a real display: the file
// image that the compressed bytes hold, a capture whose allocations fail one
// after the other, and the image a record carries. Run under an X server
// (tests/Logger/run-with-display.sh), where the copy of the screen works.
#include "SessionOnPeer.h"
#include "StandInLog.h"

#include "Logger/ScreenCapture.h"

#include "support/ChildProcess.h"

#include <stdlib.h>

#include <zlib.h>

using namespace OstrelLog;
using namespace loggertest;

namespace
{
uint32_t LittleEndian32(const Bytes& bytes, size_t nAt)
{
    return static_cast<uint32_t>(bytes[nAt]) | static_cast<uint32_t>(bytes[nAt + 1]) << 8 |
           static_cast<uint32_t>(bytes[nAt + 2]) << 16 | static_cast<uint32_t>(bytes[nAt + 3]) << 24;
}

uint16_t LittleEndian16(const Bytes& bytes, size_t nAt)
{
    return static_cast<uint16_t>(bytes[nAt] | bytes[nAt + 1] << 8);
}

// The zlib stream back into the file image; empty when it does not inflate.
Bytes Inflate(const unsigned char* pData, size_t nLength)
{
    Bytes image(64 * 1024 * 1024);
    uLongf nImageLength = static_cast<uLongf>(image.size());
    if (uncompress(image.data(), &nImageLength, pData, static_cast<uLong>(nLength)) != Z_OK)
        return Bytes();
    image.resize(nImageLength);
    return image;
}

// Checks a BMP file image of the whole screen as the capture builds it on
// a display deeper than 8 bits.
void ExpectScreenImage(const Bytes& image)
{
    ASSERT_GE(image.size(), 54u);
    HDC hScreen = GetDC(NULL);
    const int nWidth = GetDeviceCaps(hScreen, HORZRES);
    const int nHeight = GetDeviceCaps(hScreen, VERTRES);
    const int nDepth = GetDeviceCaps(hScreen, BITSPIXEL);
    ReleaseDC(NULL, hScreen);
    ASSERT_GT(nDepth, 8);

    EXPECT_EQ(image[0], 'B');
    EXPECT_EQ(image[1], 'M');
    EXPECT_EQ(LittleEndian32(image, 2), image.size());
    EXPECT_EQ(LittleEndian16(image, 6), 0);
    EXPECT_EQ(LittleEndian16(image, 8), 0);
    EXPECT_EQ(LittleEndian32(image, 10), 54u);
    EXPECT_EQ(LittleEndian32(image, 14), 40u);
    EXPECT_EQ(static_cast<int>(LittleEndian32(image, 18)), nWidth);
    EXPECT_EQ(static_cast<int>(LittleEndian32(image, 22)), nHeight);
    EXPECT_EQ(LittleEndian16(image, 26), 1);
    EXPECT_EQ(LittleEndian16(image, 28), 24);
    EXPECT_EQ(LittleEndian32(image, 30), 0u);
    const uint32_t nRows = ((static_cast<uint32_t>(nWidth) * 24 + 31) / 32) * 4 * static_cast<uint32_t>(nHeight);
    EXPECT_EQ(LittleEndian32(image, 34), nRows);
    EXPECT_EQ(image.size(), 54u + nRows);
}

TEST(ScreenCapture, CompressedImageInflatesToABitmapFileOfTheWholeScreen)
{
    // Something to see: a window with a known colour.
    HWND hWnd = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"capture", WS_POPUP | WS_VISIBLE, 10, 20, 200, 100, NULL,
                                NULL, GetModuleHandleW(NULL), NULL);
    ASSERT_NE(hWnd, static_cast<HWND>(NULL));
    UpdateWindow(hWnd);

    CLoggerSession session;
    char* pImage = NULL;
    unsigned int nLength = 0;
    ASSERT_TRUE(session.CaptureScreen(&pImage, &nLength));
    ASSERT_NE(pImage, static_cast<char*>(NULL));
    const Bytes image = Inflate(reinterpret_cast<unsigned char*>(pImage), nLength);
    delete[] pImage;
    DestroyWindow(hWnd);
    ExpectScreenImage(image);
}

// An allocator that fails its n-th request and counts what is still held.
struct FailingAllocator
{
    static int s_nFailAt;
    static int s_nRequests;
    static int s_nHeld;

    static void* Allocate(size_t nSize)
    {
        if (++s_nRequests == s_nFailAt)
            return NULL;
        ++s_nHeld;
        return new (std::nothrow) char[nSize];
    }
    static void Free(void* pBlock)
    {
        if (pBlock != NULL)
            --s_nHeld;
        delete[] static_cast<char*>(pBlock);
    }
};
int FailingAllocator::s_nFailAt = 0;
int FailingAllocator::s_nRequests = 0;
int FailingAllocator::s_nHeld = 0;

// Every request of the capture goes to its allocator, zlib's among them: a
// capture that fails nothing makes the file image, the compressed image and
// the compression's own buffers; each request that fails leaves no image
// and holds nothing.
TEST(ScreenCapture, EachFailedAllocationGivesNoImageAndHoldsNothing)
{
    const ScreenImageAllocator allocator = {&FailingAllocator::Allocate, &FailingAllocator::Free};
    FailingAllocator::s_nFailAt = 0;
    FailingAllocator::s_nRequests = 0;
    FailingAllocator::s_nHeld = 0;
    char* pImage = NULL;
    unsigned int nLength = 0;
    ASSERT_TRUE(CaptureScreenImage(allocator, &pImage, &nLength));
    const int nRequests = FailingAllocator::s_nRequests;
    EXPECT_GT(nRequests, 2);
    EXPECT_EQ(FailingAllocator::s_nHeld, 1);
    ExpectScreenImage(Inflate(reinterpret_cast<unsigned char*>(pImage), nLength));
    FailingAllocator::Free(pImage);

    for (int nFailAt = 1; nFailAt <= nRequests; ++nFailAt)
    {
        SCOPED_TRACE("request " + std::to_string(nFailAt) + " fails");
        FailingAllocator::s_nFailAt = nFailAt;
        FailingAllocator::s_nRequests = 0;
        FailingAllocator::s_nHeld = 0;
        pImage = reinterpret_cast<char*>(1);
        nLength = 7;
        EXPECT_FALSE(CaptureScreenImage(allocator, &pImage, &nLength));
        EXPECT_EQ(pImage, static_cast<char*>(NULL));
        EXPECT_EQ(nLength, 0u);
        EXPECT_EQ(FailingAllocator::s_nHeld, 0);
    }
}

class ScreenRecord : public SessionOnPeer
{
};

TEST_F(ScreenRecord, RecordAskingForTheScreenCarriesTheCompressedImage)
{
    m_peer.SetHandler(ServerPeer::AnswerRegistration());
    Build();
    ASSERT_TRUE(Session()->registered);
    LoggerEnableState state;
    state.loggerName = L"Screen";
    state.loggingTarget = LOGGING_TARGET_SERVER;
    Session()->OutputLogW(&state, LOG_LEVEL_INFO, L"s.cpp", L"Shot", 1, "ab", 2, true, 9, L"with the screen", NULL);
    // Without the server target nothing is captured or sent.
    state.loggingTarget = 0;
    Session()->OutputLogW(&state, LOG_LEVEL_INFO, L"s.cpp", L"Shot", 2, NULL, 0, true, 10, L"local only", NULL);
    state.loggingTarget = LOGGING_TARGET_SERVER;
    Session()->OutputLogW(&state, LOG_LEVEL_INFO, L"s.cpp", L"Shot", 3, NULL, 0, false, 11, L"no screen", NULL);
    ASSERT_TRUE(m_peer.WaitForFrames(101, 103, 2, 60000));
    const std::vector<ServerPeer::Received> vecRecords = m_peer.FramesOf(101, 103);
    ASSERT_EQ(vecRecords.size(), 2u);

    const Node groupWithScreen = vecRecords[0].message.body.children[1];
    ASSERT_TRUE(groupWithScreen.Is(SECS_LIST, 6)) << Describe(groupWithScreen);
    const uint32_t nImageLength = groupWithScreen.children[4].U4()[0];
    const Bytes compressed = groupWithScreen.children[5].data;
    ASSERT_EQ(compressed.size(), nImageLength);
    ASSERT_GT(nImageLength, 0u);
    ExpectScreenImage(Inflate(compressed.data(), compressed.size()));
    EXPECT_EQ(groupWithScreen.children[1].Text(), L"with the screen");

    const Node groupWithout = vecRecords[1].message.body.children[1];
    EXPECT_EQ(groupWithout.children[1].Text(), L"no screen");
    EXPECT_EQ(groupWithout.children[4].U4()[0], 0u);
    EXPECT_TRUE(groupWithout.children[5].data.empty());
}

// End to end: a host's record with the screen, as the stand-in saves it.
TEST(ScreenOnTheStandIn, RecordImageIsSavedAsTheBitmapOfTheScreen)
{
    StandIn standIn;
    ASSERT_TRUE(standIn.Start(L"--no-discovery"));
    RunningChild host;
    ASSERT_TRUE(host.Start(L"\"" + testsupport::ProgramPath(L"server_host") + L"\" screen 127.0.0.2 " +
                           std::to_wstring(standIn.Port()) + L" 10 " +
                           std::wstring(host.ExitEventName().begin(), host.ExitEventName().end())));
    ASSERT_TRUE(standIn.WaitForLines("record", 2, 120000)) << standIn.Text();
    ASSERT_TRUE(host.Finish());
    const std::vector<StandInLine> records = standIn.LinesWith("record");
    ASSERT_GE(records.size(), 2u) << standIn.Text();
    EXPECT_EQ(records[0].Field("message"), "with the screen");
    EXPECT_NE(records[0].Field("image"), "0");
    EXPECT_EQ(records[0].Field("bmp"), "1280x1024x24");
    const std::string strSaved = records[0].Field("saved");
    ASSERT_FALSE(strSaved.empty()) << records[0].strText;
    HANDLE hFile = CreateFileA(strSaved.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
    Bytes image(GetFileSize(hFile, NULL));
    DWORD dwRead = 0;
    ReadFile(hFile, image.data(), static_cast<DWORD>(image.size()), &dwRead, NULL);
    CloseHandle(hFile);
    ExpectScreenImage(image);
    EXPECT_EQ(records[1].Field("message"), "without the screen");
    EXPECT_EQ(records[1].Field("image"), "0");
    EXPECT_EQ(records[1].Field("bmp"), "");
}

// A screen record's memory comes from the library's own heap, not from the C
// runtime's: a host whose writer ExitProcess ends in the middle of a capture
// must leave no runtime heap lock behind for the runtime's exit to wait for.
// Here the host's main thread holds the runtime's heap locked while a thread
// writes screen records, then plain ones: the capture needs none of it, and
// each record carries its image. (The process heap stays free: the system's
// own drawing code allocates from it.) Only on a display does the capture
// get as far as its allocations: without one, the copy of the screen fails
// first.
TEST(ScreenOnTheStandIn, ScreenRecordsAreWrittenWhileTheRuntimeHeapIsLocked)
{
    StandIn standIn;
    ASSERT_TRUE(standIn.Start(L"--no-discovery"));
    RunningChild host;
    ASSERT_TRUE(host.Start(L"\"" + testsupport::ProgramPath(L"server_host") + L"\" heaplocked 127.0.0.2 " +
                           std::to_wstring(standIn.Port()) + L" 10 " +
                           std::wstring(host.ExitEventName().begin(), host.ExitEventName().end()) + L" screen"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("written").empty() || host.WaitForExit(0); }, 180000))
        << host.Output();
    EXPECT_EQ(host.Value("registered"), "1") << host.Output();
    EXPECT_EQ(host.Value("heaps"), "distinct") << host.Output();
    EXPECT_EQ(host.Value("locked"), "1,0") << host.Output();
    EXPECT_EQ(host.Value("written"), "1") << host.Output();
    ASSERT_TRUE(standIn.WaitForLines("record", 105, 120000)) << standIn.Text();
    ASSERT_TRUE(host.Finish()) << host.Output();
    EXPECT_EQ(host.ExitCode(), 0u) << host.Output();
    size_t nScreenRecords = 0;
    for (const StandInLine& record : standIn.LinesWith("record"))
    {
        if (record.Field("message").find("locked heaps, screen") != 0)
            continue;
        ++nScreenRecords;
        EXPECT_NE(record.Field("image"), "0") << record.strText;
        EXPECT_EQ(record.Field("bmp"), "1280x1024x24") << record.strText;
    }
    EXPECT_EQ(nScreenRecords, 5u);
}
}
