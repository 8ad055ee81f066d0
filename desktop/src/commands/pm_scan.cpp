/*
 * Splits script text into statements and takes a single statement apart into call arguments,
 * string literals, body paths and numbers. It works on the characters alone and keeps no state
 * between calls. The statement splitter and the argument splitter both walk the text once,
 * tracking the open quote and the bracket depth, so that a separator inside a string or a nested
 * bracket does not split. Text that does not fit the expected shape gives an empty optional rather
 * than an error, which lets a caller try another reading. Nearly every function trims through the
 * same Unicode-aware helper first.
 */
#include <charconv>
#include <cstdint>

#include <glib.h>

#include "commands/pm.hpp"
#include "commands/pm_text.hpp"

namespace morvane::desktop::commands::pm {

namespace {

// These three tests look at single bytes, which works on UTF-8 because every byte of a multi-byte
// character is 0x80 or above and cannot equal an ASCII bracket or quote.
bool is_open(char c) { return c == '(' || c == '[' || c == '{'; }
bool is_close(char c) { return c == ')' || c == ']' || c == '}'; }
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Blank pieces are dropped, so ";;" or an empty line adds nothing. The trimmed view points into
// the buffer, so it has to be copied into the list before the buffer is cleared.
void push_statement(std::vector<std::string>& list, std::string& buffer) {
    const std::string_view trimmed = trim_unicode(buffer);
    if (!trimmed.empty()) list.emplace_back(trimmed);
    buffer.clear();
}

// An optional "+" and decimal digits, up to `max`, in plain decimal.
std::optional<std::string> unsigned_number(std::string_view text, std::uint64_t max) {
    // std::from_chars does not accept a leading plus, so it is removed here. A second one, as in
    // "++5", fails the digit test below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A digit string too long for 64 bits sets ec, and a smaller one is still held to `max`.
    // Printing the value back normalises it: "+007" becomes "7".
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return std::to_string(value);
}

// Each backslash before `quote` dropped, the quote kept.
std::string unescape(std::string_view text, char quote) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == quote) continue;
        out += text[i];
    }
    return out;
}

}  // namespace

// Needs `at` to be inside the text, since the byte there is read. The length is written before the
// character is classified, so it is set even when the answer is false.
bool is_name_char(std::string_view text, std::size_t at, std::size_t* length) {
    const char* start = text.data() + at;
    const char* next = g_utf8_find_next_char(start, text.data() + text.size());
    // GLib returns null when no further character starts before the end, so the last character
    // takes all the remaining bytes.
    const std::size_t size = next ? static_cast<std::size_t>(next - start) : text.size() - at;
    if (length) *length = size;
    const auto c = static_cast<unsigned char>(*start);
    if (c < 0x80) return g_ascii_isalnum(c) || c == '_' || c == '$';
    const gunichar wide = g_utf8_get_char_validated(start, static_cast<gssize>(size));
    // GLib returns -1 for an invalid sequence and -2 for an incomplete one; neither counts as part
    // of a name.
    if (wide == static_cast<gunichar>(-1) || wide == static_cast<gunichar>(-2)) return false;
    return g_unichar_isalpha(wide) || g_unichar_isdigit(wide) || g_unichar_type(wide) == G_UNICODE_LETTER_NUMBER ||
           g_unichar_type(wide) == G_UNICODE_OTHER_NUMBER;
}

// The result is a view into the caller's text and must not outlive it. Trimming stops at a
// malformed byte, because that does not count as a space. U+0085 is tested separately, next to
// GLib's own space test.
std::string_view trim_unicode(std::string_view text) {
    auto is_space_at = [&](const char* p, const char* end) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        return c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && (g_unichar_isspace(c) || c == 0x85);
    };
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    while (begin < end && is_space_at(begin, end)) begin = g_utf8_next_char(begin);
    // Steps back a whole character at a time, as a Unicode space can take several bytes.
    while (end > begin) {
        const char* last = g_utf8_find_prev_char(begin, end);
        if (!last || !is_space_at(last, end)) break;
        end = last;
    }
    return {begin, static_cast<std::size_t>(end - begin)};
}

std::string_view without_trailing_semicolons(std::string_view text) {
    text = trim_unicode(text);
    while (text.ends_with(';')) text.remove_suffix(1);
    return trim_unicode(text);
}

// Cuts at a semicolon or newline outside brackets, strings and comments. Thus "a(1);\nb({\n c: 2
// })" gives "a(1)" and "b({\n c: 2 })", the newline inside the braces being kept. The separating
// semicolon is not part of the statement.
std::vector<std::string> statements(std::string_view script) {
    std::vector<std::string> list;
    std::string buffer;
    std::int64_t depth = 0;
    char quote = 0;
    bool comment = false;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const char c = script[i];
        if (comment) {
            // A comment ends only at its newline, and quotes, brackets and semicolons within it
            // are plain text, so the apostrophe in "// don't" opens no string. At depth 0 the
            // newline also ends the statement, with the comment kept in it; inside brackets it is
            // copied and the statement goes on.
            if (c == '\n') {
                comment = false;
                if (depth == 0) {
                    push_statement(list, buffer);
                    continue;
                }
            }
            buffer += c;
        } else if (quote) {
            buffer += c;
            if (c == '\\') {
                // The escaped character is copied together with its backslash, so an escaped quote
                // never reaches the test that closes the string.
                if (i + 1 < script.size()) buffer += script[++i];
            } else if (c == quote) {
                quote = 0;
            }
        } else if (is_quote(c)) {
            quote = c;
            buffer += c;
        } else if (is_open(c)) {
            ++depth;
            buffer += c;
        } else if (is_close(c)) {
            --depth;
            buffer += c;
        } else if (c == '/' && i + 1 < script.size() && script[i + 1] == '/') {
            comment = true;
            buffer += "//";
            ++i;
        } else if ((c == ';' || c == '\n') && depth == 0) {
            push_statement(list, buffer);
        } else {
            buffer += c;
        }
    }
    // The last statement may have no separator after it.
    push_statement(list, buffer);
    return list;
}

std::optional<std::vector<std::string>> call_args(std::string_view text, std::string_view name) {
    text = trim_unicode(text);
    // The two extra characters are the parentheses. Requiring "(" right after the name keeps a
    // longer name with the same beginning from matching.
    if (!text.starts_with(name) || text.size() < name.size() + 2 || text[name.size()] != '(' || !text.ends_with(')'))
        return std::nullopt;
    // For "f(a, [1, 2])" this is "a, [1, 2]"; the comma inside the brackets is at depth 1, so the
    // result is "a" and "[1, 2]".
    const std::string_view inner = text.substr(name.size() + 1, text.size() - name.size() - 2);
    std::vector<std::string> args;
    if (inner.empty()) return args;
    std::string piece;
    char quote = 0;
    int depth = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (quote) {
            piece += c;
            if (c == '\\' && i + 1 < inner.size()) piece += inner[++i];
            else if (c == quote) quote = 0;
        } else if (is_quote(c)) {
            quote = c;
            piece += c;
        } else if (c == ',' && depth == 0) {
            args.emplace_back(trim_unicode(piece));
            piece.clear();
        } else {
            if (is_open(c)) ++depth;
            else if (is_close(c)) --depth;
            piece += c;
        }
    }
    const std::string_view last = trim_unicode(piece);
    // An empty last piece counts only after a comma: "f( )" has no arguments, while "f(a,)" has
    // "a" and an empty one.
    if (!last.empty() || !args.empty()) args.emplace_back(last);
    return args;
}

std::optional<std::string> string_literal(std::string_view text) {
    text = trim_unicode(text);
    if (text.size() < 2 || !is_quote(text.front()) || text.back() != text.front()) return std::nullopt;
    const std::string inner(text.substr(1, text.size() - 2));
    // Only escaped double and single quotes are undone, whichever quote encloses the literal.
    // Other escapes, such as a backslash followed by n, stay as two characters.
    return unescape(unescape(inner, '"'), '\'');
}

// Turns property access into a dotted path: "pm.response.json().items[0]['id']" becomes
// "items.0.id". The whole body, with nothing after it, has no path and gives none.
std::optional<std::string> body_path(std::string_view text, const std::optional<std::string>& alias) {
    text = trim_unicode(text);
    std::string_view rest;
    constexpr std::string_view whole_body = "pm.response.json()";
    if (text.starts_with(whole_body)) {
        rest = text.substr(whole_body.size());
        if (rest.empty()) return std::nullopt;
    } else if (alias && text.starts_with(*alias)) {
        rest = text.substr(alias->size());
        // A name character after the alias means a longer identifier: with the alias "data",
        // "database.id" is not a match.
        if (rest.empty() || is_name_char(rest, 0, nullptr)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    std::vector<std::string> segments;
    std::size_t i = 0;
    while (i < rest.size()) {
        if (rest[i] == '.') {
            std::size_t j = i + 1;
            std::size_t length = 0;
            while (j < rest.size() && is_name_char(rest, j, &length)) j += length;
            // A dot must be followed by at least one name character, so "..", ".[" and a final dot
            // are refused.
            if (j == i + 1) return std::nullopt;
            segments.emplace_back(rest.substr(i + 1, j - i - 1));
            i = j;
        } else if (rest[i] == '[') {
            const auto close = rest.find(']', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            const std::string_view between = rest.substr(i + 1, close - i - 1);
            // A quoted key is tried before a number; anything else between the brackets, such as a
            // variable, refuses the whole path.
            if (auto literal = string_literal(between)) segments.push_back(std::move(*literal));
            else if (auto index = unsigned_number(trim_unicode(between), 4294967295u)) segments.push_back(std::move(*index));
            else return std::nullopt;
            i = close + 1;
        } else {
            return std::nullopt;
        }
    }
    std::string path;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        if (k > 0) path += '.';
        path += segments[k];
    }
    return path;
}

std::optional<std::string> status_number(std::string_view text) { return unsigned_number(trim_unicode(text), 65535); }

std::string first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode(line);
    constexpr std::size_t max_bytes = 80;
    if (line.size() <= max_bytes) return std::string(line);
    // The line is longer than the limit here, so line[cut] exists. If a two-byte character fills
    // bytes 79 and 80, the cut moves back to 79 and leaves that character out. The ellipsis comes
    // on top of the limit.
    std::size_t cut = max_bytes;
    // Back to the start of the character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return std::string(line.substr(0, cut)) + "…";
}

}  // namespace morvane::desktop::commands::pm
