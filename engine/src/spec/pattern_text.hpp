#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::engine::spec::detail {

// Whether the pattern finds a match in the text, as JSON Schema's `pattern` reads it (a search,
// not anchored). A pattern RE2 cannot read finds nothing.
bool pattern_finds(std::string_view pattern, std::string_view text);

// A text the pattern finds: `preferred` when it already does, else one built from the pattern's
// first alternative (literals as written, a class by its first member, optional parts left out,
// a counted part its least count). Absent when the pattern is beyond that.
std::optional<std::string> text_for_pattern(std::string_view pattern, const std::string& preferred);

}  // namespace morvane::engine::spec::detail
