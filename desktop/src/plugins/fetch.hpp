#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <morvane/engine/transport/bounded_http.hpp>

#include "morvane/schema/result.hpp"

namespace morvane::desktop::plugins {

// The update feed and its signature.
inline constexpr engine::transport::Limits feed_limits{.reply_bytes = std::size_t{1} << 20};
// A release package: up to 1 GiB, which a slow line takes a long while to bring.
inline constexpr engine::transport::Limits package_limits{.total = std::chrono::minutes(30),
                                                          .reply_bytes = std::size_t{1} << 30};

// A blocking HTTPS GET that answers the body of a 2xx response, within `limits`.
// `allow_http` admits plain HTTP too (the automation hook's loopback feed).
schema::Result<std::string> http_get(const std::string& url, const engine::transport::Limits& limits,
                                     bool allow_http = false);

}  // namespace morvane::desktop::plugins
