#pragma once

#include <cstddef>
#include <string>

#include "morvane/schema/result.hpp"

namespace morvane::desktop::plugins {

// A blocking HTTPS GET that answers the body of a 2xx response, up to `limit` bytes.
// `allow_http` admits plain HTTP too (the automation hook's loopback feed).
schema::Result<std::string> http_get(const std::string& url, std::size_t limit, bool allow_http = false);

}  // namespace morvane::desktop::plugins
