#pragma once

#include <string>
#include <string_view>

namespace morvane::engine::mock {

// Each "%" and two hex digits become that byte; any other "%" stays as it is. The result may
// be invalid UTF-8: callers decide what to do with it.
std::string percent_decode_bytes(std::string_view text);

}  // namespace morvane::engine::mock
