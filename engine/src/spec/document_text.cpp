/*
 * Reads a spec document as JSON or YAML. Text that opens with a brace or bracket is tried as JSON
 * first, and whatever that does not settle goes to the YAML reader.
 */
#include "morvane/engine/spec/document_text.hpp"

#include <cstddef>
#include <optional>

#include "morvane/schema/json_text.hpp"
#include "morvane/schema/yaml_json.hpp"

namespace morvane::engine::spec {

namespace {

// Left in place, the three-byte mark would be the first character opens_like_json sees and hide
// the brace.
std::string_view without_bom(std::string_view text) {
    return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

bool opens_like_json(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
}

// Drops the parse error, so text that fails both readers is reported in the YAML reader's words.
std::optional<schema::Json> as_json(std::string_view text) {
    auto value = schema::parse_json_text(text, "");
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

schema::Result<schema::Json> parse_spec_text(std::string_view text) {
    text = without_bom(text);
    // YAML flow text such as {a: 1} opens like JSON too; it falls through to the YAML reader.
    if (opens_like_json(text)) {
        if (auto json = as_json(text)) return std::move(*json);
    }
    return schema::parse_yaml_json_keys_as_text(text);
}

}  // namespace morvane::engine::spec
