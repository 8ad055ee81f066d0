#include "morvane/engine/introspect/graphql_schema.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <morvane/engine/engine.hpp>

#include "support/child_peak.hpp"
#include "support/engine_doubles.hpp"
#include "support/peers.hpp"
#include "support/test_server.hpp"

using namespace morvane::engine;
using namespace morvane::engine::introspect;
using morvane::schema::Json;

namespace {

TEST(Introspection, QueryIsTheFixedDocument) {
    const std::string_view query = introspection_query();
    EXPECT_EQ(query.size(), 1221u);
    EXPECT_NE(query.find("args(includeDeprecated: true) { ...InputValue }"), std::string_view::npos);
    EXPECT_NE(query.find("inputFields(includeDeprecated: true) { ...InputValue }"), std::string_view::npos);
    EXPECT_NE(query.find("    directives {\n      name\n      description\n      isRepeatable\n      locations\n"),
              std::string_view::npos);
    const std::string_view older = introspection_query(false);
    EXPECT_EQ(older.find("includeDeprecated: true) { ...InputValue }"), std::string_view::npos);
    EXPECT_EQ(older.find("isRepeatable"), std::string_view::npos);
    EXPECT_NE(older.find("    directives {\n      name\n      description\n      locations\n      args { ...InputValue }\n"),
              std::string_view::npos);
    EXPECT_EQ(older.size(), 1127u);
    EXPECT_EQ(std::count(query.begin(), query.end(), '\n'), 69);
    EXPECT_TRUE(query.starts_with("query MorvaneIntrospection {\n  __schema {\n"));
    EXPECT_NE(query.find("\n\nfragment InputValue on __InputValue {\n"), std::string_view::npos);
    EXPECT_NE(query.find("\n\nfragment TypeRef on __Type {\n"), std::string_view::npos);
    EXPECT_EQ(std::count(query.begin(), query.end(), '\t'), 0);
    EXPECT_TRUE(query.ends_with("}\n"));
}

struct FailureCase {
    const char* name;
    const char* body;
    const char* message;  // the display text; for a parse fault, its end after the reader's words
    bool parse_fault = false;
};

TEST(Introspection, RepliesWithoutASchemaGiveTheirError) {
    const FailureCase cases[] = {
        {"html page", "<html>\n<body>Not here</body></html>",
         " — is got: <html> <body>Not here</body></html> a GraphQL endpoint?", true},
        {"empty body", "", " — is the response body was empty a GraphQL endpoint?", true},
        {"two refusals", R"({"errors":[{"message":"no introspection"},{"message":"really"}]})",
         "GraphQL failed: the server refused the introspection query — introspection is probably disabled (no "
         "introspection; really). Enable it for this environment, or describe the API with an OpenAPI document "
         "instead."},
        {"refusal without messages", R"({"errors":[{"code":1}]})",
         "GraphQL failed: the server refused the introspection query — introspection is probably disabled (). "
         "Enable it for this environment, or describe the API with an OpenAPI document instead."},
        {"null data, no errors", R"({"data":null,"errors":[]})",
         "GraphQL failed: the response contained no `data.__schema` — got: {\"data\":null,\"errors\":[]}"},
        {"null schema", R"({"data":{"__schema":null}})",
         "GraphQL failed: the response contained no `data.__schema` — got: {\"data\":{\"__schema\":null}}"},
        {"types of names", R"({"data":{"__schema":{"types":["Query","User"]}}})",
         "GraphQL failed: the response's `__schema.types` is not a list of type objects — got: "
         "{\"data\":{\"__schema\":{\"types\":[\"Query\",\"User\"]}}}"},
        {"types not a list", R"({"data":{"__schema":{"types":{"Query":{}}}}})",
         "GraphQL failed: the response's `__schema.types` is not a list of type objects — got: "
         "{\"data\":{\"__schema\":{\"types\":{\"Query\":{}}}}}"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_introspection(c.body);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().is<EngineError::Graphql>());
        const std::string shown = parsed.error().display();
        if (c.parse_fault) {
            EXPECT_TRUE(shown.starts_with("GraphQL failed: the introspection response is not JSON: ")) << shown;
            EXPECT_NE(shown.find("syntax error"), std::string::npos) << shown;
            EXPECT_TRUE(shown.ends_with(c.message)) << shown;
        } else {
            EXPECT_EQ(shown, c.message);
        }
    }
}

TEST(Introspection, ANestingBombIsRefusedAsNotJson) {
    std::string body = R"({"data":{"__schema":{"types":)";
    body += std::string(100'000, '[') + std::string(100'000, ']') + "}}}";
    auto parsed = parse_introspection(body);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().display().starts_with("GraphQL failed: the introspection response is not JSON: "))
        << parsed.error().display();
}

TEST(Introspection, SchemaBesideErrorsIsRead) {
    auto parsed = parse_introspection(R"({"errors":[{"message":"partial"}],"data":{"__schema":{
      "queryType":{"name":""},"mutationType":{"name":7},
      "types":[{"name":"Q","description":"","fields":[{"name":"f","description":"d","isDeprecated":"yes",
               "deprecationReason":"","args":[{"name":"a","defaultValue":"","type":{"kind":"SCALAR","name":"Int"}},
               {"noName":true}],"type":{"kind":"SCALAR","name":"String"}}],
               "interfaces":[{"kind":"INTERFACE","name":"Node"},{"kind":"INTERFACE"}],"possibleTypes":{}},
               {"kind":"ENUM"},
               {"kind":"ENUM","name":"E","enumValues":[{"name":"A","isDeprecated":true,"deprecationReason":"old"}]}]}}})");
    ASSERT_TRUE(parsed) << parsed.error().display();
    const GraphqlSchema& schema = parsed.value();
    EXPECT_EQ(schema.queryType, "");
    EXPECT_FALSE(schema.mutationType);
    EXPECT_FALSE(schema.subscriptionType);
    ASSERT_EQ(schema.types.size(), 2u) << "a type without a name is dropped";
    const GraphqlType& q = schema.types[0];
    EXPECT_EQ(q.kind, "OBJECT");
    EXPECT_FALSE(q.description);
    ASSERT_EQ(q.fields.size(), 1u);
    EXPECT_FALSE(q.fields[0].deprecated);
    EXPECT_FALSE(q.fields[0].deprecationReason);
    ASSERT_EQ(q.fields[0].args.size(), 1u);
    EXPECT_FALSE(q.fields[0].args[0].defaultValue);
    EXPECT_EQ(q.interfaces, (std::vector<std::string>{"Node"}));
    EXPECT_TRUE(q.possibleTypes.empty());
    EXPECT_TRUE(schema.types[1].enumValues[0].deprecated);

    EXPECT_EQ(write_json(schema).dump(),
              R"({"queryType":"","mutationType":null,"subscriptionType":null,"types":[)"
              R"({"name":"Q","kind":"OBJECT","description":null,"fields":[{"name":"f","description":"d",)"
              R"("deprecated":false,"deprecationReason":null,"args":[{"name":"a","description":null,)"
              R"("type":{"display":"Int","named":"Int","nonNull":false,"list":false},"defaultValue":null}],)"
              R"("type":{"display":"String","named":"String","nonNull":false,"list":false}}],"interfaces":["Node"]},)"
              R"({"name":"E","kind":"ENUM","description":null,"enumValues":[{"name":"A","description":null,)"
              R"("deprecated":true,"deprecationReason":"old"}]}]})");
}

// Directives as a newer and an older server write them: an older one says nothing of repeating.
TEST(Introspection, DirectivesAreRead) {
    auto parsed = parse_introspection(R"({"data":{"__schema":{"queryType":{"name":"Q"},"types":[],"directives":[
      {"name":"cached","description":"","isRepeatable":true,"locations":["FIELD","OBJECT",7],
       "args":[{"name":"ttl","type":{"kind":"SCALAR","name":"Int"}}]},
      {"name":"skip","locations":["FIELD"]},
      {"locations":["FIELD"]}]}}})");
    ASSERT_TRUE(parsed) << parsed.error().display();
    const std::vector<GraphqlDirective>& directives = parsed->directives;
    ASSERT_EQ(directives.size(), 2u) << "a directive without a name is dropped";
    EXPECT_TRUE(directives[0].repeatable);
    EXPECT_FALSE(directives[0].description);
    EXPECT_EQ(directives[0].locations, (std::vector<std::string>{"FIELD", "OBJECT"}));
    ASSERT_EQ(directives[0].args.size(), 1u);
    EXPECT_EQ(directives[0].args[0].type.display, "Int");
    EXPECT_FALSE(directives[1].repeatable);
    EXPECT_EQ(write_json(*parsed)["directives"][1].dump(),
              R"({"name":"skip","description":null,"repeatable":false,"locations":["FIELD"]})");
    auto without = parse_introspection(R"({"data":{"__schema":{"queryType":{"name":"Q"},"types":[]}}})");
    ASSERT_TRUE(without);
    EXPECT_TRUE(without->directives.empty());
    EXPECT_FALSE(write_json(*without).contains("directives"));
}

struct RefCase {
    const char* json;  // null: the member is missing
    GraphqlTypeRef expected;
};

TEST(Introspection, TypeReferencesShowTheirWrappers) {
    std::string deep = R"({"kind":"SCALAR","name":"Int"})";
    for (int i = 0; i < 20; ++i) deep = R"({"kind":"LIST","ofType":)" + deep + "}";
    const RefCase cases[] = {
        {R"({"kind":"NON_NULL","ofType":{"kind":"LIST","ofType":{"kind":"NON_NULL","ofType":{"kind":"OBJECT","name":"User"}}}})",
         {"[User!]!", "User", true, true}},
        {R"({"kind":"SCALAR","name":"String"})", {"String", "String", false, false}},
        {R"({"kind":"LIST"})", {"[]", "", false, true}},
        {R"({"kind":"NON_NULL","ofType":{"kind":"SCALAR"}})", {"!", "", true, false}},
        {nullptr, {"", "", false, false}},
        {deep.c_str(), {"[[[[[[[[[[[[[\u2026]]]]]]]]]]]]]", "", false, true}},
    };
    for (const RefCase& c : cases) {
        SCOPED_TRACE(c.json ? c.json : "missing");
        if (c.json == nullptr) {
            EXPECT_EQ(parse_type_ref(nullptr), c.expected);
            continue;
        }
        const Json value = Json::parse(c.json);
        EXPECT_EQ(parse_type_ref(&value), c.expected);
    }
}

TEST(Introspection, SnippetIsOneTrimmedLineOfAtMost120Characters) {
    EXPECT_EQ(snippet("  \r\n "), "the response body was empty");
    EXPECT_EQ(snippet("a\r\nb"), "got: a  b");
    const std::string long_text = std::string(119, 'x') + "\u00e9\u00e9";
    EXPECT_EQ(snippet(long_text), "got: " + std::string(119, 'x') + "\u00e9");
}

}  // namespace

namespace morvane::engine {
namespace {

using namespace std::chrono_literals;
namespace engine_testing = morvane::engine::testing;

// A probe of a server that never answers, sent without a timeout of its own, was still waited on
// after 70 s, and a 100 MB introspection reply was built whole. The probe limits end both.
TEST(ProbeLimits, ASilentServerOrAnOversizeReplyEndsTheProbe) {
    engine_testing::TestServer server;
    engine_testing::NodePeer mcp{"mcp-server.mjs"};
    ASSERT_TRUE(mcp.running()) << "the MCP peer did not start (run scripts/setup)";
    boost::asio::io_context io;
    Engine engine{io.get_executor()};
    engine.set_probe_limits({.total = 1500ms, .reply_bytes = std::size_t{1} << 20});
    struct Case {
        const char* name;
        schema::Protocol protocol;
        std::string url;
        const char* expected;  // a prefix
    };
    const Case cases[] = {
        {"introspection, silent", schema::Protocol::Graphql, server.silent_origin() + "/graphql",
         "HTTP request failed: Operation timed out after 1"},
        {"introspection, oversize", schema::Protocol::Graphql, server.url("/large?bytes=3000000"),
         "GraphQL failed: the introspection reply is larger than 1048576 bytes"},
        {"tool listing, silent", schema::Protocol::Mcp, server.silent_origin() + "/mcp",
         "timed out: the MCP call ran past the send's timeout of 1500 ms"},
        {"tool listing, oversize", schema::Protocol::Mcp, mcp.origin() + "/huge",
         "MCP failed: the tools/list reply is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        schema::Request request;
        request.url = c.url;
        request.settings.emplace().timeoutMs = 0;
        std::string error;
        if (c.protocol == schema::Protocol::Graphql) {
            auto probed = engine_testing::run(io, engine.introspect_graphql(request, {}, {}, {}, {}));
            error = probed ? "a schema" : probed.error().display();
        } else {
            auto probed = engine_testing::run(io, engine.list_mcp_tools(request, {}, {}, {}, {}));
            error = probed ? "a tool list" : probed.error().display();
        }
        EXPECT_TRUE(error.starts_with(c.expected)) << c.name << ": " << error;
    }
}

// A 100 MB introspection reply took 2.26 GB; under the default limits the probe reads about the
// size limit and refuses the rest.
TEST(ProbeLimits, AnOversizeIntrospectionIsRefusedWithoutBeingRead) {
    engine_testing::TestServer server;
    const std::string url = server.url("/large?bytes=100000000");
    const auto peak = engine_testing::run_in_child(url, [&](const std::string& served) {
        boost::asio::io_context io;
        Engine engine{io.get_executor()};
        schema::Request request;
        request.url = served;
        auto probed = engine_testing::run(io, engine.introspect_graphql(request, {}, {}, {}, {}));
        return !probed && probed.error().display() ==
                              "GraphQL failed: the introspection reply is larger than 16777216 bytes"
                   ? 0
                   : 1;
    });
    EXPECT_EQ(peak.code, 0);
    EXPECT_GE(peak.rise_kib, 0);
    EXPECT_LT(peak.rise_kib, 96 * 1024);
}

// A valid 21 MB tool list was reported as not JSON: the send's response cap had cut it. A real
// catalogue fits the listing's own limit, and a cap the settings narrow it to is said as the size.
TEST(ProbeLimits, ALargeCatalogueIsListedAndOneOverTheCapSaysSo) {
    engine_testing::NodePeer mcp{"mcp-server.mjs"};
    ASSERT_TRUE(mcp.running()) << "the MCP peer did not start (run scripts/setup)";
    boost::asio::io_context io;
    Engine engine{io.get_executor()};
    struct Case {
        std::optional<std::uint64_t> cap;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "20000 tools, the last tool_19999"},
        {1'000'000, "MCP failed: the tools/list reply is larger than 1000000 bytes"},
    };
    for (const Case& c : cases) {
        schema::Request request;
        request.url = mcp.origin() + "/catalogue";
        request.settings.emplace().maxResponseBytes = c.cap;
        auto listed = engine_testing::run(io, engine.list_mcp_tools(request, {}, {}, {}, {}));
        const std::string got = !listed ? listed.error().display()
                                : fmt::format("{} tools, the last {}", listed->tools.size(),
                                              listed->tools.empty() ? "" : listed->tools.back().name);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ProbeLimits, ProbeLimitsAreTheSharedClientsDefaults) {
    boost::asio::io_context io;
    Engine engine{io.get_executor()};
    EXPECT_EQ(engine.probe_limits(), transport::Limits{});
    engine.set_probe_limits({.total = 0ms});
    EXPECT_EQ(engine.probe_limits(), transport::Limits{}) << "a zero turns no limit off";
}

}  // namespace
}  // namespace morvane::engine
