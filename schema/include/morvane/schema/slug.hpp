#pragma once

#include <string>
#include <string_view>

namespace morvane::schema {

// A file stem from a display name: ASCII letters, digits, '_' and '-' stay, every other
// character (a multi-byte UTF-8 one included) becomes one '-'.
std::string slug(std::string_view name);

}  // namespace morvane::schema
