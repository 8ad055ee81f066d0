/*
 * Supplies the GraphQL introspection query, turns a server's reply into a GraphqlSchema and writes
 * that model out as JSON. parse_introspection finds `data.__schema` and passes its lists through
 * parsed_list to the parse functions, which call each other from type down to field, argument and
 * type reference. Optional members that are absent or of the wrong JSON type become empty values,
 * and entries without a string name are dropped, so one odd entry does not lose the rest. Failures
 * of the whole reply are reported by parse_introspection as a Graphql error. The write_json
 * overloads mirror the same nesting on the way out.
 */
#include <morvane/engine/introspect/graphql_schema.hpp>

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include <morvane/engine/text.hpp>
#include <morvane/schema/json_text.hpp>

namespace morvane::engine::introspect {

namespace {

using schema::Json;

// A reference nested deeper than a server could mean is cut here, so a hostile reply cannot
// make the walk run long.
constexpr int max_type_ref_depth = 13;
constexpr std::size_t snippet_characters = 120;

EngineError graphql_error(std::string message) { return EngineError(EngineError::Graphql{std::move(message)}); }

// Returns a pointer into `value`, so the document must outlive it. A non-object and an absent key
// both give nullptr, which lets callers probe a reply of unknown shape; a key that is present with
// JSON null gives a non-null pointer.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// A JSON null, number or object under the key counts as absent, since get<std::string> would throw
// on it.
std::optional<std::string> string_member(const Json& value, std::string_view key) {
    const Json* found = member(value, key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Folds an empty string into "absent", so a description of "" and a missing one are later both
// written as null.
std::optional<std::string> non_empty_member(const Json& value, std::string_view key) {
    auto text = string_member(value, key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// Anything but a JSON true, including a missing key or the string "true", reads as not deprecated.
bool deprecated_member(const Json& value) {
    const Json* found = member(value, "isDeprecated");
    return found != nullptr && found->is_boolean() && found->get<bool>();
}

// Keeps the order of the reply and skips each element for which `parse` returns an empty optional.
// A missing key or a non-array gives an empty vector, so the caller cannot tell "absent" from
// "empty"; where that matters it has to check first, as parse_introspection does for `types`.
template <class T, class Parse>
std::vector<T> parsed_list(const Json& value, std::string_view key, Parse parse) {
    std::vector<T> out;
    const Json* list = member(value, key);
    if (list == nullptr || !list->is_array()) return out;
    for (const Json& element : *list) {
        if (auto parsed = parse(element)) out.push_back(std::move(*parsed));
    }
    return out;
}

// What one walk gathers: `display` is the type in GraphQL notation, `named` the innermost type
// without its wrappers, and `list` whether a list is met before the named type.
struct Walked {
    std::string display;
    std::string named;
    bool list = false;
};

// Recurses through `ofType` and builds the notation on the way back. NON_NULL around LIST around
// NON_NULL around Pet gives display "[Pet!]!", named "Pet" and list true. A wrapper whose `ofType`
// is missing still prints its own marks, so a bare LIST becomes "[]".
Walked walk_type_ref(const Json* value, int depth) {
    if (value == nullptr || value->is_null()) return {};
    // Depths 0 to 12 are read and depth 13 becomes an ellipsis with an empty name. The wrappers
    // already passed still close around it, so a cut reference shows its outer marks but has no
    // named type.
    if (depth >= max_type_ref_depth) return {"\u2026", "", false};
    const std::string kind = string_member(*value, "kind").value_or("");
    if (kind == "LIST") {
        Walked inner = walk_type_ref(member(*value, "ofType"), depth + 1);
        return {"[" + inner.display + "]", std::move(inner.named), true};
    }
    if (kind == "NON_NULL") {
        Walked inner = walk_type_ref(member(*value, "ofType"), depth + 1);
        // Passes the inner list flag on, so "[Pet]!" still counts as a list.
        return {inner.display + "!", std::move(inner.named), inner.list};
    }
    // Any other kind, or none at all, ends the walk here, and an `ofType` below it is ignored.
    std::string name = string_member(*value, "name").value_or("");
    return {name, name, false};
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

namespace {

// The TypeRef fragment spells out six nested `ofType` levels because GraphQL fragments may not
// refer to themselves. A reply that follows it reaches depth 6 in walk_type_ref, well under the
// cut. introspection_query edits this text by exact match, spaces included, so a change of layout
// here must be carried over to its patterns.
constexpr std::string_view full_introspection_query = R"graphql(query MorvaneIntrospection {
  __schema {
    queryType { name }
    mutationType { name }
    subscriptionType { name }
    types {
      kind
      name
      description
      fields(includeDeprecated: true) {
        name
        description
        isDeprecated
        deprecationReason
        args(includeDeprecated: true) { ...InputValue }
        type { ...TypeRef }
      }
      inputFields(includeDeprecated: true) { ...InputValue }
      interfaces { ...TypeRef }
      enumValues(includeDeprecated: true) {
        name
        description
        isDeprecated
        deprecationReason
      }
      possibleTypes { ...TypeRef }
    }
    directives {
      name
      description
      isRepeatable
      locations
      args(includeDeprecated: true) { ...InputValue }
    }
  }
}

fragment InputValue on __InputValue {
  name
  description
  defaultValue
  type { ...TypeRef }
}

fragment TypeRef on __Type {
  kind
  name
  ofType {
    kind
    name
    ofType {
      kind
      name
      ofType {
        kind
        name
        ofType {
          kind
          name
          ofType {
            kind
            name
            ofType { kind name }
          }
        }
      }
    }
  }
}
)graphql";

}  // namespace

// With `newer` false the query drops `includeDeprecated` on arguments and input fields and the
// `isRepeatable` field, while `fields` and `enumValues` keep their argument. Both views stay valid
// after the return, since one refers to a literal and the other to a static string built once on
// first use.
std::string_view introspection_query(bool newer) {
    if (newer) return full_introspection_query;
    static const std::string without = [] {
        std::string text(full_introspection_query);
        replace_all(text, "args(includeDeprecated: true)", "args");
        replace_all(text, "inputFields(includeDeprecated: true)", "inputFields");
        // The pattern takes the indentation and line break too, so no blank line is left in the
        // selection.
        replace_all(text, "      isRepeatable\n", "");
        return text;
    }();
    return without;
}

// Looks in the error messages for the two words that introspection_query(false) cuts back, which
// separates a server that does not know them from one that refuses for another reason. A body that
// is not JSON, or has no `errors` array, gives false.
bool refuses_newer_introspection(std::string_view body) {
    auto parsed = schema::parse_json_text(body, "");
    if (!parsed) return false;
    const Json* errors = member(*parsed, "errors");
    if (errors == nullptr || !errors->is_array()) return false;
    return std::any_of(errors->begin(), errors->end(), [](const Json& error) {
        auto message = string_member(error, "message");
        return message && (message->find("includeDeprecated") != std::string::npos ||
                           message->find("isRepeatable") != std::string::npos);
    });
}

std::string snippet(std::string_view body) { return reply_snippet(body, snippet_characters); }

// Accepts nullptr, which gives empty texts and both flags false. `nonNull` describes the outermost
// wrapper alone: "[Pet!]" is a list but not non-null, while "[Pet]!" is both.
GraphqlTypeRef parse_type_ref(const Json* value) {
    Walked walked = walk_type_ref(value, 0);
    const bool non_null = value != nullptr && string_member(*value, "kind") == "NON_NULL";
    return GraphqlTypeRef{std::move(walked.display), std::move(walked.named), non_null, walked.list};
}

// Takes the array itself rather than its parent and a key. The elements are full type references
// in the query, but just their top-level name is kept.
std::vector<std::string> named_list(const Json& value) {
    std::vector<std::string> names;
    if (!value.is_array()) return names;
    for (const Json& element : value) {
        if (auto name = string_member(element, "name")) names.push_back(std::move(*name));
    }
    return names;
}

// `defaultValue` is GraphQL literal text, so a default of an empty string arrives as two quote
// characters and survives non_empty_member.
std::optional<GraphqlInputValue> parse_input_value(const Json& value) {
    auto name = string_member(value, "name");
    if (!name) return std::nullopt;
    return GraphqlInputValue{std::move(*name), non_empty_member(value, "description"),
                             parse_type_ref(member(value, "type")), non_empty_member(value, "defaultValue")};
}

std::optional<GraphqlEnumValue> parse_enum_value(const Json& value) {
    auto name = string_member(value, "name");
    if (!name) return std::nullopt;
    return GraphqlEnumValue{std::move(*name), non_empty_member(value, "description"), deprecated_member(value),
                            non_empty_member(value, "deprecationReason")};
}

// A field without a usable `type` is kept, with an empty type reference, because the name alone
// decides whether the entry counts.
std::optional<GraphqlField> parse_field(const Json& value) {
    auto name = string_member(value, "name");
    if (!name) return std::nullopt;
    return GraphqlField{std::move(*name),
                        non_empty_member(value, "description"),
                        deprecated_member(value),
                        non_empty_member(value, "deprecationReason"),
                        parsed_list<GraphqlInputValue>(value, "args", parse_input_value),
                        parse_type_ref(member(value, "type"))};
}

std::optional<GraphqlDirective> parse_directive(const Json& value) {
    auto name = string_member(value, "name");
    if (!name) return std::nullopt;
    GraphqlDirective directive;
    directive.name = std::move(*name);
    directive.description = non_empty_member(value, "description");
    const Json* repeatable = member(value, "isRepeatable");
    directive.repeatable = repeatable != nullptr && repeatable->is_boolean() && repeatable->get<bool>();
    // Locations are plain strings, not objects, so parsed_list and named_list do not fit; entries
    // of another type are skipped.
    if (const Json* locations = member(value, "locations"); locations != nullptr && locations->is_array()) {
        for (const Json& location : *locations) {
            if (location.is_string()) directive.locations.push_back(location.get<std::string>());
        }
    }
    directive.args = parsed_list<GraphqlInputValue>(value, "args", parse_input_value);
    return directive;
}

std::optional<GraphqlType> parse_type(const Json& value) {
    auto name = string_member(value, "name");
    if (!name) return std::nullopt;
    GraphqlType type;
    type.name = std::move(*name);
    // A type without a kind is taken as an object type rather than dropped.
    type.kind = string_member(value, "kind").value_or("OBJECT");
    type.description = non_empty_member(value, "description");
    type.fields = parsed_list<GraphqlField>(value, "fields", parse_field);
    type.inputFields = parsed_list<GraphqlInputValue>(value, "inputFields", parse_input_value);
    type.enumValues = parsed_list<GraphqlEnumValue>(value, "enumValues", parse_enum_value);
    // A shared null value to pass when a key is absent; named_list returns an empty vector for
    // anything that is not an array.
    static const Json none;
    const Json* interfaces = member(value, "interfaces");
    const Json* possible = member(value, "possibleTypes");
    type.interfaces = named_list(interfaces ? *interfaces : none);
    type.possibleTypes = named_list(possible ? *possible : none);
    return type;
}

// A usable `__schema` wins over `errors`, so a reply carrying both still gives a schema. `errors`
// are read when the schema is missing or null, and a reply with neither gets the last message. The
// Json pointers used below point into `parsed`, which therefore has to live to the end of the
// function.
EngineResult<GraphqlSchema> parse_introspection(std::string_view body) {
    auto parsed = schema::parse_json_text(body, "");
    if (!parsed) {
        return graphql_error(fmt::format("the introspection response is not JSON: {} — is {} a GraphQL endpoint?",
                                         parsed.error().message, snippet(body)));
    }
    const Json& reply = *parsed;
    const Json* data = member(reply, "data");
    const Json* found = data ? member(*data, "__schema") : nullptr;
    if (found != nullptr && !found->is_null()) {
        GraphqlSchema graphql;
        // A root that the server reports as null, such as `mutationType` on a read-only API,
        // becomes an empty optional, because string_member finds nothing in a non-object.
        auto root = [&](std::string_view key) -> std::optional<std::string> {
            const Json* type = member(*found, key);
            return type ? string_member(*type, "name") : std::nullopt;
        };
        graphql.queryType = root("queryType");
        graphql.mutationType = root("mutationType");
        graphql.subscriptionType = root("subscriptionType");
        // A list of anything else would read as an empty schema, which the server never meant.
        const Json* types = member(*found, "types");
        // An empty array passes this check and gives a schema without types. Objects without a
        // name pass too and are dropped by parse_type afterwards.
        if (types == nullptr || !types->is_array() ||
            !std::all_of(types->begin(), types->end(), [](const Json& type) { return type.is_object(); })) {
            return graphql_error(
                fmt::format("the response's `__schema.types` is not a list of type objects — {}", snippet(body)));
        }
        graphql.types = parsed_list<GraphqlType>(*found, "types", parse_type);
        graphql.directives = parsed_list<GraphqlDirective>(*found, "directives", parse_directive);
        return graphql;
    }
    const Json* errors = member(reply, "errors");
    if (errors != nullptr && errors->is_array() && !errors->empty()) {
        std::string joined;
        for (const Json& error : *errors) {
            auto message = string_member(error, "message");
            // Errors without a text message are left out. If none has one, the parentheses in the
            // message below stay empty.
            if (!message) continue;
            if (!joined.empty()) joined += "; ";
            joined += *message;
        }
        return graphql_error(fmt::format(
            "the server refused the introspection query — introspection is probably disabled ({}). Enable it for "
            "this environment, or describe the API with an OpenAPI document instead.",
            joined));
    }
    return graphql_error(fmt::format("the response contained no `data.__schema` — {}", snippet(body)));
}

// The overloads write absent optional texts as null, so those keys are present in the output,
// whereas empty lists are mostly left out altogether.
Json write_json(const GraphqlTypeRef& ref) {
    Json out = Json::object();
    out["display"] = ref.display;
    out["named"] = ref.named;
    out["nonNull"] = ref.nonNull;
    out["list"] = ref.list;
    return out;
}

Json write_json(const GraphqlInputValue& value) {
    Json out = Json::object();
    out["name"] = value.name;
    out["description"] = text_or_null(value.description);
    out["type"] = write_json(value.type);
    out["defaultValue"] = text_or_null(value.defaultValue);
    return out;
}

Json write_json(const GraphqlEnumValue& value) {
    Json out = Json::object();
    out["name"] = value.name;
    out["description"] = text_or_null(value.description);
    out["deprecated"] = value.deprecated;
    out["deprecationReason"] = text_or_null(value.deprecationReason);
    return out;
}

Json write_json(const GraphqlField& field) {
    Json out = Json::object();
    out["name"] = field.name;
    out["description"] = text_or_null(field.description);
    out["deprecated"] = field.deprecated;
    out["deprecationReason"] = text_or_null(field.deprecationReason);
    // A field without arguments gets no `args` key, the same rule that put_list applies to types
    // and directives.
    if (!field.args.empty()) {
        Json args = Json::array();
        for (const GraphqlInputValue& arg : field.args) args.push_back(write_json(arg));
        out["args"] = std::move(args);
    }
    out["type"] = write_json(field.type);
    return out;
}

namespace {

// Adds nothing for an empty vector, so a reader of the output must take a missing key as an empty
// list.
template <class T>
void put_list(Json& out, std::string_view key, const std::vector<T>& items) {
    if (items.empty()) return;
    Json list = Json::array();
    for (const T& item : items) {
        // Has to be a compile-time branch: no write_json overload here takes a string, so the
        // other arm would not compile for one.
        if constexpr (std::is_same_v<T, std::string>) {
            list.push_back(item);
        } else {
            list.push_back(write_json(item));
        }
    }
    out[std::string(key)] = std::move(list);
}

}  // namespace

Json write_json(const GraphqlType& type) {
    Json out = Json::object();
    out["name"] = type.name;
    out["kind"] = type.kind;
    out["description"] = text_or_null(type.description);
    put_list(out, "fields", type.fields);
    put_list(out, "inputFields", type.inputFields);
    put_list(out, "enumValues", type.enumValues);
    put_list(out, "interfaces", type.interfaces);
    put_list(out, "possibleTypes", type.possibleTypes);
    return out;
}

Json write_json(const GraphqlDirective& directive) {
    Json out = Json::object();
    out["name"] = directive.name;
    out["description"] = text_or_null(directive.description);
    out["repeatable"] = directive.repeatable;
    put_list(out, "locations", directive.locations);
    put_list(out, "args", directive.args);
    return out;
}

Json write_json(const GraphqlSchema& graphql) {
    Json out = Json::object();
    out["queryType"] = text_or_null(graphql.queryType);
    out["mutationType"] = text_or_null(graphql.mutationType);
    out["subscriptionType"] = text_or_null(graphql.subscriptionType);
    // Unlike `directives`, `types` is written even when empty, so readers can rely on the key.
    Json types = Json::array();
    for (const GraphqlType& type : graphql.types) types.push_back(write_json(type));
    out["types"] = std::move(types);
    put_list(out, "directives", graphql.directives);
    return out;
}

}  // namespace morvane::engine::introspect
