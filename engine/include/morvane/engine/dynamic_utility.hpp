#pragma once

#include <cstdint>
#include <string>

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/node_settings.hpp>

namespace morvane::engine::dynamic {

// randomString never produces more than this many characters, so a chain cannot exhaust
// memory through one generator node.
inline constexpr std::uint64_t max_utility_string_length = 65536;

// The value of a generator node; bad arguments take their defaults. `iteration` drives
// sequence and list.
EngineResult<std::string> eval_utility(const schema::UtilityNode& node, std::int64_t iteration);

}  // namespace morvane::engine::dynamic
