#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/engine/spec/resolved_spec.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/json_text.hpp"

// Field trees, type labels and example values read from JSON Schema objects. Every function is
// bounded by the depth limit and by the references being expanded, so cycles end.
namespace morvane::engine::spec {

// Examples: level 6 is the deepest built in full; below it an example holds what is required.
inline constexpr unsigned max_schema_level = 6;

// Field trees count nesting of data (properties, items, additional properties), never the
// references and combiner members that lead to it; cycles end by the visited references. A body
// nested deeper than the JSON reader reads could never be sent or read back, so the fields stop
// there, and a field whose children were left out holds the depth marker in their place.
inline constexpr unsigned max_field_depth = schema::max_json_nesting;
// References open at once on one path: a chain of distinct ones, each a frame of the walk, is
// cut here rather than at the end of the stack, with the depth marker.
inline constexpr std::size_t max_open_refs = 1'024;

// How many field docs and example values one walk builds at most: shared references multiply
// trees, and a small document can otherwise ask for billions of nodes.
inline constexpr std::size_t max_schema_nodes = 20'000;

// A field tree shows the deepest levels that fit in this many nodes, and at least its first.
inline constexpr std::size_t max_tree_nodes = 1'500;

// Where a walk stopped for that bound: a field of this name, and an example value of this text.
inline constexpr std::string_view cut_marker = "\u2026";
inline constexpr std::string_view cut_marker_type = "not shown: the schema is too large";
// A field whose children were left out for the depth bound holds one child of the cut marker's
// name and this type.
inline constexpr std::string_view depth_marker_type = "not shown: nested too deep";

// Which side of an exchange an example is made for: a request leaves out readOnly properties,
// a response writeOnly ones.
enum class ExampleFor { Any, Request, Response };

// The state of one walk: the references being expanded on the current path (innermost last),
// the nodes it may still build, whether it left something out for that bound, the side an
// example is made for, and whether the example is past the depth limit or inside a cycle, where
// it holds only what its schema requires.
struct Visited {
    // The references' own texts, in the schemas being expanded, which outlive their expansion.
    std::vector<std::string_view> refs;
    std::size_t nodes_left = max_schema_nodes;
    bool cut = false;
    ExampleFor direction = ExampleFor::Any;
    bool minimal = false;
    // The alternatives being made together with the rest of their schema on the walk's path, their
    // references followed, each with the level of the value it is made at.
    std::vector<std::pair<const schema::Json*, unsigned>> combined;
    // The deepest field nesting a field tree of this walk expands.
    unsigned depth_limit = max_field_depth;
    // The deepest level a field walk met within that limit before it was cut.
    unsigned deepest_within_limit = 0;
    // Whether the walk is there for labels alone: it takes its nodes as a built walk does, so the
    // tree around it comes out the same, and builds no fields.
    bool labels_only = false;
};

// The value a local "#/..." reference points to; lists cannot be addressed.
std::optional<schema::Json> resolve_ref(const schema::Json& document, std::string_view reference);

bool is_nullable(const schema::Json& document, const schema::Json& schema);
// The JSON kind ("string", "number", "boolean", "array" or "object") every non-null value the
// schema allows has, references and combinators followed; "" when it allows several or any.
std::string value_kind(const schema::Json& document, const schema::Json& schema);
std::optional<std::string> field_description(const schema::Json& document, const schema::Json& schema);
// Whether the schema, a reference it is or one of its allOf members sets the boolean `key`
// (readOnly, writeOnly) to true.
bool flag_set(const schema::Json& document, const schema::Json& schema, std::string_view key);

struct TypeAndChildren {
    std::string label;
    std::vector<FieldDoc> children;
};
TypeAndChildren type_and_children(const schema::Json& document, const schema::Json& schema, unsigned level,
                                  Visited& visited);

// What the object a schema describes (references and array items looked through) must hold by
// its anyOf and oneOf lists and its allOf parts' ones; a list with an alternative that requires
// nothing asks nothing and is left out.
RequiredChoices required_choices(const schema::Json& document, const schema::Json& schema);

std::vector<FieldDoc> fields_from_schema(const schema::Json& document, const schema::Json& schema, unsigned level,
                                         Visited& visited);
// References resolve inside the schema itself (its definitions or $defs).
std::vector<FieldDoc> fields_from_json_schema(const schema::Json& schema);

schema::Json example_from_schema(const schema::Json& document, const schema::Json& schema, unsigned level,
                                 Visited& visited);

}  // namespace morvane::engine::spec
