/*
 * Checks the rules that decide who may talk to the server and how its clients and sessions are
 * tracked, along with the shape of the answers it builds. The tests call plain functions and small
 * tables directly, with no server or socket running. Where age matters, the instant is passed in
 * as an argument. The table tests are sequences: later expectations depend on what earlier calls
 * recorded, held or released, so their steps cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include "mcp/mod.hpp"
#include "mcp/server.hpp"
#include "mcp/sessions.hpp"

namespace morvane::desktop::mcp {
namespace {

TEST(BearerGate, OnlyTheExactSchemeAndTokenPass) {
    const std::string token = "tok-123";
    struct Case {
        std::optional<std::string> header;
        bool ok;
    };
    // The scheme is accepted as Bearer or bearer but not in capitals. Blanks around the token are
    // dropped, then the whole token must match: tok-12 is too short and tok-1234 too long.
    const Case cases[] = {
        {"Bearer tok-123", true},       {"bearer tok-123", true},        {"Bearer   tok-123 \t", true},
        {std::nullopt, false},          {"BEARER tok-123", false},       {"Basic tok-123", false},
        {"Bearer ", false},             {"Bearer tok-12", false},        {"Bearer tok-1234", false},
        {"Bearer tok-123\xc3\xa9", false}, {"Bearertok-123", false},     {"Bearer tok-124", false},
    };
    for (const auto& c : cases) {
        // The view points into the string held by the case, which outlives the call. A case
        // without a header stays empty instead of becoming an empty string.
        const auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
        EXPECT_EQ(bearer_authorised(header, token), c.ok) << c.header.value_or("(none)");
    }
    EXPECT_TRUE(tokens_equal("", ""));
    // A length difference of 256 becomes 0 if it is narrowed to one byte, and the empty side
    // leaves no characters to compare. Only a check on the full lengths tells these two apart.
    EXPECT_FALSE(tokens_equal(std::string(256, 'a'), std::string(0, 'a')));  // lengths differing by 256
}

TEST(ClientIdentity, TheUserAgentNamesAProductUnlessGeneric) {
    struct Case {
        const char* ua;
        std::optional<std::string> product, version;
    };
    // Generic names such as Mozilla, curl and NODE give no product, yet their version is still
    // read. The version ends at the first space, so "agent/ " has none.
    const Case cases[] = {
        {"claude-code/1.0.33 (external, cli)", "claude-code", "1.0.33"},
        {"Mozilla/5.0 (X11; Linux x86_64)", std::nullopt, "5.0"},
        {"curl/8.5.0", std::nullopt, "8.5.0"},
        {"my-agent", "my-agent", std::nullopt},
        {"NODE", std::nullopt, std::nullopt},
        {"Go-http-client/1.1", std::nullopt, "1.1"},
        {"agent/ ", "agent", std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_agent_product(c.ua), c.product) << c.ua;
        EXPECT_EQ(user_agent_version(c.ua), c.version) << c.ua;
    }
}

TEST(ClientIdentity, TheHandshakeWinsOverTheUserAgent) {
    // The name is trimmed and the blank version becomes no version; the 2 of the user agent is not
    // borrowed to fill it. The second member of the result tells whether the identity came from
    // the handshake.
    const auto from_init = capture_client(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":" claude-code ","version":" "}}})",
        "other/2");
    ASSERT_TRUE(from_init);
    EXPECT_EQ(from_init->first, (ClientIdentity{"claude-code", std::nullopt}));
    EXPECT_TRUE(from_init->second);
    // This method carries the client info under _meta instead of directly in params.
    const auto discover = capture_client(
        R"({"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"x","version":"2"}}}})",
        std::nullopt);
    EXPECT_EQ(discover->first, (ClientIdentity{"x", "2"}));
    // A blank name in the handshake counts as none, so the user agent is used and the flag turns
    // false.
    const auto guessed = capture_client(R"({"method":"initialize","params":{"clientInfo":{"name":"  "}}})", "cursor/0.9");
    EXPECT_EQ(guessed->first, (ClientIdentity{"cursor", "0.9"}));
    EXPECT_FALSE(guessed->second);
    // A batch in an array yields nothing when the user agent is generic too, and neither does a
    // body that is not JSON.
    EXPECT_FALSE(capture_client(R"([{"method":"initialize","params":{"clientInfo":{"name":"a"}}}])", "curl/8"));
    EXPECT_FALSE(capture_client("not json", std::nullopt));
}

TEST(ClientIdentity, AGuessNeverReplacesTheHandshakeAndTheTableStartsAfreshWhenFull) {
    Identities ids;
    // The last argument marks a name taken from the handshake. Such a name survives a later guess
    // but gives way to a later handshake.
    ids.bind("s", {"real", "1"}, true);
    ids.bind("s", {"guess", std::nullopt}, false);
    EXPECT_EQ(ids.for_session("s")->name, "real");
    ids.bind("s", {"newer", std::nullopt}, true);
    EXPECT_EQ(ids.for_session("s")->name, "newer");
    // The loop starts at 1 because s already takes one place, so the table is exactly full
    // afterwards.
    for (std::size_t i = 1; i < Identities::max_sessions; ++i) ids.bind("k" + std::to_string(i), {"n", std::nullopt}, false);
    ids.bind("k1", {"again", std::nullopt}, false);  // a known session never empties it
    EXPECT_TRUE(ids.for_session("s"));
    // A new session at the cap empties the table before it is stored, so even the handshake name
    // of s is lost.
    ids.bind("one-more", {"n", std::nullopt}, false);
    EXPECT_FALSE(ids.for_session("s"));
    EXPECT_TRUE(ids.for_session("one-more"));
    EXPECT_FALSE(ids.for_session(std::nullopt));
}

TEST(ClientIdentity, SessionHeadersAreVisibleAsciiTrimmed) {
    EXPECT_EQ(session_header(" abc\t"), "abc");
    EXPECT_EQ(session_header("   "), std::nullopt);
    // One character outside ASCII rejects the whole header; it is not cut down to the part before
    // it.
    EXPECT_EQ(session_header("a\xc3\xa9"), std::nullopt);
    EXPECT_EQ(session_header(std::nullopt), std::nullopt);
}

TEST(ClientsSeen, RecentClientsOldestFirstAndAnEndedSessionLeavesAtOnce) {
    ClientsSeen seen;
    const auto now = Clock::now();
    // The names run against the alphabet, so b before a shows that the order is by age. The entry
    // from 121 seconds ago is already too old to be listed.
    seen.record("b", now - std::chrono::seconds(10));
    seen.record("a", now - std::chrono::seconds(5));
    seen.record("old", now - std::chrono::seconds(121));
    EXPECT_EQ(seen.active(now), (std::vector<std::string>{"b", "a"}));
    seen.forget_soon("a");
    EXPECT_EQ(seen.active(now), (std::vector<std::string>{"b"}));
}

TEST(LoopbackOnly, HostAndOriginMustNameTheLoopback) {
    // The port is optional, letter case does not matter, and an IPv6 address stands in brackets.
    for (const char* host : {"127.0.0.1:4000", "localhost", "LOCALHOST:1", "[::1]:9"}) EXPECT_TRUE(loopback_host(host)) << host;
    for (const char* host : {"evil.example:4000", "127.0.0.2", "localhost.evil.example", ""}) EXPECT_FALSE(loopback_host(host)) << host;
    for (const char* origin : {"http://localhost:5173", "https://127.0.0.1", "http://[::1]:3000"})
        EXPECT_TRUE(loopback_origin(origin)) << origin;
    for (const char* origin : {"null", "http://evil.example", "http://localhost.evil.example", "file://", "morvane://localhost"})
        EXPECT_FALSE(loopback_origin(origin)) << origin;
    // Userinfo puts the real host after the "@"; a path, query or fragment is no origin.
    for (const char* origin : {"http://127.0.0.1:1@evil.example", "http://localhost@evil.example", "http://u:p@127.0.0.1",
                               "http://127.0.0.1:80/x", "http://127.0.0.1?x", "http://localhost#f",
                               "http://127.0.0.1\\@evil.example", "http://127.0.0.1:8x", "http://[::1]x"})
        EXPECT_FALSE(loopback_origin(origin)) << origin;
    for (const char* host : {"127.0.0.1:1@evil.example", "localhost:80:80", "[::1"}) EXPECT_FALSE(loopback_host(host)) << host;
}

TEST(ClientsSeen, AnOpenSessionKeepsItsClientListedAndItsEndDropsItAtOnce) {
    ClientsSeen seen;
    const auto start = Clock::now() - std::chrono::hours(1);
    // Opening twice stands for two sessions of one client. The client is listed once and stays
    // until both have closed.
    seen.open("agent", start);
    seen.open("agent", start);
    seen.open("other", start);
    // Forty minutes is far beyond the age at which a merely recorded client drops out, so only the
    // open sessions keep these listed.
    const auto later = start + std::chrono::minutes(40);
    EXPECT_EQ(seen.active(later), (std::vector<std::string>{"agent", "other"}));
    seen.close("agent");
    EXPECT_EQ(seen.active(later), (std::vector<std::string>{"agent", "other"}));
    seen.close("agent");
    // Closing a name that was never opened leaves the others as they were.
    seen.close("never-opened");
    EXPECT_EQ(seen.active(later), (std::vector<std::string>{"other"}));
}

// The table's rules at its cap, with instants made up: nothing waits.
TEST(SessionTable, AtTheCapOnlyASessionIdleForAMinuteGivesWay) {
    using Table = SessionTable<int>;
    const auto t0 = Table::Clock::now();
    // Collects the sessions the table lets go. As shared pointers they outlive their table
    // entries.
    Table::Gone gone;
    Table table;
    for (std::size_t i = 0; i < Table::max_sessions; ++i) {
        // The stored number is the index, which later tells which session was dropped.
        ASSERT_TRUE(table.create((i < 10 ? "s0" : "s") + std::to_string(i), std::make_shared<int>(int(i)), t0, gone));
    }
    // At 59 seconds no session has been idle for a full minute, so a full table refuses the
    // newcomer and drops nothing.
    const auto soon = t0 + std::chrono::seconds(59);
    EXPECT_FALSE(table.create("new", std::make_shared<int>(-1), soon, gone));
    EXPECT_TRUE(gone.empty());

    // A minute on, the least recently used idle one goes; a busy one never does.
    table.acquire("s00", soon, gone);
    // s00 stays held from the line above, while s01 is used and released, which makes its last use
    // recent.
    table.acquire("s01", soon, gone);
    table.release("s01", soon, gone);
    const auto minute = t0 + std::chrono::seconds(61);
    EXPECT_TRUE(table.create("new", std::make_shared<int>(-1), minute, gone));
    ASSERT_EQ(gone.size(), 1u);
    // At 61 seconds s00 is busy and s01 has been idle for only 2 seconds. The rest were last used
    // at t0, and the one expected to go is the earliest created, s02 with the value 2.
    EXPECT_EQ(*gone[0], 2);
    // These checks acquire as well, so s00 and s01 are both held from here on, which the counts
    // below rely on.
    EXPECT_NE(table.acquire("s00", minute, gone).first, nullptr);
    EXPECT_NE(table.acquire("s01", minute, gone).first, nullptr);
    EXPECT_EQ(table.acquire("s02", minute, gone).first, nullptr);
    EXPECT_EQ(table.size(), Table::max_sessions);

    // Past the idle expiry only what is in progress stays.
    gone.clear();
    table.acquire("new", minute, gone);
    table.acquire("new", minute, gone);
    // An acquire also sweeps out sessions past the idle expiry, so an hour later the unheld ones
    // are gone.
    EXPECT_NE(table.acquire("s00", t0 + std::chrono::hours(1), gone).first, nullptr);
    EXPECT_EQ(table.size(), 3u);  // s00 and s01 held since, new twice

    // A stream whose peer left ends its session once nothing else of it runs.
    table.release("new", minute, gone, true);
    EXPECT_EQ(table.size(), 3u);
    // The first release left one use of the session open. This one ends the last, and the true
    // flag removes it at once instead of leaving it to idle out.
    table.release("new", minute, gone, true);
    EXPECT_EQ(table.size(), 2u);
}

TEST(ToolResult, AValueIsIndentedTextAndStructuredContent) {
    const auto value = tool_result(Json::parse(R"({"a":[1,{}],"b":[],"c":"x"})"));
    // Nested values are indented by two spaces, while empty objects and arrays stay on one line.
    EXPECT_EQ(value["content"][0]["text"], "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": [],\n  \"c\": \"x\"\n}");
    EXPECT_EQ(value["isError"], false);
    // A plain string keeps its JSON quotes in the text but is passed on as it is in
    // structuredContent.
    EXPECT_EQ(tool_result(Json("s"))["content"][0]["text"], "\"s\"");
    EXPECT_EQ(tool_result(Json("s"))["structuredContent"], "s");
    const auto error = tool_result(schema::Error("denied by user"));
    // An error carries its message as text and has no structuredContent key.
    EXPECT_EQ(error.dump(), R"({"content":[{"type":"text","text":"denied by user"}],"isError":true})");
}

TEST(ServerInformation, TwoEmptyCapabilitiesAndTheNegotiatedVersion) {
    const auto info = server_information(Json::parse(R"({"protocolVersion":"2025-06-18"})"));
    EXPECT_EQ(info["capabilities"].dump(), R"({"resources":{},"tools":{}})");
    EXPECT_EQ(info["protocolVersion"], "2025-06-18");
    EXPECT_EQ(info["serverInfo"].dump(), R"({"name":"morvane","version":"0.1.0-preview.11"})");
    // A protocol version the server does not accept is answered with 2025-11-25 instead of an
    // error.
    EXPECT_EQ(server_information(Json::parse(R"({"protocolVersion":"1999-01-01"})"))["protocolVersion"], "2025-11-25");
    const std::string text = info["instructions"];
    EXPECT_TRUE(text.ends_with("Settings → AI → Agent skill.")) << text;
    // The bridge's timeout message uses the same phrase, so a change of wording has to be made in
    // both.
    EXPECT_NE(text.find("check get_history before trying again"), std::string::npos);
}

TEST(Resources, AnEntryNeedsATextUri) {
    EXPECT_FALSE(resource_from_json(Json::parse(R"({"name":"x"})")));
    // Without a name the uri takes its place. A mimeType that is not text is dropped, and so is
    // the unknown field.
    EXPECT_EQ(resource_from_json(Json::parse(R"({"uri":"morvane://skill","mimeType":3,"extra":1})"))->dump(),
              R"({"uri":"morvane://skill","name":"morvane://skill"})");
}

}  // namespace
}  // namespace morvane::desktop::mcp
