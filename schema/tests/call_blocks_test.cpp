/*
 * Fixes the read and write rules of the gRPC, GraphQL, MCP and LangGraph call blocks, first by
 * round trips and then by tables of inputs and expected results. The blocks treat unknown keys and
 * positional arrays alike but differ in what they require: a LangGraph block may be empty, the
 * others may not. Payloads such as variables and arguments are carried as texts and are not
 * parsed. Where the forms disagree about a null list, each form has its own row.
 */
#include <gtest/gtest.h>

#include "morvane/schema/graphql_call.hpp"
#include "morvane/schema/grpc_call.hpp"
#include "morvane/schema/langgraph_call.hpp"
#include "morvane/schema/mcp_call.hpp"
#include "support/record_checks.hpp"

using namespace fixture;
using namespace morvane::schema;

TEST(CallBlocks, RoundTripInEveryForm) {
    // protoPath and message are set to empty texts and must not turn into none. The messages look
    // like JSON objects but are texts, so YAML has to quote them or they would read as mappings.
    expect_round_trip(GrpcCall{GrpcDescriptorSource::DescriptorSet, "", "set.pb", "pkg.Svc", "Call", "",
                               {"{\"a\":1}", "{}"}});
    // The query has an indented line and ends in a line break, and both must survive the YAML
    // form.
    expect_round_trip(GraphqlCall{"query Q {\n  a\n}\n", "", "Q"});
    // Written bare in YAML, [1,2] would be a sequence; it has to come back as the same text.
    expect_round_trip(McpCall{"", "[1,2]"});
    // Two custom fields share the name tokens. They form a list, not a map, so both must survive
    // in this order.
    expect_round_trip(LangGraphCall{"", StreamMode::Buffered, "v3", {{"tokens", "usage.total_tokens"}, {"tokens", "x"}}});
    expect_round_trip(LangGraphCall{});
}

// The required service and method stand fourth and fifth, behind three optional fields, and the
// positional errors below follow from that order.
TEST(GrpcCall, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<GrpcCall>;
    const auto tree = &rewrite_tree<GrpcCall>;
    const auto json = &rewrite_json<GrpcCall>;
    // Absent optional elements pass, so [] and [null,null,null] both get as far as index 3,
    // service, and report length 3; adding "S" moves the failure to index 4, method. A given proto
    // is written back, so it is not the same as leaving descriptorSource out. A null protoPath
    // uses up its key, which makes the second one a duplicate.
    check_rewrites({
        {"service and method alone", yaml, "method: M\nservice: S\n", "service: S\nmethod: M\n"},
        {"neither required key names service", json, "{}", "missing field `service`"},
        {"service alone names method", json, R"({"service":"S"})", "missing field `method`"},
        {"proto stays present", json, R"({"service":"S","method":"M","descriptorSource":"proto"})",
         R"({"descriptorSource":"proto","service":"S","method":"M"})"},
        {"a capital first letter is unknown", json, R"({"service":"S","method":"M","descriptorSource":"Proto"})",
         "unknown variant `Proto`, expected one of `proto`, `descriptorSet`, `reflection`"},
        {"null paths are absent, an empty message is kept", yaml,
         "service: S\nmethod: M\nprotoPath: ~\ndescriptorSetPath:\nmessage: ''\nmessages: []\n",
         "service: S\nmethod: M\nmessage: ''\n"},
        {"a second protoPath after a null one", yaml, "service: S\nmethod: M\nprotoPath: ~\nprotoPath: a\n",
         "duplicate field `protoPath`"},
        {"JSON messages null", json, R"({"service":"S","method":"M","messages":null})",
         "invalid type: null, expected a sequence"},
        {"YAML text messages ~", yaml, "service: S\nmethod: M\nmessages: ~\n",
         "messages: invalid type: unit value, expected a sequence at line 3 column 11"},
        {"tree messages ~", tree, "service: S\nmethod: M\nmessages: ~\n", "service: S\nmethod: M\n"},
        {"YAML text service ~ is a text, message ~ is absent", yaml, "service: ~\nmethod: M\nmessage: ~\n",
         "service: '~'\nmethod: M\n"},
        {"an unknown key lists the seven keys", json, R"({"rpc":"x"})",
         "unknown field `rpc`, expected one of `descriptorSource`, `protoPath`, `descriptorSetPath`, `service`, "
         "`method`, `message`, `messages`"},
        {"positional: five elements", json, R"([null,null,null,"S","M"])", R"({"service":"S","method":"M"})"},
        {"positional: three elements fail at the service", json, "[null,null,null]",
         "invalid length 3, expected struct GrpcCall with 7 elements"},
        {"positional: no element fails at the service too", json, "[]",
         "invalid length 3, expected struct GrpcCall with 7 elements"},
        {"positional: four elements fail at the method", json, R"([null,null,null,"S"])",
         "invalid length 4, expected struct GrpcCall with 7 elements"},
        {"positional: eight elements", json, R"([null,null,null,"S","M",null,[],1])",
         "invalid length 8, expected fewer elements in array"},
    });
}

// variables and arguments must be texts, but their content is not judged: "not json" passes
// unchanged, while a real mapping or object is a type error.
TEST(GraphqlAndMcpCall, ReadAndWriteAsTheirRulesSay) {
    const auto gql_yaml = &rewrite_yaml<GraphqlCall>;
    const auto gql_json = &rewrite_json<GraphqlCall>;
    const auto mcp_json = &rewrite_json<McpCall>;
    check_rewrites({
        {"query alone", gql_yaml, "query: '{ a }'\n", "query: '{ a }'\n"},
        {"keys in declaration order, an empty variables kept", gql_json,
         R"({"operationName":"Q","variables":"","query":"q"})", R"({"query":"q","variables":"","operationName":"Q"})"},
        {"a multi-line query is a literal block", gql_json, R"({"query":"query {\n  a\n}"})",
         R"({"query":"query {\n  a\n}"})"},
        {"null optionals are absent", gql_yaml, "query: q\nvariables: ~\noperationName:\n", "query: q\n"},
        {"a second variables after ~", gql_yaml, "query: q\nvariables: ~\nvariables: '{}'\n",
         "duplicate field `variables`"},
        {"variables as a mapping", gql_yaml, "query: q\nvariables:\n  a: 1\n",
         "variables: invalid type: map, expected a string at line 3 column 3"},
        {"variables as a JSON object", gql_json, R"({"query":"q","variables":{"a":1}})",
         "invalid type: map, expected a string"},
        {"OperationName is unknown", gql_json, R"({"query":"q","OperationName":"x"})",
         "unknown field `OperationName`, expected one of `query`, `variables`, `operationName`"},
        {"an empty mapping names query", gql_yaml, "{}\n", "missing field `query`"},
        {"positional: a text, null and a text", gql_json, R"(["q",null,"Q"])", R"({"query":"q","operationName":"Q"})"},
        {"positional: empty", gql_json, "[]", "invalid length 0, expected struct GraphqlCall with 3 elements"},
        {"positional: four elements", gql_json, R"(["q",null,null,null])",
         "invalid length 4, expected fewer elements in array"},
        {"tool alone; arguments that are not JSON are kept", mcp_json, R"({"arguments":"not json","tool":""})",
         R"({"tool":"","arguments":"not json"})"},
        {"an unknown key lists two keys", mcp_json, R"({"name":"t"})", "unknown field `name`, expected `tool` or `arguments`"},
        {"positional: empty", mcp_json, "[]", "invalid length 0, expected struct McpCall with 2 elements"},
        {"positional: three elements", mcp_json, R"(["t",null,null])", "invalid length 3, expected fewer elements in array"},
    });
    // JSON writes line breaks as escapes, so the block form is checked on the YAML writer itself.
    // The text moves in by two columns, which gives the inner line four spaces, and `|` keeps the
    // final line break.
    EXPECT_EQ(*write_yaml_text(GraphqlCall{"query {\n  a\n}\n", {}, {}}), "query: |\n  query {\n    a\n  }\n");
}

// With no required field, both {} and [] are complete blocks. An empty input is still a value and
// is written back.
TEST(LangGraphCall, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<LangGraphCall>;
    const auto tree = &rewrite_tree<LangGraphCall>;
    const auto json = &rewrite_json<LangGraphCall>;
    // A custom field is also read on its own, to check its required keys and lengths apart from
    // the list.
    const auto field_json = &rewrite_json<LangGraphFieldSpec>;
    // A null list element reads as an empty mapping in the tree, so it fails for the missing name
    // and not for its type. The five-element array has [] in fourth place because a JSON null is
    // refused there, which leaves the extra element as the cause of the error.
    check_rewrites({
        {"an empty mapping is the empty block", yaml, "{}\n", "{}\n"},
        {"an empty input is kept, a null mode and empty fields are not", json,
         R"({"customFields":[],"streamMode":null,"input":""})", R"({"input":""})"},
        {"every key, in declaration order", json,
         R"({"customFields":[{"path":"p","name":"n"}],"eventsVersion":"v3","streamMode":"stream","input":"{}"})",
         R"({"input":"{}","streamMode":"stream","eventsVersion":"v3","customFields":[{"name":"n","path":"p"}]})"},
        {"Stream is unknown", json, R"({"streamMode":"Stream"})",
         "unknown variant `Stream`, expected `stream` or `buffered`"},
        {"JSON customFields null", json, R"({"customFields":null})", "invalid type: null, expected a sequence"},
        {"YAML text customFields empty value", yaml, "customFields:\n", "{}\n"},
        {"YAML text customFields ~", yaml, "customFields: ~\n",
         "customFields: invalid type: unit value, expected a sequence at line 1 column 15"},
        {"tree customFields ~", tree, "customFields: ~\n", "{}\n"},
        {"a null custom field is refused", tree, "customFields:\n  - ~\n", "missing field `name`"},
        {"a custom field with only path", yaml, "customFields:\n  - path: p\n",
         "customFields[0]: missing field `name` at line 2 column 5"},
        {"a custom field with only name", field_json, R"({"name":"n"})", "missing field `path`"},
        {"an unknown key lists four keys", json, R"({"mode":"stream"})",
         "unknown field `mode`, expected one of `input`, `streamMode`, `eventsVersion`, `customFields`"},
        {"positional: five elements", json, "[null,null,null,[],null]", "invalid length 5, expected fewer elements in array"},
        {"positional: empty is the empty block", json, "[]", "{}"},
        {"positional field: two texts", field_json, R"(["a","b"])", R"({"name":"a","path":"b"})"},
        {"positional field: one text", field_json, R"(["a"])",
         "invalid length 1, expected struct LangGraphFieldSpec with 2 elements"},
        {"positional field: three texts", field_json, R"(["a","b","c"])",
         "invalid length 3, expected fewer elements in array"},
    });
}
