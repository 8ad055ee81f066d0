#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <morvane/engine/protocol/grpc/grpc_protocol.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/record.hpp>

namespace morvane::engine::spec {
struct ResolvedSpec;
}
namespace morvane::engine::protocol::mcp {
struct McpToolList;
}
namespace morvane::engine::introspect {
struct GraphqlSchema;
}

// Every kind of API reduced to operations with flat input and output fields, so that two
// versions of any of them compare under one set of drift rules.
namespace morvane::engine::contract {

enum class SchemaKind { openapi, grpc, graphql, mcp };

struct SchemaField {
    std::string path;  // dotted from the operation's root
    // "enum: a | b" lists members, which the diff compares as sets.
    std::string typeName;
    bool required = false;
    bool nullable = false;
    bool deprecated = false;
    bool operator==(const SchemaField&) const = default;
};

struct SchemaOperation {
    std::string id;  // what the diff matches operations by
    std::optional<std::string> group;
    std::optional<std::string> summary;
    std::optional<std::string> shape;
    bool deprecated = false;
    bool internal = false;
    std::vector<SchemaField> inputs;   // by path, no path twice
    std::vector<SchemaField> outputs;  // by path, no path twice
    // Set when a side was cut at its bound: fields of more segments than this may be missing.
    std::optional<std::size_t> inputsCutAt = std::nullopt;
    std::optional<std::size_t> outputsCutAt = std::nullopt;
    bool operator==(const SchemaOperation&) const = default;
};

struct ResolvedSchema {
    SchemaKind kind = SchemaKind::openapi;
    std::string source;
    std::vector<SchemaOperation> operations;  // by id; ids may repeat
    std::vector<std::string> warnings;
    bool operator==(const ResolvedSchema&) const = default;

    // Pure functions of their input: they never fail and read nothing else.
    // With the document, each of its named schemas is also an operation of its own.
    static ResolvedSchema from_openapi(const spec::ResolvedSpec& spec, std::string source,
                                       const schema::Json* document = nullptr);
    static ResolvedSchema from_graphql(const introspect::GraphqlSchema& graphql, std::string source);
    static ResolvedSchema from_grpc(const protocol::grpc::PoolPtr& pool, std::string source);
    static ResolvedSchema from_mcp(const protocol::mcp::McpToolList& tools, std::string source);
};

enum class ChangeKind { added, removed, changed };
enum class ChangeTarget { operation, input, output };
enum class ChangeRule {
    operationRemoved,
    operationAdded,
    operationDeprecated,
    shapeChanged,
    requiredInputAdded,
    inputAdded,
    inputRemoved,
    inputBecameRequired,
    inputBecameOptional,
    inputBecameNonNullable,
    inputBecameNullable,
    outputAdded,
    outputRemoved,
    outputBecameOptional,
    outputBecameRequired,
    outputBecameNullable,
    outputBecameNonNullable,
    typeChanged,
    typeNarrowed,
    typeWidened,
    fieldDeprecated,
};

struct SchemaChange {
    ChangeKind kind = ChangeKind::changed;
    ChangeTarget target = ChangeTarget::operation;
    ChangeRule rule = ChangeRule::typeChanged;
    bool breaking = false;
    std::string operation;
    std::optional<std::string> field;  // absent for a whole operation
    std::string detail;
    bool operator==(const SchemaChange&) const = default;
};

struct SchemaDiff {
    SchemaKind kind = SchemaKind::openapi;
    std::string source;
    std::vector<SchemaChange> changes;
    std::vector<std::string> warnings;  // what was not compared, once per operation
};

// How many fields the builders produce at most for one side (inputs or outputs) of one
// operation, and for a whole document: a wide, densely linked GraphQL or protobuf schema
// otherwise expands to billions of paths within seven segments. Each side gets an equal share
// of the document's bound, and keeps whole levels only, so a cut side holds every field down
// to the depth it was cut at and none below.
inline constexpr std::size_t max_side_fields = 2'000;
inline constexpr std::size_t max_document_fields = 200'000;

// A GraphQL type other than a root is also an operation of its own, "fields {Type}", holding its
// own fields and their arguments; so are a union, "union {Type}" with its members, a scalar,
// "scalar {Type}", a directive, "directive @{name}" with its arguments and locations, and a gRPC
// message, "message {full name}" with its fields. They grow with the schema alone, so nothing is
// cut there. Snapshots kept before these existed have none of them.
inline constexpr std::string_view type_fields_word = "fields";
inline constexpr std::string_view message_word = "message";
inline constexpr std::string_view scalar_word = "scalar";
inline constexpr std::string_view directive_word = "directive";
inline constexpr std::string_view union_word = "union";
// An OpenAPI document's named schema, "schema {Name}": its own fields one level deep, as inputs
// where a request reaches it and as outputs where a response does, and its own type at the empty
// path. One added or removed is no change by itself: references name them, and a renamed one is
// compared through the fields that refer to it.
inline constexpr std::string_view schema_word = "schema";
bool whole_type_operation(std::string_view id);

// The fields each side of a document with `operations` operations may take.
std::size_t side_budget(std::size_t operations);
// "{operation}: its {inputs|outputs} were cut ...", the warning a cut side carries.
std::string cut_warning(const SchemaOperation& operation, bool inputs);

// By path, byte-wise, stable; of repeated paths the first produced survives.
std::vector<SchemaField> sorted(std::vector<SchemaField> fields);
// By id, byte-wise, stable; nothing dropped.
std::vector<SchemaOperation> sorted_operations(std::vector<SchemaOperation> operations);

schema::Json write_json(const SchemaField& field);
schema::Json write_json(const SchemaOperation& operation);
schema::Json write_json(const ResolvedSchema& schema);
schema::Json write_json(const SchemaChange& change);
schema::Json write_json(const SchemaDiff& diff);

}  // namespace morvane::engine::contract

namespace morvane::schema {

template <>
inline constexpr auto enum_of<engine::contract::SchemaKind> =
    enumeration<engine::contract::SchemaKind>("SchemaKind", {
        {engine::contract::SchemaKind::openapi, "openapi"},
        {engine::contract::SchemaKind::grpc, "grpc"},
        {engine::contract::SchemaKind::graphql, "graphql"},
        {engine::contract::SchemaKind::mcp, "mcp"},
    });

template <>
inline constexpr auto enum_of<engine::contract::ChangeKind> =
    enumeration<engine::contract::ChangeKind>("ChangeKind", {
        {engine::contract::ChangeKind::added, "added"},
        {engine::contract::ChangeKind::removed, "removed"},
        {engine::contract::ChangeKind::changed, "changed"},
    });

template <>
inline constexpr auto enum_of<engine::contract::ChangeTarget> =
    enumeration<engine::contract::ChangeTarget>("ChangeTarget", {
        {engine::contract::ChangeTarget::operation, "operation"},
        {engine::contract::ChangeTarget::input, "input"},
        {engine::contract::ChangeTarget::output, "output"},
    });

template <>
inline constexpr auto enum_of<engine::contract::ChangeRule> =
    enumeration<engine::contract::ChangeRule>("ChangeRule", {
        {engine::contract::ChangeRule::operationRemoved, "operationRemoved"},
        {engine::contract::ChangeRule::operationAdded, "operationAdded"},
        {engine::contract::ChangeRule::operationDeprecated, "operationDeprecated"},
        {engine::contract::ChangeRule::shapeChanged, "shapeChanged"},
        {engine::contract::ChangeRule::requiredInputAdded, "requiredInputAdded"},
        {engine::contract::ChangeRule::inputAdded, "inputAdded"},
        {engine::contract::ChangeRule::inputRemoved, "inputRemoved"},
        {engine::contract::ChangeRule::inputBecameRequired, "inputBecameRequired"},
        {engine::contract::ChangeRule::inputBecameOptional, "inputBecameOptional"},
        {engine::contract::ChangeRule::inputBecameNonNullable, "inputBecameNonNullable"},
        {engine::contract::ChangeRule::inputBecameNullable, "inputBecameNullable"},
        {engine::contract::ChangeRule::outputAdded, "outputAdded"},
        {engine::contract::ChangeRule::outputRemoved, "outputRemoved"},
        {engine::contract::ChangeRule::outputBecameOptional, "outputBecameOptional"},
        {engine::contract::ChangeRule::outputBecameRequired, "outputBecameRequired"},
        {engine::contract::ChangeRule::outputBecameNullable, "outputBecameNullable"},
        {engine::contract::ChangeRule::outputBecameNonNullable, "outputBecameNonNullable"},
        {engine::contract::ChangeRule::typeChanged, "typeChanged"},
        {engine::contract::ChangeRule::typeNarrowed, "typeNarrowed"},
        {engine::contract::ChangeRule::typeWidened, "typeWidened"},
        {engine::contract::ChangeRule::fieldDeprecated, "fieldDeprecated"},
    });

}  // namespace morvane::schema
