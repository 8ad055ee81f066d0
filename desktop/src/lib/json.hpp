#pragma once

#include <nlohmann/json.hpp>

namespace morvane::desktop {

// Ordered, so that results keep the key order their records declare.
using Json = nlohmann::ordered_json;

}  // namespace morvane::desktop
