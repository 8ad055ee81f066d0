#pragma once

#include <string>
#include <string_view>

namespace morvane::engine::testing {

// `coding` is a Content-Encoding token: gzip, deflate (zlib-wrapped), br or zstd.
std::string encode(std::string_view coding, std::string_view text);

}  // namespace morvane::engine::testing
