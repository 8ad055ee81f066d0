#include "morvane/engine/spec/document_text.hpp"

#include <string>

#include <gtest/gtest.h>

using morvane::engine::spec::parse_spec_text;
using morvane::schema::Json;

TEST(ParseSpecText, ReadsJsonAndYamlAlike) {
    struct Case {
        std::string text;
        const char* json;
    };
    const Case cases[] = {
        // The YAML reader refuses escaped surrogate pairs; the JSON reader takes them.
        {R"({"emoji": "\ud83d\ude00", "n": 1})", "{\"emoji\":\"\xF0\x9F\x98\x80\",\"n\":1}"},
        {"\xEF\xBB\xBF{\"b\": 1, \"a\": 2}", R"({"b":1,"a":2})"},
        {"  [1, 2]\n", "[1,2]"},
        // Flow YAML that is not JSON, with a status code key, falls through to the YAML reader.
        {"{200: ok, b: [x]}", R"({"200":"ok","b":["x"]})"},
        {"responses:\n  404: {description: gone}\n", R"({"responses":{"404":{"description":"gone"}}})"},
    };
    for (const auto& c : cases) {
        auto json = parse_spec_text(c.text);
        ASSERT_TRUE(json) << c.text << ": " << json.error().message;
        EXPECT_EQ(json->dump(), c.json) << c.text;
    }
}

TEST(ParseSpecText, RefusesDeepNestingAndBrokenText) {
    for (const std::string& text : {std::string(200, '[') + std::string(200, ']'), std::string("{\"a\": [1,"),
                                    std::string("a: [1, 2\n")}) {
        auto json = parse_spec_text(text);
        ASSERT_FALSE(json) << text;
        EXPECT_FALSE(json.error().message.empty());
    }
}
