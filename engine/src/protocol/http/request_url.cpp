/*
 * Prepares a request's URL for libcurl and names the part at fault when libcurl refuses one. The
 * encoding, the host conversion and the error search all take the authority's bounds from one
 * scan, layout_of, so they agree on where the host ends. already_encoded is the shortcut in front
 * of browser_encoded: it may turn down a URL that needs no change, but must never accept one that
 * encoding would alter. The functions keep no state between calls.
 */
#include "protocol/http/request_url.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <curl/curl.h>
#include <fmt/format.h>

#include <morvane/engine/text.hpp>
#include <morvane/engine/url_reader.hpp>

namespace morvane::engine::protocol::http {

namespace {

// For these schemes a backslash counts as a slash, the host is converted to ASCII, and a single
// quote in the query is escaped.
bool is_special(std::string_view scheme) {
    for (std::string_view name : {"http", "https", "ws", "wss", "ftp", "file"})
        if (equals_ignoring_ascii_case(scheme, name)) return true;
    return false;
}

// Where the authority starts and ends; the client reads a URL without "://" as a host first.
struct Layout {
    // Offsets into the scanned text, the end exclusive. They hold only for that text: once the
    // host is rewritten, the layout has to be taken again.
    std::size_t authority_begin = 0;
    std::size_t authority_end = 0;
    bool special = true;
};

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Layout layout_of(std::string_view url) {
    Layout out;
    const std::size_t scheme_end = std::find_if_not(url.begin(), url.end(), is_scheme_char) - url.begin();
    // The test for a non-empty scheme comes first, so `url[0]` is never read from an empty URL.
    if (scheme_end > 0 && url.substr(scheme_end, 3) == "://" && std::isalpha(static_cast<unsigned char>(url[0]))) {
        out.special = is_special(url.substr(0, scheme_end));
        out.authority_begin = scheme_end + 3;
    }
    const auto ends_authority = [special = out.special](char c) {
        return c == '/' || c == '?' || c == '#' || (special && c == '\\');
    };
    // With no closing character the search stops at the end of the text, so the authority takes
    // all that is left.
    out.authority_end = std::find_if(url.begin() + out.authority_begin, url.end(), ends_authority) - url.begin();
    return out;
}

// Takes an unsigned byte so that the shift gives an index from 0 to 15: 0xE9 becomes "%E9".
void append_escape(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

bool is_junk(unsigned char byte) { return byte <= 0x20 || byte == 0x7F; }

// Names and values as a form encodes them: letters, digits and "*-._" stay, a space is "+".
std::string form_encode(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            // Works byte by byte, so a character of two UTF-8 bytes such as C3 A9 becomes two
            // escapes, "%C3%A9".
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

bool has_non_ascii(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// A host name in another script as the ASCII form that name lookups take ("xn--bcher-kva"),
// converted from UTF-8 here: the HTTP client's own conversion reads the host in the process
// locale's encoding and fails under the C locale. Escaped bytes are taken as a browser takes them.
// A host the conversion refuses stays as written, for the client to report.
std::string ascii_host(std::string_view host) {
    // Decoded so that a host spelled in escapes is recognised too: "b%C3%BCcher" is converted like
    // its plain form, while "%61.com" decodes to plain ASCII and is returned with its escape in
    // place.
    std::string name = host.find('%') == std::string_view::npos ? std::string(host) : percent_decode_bytes(host);
    if (!has_non_ascii(name)) return std::string(host);
    auto ascii = ascii_domain(name);
    return ascii ? *ascii : std::string(host);
}

// The authority with its host in ASCII; the user information and the port as they are.
std::string ascii_authority(std::string_view authority) {
    if (!has_non_ascii(authority) && authority.find('%') == std::string_view::npos) return std::string(authority);
    // The last "@" ends the user information, so an earlier one belongs to the user name or
    // password.
    const std::size_t at = authority.rfind('@');
    const std::size_t host_begin = at == std::string_view::npos ? 0 : at + 1;
    std::string_view host_port = authority.substr(host_begin);
    // An address in brackets has colons of its own, which the port search below would take for a
    // separator.
    if (host_port.starts_with('[')) return std::string(authority);
    const std::size_t colon = host_port.rfind(':');
    const std::string_view host = host_port.substr(0, colon);
    std::string out(authority.substr(0, host_begin));
    out += ascii_host(host);
    if (colon != std::string_view::npos) out += host_port.substr(colon);
    return out;
}

}  // namespace

bool already_encoded(std::string_view url) {
    // Built at compile time, with one entry per byte value. It leaves out what any part refuses,
    // and the backslash, whichever part the byte stands in.
    static constexpr auto kept = [] {
        std::array<bool, 256> table{};
        for (int byte = 0x21; byte < 0x7F; ++byte) table[byte] = std::string_view("\"<>`{}'\\").find(static_cast<char>(byte)) == std::string_view::npos;
        return table;
    }();
    if (!std::all_of(url.begin(), url.end(), [](char c) { return kept[static_cast<unsigned char>(c)]; })) return false;
    const Layout layout = layout_of(url);
    // An escape anywhere in the authority, even in the user information, sends the URL down the
    // full road, as it may spell a non-ASCII host.
    return url.substr(layout.authority_begin, layout.authority_end - layout.authority_begin).find('%') ==
           std::string_view::npos;
}

std::string with_query(const std::string& url, const schema::TextMap& query) {
    if (query.empty()) return url;
    std::string pairs;
    for (const auto& [name, value] : query) {
        if (!pairs.empty()) pairs += '&';
        pairs += form_encode(name) + '=' + form_encode(value);
    }
    const auto hash = url.find('#');
    std::string head = url.substr(0, hash);
    const std::string tail = hash == std::string::npos ? "" : url.substr(hash);
    const auto mark = head.find('?');
    if (mark == std::string::npos) {
        head += '?';
    } else if (head.back() != '?' && head.back() != '&') {
        head += '&';
    }
    return head + pairs + tail;
}

std::string with_ascii_host(std::string_view url) {
    const Layout layout = layout_of(url);
    if (!layout.special) return std::string(url);
    const std::string_view authority = url.substr(layout.authority_begin, layout.authority_end - layout.authority_begin);
    std::string out(url.substr(0, layout.authority_begin));
    out += ascii_authority(authority);
    out += url.substr(layout.authority_end);
    return out;
}

std::string browser_encoded(std::string_view url) {
    if (already_encoded(url)) return std::string(url);
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    std::string text;
    text.reserve(url.size());
    // Tabs and line breaks are dropped, not escaped, and before the layout is taken, so one inside
    // the scheme or host does not shift the bounds.
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    text = with_ascii_host(text);
    // Taken after the host conversion, which can change the authority's length.
    const Layout layout = layout_of(text);
    // The authority is copied without escaping; the loop below starts after it.
    std::string out = text.substr(0, layout.authority_end);
    out.reserve(text.size() + text.size() / 4);
    enum class Part { Path, Query, Fragment } part = Part::Path;
    // "%" is in none of the refused sets, so escapes already there survive: "/a%20b c" becomes
    // "/a%20b%20c". A "?" after the first, or a "#" inside the fragment, is copied as an ordinary
    // character.
    for (std::size_t i = layout.authority_end; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '?' && part == Part::Path) {
            part = Part::Query;
        } else if (c == '#' && part != Part::Fragment) {
            part = Part::Fragment;
        } else if (c == '\\' && part == Part::Path && layout.special) {
            // Only in the path: in a query or fragment a backslash is kept as it is.
            out += '/';
            continue;
        } else {
            std::string_view refused;
            switch (part) {
                case Part::Path: refused = "\"<>`{}"; break;
                case Part::Query: refused = layout.special ? "\"<>'" : "\"<>"; break;
                case Part::Fragment: refused = "\"<>`"; break;
            }
            if (byte <= 0x20 || byte >= 0x7F || refused.find(c) != std::string_view::npos) {
                append_escape(out, byte);
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string browser_encoded(std::string&& url) {
    if (already_encoded(url)) return std::move(url);
    // The explicit view selects the overload that does the encoding.
    return browser_encoded(std::string_view(url));
}

std::optional<EngineError> unsendable(const std::string& url) {
    CURLU* parsed = curl_url();
    // The flags let through schemes libcurl does not support and URLs without a scheme, so neither
    // counts as an error here.
    const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
    curl_url_cleanup(parsed);
    if (code == CURLUE_OK) return std::nullopt;
    const char* part = nullptr;
    switch (code) {
        case CURLUE_BAD_HOSTNAME:
        case CURLUE_BAD_IPV6: part = "host"; break;
        case CURLUE_BAD_PORT_NUMBER: part = "port"; break;
        case CURLUE_BAD_SCHEME: part = "scheme"; break;
        case CURLUE_BAD_LOGIN:
        case CURLUE_BAD_USER:
        case CURLUE_BAD_PASSWORD: part = "user name or password"; break;
        case CURLUE_BAD_PATH: part = "path"; break;
        case CURLUE_BAD_QUERY: part = "query"; break;
        case CURLUE_BAD_FRAGMENT: part = "fragment"; break;
        case CURLUE_NO_HOST: return EngineError(EngineError::Http{fmt::format("the URL \"{}\" has no host", url)});
        default: {
            // The client's scan for stray bytes says only that the URL is malformed: find where.
            const Layout layout = layout_of(url);
            const std::string_view authority =
                std::string_view(url).substr(layout.authority_begin, layout.authority_end - layout.authority_begin);
            const std::size_t at = authority.rfind('@');
            const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
            const std::size_t colon = host_port.rfind(':');
            // A colon with a "]" after it lies inside an IPv6 address: "[::1]" has no port,
            // "[::1]:80" has one.
            const bool has_port = colon != std::string_view::npos && host_port.find(']', colon) == std::string_view::npos;
            for (std::size_t i = 0; i < url.size(); ++i) {
                if (!is_junk(static_cast<unsigned char>(url[i]))) continue;
                if (i < layout.authority_begin) part = "scheme";
                else if (i >= layout.authority_end) part = "path";
                else if (at != std::string_view::npos && i <= layout.authority_begin + at) part = "user name or password";
                else if (has_port && i > layout.authority_end - host_port.size() + colon) part = "port";
                else part = "host";
                break;
            }
        }
    }
    // Reached when neither the code nor a stray byte points to a part.
    if (!part) return EngineError(EngineError::Http{fmt::format("the URL \"{}\" is not valid", url)});
    return EngineError(EngineError::Http{fmt::format("the {} of the URL \"{}\" is not valid", part, url)});
}

}  // namespace morvane::engine::protocol::http
