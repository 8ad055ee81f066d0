/*
 * Runs one blocking GET through the engine's transport and turns both transport failures and
 * statuses outside 200 to 299 into errors that name the URL, so a body comes back only on success.
 */
#include "plugins/fetch.hpp"

namespace morvane::desktop::plugins {

using schema::Error;

schema::Result<std::string> http_get(const std::string& url, const engine::transport::Limits& limits, bool allow_http) {
    auto reply = engine::transport::send_blocking(
        {.url = url, .limits = limits, .follow_redirects = true, .allow_http = allow_http});
    if (!reply) return Error::format("cannot fetch {}: {}", url, reply.error().message);
    if (reply->status < 200 || reply->status > 299)
        return Error::format("cannot fetch {}: the server answered {}", url, reply->status);
    return std::move(reply->body);
}

}  // namespace morvane::desktop::plugins
