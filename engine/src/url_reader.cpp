/*
 * Parses http, https, ws and wss URLs into a normalised ReadUrl and resolves references against
 * one already read. read_url splits off the scheme in scheme_and_rest; with_authority then checks
 * the authority, separates user part, host and port, and hands the host to read_host, which brings
 * names and IP addresses to one spelling. resolve_reference takes the same way through
 * with_authority or, for a reference without its own authority, copies the base and replaces its
 * tail in relative. The tail keeps path, query and fragment together in one string. Malformed
 * input comes back as an Error or an optional, and no state is kept between calls.
 */
#include <morvane/engine/url_reader.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <idn2.h>

#include <morvane/engine/text.hpp>

namespace morvane::engine {

namespace {

using schema::Error;

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// Anything but https and wss yields 80, so callers check is_special first where the scheme comes
// from input.
std::uint16_t default_port(std::string_view scheme) {
    return scheme == "https" || scheme == "wss" ? 443 : 80;
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

// Scans byte by byte: a string_view's find_first_of would search its set once for every byte.
template <class Predicate>
std::size_t find_where(std::string_view text, Predicate found) {
    const auto at = std::find_if(text.begin(), text.end(), found);
    // Returns npos when nothing matches, so the result can go straight to substr as a length, as
    // with the view's own find.
    return at == text.end() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
}

// A backslash is deliberately absent: it stays inside the authority, where refused_authority
// rejects it instead of the host ending there.
bool ends_part(char c) { return c == '/' || c == '?' || c == '#'; }

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_ascii_digit); }

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// The scheme's length when `text` starts with one ("name:"), else none.
std::optional<std::size_t> scheme_length(std::string_view text) {
    // The cast matters because isalpha is undefined for negative values, which a signed char gives
    // for bytes from 0x80 up.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    const std::size_t end = find_where(text, [](char c) { return !is_scheme_char(c); });
    if (end == std::string_view::npos || text[end] != ':') return std::nullopt;
    return end;
}

// Strips spaces and control characters up to 0x20 from both ends. Without the unsigned cast, UTF-8
// bytes could compare as negative and be stripped too. The result is a view into the caller's
// text.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    return text;
}

std::string without_tabs_and_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

// Reads one IPv4 label as hex after "0x", octal after a leading "0", else decimal: "0x1F" is 31
// and "010" is 8. A bare "0x" leaves no digits and reads as 0, while "08" is refused because 8 is
// no octal digit.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        // Clamping to 2^32 stops a long label from wrapping around to a small number. The clamped
        // value still fails the range checks in read_ipv4, whose widest limit is 2^32 itself.
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large whatever follows
    }
    return value;
}

bool is_number_label(std::string_view label) {
    if (label.empty()) return false;
    if (all_digits(label)) return true;
    // The min keeps substr from throwing on a one-character label. For "0x" the rest is empty and
    // all_of is true, which agrees with ipv4_number reading it as 0.
    const std::string_view hex = label.substr(std::min<std::size_t>(2, label.size()));
    return label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X') &&
           std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A host whose last label is a number is an IPv4 address or nothing at all.
bool ends_in_number(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);  // one trailing dot ends the name, as in "example.org."
    const std::size_t dot = host.rfind('.');
    return is_number_label(dot == std::string_view::npos ? host : host.substr(dot + 1));
}

void append_decimal(std::string& out, std::uint64_t value) {
    // Twenty characters fit the largest 64-bit value. to_chars writes no terminator, so the append
    // goes by the returned end pointer.
    std::array<char, 20> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end);
}

// Four decimal numbers up to 255 without leading zeros: what read_ipv4 would write back.
bool canonical_ipv4(std::string_view host) {
    int labels = 0;
    // Using <= lets an empty label after a trailing dot be seen and refused: "1.2.3.4." is not
    // canonical and goes on to read_ipv4, which drops the dot.
    for (std::size_t start = 0; start <= host.size(); ++labels) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 3 || !all_digits(label) || (label.size() > 1 && label[0] == '0')) return false;
        // Comparing as text works because both sides are three digits long, so the order of
        // characters is the order of numbers.
        if (label.size() == 3 && label > "255") return false;
        start = end + 1;
    }
    return labels == 4;
}

schema::Result<std::string> read_ipv4(std::string_view host) {
    auto refused = [&] { return Error(fmt::format("\"{}\" is not a valid IPv4 address", host)); };
    // Up to four labels and an empty one after a trailing dot; more are refused whatever they hold.
    std::array<std::string_view, 5> parts;
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        if (count == parts.size()) return refused();
        const std::size_t dot = host.find('.', start);
        parts[count++] = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Drops the empty label after one trailing dot. An empty label elsewhere stays and is refused
    // by ipv4_number.
    if (parts[count - 1].empty() && count > 1) --count;
    if (count > 4) return refused();
    std::array<std::uint64_t, 4> numbers{};
    for (std::size_t i = 0; i < count; ++i) {
        auto number = ipv4_number(parts[i]);
        if (!number) return refused();
        numbers[i] = *number;
    }
    // Labels before the last one each fill a single byte.
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return refused();
    // The last label covers the bytes that the others leave. With two labels its limit is 2^24,
    // with four it is 2^8, and a lone label may be any 32-bit number.
    if (numbers[count - 1] >= (1ull << (8 * (5 - count)))) return refused();
    std::uint64_t address = numbers[count - 1];
    // For "127.1", the 1 is the starting value and 127 is shifted by 24 bits, giving 127.0.0.1.
    // The checks above keep the parts from overlapping, so adding cannot carry.
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        append_decimal(out, (address >> shift) & 0xFF);
    }
    return out;
}

// Eight pieces in lower-case hex, the longest run of two or more zero pieces written "::".
schema::Result<std::string> read_ipv6(std::string_view inside) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, std::string(inside).c_str(), bytes.data()) != 1) {
        return Error(fmt::format("\"[{}]\" is not a valid IPv6 address", inside));
    }
    std::array<unsigned, 8> pieces{};
    // inet_pton leaves the bytes in network order, so the first of each pair is the high one.
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    // Starting at length 1 means a single zero piece is not shortened, and 8 is an index the
    // output loop does not reach. The strict comparison below keeps the first of equally long
    // runs.
    std::size_t best = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            // A piece before the run has already written its own ":", so one more completes "::";
            // at the start both are needed. Thus ::1 has a run of seven at index 0 and becomes
            // "[::1]".
            out += i == 0 ? "::" : ":";
            // Moves to the run's last piece; the loop's own increment then steps past it.
            i += best_length - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

bool has_non_ascii(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Path segments "." and ".." taken out, as a browser does before it sends.
std::string without_dot_segments(std::string_view path) {
    std::vector<std::string_view> kept;
    // Starts past the leading "/", which normal_tail guarantees.
    std::size_t start = 1;
    bool trailing_slash = false;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        const bool last = slash == std::string_view::npos;
        // Lower-casing lets "%2E" match as an escaped dot; the kept segment retains its original
        // spelling.
        const std::string lower = ascii_lowercase(segment);
        if (lower == "." || lower == "%2e") {
            // A dot segment at the end still names a directory, so the slash must survive:
            // "/a/b/.." becomes "/a/" and not "/a".
            trailing_slash = last;
        } else if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
            // A ".." at the root has nothing to remove and is ignored, so "/../a" becomes "/a".
            if (!kept.empty()) kept.pop_back();
            trailing_slash = last;
        } else {
            // Empty segments are kept, so doubled slashes and a final slash are rebuilt as they
            // were: "/a/" splits into "a" and "".
            kept.push_back(segment);
            trailing_slash = false;
        }
        if (last) break;
        start = slash + 1;
    }
    std::string out;
    for (std::string_view segment : kept) {
        out += '/';
        out += segment;
    }
    if (trailing_slash || out.empty()) out += '/';
    return out;
}

// Path, query and fragment with the path's backslashes read as slashes and its dot segments
// resolved; query and fragment as written.
std::string normal_tail(std::string_view tail) {
    const std::size_t end = find_where(tail, [](char c) { return c == '?' || c == '#'; });
    std::string path(tail.substr(0, end));
    std::replace(path.begin(), path.end(), '\\', '/');
    // A tail such as "?x" has no path; it becomes "/?x", so the result begins with a slash.
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    // Every dot segment holds a "." or its escape; a path with neither comes back as it is.
    const bool plain = find_where(path, [](char c) { return c == '.' || c == '%'; }) == std::string_view::npos;
    std::string out = plain ? std::move(path) : without_dot_segments(path);
    if (end != std::string_view::npos) out += tail.substr(end);
    return out;
}

// The user part, up to the last "@", may hold a password or a token.
std::string shown_authority(std::string_view authority) {
    // Searching from the right hides more when there are several "@": "a@b@h" is shown as "•••@h".
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(authority);
    return fmt::format("•••{}", authority.substr(at));
}

// Returns the message for an authority that must be refused, or none. Messages pass through
// shown_authority so that the user part is not repeated in them.
std::optional<std::string> refused_authority(std::string_view authority) {
    for (char c : authority) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            // Tabs and line breaks are taken out of the quoted text so that they do not split the
            // message.
            return fmt::format("the authority \"{}\" holds white space or a control character",
                               shown_authority(without_tabs_and_newlines(authority)));
        }
        if (c == '\\') return fmt::format("the authority \"{}\" holds a backslash", shown_authority(authority));
    }
    const std::size_t at = authority.find('@');
    if (at != std::string_view::npos && authority.find('@', at + 1) != std::string_view::npos) {
        return fmt::format("the authority \"{}\" holds more than one \"@\"", shown_authority(authority));
    }
    return std::nullopt;
}

// Builds a ReadUrl from a known scheme and the text after its slashes. The authority is checked
// before it is split, so the first "@" found below is also the last one.
schema::Result<ReadUrl> with_authority(std::string scheme, std::string_view rest) {
    const std::size_t end = find_where(rest, ends_part);
    const std::string_view authority = rest.substr(0, end);
    if (auto refused = refused_authority(authority)) return Error(std::move(*refused));
    const std::size_t at = authority.find('@');
    ReadUrl out;
    out.scheme = std::move(scheme);
    std::string_view host_port = authority;
    if (at != std::string_view::npos) {
        out.userinfo = std::string(authority.substr(0, at));
        host_port = authority.substr(at + 1);
    }
    std::string_view host = host_port, port;
    // An IPv6 address holds colons itself, so the port is looked for after the closing bracket.
    // For "[::1]:8080" the host keeps its brackets, as read_host expects, and the port is "8080".
    if (host_port.starts_with('[')) {
        const std::size_t close = host_port.find(']');
        if (close == std::string_view::npos)
            return Error(fmt::format("the IPv6 address in \"{}\" is not closed", shown_authority(authority)));
        host = host_port.substr(0, close + 1);
        const std::string_view after = host_port.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return Error(fmt::format("unexpected text after the host in \"{}\"", shown_authority(authority)));
        if (!after.empty()) port = after.substr(1);
    } else if (const std::size_t colon = host_port.find(':'); colon != std::string_view::npos) {
        host = host_port.substr(0, colon);
        port = host_port.substr(colon + 1);
    }
    if (host.empty()) return Error(fmt::format("the URL has no host"));
    auto read = read_host(host);
    if (!read) return std::move(read).error();
    out.host = std::move(read).value();
    // An empty port, as in "host:", counts as none given.
    if (!port.empty()) {
        unsigned long value = 0;
        // Five digits at most keep the value within 99999, so from_chars cannot overflow and its
        // error code need not be looked at. Leading zeros pass within that length: "00080" is 80.
        if (port.size() > 5 || !all_digits(port) ||
            (std::from_chars(port.data(), port.data() + port.size(), value), value > 65535)) {
            return Error(fmt::format("the port \"{}\" is not a number from 0 to 65535", port));
        }
        const auto number = static_cast<std::uint16_t>(value);
        if (number != default_port(out.scheme)) out.port = number;
    }
    if (end == std::string_view::npos) {
        out.tail = "/";
    } else {
        const std::string_view tail = rest.substr(end);
        // Tabs and line breaks are removed from the tail, though the authority is refused for
        // them. The check avoids a copy in the usual case.
        const bool clean = find_where(tail, [](char c) { return c == '\t' || c == '\n' || c == '\r'; }) == std::string_view::npos;
        out.tail = clean ? normal_tail(tail) : normal_tail(without_tabs_and_newlines(tail));
    }
    return out;
}

std::string_view after_slashes(std::string_view text) {
    while (!text.empty() && is_slash(text.front())) text.remove_prefix(1);
    return text;
}

std::string base_path(const ReadUrl& base) {
    return base.tail.substr(0, base.tail.find_first_of("?#"));
}

std::string base_query(const ReadUrl& base) {
    const std::string before_fragment = base.tail.substr(0, base.tail.find('#'));
    // The path ends at the first "?" or "#", so it is never longer than the text before the
    // fragment. From "/a?q#f" this gives "?q", and "" when there is no query.
    return before_fragment.substr(base_path(base).size());
}

// The reference relative to `base`, once any scheme of the same kind is taken off.
schema::Result<ReadUrl> relative(const ReadUrl& base, std::string_view reference) {
    // Two slashes bring a new authority; from the base just the scheme is kept.
    if (reference.size() >= 2 && is_slash(reference[0]) && is_slash(reference[1])) {
        return with_authority(base.scheme, after_slashes(reference));
    }
    // The copy keeps the base's scheme, user part, host and port; the branches below replace the
    // tail alone.
    ReadUrl out = base;
    const std::string ref = without_tabs_and_newlines(reference);
    if (ref.empty()) {
        // An empty reference means the base itself without its fragment.
        out.tail = base.tail.substr(0, base.tail.find('#'));
    } else if (is_slash(ref.front())) {
        out.tail = normal_tail(ref);
    } else if (ref.front() == '?') {
        out.tail = base_path(base) + ref;
    } else if (ref.front() == '#') {
        out.tail = base_path(base) + base_query(base) + ref;
    } else {
        const std::string path = base_path(base);
        // Replaces what follows the base path's last slash: "c/../d" against "/a/b?q" is joined to
        // "/a/c/../d" and normalised to "/a/d".
        out.tail = normal_tail(path.substr(0, path.rfind('/') + 1) + ref);
    }
    return out;
}

}  // namespace

std::uint16_t ReadUrl::effective_port() const { return port ? *port : default_port(scheme); }

// The user part is left out, and so is a default port, since with_authority does not store one.
std::string ReadUrl::authority() const { return port ? host + ':' + std::to_string(*port) : host; }

// Takes the brackets off an IPv6 host, for uses that want the plain address.
std::string ReadUrl::bare_host() const {
    return host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
}

std::string ReadUrl::href() const {
    std::string out;
    // The extra 10 covers "://", "@" and a port of up to six characters such as ":65535".
    out.reserve(scheme.size() + userinfo.size() + host.size() + tail.size() + 10);
    out += scheme;
    out += "://";
    if (!userinfo.empty()) {
        out += userinfo;
        out += '@';
    }
    out += host;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    out += tail;
    return out;
}

std::optional<std::string> ascii_domain(const std::string& name) {
    char* ace = nullptr;
    // IDNA 2008 with the mapping of UTS 46, then its transitional rules, as the HTTP client does.
    int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()), reinterpret_cast<uint8_t**>(&ace),
                            IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
        idn2_free(ace);
        // The pointer was just freed; clearing it keeps the final idn2_free from releasing it
        // again if the second lookup sets nothing.
        ace = nullptr;
        rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()), reinterpret_cast<uint8_t**>(&ace),
                            IDN2_TRANSITIONAL);
    }
    std::optional<std::string> out;
    if (rc == IDN2_OK && ace) out = std::string(ace);
    idn2_free(ace);
    return out;
}

schema::Result<std::string> read_host(std::string_view host) {
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return Error(fmt::format("the IPv6 address \"{}\" is not closed", host));
        return read_ipv6(host.substr(1, host.size() - 2));
    }
    // Decoding comes before the checks below so that they see the real characters: "a%2Fb" turns
    // into "a/b" and is refused for its slash.
    std::string name = host.find('%') == std::string_view::npos ? std::string(host) : percent_decode_bytes(host);
    if (has_non_ascii(name)) {
        auto ascii = ascii_domain(name);
        if (!ascii) return Error(fmt::format("the host \"{}\" is not a valid international name", host));
        name = std::move(*ascii);
    }
    // with_authority already refuses an empty host, but this function is also callable directly,
    // and decoding or mapping works on a new string.
    if (name.empty()) return Error("the URL has no host");
    // Built at compile time, so each byte costs one lookup. "%" is in the set, so one that remains
    // after decoding is refused.
    static constexpr auto forbidden = [] {
        std::array<bool, 256> table{};
        for (int byte = 0; byte <= 0x20; ++byte) table[byte] = true;
        table[0x7F] = true;
        for (char c : std::string_view("#%/:<>?@[\\]^|")) table[static_cast<unsigned char>(c)] = true;
        return table;
    }();
    for (char& c : name) {
        if (forbidden[static_cast<unsigned char>(c)]) {
            return Error(fmt::format("the host \"{}\" holds a character a host name cannot hold", host));
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The number test runs on the decoded, mapped and lower-cased name, so other spellings of an
    // address are caught too. An address already in canonical form skips the parse and rebuild.
    if (ends_in_number(name)) return canonical_ipv4(name) ? std::move(name) : read_ipv4(name);
    return name;
}

// Gives the authority's refusal message without reading the rest of the URL. Text without "://"
// yields none, which does not mean that it is a valid URL.
std::optional<std::string> authority_problem(std::string_view url) {
    url = trimmed(url);
    const std::size_t mark = url.find("://");
    if (mark == std::string_view::npos) return std::nullopt;
    const std::string_view rest = url.substr(mark + 3);
    return refused_authority(rest.substr(0, rest.find_first_of("/?#")));
}

// Returns the lower-cased scheme when the reference names one that read_url would not accept, such
// as "mailto"; none means no scheme or an accepted one.
std::optional<std::string> foreign_scheme(std::string_view reference) {
    reference = trimmed(reference);
    const auto length = scheme_length(reference);
    if (!length) return std::nullopt;
    std::string scheme = ascii_lowercase(reference.substr(0, *length));
    if (is_special(scheme)) return std::nullopt;
    return scheme;
}

namespace {

// The scheme a URL names, lower case, and the text after it and its slashes; a typed URL
// without one ("localhost:8080/x") is http.
std::optional<std::pair<std::string, std::string_view>> scheme_and_rest(std::string_view text, MissingScheme missing) {
    // The returned view points into the caller's text, which must outlive it.
    text = trimmed(text);
    const auto length = scheme_length(text);
    // Typed, "localhost:8080/x" names a host and its port.
    const bool host_and_port = length && *length + 1 < text.size() &&
                               std::isdigit(static_cast<unsigned char>(text[*length + 1])) &&
                               !is_special(ascii_lowercase(text.substr(0, *length)));
    if (!length || (missing == MissingScheme::Http && host_and_port)) {
        // Reached under Refuse just when there is no scheme. There "localhost:8080" is taken to
        // have the scheme "localhost", which read_url then refuses.
        if (missing == MissingScheme::Refuse) return std::nullopt;
        return std::pair<std::string, std::string_view>{"http", after_slashes(text)};
    }
    return std::pair<std::string, std::string_view>{ascii_lowercase(text.substr(0, *length)),
                                                    after_slashes(text.substr(*length + 1))};
}

}  // namespace

// Returns the authority as typed, user part included and unchecked, as a view into the text. It is
// empty when a scheme is required and missing.
std::string_view written_authority(std::string_view text, MissingScheme missing) {
    auto split = scheme_and_rest(text, missing);
    if (!split) return {};
    return split->second.substr(0, split->second.find_first_of("/?#"));
}

std::string userinfo_hidden(std::string_view url) {
    // Read as a proxy is written: "scheme://authority…" or an authority alone ("u:pw@host:3128").
    const std::size_t mark = url.find("://");
    // The "://" counts as the scheme's mark when no "/", "?" or "#" comes before it; one inside a
    // query leaves the start at 0.
    const std::size_t start = mark != std::string_view::npos && mark < url.find_first_of("/?#") ? mark + 3 : 0;
    // A password may hold an unescaped '/', '?' or '#' (which no reader takes as a user part, and so
    // which ends in a refusal that names the URL): the part that could be a user's reaches up to
    // the first of those after the first '@', not the first of those at all.
    const std::size_t first_at = url.find('@', start);
    const std::size_t end = std::min(url.find_first_of("/?#", first_at == std::string_view::npos ? start : first_at), url.size());
    return std::string(url.substr(0, start)) + shown_authority(url.substr(start, end - start)) + std::string(url.substr(end));
}

schema::Result<ReadUrl> read_url(std::string_view text, MissingScheme missing) {
    auto split = scheme_and_rest(text, missing);
    // This message quotes the whole text, user part included, so a caller that logs it may want
    // userinfo_hidden.
    if (!split) return Error(fmt::format("\"{}\" is not an absolute URL", trimmed(text)));
    if (!is_special(split->first)) {
        return Error(fmt::format("the URL scheme \"{}\" is not http, https, ws or wss", split->first));
    }
    return with_authority(std::move(split->first), split->second);
}

// The base should come from read_url or an earlier call here, because relative counts on a tail
// that begins with a slash.
schema::Result<ReadUrl> resolve_reference(const ReadUrl& base, std::string_view reference) {
    reference = trimmed(reference);
    const auto length = scheme_length(reference);
    if (!length) return relative(base, reference);
    std::string scheme = ascii_lowercase(reference.substr(0, *length));
    if (!is_special(scheme)) {
        return Error(fmt::format("the URL scheme \"{}\" is not http, https, ws or wss", scheme));
    }
    std::string_view rest = reference.substr(*length + 1);
    // Of the base's own scheme and without two slashes, the rest is a path on the base's host.
    if (scheme == base.scheme && !(rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]))) {
        return relative(base, rest);
    }
    return with_authority(std::move(scheme), after_slashes(rest));
}

}  // namespace morvane::engine
