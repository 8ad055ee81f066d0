#include <gtest/gtest.h>

#include <morvane/engine/protocol/http/response_parts.hpp>

using namespace morvane::engine::protocol;
using namespace morvane::engine::protocol::http;

TEST(CollectHeaders, GroupsByNameAndJoinsRepeats) {
    auto collected = collect_headers({{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"}});
    EXPECT_EQ(collected.map, (morvane::schema::TextMap{{"content-type", "text/plain"}, {"set-cookie", "a=1, b=2"}}));
    EXPECT_EQ(collected.list, (std::vector<HeaderLine>{
                                  {"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"content-type", "text/plain"}}));
}

TEST(CollectHeaders, EachNamesLinesFollowItsFirstInArrivalOrder) {
    auto collected = collect_headers({{"Vary", "a"}, {"X-One", "1"}, {"vary", "b"}, {"X-Two", "2"}, {"x-one", "3"},
                                      {"VARY", "c"}});
    EXPECT_EQ(collected.map, (morvane::schema::TextMap{{"vary", "a, b, c"}, {"x-one", "1, 3"}, {"x-two", "2"}}));
    EXPECT_EQ(collected.list, (std::vector<HeaderLine>{
                                  {"vary", "a"}, {"vary", "b"}, {"vary", "c"}, {"x-one", "1"}, {"x-one", "3"}, {"x-two", "2"}}));
}

TEST(CollectHeaders, NonAsciiValuesAreDecodedLossily) {
    auto collected = collect_headers({{"X-Name", "caf\xE9"}, {"X-Utf8", "caf\xC3\xA9"}, {"X-Tab", "a\tb"}});
    EXPECT_EQ(collected.map.at("x-name"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(collected.map.at("x-utf8"), "caf\xC3\xA9");
    EXPECT_EQ(collected.map.at("x-tab"), "a\tb");
}

TEST(CapBody, NeverSplitsACharacter) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        std::string body;
        std::size_t cap;
        std::string expected;
    };
    const Case cases[] = {
        {"hello", 0, "hello"},
        {"hello", 5, "hello"},
        {"hello", 3, "hel"},
        {"ab" + emoji, 3, "ab"},
        {"ab" + emoji, 5, "ab"},
        {"ab" + emoji, 6, "ab" + emoji},
        {emoji + emoji, 7, emoji},
        // Not UTF-8 text: cut at exactly the cap.
        {"\xFF\xFE\xFD\xFC\xFB\xFA", 4, "\xFF\xFE\xFD\xFC"},
        {"ab" + emoji, 1, "a"},
    };
    for (const auto& c : cases) {
        std::string body = c.body;
        cap_body(body, c.cap);
        EXPECT_EQ(body, c.expected) << c.body << " / " << c.cap;
    }
}

TEST(BodyText, RawBytesAreKeptOnlyForNonUtf8Bodies) {
    auto utf8 = body_text("caf\xC3\xA9");
    EXPECT_EQ(utf8.text, "caf\xC3\xA9");
    EXPECT_EQ(utf8.bytes, std::nullopt);
    auto binary = body_text("\x89PNG\xFF");
    EXPECT_EQ(binary.text, "\xEF\xBF\xBDPNG\xEF\xBF\xBD");
    EXPECT_EQ(binary.bytes, "\x89PNG\xFF");
}
