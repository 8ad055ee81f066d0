#include "morvane/engine/spec/fetch.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "morvane/engine/text.hpp"
#include "morvane/engine/transport/bounded_http.hpp"
#include "morvane/engine/transport/capped_body.hpp"
#include "morvane/schema/named_file.hpp"

namespace morvane::engine::spec {

namespace asio = boost::asio;

namespace {

EngineError spec_error(std::string message) { return EngineError::Spec{std::move(message)}; }

std::string too_large(std::size_t max_bytes) {
    return fmt::format("the document is larger than {} bytes", max_bytes);
}

}  // namespace

bool is_url(std::string_view location) {
    return location.starts_with("http://") || location.starts_with("https://");
}

transport::Limits FetchOptions::limits() const { return {.total = timeout, .reply_bytes = max_bytes}; }

asio::awaitable<EngineResult<FetchedBody>> fetch_url(std::string url, FetchOptions options) {
    transport::Call call{.url = url, .limits = options.limits(), .follow_redirects = true};
    for (const auto& [name, value] : options.headers) {
        call.headers.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    // One client per fetch: its connections go with it.
    transport::BoundedHttp client;
    auto reply = co_await client.send(std::move(call));
    if (!reply) {
        std::string why = std::move(reply).error().message;
        if (why == transport::CappedBody(options.max_bytes).too_large()) why = too_large(options.max_bytes);
        if (why == "the request was cancelled") why = "cancelled";
        co_return spec_error(fmt::format("fetching {}: {}", url, why));
    }
    co_return FetchedBody{reply->status, std::move(reply->body)};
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
