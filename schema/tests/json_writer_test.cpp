/*
 * Checks JsonWriter against nlohmann's own dump. Values go through written() and dumped(), which
 * must give the same bytes for scalars, nesting, escapes and malformed UTF-8. Two further tests
 * make the begin, key, value and end calls by hand: one reads the finished text back, the other
 * gathers the pieces given to a sink and joins them after a flush.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "morvane/schema/json_writer.hpp"

namespace morvane::schema {
namespace {

// Compact, with non-ASCII left as it is. The replace handler makes the dump write a replacement
// character for bytes that are not UTF-8, where the default handler would throw and leave nothing
// to compare with.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string written(const Json& value) {
    JsonWriter out;
    out.value(value);
    return out.take();
}

// Appending one char at a time keeps the NUL at the front, which a string literal would take as
// its end. DEL follows, a character the dump leaves unescaped.
std::string every_control_character() {
    std::string text;
    for (char c = 0; c < 0x20; ++c) text += c;
    return text + "\x7F";
}

// Each character the writer must look at, at each place within the blocks it reads at once
// and in the tail after them.
Json looked_at_everywhere() {
    Json texts = Json::array();
    // Eight specials at 34 places make 272 strings. The a's and b's together are always 34, so
    // moving the special shifts its place and not the length; at least one b follows it, even at
    // place 33.
    for (std::size_t at = 0; at < 34; ++at)
        for (std::string special : {"\"", "\\", "\n", "\x1F", "\x7F", " ", "\xC3\xBC", "\xFF"})
            texts.push_back(std::string(at, 'a') + special + std::string(34 - at, 'b'));
    return texts;
}

// The dump is the oracle: a written text must read back as the same bytes the tree would give.
TEST(JsonWriter, WritesWhatTheDumpOfTheSameTreeWrites) {
    struct Case {
        const char* name;
        Json value;
    };
    const Case cases[] = {
        {"scalars", Json::array({nullptr, true, false, 0, -7, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::uint64_t>::max()})},
        {"floats", Json::array({0.1, 3.0, -0.0, 1e300, 2.5e-8, std::nan(""), std::numeric_limits<double>::infinity()})},
        {"empty containers", Json{{"a", Json::object()}, {"b", Json::array()}, {"c", Json::array({Json::object()})}}},
        {"nesting in order", Json::parse(R"({"z":{"y":[1,{"x":[[],[2]]}]},"a":"b"})")},
        {"escapes", Json{{"q\"uote", "back\\slash / \"quoted\"\n\ttab\r\b\f"}}},
        {"control characters", Json(every_control_character())},
        {"a character to look at anywhere in a long text", looked_at_everywhere()},
        {"non-ASCII", Json("\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBB\xBF \xED\x9F\xBF \xF4\x8F\xBF\xBF")},
        // One fault per string: a string with any fault is the dump's to write whole.
        {"a lone continuation byte", Json("a\x80z")},
        {"overlong forms", Json::array({"\xC0\xAF", "\xE0\x80\xAF", "\xF0\x80\x80\xAF"})},
        {"a surrogate", Json("\xED\xA0\x80")},
        {"past U+10FFFF", Json::array({"\xF4\x90\x80\x80", "\xF5\x80\x80\x80"})},
        {"a sequence cut short", Json::array({"\xE2\x82z", "\xF0\x9F\x98"})},
        {"a key that is not UTF-8", Json{{"k\xFF", "v"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(written(c.value), dumped(c.value)) << c.name;
}

TEST(JsonWriter, PutsCommasBetweenItemsItWritesOneByOne) {
    JsonWriter out;
    // The calls name no comma or colon, so the writer must work out from its nesting where each
    // belongs, also after an empty object or array and after a whole tree given to value().
    out.begin_object().key("a").begin_array().string("x").null().begin_object().end_object().boolean(true).end_array();
    out.key("b").value(Json{{"c", 1}}).key("d").begin_array().end_array().end_object();
    EXPECT_EQ(out.text(), R"({"a":["x",null,{},true],"b":{"c":1},"d":[]})");
}

TEST(JsonWriter, HandsLongTextToItsSinkInPiecesBetweenValues) {
    Json value = Json::array();
    // Each item takes 117 to 120 bytes, so the whole text is about 240 KB.
    for (int i = 0; i < 2000; ++i) value.push_back(Json{{"name", std::string(100, 'a' + i % 26)}, {"i", i}});
    std::vector<std::string> pieces;
    JsonWriter out([&](std::string_view piece) { pieces.emplace_back(piece); });
    out.begin_object().key("items").value(value).end_object();
    // The last stretch of text reaches the sink only by this call; the pieces are joined and
    // compared after it.
    out.flush();
    ASSERT_GT(pieces.size(), 2u);
    std::string whole;
    for (const auto& piece : pieces) {
        // A piece may run past piece_bytes, as it is cut between values, but by less than another
        // piece_bytes.
        EXPECT_LT(piece.size(), 2 * JsonWriter::piece_bytes);
        whole += piece;
    }
    EXPECT_EQ(whole, dumped(Json{{"items", value}}));
}

}  // namespace
}  // namespace morvane::schema
