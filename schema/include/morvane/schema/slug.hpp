#pragma once

#include <string>
#include <string_view>

namespace morvane::schema {

// A file stem from a display name: ASCII letters, digits, '_' and '-' stay, every other
// character (each byte of a multi-byte one) becomes '-'.
std::string slug(std::string_view name);

}  // namespace morvane::schema
