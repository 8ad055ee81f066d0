/*
 * Trims trailing slashes so a path can be appended without doubling them, and tells 2xx statuses
 * from the rest.
 */
#pragma once

#include <string>

#include "auth/auth_error.hpp"

namespace morvane::engine::auth::integration {

inline std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

inline bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace morvane::engine::auth::integration
