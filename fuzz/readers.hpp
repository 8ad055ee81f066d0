#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvane::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

using Target = int (*)(const std::uint8_t* data, std::size_t size);

// Every reader's target is built into one executable, which runs the one its name picks
// (fuzz_<name>, a link to it): the targets share their headers' compilation and one link.
bool add_target(std::string_view name, Target target);

}  // namespace morvane::fuzz

// Defines the target NAME, run with each input as `data` and `size`.
#define MORVANE_FUZZ_TARGET(name)                                                                   \
    static int fuzz_##name(const std::uint8_t* data, std::size_t size);                             \
    [[maybe_unused]] static const bool fuzz_##name##_added = ::morvane::fuzz::add_target(#name, fuzz_##name); \
    static int fuzz_##name(const std::uint8_t* data, std::size_t size)
