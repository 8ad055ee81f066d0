#include "auth/oauth/http.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>

#include <morvane/engine/transport/capped_body.hpp>
#include <morvane/engine/transport/curl_multi.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::oauth {

namespace asio = boost::asio;

struct OAuthHttp::Impl {
    std::optional<std::string> ca_file;
    std::chrono::milliseconds timeout;
    std::mutex mutex;
    // One multi per executor, made when a transfer first runs there.
    std::vector<std::pair<asio::any_io_executor, std::shared_ptr<transport::CurlMulti>>> multis;

    std::shared_ptr<transport::CurlMulti> multi_for(const asio::any_io_executor& executor) {
        std::lock_guard lock(mutex);
        for (auto& [known, multi] : multis) {
            if (known == executor) return multi;
        }
        auto multi = std::make_shared<transport::CurlMulti>(executor);
        multis.emplace_back(executor, multi);
        return multi;
    }
};

OAuthHttp::OAuthHttp(std::optional<std::string> ca_file, std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>()) {
    impl_->ca_file = std::move(ca_file);
    impl_->timeout = timeout;
}

OAuthHttp::~OAuthHttp() = default;

asio::awaitable<std::variant<HttpReply, std::string>> OAuthHttp::send(HttpRequest request) {
    const auto executor = co_await asio::this_coro::executor;
    const std::shared_ptr<Impl> impl = impl_;
    const std::shared_ptr<transport::CurlMulti> multi = impl->multi_for(executor);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) co_return std::string("the HTTP client could not start a transfer");
    curl_slist* headers = nullptr;
    for (const std::string& line : request.headers) headers = curl_slist_append(headers, line.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
    transport::CappedBody body(transport::max_auth_reply_bytes);
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl->timeout.count()));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (impl->ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, impl->ca_file->c_str());
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &transport::CappedBody::on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const transport::TransferEnd end = co_await multi->perform(h);
    if (end.cancelled) co_return std::string("the request was cancelled");
    if (body.past_cap) co_return body.too_large();
    if (!end.ok()) co_return end.message.empty() ? std::string(curl_easy_strerror(end.code)) : end.message;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    co_return HttpReply{status, std::move(body.text)};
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
    const auto found = phrases.find(status);
    if (found == phrases.end()) return std::to_string(status);
    return fmt::format("{} {}", status, found->second);
}

}  // namespace morvane::engine::auth::oauth
