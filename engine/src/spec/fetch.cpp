#include "morvane/engine/spec/fetch.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "morvane/engine/protocol/http/client.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/engine/transport/curl_multi.hpp"
#include "morvane/schema/named_file.hpp"

namespace morvane::engine::spec {

namespace asio = boost::asio;

namespace {

EngineError spec_error(std::string message) { return EngineError::Spec{std::move(message)}; }

std::string too_large(std::size_t max_bytes) {
    return fmt::format("the document is larger than {} bytes", max_bytes);
}

struct Transfer {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    std::string body;
    std::size_t max_bytes = 0;
    bool past_cap = false;

    ~Transfer() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const std::size_t bytes = size * count;
        if (transfer.body.size() + bytes > transfer.max_bytes) {
            transfer.past_cap = true;
            return 0;
        }
        transfer.body.append(data, bytes);
        return bytes;
    }
};

}  // namespace

bool is_url(std::string_view location) {
    return location.starts_with("http://") || location.starts_with("https://");
}

asio::awaitable<EngineResult<FetchedBody>> fetch_url(std::string url, FetchOptions options) {
    auto transfer = std::make_unique<Transfer>();
    if (!transfer->easy) co_return spec_error(fmt::format("fetching {}: the HTTP client could not start", url));
    CURL* easy = transfer->easy;
    transfer->max_bytes = options.max_bytes;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocol::http::allowed_schemes);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocol::http::allowed_schemes);
    // The client itself keeps custom Authorization and Cookie headers from other hosts.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    for (const auto& [name, value] : options.headers) {
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        transfer->headers = curl_slist_append(transfer->headers, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);

    auto multi = std::make_unique<transport::CurlMulti>(co_await asio::this_coro::executor);
    const transport::TransferEnd end = co_await multi->perform(easy);
    if (transfer->past_cap) co_return spec_error(fmt::format("fetching {}: {}", url, too_large(options.max_bytes)));
    if (!end.ok()) {
        co_return spec_error(fmt::format("fetching {}: {}", url, end.cancelled ? "cancelled" : end.message));
    }
    FetchedBody fetched;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &fetched.status);
    fetched.body = std::move(transfer->body);
    co_return fetched;
}

EngineResult<std::string> read_spec_file(const std::string& path, std::size_t max_bytes) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return spec_error(fmt::format("reading {}: {}", path, std::strerror(EISDIR)));
    }
    auto text = schema::read_named_file(path, max_bytes);
    if (!text) {
        // The bound faults name the path themselves; a system error is framed here.
        const std::string& reason = text.error().message;
        if (reason.starts_with(path)) return spec_error(reason);
        return spec_error(fmt::format("reading {}: {}", path, reason));
    }
    if (!is_valid_utf8(*text)) return spec_error(fmt::format("reading {}: the file is not valid UTF-8", path));
    return std::move(*text);
}

asio::awaitable<EngineResult<std::string>> fetch(std::string location, FetchOptions options) {
    if (!is_url(location)) co_return read_spec_file(location, options.max_bytes);
    auto fetched = co_await fetch_url(location, options);
    if (!fetched) co_return std::move(fetched).error();
    if (fetched->status < 200 || fetched->status > 299) {
        co_return spec_error(fmt::format("cannot fetch {}: HTTP {}", location, fetched->status));
    }
    co_return std::move(fetched->body);
}

}  // namespace morvane::engine::spec
