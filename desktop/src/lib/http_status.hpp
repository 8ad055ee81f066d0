#pragma once

#include <string_view>

namespace morvane::desktop {

// The standard reason phrase of an HTTP status, "<unknown status code>" for one without.
std::string_view reason_phrase(long status);

}  // namespace morvane::desktop
