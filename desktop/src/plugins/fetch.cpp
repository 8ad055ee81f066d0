#include "plugins/fetch.hpp"

#include <memory>

#include <curl/curl.h>

namespace morvane::desktop::plugins {

using schema::Error;

// A peer that sends nothing for this long ends the transfer: a package may take long to come,
// but a silent server must not hold a blocking thread for ever.
constexpr long stall_seconds = 60;

schema::Result<std::string> http_get(const std::string& url, std::size_t limit, bool allow_http) {
    struct Sink {
        std::string body;
        std::size_t limit;
    } sink{{}, limit};
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error::format("cannot fetch {}: the HTTP client did not start", url);
    auto write = +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
        auto* s = static_cast<Sink*>(user);
        if (s->body.size() + size * count > s->limit) return 0;  // ends the transfer
        s->body.append(data, size * count);
        return size * count;
    };
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    const char* protocols = allow_http ? "http,https" : "https";
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, stall_seconds);
    CURLcode rc = curl_easy_perform(curl.get());
    if (rc == CURLE_WRITE_ERROR) return Error::format("cannot fetch {}: the answer is larger than {} bytes", url, limit);
    if (rc != CURLE_OK) return Error::format("cannot fetch {}: {}", url, curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return Error::format("cannot fetch {}: the server answered {}", url, status);
    return std::move(sink.body);
}

}  // namespace morvane::desktop::plugins
