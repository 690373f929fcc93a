// Hostile input through the DLL's public interface (HostileCalls.h), from a
// host in a process of its own: what reaches a log-server peer, and what a
// debugger collects. The host must end normally with every check of its own
// passed; what the targets got must be whole and sane.
// Winsock 2 before windows.h.
#include "ServerPeer.h"

#include "HostileMarkers.h"
#include "RunningChild.h"
#include "SecsItems.h"

#include "support/ChildProcess.h"
#include "support/TestDebugger.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace loggertest;

namespace
{
// The hosts' emulated x86 runs, with their megabyte texts, take long.
const DWORD kHostWaitMilliseconds = 600000;

// The fields of a record (S101F101 narrow, S101F103 wide) that the checks
// read, from the independent reader's tree.
struct Record
{
    bool bWide = false;
    uint32_t nLevel = 0;
    uint32_t nMsgID = 0;
    Node file;
    Node function;
    std::wstring strMessage;
    uint32_t nDataLength = 0;
    Bytes data;
    Node stack;
};

bool ReadRecord(const Message& message, Record* pRecord)
{
    const Node& body = message.body;
    if (message.Stream() != 101 || (message.Function() != 101 && message.Function() != 103) ||
        !body.Is(SECS_LIST, 3) || !body.children[0].Is(SECS_LIST, 5) || !body.children[1].Is(SECS_LIST, 6))
        return false;
    const Node& origin = body.children[0];
    const Node& content = body.children[1];
    if (!origin.children[1].Is(SECS_U4, 7) || !content.children[0].Is(SECS_U4, 1) ||
        !content.children[2].Is(SECS_U4, 1) || content.children[3].chFormat != SECS_BINARY)
        return false;
    pRecord->bWide = message.Function() == 103;
    pRecord->nLevel = origin.children[1].U4()[2];
    pRecord->file = origin.children[3];
    pRecord->function = origin.children[4];
    pRecord->nMsgID = content.children[0].U4()[0];
    const Node& text = content.children[1];
    if (pRecord->bWide)
        pRecord->strMessage = text.Text();
    else
        pRecord->strMessage.assign(text.data.begin(), text.data.end());
    pRecord->nDataLength = content.children[2].U4()[0];
    pRecord->data = content.children[3].data;
    pRecord->stack = body.children[2];
    return true;
}

std::wstring TextOf(const Record& record, const Node& node)
{
    return record.bWide ? node.Text() : std::wstring(node.data.begin(), node.data.end());
}

bool IsEmptyText(const Record& record, const Node& node)
{
    return record.bWide ? node.Is(SECS_TWO_BYTE_CHAR, 0) : node.Is(SECS_ASCII, 0);
}

Bytes Pattern(uint32_t nLength)
{
    Bytes bytes(nLength);
    for (uint32_t i = 0; i < nLength; ++i)
        bytes[i] = static_cast<unsigned char>('A' + i % 26);
    return bytes;
}

std::wstring Wide(const std::string& strText)
{
    return std::wstring(strText.begin(), strText.end());
}

TEST(HostileInput, RecordsOfHostileCallsReachTheLogServerWholeAndReadable)
{
    ServerPeer peer;
    ASSERT_TRUE(peer.IsListening());
    // The server gives the host's logger every target and every option.
    std::vector<uint32_t> values = {0x3F, 0x0F, 0xFF, 0, 0, 0, 0, 0, 0};
    values.resize(15, 0xFFFFFFFF);
    const std::shared_ptr<std::atomic<bool>> pDone = std::make_shared<std::atomic<bool>>(false);
    peer.SetHandler([values, pDone](ServerPeer& server, const ServerPeer::Received& received) {
        if (!received.bDecoded || received.message.Stream() != 101)
            return;
        if (received.message.Function() == 1)
            server.Send(ServerPeer::RegistrationReply(received.message.nSystemBytes,
                                                      {item::Entry(L"Hostile", values)}));
        Record record;
        if (ReadRecord(received.message, &record) && record.strMessage == L"hostile done")
            *pDone = true;
    });

    RunningChild host;
    ASSERT_TRUE(host.Start(L"\"" + testsupport::ProgramPath(L"hostile_host") + L"\" server 127.0.0.2 " +
                           std::to_wstring(peer.Port()) + L" " + Wide(host.ExitEventName())));
    // Until the last record arrives, or the host ends before it.
    const bool bDone =
        testsupport::WaitUntil([&] { return pDone->load() || host.WaitForExit(0); }, kHostWaitMilliseconds) &&
        pDone->load();
    ASSERT_TRUE(host.Finish(kHostWaitMilliseconds));
    ASSERT_TRUE(bDone) << host.Output();
    EXPECT_EQ(host.ExitCode(), 0u) << host.Output();
    EXPECT_NE(host.Output().find("done failures=0"), std::string::npos) << host.Output();
    // The debug variants' checks held.
    EXPECT_EQ(host.Output().find("Assertion failed"), std::string::npos) << host.Output();

    std::multimap<uint32_t, Record> records;
    std::vector<std::wstring> vecAnnounced;
    for (const ServerPeer::Received& received : peer.Frames())
    {
        ASSERT_TRUE(received.bDecoded) << "a frame of " << received.frame.size() << " bytes that does not decode";
        Record record;
        if (ReadRecord(received.message, &record))
            records.insert(std::make_pair(record.nMsgID, record));
        else if (received.message.Function() == 3 && received.message.body.Is(SECS_LIST, 1))
            vecAnnounced.push_back(received.message.body.children[0].children[0].Text());
    }
    const auto Of = [&records](uint32_t nMsgID) {
        std::vector<Record> vecOf;
        for (auto it = records.lower_bound(nMsgID); it != records.upper_bound(nMsgID); ++it)
            vecOf.push_back(it->second);
        return vecOf;
    };

    // NULL function and file: empty texts; the writers of a NULL format
    // write nothing.
    for (uint32_t nMsgID = 1; nMsgID <= 5; ++nMsgID)
    {
        SCOPED_TRACE("null texts, identifier " + std::to_string(nMsgID));
        const std::vector<Record> vecOf = Of(nMsgID);
        ASSERT_EQ(vecOf.size(), 1u);
        const Record& record = vecOf[0];
        EXPECT_EQ(record.strMessage.find(hostile::kNullTextsMarker), 0u);
        EXPECT_TRUE(IsEmptyText(record, record.file));
        EXPECT_TRUE(IsEmptyText(record, record.function));
    }
    const Record stackRecord = Of(5).at(0);
    ASSERT_TRUE(stackRecord.stack.Is(SECS_LIST, 3)) << Describe(stackRecord.stack);
    EXPECT_TRUE(stackRecord.stack.children[0].children[0].Is(SECS_TWO_BYTE_CHAR, 0));
    EXPECT_EQ(stackRecord.stack.children[2].children[2].Text(), L"second");
    EXPECT_TRUE(Of(6).empty()) << "a record of a NULL format";

    // Megabyte texts arrive whole.
    const std::wstring strWide(hostile::kMegabyte, L'w');
    const std::wstring strNarrow(hostile::kMegabyte, L'n');
    ASSERT_EQ(Of(10).size(), 1u);
    EXPECT_TRUE(Of(10)[0].strMessage == strWide);
    ASSERT_EQ(Of(11).size(), 1u);
    EXPECT_TRUE(Of(11)[0].strMessage == strWide);
    ASSERT_EQ(Of(12).size(), 1u);
    EXPECT_TRUE(Of(12)[0].strMessage == strNarrow);
    ASSERT_EQ(Of(13).size(), 1u);
    EXPECT_EQ(TextOf(Of(13)[0], Of(13)[0].file).size(), hostile::kMegabyte);
    EXPECT_EQ(TextOf(Of(13)[0], Of(13)[0].function).size(), hostile::kMegabyte);
    ASSERT_EQ(Of(14).size(), 1u);
    EXPECT_TRUE(Of(14)[0].file.Text() == std::wstring(hostile::kMegabyte, L'w'));
    ASSERT_EQ(Of(15).size(), 1u);
    EXPECT_TRUE(Of(15)[0].strMessage == strNarrow);
    ASSERT_EQ(Of(16).size(), 1u);
    EXPECT_EQ(Of(16)[0].strMessage, std::wstring(hostile::kMegabyte - 2, L' ') + L"16");
    ASSERT_EQ(Of(17).size(), 1u);
    ASSERT_TRUE(Of(17)[0].stack.Is(SECS_LIST, 1));
    EXPECT_TRUE(Of(17)[0].stack.children[0].children[0].Text() == strWide);

    // Paths of 4 KB arrive whole.
    const std::wstring strPath = hostile::LongPath();
    for (uint32_t nMsgID = 20; nMsgID <= 21; ++nMsgID)
    {
        ASSERT_EQ(Of(nMsgID).size(), 1u);
        EXPECT_EQ(TextOf(Of(nMsgID)[0], Of(nMsgID)[0].file), strPath);
        EXPECT_EQ(TextOf(Of(nMsgID)[0], Of(nMsgID)[0].function), strPath);
    }
    ASSERT_EQ(Of(23).size(), 1u);
    EXPECT_EQ(Of(23)[0].file.Text(), std::wstring(4096, L'\\'));

    // Levels outside the six are passed on unchanged.
    const std::vector<uint32_t> vecLevels = {0, 3, 7, 64, 0x7FFFFFFF, 0xFFFFFFFF};
    for (uint32_t nMsgID = 30; nMsgID <= 32; ++nMsgID)
    {
        std::vector<uint32_t> vecSeen;
        for (const Record& record : Of(nMsgID))
            vecSeen.push_back(record.nLevel);
        EXPECT_EQ(vecSeen, vecLevels) << "identifier " << nMsgID;
    }

    // Missing arguments: a record all the same; unaccepted formats as they
    // stand; a NULL string as the runtime prints it.
    for (uint32_t nMsgID = 40; nMsgID <= 48; ++nMsgID)
        EXPECT_EQ(Of(nMsgID).size(), 1u) << "identifier " << nMsgID;
    EXPECT_EQ(Of(40).at(0).strMessage.find(L"missing "), 0u);
    EXPECT_EQ(Of(43).at(0).strMessage, L"null string (null)|");
    EXPECT_EQ(Of(44).at(0).strMessage, L"null string (null)|");
    EXPECT_EQ(Of(45).at(0).strMessage, hostile::kUnacceptedFormat);
    EXPECT_EQ(Of(46).at(0).strMessage, hostile::kUnacceptedFormat);
    EXPECT_EQ(Of(47).at(0).strMessage, L"ends in a lone %");

    // Exactly bounded dumps carry their bytes; NULL data carries none,
    // whatever length came with it.
    const std::vector<uint32_t> vecLengths = {0, 1, 15, 16, 17, 4096, 10240, 10241};
    for (uint32_t nMsgID = 50; nMsgID <= 52; ++nMsgID)
    {
        const std::vector<Record> vecDumps = Of(nMsgID);
        ASSERT_EQ(vecDumps.size(), vecLengths.size());
        for (size_t i = 0; i < vecDumps.size(); ++i)
        {
            EXPECT_EQ(vecDumps[i].nDataLength, vecLengths[i]);
            EXPECT_TRUE(vecDumps[i].data == Pattern(vecLengths[i])) << "identifier " << nMsgID;
        }
    }
    for (uint32_t nMsgID = 53; nMsgID <= 55; ++nMsgID)
    {
        ASSERT_EQ(Of(nMsgID).size(), 4u) << "identifier " << nMsgID;
        for (const Record& record : Of(nMsgID))
        {
            EXPECT_EQ(record.strMessage.find(hostile::kNullDataMarker), 0u);
            EXPECT_EQ(record.nDataLength, 0u) << Wide(std::string(record.strMessage.begin(), record.strMessage.end()));
            EXPECT_TRUE(record.data.empty());
        }
    }

    // Loggers with megabyte names are announced and write under them.
    ASSERT_EQ(Of(60).size(), 1u);
    EXPECT_NE(std::find(vecAnnounced.begin(), vecAnnounced.end(), std::wstring(hostile::kMegabyte, L'N')),
              vecAnnounced.end());
    EXPECT_NE(std::find(vecAnnounced.begin(), vecAnnounced.end(), std::wstring(hostile::kMegabyte, L'M')),
              vecAnnounced.end());
    EXPECT_EQ(Of(62).size(), 1u);
}

// The pieces that follow the first output equal to strFirst, up to the end.
std::vector<std::wstring> After(const std::vector<std::wstring>& vecOutputs, const std::wstring& strFirst)
{
    std::vector<std::wstring>::const_iterator it = std::find(vecOutputs.begin(), vecOutputs.end(), strFirst);
    if (it == vecOutputs.end())
        return std::vector<std::wstring>();
    return std::vector<std::wstring>(it + 1, vecOutputs.end());
}

TEST(HostileInput, HostileCallsReachTheDebuggerAsSaneText)
{
    const testsupport::DebugRunResult result =
        testsupport::RunUnderDebugger(L"\"" + testsupport::ProgramPath(L"hostile_host") + L"\" local",
                                      testsupport::DebugStart::AsDebuggee, kHostWaitMilliseconds);
    ASSERT_TRUE(result.bStarted);
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(result.dwExitCode, 0u) << result.strStdout;
    EXPECT_NE(result.strStdout.find("done failures=0"), std::string::npos) << result.strStdout;
    const std::vector<std::wstring>& vecOutputs = result.vecOutputs;
    for (const std::wstring& strOutput : vecOutputs)
        EXPECT_NE(strOutput.find(L"Assertion failed"), 0u) << std::string(strOutput.begin(), strOutput.end());

    // NULL function and file leave their pieces out.
    std::vector<std::wstring> vecAfter = After(vecOutputs, hostile::kNullTextsMarker);
    ASSERT_FALSE(vecAfter.empty());
    EXPECT_EQ(vecAfter[0], L"\n");

    // Both path bits: the whole 4 KB path, and its line.
    const std::wstring strMarker = std::wstring(hostile::kLongPathMarker) + L" wide";
    vecAfter = After(vecOutputs, strMarker);
    ASSERT_GE(vecAfter.size(), 6u);
    EXPECT_EQ(vecAfter[3], hostile::LongPath());
    EXPECT_EQ(vecAfter[4], L"(20)");

    EXPECT_FALSE(After(vecOutputs, hostile::kUnacceptedFormat).empty());
    EXPECT_FALSE(After(vecOutputs, L"null string (null)|").empty());

    // NULL data with a length: the record ends with its line, no dump.
    vecAfter = After(vecOutputs, std::wstring(hostile::kNullDataMarker) + L" 4294967295");
    const std::vector<std::wstring>::const_iterator itEnd = std::find(vecAfter.begin(), vecAfter.end(), L"\n");
    ASSERT_TRUE(itEnd != vecAfter.end() && itEnd + 1 != vecAfter.end());
    EXPECT_NE(*(itEnd + 1), L" Dump data Length : ");

    // The largest length over a buffer of the shown count: the length as
    // given, then the rows of the shown bytes only.
    for (const std::wstring& strBounded :
         {std::wstring(hostile::kBoundedDumpMarker), std::wstring(hostile::kBoundedDumpMarker) + L" narrow"})
    {
        SCOPED_TRACE(std::string(strBounded.begin(), strBounded.end()));
        vecAfter = After(vecOutputs, strBounded);
        const std::vector<std::wstring>::const_iterator itLength =
            std::find(vecAfter.begin(), vecAfter.end(), L" Dump data Length : ");
        ASSERT_NE(itLength, vecAfter.end());
        ASSERT_GE(vecAfter.end() - itLength, 3);
        EXPECT_EQ(*(itLength + 1), L"4294967295");
        size_t nRows = 0;
        for (std::vector<std::wstring>::const_iterator it = itLength + 3; it + 2 < vecAfter.end(); it += 3)
        {
            if (*it != L" " || (it + 1)->find(L"0x") != 0)
                break;
            ++nRows;
        }
        EXPECT_EQ(nRows, hostile::kShownDumpBytes / 16);
    }
    EXPECT_FALSE(After(vecOutputs, L"hostile done").empty());
}
}
