/*
 * Parses and normalises URLs for signing, and splits form-encoded queries. normalise_url first
 * runs the text through pre_encode so that the strict RFC 3986 parser accepts what a browser
 * would, then lets Boost.URL take it apart and settles scheme, port, host and path. The final text
 * is put together again with the position where its query begins, so callers can cut off or
 * replace the query without parsing again. form_pairs is the separate step that decodes that
 * query.
 */
#include "auth/aws/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <morvane/engine/text.hpp>

namespace morvane::engine::auth::aws {

namespace urls = boost::urls;

namespace {

// Doubles as the list of schemes that get browser treatment, such as backslashes read as slashes
// and dot segments resolved. An entry with an empty port, as for file, is still on the list but
// has no default port to drop.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> special_schemes{{
    {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"}, {"file", ""}}};

// No value means the scheme is not on the list, which differs from an empty string; callers test
// for presence first and only then compare the port.
std::optional<std::string_view> default_port(std::string_view scheme) {
    for (const auto& [name, port] : special_schemes)
        if (equals_ignoring_ascii_case(name, scheme)) return port;
    return std::nullopt;
}

// The cast is needed because isxdigit has undefined behaviour for negative values, which a plain
// char can hold.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void append_escape(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

// Percent-encodes what a browser would encode, and the few characters it leaves but the
// RFC 3986 grammar refuses, so that the strict parser accepts every URL a browser does.
std::string pre_encode(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    const std::size_t colon = text.find(':');
    // The text before the first colon is taken as the scheme. This has to be known before the
    // loop, since several characters are handled differently for listed schemes.
    const bool special = colon != std::string_view::npos && default_port(text.substr(0, colon)).has_value();
    std::size_t authority_end = std::string_view::npos;
    if (text.substr(colon == std::string_view::npos ? 0 : colon + 1).starts_with("//")) {
        authority_end = text.find_first_of(special ? "/?#\\" : "/?#", colon + 3);
    }
    std::string out;
    out.reserve(text.size());
    bool in_query = false, in_fragment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        // Tabs and line breaks are dropped wherever they occur, as browsers do, so a URL pasted
        // across two lines still works.
        if (c == '\t' || c == '\n' || c == '\r') continue;
        const bool in_authority = authority_end != std::string_view::npos ? i < authority_end : false;
        // The first # starts the fragment and stays literal; a later one falls through to the
        // escaping below. The flag also stops a ? inside the fragment from being taken for the
        // start of a query.
        if (c == '#' && !in_fragment) {
            in_fragment = true;
            out += c;
            continue;
        }
        if (c == '?' && !in_query && !in_fragment) {
            in_query = true;
            out += c;
            continue;
        }
        if (c == '\\' && special && !in_query && !in_fragment) {
            out += '/';
            continue;
        }
        // A percent sign without two hex digits after it is itself escaped: "100%" becomes
        // "100%25", while "%2F" passes through unchanged and is not encoded twice.
        if (c == '%' && (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))) {
            append_escape(out, byte);
            continue;
        }
        // Works on bytes, so each byte of a UTF-8 character is escaped separately: é becomes
        // %C3%A9. The apostrophe is escaped only in the query of a listed scheme.
        const bool outside = byte <= 0x20 || byte >= 0x7F || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos ||
                             (!in_authority && (c == '[' || c == ']')) || (in_fragment && c == '#') ||
                             (in_query && special && c == '\'');
        if (outside) {
            append_escape(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

// Dots may also arrive percent-encoded; browsers resolve those spellings too, so leaving them in
// would sign a different path.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
           equals_ignoring_ascii_case(s, "%2e%2e");
}

std::string without_dot_segments(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::string(path);
    // The views point into path, which must stay alive until out is built. Empty segments are
    // kept, so "/a//b" passes through unchanged.
    std::vector<std::string_view> segments;
    std::string_view rest = path.substr(1);
    // Remembers that the last segment was a dot form, which leaves a directory behind: "/a/b/.."
    // drops b and yields "/a/", while "/a/../b" yields "/b".
    bool trailing = false;
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        trailing = false;
        if (is_double_dot(segment)) {
            // A .. at the root has nothing to remove and is ignored, so "/../a" becomes "/a".
            if (!segments.empty()) segments.pop_back();
            trailing = last;
        } else if (is_single_dot(segment)) {
            trailing = last;
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        rest = rest.substr(slash + 1);
    }
    std::string out;
    for (std::string_view segment : segments) {
        out += '/';
        out += segment;
    }
    if (trailing || out.empty()) out += '/';
    return out;
}

std::string form_decode(std::string_view text) {
    std::string spaced(text);
    // Plus signs must become spaces before percent-decoding. The other way round, an escaped %2B
    // would decode to a plus and then be lost: "a+b%2Bc" has to give "a b+c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return utf8_lossy(percent_decode_bytes(spaced));
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::variant<NormalisedUrl, std::string> normalise_url(std::string_view text) {
    // The parse result only refers to this string, so it has to live until urls::url copies it
    // below.
    const std::string encoded = pre_encode(text);
    auto parsed = urls::parse_uri(encoded);
    if (!parsed) return parsed.error().message();
    urls::url url(*parsed);
    url.normalize_scheme();
    // The view points into the static table and not into url, so it stays valid through the edits
    // that follow.
    const std::optional<std::string_view> default_for = default_port(url.scheme());
    url.remove_fragment();
    if (url.has_authority()) {
        // An empty host is refused for listed schemes only; for others it is passed on as an empty
        // host in the result.
        if (default_for && url.encoded_host().empty()) return std::string("the URL has an empty host");
        if (url.has_port()) {
            const std::string_view digits = url.port();
            unsigned long port = 0;
            const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
            if (digits.empty()) {
                url.remove_port();
            } else if (failed != std::errc() || end != digits.data() + digits.size() || port > 65535) {
                return std::string("the port is out of range");
            } else if (default_for && std::to_string(port) == *default_for) {
                url.remove_port();
            } else {
                // Writes the port back as a number, which drops leading zeros: ":08080" becomes
                // ":8080". The range check above makes the narrowing to 16 bits lossless.
                url.set_port_number(static_cast<std::uint16_t>(port));
            }
        }
        if (url.host_type() == urls::host_type::name || url.host_type() == urls::host_type::ipv6) {
            url.set_encoded_host(ascii_lower(url.encoded_host()));
        }
    }
    NormalisedUrl out;
    out.path = default_for ? without_dot_segments(url.encoded_path()) : std::string(url.encoded_path());
    if (default_for && out.path.empty()) out.path.push_back('/');
    if (url.has_query()) out.query = std::string(url.encoded_query());
    if (url.has_authority()) {
        out.host = std::string(url.encoded_host());
        if (url.has_port()) out.port = std::string(url.port());
        // Assembled by hand: Boost.URL 1.81 writes a path set on an authority URL as "/./" for "/"
        // (and "/.//b" for "//b"); the HTTP client drops the dot, so the signed path would differ.
        const std::string_view origin = url.encoded_origin();
        out.text.reserve(origin.size() + out.path.size() + (out.query ? out.query->size() + 1 : 0));
        out.text.append(origin).append(out.path);
        if (out.query) out.text.append(1, '?').append(*out.query);
    } else {
        // Without an authority, Boost.URL does the assembly, and the path is read back afterwards
        // because setting it may change its spelling.
        if (out.path != url.encoded_path()) url.set_encoded_path(out.path);
        out.text = std::string(url.buffer());
        out.path = std::string(url.encoded_path());
    }
    out.base_end = out.text.size() - (out.query ? out.query->size() + 1 : 0);
    return out;
}

// Cuts at & and = before decoding, so an escaped %26 or %3D stays inside its name or value. Order
// and repeated names are preserved. Empty pieces are skipped, and a piece without = gets an empty
// value: "a=1&&b" gives (a, 1) and (b, empty).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        // Only the first = separates, so "t=x=y" keeps "x=y" as its value.
        const std::size_t eq = piece.find('=');
        pairs.emplace_back(form_decode(piece.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    return pairs;
}

}  // namespace morvane::engine::auth::aws
