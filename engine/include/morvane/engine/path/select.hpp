#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <morvane/engine/path/path_expr.hpp>
#include <morvane/engine/xml/xml.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/result.hpp>

namespace morvane::engine::path {

// A step collects at most this many matches; the rest are dropped without an error.
inline constexpr std::size_t max_matches_per_step = 20000;
// JSON bodies may nest this deep, as XML bodies may.
inline constexpr std::size_t max_json_nesting = xml::max_nesting;

// A body parsed as JSON or as XML. An XML document refers to the body it was parsed from.
struct Document {
    std::variant<schema::Json, xml::XmlDocument> root;
};

struct PathKey {
    bool is_index = false;
    std::string key;
    std::uint64_t index = 0;
    auto operator<=>(const PathKey&) const = default;
};

struct Selected {
    std::string text;
    // The node is a string (or XML text) and `text` is that string; otherwise `text` is the
    // node written as compact JSON.
    bool is_string = false;
};

struct SelectError {
    struct Ambiguous {
        std::string path;
        std::size_t count = 0;
        std::vector<std::string> shown;
        std::string hint;
    };
    // The body itself did not parse (only from `select_from_body`).
    struct Body {
        std::string message;
    };
    std::variant<PathError, Ambiguous, Body> kind;
    std::string display() const;
};

// No selection is an empty optional.
using Selection = std::variant<std::optional<Selected>, SelectError>;

// JSON first; a body starting with `<` is read as XML. "not JSON ({})" or "not XML ({})".
schema::Result<Document> parse_document(std::string_view body);

// A body parsed on first use, once for every selection made from it; the body must outlive it.
class ParsedBody {
public:
    explicit ParsedBody(std::string_view body) : body_(body) {}
    const schema::Result<Document>& document() const;

private:
    std::string_view body_;
    mutable std::optional<schema::Result<Document>> document_;
};

Selection select(const Document& document, std::string_view path);
Selection select_from_body(std::string_view body, std::string_view path);

// Whether JSON text opens more than `limit` arrays and objects inside one another, counted
// without parsing, so that deep text is refused before any recursive walk meets it.
bool nests_deeper_than(std::string_view json_text, std::size_t limit);

// items[0].id, order.line['@sku']
std::string location_to_string(const std::vector<PathKey>& location);

}  // namespace morvane::engine::path
