/*
 * Drives route matchers, their references and spec sources through the record readers and writers
 * and compares the outcome with exact text. expect_round_trip starts from a value built in code,
 * writes it in several forms and reads it back. check_rewrites starts from input text and expects
 * either the rewritten text or the reader's message. A row can therefore pin key order, omission
 * and message wording together, so changing a field's name, position or presence rule in the
 * schema also means changing the strings here.
 */
#include <gtest/gtest.h>

#include "morvane/schema/route_matcher.hpp"
#include "morvane/schema/spec_source.hpp"
#include "support/record_checks.hpp"

using namespace fixture;
using namespace morvane::schema;

TEST(RouteRecords, RoundTripInEveryForm) {
    // Empty strings and a false transcodes are present values, so they must come back as they went
    // in. A writer that dropped them as empty would fail here, since name and config are required
    // on reading.
    expect_round_trip(RouteMatcher{"", RouteMatcherKind::Envoy, "", {{"", "/users/{id}", "/api/users/{id}"}}, false});
    // An interval of 0 and a reference with empty upstream and gatewayUrl are not the same as
    // leaving those fields out, and the comparison after reading would show the loss.
    expect_round_trip(SpecSource{"api", "openapi.yaml", SpecSourceKind::GrpcReflection, 0, RouteMatcherRef{"m", "", ""}});
}

TEST(RouteMatcher, ReadsAndWritesAsItsRulesSay) {
    // Taking the address with T fixed gives a plain function pointer, which is what Rewrite::run
    // stores.
    const auto yaml = &rewrite_yaml<RouteMatcher>;
    const auto json = &rewrite_json<RouteMatcher>;
    const auto override_yaml = &rewrite_yaml<RouteOverride>;
    check_rewrites({
        {"an empty overrides list and no transcodes", json, R"({"name":"g","kind":"kong","config":"","overrides":[]})",
         R"({"name":"g","kind":"kong","config":""})"},
        {"transcodes false is kept", yaml, "transcodes: false\nconfig: c\nkind: envoy\nname: g\n",
         "name: g\nkind: envoy\nconfig: c\ntranscodes: false\n"},
        {"missing keys in order name, kind, config", json, R"({"config":"c"})", "missing field `name`"},
        {"kind before config", json, R"({"name":"g"})", "missing field `kind`"},
        {"config last", json, R"({"name":"g","kind":"nginx"})", "missing field `config`"},
        {"Kong is unknown", json, R"({"name":"g","kind":"Kong","config":""})",
         "unknown variant `Kong`, expected one of `kong`, `nginx`, `envoy`"},
        {"an unknown key lists five keys", json, R"({"url":"x"})",
         "unknown field `url`, expected one of `name`, `kind`, `config`, `overrides`, `transcodes`"},
        {"JSON overrides null", json, R"({"name":"g","kind":"kong","config":"","overrides":null})",
         "invalid type: null, expected a sequence"},
        {"an empty override item lacks its upstream", yaml, "name: g\nkind: kong\nconfig: ''\noverrides:\n  -\n",
         "overrides[0]: missing field `upstream` at line 5 column 4"},
        {"an override is written in order", override_yaml, "to: /b\nfrom: /a\nupstream: u\n", "upstream: u\nfrom: /a\nto: /b\n"},
        {"an override without to", override_yaml, "upstream: u\nfrom: /a\n", "missing field `to`"},
        {"an override without upstream and to", override_yaml, "from: /a\n", "missing field `upstream`"},
        {"a text where a matcher is expected", json, R"("g")", "invalid type: string \"g\", expected struct RouteMatcher"},
        {"positional: name only", json, R"(["g"])", "invalid length 1, expected struct RouteMatcher with 5 elements"},
    });
    // The key to is missing here as well, but the reader names the unknown too first.
    EXPECT_EQ(rewrite_json<RouteOverride>(R"({"upstream":"u","from":"a","too":"b"})"),
              "unknown field `too`, expected one of `upstream`, `from`, `to`");
    // A JSON array fills fields by position. Two elements for three required fields give a length
    // error, where the same gap in an object names the missing key.
    EXPECT_EQ(rewrite_json<RouteOverride>(R"(["u","a"])"), "invalid length 2, expected struct RouteOverride with 3 elements");
}

TEST(RouteMatcherRef, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<RouteMatcherRef>;
    const auto json = &rewrite_json<RouteMatcherRef>;
    // For the optional fields null means absent, while an empty text is a value and is written
    // back. The reference itself cannot be null when read on its own, although a SpecSource
    // accepts null for its routeMatcher.
    check_rewrites({
        {"matcher alone", json, R"({"matcher":"m"})", R"({"matcher":"m"})"},
        {"null upstream and gatewayUrl are absent", json, R"({"matcher":"m","upstream":null,"gatewayUrl":null})",
         R"({"matcher":"m"})"},
        {"an empty upstream is kept", yaml, "gatewayUrl: http://g/base/\nupstream: ''\nmatcher: m\n",
         "matcher: m\nupstream: ''\ngatewayUrl: http://g/base/\n"},
        {"no matcher", json, R"({"upstream":"u"})", "missing field `matcher`"},
        {"Matcher is unknown", json, R"({"Matcher":"m"})",
         "unknown field `Matcher`, expected one of `matcher`, `upstream`, `gatewayUrl`"},
        {"JSON null where a reference is required", json, "null", "invalid type: null, expected struct RouteMatcherRef"},
        {"positional: empty", json, "[]", "invalid length 0, expected struct RouteMatcherRef with 3 elements"},
    });
}

TEST(SpecSource, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<SpecSource>;
    // Goes through the parsed value tree, whose message for -1 carries neither the key's path nor
    // a position, unlike the YAML text row for '30'.
    const auto tree = &rewrite_tree<SpecSource>;
    const auto json = &rewrite_json<SpecSource>;
    // The interval is an unsigned 32-bit number, so 4294967295 is kept and 4294967296 is refused.
    // Quoting matters in YAML: 30 is a number but '30' is a string, reported at column 19 because
    // the 16 letters of the key, the colon and a space come before the quote. An empty YAML
    // document counts as a record without keys, hence the missing name.
    check_rewrites({
        {"name and location alone", yaml, "location: x\nname: n\n", "name: n\nlocation: x\n"},
        {"null optionals are absent", json, R"({"name":"n","location":"x","kind":null,"pollIntervalSecs":null,"routeMatcher":null})",
         R"({"name":"n","location":"x"})"},
        {"every key, in declaration order", json,
         R"({"routeMatcher":{"matcher":"m"},"pollIntervalSecs":0,"kind":"mcp","location":"x","name":"n"})",
         R"({"name":"n","location":"x","kind":"mcp","pollIntervalSecs":0,"routeMatcher":{"matcher":"m"}})"},
        {"both missing names name", json, "{}", "missing field `name`"},
        {"location missing", json, R"({"name":"n"})", "missing field `location`"},
        {"u32 upper bound", json, R"({"name":"n","location":"x","pollIntervalSecs":4294967295})",
         R"({"name":"n","location":"x","pollIntervalSecs":4294967295})"},
        {"past it", json, R"({"name":"n","location":"x","pollIntervalSecs":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"negative", tree, "name: n\nlocation: x\npollIntervalSecs: -1\n", "invalid value: integer `-1`, expected u32"},
        {"a fraction", json, R"({"name":"n","location":"x","pollIntervalSecs":1.5})",
         "invalid type: floating point `1.5`, expected u32"},
        {"a JSON string", json, R"({"name":"n","location":"x","pollIntervalSecs":"30"})",
         "invalid type: string \"30\", expected u32"},
        {"a quoted YAML number", yaml, "name: n\nlocation: x\npollIntervalSecs: '30'\n",
         "pollIntervalSecs: invalid type: string \"30\", expected u32 at line 3 column 19"},
        {"an unquoted one", yaml, "name: n\nlocation: x\npollIntervalSecs: 30\n", "name: n\nlocation: x\npollIntervalSecs: 30\n"},
        {"grpc_reflection is unknown", json, R"({"name":"n","location":"x","kind":"grpc_reflection"})",
         "unknown variant `grpc_reflection`, expected one of `openapi`, `grpcReflection`, `graphql`, `mcp`"},
        {"a key of the page's provider documents", json, R"({"name":"n","location":"x","pollMs":1})",
         "unknown field `pollMs`, expected one of `name`, `location`, `kind`, `pollIntervalSecs`, `routeMatcher`"},
        {"an empty YAML value where a source is expected", yaml, "", "missing field `name`"},
        {"positional: name only", json, R"(["n"])", "invalid length 1, expected struct SpecSource with 5 elements"},
    });
}
