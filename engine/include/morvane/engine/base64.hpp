#pragma once

#include <string>
#include <string_view>

namespace morvane::engine {

// Standard Base64 with "=" padding.
std::string base64(std::string_view bytes);

}  // namespace morvane::engine
