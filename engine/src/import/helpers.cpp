/*
 * Holds the text work that importers share: splitting and decoding queries, reading methods,
 * naming requests, guessing body types and replacing ids in paths. Query text is cut into raw
 * pairs first and decoded only when stored in a map, so an escaped "&" or "=" never acts as a
 * separator. The functions keep no state between calls, and the string views they pass on point
 * into the caller's text.
 */
#include "morvane/engine/import/helpers.hpp"

#include <array>
#include <cctype>
#include <charconv>

#include "morvane/engine/import/secrets.hpp"
#include "morvane/engine/text.hpp"
#include "protocol/http/request_url.hpp"

namespace morvane::engine::import {

namespace {

// The cast matters: `isxdigit` is undefined for a negative `char`, which a byte above 0x7F can be.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// '+' is a space and %XX a byte; a '%' without two hex digits after it is a plain '%'.
std::string decode_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            unsigned byte = 0;
            std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16);
            bytes += static_cast<char>(byte);
            // With the loop's own step this passes all three characters of the escape.
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Runs on the joined bytes because one character may span several escapes, as "%C3%A9" does.
    return utf8_lossy(bytes);
}

bool all_digits(std::string_view segment) {
    // An empty segment is no number, so a leading, doubled or trailing "/" does not turn into an
    // id.
    if (segment.empty()) return false;
    for (char c : segment)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::pair<std::string, schema::TextMap> split_query(std::string_view url) {
    if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    schema::TextMap query;
    const auto mark = url.find('?');
    if (mark == std::string_view::npos) return {std::string(url), std::move(query)};
    merge_query(query, url.substr(mark + 1));
    return {std::string(url.substr(0, mark)), std::move(query)};
}

// Empty pieces are skipped and a piece is cut at its first "=", so "a&&k=x=y" gives ("a", "") and
// ("k", "x=y"). The views are still escaped, and a callback that keeps them must copy them.
void for_each_query_pair(std::string_view text, const std::function<void(std::string_view, std::string_view)>& pair) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        pair(piece.substr(0, eq), eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    }
}

// Names already in `query` keep their value, and of a name repeated in `text` the first one stays.
void merge_query(schema::TextMap& query, std::string_view text) {
    for_each_query_pair(text, [&](std::string_view name, std::string_view value) {
        query.try_emplace(decode_component(name), decode_component(value));
    });
}

std::pair<std::string, schema::TextMap> placed_query(std::string target) {
    // `split_query` drops the fragment as well, so leaving it here would make the comparison below
    // fail for any target that has one.
    if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
    auto [base, query] = split_query(target);
    if (base.empty()) return {std::move(target), std::move(query)};
    // The query moves into the map only if writing it back gives exactly the same target.
    // "/p?a=1&a=2" does not pass, since the map holds one "a", so it stays whole with an empty
    // map.
    if (protocol::http::with_query(base, query) == target) return {std::move(base), std::move(query)};
    return {std::move(target), {}};
}

std::optional<schema::HttpMethod> parse_method(std::string_view text) {
    const std::string_view trimmed = trim(text);
    static constexpr std::array<std::pair<std::string_view, schema::HttpMethod>, 7> names{{
        {"GET", schema::HttpMethod::Get},
        {"HEAD", schema::HttpMethod::Head},
        {"POST", schema::HttpMethod::Post},
        {"PUT", schema::HttpMethod::Put},
        {"PATCH", schema::HttpMethod::Patch},
        {"DELETE", schema::HttpMethod::Delete},
        {"OPTIONS", schema::HttpMethod::Options},
    }};
    for (const auto& [name, method] : names)
        if (equals_ignoring_ascii_case(trimmed, name)) return method;
    return std::nullopt;
}

std::string request_name(schema::HttpMethod method, std::string_view url) {
    std::string_view path = url;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        const auto slash = url.find('/', scheme + 3);
        // A URL with an origin but no path has no slash here and is named by the whole URL.
        if (slash != std::string_view::npos) path = url.substr(slash);
    }
    path = path.substr(0, path.find('?'));
    std::string name(schema::to_text(method));
    name += ' ';
    // A name is written into the project and the notes: a key in the path is not.
    name += path.empty() ? std::string("/") : credentials_masked(path);
    return name;
}

// Looks only at the first character that is not blank, without parsing: "{" or "[" means JSON, and
// anything else, a blank body too, counts as a form.
std::string default_content_type(std::string_view body) {
    const auto first = body.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string_view::npos && (body[first] == '{' || body[first] == '['))
        return "application/json";
    return "application/x-www-form-urlencoded";
}

bool is_uuid(std::string_view text) {
    static constexpr std::array<std::size_t, 5> lengths{8, 4, 4, 4, 12};
    std::size_t group = 0;
    std::size_t run = 0;
    for (char c : text) {
        if (c == '-') {
            // The bound is tested first, so a surplus "-" cannot index past `lengths`.
            if (group >= lengths.size() || run != lengths[group]) return false;
            ++group;
            run = 0;
        } else if (is_hex(c)) {
            ++run;
        } else {
            return false;
        }
    }
    // No "-" closes the last group, so its length is checked here. Four dashes must have been
    // passed: a trailing "-" makes `group` five and fails.
    return group == lengths.size() - 1 && run == lengths.back();
}

std::string templatize_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Only a whole segment counts: "/v2/users/42" becomes "/v2/users/{{id}}". A query must be
        // cut off beforehand, because "42?x=1" is not all digits.
        if (all_digits(segment) || is_uuid(segment)) out += "{{id}}";
        else out += segment;
        // Leaving before the "/" is added keeps the slashes exactly as they were, including a
        // trailing one.
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

}  // namespace morvane::engine::import
