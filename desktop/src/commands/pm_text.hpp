#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text primitives the statement grammar shares with the scanners.
namespace morvane::desktop::commands::pm {

// Whether the character at `at` is a letter or digit of any alphabet, "_" or "$"; `length`
// receives its size in bytes.
bool is_name_char(std::string_view text, std::size_t at, std::size_t* length);

// Trimmed, without trailing semicolons, trimmed again.
std::string_view without_trailing_semicolons(std::string_view text);

// A 16-bit unsigned status number in plain decimal.
std::optional<std::string> status_number(std::string_view text);

}  // namespace morvane::desktop::commands::pm
