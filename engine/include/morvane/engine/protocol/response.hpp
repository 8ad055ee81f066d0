#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <morvane/schema/boxed.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/request.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::protocol {

// Whole milliseconds, rounded down, measured from just before the request is handed over.
struct ResponseTimings {
    std::optional<std::uint64_t> dnsMs;      // absent when the send made no lookup
    std::optional<std::uint64_t> connectMs;  // absent when the send opened no connection
    std::uint64_t ttfbMs = 0;
    std::uint64_t transferMs = 0;
    std::uint64_t totalMs = 0;

    bool operator==(const ResponseTimings&) const = default;
};

struct RedirectHop {
    std::uint16_t status = 0;
    std::string location;
    bool crossOrigin = false;
    std::vector<std::string> droppedHeaders;
    bool followed = false;
    std::optional<std::string> note;  // why a redirect was not followed, when it is not the user's setting

    bool operator==(const RedirectHop&) const = default;
};

struct ReauthRecord {
    std::string provider;
    std::optional<std::string> sender;
    std::uint16_t triggeredBy = 0;
    std::uint64_t tokenAgeMs = 0;
    std::optional<std::uint64_t> advertisedRemainingMs;
    bool resolved = false;

    bool operator==(const ReauthRecord&) const = default;
};

// One cookie of the shared jar as the page lists it.
struct CookieInfo {
    std::string domain;
    std::string path;
    std::string name;
    std::string value;
    bool secure = false;
    bool httpOnly = false;
    std::optional<std::int64_t> expires;  // Unix seconds; absent for a session cookie

    bool operator==(const CookieInfo&) const = default;
};

using HeaderLine = std::pair<std::string, std::string>;

// One log line of a request script, with the phase that wrote it ("pre" or "post").
struct ScriptLog {
    std::string source;
    std::string message;

    bool operator==(const ScriptLog&) const = default;
};

// The outcome of every single-shot send, whatever its protocol.
struct EngineResponse {
    std::uint16_t status = 0;
    schema::TextMap headers;               // lower-case names, repeated headers joined with ", "
    std::vector<HeaderLine> header_list;   // every line, grouped by name in order of first appearance
    std::string body;                      // UTF-8; invalid sequences replaced by U+FFFD
    std::optional<std::string> body_bytes; // the raw bytes, only when they are not valid UTF-8
    std::uint64_t duration_ms = 0;
    schema::TextMap trailers;
    std::vector<RedirectHop> redirects;
    std::optional<ResponseTimings> timings;
    // The request exactly as the handler sent it. Boxed: it is four times the size of the rest,
    // and every hand-off of a response on its way to the caller moved it along.
    schema::Boxed<schema::Request> sent_request;
    std::optional<ReauthRecord> reauth;
    std::vector<ScriptLog> script_logs;
    schema::TextMap script_vars;
    // The reply was typed as an event stream and went to the send's hand-off as it arrived: this
    // holds its head, its redirects and the request, and no body.
    bool streamed = false;

    // The value of a header, then of a trailer: exact name first, then ASCII case-insensitive.
    std::optional<std::string> header(std::string_view name) const;
};

schema::Json write_json(const ResponseTimings& timings);
schema::Json write_json(const RedirectHop& hop);
schema::Json write_json(const ReauthRecord& reauth);
schema::Json write_json(const CookieInfo& cookie);
schema::Json write_json(const std::vector<RedirectHop>& hops);
schema::Json write_json(const std::vector<CookieInfo>& cookies);

}  // namespace morvane::engine::protocol
