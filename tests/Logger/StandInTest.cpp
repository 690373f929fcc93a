// End to end: a host of the library and the log-server stand-in, each in a
// process of its own. What the host did is read back from the lines the
// stand-in decoded.
#include "StandInLog.h"

#include "support/ChildProcess.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <string>

using namespace loggertest;

namespace
{
std::wstring Wide(const std::string& strText)
{
    // Widens by copying each char into a wchar_t one for one. It is used for ASCII text such as
    // the event name and the variant name.
    return std::wstring(strText.begin(), strText.end());
}

std::string Narrow(const std::wstring& strText)
{
    return std::string(strText.begin(), strText.end());
}

// server_host SCENARIO 127.0.0.2 PORT INTERVAL EXIT_EVENT: the configured
// address, so that no discovery is involved.
std::wstring HostCommand(const wchar_t* pszScenario, const StandIn& standIn, int nInterval, const RunningChild& host)
{
    return L"\"" + testsupport::ProgramPath(L"server_host") + L"\" " + pszScenario + L" 127.0.0.2 " +
           std::to_wstring(standIn.Port()) + L" " + std::to_wstring(nInterval) + L" " + Wide(host.ExitEventName());
}

std::string ComputerName()
{
    // Sixteen characters hold the longest NetBIOS computer name, 15, plus its terminator. The host
    // runs on the same machine, so its registration should carry this name.
    wchar_t szName[16] = L"";
    DWORD dwSize = 16;
    GetComputerNameW(szName, &dwSize);
    return Narrow(szName);
}

TEST(StandIn, RegistrationAndRecordsOfEveryKindAsTheStandInDecodesThem)
{
    StandIn standIn;
    ASSERT_TRUE(standIn.Start(L"--no-discovery"));
    RunningChild host;
    ASSERT_TRUE(host.Start(HostCommand(L"records", standIn, 10, host)));
    // Four records of the main thread, then 8 threads x 25.
    const size_t nRecords = 4 + 8 * 25;
    // 4 + 8 * 25 = 204 record lines. The result is checked only after Finish, so the host is ended
    // even when the wait times out.
    const bool bAll = standIn.WaitForLines("record", nRecords, 120000);
    ASSERT_TRUE(host.Finish());
    ASSERT_TRUE(bAll) << standIn.Text();
    EXPECT_EQ(host.Value("registered"), "1");

    const std::vector<StandInLine> registrations = standIn.LinesWith("registration");
    // One registration over the whole run: the host connects once in this scenario.
    ASSERT_EQ(registrations.size(), 1u) << standIn.Text();
    const StandInLine& registration = registrations[0];
    EXPECT_TRUE(registration.Has("S101F1"));
    EXPECT_EQ(registration.Field("wbit"), "1");
    EXPECT_EQ(registration.Field("library"), "256.0.0.0");
    EXPECT_EQ(registration.Field("library_product"), "256.0.0.0");
    EXPECT_EQ(registration.Field("exe"), "0.0.0.0");
    EXPECT_EQ(registration.Field("debugger"), "0");
    EXPECT_EQ(registration.Field("computer"), ComputerName());
    // Only the tail of the module path is compared, because the directory depends on where the
    // tests run.
    const std::string strProgram = "server_host_" OSTREL_VARIANT_NAME ".exe";
    const std::string strModule = registration.Field("module");
    ASSERT_GE(strModule.size(), strProgram.size());
    EXPECT_EQ(strModule.substr(strModule.size() - strProgram.size()), strProgram);
    EXPECT_EQ(registration.Field("entries"), "0");
    // The pid must be the host's, not this test process's.
    EXPECT_EQ(registration.Field("pid"), std::to_string(host.ProcessId()));

    // Each logger name is announced once, as it first appears.
    std::vector<std::string> announced;
    for (const StandInLine& line : standIn.LinesWith("logger_added"))
        announced.push_back(line.Field("entry"));
    // Two logger names, so two announcements, even though eight threads share Host.Writer.
    ASSERT_EQ(announced.size(), 2u) << standIn.Text();
    EXPECT_EQ(announced[0], "Host.Records:63,10,223,0,0,0,0,0,0,4294967295,4294967295,4294967295,4294967295,"
                            "4294967295,4294967295");
    EXPECT_EQ(announced[1].substr(0, 12), "Host.Writer:");

    const std::vector<StandInLine> records = standIn.LinesWith("record");
    ASSERT_GE(records.size(), 4u);
    // The narrow writer's record is S101F101 with its texts as they are.
    EXPECT_TRUE(records[0].Has("S101F101"));
    // targets, display and levels repeat the numbers that open the Host.Records announcement.
    const std::map<std::string, std::string> narrow = {
        {"logger", "Host.Records"}, {"level", "1"},  {"msgid", "1"},    {"message", "narrow record"},
        {"function", "NarrowFn"},   {"file", "C:\\src\\n.c"}, {"line", "1"}, {"data", "0"}, {"image", "0"},
        {"pid", registration.Field("pid")}, {"targets", "10"}, {"display", "223"}, {"levels", "63"}, {"stack", "0"}};
    for (const auto& field : narrow)
        EXPECT_EQ(records[0].Field(field.first), field.second) << field.first;
    EXPECT_TRUE(records[1].Has("S101F103"));
    EXPECT_EQ(records[1].Field("message"), "wide dump");
    EXPECT_EQ(records[1].Field("data"), "14");
    EXPECT_EQ(records[1].Field("level"), "4");
    EXPECT_TRUE(records[2].Has("S101F103"));
    EXPECT_EQ(records[2].Field("message"), "converted 3");
    EXPECT_EQ(records[2].Field("function"), "WideFn");
    // A frame longer than one piece (0x100000 bytes) arrives whole.
    EXPECT_EQ(records[3].Field("message"), "big record");
    // 0x100001 is 1048577, one byte more than a piece. The data field is checked as that size
    // minus 188.
    EXPECT_EQ(records[3].Field("bytes"), std::to_string(0x100001));
    EXPECT_EQ(records[3].Field("data"), std::to_string(0x100001 - 188));

    // Every thread's records arrive whole and in the thread's order.
    std::map<std::string, int> next;
    for (size_t i = 4; i < records.size(); ++i)
    {
        const std::string strThread = records[i].Field("msgid");
        // operator[] starts an unseen thread at 0.
        const int iRecord = next[strThread]++;
        EXPECT_EQ(records[i].Field("message"), "thread " + strThread + " record " + std::to_string(iRecord));
        EXPECT_EQ(records[i].Field("line"), std::to_string(iRecord));
        EXPECT_EQ(records[i].Field("logger"), "Host.Writer");
    }
    // Eight distinct msgids, with 25 records each, accounts for all 200 thread records.
    ASSERT_EQ(next.size(), 8u);
    for (const auto& thread : next)
        EXPECT_EQ(thread.second, 25) << "thread " << thread.first;
    EXPECT_TRUE(standIn.LinesWith("invalid:").empty()) << standIn.Text();
}

TEST(StandIn, StackRecordCarriesTheTimeTheWriterReturned)
{
    StandIn standIn;
    ASSERT_TRUE(standIn.Start(L"--no-discovery"));
    RunningChild host;
    ASSERT_TRUE(host.Start(HostCommand(L"first", standIn, 10, host)));
    ASSERT_TRUE(standIn.WaitForLines("record", 1));
    ASSERT_TRUE(host.Finish());
    const StandInLine record = standIn.LinesWith("record")[0];
    EXPECT_EQ(record.Field("filetime"), host.Value("time"));
    EXPECT_EQ(record.Field("message"), "stack record 1");
    EXPECT_EQ(record.Field("level"), "16");
    EXPECT_EQ(record.Field("msgid"), "77");
    EXPECT_EQ(record.Field("function"), "First");
    EXPECT_EQ(record.Field("file"), "C:\\src\\host.cpp");
    EXPECT_EQ(record.Field("line"), "12");
    // Fields returns every stackentry value, so this also checks that there is exactly one frame.
    EXPECT_EQ(record.Fields("stackentry"), std::vector<std::string>{"Frame:3:Module"});
    // While registered the host could not change its settings.
    EXPECT_EQ(host.Value("target"), "10");
    EXPECT_EQ(host.Value("option"), "223");
}

TEST(StandIn, ServerSettingsAndQuestionsReachTheHostAndAreAnswered)
{
    StandIn standIn;
    ASSERT_TRUE(standIn.Start(L"--no-discovery"));
    RunningChild host;
    // The step is tied to the host before it starts, and Go is called only once the S101F60 answer
    // shows that both settings were handled.
    ChildStep afterSettings(host, "-a");
    ASSERT_TRUE(host.Start(HostCommand(L"settings", standIn, 10, host)));
    // The host's "registered" value stays empty until the host has printed it.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("registered").empty(); }, 60000));
    ASSERT_EQ(host.Value("registered"), "1");

    // Applied to the live logger at once; stored for a logger yet to come.
    const std::string strLiveValues = "60,9,1,1,2,3,4,5,6,10,20,30,40,50,60";
    const std::string strFutureValues = "3,8,15,0,0,0,0,0,0,7,7,7,7,7,7";
    ASSERT_TRUE(standIn.Command("send55 Live=" + strLiveValues));
    ASSERT_TRUE(standIn.Command("send51 Future=" + strFutureValues));
    // The library reads its messages in order: once the names question is
    // answered, both settings have been handled.
    ASSERT_TRUE(standIn.Command("send59"));
    ASSERT_TRUE(standIn.WaitForLines("S101F60", 1)) << standIn.Text();
    afterSettings.Go();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("step").empty(); }, 60000));
    EXPECT_EQ(host.Value("live"), strLiveValues);
    EXPECT_EQ(host.Value("future"), strFutureValues);
    // Only Live is named in the first answer: Future has stored settings but no logger yet.
    EXPECT_EQ(standIn.LinesWith("S101F60")[0].Fields("name"), std::vector<std::string>{"Live"});

    // Questions about names: "Gone" came and went, "Nobody" never came.
    ASSERT_TRUE(standIn.Command("send53 Live Gone Nobody Future"));
    ASSERT_TRUE(standIn.WaitForLines("S101F54", 1)) << standIn.Text();
    // The answer's flags, 1,0, show that Gone was dropped and that Live, which still has a logger,
    // was not.
    ASSERT_TRUE(standIn.Command("send61 Gone Live"));
    ASSERT_TRUE(standIn.WaitForLines("S101F62", 1)) << standIn.Text();
    ASSERT_TRUE(standIn.Command("send53"));
    ASSERT_TRUE(standIn.WaitForLines("S101F54", 2)) << standIn.Text();
    // By now the host has created its Future logger, so the second names answer lists Live and
    // then Future.
    ASSERT_TRUE(standIn.Command("send59"));
    ASSERT_TRUE(standIn.WaitForLines("S101F60", 2)) << standIn.Text();
    ASSERT_TRUE(host.Finish());

    const std::vector<StandInLine> exist = standIn.LinesWith("S101F54");
    // 1,0,0,1 for Live, Gone, Nobody, Future: Gone's logger has gone and Nobody never came.
    EXPECT_EQ(exist[0].Field("flags"), "1,0,0,1");
    EXPECT_EQ(exist[1].Field("flags"), "");
    EXPECT_TRUE(exist[1].Has("items=L[0]{}")) << exist[1].strText;
    EXPECT_EQ(standIn.LinesWith("S101F62")[0].Field("flags"), "1,0");
    EXPECT_EQ(standIn.LinesWith("S101F60")[1].Fields("name"), (std::vector<std::string>{"Live", "Future"}));
    // Logger announcements: every new name, and none that the server named
    // first.
    std::vector<std::string> announced;
    for (const StandInLine& line : standIn.LinesWith("logger_added"))
        announced.push_back(line.Field("entry").substr(0, line.Field("entry").find(':')));
    EXPECT_EQ(announced, (std::vector<std::string>{"Live", "Gone"}));
}

TEST(StandIn, LostConnectionRegistersAgainWithEveryStoredEntry)
{
    StandIn standIn;
    ASSERT_TRUE(standIn.Start(L"--no-discovery --entry Served=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"));
    RunningChild host;
    ASSERT_TRUE(host.Start(HostCommand(L"first", standIn, 1, host)));
    ASSERT_TRUE(standIn.WaitForLines("logger_added", 2));
    // Dropped only after both host loggers have been announced, so both are stored when the host
    // registers again.
    ASSERT_TRUE(standIn.Command("drop"));
    // The interval is 1 s: the bound is generous.
    ASSERT_TRUE(standIn.WaitForLines("registration", 2, 60000)) << standIn.Text();
    ASSERT_TRUE(host.Finish());
    const StandInLine again = standIn.LinesWith("registration")[1];
    // Three entries: the server's Served and the two host loggers, which carry their own values.
    EXPECT_EQ(again.Field("entries"), "3");
    EXPECT_EQ(again.Fields("entry"),
              (std::vector<std::string>{"Served:1,2,3,4,5,6,7,8,9,10,11,12,13,14,15",
                                        "Host.First:63,10,223,0,0,0,0,0,0,4294967295,4294967295,4294967295,"
                                        "4294967295,4294967295,4294967295",
                                        "Host.Later:63,10,223,0,0,0,0,0,0,4294967295,4294967295,4294967295,"
                                        "4294967295,4294967295,4294967295"}));
}

TEST(StandIn, ServerThatNeverAnswersHoldsTheFirstLoggerForTheReplyWaitOnly)
{
    StandIn standIn;
    // With --no-reply the registration is never answered.
    ASSERT_TRUE(standIn.Start(L"--no-discovery --no-reply"));
    RunningChild host;
    ASSERT_TRUE(host.Start(HostCommand(L"first", standIn, 1, host)));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Value("later_registered").empty(); }, 60000));
    EXPECT_EQ(host.Value("registered"), "0");
    // The first logger's construction took at least 4900 ms, waiting for a reply, but well under a
    // minute.
    EXPECT_GE(strtoul(host.Value("constructed_ms").c_str(), NULL, 10), 4900u);
    EXPECT_LT(strtoul(host.Value("constructed_ms").c_str(), NULL, 10), 60000u);
    // A close line in the log means the host gave up the connection after its wait.
    ASSERT_TRUE(standIn.WaitForLines("close", 1));
    // With an interval of 1 s a retry would come soon; none does.
    Sleep(3000);
    ASSERT_TRUE(host.Finish());
    // A single connect line means no retry followed.
    EXPECT_EQ(standIn.LinesWith("connect").size(), 1u);
    EXPECT_EQ(standIn.LinesWith("registration").size(), 1u);
}

TEST(StandIn, ScreenRecordWithoutADisplayArrivesWithoutAnImage)
{
    // The test prefix has no display: the capture fails, the record goes.
    StandIn standIn;
    ASSERT_TRUE(standIn.Start(L"--no-discovery"));
    RunningChild host;
    ASSERT_TRUE(host.Start(HostCommand(L"screen", standIn, 10, host)));
    ASSERT_TRUE(standIn.WaitForLines("record", 2));
    ASSERT_TRUE(host.Finish());
    const std::vector<StandInLine> records = standIn.LinesWith("record");
    EXPECT_EQ(records[0].Field("message"), "with the screen");
    // No image: the image field is 0 and there is no bmp field.
    EXPECT_EQ(records[0].Field("image"), "0");
    EXPECT_EQ(records[0].Field("bmp"), "");
    EXPECT_EQ(records[1].Field("message"), "without the screen");
}

TEST(StandIn, LoadAndFreeCyclesKeepTheModuleLoadedAndLeaveNoHandlesBehind)
{
    StandIn standIn;
    ASSERT_TRUE(standIn.Start(L"--no-discovery"));
    const int nCycles = 20;
    RunningChild host;
    // The library DLL is named after the build variant and sits beside the test program.
    const std::wstring strDll = testsupport::OwnDirectory() + Wide(OSTREL_VARIANT_NAME) + L".dll";
    ASSERT_TRUE(host.Start(L"\"" + testsupport::ProgramPath(L"unload_host") + L"\" \"" + strDll + L"\" 127.0.0.2 " +
                           std::to_wstring(standIn.Port()) + L" " + std::to_wstring(nCycles) + L" " +
                           Wide(host.ExitEventName())));
    // One record is expected per cycle, so twenty in all.
    ASSERT_TRUE(standIn.WaitForLines("record", nCycles, 120000)) << host.Output() << standIn.Text();
    // The process ends within the bound, the library pinned.
    ASSERT_TRUE(host.Finish(60000)) << host.Output();
    EXPECT_EQ(host.ExitCode(), 0u) << host.Output();
    EXPECT_EQ(host.Value("cycles"), std::to_string(nCycles));
    EXPECT_EQ(host.Value("still_mapped"), "1");
    // Equal handle counts in the first and last cycle mean that the repeated loads and frees did
    // not accumulate handles.
    EXPECT_EQ(host.Value("handles_last"), host.Value("handles_first")) << host.Output();
    // One session for all cycles: one connection, one registration, every
    // record.
    EXPECT_EQ(standIn.LinesWith("connect").size(), 1u);
    EXPECT_EQ(standIn.LinesWith("registration").size(), 1u);
    const std::vector<StandInLine> records = standIn.LinesWith("record");
    ASSERT_EQ(records.size(), static_cast<size_t>(nCycles));
    for (int i = 0; i < nCycles; ++i)
        EXPECT_EQ(records[i].Field("message"), "cycle " + std::to_string(i + 1));
}
}
