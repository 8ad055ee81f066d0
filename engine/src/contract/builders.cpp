#include <morvane/engine/contract/schema.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include <morvane/engine/introspect/graphql_schema.hpp>
#include <morvane/engine/protocol/mcp/mcp_protocol.hpp>
#include <morvane/engine/spec/resolved_spec.hpp>
#include <morvane/engine/spec/schema_fields.hpp>

#include "contract/level_walk.hpp"
#include "spec/json_access.hpp"

namespace morvane::engine::contract {

namespace {

// Where a side's field tree was cut: by size anywhere, or below the fields at some depth.
struct TreeCut {
    bool size = false;
    std::optional<std::size_t> depth;
    void add(const TreeCut& other) {
        size = size || other.size;
        if (other.depth && (!depth || *other.depth < *depth)) depth = other.depth;
    }
};

// Depth first, a parent before its children; the tree is finite, so no bound of its own. The
// markers a bound leaves are no fields: the size marker says fields after it anywhere in the walk
// may be missing, the depth marker that fields below its parent are.
TreeCut flatten_field_docs(const std::vector<spec::FieldDoc>& docs, std::string_view prefix,
                           std::vector<SchemaField>& out) {
    TreeCut cut;
    for (const spec::FieldDoc& doc : docs) {
        if (doc.name == spec::cut_marker && doc.schemaType == spec::cut_marker_type) {
            cut.size = true;
            continue;
        }
        if (doc.name == spec::cut_marker && doc.schemaType == spec::depth_marker_type) {
            cut.add(TreeCut{false, path_segments(prefix)});
            continue;
        }
        std::string path = child_path(prefix, doc.name);
        out.push_back(SchemaField{path, doc.schemaType, doc.required, doc.nullable, false});
        cut.add(flatten_field_docs(doc.children, path, out));
    }
    return cut;
}

// Adds an operation read from schema field trees: a side cut by size may lack fields at any
// depth, so nothing on it is compared, and a warning says so; a side cut by depth is compared
// down to that depth, and its warning names it.
void add_read_operation(std::vector<SchemaOperation>& operations, std::vector<std::string>& warnings,
                        SchemaOperation operation, const TreeCut& inputs_cut, const TreeCut& outputs_cut) {
    for (const auto& [cut, at, side] : {std::tuple{&inputs_cut, &operation.inputsCutAt, "inputs"},
                                        std::tuple{&outputs_cut, &operation.outputsCutAt, "outputs"}}) {
        if (cut->size) {
            *at = 0;
            warnings.push_back(fmt::format("{}: its {} were cut at the bound of what one resolution builds, so "
                                           "they do not show the whole schema and are not compared.",
                                           operation.id, side));
        } else if (cut->depth) {
            *at = *cut->depth;
            warnings.push_back(fmt::format("{}: its {} were cut below depth {} to stay within the field bound, "
                                           "so fields added or removed deeper than that are not reported.",
                                           operation.id, side, *cut->depth));
        }
    }
    operations.push_back(std::move(operation));
}

using GraphqlNode = LevelNode<std::string_view>;

struct GraphqlTypes {
    std::unordered_map<std::string_view, const introspect::GraphqlType*> types;

    explicit GraphqlTypes(const introspect::GraphqlSchema& graphql) {
        // The first type of a name is the one a reference means.
        for (const introspect::GraphqlType& type : graphql.types) types.emplace(type.name, &type);
    }
    const introspect::GraphqlType* find(std::string_view name) const {
        auto found = types.find(name);
        return found == types.end() ? nullptr : found->second;
    }
};

GraphqlNode input_node(std::string path, const introspect::GraphqlTypeRef& type, bool has_default,
                       std::size_t parent) {
    return GraphqlNode{SchemaField{std::move(path), type.display, type.nonNull && !has_default, !type.nonNull, false},
                       type.named, parent};
}

// `nested` holds the arguments of fields below the root, each under its field's output path:
// they are expanded as the root's own are, and each level of them is bound with the root
// arguments' fields of the same depth.
WalkedSide graphql_inputs(const GraphqlTypes& types, const introspect::GraphqlField& field,
                          std::vector<GraphqlNode> nested, std::size_t budget) {
    std::vector<GraphqlNode> arguments;
    arguments.reserve(field.args.size() + nested.size());
    for (const introspect::GraphqlInputValue& arg : field.args) {
        arguments.push_back(input_node(arg.name, arg.type, arg.defaultValue.has_value(), 0));
    }
    for (GraphqlNode& node : nested) arguments.push_back(std::move(node));
    auto children = [&](std::string_view name, std::string_view path, std::size_t parent,
                        std::vector<GraphqlNode>& out) {
        const introspect::GraphqlType* input = types.find(name);
        if (input == nullptr) return;
        for (const introspect::GraphqlInputValue& child : input->inputFields) {
            out.push_back(input_node(child_path(path, child.name), child.type, child.defaultValue.has_value(), parent));
        }
    };
    auto width = [&](std::string_view name) {
        const introspect::GraphqlType* input = types.find(name);
        return input == nullptr ? 0 : input->inputFields.size();
    };
    return walk_levels(std::string_view(), std::move(arguments), children, width, budget, max_walk_segments);
}

// The result's fields; the arguments of each field kept go to `arguments`, under its path.
WalkedSide graphql_outputs(const GraphqlTypes& types, const introspect::GraphqlField& field, std::size_t budget,
                           std::vector<GraphqlNode>& arguments) {
    // Each field with arguments under its path; their nodes are made once the walk has kept it.
    std::vector<std::pair<std::string, const introspect::GraphqlField*>> with_arguments;
    auto children = [&](std::string_view name, std::string_view path, std::size_t parent,
                        std::vector<GraphqlNode>& out) {
        const introspect::GraphqlType* object = types.find(name);
        if (object == nullptr) return;
        for (const introspect::GraphqlField& child : object->fields) {
            std::string child_at = child_path(path, child.name);
            if (!child.args.empty()) with_arguments.emplace_back(child_at, &child);
            out.push_back(GraphqlNode{SchemaField{std::move(child_at), child.type.display, child.type.nonNull,
                                                  !child.type.nonNull, child.deprecated},
                                      child.type.named, parent});
        }
    };
    auto width = [&](std::string_view name) {
        const introspect::GraphqlType* object = types.find(name);
        return object == nullptr ? 0 : object->fields.size();
    };
    WalkedSide side = walk_levels(std::string_view(field.type.named), {}, children, width, budget, max_walk_segments);
    // A field the walk cut is not compared, and neither are its arguments; the kept fields are
    // in path order.
    auto kept = [&](std::string_view path) {
        auto found = std::lower_bound(side.fields.begin(), side.fields.end(), path,
                                      [](const SchemaField& output, std::string_view p) { return output.path < p; });
        return found != side.fields.end() && found->path == path;
    };
    for (const auto& [path, child] : with_arguments) {
        for (const introspect::GraphqlInputValue& arg : child->args) {
            std::string at = child_path(path, arg.name);
            if (kept(std::string_view(at).substr(0, at.rfind('.')))) {
                arguments.push_back(input_node(std::move(at), arg.type, arg.defaultValue.has_value(), 0));
            }
        }
    }
    return side;
}

// An argument or input field on its own, one level deep, under `path`.
SchemaField input_field(std::string path, const introspect::GraphqlInputValue& value) {
    return input_node(std::move(path), value.type, value.defaultValue.has_value(), 0).field;
}

// What a type promises, each an operation of its own, so a value, an interface, a member or a
// field taken away is a removal there: an enumeration its values, a type the interfaces it
// implements, a union its members, a scalar itself, and an object, interface or input object
// its own fields with their arguments, one level deep. The paths from the roots cut a wide
// schema at a depth; these hold every type whole, so a change past any cut is still seen where
// the type is.
void add_type_promises(const introspect::GraphqlType& type, const std::set<std::string_view>& roots,
                       std::vector<SchemaOperation>& operations) {
    if (type.name.starts_with("__")) return;
    auto add = [&](std::string_view word, std::string shape, std::vector<SchemaField> inputs,
                   std::vector<SchemaField> outputs) {
        operations.push_back(SchemaOperation{fmt::format("{} {}", word, type.name), "types", type.description,
                                             std::move(shape), false, false, sorted(std::move(inputs)),
                                             sorted(std::move(outputs))});
    };
    if (type.kind == "ENUM") {
        std::vector<SchemaField> values;
        for (const introspect::GraphqlEnumValue& value : type.enumValues) {
            values.push_back(SchemaField{value.name, "enum value", true, false, value.deprecated});
        }
        add("enum", "type", {}, std::move(values));
    }
    if (!type.interfaces.empty()) {
        std::vector<SchemaField> interfaces;
        for (const std::string& interface : type.interfaces) {
            interfaces.push_back(SchemaField{interface, "interface", true, false, false});
        }
        add("type", "type", {}, std::move(interfaces));
    }
    // A scalar promises only that it is one: taken away or made another kind, that is a removal.
    if (type.kind == "SCALAR") add(scalar_word, "scalar", {}, {});
    if (type.kind == "UNION") {
        std::vector<SchemaField> members;
        for (const std::string& member : type.possibleTypes) {
            members.push_back(SchemaField{member, "member", true, false, false});
        }
        add(union_word, "union", {}, std::move(members));
    }
    const bool has_fields = type.kind == "OBJECT" || type.kind == "INTERFACE" || type.kind == "INPUT_OBJECT";
    // The roots' own fields are the operations already.
    if (!has_fields || roots.contains(type.name)) return;
    std::vector<SchemaField> inputs, outputs;
    for (const introspect::GraphqlInputValue& field : type.inputFields) inputs.push_back(input_field(field.name, field));
    for (const introspect::GraphqlField& field : type.fields) {
        outputs.push_back(
            SchemaField{field.name, field.type.display, field.type.nonNull, !field.type.nonNull, field.deprecated});
        for (const introspect::GraphqlInputValue& arg : field.args) {
            inputs.push_back(input_field(child_path(field.name, arg.name), arg));
        }
    }
    std::string shape = type.kind == "INPUT_OBJECT" ? "input" : type.kind == "OBJECT" ? "object" : "interface";
    add(type_fields_word, std::move(shape), std::move(inputs), std::move(outputs));
}

// What a directive promises: where it may stand, whether more than once, and its arguments.
SchemaOperation directive_promises(const introspect::GraphqlDirective& directive) {
    std::vector<SchemaField> inputs, outputs;
    for (const introspect::GraphqlInputValue& arg : directive.args) inputs.push_back(input_field(arg.name, arg));
    for (const std::string& location : directive.locations) {
        outputs.push_back(SchemaField{location, "location", true, false, false});
    }
    if (directive.repeatable) outputs.push_back(SchemaField{"repeatable", "repeatable", true, false, false});
    return SchemaOperation{fmt::format("{} @{}", directive_word, directive.name), "types", directive.description,
                           std::string("directive"), false, false, sorted(std::move(inputs)),
                           sorted(std::move(outputs))};
}

}  // namespace

namespace {

// Every local reference written in `value`, outside example values, which are data.
void references_in(const schema::Json& value, std::vector<std::string_view>& out) {
    if (value.is_object()) {
        for (const auto& [key, inner] : value.items()) {
            if (key == "$ref" && inner.is_string()) {
                out.emplace_back(inner.get_ref<const std::string&>());
            } else if (key != "example" && key != "examples") {
                references_in(inner, out);
            }
        }
    } else if (value.is_array()) {
        for (const schema::Json& inner : value) references_in(inner, out);
    }
}

// The references reached from `roots`, through the targets of each in turn.
std::set<std::string_view> reached(const schema::Json& document, std::vector<std::string_view> pending) {
    std::set<std::string_view> seen;
    while (!pending.empty()) {
        const std::string_view reference = pending.back();
        pending.pop_back();
        if (!seen.insert(reference).second) continue;
        if (const schema::Json* target = spec::detail::find_ref(document, reference)) references_in(*target, pending);
    }
    return seen;
}

std::string pointer_segment(std::string_view name) {
    std::string segment;
    for (char c : name) {
        if (c == '~') segment += "~0";
        else if (c == '/') segment += "~1";
        else segment += c;
    }
    return segment;
}

// Each named schema of the document as an operation; OpenAPI 2.0 keeps them under definitions.
void add_named_schemas(const schema::Json& document, std::vector<SchemaOperation>& operations) {
    std::vector<std::string_view> sent, returned;
    if (const schema::Json* paths = spec::detail::object_member(document, "paths")) {
        for (const auto& [path, item] : paths->items()) {
            if (!item.is_object()) continue;
            if (const schema::Json* shared = spec::detail::member(item, "parameters")) references_in(*shared, sent);
            for (const auto& [method, operation] : item.items()) {
                if (!operation.is_object() || method == "parameters") continue;
                for (const char* key : {"parameters", "requestBody"}) {
                    if (const schema::Json* part = spec::detail::member(operation, key)) references_in(*part, sent);
                }
                if (const schema::Json* part = spec::detail::member(operation, "responses")) references_in(*part, returned);
            }
        }
    }
    const std::set<std::string_view> inputs = reached(document, std::move(sent));
    const std::set<std::string_view> outputs = reached(document, std::move(returned));
    for (const auto& [prefix, container] : {std::pair{"#/components/schemas/", spec::detail::find_ref(document, "#/components/schemas")},
                                            std::pair{"#/definitions/", spec::detail::find_ref(document, "#/definitions")}}) {
        if (container == nullptr || !container->is_object()) continue;
        for (const auto& [name, schema] : container->items()) {
            const std::string reference = prefix + pointer_segment(name);
            const bool sent_here = inputs.contains(reference), returned_here = outputs.contains(reference);
            if (!sent_here && !returned_here) continue;
            spec::Visited visited;
            visited.depth_limit = 1;
            std::vector<SchemaField> fields;
            fields.push_back(SchemaField{"", spec::type_and_children(document, schema, 1, visited).label, true,
                                         spec::is_nullable(document, schema), false});
            for (const spec::FieldDoc& doc : spec::fields_from_schema(document, schema, 0, visited)) {
                if (doc.name == spec::cut_marker) continue;
                fields.push_back(SchemaField{doc.name, doc.schemaType, doc.required, doc.nullable, false});
            }
            operations.push_back(SchemaOperation{fmt::format("{} {}", schema_word, name), "types", std::nullopt,
                                                 std::string(schema_word), false, false,
                                                 sent_here ? sorted(fields) : std::vector<SchemaField>{},
                                                 returned_here ? sorted(std::move(fields)) : std::vector<SchemaField>{}});
        }
    }
}

}  // namespace

ResolvedSchema ResolvedSchema::from_openapi(const spec::ResolvedSpec& resolved, std::string source,
                                            const schema::Json* document) {
    std::vector<SchemaOperation> operations;
    operations.reserve(resolved.endpoints.size());
    std::vector<std::string> warnings = resolved.warnings;
    for (const spec::ResolvedEndpoint& endpoint : resolved.endpoints) {
        const std::string method(schema::to_text(endpoint.request.method));
        const std::string& path = endpoint.path.empty() ? endpoint.request.url : endpoint.path;

        std::vector<SchemaField> inputs;
        for (const spec::ParamDoc& param : endpoint.parameters) {
            inputs.push_back(SchemaField{fmt::format("{}.{}", param.location, param.name),
                                         param.schemaType.value_or("string"), param.required, false, false});
        }
        TreeCut inputs_cut;
        if (endpoint.bodyDoc) inputs_cut = flatten_field_docs(endpoint.bodyDoc->fields, "body", inputs);

        std::vector<SchemaField> outputs;
        TreeCut outputs_cut;
        for (const spec::ResponseDoc& response : endpoint.responses) {
            outputs_cut.add(flatten_field_docs(response.fields, response.status, outputs));
        }

        add_read_operation(operations, warnings,
                           SchemaOperation{fmt::format("{} {}", method, path), endpoint.tag, endpoint.summary, method,
                                           endpoint.deprecated, endpoint.internal, sorted(std::move(inputs)),
                                           sorted(std::move(outputs))},
                           inputs_cut, outputs_cut);
    }
    if (document != nullptr) add_named_schemas(*document, operations);
    return ResolvedSchema{SchemaKind::openapi, std::move(source), sorted_operations(std::move(operations)),
                          std::move(warnings)};
}

ResolvedSchema ResolvedSchema::from_graphql(const introspect::GraphqlSchema& graphql, std::string source) {
    const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> roots{{
        {"query", &graphql.queryType},
        {"mutation", &graphql.mutationType},
        {"subscription", &graphql.subscriptionType},
    }};
    const GraphqlTypes types(graphql);
    std::vector<const introspect::GraphqlType*> root_types;
    std::size_t count = 0;
    for (const auto& [word, name] : roots) {
        const introspect::GraphqlType* root = name->has_value() ? types.find(**name) : nullptr;
        root_types.push_back(root);
        if (root != nullptr) count += root->fields.size();
    }
    const std::size_t budget = side_budget(count);
    std::vector<SchemaOperation> operations;
    std::vector<std::string> warnings;
    for (std::size_t r = 0; r < roots.size(); ++r) {
        if (root_types[r] == nullptr) continue;
        const std::string_view word = roots[r].first;
        for (const introspect::GraphqlField& field : root_types[r]->fields) {
            std::vector<GraphqlNode> nested;
            WalkedSide outputs = graphql_outputs(types, field, budget, nested);
            WalkedSide inputs = graphql_inputs(types, field, std::move(nested), budget);
            // The result itself, at the empty path: its own wrappers change as its fields do.
            outputs.fields.insert(outputs.fields.begin(),
                                  SchemaField{"", field.type.display, field.type.nonNull, !field.type.nonNull, false});
            SchemaOperation& operation = operations.emplace_back(SchemaOperation{
                fmt::format("{}.{}", word, field.name), std::string(word), field.description, std::string(word),
                field.deprecated, false, std::move(inputs.fields), std::move(outputs.fields), inputs.cutAt,
                outputs.cutAt});
            if (operation.inputsCutAt) warnings.push_back(cut_warning(operation, true));
            if (operation.outputsCutAt) warnings.push_back(cut_warning(operation, false));
        }
    }
    std::set<std::string_view> root_names;
    for (const introspect::GraphqlType* root : root_types) {
        if (root != nullptr) root_names.insert(root->name);
    }
    for (const introspect::GraphqlType& type : graphql.types) add_type_promises(type, root_names, operations);
    for (const introspect::GraphqlDirective& directive : graphql.directives) {
        operations.push_back(directive_promises(directive));
    }
    return ResolvedSchema{SchemaKind::graphql, std::move(source), sorted_operations(std::move(operations)),
                          std::move(warnings)};
}

ResolvedSchema ResolvedSchema::from_mcp(const protocol::mcp::McpToolList& list, std::string source) {
    std::vector<SchemaOperation> operations;
    operations.reserve(list.tools.size());
    std::vector<std::string> warnings;
    for (const protocol::mcp::McpTool& tool : list.tools) {
        std::vector<SchemaField> inputs;
        const TreeCut inputs_cut = flatten_field_docs(spec::fields_from_json_schema(tool.inputSchema), "", inputs);
        std::vector<SchemaField> outputs;
        TreeCut outputs_cut;
        if (tool.outputSchema) {
            outputs_cut =
                flatten_field_docs(spec::fields_from_json_schema(*tool.outputSchema), "structuredContent", outputs);
        }
        const bool read_only = tool.annotations && tool.annotations->readOnlyHint == true;
        add_read_operation(operations, warnings,
                           SchemaOperation{tool.name, list.serverName, tool.description ? tool.description : tool.title,
                                           std::string(read_only ? "read-only" : "tool"), false, false,
                                           sorted(std::move(inputs)), sorted(std::move(outputs))},
                           inputs_cut, outputs_cut);
    }
    return ResolvedSchema{SchemaKind::mcp, std::move(source), sorted_operations(std::move(operations)),
                          std::move(warnings)};
}

}  // namespace morvane::engine::contract
