#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace morvane::desktop::commands::sync {

// SipHash with `c` compression and `d` finalisation rounds over `message`, keyed by 128 bits.
std::uint64_t siphash(std::string_view message, const std::array<std::uint8_t, 16>& key, int c, int d);

// SipHash-1-3 with the all-zero key: the digest that sync.yaml stores, so it may never change.
inline std::uint64_t siphash13_zero_key(std::string_view message) { return siphash(message, {}, 1, 3); }

}  // namespace morvane::desktop::commands::sync
