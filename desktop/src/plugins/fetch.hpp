#pragma once

#include <cstddef>
#include <string>

#include "morvane/schema/result.hpp"

namespace morvane::desktop::plugins {

// A blocking HTTPS GET that answers the body of a 2xx response, up to `limit` bytes.
schema::Result<std::string> http_get(const std::string& url, std::size_t limit);

}  // namespace morvane::desktop::plugins
