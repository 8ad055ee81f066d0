#include <morvane/engine/contract/schema.hpp>

#include <array>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include <morvane/engine/introspect/graphql_schema.hpp>
#include <morvane/engine/protocol/mcp/mcp_protocol.hpp>
#include <morvane/engine/spec/resolved_spec.hpp>
#include <morvane/engine/spec/schema_fields.hpp>

namespace morvane::engine::contract {

namespace {

std::string child_path(std::string_view prefix, std::string_view name) {
    if (prefix.empty()) return std::string(name);
    std::string path;
    path.reserve(prefix.size() + 1 + name.size());
    path.append(prefix).append(1, '.').append(name);
    return path;
}

// Depth first, a parent before its children; the tree is finite, so no bound of its own.
void flatten_field_docs(const std::vector<spec::FieldDoc>& docs, std::string_view prefix,
                        std::vector<SchemaField>& out) {
    for (const spec::FieldDoc& doc : docs) {
        std::string path = child_path(prefix, doc.name);
        out.push_back(SchemaField{path, doc.schemaType, doc.required, doc.nullable, false});
        flatten_field_docs(doc.children, path, out);
    }
}

// An input object is never expanded inside itself, and at most seven segments deep.
constexpr int max_graphql_input_depth = 5;
// Output and message walks stop at this depth: seven segments.
constexpr int max_output_depth = 7;

// One walk over a GraphQL schema: its types by name, and how many more fields the side being
// walked may take. A wide, densely linked schema otherwise expands to billions of paths
// within the seven segments.
struct GraphqlWalk {
    std::unordered_map<std::string_view, const introspect::GraphqlType*> types;
    std::size_t left = 0;

    explicit GraphqlWalk(const introspect::GraphqlSchema& graphql) {
        // The first type of a name is the one a reference means.
        for (const introspect::GraphqlType& type : graphql.types) types.emplace(type.name, &type);
    }
    const introspect::GraphqlType* find(std::string_view name) const {
        auto found = types.find(name);
        return found == types.end() ? nullptr : found->second;
    }
    bool take() {
        if (left == 0) return false;
        --left;
        return true;
    }
};

bool on_branch(const std::vector<std::string>& visited, std::string_view name) {
    for (const std::string& seen : visited) {
        if (seen == name) return true;
    }
    return false;
}

void push_graphql_value(GraphqlWalk& walk, const std::string& path, const introspect::GraphqlTypeRef& type,
                        bool has_default, int depth, std::vector<std::string>& visited,
                        std::vector<SchemaField>& out) {
    if (!walk.take()) return;
    out.push_back(SchemaField{path, type.display, type.nonNull && !has_default, !type.nonNull, false});
    if (depth > max_graphql_input_depth) return;
    if (on_branch(visited, type.named)) return;
    const introspect::GraphqlType* input = walk.find(type.named);
    if (input == nullptr || input->inputFields.empty()) return;
    visited.push_back(type.named);
    for (const introspect::GraphqlInputValue& field : input->inputFields) {
        push_graphql_value(walk, child_path(path, field.name), field.type, field.defaultValue.has_value(), depth + 1,
                           visited, out);
    }
    visited.pop_back();
}

void flatten_graphql_output(GraphqlWalk& walk, const introspect::GraphqlTypeRef& type, const std::string& prefix,
                            int depth, std::vector<std::string>& visited, std::vector<SchemaField>& out) {
    if (depth == max_output_depth) return;
    if (on_branch(visited, type.named)) return;
    const introspect::GraphqlType* object = walk.find(type.named);
    if (object == nullptr || object->fields.empty()) return;
    visited.push_back(type.named);
    for (const introspect::GraphqlField& field : object->fields) {
        if (!walk.take()) break;
        std::string path = child_path(prefix, field.name);
        out.push_back(SchemaField{path, field.type.display, field.type.nonNull, !field.type.nonNull, field.deprecated});
        flatten_graphql_output(walk, field.type, path, depth + 1, visited, out);
    }
    visited.pop_back();
}

}  // namespace

ResolvedSchema ResolvedSchema::from_openapi(const spec::ResolvedSpec& resolved, std::string source) {
    std::vector<SchemaOperation> operations;
    operations.reserve(resolved.endpoints.size());
    for (const spec::ResolvedEndpoint& endpoint : resolved.endpoints) {
        const std::string method(schema::to_text(endpoint.request.method));
        const std::string& path = endpoint.path.empty() ? endpoint.request.url : endpoint.path;

        std::vector<SchemaField> inputs;
        for (const spec::ParamDoc& param : endpoint.parameters) {
            inputs.push_back(SchemaField{fmt::format("{}.{}", param.location, param.name),
                                         param.schemaType.value_or("string"), param.required, false, false});
        }
        if (endpoint.bodyDoc) flatten_field_docs(endpoint.bodyDoc->fields, "body", inputs);

        std::vector<SchemaField> outputs;
        for (const spec::ResponseDoc& response : endpoint.responses) {
            flatten_field_docs(response.fields, response.status, outputs);
        }

        operations.push_back(SchemaOperation{fmt::format("{} {}", method, path), endpoint.tag, endpoint.summary,
                                             method, endpoint.deprecated, endpoint.internal,
                                             sorted(std::move(inputs)), sorted(std::move(outputs))});
    }
    return ResolvedSchema{SchemaKind::openapi, std::move(source), sorted_operations(std::move(operations)),
                          resolved.warnings};
}

ResolvedSchema ResolvedSchema::from_graphql(const introspect::GraphqlSchema& graphql, std::string source) {
    const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> roots{{
        {"query", &graphql.queryType},
        {"mutation", &graphql.mutationType},
        {"subscription", &graphql.subscriptionType},
    }};
    std::vector<SchemaOperation> operations;
    GraphqlWalk walk(graphql);
    for (const auto& [word, name] : roots) {
        if (!name->has_value()) continue;
        const introspect::GraphqlType* root = walk.find(**name);
        if (root == nullptr) continue;
        for (const introspect::GraphqlField& field : root->fields) {
            std::vector<SchemaField> inputs;
            walk.left = max_side_fields;
            for (const introspect::GraphqlInputValue& arg : field.args) {
                std::vector<std::string> visited;
                push_graphql_value(walk, arg.name, arg.type, arg.defaultValue.has_value(), 0, visited, inputs);
            }
            std::vector<SchemaField> outputs;
            std::vector<std::string> visited;
            walk.left = max_side_fields;
            flatten_graphql_output(walk, field.type, "", 0, visited, outputs);
            operations.push_back(SchemaOperation{fmt::format("{}.{}", word, field.name), std::string(word),
                                                 field.description, std::string(word), field.deprecated, false,
                                                 sorted(std::move(inputs)), sorted(std::move(outputs))});
        }
    }
    return ResolvedSchema{SchemaKind::graphql, std::move(source), sorted_operations(std::move(operations)), {}};
}

ResolvedSchema ResolvedSchema::from_mcp(const protocol::mcp::McpToolList& list, std::string source) {
    std::vector<SchemaOperation> operations;
    operations.reserve(list.tools.size());
    for (const protocol::mcp::McpTool& tool : list.tools) {
        std::vector<SchemaField> inputs;
        flatten_field_docs(spec::fields_from_json_schema(tool.inputSchema), "", inputs);
        std::vector<SchemaField> outputs;
        if (tool.outputSchema) {
            flatten_field_docs(spec::fields_from_json_schema(*tool.outputSchema), "structuredContent", outputs);
        }
        const bool read_only = tool.annotations && tool.annotations->readOnlyHint == true;
        operations.push_back(SchemaOperation{tool.name, list.serverName,
                                             tool.description ? tool.description : tool.title,
                                             std::string(read_only ? "read-only" : "tool"), false, false,
                                             sorted(std::move(inputs)), sorted(std::move(outputs))});
    }
    return ResolvedSchema{SchemaKind::mcp, std::move(source), sorted_operations(std::move(operations)), {}};
}

}  // namespace morvane::engine::contract
