/*
 * Feeds small documents to the readers of requests, assertions, environments, scripts and request
 * defaults, and checks what is written back or which fault is reported. Most tests fill a table
 * whose rows give a description, a rewrite function, an input and one expected text, which is
 * either the rewritten document or the error message. The function chooses the path: YAML text, a
 * YAML tree or JSON. The paths disagree on some inputs, so a row's result holds for its own path
 * alone.
 */
#include <gtest/gtest.h>

#include "morvane/schema/environment.hpp"
#include "morvane/schema/request.hpp"
#include "morvane/schema/request_defaults.hpp"
#include "support/data_files.hpp"
#include "support/record_checks.hpp"

using namespace fixture;
using namespace morvane::schema;

namespace {

// The names stand in declaration order, as the unknown-key message lists them. A new key also has
// to go into the key list of the first test, and it changes the 18 in the positional rows.
const std::string request_keys =
    "one of `name`, `protocol`, `method`, `url`, `query`, `headers`, `body`, `auth`, `grpc`, `graphql`, "
    "`langgraph`, `mcp`, `prerunChain`, `routeMatcher`, `useCookieJar`, `tests`, `settings`, `scripts`";

}  // namespace

TEST(Request, HandWrittenDocumentWithEveryKeyIsWrittenInDeclarationOrder) {
    const std::string hand_written = data_file("request_every_key.yaml");
    ASSERT_FALSE(hand_written.empty());
    Request request;
    ASSERT_EQ(text_form<Request>(hand_written, &request), "");
    EXPECT_EQ(*write_yaml_text(request), data_file("request_every_key.written.yaml"));

    std::vector<std::string> keys;
    // The tree stays in a local because the loop walks its entries; calling entries() on a
    // temporary could leave the loop reading a destroyed object.
    const YamlValue written = write_yaml_tree(request);
    for (const auto& entry : written.entries()) keys.push_back(entry.key.as_string());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "protocol", "method", "url", "query", "headers", "body", "auth",
                                              "grpc", "graphql", "langgraph", "mcp", "prerunChain", "routeMatcher",
                                              "useCookieJar", "tests", "settings", "scripts"}));

    Request through_tree;
    ASSERT_EQ(tree_form<Request>(hand_written, &through_tree), "");
    EXPECT_TRUE(through_tree == request);
    expect_round_trip(request);
}

// name, method and url are required, and the first missing one in declaration order is reported,
// but an unknown key is reported ahead of it. Optional members keep absent and empty apart:
// scripts: {} is written back, scripts: ~ is not. Empty query and headers are dropped.
TEST(Request, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<Request>;
    // The tree types plain scalars before the record is read, so name: 1 arrives as an integer and
    // is refused, while the text path takes it as a string and writes it back quoted. A null map
    // counts as empty here but is an error in YAML text and JSON.
    const auto tree = &rewrite_tree<Request>;
    const auto json = &rewrite_json<Request>;
    // A JSON array fills members in declaration order and may stop early if the rest have
    // defaults. For a short array the reported length is the index of the first required member
    // without a value, not the array's size: ["n"] lets protocol default at index 1 and stops at
    // method, index 2, hence invalid length 2. YAML text faults can carry a position: "query: "
    // takes seven columns, so the null is at column 8.
    check_rewrites({
        {"three keys give four, protocol http", yaml, "url: u\nmethod: GET\nname: n\n",
         "name: n\nprotocol: http\nmethod: GET\nurl: u\n"},
        {"no name and no url names name", json, R"({"method":"GET"})", "missing field `name`"},
        {"no method and no url names method", json, R"({"name":"n"})", "missing field `method`"},
        {"method is required whatever the protocol", json, R"({"name":"n","url":"u","protocol":"grpc"})",
         "missing field `method`"},
        {"an empty mapping names name", yaml, "{}\n", "missing field `name`"},
        {"an unknown key wins over a missing one and lists the 18 keys", json, R"({"method":"GET","verb":"x"})",
         "unknown field `verb`, expected " + request_keys},
        {"empty query and headers are left out", json,
         R"({"name":"n","method":"GET","url":"u","query":{},"headers":{}})",
         R"({"name":"n","protocol":"http","method":"GET","url":"u"})"},
        {"YAML text query null is refused", yaml, "name: n\nmethod: GET\nurl: u\nquery: ~\n",
         "query: invalid type: unit value, expected a map at line 4 column 8"},
        {"tree query null is empty", tree, "name: n\nmethod: GET\nurl: u\nquery: ~\nheaders:\n",
         "name: n\nprotocol: http\nmethod: GET\nurl: u\n"},
        {"JSON headers null is refused", json, R"({"name":"n","method":"GET","url":"u","headers":null})",
         "invalid type: null, expected a map"},
        {"present empty optionals are kept", json,
         R"({"name":"n","method":"GET","url":"u","scripts":{},"settings":{},"tests":[],"useCookieJar":true,)"
         R"("prerunChain":"","auth":{},"langgraph":{}})",
         R"({"name":"n","protocol":"http","method":"GET","url":"u","auth":{},"langgraph":{},"prerunChain":"",)"
         R"("useCookieJar":true,"tests":[],"settings":{},"scripts":{}})"},
        {"null optionals are absent", yaml,
         "name: n\nmethod: GET\nurl: u\nbody: ~\nauth:\ngrpc: null\ngraphql: ~\nlanggraph: ~\nmcp: ~\n"
         "prerunChain: ~\nrouteMatcher:\nuseCookieJar: ~\ntests: ~\nsettings: ~\nscripts: ~\n",
         "name: n\nprotocol: http\nmethod: GET\nurl: u\n"},
        {"a grpc block on an http request is kept", json,
         R"({"name":"n","method":"GET","url":"u","grpc":{"service":"S","method":"M"}})",
         R"({"name":"n","protocol":"http","method":"GET","url":"u","grpc":{"service":"S","method":"M"}})"},
        {"a nested fault carries its path", yaml, "name: n\nmethod: GET\nurl: u\nsettings:\n  proxy:\n    noProxy: x\n",
         "settings.proxy: missing field `url` at line 6 column 5"},
        {"a bare number as the name in the tree", tree, "name: 1\nmethod: GET\nurl: u\n",
         "invalid type: integer `1`, expected a string"},
        {"and in YAML text it is a text", yaml, "name: 1\nmethod: GET\nurl: u\n",
         "name: '1'\nprotocol: http\nmethod: GET\nurl: u\n"},
        {"a bad assertion fails the request", json, R"({"name":"n","method":"GET","url":"u","tests":[{"op":"eq"}]})",
         "missing field `source`"},
        {"positional: four values", json, R"(["n","grpc","PUT","u"])",
         R"({"name":"n","protocol":"grpc","method":"PUT","url":"u"})"},
        {"positional: a name only", json, R"(["n"])", "invalid length 2, expected struct Request with 18 elements"},
        {"positional: no url", json, R"(["n","http","GET"])", "invalid length 3, expected struct Request with 18 elements"},
        {"positional: 19 elements", json,
         R"(["n","http","GET","u",{},{},null,null,null,null,null,null,null,null,null,null,null,null,null])",
         "invalid length 19, expected fewer elements in array"},
        {"a sequence in YAML", yaml, "- n\n", "invalid type: sequence, expected struct Request"},
    });
}

TEST(Assertion, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<Assertion>;
    const auto tree = &rewrite_tree<Assertion>;
    const auto json = &rewrite_json<Assertion>;
    // source and op are required; path and expected may be absent, and an empty expected still
    // counts as present. Variant names match by exact case, so Status is refused. Positionally,
    // ["status"] passes over the optional path at index 1 and fails for op at index 2, which gives
    // invalid length 2.
    check_rewrites({
        {"op before source; schema on body alone", yaml, "op: schema\nsource: body\n", "source: body\nop: schema\n"},
        {"an empty expected is kept, a null path absent", json, R"({"source":"status","op":"eq","expected":"","path":null})",
         R"({"source":"status","op":"eq","expected":""})"},
        {"both missing names source", json, "{}", "missing field `source`"},
        {"op missing", json, R"({"source":"status"})", "missing field `op`"},
        {"Status is unknown", json, R"({"source":"Status","op":"eq"})",
         "unknown variant `Status`, expected one of `status`, `body`, `header`, `var`, `duration`, `size`, `cookie`"},
        {"equals is unknown", json, R"({"source":"status","op":"equals"})",
         "unknown variant `equals`, expected one of `eq`, `ne`, `contains`, `notContains`, `startsWith`, `endsWith`, "
         "`gt`, `gte`, `lt`, `lte`, `between`, `exists`, `isEmpty`, `length`, `in`, `notIn`, `matches`, `schema`, "
         "`same`, `notSame`, `has`, `hasNot`, `is`"},
        {"a bare 200 is refused in a collection", tree, "source: status\nop: eq\nexpected: 200\n",
         "invalid type: integer `200`, expected a string"},
        {"an unknown key lists four", json, R"({"source":"status","op":"eq","value":"1"})",
         "unknown field `value`, expected one of `source`, `path`, `op`, `expected`"},
        {"positional: source only", json, R"(["status"])", "invalid length 2, expected struct Assertion with 4 elements"},
    });
}

TEST(Environment, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<Environment>;
    const auto tree = &rewrite_tree<Environment>;
    const auto json = &rewrite_json<Environment>;
    // The keys are given out of byte order and b has an empty value, which must survive as an
    // entry.
    expect_round_trip(Environment{"dev", {{"b", ""}, {"A", "1"}}});
    // An empty variables map is dropped on writing and may be left out on reading, so a name alone
    // is a complete document, in positional form too. With no elements the read stops at index 0,
    // the place of name.
    check_rewrites({
        {"a name alone", yaml, "name: dev\nvariables: {}\n", "name: dev\n"},
        {"variables in byte order", yaml, "name: e\nvariables:\n  b: '2'\n  A: '1'\n  a: '3'\n",
         "name: e\nvariables:\n  A: '1'\n  a: '3'\n  b: '2'\n"},
        {"no name", json, R"({"variables":{}})", "missing field `name`"},
        {"vars is unknown", json, R"({"name":"e","vars":{}})", "unknown field `vars`, expected `name` or `variables`"},
        {"a bare 8080 in a collection", tree, "name: e\nvariables:\n  port: 8080\n",
         "invalid type: integer `8080`, expected a string"},
        {"quoted it is text", tree, "name: e\nvariables:\n  port: '8080'\n", "name: e\nvariables:\n  port: '8080'\n"},
        {"JSON variables null", json, R"({"name":"e","variables":null})", "invalid type: null, expected a map"},
        {"positional: a name", json, R"(["e"])", R"({"name":"e"})"},
        {"positional: empty", json, "[]", "invalid length 0, expected struct Environment with 2 elements"},
        {"positional: three elements", json, R"(["e",{},1])", "invalid length 3, expected fewer elements in array"},
    });
}

TEST(RequestScripts, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<RequestScripts>;
    const auto tree = &rewrite_tree<RequestScripts>;
    const auto json = &rewrite_json<RequestScripts>;
    // Whitespace alone and a last line without a newline both have to come back unchanged, though
    // YAML block styles can easily alter either.
    expect_round_trip(RequestScripts{"  \n", "a();\nb();", {}});
    expect_round_trip(RequestScripts{{}, {}, {Extraction{"token", ExtractSource::Body, "$.token"}}});
    // No member is required, so {} reads and stays empty. A null post is dropped while an empty
    // pre is kept. A fourth positional element fails on count even though it is null.
    check_rewrites({
        {"an empty mapping stays empty", yaml, "{}\n", "{}\n"},
        {"an empty pre is kept, a null post absent", yaml, "post: ~\npre: ''\n", "pre: ''\n"},
        {"YAML text takes a plain 1 as text", yaml, "pre: 1\n", "pre: '1'\n"},
        {"the tree does not", tree, "pre: 1\n", "invalid type: integer `1`, expected a string"},
        {"test is unknown", json, R"({"test":""})", "unknown field `test`, expected one of `pre`, `post`, `extract`"},
        {"positional: one text", json, R"(["a"])", R"({"pre":"a"})"},
        {"positional: four elements", json, R"(["a",null,[],null])", "invalid length 4, expected fewer elements in array"},
    });
}

TEST(RequestDefaults, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<RequestDefaults>;
    const auto tree = &rewrite_tree<RequestDefaults>;
    const auto json = &rewrite_json<RequestDefaults>;
    // Each of the six members is set, so one skipped by the reader or writer breaks the round
    // trip. settings is present with nothing in it and must not turn into an absent record.
    RequestDefaults full;
    full.headers = {{"Accept", "*/*"}};
    full.query = {{"v", "2"}};
    full.variables = {{"host", "localhost"}};
    full.auth = AuthRef{"p", {}, "", {}, {}};
    full.settings = SendSettings{};
    full.scripts = RequestScripts{"pre()", {}, {}};
    expect_round_trip(full);
    // Maps and records treat emptiness differently: an empty map is dropped, while an empty record
    // is kept and a null one is absent. So six empty members given in reverse order come back as
    // auth, settings and scripts. A repeated key is a fault even when its first value was null. In
    // positional form the first object is headers, and a seventh element is refused although it is
    // null.
    check_rewrites({
        {"an empty mapping stays empty", yaml, "{}\n", "{}\n"},
        {"empty maps are left out, empty records kept, in declaration order", yaml,
         "scripts: {}\nsettings: {}\nauth: {}\nvariables: {}\nquery: {}\nheaders: {}\n",
         "auth: {}\nsettings: {}\nscripts: {}\n"},
        {"null records are absent", yaml, "auth: ~\nsettings:\nscripts: null\n", "{}\n"},
        {"header is unknown", json, R"({"header":{}})",
         "unknown field `header`, expected one of `headers`, `query`, `variables`, `auth`, `settings`, `scripts`"},
        {"a repeated query after a null one", yaml, "query:\nquery: {a: b}\n", "duplicate field `query`"},
        {"a bare 8080 in a collection", tree, "variables:\n  port: 8080\n", "invalid type: integer `8080`, expected a string"},
        {"tree headers null is empty", tree, "headers: ~\n", "{}\n"},
        {"JSON headers null", json, R"({"headers":null})", "invalid type: null, expected a map"},
        {"JSON auth null is none", json, R"({"auth":null})", "{}"},
        {"positional: empty", json, "[]", "{}"},
        {"positional: one object", json, R"([{"b":"1","a":"2"}])", R"({"headers":{"a":"2","b":"1"}})"},
        {"positional: seven elements", json, "[{},{},{},null,null,null,null]",
         "invalid length 7, expected fewer elements in array"},
    });
}
