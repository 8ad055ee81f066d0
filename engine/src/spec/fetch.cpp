/*
 * Gets the text of a description from a URL or a local path, as UTF-8 within a byte limit. `fetch`
 * picks the way: a path goes to `read_spec_file`, a URL to `fetch_url`, whose reply must have a
 * 2xx status before `reply_text` checks or converts its charset. Failures come back as Spec errors
 * that name the location; `reply_text` instead fills `why` and leaves the framing to its caller.
 */
#include "morvane/engine/spec/fetch.hpp"

#include <iconv.h>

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
    // The error text names the URL after the call has been moved away, so `url` must not be moved
    // in here.
    transport::Call call{.url = url, .limits = options.limits(), .follow_redirects = true};
    for (const auto& [name, value] : options.headers) {
        call.headers.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    // One client per fetch: its connections go with it.
    transport::BoundedHttp client;
    auto reply = co_await client.send(std::move(call));
    if (!reply) {
        std::string why = std::move(reply).error().message;
        // The body cap's message is recognised by building the same text for the same limit, then
        // reworded to speak of the document.
        if (why == transport::CappedBody(options.max_bytes).too_large()) why = too_large(options.max_bytes);
        if (why == "the request was cancelled") why = "cancelled";
        co_return spec_error(fmt::format("fetching {}: {}", url, why));
    }
    // The status is passed on unjudged, so a 404 is a success here; `fetch` is where it becomes an
    // error.
    co_return FetchedBody{reply->status, std::move(reply->body), reply->header("content-type").value_or("")};
}

namespace {

// The charset parameter of a media type, lower case and unquoted; empty when there is none.
std::string charset_of(std::string_view content_type) {
    // For `text/html; boundary=x; Charset="ISO-8859-1"` the first parameter has another name and
    // is skipped, and the second gives `iso-8859-1`.
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        const std::size_t next = content_type.find(';', at + 1);
        const std::string_view parameter = trim(content_type.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
        at = next;
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos || !equals_ignoring_ascii_case(trim(parameter.substr(0, equals)), "charset"))
            continue;
        std::string_view value = trim(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return ascii_lowercase(value);
    }
    return {};
}

}  // namespace

std::optional<std::string> reply_text(const FetchedBody& fetched, std::string& why) {
    const std::string charset = charset_of(fetched.content_type);
    // US-ASCII is a subset of UTF-8, so these charsets need no conversion, only a check.
    if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii") {
        if (is_valid_utf8(fetched.body)) return fetched.body;
        why = fmt::format("the reply is not valid {}", charset.empty() ? "utf-8" : charset);
        return std::nullopt;
    }
    iconv_t converter = ::iconv_open("UTF-8", charset.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        why = fmt::format("unknown charset {}", charset);
        return std::nullopt;
    }
    // Created only after the failure check, so iconv_close never gets the error value, and each
    // later return closes the converter.
    std::unique_ptr<void, int (*)(iconv_t)> closer(converter, ::iconv_close);
    std::string text;
    // A byte becomes at most four in UTF-8; the output grows in steps, not all at once.
    text.resize(fetched.body.size() + 64);
    char* in = const_cast<char*>(fetched.body.data());
    std::size_t in_left = fetched.body.size();
    std::size_t written = 0;
    while (true) {
        // Resizing can move the buffer, so the output pointer is worked out afresh from `written`
        // each round.
        char* out = text.data() + written;
        std::size_t out_left = text.size() - written;
        // With no input left, a null input asks iconv to write any closing shift sequence; an
        // empty body goes straight to this.
        const std::size_t done = ::iconv(converter, in_left ? &in : nullptr, &in_left, &out, &out_left);
        written = text.size() - out_left;
        if (done != static_cast<std::size_t>(-1) && in_left == 0) break;
        // A full buffer is the one failure that is retried; an invalid or truncated sequence ends
        // the conversion.
        if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
            why = fmt::format("the reply is not valid {}", charset);
            return std::nullopt;
        }
        // A 1000-byte body starts with 1064 bytes of room and goes to 1596 when that is full.
        text.resize(text.size() + std::max<std::size_t>(text.size() / 2, 64));
    }
    text.resize(written);
    return text;
}

EngineResult<std::string> read_spec_file(const std::string& path, std::size_t max_bytes) {
    std::error_code ec;
    // The error code keeps a failed lookup from throwing; it reads as not a directory, and the
    // read below is still tried.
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
    std::string why;
    auto text = reply_text(*fetched, why);
    if (!text) co_return spec_error(fmt::format("fetching {}: {}", location, why));
    co_return std::move(*text);
}

}  // namespace morvane::engine::spec
