/*
 * Finds which endpoint of a spec a request path belongs to, and which declared response stands for
 * success. The path is tried as sent and then with each matching server prefix cut off; each form
 * is split into segments and compared with every endpoint until one form has a match for the
 * method. Among several matches the path with more literal text wins, and a path that matches only
 * under other methods reports those. Nothing is kept between calls, but results point into the
 * spec, which must outlive them.
 */
#include "morvane/engine/mock/router.hpp"

#include <algorithm>
#include <charconv>

#include "morvane/engine/path/chars.hpp"
#include "morvane/engine/text.hpp"

namespace morvane::engine::mock::router {

namespace {

// "/a//" becomes "/a", and "/" becomes empty.
std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Empty parts are kept, so n slashes always give n + 1 parts: "/a/b" gives "", "a", "b", and empty
// text gives one empty part. `match_path` relies on this count. The parts are views into `text`.
std::vector<std::string_view> segments(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

bool is_template(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// "+" stays; undecodable UTF-8 keeps the segment as sent.
std::string decode_segment(std::string_view segment) {
    // Decoding comes after the split, so "a%2Fb" stays one segment and yields the value "a/b".
    std::string bytes = percent_decode_bytes(segment);
    if (!is_valid_utf8(bytes)) return std::string(segment);
    return bytes;
}

// A segment with a parameter beside literal text, such as "{Sid}.json" or "v{major}".
bool is_mixed(std::string_view segment) {
    if (is_template(segment)) return false;
    const std::size_t open = segment.find('{');
    return open != std::string_view::npos && segment.find('}', open) != std::string_view::npos;
}

// Literal segments weigh two and mixed ones one, so "/a/{id}.json" wins over "/a/{id}" while the
// order among plain paths stays as it was.
std::size_t literal_count(std::string_view declared) {
    // The empty part before the leading slash weighs two as well: "/a/{id}.json" counts 2 + 2 + 1
    // = 5 and "/a/{id}" counts 4.
    std::size_t count = 0;
    for (std::string_view segment : segments(declared)) {
        if (is_mixed(segment)) {
            count += 1;
        } else if (segment.empty() || segment.front() != '{') {
            count += 2;
        }
    }
    return count;
}

// The literal text around each parameter matches as is; a parameter takes the shortest
// non-empty value before the next literal, the last literal ends the segment.
bool match_mixed(std::string_view declared, std::string_view given, schema::TextMap& params) {
    // `name` is the parameter whose value is still open, and `at` is how much of `given` is used
    // up. For "v{major}.{minor}" and "v1.2", "v" moves `at` to 1, the "." found at 2 closes major
    // as "1", and the end closes minor as "2". A failure can leave values in `params`, which
    // `match_path` then discards.
    std::optional<std::string_view> name;
    std::size_t at = 0;
    for (;;) {
        const std::size_t open = declared.find('{');
        const std::size_t close = open == std::string_view::npos ? open : declared.find('}', open);
        const bool last = close == std::string_view::npos;
        const std::string_view literal = last ? declared : declared.substr(0, open);
        if (!name) {
            if (!given.substr(at).starts_with(literal)) return false;
            at += literal.size();
        } else {
            std::size_t found = std::string_view::npos;
            if (last) {
                // The extra one keeps the value non-empty: "{Sid}.json" needs at least 6
                // characters, so ".json" fails. Matching at the end lets "a.json.json" give
                // "a.json".
                if (given.size() >= at + 1 + literal.size() && given.ends_with(literal)) found = given.size() - literal.size();
            } else if (!literal.empty()) {
                // Searching from `at + 1` leaves at least one character for the value. Two
                // parameters with no literal between them have no boundary, so `found` stays unset
                // and the segment does not match.
                found = given.find(literal, at + 1);
            }
            if (found == std::string_view::npos) return false;
            params[std::string(*name)] = decode_segment(given.substr(at, found - at));
            at = found + literal.size();
        }
        if (last) return at == given.size();
        name = declared.substr(open + 1, close - open - 1);
        declared = declared.substr(close + 1);
    }
}

// `given` is the candidate's segments, split once for every declared path it is matched with:
// a request is matched with each endpoint of the description, thousands in a large one.
std::optional<schema::TextMap> match_path(std::string_view declared, const std::vector<std::string_view>& given) {
    // `route` trims the request the same way, so a trailing slash makes no difference on either
    // side.
    declared = trim_trailing_slashes(declared);
    // Most declared paths differ in their number of segments, counted without splitting them.
    if (static_cast<std::size_t>(std::count(declared.begin(), declared.end(), '/')) + 1 != given.size()) {
        return std::nullopt;
    }
    schema::TextMap params;
    std::size_t start = 0;
    for (const std::string_view part : given) {
        const std::size_t slash = declared.find('/', start);
        const std::string_view wanted = declared.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // On the last part `slash` is npos and this wraps to 0, which is never used: the counts
        // were found equal, so the loop ends there.
        start = slash + 1;
        if (is_template(wanted)) {
            // A parameter needs a value, so "/a//b" does not match "/a/{id}/b".
            if (part.empty()) return std::nullopt;
            params[std::string(wanted.substr(1, wanted.size() - 2))] = decode_segment(part);
        } else if (is_mixed(wanted)) {
            if (!match_mixed(wanted, part, params)) return std::nullopt;
        } else if (wanted != part) {
            // Literal text is compared as sent, with case and without decoding: "a%62" does not
            // match "ab".
            return std::nullopt;
        }
    }
    return params;
}

}  // namespace

std::vector<std::string> server_prefixes(const std::vector<spec::ServerDoc>& servers) {
    std::vector<std::string> prefixes;
    for (const spec::ServerDoc& server : servers) {
        std::string_view url = server.url;
        std::optional<std::string_view> candidate;
        if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
            std::string_view rest = url.substr(scheme + 3);
            if (const std::size_t next = rest.find("://"); next != std::string_view::npos) rest = rest.substr(0, next);
            if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) candidate = rest.substr(slash);
        }
        if (!candidate && url.starts_with('/')) candidate = url;
        if (!candidate) continue;
        const std::string_view trimmed = trim_trailing_slashes(*candidate);
        if (!trimmed.empty()) prefixes.emplace_back(trimmed);
    }
    // Longest first, so with "/api" and "/api/v1" the path "/api/v1/x" is tried as "/x" before
    // "/v1/x".
    std::stable_sort(prefixes.begin(), prefixes.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    return prefixes;
}

RouteResult route(const spec::ResolvedSpec& spec, schema::HttpMethod method, std::string_view path) {
    // The path as sent goes first, so an endpoint that declares the prefix in its own path is
    // found before any prefix is cut.
    std::vector<std::string_view> candidates{path};
    for (const std::string& prefix : server_prefixes(spec.servers)) {
        // The slash after the prefix keeps "/v1" from being cut off "/v10/pets".
        if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
            candidates.push_back(path.substr(prefix.size()));
        }
    }
    // Shared by all candidates, and used only when none of them matches with the requested method.
    MethodNotAllowed wrong_method;
    for (std::string_view candidate : candidates) {
        candidate = candidate.substr(0, candidate.find('?'));
        const auto given = segments(trim_trailing_slashes(candidate));
        std::optional<Matched> best;
        std::size_t best_count = 0;
        for (const spec::ResolvedEndpoint& endpoint : spec.endpoints) {
            auto params = match_path(endpoint.path, given);
            if (!params) continue;
            if (endpoint.request.method == method) {
                const std::size_t count = literal_count(endpoint.path);
                // Strictly greater, so on a tie the endpoint declared first stays. "/pets/mine"
                // counts 6 and beats "/pets/{id}" with 4, whatever their order.
                if (!best || count > best_count) {
                    best = Matched{&endpoint, std::move(*params)};
                    best_count = count;
                }
            } else if (std::find(wrong_method.allowed.begin(), wrong_method.allowed.end(), endpoint.request.method) ==
                       wrong_method.allowed.end()) {
                wrong_method.allowed.push_back(endpoint.request.method);
            }
        }
        // The first candidate with a match ends the search, even if a later one would have more
        // literal text.
        if (best) return std::move(*best);
    }
    if (!wrong_method.allowed.empty()) return wrong_method;
    return NotFound{};
}

// " +201 " gives 201, while "2XX" and "default" give none. The sign is removed by hand because
// `from_chars` does not accept a plus.
std::optional<std::uint16_t> status_of(std::string_view key) {
    std::string_view digits = path::trim_unicode(key);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits too large for 16 bits, such as "70000", end up here; "099" parses and is then refused
    // by the range.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (value < 100 || value > 599) return std::nullopt;
    return value;
}

// Tries 200, then 201, the lowest other 2xx, "default", and last the first response declared, even
// if that is an error such as 404. Null means the endpoint declares no responses; otherwise the
// pointer lives as long as `endpoint`.
const spec::ResponseDoc* success_response(const spec::ResolvedEndpoint& endpoint) {
    const auto& responses = endpoint.responses;
    // The wanted keys form the outer loop, so "200" wins even when "201" is declared before it.
    for (std::string_view exact : {"200", "201"}) {
        for (const spec::ResponseDoc& response : responses) {
            if (response.status == exact) return &response;
        }
    }
    const spec::ResponseDoc* lowest = nullptr;
    std::uint16_t lowest_status = 0;
    for (const spec::ResponseDoc& response : responses) {
        const auto status = status_of(response.status);
        // With "204", "202" and "404" declared, this settles on "202"; for equal numbers the
        // earlier response stays.
        if (status && *status >= 200 && *status <= 299 && (!lowest || *status < lowest_status)) {
            lowest = &response;
            lowest_status = *status;
        }
    }
    if (lowest) return lowest;
    for (const spec::ResponseDoc& response : responses) {
        if (response.status == "default") return &response;
    }
    return responses.empty() ? nullptr : &responses.front();
}

}  // namespace morvane::engine::mock::router
