#include <morvane/engine/auth/integration/http.hpp>

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>

#include <morvane/engine/transport/capped_body.hpp>
#include <morvane/engine/transport/curl_multi.hpp>

#include "auth/oauth/http.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::integration {

namespace asio = boost::asio;

namespace {

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Keeps the lines of the last head only: a redirect or an interim 1xx starts a new one.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target) {
    auto& lines = *static_cast<std::vector<std::string>*>(target);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        lines.clear();
    } else if (!line.empty()) {
        lines.emplace_back(line);
    }
    return size * count;
}

}  // namespace

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
    for (const std::string& line : headers) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || !same_letters(std::string_view(line).substr(0, colon), name)) continue;
        std::string_view value = std::string_view(line).substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return std::string(value);
    }
    return std::nullopt;
}

struct Http::Impl {
    std::optional<std::string> ca_file;
    std::chrono::milliseconds timeout;
    std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> share{nullptr, &curl_share_cleanup};
    std::mutex share_mutex;
    std::mutex multi_mutex;
    std::vector<std::pair<asio::any_io_executor, std::shared_ptr<transport::CurlMulti>>> multis;

    std::shared_ptr<transport::CurlMulti> multi_for(const asio::any_io_executor& executor) {
        std::lock_guard lock(multi_mutex);
        for (auto& [known, multi] : multis) {
            if (known == executor) return multi;
        }
        return multis.emplace_back(executor, std::make_shared<transport::CurlMulti>(executor)).second;
    }

    static void lock_share(CURL*, curl_lock_data, curl_lock_access, void* self) {
        static_cast<Impl*>(self)->share_mutex.lock();
    }
    static void unlock_share(CURL*, curl_lock_data, void* self) { static_cast<Impl*>(self)->share_mutex.unlock(); }
};

Http::Http(std::optional<std::string> ca_file, std::chrono::milliseconds timeout, bool keep_cookies)
    : impl_(std::make_shared<Impl>()) {
    impl_->ca_file = std::move(ca_file);
    impl_->timeout = timeout;
    if (keep_cookies) {
        impl_->share.reset(curl_share_init());
        CURLSH* share = impl_->share.get();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_share);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share);
        curl_share_setopt(share, CURLSHOPT_USERDATA, impl_.get());
    }
}

Http::~Http() = default;

asio::awaitable<std::variant<HttpAnswer, std::string>> Http::send(HttpCall call) {
    const auto executor = co_await asio::this_coro::executor;
    const std::shared_ptr<Impl> impl = impl_;
    const std::shared_ptr<transport::CurlMulti> multi = impl->multi_for(executor);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) co_return std::string("the HTTP client could not start a transfer");
    curl_slist* lines = nullptr;
    for (const std::string& line : call.headers) lines = curl_slist_append(lines, line.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(lines, &curl_slist_free_all);
    HttpAnswer answer;
    transport::CappedBody body(transport::max_auth_reply_bytes);
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl->timeout.count()));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (impl->ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, impl->ca_file->c_str());
    if (impl->share) {
        curl_easy_setopt(h, CURLOPT_SHARE, impl->share.get());
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    }
    if (call.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer.headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &transport::CappedBody::on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const transport::TransferEnd end = co_await multi->perform(h);
    if (end.cancelled) co_return std::string("the request was cancelled");
    if (body.past_cap) co_return body.too_large();
    if (!end.ok()) co_return end.message.empty() ? std::string(curl_easy_strerror(end.code)) : end.message;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(body.text);
    co_return answer;
}

std::string status_text(long status) { return oauth::status_text(status); }

std::string percent_encode(std::string_view value) {
    std::string out;
    for (const char c : value) {
        const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (letter_or_digit || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

}  // namespace morvane::engine::auth::integration
