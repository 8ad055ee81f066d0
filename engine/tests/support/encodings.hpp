#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvane::engine::testing {

// `coding` is a Content-Encoding token: gzip, deflate (zlib-wrapped), br or zstd.
std::string encode(std::string_view coding, std::string_view text);

// `bytes` zero bytes in gzip, made without holding them.
std::string gzip_zeros(std::size_t bytes);
// The same in zstd, a far smaller prefix of which decodes to far more.
std::string zstd_zeros(std::size_t bytes);

}  // namespace morvane::engine::testing
