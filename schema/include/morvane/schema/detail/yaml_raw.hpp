#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/schema/result.hpp"

namespace morvane::schema {
class YamlValue;
}

// The YAML text as libyaml's events give it, kept as written: scalar styles, tags and aliases.
// The text form of the record readers walks this; the value tree is built from it.
namespace morvane::schema::detail {

// Nested mappings and sequences beyond this refuse the document; it guards the readers'
// recursion against documents built to exhaust the stack.
inline constexpr unsigned max_nesting = 128;
// What aliases expand to may reach this many nodes per parse event before the document is
// refused: an alias counts as every node of its anchor's expansion, so a few KB of nested
// aliases cannot build gigabytes.
inline constexpr std::uint64_t alias_nodes_per_event = 100;
// And the text aliases copy may reach this many times the document's size, or
// `alias_bytes_floor` for a small one: few aliases of one large scalar copy gigabytes too.
inline constexpr std::uint64_t alias_bytes_per_text_byte = 8;
inline constexpr std::uint64_t alias_bytes_floor = std::uint64_t{1} << 20;
// Up to this many entries a linear search for a repeated mapping key beats hashing.
inline constexpr std::size_t small_mapping = 16;

struct Mark {
    std::uint32_t line = 0;    // from 0
    std::uint32_t column = 0;  // from 0
};

enum class RawKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };
enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct RawNode {
    RawKind kind = RawKind::Scalar;
    ScalarStyle style = ScalarStyle::Plain;
    Mark mark;
    std::string tag;   // resolved by libyaml: "!name" stays, "!!int" is "tag:yaml.org,2002:int"
    std::string text;  // a scalar's characters
    std::vector<const RawNode*> items;
    std::vector<std::pair<const RawNode*, const RawNode*>> entries;
    const RawNode* target = nullptr;  // an alias's anchored node
    std::uint64_t expanded = 1;       // nodes it stands for once its aliases are expanded
    std::uint64_t expanded_bytes = 0; // and the scalar text in them

    bool is_plain_untagged() const { return kind == RawKind::Scalar && style == ScalarStyle::Plain && tag.empty(); }
};

struct RawDocument {
    std::deque<RawNode> nodes;
    const RawNode* root = nullptr;
    std::uint64_t event_count = 0;
};

// Refuses a document whose aliases expand past the limit, so that walking the nodes,
// aliases followed, takes time in proportion to the text.
Result<void> parse_raw(std::string_view text, RawDocument& doc);

inline constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

// How a plain scalar resolves in the value tree and how the writer decides to quote.
enum class PlainType : std::uint8_t { Null, Bool, Int, Float, String };
struct PlainScalar {
    PlainType type = PlainType::String;
    bool boolean = false;
    bool negative = false;
    std::uint64_t magnitude = 0;  // an Int's absolute value
    double number = 0;            // a Float's value
};
PlainScalar resolve_plain(std::string_view text);
// What a scalar node reads as once its tag is taken into account; a String type stands for
// the node's own text. Custom tags do not change the value (the tree keeps them around it).
PlainScalar read_scalar(const RawNode& node);
// Tags other than the core schema's and the non-specific "!".
bool is_custom_tag(const std::string& tag);
// A scalar node as a tree value, a custom tag kept around it.
YamlValue scalar_value(const RawNode& node);

std::string locate(std::string_view path, std::string_view message, Mark mark);

}  // namespace morvane::schema::detail
