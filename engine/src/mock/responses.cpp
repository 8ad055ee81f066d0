/*
 * Builds the mock's answers as a status, a header list and a body, which the server then turns
 * into an HTTP message. An answer comes either from what the spec declares or from a small JSON
 * error document, and a rejected request takes the declared one when the spec has a response for
 * that status. Headers pass through one helper that cleans the value and replaces an earlier
 * header of the same name; the repeated violation headers are the exception. The functions work
 * from the request context they are given, and only the recording of a violation changes shared
 * state, through the stats.
 */
#include "morvane/engine/mock/responses.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "morvane/engine/mock/router.hpp"
#include "morvane/engine/spec/schema_check.hpp"
#include "morvane/engine/path/chars.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/json_text.hpp"

namespace morvane::engine::mock {

namespace {

// Browsers hide these headers from cross-origin scripts unless they are listed here, so a new
// x-morvane-mock header needs its name added.
constexpr std::string_view expose_headers =
    "x-morvane-mock, x-morvane-mock-operation, x-morvane-mock-violation, x-morvane-mock-spec, x-morvane-mock-fault";
constexpr std::string_view violation_error = "the request does not match what the spec declares for this operation";

// The characters HTTP allows in a header name; a space, a colon, a control character or a byte
// above 0x7F fails.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Only the first character after leading blanks decides and nothing is parsed: "[oops" counts as
// JSON, while 42 is plain text.
std::string_view sniffed_type(std::string_view body) {
    const std::string_view start = path::trim_unicode_start(body);
    return start.starts_with('{') || start.starts_with('[') ? "application/json" : "text/plain";
}

// Whether a learned body meets the response's schema: one recorded from another server, or
// before the API changed, gives way to the example the description declares.
bool fits_declared(const spec::ResponseDoc& declared, const std::string& body) {
    // With no schema, or a type without "json" in it, there is nothing to check against, so the
    // body passes. A JSON body that does not parse fails below.
    if (!declared.schema.document || !declared.schema.schema) return true;
    if (!declared.contentType || declared.contentType->find("json") == std::string::npos) return true;
    auto value = schema::parse_json_text(body, "");
    return value && spec::fits_schema(*declared.schema.document, *declared.schema.schema, *value, spec::ExampleFor::Response);
}

}  // namespace

// The limit counts decoded characters, and each yields exactly one byte. Everything outside
// printable ASCII becomes a space, CR and LF included, so a value cannot begin a header line of
// its own.
std::string header_safe(std::string_view text) {
    const std::u32string chars = path::decode_utf8(text);
    std::string safe;
    const std::size_t count = std::min(chars.size(), max_header_value_chars);
    safe.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t c = chars[i];
        safe.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : ' ');
    }
    return safe;
}

// A name that is empty or not a token drops the header silently. Otherwise the last insert wins
// and moves to the end of the list. The views must not point into `headers`, since the erase runs
// before they are copied.
void insert_header(HeaderList& headers, std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) return;
    std::erase_if(headers, [&](const auto& header) { return equals_ignoring_ascii_case(header.first, name); });
    headers.emplace_back(std::string(name), header_safe(value));
}

void cors_headers(bool on, HeaderList& headers) {
    if (!on) return;
    insert_header(headers, "access-control-allow-origin", "*");
    insert_header(headers, "access-control-expose-headers", expose_headers);
}

MockResponse problem(const Ctx& ctx, std::uint16_t status, std::string_view error, const std::vector<std::string>& problems) {
    MockResponse response;
    response.status = status;
    // A 204 answer has no content, so it gets neither the document nor a content type.
    if (status != 204) {
        schema::Json document = schema::Json::object();
        document["error"] = error;
        document["problems"] = problems;
        document["source"] = "morvane-mock";
        // The problems can carry text that is not valid UTF-8, on which a default dump throws;
        // `replace` writes U+FFFD instead.
        response.body = document.dump(-1, ' ', false, schema::Json::error_handler_t::replace);
        insert_header(response.headers, "content-type", "application/json");
    }
    cors_headers(ctx.config.cors, response.headers);
    insert_header(response.headers, "x-morvane-mock", "1");
    return response;
}

MockResponse serve_declared(const Ctx& ctx, const spec::ResolvedSpec& spec, const spec::ResolvedEndpoint& endpoint,
                            const spec::ResponseDoc& declared, std::string_view operation) {
    MockResponse response;
    // A key that is not a number, such as "default" or "2XX", is served as 200.
    response.status = router::status_of(declared.status).value_or(200);
    std::shared_ptr<const std::string> learned;
    if (ctx.config.bodies) learned = ctx.config.bodies->body_for(endpoint, declared.status);
    // A learned body comes before the example, and its schema check counts only when there is an
    // example to fall back on. Without one, the learned body is served even if it does not fit.
    if (learned && declared.example && !fits_declared(declared, *learned)) learned.reset();
    if (learned) {
        response.body = ResponseBody(std::move(learned));
    } else if (declared.example) {
        response.body = ResponseBody(declared.example.shared());
    }
    if (!response.body.empty()) {
        insert_header(response.headers, "content-type",
                      declared.contentType ? std::string_view(*declared.contentType) : sniffed_type(response.body.view()));
    }
    insert_header(response.headers, "x-morvane-mock-operation", operation);
    cors_headers(ctx.config.cors, response.headers);
    insert_header(response.headers, "x-morvane-mock", "1");
    if (ctx.spec && ctx.spec->is_stale()) insert_header(response.headers, "x-morvane-mock-spec", "stale");
    if (!spec.warnings.empty()) insert_header(response.headers, "x-morvane-mock-spec", "warnings");
    return response;
}

MockResponse violation_response(const Ctx& ctx, const spec::ResolvedSpec& spec, const spec::ResolvedEndpoint& endpoint,
                                std::string_view operation, const std::vector<std::string>& problems) {
    // Only three-digit statuses are used: 99 or 1000 falls back to 400.
    const std::uint16_t status =
        ctx.config.validation_status >= 100 && ctx.config.validation_status <= 999 ? ctx.config.validation_status : 400;
    const std::string key = std::to_string(status);
    // The key is compared as text, so 422 finds "422" but not "4XX" or "default"; those cases get
    // the problem document.
    const auto declared = std::ranges::find(endpoint.responses, key, &spec::ResponseDoc::status);
    MockResponse response;
    if (declared != endpoint.responses.end()) {
        response = serve_declared(ctx, spec, endpoint, *declared, operation);
    } else {
        response = problem(ctx, status, violation_error, problems);
        insert_header(response.headers, "x-morvane-mock-operation", operation);
    }
    // Appended directly because `insert_header` would erase the previous violation each time and
    // leave only the last one.
    const std::size_t shown = std::min(problems.size(), max_violation_headers);
    for (std::size_t i = 0; i < shown; ++i) response.headers.emplace_back("x-morvane-mock-violation", header_safe(problems[i]));
    return response;
}

// The allowed methods and headers are sent even when CORS is off in the config; only the origin
// and expose headers depend on it. A browser may reuse this answer for 600 seconds.
MockResponse preflight(const Ctx& ctx) {
    MockResponse response;
    response.status = 204;
    cors_headers(ctx.config.cors, response.headers);
    insert_header(response.headers, "access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS");
    insert_header(response.headers, "access-control-allow-headers", "*");
    insert_header(response.headers, "access-control-max-age", "600");
    insert_header(response.headers, "x-morvane-mock", "1");
    return response;
}

void record_violation(const Ctx& ctx, std::string_view method, std::string_view path, std::string_view operation,
                      const std::vector<std::string>& problems) {
    MockViolation violation{std::string(method), std::string(path), std::string(operation), problems};
    ctx.stats->update([&](StatsInner& stats) {
        ++stats.rejected;
        stats.violations.push_back(std::move(violation));
        // The oldest entries go first, so the list keeps the latest `max_violations`, while
        // `rejected` counts on past that.
        if (stats.violations.size() > max_violations) {
            stats.violations.erase(stats.violations.begin(),
                                   stats.violations.begin() + static_cast<std::ptrdiff_t>(stats.violations.size() - max_violations));
        }
    });
}

}  // namespace morvane::engine::mock
