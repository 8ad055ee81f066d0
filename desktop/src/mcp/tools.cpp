/*
 * Builds MCP tool records from a JSON catalogue compiled into the program, and keeps a second set
 * of tools that arrives at run time. Built-in tools go from catalogue_data through catalogue,
 * which expands shared schema markers, to static_tools for agents and tool_infos for settings
 * rows. Published tools pass through read_published_tools, which stops at the first malformed
 * item, and then Published::set, which judges them one by one and replaces the whole held list.
 * mcp_tools joins both sets, built-in rows first. The held list is the one piece of state that
 * changes between calls, and its mutex guards it.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/format.h>

namespace morvane::desktop::assets {
// desktop/agent/catalogue.json, compiled in by the build.
extern const unsigned char mcp_catalogue_json[];
extern const std::size_t mcp_catalogue_json_size;
}  // namespace morvane::desktop::assets

namespace morvane::desktop::mcp {

namespace {

// These names need approval as well, through approval_required, so they are not repeated in the
// next table. The array size must match the list: a spare slot would hold an empty name and match
// an empty query.
constexpr std::array<std::string_view, 6> destructive_names{"run_chain",    "save_chain",    "send_request",
                                                            "save_request", "edit_endpoint", "reset_endpoint"};
// Tools that need approval without being marked destructive. A name in neither table counts as
// read-only, so a new catalogue entry that changes something has to be listed in one of them.
constexpr std::array<std::string_view, 5> approval_only_names{"set_environment", "set_variable", "refresh_provider",
                                                              "dismiss_drift", "acknowledge_spec_changes"};

// Our own build's data: a fault in it is a programming error that every test meets first.
const Json& catalogue_data() {
    // Parsed on the first call and kept for the life of the program, so references into it stay
    // valid. The length is passed explicitly, so the bytes need no terminating zero.
    static const Json data = Json::parse(std::string_view(
        reinterpret_cast<const char*>(assets::mcp_catalogue_json), assets::mcp_catalogue_json_size));
    return data;
}

// The data writes the shared pieces as markers: "@request" for the inline request schema, and
// a property "@shape" (true with `verbose`) where the shape properties go.
Json expand_properties(const Json& properties) {
    // Fills a new object because the catalogue is shared and constant. When an entry's own
    // property and a shape property have the same name, the one written later wins.
    Json out = Json::object();
    for (const auto& [key, value] : properties.items()) {
        if (key == "@shape") {
            // The marker key itself is dropped. The shape needs a named variable: items() refers
            // to the object it is called on, and a temporary could be gone before the loop reads
            // it.
            const Json shape = response_shape_properties(value.get<bool>());
            for (const auto& [shape_key, shape_value] : shape.items()) out[shape_key] = shape_value;
        } else if (value.is_string() && value.get<std::string>() == "@request") {
            // Only a property's whole value is compared with the marker; the same text nested
            // deeper in a value is copied unchanged.
            out[key] = request_schema();
        } else {
            out[key] = value;
        }
    }
    return out;
}

Json string_property(std::string description) {
    Json p = Json::object();
    p["type"] = "string";
    p["description"] = std::move(description);
    return p;
}

}  // namespace

// Closes the schema to arguments it does not list. `required` is left out when empty because older
// JSON Schema drafts forbid an empty list there.
Json obj(Json properties, const std::vector<std::string>& required) {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["additionalProperties"] = false;
    if (!required.empty()) schema["required"] = required;
    return schema;
}

// Unlike schemas made by obj, this one does not forbid extra keys; only `method` and `url` must be
// present.
Json request_schema() {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["description"] =
        "A Morvane request: { name?, protocol?: 'http'|'grpc'|'graphql'|'mcp', method, url, headers?: object, query?: "
        "object, body?: string|object, auth?: object }";
    Json string_map = Json::object();
    string_map["type"] = "object";
    // Values must be strings: {"n": "3"} fits this schema, {"n": 3} does not.
    string_map["additionalProperties"] = Json{{"type", "string"}};
    Json props = Json::object();
    props["name"] = Json{{"type", "string"}};
    Json protocol = Json::object();
    protocol["type"] = "string";
    protocol["enum"] = Json::array({"http", "grpc", "graphql", "mcp"});
    props["protocol"] = protocol;
    props["method"] = Json{{"type", "string"}};
    props["url"] = Json{{"type", "string"}};
    props["headers"] = string_map;
    props["query"] = string_map;
    // An empty schema accepts any JSON value, which lets the body be text or an object.
    props["body"] = Json::object();
    props["auth"] = Json{{"type", "object"}};
    props["prerunChain"] = string_property(
        "Name of a saved chain to run before this request; its outputs become {{vars}} for the send");
    schema["properties"] = props;
    schema["required"] = Json::array({"method", "url"});
    return schema;
}

Json response_shape_properties(bool with_verbose) {
    Json props = Json::object();
    props["select"] = string_property(
        "jq filter applied to the JSON body BEFORE it is returned, e.g. \".data[] | {id, categoryId}\". Several outputs "
        "come back as an array. Use it to fetch only the fields you need.");
    Json body_mode = Json::object();
    body_mode["type"] = "string";
    body_mode["enum"] = Json::array({"full", "summary", "none"});
    body_mode["description"] =
        "full (default): the (selected) body. summary: its structure only — keys, array lengths and the first item's "
        "keys, e.g. data: \"array[24] of {id, name, …}\". none: no body (status, timing and tests only). Defaults to "
        "none when expect is given.";
    props["bodyMode"] = body_mode;
    Json max_items = Json::object();
    max_items["type"] = "integer";
    max_items["minimum"] = 1;
    max_items["description"] = "Cut every array to its first N items; `truncations` reports each cut with the real length.";
    props["maxItems"] = max_items;
    Json max_string = Json::object();
    max_string["type"] = "integer";
    max_string["minimum"] = 1;
    max_string["description"] = "Clip long strings (HTML, base64, prose) to N characters, marked …[+n chars].";
    props["maxStringLength"] = max_string;
    // The keys are jq expressions chosen by the caller, so the schema cannot name them and stays
    // an open object.
    Json expect = Json::object();
    expect["type"] = "object";
    expect["description"] =
        "{ \"<jq path or boolean jq expression>\": expected JSON value } — e.g. { \".data.status\": \"DONE\", \".items | "
        "length > 0\": true }. Returns expect: { passed, total, failed: [{ path, expected, actual }] } instead of the "
        "body.";
    props["expect"] = expect;
    if (with_verbose) {
        Json verbose = Json::object();
        verbose["type"] = "boolean";
        verbose["default"] = false;
        verbose["description"] =
            "Also return response headers, the sent request (credentials masked) and the token's identity claims. Off "
            "by default to save tokens.";
        props["verbose"] = verbose;
    }
    return props;
}

std::vector<ToolSpec> catalogue() {
    std::vector<ToolSpec> tools;
    // `name` and `description` are mandatory, and at() throws without them. Missing `properties`
    // or `required` count as empty, which gives a tool that takes no arguments.
    for (const Json& entry : catalogue_data()) {
        std::vector<std::string> required;
        if (const auto r = entry.find("required"); r != entry.end()) required = r->get<std::vector<std::string>>();
        tools.push_back({entry.at("name").get<std::string>(), entry.at("description").get<std::string>(),
                         obj(expand_properties(entry.value("properties", Json::object())), required)});
    }
    return tools;
}

bool destructive(std::string_view name) {
    for (const auto d : destructive_names)
        if (d == name) return true;
    return false;
}

bool approval_required(std::string_view name) {
    // Checking the destructive table first makes approval a superset of it, so a tool cannot be
    // destructive and yet skip approval.
    if (destructive(name)) return true;
    for (const auto a : approval_only_names)
        if (a == name) return true;
    return false;
}

std::vector<Json> static_tools() {
    std::vector<Json> records;
    // The loop owns this freshly built list, so the schemas can be moved out of it without
    // touching the shared catalogue.
    for (auto& tool : catalogue()) {
        Json record = Json::object();
        record["name"] = tool.name;
        record["description"] = tool.description;
        record["inputSchema"] = std::move(tool.input_schema);
        Json hints = Json::object();
        // The hints follow from the two name tables. run_chain gets readOnly false, destructive
        // true, idempotent false; set_variable gets false, false, true; a name in neither table
        // gets true, false, true.
        hints["readOnlyHint"] = !approval_required(tool.name);
        hints["destructiveHint"] = destructive(tool.name);
        hints["idempotentHint"] = !destructive(tool.name);
        hints["openWorldHint"] = tool.name == "send_request" || tool.name == "run_chain";
        record["annotations"] = hints;
        records.push_back(std::move(record));
    }
    return records;
}

const std::vector<std::string>& tool_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        // Reads the parsed data directly, since going through catalogue would build every schema
        // just to take the names.
        for (const Json& entry : catalogue_data()) out.push_back(entry.at("name").get<std::string>());
        return out;
    }();
    return names;
}

Json to_json(const McpToolInfo& info) {
    Json row = Json::object();
    row["name"] = info.name;
    row["description"] = info.description;
    row["approval"] = info.approval;
    row["readOnly"] = info.read_only;
    row["published"] = info.published;
    return row;
}

std::vector<McpToolInfo> tool_infos() {
    std::vector<McpToolInfo> rows;
    for (auto& tool : catalogue()) {
        // Worked out before the next line moves the name away; asking afterwards would look up a
        // moved-from string.
        const bool approval = approval_required(tool.name);
        rows.push_back({std::move(tool.name), std::move(tool.description), approval, !approval, false});
    }
    return rows;
}

// All or nothing: one malformed item fails the whole read, with its zero-based position in the
// message, as in "tools[1]: `name` must be a string". An empty array is valid and gives an empty
// list.
Result<std::vector<PublishedTool>> read_published_tools(const Json& value) {
    if (!value.is_array()) return schema::Error("`tools` must be a list of tools");
    std::vector<PublishedTool> tools;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const Json& item = value[i];
        const auto fault = [i](std::string_view what) { return schema::Error::format("tools[{}]: {}", i, what); };
        if (!item.is_object()) return fault("expected an object");
        PublishedTool tool;
        const auto name = item.find("name");
        if (name == item.end() || !name->is_string()) return fault("`name` must be a string");
        const auto description = item.find("description");
        if (description == item.end() || !description->is_string()) return fault("`description` must be a string");
        // Only presence is checked here. A schema that is null or an array passes, and
        // Published::set then rejects that single tool instead of failing the batch.
        const auto input = item.find("inputSchema");
        if (input == item.end()) return fault("`inputSchema` is missing");
        tool.name = name->get<std::string>();
        tool.description = description->get<std::string>();
        tool.input_schema = *input;
        // Pairs each optional key with the field it fills. A missing flag keeps the default false,
        // so a tool that says nothing is treated as changing data; a flag that is present but not
        // boolean, null included, is an error.
        for (auto [key, field] : {std::pair{"readOnly", &tool.read_only}, std::pair{"idempotent", &tool.idempotent}}) {
            const auto flag = item.find(key);
            if (flag == item.end()) continue;
            if (!flag->is_boolean()) return fault(fmt::format("`{}` must be a boolean", key));
            *field = flag->get<bool>();
        }
        tools.push_back(std::move(tool));
    }
    return tools;
}

Json to_json(const McpPublishResult& result) {
    Json out = Json::object();
    out["accepted"] = result.accepted;
    // Starts as an array so that the reply holds an empty list, not null, when nothing was
    // rejected.
    Json rejected = Json::array();
    for (const auto& r : result.rejected) {
        Json one = Json::object();
        one["name"] = r.name;
        one["reason"] = r.reason;
        rejected.push_back(std::move(one));
    }
    out["rejected"] = std::move(rejected);
    return out;
}

// Replaces the held list instead of adding to it, so an empty input clears it. Each refused tool
// is reported with the first reason that applies, and the others still go in.
McpPublishResult Published::set(std::vector<PublishedTool> tools) {
    const auto& builtin = tool_names();
    McpPublishResult result;
    std::vector<PublishedTool> accepted;
    for (auto& tool : tools) {
        const auto reject = [&](std::string reason) { result.rejected.push_back({tool.name, std::move(reason)}); };
        // True for an empty name and for one made of whitespace alone. Nothing is trimmed: " a "
        // passes and keeps its spaces.
        const auto trimmed_empty = tool.name.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
        if (trimmed_empty) reject("a tool needs a name");
        else if (std::find(builtin.begin(), builtin.end(), tool.name) != builtin.end())
            reject(fmt::format("`{}` is one of Morvane's own tools", tool.name));
        else if (std::any_of(accepted.begin(), accepted.end(), [&](const PublishedTool& t) { return t.name == tool.name; }))
            reject("two endpoints resolved to the same tool name");
        else if (!tool.input_schema.is_object()) reject("the input schema is not a JSON object");
        else accepted.push_back(std::move(tool));
    }
    // Counted before the swap, because afterwards `accepted` holds the previous list. The lock is
    // declared after that variable, so it is released before the old tools are destroyed.
    result.accepted = accepted.size();
    std::lock_guard lock(mutex_);
    tools_.swap(accepted);
    return result;
}

std::vector<PublishedTool> Published::list() const {
    // The copy is finished before the lock is released, so callers can walk their list while
    // another thread publishes.
    std::lock_guard lock(mutex_);
    return tools_;
}

bool Published::contains(std::string_view name) const {
    // The answer holds only for the moment of the scan; a later set can add or drop the name.
    std::lock_guard lock(mutex_);
    return std::any_of(tools_.begin(), tools_.end(), [&](const PublishedTool& t) { return t.name == name; });
}

std::optional<Json> published_tool(const PublishedTool& tool) {
    // Tools held by Published have passed this test already; it matters for a PublishedTool built
    // some other way.
    if (!tool.input_schema.is_object()) return std::nullopt;
    Json record = Json::object();
    record["name"] = tool.name;
    record["description"] = tool.description;
    record["inputSchema"] = tool.input_schema;
    Json hints = Json::object();
    // With neither flag set, a tool is shown as destructive and not idempotent. A read-only tool
    // counts as idempotent even when its own flag is false.
    hints["readOnlyHint"] = tool.read_only;
    hints["destructiveHint"] = !tool.read_only;
    hints["idempotentHint"] = tool.idempotent || tool.read_only;
    hints["openWorldHint"] = true;
    record["annotations"] = hints;
    return record;
}

Result<Json> mcp_publish(Published& published, const Json& tools) {
    auto read = read_published_tools(tools);
    // Returning here leaves the earlier list in place. Refusals of single tools are no error: they
    // come back inside the successful result.
    if (!read) return std::move(read).error();
    return to_json(published.set(std::move(*read)));
}

Json mcp_tools(const Published& published) {
    Json rows = Json::array();
    for (const auto& info : tool_infos()) rows.push_back(to_json(info));
    // Published::set refuses built-in names, so these rows do not repeat one from above. Approval
    // is simply the opposite of the tool's read-only flag.
    for (const auto& tool : published.list())
        rows.push_back(to_json(McpToolInfo{tool.name, tool.description, !tool.read_only, tool.read_only, true}));
    return rows;
}

}  // namespace morvane::desktop::mcp
