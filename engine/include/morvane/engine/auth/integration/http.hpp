#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/transport/bounded_http.hpp>

namespace morvane::engine::auth::integration {

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "name: value"
    std::optional<std::string> body;
};

using HttpAnswer = transport::Reply;

// The HTTP client of one identity-service call: the shared bounded client with `timeout` as each
// request's total limit, http and https only, no redirects, optionally a cookie store that lives
// as long as the client.
class Http {
public:
    Http(std::optional<std::string> ca_file, std::chrono::milliseconds timeout, bool keep_cookies = false);
    ~Http();
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    const transport::Limits& limits() const;

    // The answer, or the client's text for why there is none. Runs on the awaiting coroutine's
    // executor.
    boost::asio::awaitable<std::variant<HttpAnswer, std::string>> send(HttpCall call);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// "404 Not Found"; the bare code when the phrase is unknown.
std::string status_text(long status);
// A value percent-encoded for a URL path segment or query value: only letters, digits and
// "-._~" are kept.
std::string percent_encode(std::string_view value);

}  // namespace morvane::engine::auth::integration
