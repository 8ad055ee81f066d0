#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane/schema/json_text.hpp"

using namespace morvane::schema;

namespace {

std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
std::string objects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
}

TEST(JsonText, ReadsWithinTheNestingBoundAndRefusesPastIt) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {"arrays at the bound", arrays(128), ""},
        {"objects at the bound", objects(128), ""},
        {"arrays one past", arrays(129), "reply: recursion limit exceeded"},
        {"objects one past", objects(129), "reply: recursion limit exceeded"},
        {"a hostile depth", arrays(100'000), "reply: recursion limit exceeded"},
        {"deep but unclosed", std::string(100'000, '['), "reply: recursion limit exceeded"},
        {"siblings do not add up", "[" + arrays(127) + "," + arrays(127) + "]", ""},
        {"a syntax fault keeps the reader's words", "{\"a\":", "reply: [json.exception.parse_error.101] parse error"},
        {"trailing text", "{} x", "reply: [json.exception.parse_error.101] parse error at line 1, column 4"},
        {"empty text", "", "reply: [json.exception.parse_error.101]"},
    };
    for (const Case& c : cases) {
        auto value = parse_json_text(c.text, "reply");
        if (c.error.empty()) {
            EXPECT_TRUE(value) << c.name << ": " << value.error().message;
            if (value) {
                EXPECT_EQ(value->dump(), Json::parse(c.text).dump()) << c.name;
            }
        } else {
            ASSERT_FALSE(value) << c.name;
            EXPECT_EQ(value.error().message.substr(0, c.error.size()), c.error) << c.name << ": " << value.error().message;
        }
        EXPECT_EQ(parse_json_or_discarded(c.text).is_discarded(), !c.error.empty()) << c.name;
    }
}

TEST(JsonText, AnEmptySourceLeavesTheWordsAlone) {
    auto value = parse_json_text(arrays(200), "");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, json_too_deep);
}

TEST(JsonText, KeepsMemberOrderAndShowsOnlyOutermostKeys) {
    std::vector<std::string> keys;
    auto value = parse_json_text(R"({"z":{"inner":1},"a":[{"x":2}],"z":3})", "doc",
                                 [&](const std::string& key) { keys.push_back(key); });
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "z"}));
    EXPECT_EQ(value->dump(), R"({"z":3,"a":[{"x":2}]})");

    keys.clear();
    ASSERT_TRUE(parse_json_text(R"([{"a":1}])", "doc", [&](const std::string& key) { keys.push_back(key); }));
    EXPECT_TRUE(keys.empty());
}

// Wide enough that the reader indexes the object's keys: 100 keys given three times each in a
// scattered order read as nlohmann's own reader reads them, each in its first place with its
// last value, and so do repeats in a narrow object beside them.
TEST(JsonText, WideObjectsKeepOrderAndRepeatsAsTheReaderDid) {
    std::string text = "{";
    for (int i = 0; i < 300; ++i) text += "\"k" + std::to_string(i * 19 % 100) + "\":" + std::to_string(i) + ",";
    text += R"("narrow":{"a":1,"b":2,"a":{"c":3}}})";
    auto value = parse_json_text(text, "doc");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(value->size(), 101u);
    EXPECT_EQ(value->dump(), Json::parse(text).dump());
    EXPECT_EQ((*value)["k19"], 201);
    EXPECT_EQ(value->begin().key(), "k0");
}

// Objects read one after another at the same depth, wide after wide, narrow after wide and a
// nested one between, each with the keys of the one before: each holds only its own members.
TEST(JsonText, SiblingObjectsHoldOnlyTheirOwnMembers) {
    const auto wide = [](int offset, int step) {
        std::string text = "{";
        for (int i = 0; i < 60; ++i) text += "\"k" + std::to_string((i * step + offset) % 40) + "\":" + std::to_string(i) + ",";
        return text + "\"end\":0}";
    };
    const std::string texts[] = {
        "[" + wide(0, 7) + "," + wide(3, 11) + "]",
        "[" + wide(0, 7) + R"(,{"k0":1,"k1":2,"k0":3}])",
        "[" + wide(5, 3) + ",{\"k1\":[" + wide(0, 7) + "]}," + wide(0, 13) + "]",
        R"({"a":{"k":1,"k":2},"b":{"k":3},"c":{}})",
    };
    for (const std::string& text : texts) {
        auto value = parse_json_text(text, "doc");
        ASSERT_TRUE(value) << value.error().message;
        EXPECT_EQ(value->dump(), Json::parse(text).dump()) << text;
    }
}

}  // namespace

namespace {

// Each value's kind, as the dump of a number does not tell an unsigned from a signed one.
std::string kinds(const Json& value) {
    std::string out(1, static_cast<char>('0' + static_cast<int>(value.type())));
    if (value.is_structured()) {
        for (const Json& child : value) out += kinds(child);
    }
    return out;
}

// The text is read to the value and kinds nlohmann's own reader gives, or refused where it
// refuses, whichever scanner reads it.
TEST(JsonText, ReadsEveryTextAsNlohmannsReaderDoes) {
    const char* texts[] = {
        "0", "-0", "5", "-5", "1.5", "-1.5e3", "1E2", "1e-400", "2.2250738585072014e-308", "0.1", "123456789012345678",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "-18446744073709551616", "1e400", "-1e400", "1e99999999999",
        "0.30000000000000004", "3.141592653589793238462643383279", "[1,-1,1.0,1e0]", "01", "1.", ".5", "-", "+1",
        R"("a\u00e9\ud83d\ude00\n\t\"\\\/b")", R"("\u0000x")", R"("\ud800")", R"("\udc00\ud800")", "\"\xc3\xa9\"",
        "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xc0\xaf\"", "\"\x01\"", "\"\xef\xbb\xbf\"",
        "\xef\xbb\xbf{}", " {\"a\" : [ true , false , null ] } \r\n\t", "{\"a\":1,}", "[1,]", "[1 2]", "{\"a\" 1}",
        "{\"a\":1}{}", "{} ", "nul", "truex", "/* c */ 1", "1 // c", "NaN", "Infinity", "{\"a\":1,\"a\":2,\"b\":3}",
    };
    for (const char* text : texts) {
        auto value = parse_json_text(text, "");
        Json expected;
        bool refused = false;
        try {
            expected = Json::parse(text);
        } catch (const Json::exception&) {
            refused = true;
        }
        EXPECT_EQ(!value, refused) << text;
        EXPECT_EQ(parse_json_or_discarded(text).is_discarded(), refused) << text;
        if (!value || refused) continue;
        EXPECT_EQ(value->dump(), expected.dump()) << text;
        EXPECT_EQ(kinds(*value), kinds(expected)) << text;
    }
}

}  // namespace
