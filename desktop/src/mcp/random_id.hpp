#pragma once

#include <array>
#include <string>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace morvane::desktop::mcp {

// 16 bytes of the system's random source as 32 lowercase hex digits; empty when it fails.
inline std::string random_id() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    std::string id;
    for (const unsigned char b : bytes) id += fmt::format("{:02x}", b);
    return id;
}

}  // namespace morvane::desktop::mcp
