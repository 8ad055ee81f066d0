#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "morvane/engine/engine_error.hpp"
#include "morvane/engine/transport/bounded_http.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::engine::spec {

// Bounds on what loading one API description may take from outside: a server that never
// answers or a file that never ends must not hold a refresh or fill memory.
inline constexpr std::chrono::milliseconds fetch_timeout{30'000};
inline constexpr std::size_t max_document_bytes = std::size_t{16} << 20;
inline constexpr std::size_t max_total_bytes = std::size_t{64} << 20;

struct FetchOptions {
    std::chrono::milliseconds timeout = fetch_timeout;
    std::size_t max_bytes = max_document_bytes;
    schema::TextMap headers;  // sent in name order

    // The shared client's limits with `timeout` as the total and `max_bytes` as the reply size.
    transport::Limits limits() const;
};

struct FetchedBody {
    long status = 0;
    std::string body;
    // The reply's Content-Type, empty when it sent none.
    std::string content_type;
};

// The body as UTF-8 text, decoded from the charset its Content-Type names (UTF-8 when it names
// none); otherwise none, with `why` set to "the reply is not valid {charset}" or "unknown
// charset {charset}".
std::optional<std::string> reply_text(const FetchedBody& fetched, std::string& why);

// One GET through the shared bounded client (redirects followed over http and https only,
// certificates checked, none of the user's send settings). Fails with "fetching {url}: {why}".
boost::asio::awaitable<EngineResult<FetchedBody>> fetch_url(std::string url, FetchOptions options);

// A whole file as UTF-8 text; fails with "reading {path}: {why}".
EngineResult<std::string> read_spec_file(const std::string& path, std::size_t max_bytes = max_document_bytes);

// The text of a root document at a URL or in a file. A URL answered outside 2xx fails with
// "cannot fetch {url}: HTTP {status}" rather than handing an error page to the parser.
boost::asio::awaitable<EngineResult<std::string>> fetch(std::string location, FetchOptions options = {});

// Locations that begin with "http://" or "https://", exactly, are URLs; all else is a path.
bool is_url(std::string_view location);

}  // namespace morvane::engine::spec
