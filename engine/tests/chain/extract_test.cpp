/*
 * Checks what an extraction takes from a response's status, headers or body, and the exact error
 * text when it finds nothing usable. The helper turns success and failure alike into one string,
 * so a single table can hold both.
 */
#include <morvane/engine/chain/pipeline.hpp>

#include <gtest/gtest.h>

namespace morvane::engine {
namespace {

using schema::ExtractSource;

// The status and the one header are fixed, so cases vary only in the extraction and the body.
// Failures come back as `error: ` followed by the display text.
std::string extract(schema::Extraction extraction, std::string body) {
    protocol::EngineResponse response;
    response.status = 201;
    response.body = std::move(body);
    response.headers = {{"Content-Type", "text/plain"}};
    auto value = pipeline::extract_value(extraction, response);
    return value.ok() ? value.value() : "error: " + value.error().display();
}

TEST(ExtractValue, SourcesAndTheirFailures) {
    const std::string long_text = std::string(60, 'a') + "\r\n" + std::string(100, 'b');
    // The first member of each extraction is the name quoted in its error messages. Header names
    // match regardless of case, as `content-type` finds `Content-Type`, and `{}` stands for a path
    // that was not given, which is an error for headers and bodies but not for the status.
    const std::vector<std::pair<schema::Extraction, std::string>> cases = {
        {{"s", ExtractSource::Status, {}}, "201"},
        {{"h", ExtractSource::Header, "content-type"}, "text/plain"},
        {{"h", ExtractSource::Header, {}}, "error: extraction failed: extraction 'h' is missing the header name (`path`)"},
        {{"h", ExtractSource::Header, "x-id"}, "error: extraction failed: header 'x-id' not found for extraction 'h'"},
        {{"b", ExtractSource::Body, {}}, "error: extraction failed: extraction 'b' is missing the path (`path`)"},
        {{"b", ExtractSource::Body, "data.token"}, "t"},
        {{"b", ExtractSource::Body, ""}, R"({"data":{"token":"t"},"l":[1,2]})"},
        {{"b", ExtractSource::Body, "data.nope"},
         R"(error: extraction failed: path 'data.nope' not found in body for extraction 'b' (HTTP 201, body: {"data": {"token": "t"}, "l": [1, 2]}))"},
        {{"b", ExtractSource::Body, "/l[1]/*"}, "error: extraction failed: path '/l[1]/*' matched 2 nodes"},
    };
    for (const auto& [extraction, expected] : cases) {
        const std::string got = extract(extraction, R"({"data": {"token": "t"}, "l": [1, 2]})");
        // Only the start is compared, so a message may go on after the listed part.
        EXPECT_TRUE(got.starts_with(expected)) << got;
    }
    // A body of nothing but whitespace fails as JSON and is then described as empty rather than
    // quoted.
    EXPECT_EQ(extract({"b", ExtractSource::Body, "a"}, "  \n "),
              "error: extraction failed: response body is not JSON ([json.exception.parse_error.101] parse error at "
              "line 2, column 2: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
              "literal) for extraction 'b' (HTTP 201, empty body)");
    // The quoted body stops after 120 characters and line breaks become spaces: 60 a's, two spaces
    // for the carriage return and line feed, and 58 of the 100 b's, followed by an ellipsis.
    const std::string cut = extract({"b", ExtractSource::Body, "a"}, long_text);
    EXPECT_TRUE(cut.ends_with("(HTTP 201, body: " + std::string(60, 'a') + "  " + std::string(58, 'b') + "…)")) << cut;
}

}  // namespace
}  // namespace morvane::engine
