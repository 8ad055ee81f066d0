#pragma once

#include <string>
#include <string_view>

namespace morvane::engine {

// Folds only A-Z and a-z; every other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view bytes);
// The bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Without the ASCII white space at either end.
std::string_view trim(std::string_view text);

}  // namespace morvane::engine
