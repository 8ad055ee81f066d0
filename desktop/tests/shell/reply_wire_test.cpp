#include <gtest/gtest.h>

#include <string>

#include "shell/reply_wire.hpp"

namespace morvane::desktop {
namespace {

// What the page makes of an answer: its text parsed, each part put back where its path says.
Json page_view(const WireReply& wire) {
    Json answer = Json::parse(wire.text);
    if (!answer.contains("parts")) {
        EXPECT_TRUE(wire.parts.empty());
        return answer;
    }
    const Json paths = answer["parts"];
    answer.erase("parts");
    EXPECT_EQ(paths.size(), wire.parts.size());
    for (std::size_t i = 0; i < paths.size() && i < wire.parts.size(); ++i) {
        Json* at = &answer["ok"];
        for (const Json& step : paths[i]) at = step.is_string() ? &(*at)[step.get<std::string>()] : &(*at)[step.get<std::size_t>()];
        EXPECT_TRUE(at->is_null()) << "a lifted string leaves null in the text";
        *at = wire.parts[i];
    }
    return answer;
}

std::string long_text(char fill) { return std::string(min_part_bytes, fill); }

TEST(ReplyWire, LongStringsTravelBesideTheTextAndComeBackWhereTheyWere) {
    const std::string body = long_text('x');
    const std::string with_bom_and_nul = "\xEF\xBB\xBF" + long_text('y') + std::string(1, '\0') + "\xC3\xBC";
    struct Case {
        const char* name;
        Json result;
        std::size_t parts;
    };
    const Case cases[] = {
        {"a small result", Json{{"status", 200}, {"body", "ok"}, {"tags", {"a", "b"}}}, 0},
        {"one byte short", Json{{"body", std::string(min_part_bytes - 1, 'x')}}, 0},
        {"a response body and its base64", Json{{"status", 200}, {"headers", {{"a", "b"}}}, {"body", body}, {"bodyBase64", body}}, 2},
        {"strings inside arrays", Json{{"items", Json::array({Json{{"a", body}}, "short", body})}}, 2},
        {"the result itself", Json(body), 1},
        {"a key to escape", Json{{"a\"b\\c", body}}, 1},
        {"a byte order mark, a NUL and non-ASCII text", Json{{"body", with_bom_and_nul}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WireReply wire = wire_reply(Reply::result(c.result));
        EXPECT_EQ(wire.parts.size(), c.parts);
        if (c.parts > 0) {
            EXPECT_LT(wire.text.size(), min_part_bytes);
        }
        EXPECT_EQ(page_view(wire), (Json{{"ok", c.result}}));
    }
}

TEST(ReplyWire, TextThatIsNotUtf8StaysInTheJsonWithItsFaultsReplaced) {
    const std::string broken = long_text('x') + "\xFF";
    const WireReply wire = wire_reply(Reply::result(Json{{"body", broken}}));
    EXPECT_TRUE(wire.parts.empty());
    EXPECT_EQ(page_view(wire)["ok"]["body"], long_text('x') + "\xEF\xBF\xBD");
}

// A string not UTF-8 shows which strings the hand-over took as checked: only it lifts one unscanned.
TEST(ReplyWire, OnlyTheStringsAtTheCheckedPathsAreTakenAsUtf8) {
    const std::string broken = long_text('x') + "\xFF";
    const Json result{{"body", broken}, {"items", Json::array({broken, broken})}, {"1", broken}, {"nested", {{"body", broken}}}};
    struct Case {
        const char* name;
        std::vector<Json> checked;
        std::vector<Json> lifted;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"a key", {Json::array({"body"})}, {Json::array({"body"})}},
        {"an index, not its neighbour nor the key of its digits", {Json::array({"items", 1})}, {Json::array({"items", 1})}},
        {"a key of digits, not the index", {Json::array({"1"})}, {Json::array({"1"})}},
        {"a path, not the same key further down", {Json::array({"nested", "body"})}, {Json::array({"nested", "body"})}},
        {"paths to no string", {Json::array({"items"}), Json::array({"body", 0}), Json::array()}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = Reply::result(result);
        reply.utf8_paths = c.checked;
        const WireReply wire = wire_reply(std::move(reply));
        const Json text = Json::parse(wire.text);
        EXPECT_EQ(text.value("parts", Json::array()), Json(c.lifted));
        EXPECT_EQ(wire.parts.size(), c.lifted.size());
    }
}

TEST(ReplyWire, PartsTooLongToHandOverAreListedAsHeld) {
    const std::string body(min_held_bytes, 'x');
    const WireReply wire =
        wire_reply(Reply::result(Json{{"body", body}, {"bodyBase64", long_text('y')}, {"last", std::string(min_held_bytes - 1, 'z')}}));
    ASSERT_EQ(wire.parts.size(), 3u);
    EXPECT_EQ(wire.held, (std::vector<std::size_t>{0}));
    EXPECT_EQ(Json::parse(wire.text)["held"], Json::array({0}));
    EXPECT_EQ(wire.parts[0], body);
}

TEST(ReplyWire, ErrorsAreTextOnly) {
    const std::string text = long_text('e');
    struct Case {
        const char* name;
        Reply reply;
        Json expected;
    };
    const Case cases[] = {
        {"an error text", Reply::failure(text), Json{{"err", text}}},
        {"a structured failure", Reply::failure_value(Json{{"error", "step failed"}, {"log", text}}),
         Json{{"err", {{"error", "step failed"}, {"log", text}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WireReply wire = wire_reply(c.reply);
        EXPECT_TRUE(wire.parts.empty());
        EXPECT_EQ(Json::parse(wire.text), c.expected);
    }
}

TEST(ReplyWire, AWrittenResultTravelsAsOneTextWithItsLongStringsInside) {
    const Json result{{"spec", {{"endpoints", Json::array({"a\"b"})}}}, {"document", {{"info", long_text('d')}}}};
    const WireReply wire = wire_reply(Reply::result(WrittenResult{[&](schema::JsonWriter& out) { out.value(result); }}));
    EXPECT_TRUE(wire.parts.empty());
    EXPECT_EQ(wire.text, Json({{"ok", result}}).dump());
}

}  // namespace
}  // namespace morvane::desktop
