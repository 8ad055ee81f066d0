#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/json.hpp>

// A GraphQL server's schema as its introspection reply gives it, and the reading of that reply.
namespace morvane::engine::introspect {

struct GraphqlTypeRef {
    std::string display;  // [User!]!
    std::string named;    // empty when the reply stops before the named type
    bool nonNull = false;
    bool list = false;
    bool operator==(const GraphqlTypeRef&) const = default;
};

struct GraphqlInputValue {
    std::string name;
    std::optional<std::string> description;
    GraphqlTypeRef type;
    std::optional<std::string> defaultValue;
};

struct GraphqlEnumValue {
    std::string name;
    std::optional<std::string> description;
    bool deprecated = false;
    std::optional<std::string> deprecationReason;
};

struct GraphqlField {
    std::string name;
    std::optional<std::string> description;
    bool deprecated = false;
    std::optional<std::string> deprecationReason;
    std::vector<GraphqlInputValue> args;
    GraphqlTypeRef type;
};

struct GraphqlType {
    std::string name;
    std::string kind = "OBJECT";
    std::optional<std::string> description;
    std::vector<GraphqlField> fields;
    std::vector<GraphqlInputValue> inputFields;
    std::vector<GraphqlEnumValue> enumValues;
    std::vector<std::string> interfaces;
    std::vector<std::string> possibleTypes;
};

struct GraphqlDirective {
    std::string name;
    std::optional<std::string> description;
    bool repeatable = false;
    std::vector<std::string> locations;  // FIELD, OBJECT, ...
    std::vector<GraphqlInputValue> args;
};

struct GraphqlSchema {
    std::optional<std::string> queryType;
    std::optional<std::string> mutationType;
    std::optional<std::string> subscriptionType;
    std::vector<GraphqlType> types;  // introspection types included
    std::vector<GraphqlDirective> directives;  // the built-in ones included
};

// The fixed introspection document: seven levels of type references reach every wrapper a
// real schema nests. It asks for deprecated arguments and input fields too, so that removing
// one is seen, and whether a directive is repeatable; `newer` false leaves both out for servers
// older than the GraphQL specification of October 2021, which refuse them.
std::string_view introspection_query(bool newer = true);

// Whether a reply refuses what only the newer document asks: the `includeDeprecated` argument
// of `args` or `inputFields`, or a directive's `isRepeatable`.
bool refuses_newer_introspection(std::string_view body);

EngineResult<GraphqlSchema> parse_introspection(std::string_view body);
// A short, single-line view of a reply body for error messages.
std::string snippet(std::string_view body);

std::optional<GraphqlType> parse_type(const schema::Json& value);
std::optional<GraphqlField> parse_field(const schema::Json& value);
std::optional<GraphqlInputValue> parse_input_value(const schema::Json& value);
std::optional<GraphqlEnumValue> parse_enum_value(const schema::Json& value);
// `value` may be null (the member was missing).
GraphqlTypeRef parse_type_ref(const schema::Json* value);
std::vector<std::string> named_list(const schema::Json& value);

schema::Json write_json(const GraphqlTypeRef& ref);
schema::Json write_json(const GraphqlInputValue& value);
schema::Json write_json(const GraphqlEnumValue& value);
schema::Json write_json(const GraphqlField& field);
schema::Json write_json(const GraphqlType& type);
schema::Json write_json(const GraphqlDirective& directive);
schema::Json write_json(const GraphqlSchema& schema);

}  // namespace morvane::engine::introspect
