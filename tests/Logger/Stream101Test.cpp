// Stream 101 between a logger session and a log-server peer on a real
// loopback connection: the registration, the announcement of new loggers,
// the server's settings and questions, and what becomes of messages that do
// not have the expected shape.
#include "SessionOnPeer.h"

using namespace OstrelLog;
using namespace loggertest;

namespace
{
class Stream101 : public SessionOnPeer
{
protected:
    // A registered session; the peer answers every registration at once.
    void BuildRegistered()
    {
        // The handler is set before Build, so the peer already answers when the session sends its
        // registration. The assert stops the test if it still was not registered.
        m_peer.SetHandler(ServerPeer::AnswerRegistration());
        Build();
        ASSERT_TRUE(Session()->registered);
    }
};

std::wstring ModulePath()
{
    wchar_t szPath[MAX_PATH + 1] = L"";
    // The executable's full path, which the registration must carry as its module text.
    GetModuleFileNameW(NULL, szPath, MAX_PATH);
    return szPath;
}

std::wstring ComputerName()
{
    // Sixteen characters hold the longest NetBIOS name plus its terminator, and the registration
    // carries the name as wide text.
    wchar_t szName[16] = L"";
    DWORD dwSize = 16;
    GetComputerNameW(szName, &dwSize);
    return szName;
}

std::vector<std::wstring> Texts(const Node& list)
{
    // The text of each child of a list, in order, for comparing name lists in one step.
    std::vector<std::wstring> vecTexts;
    for (const Node& child : list.children)
        vecTexts.push_back(child.Text());
    return vecTexts;
}

TEST_F(Stream101, FirstRegistrationCarriesTheIdentityAndNoEntries)
{
    BuildRegistered();
    // FramesOf(101, 1) collects the S101F1 frames the peer received, and exactly one is expected.
    const std::vector<ServerPeer::Received> vecRegistrations = m_peer.FramesOf(101, 1);
    ASSERT_EQ(vecRegistrations.size(), 1u);
    const Message& message = vecRegistrations[0].message;
    // A request, so the W-bit is set. Session id 0 with PType and SType 0 is an HSMS data message,
    // and the system bytes must be nonzero so a reply can be matched to the request.
    EXPECT_TRUE(message.WaitBit());
    EXPECT_EQ(message.sSessionID, 0);
    EXPECT_EQ(message.chPType, 0);
    EXPECT_EQ(message.chSType, 0);
    EXPECT_NE(message.nSystemBytes, 0u);

    const Node& body = message.body;
    // L[4]: ten U4 values, the module path and the computer name as two-byte text, and an empty
    // list of entries, since nothing is stored yet.
    ASSERT_TRUE(body.Is(SECS_LIST, 4)) << Describe(body);
    ASSERT_TRUE(body.children[0].Is(SECS_U4, 10)) << Describe(body);
    // The library's fixed version, the executable's (this test program has
    // no version resource), the debugger flag and the process.
    const std::vector<uint32_t> expected = {0x01000000, 0, 0x01000000, 0, 0, 0, 0, 0,
                                            Session()->debuggerPresent, GetCurrentProcessId()};
    EXPECT_EQ(body.children[0].U4(), expected);
    // The length is counted in characters, as the path's wstring size.
    ASSERT_TRUE(body.children[1].Is(SECS_TWO_BYTE_CHAR, ModulePath().size()));
    EXPECT_EQ(body.children[1].Text(), ModulePath());
    ASSERT_TRUE(body.children[2].Is(SECS_TWO_BYTE_CHAR, ComputerName().size()));
    EXPECT_EQ(body.children[2].Text(), ComputerName());
    EXPECT_TRUE(body.children[3].Is(SECS_LIST, 0)) << Describe(body);
}

TEST_F(Stream101, RegistrationReplyStoresItsEntriesAndLeavesLiveLoggersAlone)
{
    m_peer.SetHandler([](ServerPeer& peer, const ServerPeer::Received& received) {
        // Answers only the registration, function 1, and puts two entries in the reply.
        if (received.message.Function() == 1)
            peer.Send(ServerPeer::RegistrationReply(
                received.message.nSystemBytes, {item::Entry(L"Fed", Values(1)), item::Entry(L"Other", Values(2))}));
    });
    Build();
    ASSERT_TRUE(Session()->registered);
    std::vector<uint32_t> values;
    ASSERT_TRUE(StoredValues(L"Fed", &values));
    EXPECT_EQ(values, Values(1));
    ASSERT_TRUE(StoredValues(L"Other", &values));
    EXPECT_EQ(values, Values(2));
    // A logger created now takes the stored settings, and the server, which
    // sent them, is not told of it.
    LiveLogger fed(Session(), L"Fed");
    EXPECT_EQ(fed.Values(), Values(1));
    Settle();
    // No S101F3 may name Fed, even after Settle has let pending traffic through.
    EXPECT_TRUE(m_peer.FramesOf(101, 3).empty());
}

TEST_F(Stream101, RegistrationReplyThatDoesNotReadThroughStoresWhatCameBeforeAndRegistersNothing)
{
    // The second entry has 14 values: the first is stored, the registrant is
    // not signalled, and the connection is closed after the wait.
    m_peer.SetHandler([](ServerPeer& peer, const ServerPeer::Received& received) {
        if (received.message.Function() == 1)
            peer.Send(ServerPeer::RegistrationReply(
                received.message.nSystemBytes,
                {item::Entry(L"First", Values(3)), item::List({item::Text(L"Second"), item::U4(std::vector<uint32_t>(14, 7))})}));
    });
    OstrelLog::autoConnection = false;
    Build();
    EXPECT_FALSE(Session()->registered);
    std::vector<uint32_t> values;
    ASSERT_TRUE(StoredValues(L"First", &values));
    EXPECT_EQ(values, Values(3));
    // Second had 14 values, so nothing of it was stored.
    EXPECT_FALSE(StoredValues(L"Second", &values));
    EXPECT_TRUE(m_peer.WaitForDisconnect());
}

TEST_F(Stream101, LoggersCreatedAfterRegistrationAreAnnouncedOncePerNewName)
{
    BuildRegistered();
    {
        LiveLogger first(Session(), L"Motion");
        // The announcements checked below still carry DefaultValues after this change.
        first.State().loggingTarget = LOGGING_TARGET_CONSOLE;
        // A second logger of the name, and a name whose settings are stored
        // already, are not announced.
        LiveLogger second(Session(), L"Motion");
        LiveLogger another(Session(), L"Vision");
        // Waits for two announcements while all three loggers are alive.
        ASSERT_TRUE(m_peer.WaitForFrames(101, 3, 2));
    }
    // Motion's logger is gone but its entry stays stored, so a new Motion logger is not announced
    // again. Settle gives a third announcement time to show if one were sent.
    LiveLogger again(Session(), L"Motion");
    Settle();

    const std::vector<ServerPeer::Received> vecAnnounced = m_peer.FramesOf(101, 3);
    ASSERT_EQ(vecAnnounced.size(), 2u);
    const std::vector<std::wstring> names = {L"Motion", L"Vision"};
    for (size_t i = 0; i < vecAnnounced.size(); ++i)
    {
        const Message& message = vecAnnounced[i].message;
        // Announcements carry no W-bit, so no reply is expected. Each one still has its own system
        // bytes, which is checked after the loop.
        EXPECT_FALSE(message.WaitBit());
        EXPECT_NE(message.nSystemBytes, 0u);
        ASSERT_TRUE(message.body.Is(SECS_LIST, 1)) << Describe(message.body);
        const Node& entry = message.body.children[0];
        ASSERT_TRUE(entry.Is(SECS_LIST, 2) && entry.children[0].Is(SECS_TWO_BYTE_CHAR, names[i].size()) &&
                    entry.children[1].Is(SECS_U4, 15))
            << Describe(message.body);
        EXPECT_EQ(entry.children[0].Text(), names[i]);
        EXPECT_EQ(entry.children[1].U4(), DefaultValues());
    }
    EXPECT_NE(vecAnnounced[0].message.nSystemBytes, vecAnnounced[1].message.nSystemBytes);
}

TEST_F(Stream101, StoredSettingsReachLoggersCreatedLaterButNotLiveOnes)
{
    BuildRegistered();
    LiveLogger live(Session(), L"Live");
    // S101F51 with the W-bit set and system bytes 77: settings for Live, which has a logger, and
    // for Future, which has none.
    ASSERT_TRUE(m_peer.Send(MakeFrame(101, 51, true, 77,
                                      item::List({item::Entry(L"Live", Values(4)), item::Entry(L"Future", Values(5))}))));
    Settle();
    // The live logger keeps its defaults, but its stored entry changes.
    EXPECT_EQ(live.Values(), DefaultValues());
    std::vector<uint32_t> values;
    ASSERT_TRUE(StoredValues(L"Live", &values));
    EXPECT_EQ(values, Values(4));
    LiveLogger future(Session(), L"Future");
    EXPECT_EQ(future.Values(), Values(5));
    // Never answered, even with the W-bit set.
    EXPECT_TRUE(m_peer.FramesOf(101, 52).empty());
}

TEST_F(Stream101, AppliedSettingsReachEveryLiveLoggerOfTheNameAtOnce)
{
    BuildRegistered();
    LiveLogger first(Session(), L"Axis");
    LiveLogger second(Session(), L"Axis");
    LiveLogger bystander(Session(), L"Bystander");
    ASSERT_TRUE(m_peer.Send(MakeFrame(101, 55, true, 78,
                                      item::List({item::Entry(L"Axis", Values(6)), item::Entry(L"Nobody", Values(7))}))));
    // The wait is on the second logger. The first is then expected to hold the same values without
    // a further wait.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return second.Values() == Values(6); }));
    EXPECT_EQ(first.Values(), Values(6));
    EXPECT_EQ(bystander.Values(), DefaultValues());
    std::vector<uint32_t> values;
    ASSERT_TRUE(StoredValues(L"Axis", &values));
    EXPECT_EQ(values, Values(6));
    // A name with neither an entry nor a logger gets no entry.
    EXPECT_FALSE(StoredValues(L"Nobody", &values));
    Settle();
    // An S101F55 is not answered either.
    EXPECT_TRUE(m_peer.FramesOf(101, 56).empty());
}

// A named case: the names sent, and one expected flag per name in the same order.
struct FlagCase
{
    const char* pszName;
    std::vector<std::wstring> request;
    std::vector<bool> expected;
};

TEST_F(Stream101, ExistenceQuestionsGetOneFlagPerNameInRequestOrder)
{
    BuildRegistered();
    LiveLogger live(Session(), L"Live");
    LiveLogger other(Session(), L"Other");
    {
        LiveLogger gone(Session(), L"Gone");
    }
    // "live" in lower case gives false: names match only when their case matches.
    const FlagCase aCases[] = {
        {"one live name", {L"Live"}, {true}},
        {"one name without a logger", {L"Gone"}, {false}},
        {"several names", {L"Other", L"Gone", L"Live", L"live"}, {true, false, true, false}},
        {"no name at all", {}, {}},
    };
    // Each request gets fresh system bytes, starting from 0x53000001.
    uint32_t nSystemBytes = 0x53000000;
    for (const FlagCase& flagCase : aCases)
    {
        // Every case is sent with and without the W-bit, and a reply is expected both times.
        for (const bool bWaitBit : {true, false})
        {
            SCOPED_TRACE(std::string(flagCase.pszName) + (bWaitBit ? ", W-bit set" : ", W-bit clear"));
            std::vector<Bytes> names;
            for (const std::wstring& strName : flagCase.request)
                names.push_back(item::Text(strName));
            Message reply;
            ASSERT_TRUE(Ask(53, item::List(names), &reply, ++nSystemBytes, 20000, bWaitBit));
            EXPECT_FALSE(reply.WaitBit());
            // L[n]{B[1] x n}: a list that counts the names, one flag each.
            ASSERT_TRUE(reply.body.Is(SECS_LIST, flagCase.expected.size())) << Describe(reply.body);
            std::vector<bool> flags;
            for (const Node& child : reply.body.children)
            {
                ASSERT_TRUE(child.Is(SECS_BOOLEAN, 1)) << Describe(reply.body);
                // Each child is one boolean, so the flag is its first value.
                flags.push_back(child.Bools()[0]);
            }
            EXPECT_EQ(flags, flagCase.expected);
        }
    }
}

TEST_F(Stream101, NamesQuestionIsAnsweredWithTheLiveNamesInTheOrderTheyCame)
{
    BuildRegistered();
    Message reply;
    // Before any logger exists, the answer is an empty list.
    ASSERT_TRUE(Ask(59, item::List({}), &reply, 0x59000001));
    EXPECT_TRUE(reply.body.Is(SECS_LIST, 0)) << Describe(reply.body);

    LiveLogger second(Session(), L"Second");
    LiveLogger first(Session(), L"First");
    LiveLogger secondAgain(Session(), L"Second");
    {
        LiveLogger gone(Session(), L"Gone");
    }
    // Second and First in order of first creation. The duplicate Second appears once, and Gone,
    // whose logger was destroyed, is left out.
    ASSERT_TRUE(Ask(59, item::List({}), &reply, 0x59000002, 20000, false));
    EXPECT_EQ(Texts(reply.body), (std::vector<std::wstring>{L"Second", L"First"})) << Describe(reply.body);
    for (const Node& child : reply.body.children)
        EXPECT_EQ(child.chFormat, SECS_TWO_BYTE_CHAR);

    // Any other body goes unanswered.
    ASSERT_TRUE(m_peer.Send(MakeFrame(101, 59, true, 0x59000003, item::List({item::Text(L"First")}))));
    ASSERT_TRUE(m_peer.Send(MakeFrame(101, 59, true, 0x59000004, Bytes())));
    Settle();
    // Any S101F60 seen must belong to other requests, not to the two malformed ones.
    for (const ServerPeer::Received& received : m_peer.FramesOf(101, 60))
        EXPECT_TRUE(received.message.nSystemBytes != 0x59000003 && received.message.nSystemBytes != 0x59000004);
}

TEST_F(Stream101, RemovalDropsTheSettingsOfNamesWithoutALiveLogger)
{
    BuildRegistered();
    LiveLogger live(Session(), L"Live");
    {
        LiveLogger goneA(Session(), L"GoneA");
        LiveLogger goneB(Session(), L"GoneB");
    }
    std::vector<uint32_t> values;
    // GoneA's entry outlived its logger, and that is what a removal has to clear.
    ASSERT_TRUE(StoredValues(L"GoneA", &values));

    // The flag is true for each name that a removal takes out: false for Live, which has a logger;
    // true for Unknown, which had nothing stored; and true again for names already dropped.
    const FlagCase aCases[] = {
        {"a live name keeps its entry", {L"Live"}, {false}},
        {"several names", {L"GoneA", L"Live", L"Unknown"}, {true, false, true}},
        {"a name dropped before is dropped again", {L"GoneA", L"GoneB"}, {true, true}},
        {"no name at all", {}, {}},
    };
    uint32_t nSystemBytes = 0x61000000;
    for (const FlagCase& flagCase : aCases)
    {
        SCOPED_TRACE(flagCase.pszName);
        std::vector<Bytes> names;
        for (const std::wstring& strName : flagCase.request)
            names.push_back(item::Text(strName));
        Message reply;
        ASSERT_TRUE(Ask(61, item::List(names), &reply, ++nSystemBytes));
        ASSERT_TRUE(reply.body.Is(SECS_LIST, flagCase.expected.size())) << Describe(reply.body);
        std::vector<bool> flags;
        for (const Node& child : reply.body.children)
        {
            ASSERT_TRUE(child.Is(SECS_BOOLEAN, 1)) << Describe(reply.body);
            flags.push_back(child.Bools()[0]);
        }
        EXPECT_EQ(flags, flagCase.expected);
    }
    EXPECT_TRUE(StoredValues(L"Live", &values));
    EXPECT_FALSE(StoredValues(L"GoneA", &values));
    EXPECT_FALSE(StoredValues(L"GoneB", &values));

    // A later logger of a dropped name starts from its own values, and is
    // announced as new.
    const size_t nAnnounced = m_peer.FramesOf(101, 3).size();
    LiveLogger reborn(Session(), L"GoneA");
    EXPECT_EQ(reborn.Values(), DefaultValues());
    // Waits for one announcement more than before.
    ASSERT_TRUE(m_peer.WaitForFrames(101, 3, nAnnounced + 1));
    EXPECT_EQ(m_peer.FramesOf(101, 3).back().message.body.children[0].children[0].Text(), L"GoneA");
}

// The function to send, the body it carries, and the error code the session must report.
struct MalformedCase
{
    const char* pszName;
    unsigned int nFunction;
    Bytes body;
    int iErrorCode;
};

TEST_F(Stream101, MalformedMessagesAreRefusedWithTheirErrorCodeAndTheSessionGoesOn)
{
    BuildRegistered();
    LiveLogger live(Session(), L"Live");
    // Read and applied before the bad item of the first case.
    const Bytes validEntry = item::Entry(L"Live", Values(8));
    // As the table pairs them: an item of the wrong format gives INVALID_FORMAT; wrong counts,
    // lengths or an unexpected message give INVALID_DATA; a missing body gives OUT_OF_RANGE.
    const MalformedCase aCases[] = {
        {"an entry with 14 values", 55,
         item::List({validEntry, item::List({item::Text(L"Short"), item::U4(std::vector<uint32_t>(14, 1))})}),
         qHSMS::HSMS_ERROR_INVALID_DATA},
        {"an entry of three items", 51,
         item::List({item::List({item::Text(L"Three"), item::U4(Values(1)), item::U4({1})})}),
         qHSMS::HSMS_ERROR_INVALID_DATA},
        {"a name in ASCII", 51, item::List({item::List({item::Ascii("Ascii"), item::U4(Values(1))})}),
         qHSMS::HSMS_ERROR_INVALID_FORMAT},
        {"values as text", 55, item::List({item::List({item::Text(L"Live"), item::Text(L"fifteen chars!!")})}),
         qHSMS::HSMS_ERROR_INVALID_FORMAT},
        {"settings that are no list", 55, item::U4(Values(1)), qHSMS::HSMS_ERROR_INVALID_FORMAT},
        {"a number where a name belongs", 53, item::List({item::U4({1})}), qHSMS::HSMS_ERROR_INVALID_FORMAT},
        {"a removal with a number after a name", 61, item::List({item::Text(L"Dropped"), item::U4({1})}),
         qHSMS::HSMS_ERROR_INVALID_FORMAT},
        {"a names question with a body", 59, item::List({item::Text(L"Live")}), qHSMS::HSMS_ERROR_INVALID_DATA},
        {"a question without a body", 53, Bytes(), qHSMS::HSMS_ERROR_OUT_OF_RANGE},
        {"an unexpected registration reply", 2, item::List({item::List({item::U4({1, 2, 3})}), item::List({})}),
         qHSMS::HSMS_ERROR_INVALID_DATA},
        // The frame itself does not hold together: the list announces three
        // children and one follows; an item runs past the frame's end.
        {"a list cut short", 55, Bytes{0x01, 0x03, 0x01, 0x00}, qHSMS::HSMS_ERROR_INVALID_DATA},
        {"an item longer than the frame", 53, Bytes{0x01, 0x01, 0x49, 0x20, 0x00, 0x01}, qHSMS::HSMS_ERROR_INVALID_DATA},
    };
    // A name that the removal would drop before it meets the bad item.
    {
        // The logger is gone, so its name has only a stored entry.
        LiveLogger dropped(Session(), L"Dropped");
    }
    uint32_t nSystemBytes = 0x7A000000;
    for (const MalformedCase& malformed : aCases)
    {
        SCOPED_TRACE(malformed.pszName);
        // Resetting the code to 0 means the wait below sees this frame's code, even when two cases
        // in a row share the same code.
        Session()->SetErrorCode(0);
        const uint32_t nRequest = ++nSystemBytes;
        ASSERT_TRUE(m_peer.Send(MakeFrame(101, malformed.nFunction, true, nRequest, malformed.body)));
        // The store sets a code of its own while it parses; the session's
        // code replaces it once the frame is refused, so wait for that one.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return Session()->GetErrorCode() == malformed.iErrorCode; }))
            << "the last code was " << Session()->GetErrorCode();
        // The session reads the next message as usual, and nothing answered
        // the refused one.
        Settle();
        // A reply would be function + 1 with the request's system bytes.
        for (const ServerPeer::Received& received : m_peer.FramesOf(101, malformed.nFunction + 1))
            EXPECT_NE(received.message.nSystemBytes, nRequest) << "the refused message was answered";
    }
    // Entries read before the first bad item keep their effect, the rest
    // have none.
    std::vector<uint32_t> values;
    // Live keeps the values of the valid entry that the first case read before its bad item.
    EXPECT_EQ(live.Values(), Values(8));
    EXPECT_FALSE(StoredValues(L"Short", &values));
    EXPECT_FALSE(StoredValues(L"Three", &values));
    // Dropped has no entry left: the removal took effect for the name it read before its bad item.
    EXPECT_FALSE(StoredValues(L"Dropped", &values));
    EXPECT_FALSE(StoredValues(L"Ascii", &values));
    // Refused frames did not end the registration.
    EXPECT_TRUE(Session()->registered);
}

TEST_F(Stream101, MessagesOfOtherFunctionsAndStreamsAreIgnored)
{
    BuildRegistered();
    LiveLogger live(Session(), L"Live");
    // Functions 101, 103 and 4 and the unknown 57 on stream 101, an S1F1, and an S102F55 that
    // carries valid settings for Live.
    const Bytes aFrames[] = {
        MakeFrame(101, 101, false, 1, item::List({})),
        MakeFrame(101, 103, true, 2, item::List({})),
        MakeFrame(101, 57, true, 3, item::List({})),
        MakeFrame(101, 4, false, 4, item::List({})),
        MakeFrame(1, 1, true, 5, Bytes()),
        MakeFrame(102, 55, true, 6, item::List({item::Entry(L"Live", Values(9))})),
    };
    for (const Bytes& frame : aFrames)
        ASSERT_TRUE(m_peer.Send(frame));
    Settle();
    // Live keeps its defaults: the settings sent on stream 102 were not applied.
    EXPECT_EQ(live.Values(), DefaultValues());
    // Only the settling question was answered.
    for (const ServerPeer::Received& received : m_peer.Frames())
        EXPECT_TRUE(received.message.Function() == 1 || received.message.Function() == 3 ||
                    received.message.Function() == 60)
            << "function " << received.message.Function();
}
}
