// A drill for the logger session's side of the log-server connection: a
// registered session takes a long run of frames from the server side, each
// one a valid stream-101, other-stream or control frame mutated by a seeded
// generator (bits flipped, header bytes replaced, bodies cut or lengthened,
// bytes inserted or removed, item format and length bytes spoiled), and
// frames whose length field itself is wrong. Every frame must be refused or
// handled: the session answers a question after each batch, reports the
// documented code for a frame length it cannot take, stays connected and
// registered, and its registry still answers and takes settings correctly
// at the end. Every frame the session sends back must be well formed.
//
// OSTREL_FRAME_DRILL_FRAMES sets the number of frames and
// OSTREL_FRAME_DRILL_SEED the seed; a failure prints the seed, and the same
// seed replays the same frames.
#include "SessionOnPeer.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <sstream>

using namespace OstrelLog;
using namespace loggertest;

namespace
{
// In the suite the drill runs for seconds, beside every other test;
// scripts/drills runs it at 10^5 frames on x64 and 10^4 on the emulated x86,
// which is far slower.
#if defined(_WIN64)
const uint32_t kDefaultFrameCount = 10000;
#else
const uint32_t kDefaultFrameCount = 2000;
#endif
// Frames sent together before the session is asked a question.
const uint32_t kBatchFrames = 64;
// How long a batch's closing question may wait for its answer: only a guard
// against a hang. The session's 8 KB receive buffer lets a batch close the
// loopback window, and the peer then learns of the reopened window only from
// its own window probes, whose interval doubles while the window stays shut;
// on a loaded machine an answer can take many seconds.
const DWORD kAnswerWaitMilliseconds = 180000;
// The system bytes of the questions that close each batch: a range of their
// own, which the generated frames avoid.
const uint32_t kSyncSystemBytes = 0x5E700000;

uint32_t EnvironmentNumber(const char* pszName, uint32_t nDefault)
{
    const char* pszValue = getenv(pszName);
    if (pszValue == NULL || *pszValue == '\0')
        return nDefault;
    return static_cast<uint32_t>(strtoul(pszValue, NULL, 0));
}

void SetLengthField(Bytes* pFrame, uint32_t nLength)
{
    (*pFrame)[0] = static_cast<unsigned char>(nLength >> 24);
    (*pFrame)[1] = static_cast<unsigned char>(nLength >> 16);
    (*pFrame)[2] = static_cast<unsigned char>(nLength >> 8);
    (*pFrame)[3] = static_cast<unsigned char>(nLength);
}

// Format codes on the wire, the sixteen that exist and then a few that do
// not.
const unsigned char kFormats[] = {0x00, 0x20, 0x24, 0x40, 0x44, 0x48, 0x60, 0x64, 0x68,
                                  0x70, 0x80, 0x88, 0x90, 0xA0, 0xA4, 0xA8, 0xB0, 0xFC, 0x4C, 0x14};

class FrameGenerator
{
public:
    explicit FrameGenerator(uint32_t nSeed) : m_rng(nSeed) {}

    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(m_rng() % n); }
    bool Chance(uint32_t nPercent) { return Below(100) < nPercent; }
    unsigned char Byte() { return static_cast<unsigned char>(m_rng()); }

    // A valid frame of one of the kinds a server could send, length field
    // included.
    Bytes ValidFrame()
    {
        const bool bWaitBit = Chance(50);
        switch (Below(13))
        {
        case 0:
            return MakeFrame(101, 51, bWaitBit, SystemBytes(), Entries());
        case 1:
            return MakeFrame(101, 55, bWaitBit, SystemBytes(), Entries());
        case 2:
            return MakeFrame(101, 53, bWaitBit, SystemBytes(), Names());
        case 3:
            return MakeFrame(101, 61, bWaitBit, SystemBytes(), Names());
        case 4:
            return MakeFrame(101, 59, bWaitBit, SystemBytes(), item::List({}));
        case 5:
            return MakeFrame(101, 2, false, SystemBytes(),
                             item::List({item::List({item::U4({1, 0, 1, 0})}), Entries()}));
        case 6:
            return ControlFrame();
        case 7:
            // Another stream, or a stream-101 function the library does not
            // take, with an assorted body or none.
            return MakeFrame(Chance(50) ? 101 : Below(128), Below(256), bWaitBit, SystemBytes(),
                             Chance(20) ? Bytes() : AnyItem(3));
        case 8:
            return MakeFrame(101, Chance(50) ? 101 : 103, bWaitBit, SystemBytes(), AnyItem(4));
        case 9:
        {
            // A list nested deep, now and then very deep.
            const uint32_t nDepth = Chance(2) ? 20000 + Below(10000) : 1 + Below(200);
            Bytes body;
            for (uint32_t i = 0; i < nDepth; ++i)
            {
                body.push_back(0x01);
                body.push_back(1);
            }
            Bytes leaf = item::Text(L"Live");
            body.insert(body.end(), leaf.begin(), leaf.end());
            return MakeFrame(101, 53 + 2 * Below(5), bWaitBit, SystemBytes(), body);
        }
        case 11:
        {
            // Many empty items in a List, or one large F8 item: shapes whose
            // parse, check and trace may cost far more than their bytes.
            Bytes body;
            if (Chance(50))
            {
                const uint32_t nItems = 1000 + Below(5000);
                static const unsigned char kEmpty[] = {0xA5, 0x01, 0x41, 0x21};
                const unsigned char chFormatByte = kEmpty[Below(sizeof(kEmpty))];
                body = item::Header(SECS_LIST, nItems);
                for (uint32_t i = 0; i < nItems; ++i)
                {
                    body.push_back(chFormatByte);
                    body.push_back(0);
                }
            }
            else
            {
                const uint32_t nValues = Chance(10) ? 10000 + Below(10000) : 100 + Below(1000);
                body = item::Header(0x80, 8 * static_cast<size_t>(nValues));
                for (uint32_t i = 0; i < 8 * nValues; ++i)
                    body.push_back(Byte());
            }
            return MakeFrame(101, 51 + 2 * Below(6), bWaitBit, SystemBytes(), body);
        }
        case 10:
        {
            // A long name.
            const size_t nChars = Chance(5) ? 30000 + Below(40000) : 100 + Below(2000);
            return MakeFrame(101, Chance(50) ? 53 : 55, bWaitBit, SystemBytes(),
                             item::List({item::Entry(std::wstring(nChars, L'n'), Values())}));
        }
        default:
            return MakeFrame(101, 51 + 2 * Below(6), bWaitBit, SystemBytes(), AnyItem(3));
        }
    }

    // One to four of the mutations, with the length field made to count the
    // bytes again, so that the frame boundaries stay where they are.
    void Mutate(Bytes* pFrame)
    {
        Bytes& frame = *pFrame;
        const uint32_t nMutations = 1 + Below(4);
        for (uint32_t m = 0; m < nMutations; ++m)
        {
            const size_t nSize = frame.size();
            switch (Below(9))
            {
            case 0:
                // A bit flipped anywhere after the length field.
                frame[4 + Below(static_cast<uint32_t>(nSize - 4))] ^= static_cast<unsigned char>(1u << Below(8));
                break;
            case 1:
                // A header byte replaced.
                frame[4 + Below(10)] = Byte();
                break;
            case 2:
                // The body cut short.
                if (nSize > 14)
                    frame.resize(14 + Below(static_cast<uint32_t>(nSize - 14)));
                break;
            case 3:
            {
                // Bytes added at the end.
                const uint32_t nExtra = 1 + Below(Chance(10) ? 3000 : 40);
                for (uint32_t i = 0; i < nExtra; ++i)
                    frame.push_back(Byte());
                break;
            }
            case 4:
                // An item's format byte replaced by another format (or none)
                // with 0 to 3 length bytes.
                if (nSize > 14)
                    frame[14 + Below(static_cast<uint32_t>(nSize - 14))] =
                        static_cast<unsigned char>(kFormats[Below(sizeof(kFormats))] | Below(4));
                break;
            case 5:
                // A count of length bytes or a length byte spoiled.
                if (nSize > 14)
                {
                    unsigned char& ch = frame[14 + Below(static_cast<uint32_t>(nSize - 14))];
                    ch = Chance(50) ? static_cast<unsigned char>((ch & 0xFC) | Below(4)) : Byte();
                }
                break;
            case 6:
            {
                // Random bytes inserted in the body.
                const size_t nAt = 14 + Below(static_cast<uint32_t>(nSize - 13));
                Bytes inserted(1 + Below(16));
                for (unsigned char& ch : inserted)
                    ch = Byte();
                frame.insert(frame.begin() + nAt, inserted.begin(), inserted.end());
                break;
            }
            case 7:
                // A span of the body removed.
                if (nSize > 15)
                {
                    const size_t nAt = 14 + Below(static_cast<uint32_t>(nSize - 14));
                    const size_t nCount = 1 + Below(static_cast<uint32_t>(nSize - nAt));
                    frame.erase(frame.begin() + nAt, frame.begin() + nAt + nCount);
                }
                break;
            default:
                // The whole body replaced by random bytes.
                frame.resize(14 + Below(64));
                for (size_t i = 14; i < frame.size(); ++i)
                    frame[i] = Byte();
                break;
            }
        }
        SetLengthField(&frame, static_cast<uint32_t>(frame.size() - 4));
        // The questions that close the batches keep their system bytes to
        // themselves.
        const uint32_t nSystemBytes = static_cast<uint32_t>(frame[10]) << 24 | static_cast<uint32_t>(frame[11]) << 16;
        if ((nSystemBytes & 0xFFF00000) == kSyncSystemBytes)
            frame[10] ^= 0x80;
    }

    // The first bytes of a frame whose length field is below 10 or above
    // 0x10000000, and a little of what follows.
    Bytes BadLengthFrame()
    {
        Bytes frame = ValidFrame();
        frame.resize(std::min<size_t>(frame.size(), 14 + Below(40)));
        uint32_t nLength = 0;
        switch (Below(4))
        {
        case 0:
            nLength = Below(10);
            break;
        case 1:
            nLength = 0x10000001;
            break;
        case 2:
            nLength = 0x10000001 + Below(0x70000000);
            break;
        default:
            nLength = 0xFFFFFFFF - Below(16);
            break;
        }
        SetLengthField(&frame, nLength);
        return frame;
    }

    // A frame that announces more than is sent; nothing follows it until
    // the session has given it up. Now and then it announces the largest
    // length a frame may have.
    Bytes IncompleteFrame()
    {
        Bytes frame = ValidFrame();
        const uint32_t nAnnounced =
            Chance(20) ? 0x10000000 : static_cast<uint32_t>(frame.size() - 4) + 1 + Below(5000);
        SetLengthField(&frame, nAnnounced);
        if (frame.size() > 14 && Chance(50))
            frame.resize(14 + Below(static_cast<uint32_t>(frame.size() - 14)));
        return frame;
    }

private:
    uint32_t SystemBytes()
    {
        const uint32_t n = static_cast<uint32_t>(m_rng());
        return (n & 0xFFF00000) == kSyncSystemBytes ? n ^ 0x80000000 : n;
    }

    std::wstring Name()
    {
        static const wchar_t* const apszNames[] = {L"Live", L"Motion", L"Vision", L"", L"live", L"Drill"};
        if (Chance(70))
            return apszNames[Below(sizeof(apszNames) / sizeof(apszNames[0]))];
        // Any code units, a NUL or a lone surrogate among them.
        std::wstring strName(Below(24), L'\0');
        for (wchar_t& ch : strName)
            ch = static_cast<wchar_t>(Chance(80) ? L'a' + Below(26) : Below(0x10000));
        return strName;
    }

    std::vector<uint32_t> Values()
    {
        std::vector<uint32_t> values(15);
        for (uint32_t& value : values)
            value = static_cast<uint32_t>(m_rng());
        return values;
    }

    Bytes Entries()
    {
        std::vector<Bytes> entries(Below(4));
        for (Bytes& entry : entries)
            entry = item::Entry(Name(), Values());
        return item::List(entries);
    }

    Bytes Names()
    {
        std::vector<Bytes> names(Below(5));
        for (Bytes& name : names)
            name = item::Text(Name());
        return item::List(names);
    }

    // An item of any format with a length that suits it; lists hold up to
    // three children down to the given depth.
    Bytes AnyItem(uint32_t nDepth)
    {
        const unsigned char chFormat = kFormats[Below(17)];
        if (chFormat == SECS_LIST)
        {
            std::vector<Bytes> children(nDepth == 0 ? 0 : Below(4));
            for (Bytes& child : children)
                child = AnyItem(nDepth - 1);
            return item::List(children);
        }
        uint32_t nElementSize = 1;
        if (chFormat == 0x68 || chFormat == 0xA8)
            nElementSize = 2;
        else if (chFormat == 0x70 || chFormat == 0x90 || chFormat == 0xB0)
            nElementSize = 4;
        else if (chFormat == 0x60 || chFormat == 0x80 || chFormat == 0xA0)
            nElementSize = 8;
        uint32_t nLength = Below(6) * nElementSize;
        if (chFormat == SECS_TWO_BYTE_CHAR)
            nLength = 2 + 2 * Below(6);
        Bytes bytes = item::Header(chFormat, nLength);
        for (uint32_t i = 0; i < nLength; ++i)
            bytes.push_back(Byte());
        return bytes;
    }

    Bytes ControlFrame()
    {
        // SType 1 to 9 with the header each asks for (and now and then
        // not), no body.
        const unsigned char chSType = static_cast<unsigned char>(1 + Below(9));
        const bool bLinktest = chSType == 5 || chSType == 6;
        Bytes frame = MakeFrame(0, 0, false, SystemBytes(), Bytes());
        frame[4] = bLinktest ? 0xFF : Byte();
        frame[5] = bLinktest ? 0xFF : Byte();
        frame[7] = chSType == 7 || chSType == 2 || chSType == 4 ? static_cast<unsigned char>(1 + Below(255)) : 0;
        frame[9] = chSType;
        if (Chance(10))
            frame[4 + Below(10)] = Byte();
        return frame;
    }

    std::mt19937 m_rng;
};

// What the peer sees of the session's frames, from its reading thread.
struct PeerWatch
{
    std::atomic<uint32_t> nRegistrations{0};
    std::atomic<uint32_t> nReplies{0};
    std::atomic<uint32_t> nSyncAnswered{0};
    HANDLE hSyncAnswered = CreateEventW(NULL, FALSE, FALSE, NULL);
    CRITICAL_SECTION csProblems;
    std::vector<std::string> vecProblems;

    PeerWatch() { InitializeCriticalSection(&csProblems); }
    ~PeerWatch()
    {
        CloseHandle(hSyncAnswered);
        DeleteCriticalSection(&csProblems);
    }

    void Problem(const std::string& strText)
    {
        EnterCriticalSection(&csProblems);
        if (vecProblems.size() < 20)
            vecProblems.push_back(strText);
        LeaveCriticalSection(&csProblems);
    }
    std::vector<std::string> Problems()
    {
        EnterCriticalSection(&csProblems);
        std::vector<std::string> vecCopy = vecProblems;
        LeaveCriticalSection(&csProblems);
        return vecCopy;
    }

    // A reply of the session: L[n]{B[1] x n} for 54 and 62, L[k]{T} for 60,
    // the W-bit clear.
    void CheckReply(const Message& message)
    {
        ++nReplies;
        const unsigned int nFunction = message.Function();
        bool bWellFormed = !message.WaitBit() && message.bHasBody && message.body.chFormat == SECS_LIST;
        for (const Node& child : message.body.children)
            bWellFormed = bWellFormed && (nFunction == 60 ? child.chFormat == SECS_TWO_BYTE_CHAR && child.data.size() >= 2
                                                          : child.Is(SECS_BOOLEAN, 1));
        if (!bWellFormed)
            Problem("a malformed reply of function " + std::to_string(nFunction) + ": " + Describe(message.body));
    }

    // The handler holds the watch, which lives as long as any copy of it.
    static ServerPeer::Handler Handler(const std::shared_ptr<PeerWatch>& pWatch)
    {
        return [pWatch](ServerPeer& peer, const ServerPeer::Received& received) { pWatch->OnFrame(peer, received); };
    }

    void OnFrame(ServerPeer& peer, const ServerPeer::Received& received)
    {
        if (!received.bDecoded)
        {
            Problem("a frame of " + std::to_string(received.frame.size()) + " bytes that does not decode");
            return;
        }
        const Message& message = received.message;
        if (message.Stream() != 101)
        {
            Problem("a frame of stream " + std::to_string(message.Stream()));
            return;
        }
        switch (message.Function())
        {
        case 1:
            ++nRegistrations;
            peer.Send(ServerPeer::RegistrationReply(message.nSystemBytes));
            break;
        case 3:
            break;
        case 54:
        case 60:
        case 62:
            CheckReply(message);
            if (message.Function() == 60 && (message.nSystemBytes & 0xFFF00000) == kSyncSystemBytes)
            {
                nSyncAnswered = message.nSystemBytes;
                SetEvent(hSyncAnswered);
            }
            break;
        default:
            Problem("a frame of function " + std::to_string(message.Function()));
            break;
        }
    }
};

class FrameDrill : public SessionOnPeer
{
protected:
    // Sends a names question and waits for its answer: every frame sent
    // before it has been read and dealt with by then.
    bool Sync(PeerWatch& watch, uint32_t* pnSync)
    {
        const uint32_t nSystemBytes = kSyncSystemBytes | (++*pnSync & 0xFFFFF);
        if (!m_peer.Send(MakeFrame(101, 59, true, nSystemBytes, item::List({}))))
            return false;
        const ULONGLONG ullDeadline = GetTickCount64() + kAnswerWaitMilliseconds;
        while (watch.nSyncAnswered.load() != nSystemBytes)
        {
            const ULONGLONG ullNow = GetTickCount64();
            if (ullNow >= ullDeadline)
                return false;
            WaitForSingleObject(watch.hSyncAnswered, static_cast<DWORD>(ullDeadline - ullNow));
        }
        return true;
    }

    bool WaitForErrorCode(const std::vector<int>& codes)
    {
        return testsupport::WaitUntil([&] {
            const int iCode = Session()->GetErrorCode();
            return std::find(codes.begin(), codes.end(), iCode) != codes.end();
        });
    }
};

std::string Hex(const Bytes& frame)
{
    std::ostringstream stream;
    stream << std::hex;
    for (size_t i = 0; i < frame.size() && i < 48; ++i)
        stream << (i == 0 ? "" : " ") << static_cast<unsigned int>(frame[i]);
    if (frame.size() > 48)
        stream << " ... (" << std::dec << frame.size() << " bytes)";
    return stream.str();
}

TEST_F(FrameDrill, MutatedFramesFromTheServerAreRefusedOrHandledAndTheSessionStaysRegistered)
{
    const uint32_t nFrames = EnvironmentNumber("OSTREL_FRAME_DRILL_FRAMES", kDefaultFrameCount);
    const uint32_t nSeed = EnvironmentNumber("OSTREL_FRAME_DRILL_SEED", static_cast<uint32_t>(GetTickCount64()));
    SCOPED_TRACE("seed " + std::to_string(nSeed) + " (OSTREL_FRAME_DRILL_SEED replays it)");
    printf("frame drill: %u frames, seed %u\n", nFrames, nSeed);

    const std::shared_ptr<PeerWatch> pWatch = std::make_shared<PeerWatch>();
    PeerWatch& watch = *pWatch;
    m_peer.SetKeepFrames(false);
    m_peer.SetHandler(PeerWatch::Handler(pWatch));
    Build();
    ASSERT_TRUE(Session()->registered);
    // A frame that stops short is given up after T8 without bytes, and the
    // bytes after it then start a new frame. On a loaded machine the loopback
    // can hold the rest of a frame back for longer than T8's default of 5 s:
    // while the session's 8 KB buffer is full the peer may not send, and it
    // learns that the buffer has room again only from its window probes,
    // which come further apart the longer the window stays shut. Everything
    // after such a frame would be read out of step. So T8 is at its largest
    // while the batches flow, and at its default only while a frame that
    // stops short waits alone to be given up.
    unsigned int anTimeouts[5] = {};
    Session()->GetTimeouts(&anTimeouts[0], &anTimeouts[1], &anTimeouts[2], &anTimeouts[3], &anTimeouts[4]);
    const unsigned int nDefaultT8 = anTimeouts[4];
    const unsigned int kLargestT8 = 120;
    const auto SetT8 = [&](unsigned int nT8) {
        return Session()->SetTimeouts(anTimeouts[0], anTimeouts[1], anTimeouts[2], anTimeouts[3], nT8);
    };
    ASSERT_TRUE(SetT8(kLargestT8));
    // Live loggers of names the frames use, whose settings the frames may
    // change and drop.
    LiveLogger live(Session(), L"Live");
    LiveLogger motion(Session(), L"Motion");

    FrameGenerator generator(nSeed);
    uint32_t nSync = 0;
    uint32_t nBadLengths = 0;
    uint32_t nIncomplete = 0;
    const ULONGLONG ullStart = GetTickCount64();
    Bytes batch;
    uint32_t nInBatch = 0;
    for (uint32_t nFrame = 0; nFrame < nFrames; ++nFrame)
    {
        // Most frames keep their boundaries; a few have a length field the
        // session cannot take, and a very few stop short.
        const uint32_t nKind = generator.Below(1000);
        if (nKind < 3 || (nKind == 3 && nIncomplete < 3))
        {
            if (nInBatch != 0)
            {
                ASSERT_TRUE(m_peer.Send(batch));
                batch.clear();
                nInBatch = 0;
            }
            ASSERT_TRUE(Sync(watch, &nSync))
                << "no answer before frame " << nFrame << "; the last code was " << Session()->GetErrorCode();
            const bool bIncomplete = nKind == 3;
            const Bytes frame = bIncomplete ? generator.IncompleteFrame() : generator.BadLengthFrame();
            if (bIncomplete)
            {
                ASSERT_TRUE(SetT8(nDefaultT8));
            }
            ASSERT_TRUE(m_peer.Send(frame));
            // 1005 for a length out of range, and for a frame buffer that
            // cannot be had (a 32-bit process may not get 256 MB); 1011 when
            // a frame that stops short is given up.
            EXPECT_TRUE(WaitForErrorCode(bIncomplete ? std::vector<int>{qHSMS::HSMS_ERROR_T8_TIMEOUT,
                                                                        qHSMS::HSMS_ERROR_INVALID_DATA}
                                                     : std::vector<int>{qHSMS::HSMS_ERROR_INVALID_DATA}))
                << "frame " << nFrame << ": " << Hex(frame) << "; the last code was " << Session()->GetErrorCode();
            ++(bIncomplete ? nIncomplete : nBadLengths);
            if (bIncomplete)
            {
                ASSERT_TRUE(SetT8(kLargestT8));
            }
            ASSERT_TRUE(Sync(watch, &nSync)) << "no answer after frame " << nFrame << ": " << Hex(frame);
            continue;
        }
        Bytes frame = generator.ValidFrame();
        if (generator.Below(100) >= 3)
            generator.Mutate(&frame);
        batch.insert(batch.end(), frame.begin(), frame.end());
        if (++nInBatch == kBatchFrames || batch.size() > 0x40000 || nFrame + 1 == nFrames)
        {
            ASSERT_TRUE(m_peer.Send(batch));
            batch.clear();
            nInBatch = 0;
            ASSERT_TRUE(Sync(watch, &nSync))
                << "no answer after frames up to " << nFrame << "; the last code was " << Session()->GetErrorCode();
            ASSERT_EQ(m_peer.ConnectionCount(), 1u) << "the connection was lost by frame " << nFrame;
        }
    }
    const ULONGLONG ullElapsed = GetTickCount64() - ullStart;
    printf("frame drill: %u frames (%u with a bad length, %u stopping short) in %llu ms; %u replies\n", nFrames,
           nBadLengths, nIncomplete, static_cast<unsigned long long>(ullElapsed), watch.nReplies.load());

    // Still the first connection and registration, registered, and the
    // registry works: a question is answered from the live loggers, and
    // settings reach the logger they name.
    EXPECT_EQ(m_peer.ConnectionCount(), 1u);
    EXPECT_EQ(watch.nRegistrations.load(), 1u);
    EXPECT_TRUE(Session()->registered);
    for (const std::string& strProblem : watch.Problems())
        ADD_FAILURE() << strProblem;

    LiveLogger check(Session(), L"DrillCheck");
    m_peer.SetKeepFrames(true);
    m_peer.SetHandler(ServerPeer::AnswerRegistration());
    Message reply;
    ASSERT_TRUE(Ask(53, item::List({item::Text(L"DrillCheck"), item::Text(L"NoSuchLogger")}), &reply, 0x7E570001));
    ASSERT_TRUE(reply.body.Is(SECS_LIST, 2)) << Describe(reply.body);
    EXPECT_EQ(reply.body.children[0].Bools(), std::vector<bool>{true});
    EXPECT_EQ(reply.body.children[1].Bools(), std::vector<bool>{false});
    ASSERT_TRUE(m_peer.Send(MakeFrame(101, 55, false, 0x7E570002, item::List({item::Entry(L"DrillCheck", Values(3))}))));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return check.Values() == Values(3); }));
}
}
