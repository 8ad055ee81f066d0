#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace morvane::engine::redactor {

inline constexpr std::size_t longest_entity_name = 32;

struct EntityMatch {
    std::size_t length;     // of the name read, with its ";" if it has one
    std::string_view text;  // UTF-8
};

// The named character reference whose name starts `text` (the part after "&"), longest first.
std::optional<EntityMatch> entity_at(std::string_view text);

}  // namespace morvane::engine::redactor
