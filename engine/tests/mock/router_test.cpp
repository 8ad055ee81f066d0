/*
 * Checks how a request's method and path are turned into a declared endpoint, and how a response
 * is then picked from the endpoint's status keys. Most tests are tables: a small spec is built in
 * memory, each row is run through the router, and the resulting variant is compared with the row.
 * Matches are compared by address inside the spec's own vector, so the spec has to stay alive and
 * unchanged while a result is in use. One test instead loads a large real OpenAPI document, to
 * show that its declared paths can be reached.
 */
#include "morvane/engine/mock/router.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mock/endpoints.hpp"
#include "morvane/engine/spec/document_text.hpp"
#include "morvane/engine/spec/resolve_document.hpp"

namespace {

using namespace morvane::engine;
using morvane::engine::mock::testing::endpoint;
using morvane::engine::mock::testing::concrete_path;
using morvane::schema::HttpMethod;
namespace router = mock::router;

// Fills in the URL alone and leaves the other two members empty, since these tests vary nothing
// else about a server.
spec::ServerDoc server(std::string url) { return spec::ServerDoc{std::move(url), {}, {}}; }

// The first row shows two steps: "/api/" loses its trailing slash, which makes it equal to its
// neighbour "/api", so one prefix remains. A bare host or "/" gives no prefix, and neither does
// "api/x", which has no leading slash. In the row with two "://" marks the expected prefix ends
// before the second one.
TEST(ServerPrefixes, TakesUrlPathsLongestFirstWithoutNeighbourRepeats) {
    struct Case {
        std::vector<std::string> urls;
        std::vector<std::string> prefixes;
    };
    const Case cases[] = {
        {{"https://example.com/api", "/api/"}, {"/api"}},
        {{"http://localhost:8080"}, {}},
        {{"api/x"}, {}},
        {{"/"}, {}},
        {{"https://h/"}, {}},
        {{"https://h/v1/", "/a", "https://h/v1/long"}, {"/v1/long", "/v1", "/a"}},
        // Equal lengths keep the servers' order; only neighbours are compared.
        {{"/ab", "/cd", "/ab"}, {"/ab", "/cd", "/ab"}},
        {{"https://h/x://y/z"}, {"/x"}},
        {{"http://h", "/rel"}, {"/rel"}},
    };
    for (const Case& c : cases) {
        std::vector<spec::ServerDoc> servers;
        for (const std::string& url : c.urls) servers.push_back(server(url));
        // The failure message uses the first URL, so a row needs at least one.
        EXPECT_EQ(router::server_prefixes(servers), c.prefixes) << c.urls.front();
    }
}

struct RouteCase {
    HttpMethod method;
    std::string path;
    // Index of the matched endpoint, or -1 for NotFound, or -2 for MethodNotAllowed.
    int expected;
    // Compared only for rows expecting -2; the empty default lets the other rows leave it out.
    std::vector<HttpMethod> allowed = {};
};

// An ASSERT that fails here returns from this helper, not from the calling test, so the remaining
// rows of that table are skipped.
void check_routes(const spec::ResolvedSpec& spec, const std::vector<RouteCase>& cases) {
    for (const RouteCase& c : cases) {
        const auto result = router::route(spec, c.method, c.path);
        SCOPED_TRACE(c.path);
        if (c.expected >= 0) {
            ASSERT_TRUE(std::holds_alternative<router::Matched>(result));
            // Comparing addresses rather than paths tells apart two endpoints that declare the
            // same path.
            EXPECT_EQ(std::get<router::Matched>(result).endpoint, &spec.endpoints[static_cast<std::size_t>(c.expected)]);
        } else if (c.expected == -1) {
            EXPECT_TRUE(std::holds_alternative<router::NotFound>(result));
        } else {
            // The ASSERT has to come before std::get, which throws when the variant holds another
            // alternative.
            ASSERT_TRUE(std::holds_alternative<router::MethodNotAllowed>(result));
            EXPECT_EQ(std::get<router::MethodNotAllowed>(result).allowed, c.allowed);
        }
    }
}

// A prefix counts only at a segment boundary, so "/apipets" is not read as "/api" plus "pets".
// "/api" alone does not fall through to the "/" endpoint. Trailing slashes are ignored on both
// sides: "/pets/" finds "/pets", and "/slashed" finds "/slashed/". Letter case matters.
TEST(Route, StripsServerPrefixesAndTrailingSlashes) {
    spec::ResolvedSpec spec;
    spec.servers = {server("https://example.com/api")};
    spec.endpoints = {endpoint(HttpMethod::Get, "/pets"), endpoint(HttpMethod::Get, "/"),
                      endpoint(HttpMethod::Get, "/slashed/")};
    check_routes(spec, {
                           {HttpMethod::Get, "/api/pets", 0},
                           {HttpMethod::Get, "/pets", 0},
                           {HttpMethod::Get, "/pets/", 0},
                           {HttpMethod::Get, "/api", -1},
                           {HttpMethod::Get, "/apipets", -1},
                           {HttpMethod::Get, "/", 1},
                           {HttpMethod::Get, "/slashed", 2},
                           {HttpMethod::Get, "/Pets", -1},
                       });
}

// "/pets/mine" fits three templates: index 1 with two literal segments, index 0 with one and index
// 3 with none. Index 1 wins although index 0 is declared earlier. "/pets/7" fits indexes 0 and 3,
// and the single literal "pets" decides for 0.
TEST(Route, PrefersMoreLiteralSegmentsAndEarlierCandidates) {
    spec::ResolvedSpec spec;
    spec.servers = {server("/api")};
    spec.endpoints = {endpoint(HttpMethod::Get, "/pets/{petId}"), endpoint(HttpMethod::Get, "/pets/mine"),
                      endpoint(HttpMethod::Get, "/api/{thing}"), endpoint(HttpMethod::Get, "/{a}/{b}")};
    check_routes(spec, {
                           {HttpMethod::Get, "/pets/mine", 1},
                           {HttpMethod::Get, "/pets/7", 0},
                           // The full path matches /api/{thing} before the stripped /pets matches anything.
                           {HttpMethod::Get, "/api/pets", 2},
                           {HttpMethod::Get, "/x/y", 3},
                       });
}

// Three endpoints fit "/pets", two of them with GET, yet GET is listed once, at the place where it
// was first met. HEAD is not answered by a declared GET. With no fitting path at all the result is
// NotFound, not an empty method list.
TEST(Route, ReportsDeclaredMethodsInTheOrderMet) {
    spec::ResolvedSpec spec;
    spec.endpoints = {endpoint(HttpMethod::Get, "/pets"), endpoint(HttpMethod::Post, "/pets"),
                      endpoint(HttpMethod::Get, "/pets/")};
    check_routes(spec, {
                           {HttpMethod::Put, "/pets", -2, {HttpMethod::Get, HttpMethod::Post}},
                           {HttpMethod::Head, "/pets", -2, {HttpMethod::Get, HttpMethod::Post}},
                           {HttpMethod::Put, "/dogs", -1},
                       });
}

TEST(Route, CapturesDecodedParameters) {
    spec::ResolvedSpec spec;
    spec.endpoints = {endpoint(HttpMethod::Get, "/pets/{petId}"), endpoint(HttpMethod::Get, "/a b")};
    struct Case {
        std::string path;
        std::optional<std::string> pet_id;  // nothing: no match
    };
    // Decoding follows the split into segments, so "%2F" puts a slash inside the value without
    // adding a segment. "%FF" is not valid UTF-8 once decoded, and "%2" is an incomplete escape,
    // so both stay as written. A plus sign is not turned into a space, and the query is cut off
    // before matching.
    const Case cases[] = {
        {"/pets/42", "42"},
        {"/pets/caf%C3%A9", "caf\xC3\xA9"},
        {"/pets/%FF", "%FF"},
        {"/pets/a%2Fb", "a/b"},
        {"/pets/a+b%2", "a+b%2"},
        {"/pets//", std::nullopt},
        {"/pets/1/2", std::nullopt},
        {"/pets/x?q=1", "x"},
    };
    for (const Case& c : cases) {
        const auto result = router::route(spec, HttpMethod::Get, c.path);
        if (!c.pet_id) {
            EXPECT_TRUE(std::holds_alternative<router::NotFound>(result)) << c.path;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<router::Matched>(result)) << c.path;
        EXPECT_EQ(std::get<router::Matched>(result).params.at("petId"), *c.pet_id) << c.path;
    }
    // A literal segment is compared undecoded.
    EXPECT_TRUE(std::holds_alternative<router::NotFound>(router::route(spec, HttpMethod::Get, "/a%20b")));
    EXPECT_TRUE(std::holds_alternative<router::Matched>(router::route(spec, HttpMethod::Get, "/a b")));
}

// "/Accounts/AC1.json" fits both Accounts templates, and the one with the literal suffix wins even
// though it is declared second. The suffix is taken from the end, so "x.json.json" yields
// "x.json". Between two parameters the first separator splits: "1-2-3" gives a = "1" and b =
// "2-3".
TEST(Route, MatchesLiteralTextBesideAParameterInOneSegment) {
    spec::ResolvedSpec spec;
    spec.endpoints = {endpoint(HttpMethod::Get, "/Accounts/{Sid}"), endpoint(HttpMethod::Get, "/Accounts/{Sid}.json"),
                      endpoint(HttpMethod::Get, "/v{major}/items"), endpoint(HttpMethod::Get, "/r/{a}-{b}.txt")};
    struct Case {
        std::string path;
        int expected;  // endpoint index, -1 for no match
        std::map<std::string, std::string> params;
    };
    const Case cases[] = {
        {"/Accounts/AC1.json", 1, {{"Sid", "AC1"}}},
        {"/Accounts/a%20b.json", 1, {{"Sid", "a b"}}},
        {"/Accounts/x.json.json", 1, {{"Sid", "x.json"}}},
        // The parameter may not be empty, so the plain template takes it.
        {"/Accounts/.json", 0, {{"Sid", ".json"}}},
        {"/Accounts/AC1", 0, {{"Sid", "AC1"}}},
        {"/v2/items", 2, {{"major", "2"}}},
        {"/v/items", -1, {}},
        {"/x2/items", -1, {}},
        {"/r/1-2-3.txt", 3, {{"a", "1"}, {"b", "2-3"}}},
        {"/r/1.txt", -1, {}},
    };
    for (const Case& c : cases) {
        const auto result = router::route(spec, HttpMethod::Get, c.path);
        if (c.expected < 0) {
            EXPECT_TRUE(std::holds_alternative<router::NotFound>(result)) << c.path;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<router::Matched>(result)) << c.path;
        const auto& matched = std::get<router::Matched>(result);
        EXPECT_EQ(matched.endpoint, &spec.endpoints[static_cast<std::size_t>(c.expected)]) << c.path;
        // Comparing the whole map also fails on a capture that should not be there.
        EXPECT_EQ(matched.params, c.params) << c.path;
    }
}

TEST(Route, ReachesEveryPathOfTheTwilioSpec) {
    // The path is built from MORVANE_SOURCE_DIR, so that variable must be set when the test runs.
    const auto file = std::filesystem::path(std::getenv("MORVANE_SOURCE_DIR")) / "../shared/testdata/openapi/twilio_api_v2010.json";
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto document = spec::parse_spec_text(text);
    ASSERT_TRUE(document);
    auto resolved = spec::resolve_spec_document(*document);
    ASSERT_TRUE(resolved) << resolved.error().display();
    std::size_t with_suffix = 0;
    for (const spec::ResolvedEndpoint& declared : resolved->endpoints) {
        const std::string path = concrete_path(declared.path);
        // Counted so that the final check can prove the document really exercises templates with a
        // suffix after the parameter.
        if (declared.path.find("}.json") != std::string::npos) ++with_suffix;
        const auto result = router::route(*resolved, declared.request.method, path);
        ASSERT_TRUE(std::holds_alternative<router::Matched>(result)) << path;
        EXPECT_EQ(std::get<router::Matched>(result).endpoint->path, declared.path) << path;
    }
    EXPECT_GT(with_suffix, 40u);
}

TEST(StatusOf, ReadsOnlyPlainStatusesFrom100To599) {
    // "65536200" is 65536 * 1000 + 200, so a parser that wrapped at 16 bits would wrongly read
    // 200. One leading plus and leading zeros are accepted, a second plus is not. The em space is
    // written as its own literal because a hex escape would otherwise swallow the digits of "500".
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"200", 200},       {" 404 ", 404},     {"+201", 201},      {"\xE2\x80\x83" "500\t", 500},
        {"100", 100},       {"599", 599},       {"default", {}},    {"1XX", {}},
        {"2XX", {}},        {"600", {}},        {"099", {}},        {"200.0", {}},
        {"20 0", {}},       {"-200", {}},       {"", {}},           {"+", {}},
        {"65536200", {}},   {"++200", {}},      {"0000000200", 200},
    };
    for (const auto& [key, status] : cases) EXPECT_EQ(router::status_of(key), status) << key;
}

TEST(SuccessResponse, PicksByTheFixedRules) {
    struct Case {
        std::vector<std::string> keys;
        int picked;  // index, or -1 for nothing
    };
    // 200 comes first, then the lowest other 2xx (202 before 204), then "default", then the first
    // response declared. "2XX" is not a number, so it loses to 204. Among equal keys the earlier
    // one wins.
    const Case cases[] = {
        {{"201", "200"}, 1},
        {{"204", "202"}, 1},
        {{"default", " 201 "}, 1},
        {{"404", "default"}, 1},
        {{"404", "500"}, 0},
        {{"2XX", "204", "204"}, 1},
        {{"201", "201"}, 0},
        {{}, -1},
    };
    for (const Case& c : cases) {
        const auto e = endpoint(HttpMethod::Get, "/x", c.keys);
        // The result points into e.responses, so e must outlive it.
        const spec::ResponseDoc* picked = router::success_response(e);
        if (c.picked < 0) {
            EXPECT_EQ(picked, nullptr);
        } else {
            EXPECT_EQ(picked, &e.responses[static_cast<std::size_t>(c.picked)]) << c.keys.front();
        }
    }
}

}  // namespace
