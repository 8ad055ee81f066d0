/*
 * Pins the catalogue of Morvane's own tools, the hints and approvals that go with their names, and
 * the registry of tools published from a project's endpoints. Own tools come first in the combined
 * list and published ones follow in the order given. Publishing has two levels of failure: `set`
 * refuses single entries and keeps the rest, while `mcp_publish` rejects a list it cannot read and
 * leaves the registry as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mcp/tools.hpp"

namespace morvane::desktop::mcp {
namespace {

// The schema defaults to an empty object because the registry refuses any schema that is not an
// object; a null default would make every such entry fail.
PublishedTool published(std::string name, bool read_only = false, Json schema = Json::object()) {
    return PublishedTool{std::move(name), "d", std::move(schema), read_only, false};
}

TEST(Catalogue, FortyToolsInOrderWithObjectSchemas) {
    const auto tools = catalogue();
    ASSERT_EQ(tools.size(), 40u);
    EXPECT_EQ(tools.front().name, "get_project_summary");
    // Other tests here reach tools by position, 15 for `send_request` and 21 for `get_run`, so
    // inserting a tool before them means changing those indexes as well.
    EXPECT_EQ(tools[15].name, "send_request");
    EXPECT_EQ(tools.back().name, "set_variable");
    std::set<std::string> names;
    for (const auto& tool : tools) {
        names.insert(tool.name);
        EXPECT_FALSE(tool.description.empty()) << tool.name;
        const auto& schema = tool.input_schema;
        // Key order is part of the check: the schema keeps the order its keys were added in, and
        // "type" has to be the first.
        auto keys = schema.items().begin();
        EXPECT_EQ(keys.key(), "type");
        EXPECT_EQ(schema["type"], "object");
        EXPECT_EQ(schema["additionalProperties"], false);
        EXPECT_TRUE(schema["properties"].is_object());
        // A tool without required arguments leaves the key out instead of carrying an empty list.
        if (schema.contains("required")) {
            EXPECT_FALSE(schema["required"].empty()) << tool.name;
        }
    }
    // As many distinct names as tools, so no name occurs twice.
    EXPECT_EQ(names.size(), 40u);
    EXPECT_EQ(tools[0].input_schema.dump(), R"({"type":"object","properties":{},"additionalProperties":false})");
    EXPECT_EQ(tool_names().size(), 40u);
}

TEST(Catalogue, SharedPiecesLandWhereTheToolsNameThem) {
    const auto tools = catalogue();
    const auto& send = tools[15].input_schema["properties"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : send.items()) keys.push_back(key);
    // Compared as a vector, so the order of the properties counts as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"endpointId", "request", "overrides", "environment", "sender", "sessionId", "org",
                                              "waitUntil", "timeoutSecs", "intervalSecs", "select", "bodyMode", "maxItems",
                                              "maxStringLength", "expect", "verbose"}));
    EXPECT_EQ(send["request"], request_schema());
    const auto& run = tools[21];
    EXPECT_EQ(run.name, "get_run");
    EXPECT_FALSE(run.input_schema["properties"].contains("verbose"));
    EXPECT_TRUE(run.input_schema["properties"].contains("expect"));
    // The flag adds one property, taking the shared set from five to six.
    EXPECT_EQ(response_shape_properties(false).size(), 5u);
    EXPECT_EQ(response_shape_properties(true).size(), 6u);
    const auto request = request_schema();
    EXPECT_EQ(request["required"].dump(), R"(["method","url"])");
    // Unlike the tools' top-level schemas, the request schema does not forbid additional
    // properties.
    EXPECT_FALSE(request.contains("additionalProperties"));
}

TEST(Catalogue, HintsFollowTheTwoNameSets) {
    struct Case {
        const char* name;
        bool read_only, destructive, idempotent, open_world;
    };
    const Case cases[] = {{"send_request", false, true, false, true},
                          {"set_environment", false, false, true, false},
                          {"get_history", true, false, true, false},
                          {"run_chain", false, true, false, true},
                          {"start_session", true, false, true, false}};
    const auto records = static_tools();
    // The whole annotations object is compared, so a missing or an extra hint fails too.
    for (const auto& c : cases) {
        const auto found = std::find_if(records.begin(), records.end(), [&](const Json& r) { return r["name"] == c.name; });
        ASSERT_NE(found, records.end());
        const Json expected = {{"readOnlyHint", c.read_only}, {"destructiveHint", c.destructive},
                               {"idempotentHint", c.idempotent}, {"openWorldHint", c.open_world}};
        EXPECT_EQ((*found)["annotations"], expected) << c.name;
        EXPECT_FALSE(found->contains("title"));
    }
    // Approval and destructiveness are separate: `set_variable` asks for approval without being
    // destructive. Names match by exact case.
    EXPECT_TRUE(approval_required("set_variable"));
    EXPECT_FALSE(destructive("set_variable"));
    EXPECT_FALSE(destructive("Send_request"));
    EXPECT_FALSE(approval_required("Set_variable"));
    std::size_t asking = 0;
    for (const auto& row : tool_infos()) asking += row.approval ? 1 : 0;
    EXPECT_EQ(asking, 11u);
}

TEST(Published, RefusalsAreListedAndTheRestReplaceTheRegistry) {
    Published registry;
    // Of six entries two are accepted: " listOrders " and the first `createOrder`. The other four
    // are an own tool's name, a blank name, a repeated name and a schema that is an array.
    const auto result = registry.set({published("get_project_summary"), published("   "), published(" listOrders ", true),
                                      published("createOrder"), published("createOrder"), published("bad", false, Json::array())});
    EXPECT_EQ(to_json(result).dump(),
              R"({"accepted":2,"rejected":[{"name":"get_project_summary","reason":"`get_project_summary` is one of Morvane's own tools"},{"name":"   ","reason":"a tool needs a name"},{"name":"createOrder","reason":"two endpoints resolved to the same tool name"},{"name":"bad","reason":"the input schema is not a JSON object"}]})");
    // A name is stored with its surrounding spaces; only a name made of nothing but spaces is
    // refused.
    EXPECT_TRUE(registry.contains(" listOrders "));
    EXPECT_FALSE(registry.contains("listOrders"));
    const auto rows = mcp_tools(registry);
    // The 40 own tools fill rows 0 to 39, so the two accepted ones are rows 40 and 41. The second
    // is not read-only and therefore needs approval.
    ASSERT_EQ(rows.size(), 42u);
    EXPECT_EQ(rows[40].dump(), R"({"name":" listOrders ","description":"d","approval":false,"readOnly":true,"published":true})");
    EXPECT_EQ(rows[41]["approval"], true);
    // Each call replaces the whole list, so an empty one removes the published tools.
    registry.set({});
    EXPECT_EQ(mcp_tools(registry).size(), 40u);
}

TEST(Published, RecordsCarryTheirOwnHints) {
    // A read-only tool is reported as idempotent although its own field was not set; one that is
    // not read-only is reported as destructive.
    auto get = published("listOrders", true);
    EXPECT_EQ(published_tool(get)->at("annotations").dump(),
              R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true})");
    auto put = published("putOrder");
    put.idempotent = true;
    EXPECT_EQ(published_tool(put)->at("annotations").dump(),
              R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":true})");
    EXPECT_FALSE(published_tool(published("x", false, Json("no"))));
}

TEST(Published, AnUnreadableListChangesNothing) {
    Published registry;
    registry.set({published("keep")});
    // The lists fail for, in turn, an object in place of the array, a numeric name, an absent
    // input schema and a `readOnly` that is not a boolean.
    for (const char* bad : {R"({"name":"x"})", R"([{"name":1,"description":"d","inputSchema":{}}])",
                            R"([{"name":"x","description":"d"}])", R"([{"name":"x","description":"d","inputSchema":{},"readOnly":"yes"}])"}) {
        EXPECT_FALSE(mcp_publish(registry, Json::parse(bad))) << bad;
    }
    // The earlier tool is still there, so the list is read in full before the registry is
    // replaced.
    EXPECT_TRUE(registry.contains("keep"));
}

}  // namespace
}  // namespace morvane::desktop::mcp
