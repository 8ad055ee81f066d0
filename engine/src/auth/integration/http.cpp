/*
 * Sends single HTTP calls through a bounded curl transport and percent-encodes text for URLs. The
 * constructor settles the CA file, the total time limit and whether cookies are shared, and send
 * applies them to the curl handle of each call. The settings live in a shared Impl, so calls of
 * one Http work on the same limits, client and cookie share.
 */
#include <morvane/engine/auth/integration/http.hpp>

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "auth/oauth/http.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::integration {

namespace asio = boost::asio;

struct Http::Impl {
    std::optional<std::string> ca_file;
    transport::Limits limits;
    transport::BoundedHttp client;
    std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> share{nullptr, &curl_share_cleanup};
    std::mutex share_mutex;

    // Curl calls these two around its access to the share. The kind of data is ignored, so one
    // mutex serves all of it.
    static void lock_share(CURL*, curl_lock_data, curl_lock_access, void* self) {
        static_cast<Impl*>(self)->share_mutex.lock();
    }
    static void unlock_share(CURL*, curl_lock_data, void* self) { static_cast<Impl*>(self)->share_mutex.unlock(); }
};

Http::Http(std::optional<std::string> ca_file, std::chrono::milliseconds timeout, bool keep_cookies)
    : impl_(std::make_shared<Impl>()) {
    impl_->ca_file = std::move(ca_file);
    impl_->limits.total = timeout;
    if (keep_cookies) {
        impl_->share.reset(curl_share_init());
        CURLSH* share = impl_->share.get();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_share);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share);
        // The lock callbacks get this pointer back as self, so it must be the Impl that owns both
        // the share and the mutex.
        curl_share_setopt(share, CURLSHOPT_USERDATA, impl_.get());
    }
}

Http::~Http() = default;

const transport::Limits& Http::limits() const { return impl_->limits; }

asio::awaitable<std::variant<HttpAnswer, std::string>> Http::send(HttpCall call) {
    // The copy, and the one captured below, keep Impl alive across the await even if the Http is
    // destroyed meanwhile.
    const std::shared_ptr<Impl> impl = impl_;
    transport::Call bounded{.method = std::move(call.method),
                            .url = std::move(call.url),
                            .headers = std::move(call.headers),
                            .body = std::move(call.body),
                            .limits = impl->limits};
    bounded.configure = [impl](CURL* easy) {
        if (impl->ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, impl->ca_file->c_str());
        if (impl->share) {
            curl_easy_setopt(easy, CURLOPT_SHARE, impl->share.get());
            curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
        }
    };
    auto reply = co_await impl->client.send(std::move(bounded));
    if (!reply) co_return std::move(reply).error().message;
    co_return std::move(reply).value();
}

std::string status_text(long status) { return oauth::status_text(status); }

std::string percent_encode(std::string_view value) {
    std::string out;
    for (const char c : value) {
        const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (letter_or_digit || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            // Works on bytes, so one UTF-8 character can give several escapes: "a/é" becomes
            // "a%2F%C3%A9".
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

}  // namespace morvane::engine::auth::integration
