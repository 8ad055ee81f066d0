#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::engine::dynamic {

// The longest text {{$randomString n}} produces; a larger n is cut to it so that one
// placeholder cannot exhaust memory.
inline constexpr std::size_t max_random_string_length = 1 << 20;

// Replaces every {{$name args}} whose name is known; anything else stays as written.
std::string expand_inline(std::string_view text);

std::string uuid_v4();
// Seconds since the Unix epoch, or with `iso` the UTC date-time such as 2024-03-05T07:08:09Z.
std::string timestamp(bool iso);
std::string random_string(std::size_t length);
// Uniform over lo..hi inclusive; lo must not exceed hi.
std::int64_t random_int(std::int64_t lo, std::int64_t hi);

}  // namespace morvane::engine::dynamic
