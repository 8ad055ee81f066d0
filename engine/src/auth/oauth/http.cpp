/*
 * Sends the resolver's HTTP requests through the bounded client and puts status codes into words
 * for messages. A request is moved into a transport call with the limits set at construction, and
 * what comes back is either a reply or the client's error text. The status of a reply is not
 * judged here: callers check it themselves.
 */
#include "auth/oauth/http.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>

#include <curl/curl.h>

#include <morvane/engine/transport/bounded_http.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::oauth {

namespace asio = boost::asio;

struct OAuthHttp::Impl {
    std::optional<std::string> ca_file;
    transport::Limits limits;
    transport::BoundedHttp client;
};

OAuthHttp::OAuthHttp(std::optional<std::string> ca_file, std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>()) {
    impl_->ca_file = std::move(ca_file);
    impl_->limits.total = timeout;
}

OAuthHttp::~OAuthHttp() = default;

const transport::Limits& OAuthHttp::limits() const { return impl_->limits; }

asio::awaitable<std::variant<HttpReply, std::string>> OAuthHttp::send(HttpRequest request) {
    // Own reference to the state, so that the client, the limits and the CA path outlive an
    // OAuthHttp destroyed while this coroutine is suspended.
    const std::shared_ptr<Impl> impl = impl_;
    transport::Call call{.method = std::move(request.method),
                         .url = std::move(request.url),
                         .headers = std::move(request.headers),
                         .body = std::move(request.body),
                         .limits = impl->limits};
    if (impl->ca_file) {
        // The hook carries its own copy of the path, so it does not matter when the client runs
        // it; libcurl copies string options, so the pointer need not outlive the setopt call.
        call.configure = [ca = *impl->ca_file](CURL* easy) { curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str()); };
    }
    auto reply = co_await impl->client.send(std::move(call));
    if (!reply) co_return std::move(reply).error().message;
    co_return HttpReply{reply->status, std::move(reply->body)};
}

std::string status_text(long status) {
    static const std::map<long, const char*> phrases = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
        {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    // The table is constant once built, so concurrent lookups need no lock.
    const auto found = phrases.find(status);
    if (found == phrases.end()) return std::to_string(status);
    return fmt::format("{} {}", status, found->second);
}

}  // namespace morvane::engine::auth::oauth
