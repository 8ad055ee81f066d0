#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/schema/json.hpp"

// Lookups on document values of any kind: a value of the wrong kind reads as missing.
namespace morvane::engine::spec::detail {

// Values in `value`, itself included, without recursion; counting stops once past `limit`, so a
// hostile fragment costs no more than the cap.
inline std::size_t count_values(const schema::Json& value,
                                std::size_t limit = std::numeric_limits<std::size_t>::max() - 1) {
    std::size_t count = 0;
    std::vector<const schema::Json*> stack{&value};
    while (!stack.empty() && count <= limit) {
        const schema::Json* node = stack.back();
        stack.pop_back();
        ++count;
        if (node->is_structured()) {
            for (const schema::Json& child : *node) stack.push_back(&child);
        }
    }
    return count;
}

// The ordered object is a vector of pairs: a plain scan of it skips the checks of the value's kind
// that each step of the iterator makes, and lookups are most of what a walk does. Keywords are
// short and many share a length, so the first character settles most misses.
inline const schema::Json* member(const schema::Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    for (const auto& [name, child] : value.get_ref<const schema::Json::object_t&>()) {
        if (name.size() == key.size() && (key.empty() || name[0] == key[0]) && name == key) return &child;
    }
    return nullptr;
}

inline std::optional<std::string_view> text_member(const schema::Json& value, std::string_view key) {
    const schema::Json* found = member(value, key);
    if (!found || !found->is_string()) return std::nullopt;
    return std::string_view(found->get_ref<const std::string&>());
}

inline std::optional<std::string> non_empty_text(const schema::Json& value, std::string_view key) {
    auto text = text_member(value, key);
    if (!text || text->empty()) return std::nullopt;
    return std::string(*text);
}

inline const schema::Json* list_member(const schema::Json& value, std::string_view key) {
    const schema::Json* found = member(value, key);
    return found && found->is_array() ? found : nullptr;
}

inline const schema::Json* object_member(const schema::Json& value, std::string_view key) {
    const schema::Json* found = member(value, key);
    return found && found->is_object() ? found : nullptr;
}

inline bool bool_member(const schema::Json& value, std::string_view key, bool fallback = false) {
    const schema::Json* found = member(value, key);
    return found && found->is_boolean() ? found->get<bool>() : fallback;
}

// The local reference's target inside the document, without copying it.
const schema::Json* find_ref(const schema::Json& document, std::string_view reference);
// The same, always walking the document, index or not.
const schema::Json* walk_ref(const schema::Json& document, std::string_view reference);

}  // namespace morvane::engine::spec::detail
