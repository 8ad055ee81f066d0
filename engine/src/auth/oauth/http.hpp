#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/transport/bounded_http.hpp>

namespace morvane::engine::auth::oauth {

struct HttpReply {
    long status = 0;
    std::string body;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "name: value"
    std::optional<std::string> body;
};

// The resolver's own client: the shared bounded client with `timeout` as each request's total
// limit, http and https only, no redirects.
// Safe to use from many coroutines; transfers run on the awaiting coroutine's executor.
class OAuthHttp {
public:
    OAuthHttp(std::optional<std::string> ca_file, std::chrono::milliseconds timeout);
    ~OAuthHttp();

    const transport::Limits& limits() const;

    // The reply, or the client's text for why there is none.
    boost::asio::awaitable<std::variant<HttpReply, std::string>> send(HttpRequest request);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// "404 Not Found"; the bare code when the phrase is unknown.
std::string status_text(long status);

}  // namespace morvane::engine::auth::oauth
