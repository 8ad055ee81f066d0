/*
 * Exercises the mock side's request checks, from raw text to problem list. The first tests cover
 * the helpers that turn a query string and a header list into text maps, and that read cookie
 * names out of the mapped headers. The later ones pass hand-built requests through view() to
 * validate_request, which returns one text for each problem and an empty list when it has nothing
 * to report. Texts are mostly compared whole and in order, so a change of wording or of check
 * order fails here.
 */
#include "morvane/engine/mock/validate.hpp"

#include <gtest/gtest.h>

#include "mock/endpoints.hpp"

namespace {

using namespace morvane::engine;
using namespace morvane::engine::mock::testing;
using mock::validate::base_media_type;
using mock::validate::validate_request;
using morvane::schema::HttpMethod;
using morvane::schema::TextMap;

TEST(QueryPairs, DecodesAndKeepsTheFirstOfAName) {
    // Each pair splits at its first `=`, so `k=a=b` gives the value `a=b`, and a name without `=`
    // gets an empty value. Decoding is all or nothing for a piece of text: %FF alone is not valid
    // UTF-8, so `%FF+x` stays as written and even its plus is not turned into a space.
    const std::pair<const char*, TextMap> cases[] = {
        {"a=1&a=2", {{"a", "1"}}},
        {"a+b=c%20d", {{"a b", "c d"}}},
        {"a=%FF", {{"a", "%FF"}}},
        {"a=%FF+x", {{"a", "%FF+x"}}},
        {"&&", {}},
        {"", {}},
        {"limit", {{"limit", ""}}},
        {"limit=", {{"limit", ""}}},
        {"k=a=b&%41=%", {{"A", "%"}, {"k", "a=b"}}},
    };
    for (const auto& [query, pairs] : cases) EXPECT_EQ(mock::query_pairs(query), pairs) << query;
}

TEST(HeaderMap, LowerCasesJoinsRepeatsAndDropsUnsafeValues) {
    // ACCEPT and Accept fall under one lower-case name, with values joined by a comma and a space
    // in arrival order. A non-ASCII byte or a control character drops the whole entry, but a tab
    // is allowed.
    const mock::HeaderList headers = {{"X-Api-Key", "k"},          {"Accept", "a"},   {"ACCEPT", "b"},
                                      {"X-Bad", "caf\xC3\xA9"},    {"X-Tab", "a\tb"}, {"X-Ctl", "a\x01"}};
    EXPECT_EQ(mock::header_map(headers), (TextMap{{"accept", "a, b"}, {"x-api-key", "k"}, {"x-tab", "a\tb"}}));
}

TEST(CookieNames, SplitsTheJoinedCookieHeader) {
    struct Case {
        mock::HeaderList headers;
        std::vector<std::string> names;
    };
    // Two Cookie headers reach cookie_names as `a=1, b=2`. The split is on semicolons only, so the
    // second cookie becomes part of the value of `a`. A piece without `=` is skipped, while an
    // empty name and repeated names are kept.
    const Case cases[] = {
        {{{"Cookie", "a=1"}, {"Cookie", "b=2"}}, {"a"}},
        {{{"Cookie", "a=1; flag; b=2"}}, {"a", "b"}},
        {{{"Cookie", " =x; a=1;a=2"}}, {"", "a", "a"}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(mock::cookie_names(mock::header_map(c.headers)), c.names);
}

TEST(BaseMediaType, TakesTheFirstTypeWithoutParameters) {
    // The result is lower-cased and trimmed, and a comma ends it just as a semicolon does.
    const std::pair<const char*, const char*> cases[] = {
        {"Application/JSON; charset=utf-8", "application/json"},
        {"text/html, text/plain", "text/html"},
        {"  text/plain  ", "text/plain"},
        {"", ""},
    };
    for (const auto& [given, base] : cases) EXPECT_EQ(base_media_type(given), base) << given;
}

// These headers do not pass through header_map, so the cases must write their names in lower case,
// as that function would.
mock::RequestView view(TextMap query, TextMap headers, std::string body) {
    mock::RequestView v{std::move(query), std::move(headers), {}, std::move(body)};
    // Reads v.headers because the parameter was moved from on the line above.
    v.cookies = mock::cookie_names(v.headers);
    return v;
}

TEST(ValidateRequest, ReportsMissingRequiredParametersInDeclarationOrder) {
    auto e = endpoint(HttpMethod::Get, "/pets/{id}");
    // Two required entries are never reported: the path parameter, although the view carries no
    // path values, and `odd`, whose location is spelled `Query` with a capital.
    e.parameters = {param("id", "path", true),       param("limit", "query", true), param("X-Api-Key", "header", true),
                    param("session", "cookie", true), param("opt", "query", false),  param("odd", "Query", true),
                    param("say \"hi\"", "query", true)};
    struct Case {
        mock::RequestView view;
        std::vector<std::string> problems;
    };
    // An empty value counts as present, as `limit` shows. Query names are case-sensitive, so
    // `LIMIT` does not satisfy `limit`, while the declared `X-Api-Key` is found under its
    // lower-case key. Quotes in a name are escaped in the problem text.
    const Case cases[] = {
        {view({{"limit", ""}, {"say \"hi\"", "1"}}, {{"x-api-key", "k"}, {"cookie", "session=1"}}, ""), {}},
        {view({{"LIMIT", "5"}}, {}, ""),
         {"missing required query parameter \"limit\"", "missing required header parameter \"X-Api-Key\"",
          "missing required cookie parameter \"session\"", "missing required query parameter \"say \\\"hi\\\"\""}},
    };
    for (const Case& c : cases) EXPECT_EQ(validate_request(e, c.view), c.problems);
}

TEST(ValidateRequest, ChecksTheBodyPresenceMediaTypeAndFields) {
    const std::vector<spec::FieldDoc> pet_fields = {field("id", "integer", true), field("name", "string", false)};
    struct Case {
        std::string declared_type;
        bool required;
        std::vector<spec::FieldDoc> fields;
        TextMap headers;
        std::string body;
        std::vector<std::string> problems;
    };
    // A body of only whitespace counts as absent, which matters only when the body is required. A
    // missing Content-Type is no mismatch, and a `+json` type satisfies application/json. Fields
    // are checked only for a JSON type that declares some, so the XML body and `not json` pass. An
    // optional field may be absent, but a present one must have the declared type. For an array
    // the elements are checked, so `[]` has nothing to report.
    const Case cases[] = {
        {"application/json; charset=utf-8", true, {}, {}, " \n\t", {"missing required request body (the spec declares application/json; charset=utf-8)"}},
        {"application/json", false, {}, {}, "  ", {}},
        {"application/json", true, {}, {{"content-type", "application/json; charset=utf-8"}}, "{}", {}},
        {"application/json", true, {}, {{"content-type", "application/vnd.api+json"}}, "{}", {}},
        {"text/plain", true, {}, {{"content-type", "text/*"}}, "x", {}},
        {"text/plain", true, {}, {{"content-type", "*/*"}}, "x", {}},
        {"text/plain", true, {}, {{"content-type", "image/*"}}, "x",
         {"Content-Type \"image/*\" does not match the declared \"text/plain\""}},
        {"application/json", true, pet_fields, {{"content-type", "application/json"}}, R"({"id":1})", {}},
        {"application/json", true, pet_fields, {}, R"({"name":2})",
         {"missing required field \"id\" (integer)", "\"name\" is string in the spec, got number"}},
        {"application/json", true, pet_fields, {}, "[]", {}},
        {"application/json", true, pet_fields, {}, "[{}]", {"missing required field \"[].id\" (integer)"}},
        {"application/xml", true, pet_fields, {}, "<pet/>", {}},
        {"application/json", true, {}, {}, "not json", {}},
    };
    for (const Case& c : cases) {
        auto e = endpoint(HttpMethod::Post, "/pets");
        e.bodyDoc = spec::BodyDoc{c.declared_type, c.required, {}, c.fields};
        EXPECT_EQ(validate_request(e, view({}, c.headers, c.body)), c.problems) << c.body;
    }
}

TEST(ValidateRequest, ReportsABodyThatIsNotJsonOnceOrAfterTheMediaTypeMismatch) {
    auto e = endpoint(HttpMethod::Post, "/pets");
    e.bodyDoc = spec::BodyDoc{"application/json", true, {}, {field("id", "integer", true)}};
    // Without a Content-Type only the parse failure remains. The required `id` is not reported as
    // well, since there is no parsed value to look in.
    const auto plain = validate_request(e, view({}, {}, "hello"));
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_TRUE(plain[0].starts_with("request body is not JSON, but the spec declares 1 field(s) as application/json: "))
        << plain[0];
    const auto typed = validate_request(e, view({}, {{"content-type", "text/plain"}}, "hello"));
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(typed[0], "Content-Type \"text/plain\" does not match the declared \"application/json\"");
    // The media type mismatch comes first and does not stop the body check, which gives the same
    // text as before.
    EXPECT_EQ(typed[1], plain[0]);
}

TEST(ValidateRequest, StopsAtTheDeclaredDepth) {
    // Eight nested required objects: the checker reads seven levels and no further.
    spec::FieldDoc leaf = field("f8", "object", true);
    // Builds from the inside out: f8 is wrapped in f7, then f6, until `leaf` holds f1 with the
    // whole chain below it.
    for (int level = 7; level >= 1; --level) leaf = field("f" + std::to_string(level), "object", true, {leaf});
    auto e = endpoint(HttpMethod::Post, "/deep");
    e.bodyDoc = spec::BodyDoc{"application/json", true, {}, {leaf}};
    // Here f7 is present but empty, so the required f8 is missing at level eight, where nothing is
    // reported. The second body leaves out f7 itself, at level seven, and that is still caught.
    const auto problems = validate_request(e, view({}, {}, R"({"f1":{"f2":{"f3":{"f4":{"f5":{"f6":{"f7":{}}}}}}}})"));
    EXPECT_TRUE(problems.empty()) << problems.front();
    const auto shallow = validate_request(e, view({}, {}, R"({"f1":{"f2":{"f3":{"f4":{"f5":{"f6":{}}}}}}})"));
    EXPECT_EQ(shallow, std::vector<std::string>{"missing required field \"f1.f2.f3.f4.f5.f6.f7\" (object)"});
}

}  // namespace
