/*
 * Runs tables of short inputs through the text functions that take apart queries, read methods,
 * name requests, guess content types and recognise ids. Each output is compared exactly, so the
 * tables fix the treatment of malformed and empty input as much as the ordinary cases. The tests
 * share no state and read no files, and can run in any order.
 */
#include "morvane/engine/import/helpers.hpp"

#include <gtest/gtest.h>

using namespace morvane::engine::import;
using morvane::schema::HttpMethod;
using morvane::schema::TextMap;

// In /a#f?x=1 the question mark belongs to the fragment, so the base is /a and the query is empty.
// Cutting at the question mark first would give /a#f and a pair x=1 that was not part of the
// query.
TEST(ImportHelpers, SplitQueryDropsTheFragmentBeforeReadingTheQuery) {
    const struct {
        const char* url;
        const char* base;
        TextMap query;
    } cases[] = {
        {"/a/b?x=1#frag", "/a/b", {{"x", "1"}}},
        {"/a#f?x=1", "/a", {}},
        {"?x=1", "", {{"x", "1"}}},
        {"#only", "", {}},
        {"https://h.test/p?b=2&a=1", "https://h.test/p", {{"a", "1"}, {"b", "2"}}},
        {"https://h.test", "https://h.test", {}},
    };
    for (const auto& c : cases) {
        const auto [base, query] = split_query(c.url);
        EXPECT_EQ(base, c.base) << c.url;
        EXPECT_EQ(query, c.query) << c.url;
    }
}

// A plus sign must turn into a space before the percent escapes are decoded: a%2Bb+c gives "a+b
// c", where the other order would lose the encoded plus. Incomplete or non-hex escapes such as %4
// and %zz stay as typed, and a byte that is not valid UTF-8 becomes the replacement character.
// Empty pieces between ampersands are skipped, and the first equals sign splits a pair, so a=b=c
// gives the value b=c.
TEST(ImportHelpers, MergeQueryDecodesAndKeepsTheFirstValue) {
    const struct {
        const char* text;
        TextMap expected;
    } cases[] = {
        {"a=1&a=2&&b", {{"a", "1"}, {"b", ""}}},
        {"q=a%2Bb+c", {{"q", "a+b c"}}},
        {"%zz=1", {{"%zz", "1"}}},
        {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
        {"=v", {{"", "v"}}},
        {"p=%4", {{"p", "%4"}}},
        {"t=50%25%20off", {{"t", "50% off"}}},
        {"k=%e2%82%ac", {{"k", "\xE2\x82\xAC"}}},
        {"a=b=c", {{"a", "b=c"}}},
    };
    for (const auto& c : cases) {
        TextMap query;
        merge_query(query, c.text);
        EXPECT_EQ(query, c.expected) << c.text;
    }
    // What the map already holds wins over the text, so a caller with several sources has to merge
    // the preferred one first.
    TextMap existing{{"a", "kept"}};
    merge_query(existing, "a=new&b=2");
    EXPECT_EQ(existing, (TextMap{{"a", "kept"}, {"b", "2"}}));
}

// Blanks are trimmed at the ends but not inside, and the whole word has to match, so "G ET" and
// "GETS" give no method.
TEST(ImportHelpers, ParseMethodKnowsTheSevenNamesInAnyCase) {
    const struct {
        const char* text;
        std::optional<HttpMethod> expected;
    } cases[] = {
        {"  delete \t", HttpMethod::Delete}, {"Get", HttpMethod::Get},     {"head", HttpMethod::Head},
        {"OPTIONS", HttpMethod::Options},    {"pAtCh", HttpMethod::Patch}, {"put", HttpMethod::Put},
        {"post", HttpMethod::Post},          {"TRACE", std::nullopt},      {"CONNECT", std::nullopt},
        {"", std::nullopt},                  {"  ", std::nullopt},         {"GETS", std::nullopt},
        {"G ET", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_method(c.text), c.expected) << '"' << c.text << '"';
}

// The path begins at the first slash after the scheme and host, so a later "://" is part of it. A
// leading variable such as {{baseUrl}} is kept in the name.
TEST(ImportHelpers, RequestNameIsTheMethodAndThePath) {
    const struct {
        HttpMethod method;
        const char* url;
        const char* expected;
    } cases[] = {
        {HttpMethod::Get, "{{baseUrl}}/items?x=1", "GET {{baseUrl}}/items"},
        {HttpMethod::Delete, "", "DELETE /"},
        {HttpMethod::Get, "https://api.test", "GET https://api.test"},
        {HttpMethod::Get, "https://api.test?x=1", "GET https://api.test"},
        {HttpMethod::Post, "https://api.test/users?x=1", "POST /users"},
        {HttpMethod::Patch, "?x=1", "PATCH /"},
        {HttpMethod::Options, "http://a.test/b://c/d", "OPTIONS /b://c/d"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_name(c.method, c.url), c.expected) << c.url;
}

// A brace further in does not count: x={} is taken for a form, as is empty or blank text.
TEST(ImportHelpers, DefaultContentTypeSeesJsonAfterBlanks) {
    EXPECT_EQ(default_content_type(" \n\t[1]"), "application/json");
    EXPECT_EQ(default_content_type("{\"a\":1}"), "application/json");
    EXPECT_EQ(default_content_type("x={}"), "application/x-www-form-urlencoded");
    EXPECT_EQ(default_content_type(""), "application/x-www-form-urlencoded");
    EXPECT_EQ(default_content_type("   "), "application/x-www-form-urlencoded");
}

// The lengths 8-4-4-4-12 are checked one by one. The row starting 123e456-7e89b has the right 36
// characters and four dashes, but groups of 7 and 5, and fails.
TEST(ImportHelpers, IsUuidChecksGroupLengthsAndDigits) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"123e4567-E89B-12d3-A456-426614174000", true},
        {"123e4567e89b12d3a456426614174000", false},
        {"123e4567-e89b-12d3-a456-42661417400", false},
        {"123e456-7e89b-12d3-a456-426614174000", false},
        {"123e4567-e89b-12d3-a456-42661417400g", false},
        {"123e4567-e89b-12d3-a456-426614174000-", false},
        {"-123e4567-e89b-12d3-a456-426614174000", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_uuid(c.text), c.expected) << c.text;
}

// A segment is replaced when the whole of it is digits or a UUID, so 2fa and -1 stay. Slashes are
// kept even around empty segments: //7 gives //{{id}}.
TEST(ImportHelpers, TemplatizePathReplacesNumberAndUuidSegments) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/users/42/", "/users/{{id}}/"},
        {"//7", "//{{id}}"},
        {"/api/items", "/api/items"},
        {"/v2beta/2fa/12abc/2024", "/v2beta/2fa/12abc/{{id}}"},
        {"/o/123e4567-e89b-12d3-a456-426614174000/x", "/o/{{id}}/x"},
        {"", ""},
        {"7", "{{id}}"},
        {"/-1/", "/-1/"},
    };
    for (const auto& c : cases) EXPECT_EQ(templatize_path(c.path), c.expected) << c.path;
}
