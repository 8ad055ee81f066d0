#include <morvane/engine/redactor.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <morvane/engine/text.hpp>

#include "redactor/html_entities.hpp"

namespace morvane::engine {
namespace redactor {
namespace {

constexpr std::string_view hidden = "•••";
// Stands between decoded runs that were apart in the text: no UTF-8 text holds this byte, so no
// value is found across it.
constexpr char gap_byte = '\xff';

// A decoding of part of the text: each byte knows the range of the original text it came from.
struct Piece {
    std::string text;
    std::vector<std::uint32_t> from, to;  // empty: the original text itself
    bool alphabet = false;                // decoded through base64, hex or UTF-16 on the way
    bool base64 = false;                  // through base64
    std::uint32_t start(std::size_t i) const { return from.empty() ? static_cast<std::uint32_t>(i) : from[i]; }
    std::uint32_t end(std::size_t i) const { return to.empty() ? static_cast<std::uint32_t>(i + 1) : to[i]; }
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads up to `most` digits of `base` at `at`; the value and the digits read.
std::pair<std::uint32_t, std::size_t> number_at(std::string_view text, std::size_t at, int base, std::size_t most) {
    std::uint32_t value = 0;
    std::size_t n = 0;
    while (n < most && at + n < text.size()) {
        const char c = text[at + n];
        const int digit = base == 16 ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) break;
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
        ++n;
    }
    return {value, n};
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// The bytes an escape may stand for and still matter: those of the values, and those of the
// encodings a value may be under (base64's and hex's alphabets, NUL for UTF-16). An escape of any
// other byte ("\n" between words, "%20" when no value holds a space) joins nothing found.
struct Relevant {
    std::array<bool, 256> bytes{};
    explicit Relevant(const std::vector<std::string>& values) {
        for (const std::string& value : values)
            for (char c : value) bytes[static_cast<unsigned char>(c)] = true;
        for (int c = 0; c < 256; ++c)
            if (base64_value(static_cast<char>(c)) >= 0) bytes[static_cast<std::size_t>(c)] = true;
        bytes[0] = bytes['\\'] = true;
    }

    // Whether `decoded`, standing for t[begin, end), matters: as a byte above, or as part of an
    // escape, a hex separator or the join of a wrapped run with what follows. The text after it
    // may itself be escaped.
    bool operator()(std::string_view decoded, std::string_view t, std::size_t begin, std::size_t end) const {
        if (decoded.empty()) return true;
        const auto at = [&](std::size_t k) { return k < t.size() ? t[k] : '\0'; };
        const char before = begin > 0 ? t[begin - 1] : '\0', after = at(end);
        const bool escaped_after = after == '%' || after == '&' || after == '\\';
        const auto word = [](char c) { return base64_value(c) >= 0 || c == '='; };
        for (char c : decoded) {
            if (bytes[static_cast<unsigned char>(c)]) return true;
            switch (c) {
                case '%':
                    if ((hex_value(after) >= 0 && hex_value(at(end + 1)) >= 0) || after == 'u' || escaped_after)
                        return true;
                    break;
                case '&':
                    if (after == '#' || escaped_after || entity_at(t.substr(std::min(end, t.size()), longest_entity_name)))
                        return true;
                    break;
                case '=':
                    if ((hex_value(after) >= 0 && hex_value(at(end + 1)) >= 0) || after == '\r' || after == '\n' ||
                        escaped_after || word(before))
                        return true;
                    break;
                case '\r':
                case '\n':
                    if (word(before) && (word(after) || escaped_after)) return true;
                    break;
                case ':':
                case '-':
                case ',':
                case '.':
                case ' ':
                    if (hex_value(before) >= 0 && (hex_value(after) >= 0 || escaped_after)) return true;
                    break;
                default: break;
            }
        }
        return false;
    }
};

// A decoder's output. Escape decoders keep only the text near what they decoded: a value found
// in their output that holds no decoded byte was already found in their input.
class Out {
public:
    // A `probe` keeps nothing: it only tells whether the decoder finds an escape that matters,
    // which in most text none does, so the copy is not made.
    Out(const Piece& in, bool alphabet, bool base64 = false, const Relevant* relevant = nullptr, bool probe = false)
        : in_(in), relevant_(relevant), probe_(probe) {
        piece_.alphabet = in.alphabet || alphabet;
        piece_.base64 = in.base64 || base64;
        if (probe) return;
        piece_.text.reserve(in.text.size());
        piece_.from.reserve(in.text.size());
        piece_.to.reserve(in.text.size());
    }

    // `bytes` came from the input's bytes [begin, end).
    void put(std::string_view bytes, std::size_t begin, std::size_t end) {
        if (probe_) return;
        const std::uint32_t from = in_.start(begin), to = in_.end(end - 1);
        piece_.text.append(bytes);
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            piece_.from.push_back(from);
            piece_.to.push_back(to);
        }
    }
    void put_code_point(std::uint32_t cp, std::size_t begin, std::size_t end) {
        scratch_.clear();
        append_utf8(scratch_, cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp);
        decoded(scratch_, begin, end);
    }
    // Bytes an escape stood for.
    void decoded(std::string_view bytes, std::size_t begin, std::size_t end) {
        const std::size_t at = piece_.text.size();
        put(bytes, begin, end);
        if (relevant_ && !(*relevant_)(bytes, in_.text, begin, end)) return;
        if (probe_) {
            if (marks_.empty()) marks_.emplace_back(begin, end);
            return;
        }
        if (!marks_.empty() && marks_.back().second >= at) marks_.back().second = piece_.text.size();
        else marks_.emplace_back(at, piece_.text.size());
    }
    // Copies the input's byte at `at` and those after it up to the next of `stops`; where it stopped.
    std::size_t copy_through(std::size_t at, std::string_view stops) {
        const std::string_view t = in_.text;
        std::size_t end = at + 1;
        if (stops.size() == 1) {
            end = t.find(stops[0], end);  // memchr
            if (end == std::string_view::npos) end = t.size();
        } else {
            const char first = stops[0], second = stops[1];  // no decoder stops at more than two
            while (end < t.size() && t[end] != first && t[end] != second) ++end;
        }
        if (probe_) return end;
        piece_.text.append(in_.text, at, end - at);
        if (in_.from.empty()) {
            for (std::size_t k = at; k < end; ++k) {
                piece_.from.push_back(static_cast<std::uint32_t>(k));
                piece_.to.push_back(static_cast<std::uint32_t>(k + 1));
            }
        } else {
            piece_.from.insert(piece_.from.end(), in_.from.begin() + at, in_.from.begin() + end);
            piece_.to.insert(piece_.to.end(), in_.to.begin() + at, in_.to.begin() + end);
        }
        return end;
    }
    void gap() {
        if (piece_.text.empty() || piece_.text.back() == gap_byte) return;
        piece_.text += gap_byte;
        piece_.from.push_back(piece_.from.back());
        piece_.to.push_back(piece_.to.back());
    }
    bool empty() const { return marks_.empty(); }

    // Everything, for a decoder whose whole output is decoded.
    Piece whole() {
        if (!piece_.text.empty() && piece_.text.back() == gap_byte) {
            piece_.text.pop_back();
            piece_.from.pop_back();
            piece_.to.pop_back();
        }
        return std::move(piece_);
    }

    // The bytes within `reach` of a decoded byte, and the rest of a word of base64 or hex cut at
    // either end, so that it is still read from its start.
    Piece near_decoded(std::size_t reach) {
        Piece out;
        out.alphabet = piece_.alphabet;
        out.base64 = piece_.base64;
        const std::string& t = piece_.text;
        const auto word = [](char c) { return base64_value(c) >= 0 || c == '='; };
        std::size_t kept_to = 0;
        for (std::size_t k = 0; k < marks_.size();) {
            std::size_t begin = marks_[k].first > reach ? marks_[k].first - reach : 0;
            std::size_t end = std::min(t.size(), marks_[k].second + reach);
            for (++k; k < marks_.size() && marks_[k].first <= end + reach; ++k)
                end = std::min(t.size(), marks_[k].second + reach);
            while (begin > kept_to && word(t[begin - 1])) --begin;
            while (end < t.size() && word(t[end])) ++end;
            while (k < marks_.size() && marks_[k].first < end) end = std::max(end, std::min(t.size(), marks_[k++].second + reach));
            begin = std::max(begin, kept_to);
            if (!out.text.empty()) {
                out.text += gap_byte;
                out.from.push_back(out.from.back());
                out.to.push_back(out.to.back());
            }
            out.text.append(piece_.text, begin, end - begin);
            out.from.insert(out.from.end(), piece_.from.begin() + begin, piece_.from.begin() + end);
            out.to.insert(out.to.end(), piece_.to.begin() + begin, piece_.to.begin() + end);
            kept_to = end;
        }
        return out;
    }

private:
    const Piece& in_;
    const Relevant* relevant_;
    bool probe_;
    Piece piece_;
    std::string scratch_;
    std::vector<std::pair<std::size_t, std::size_t>> marks_;
};

enum class Percent { bytes, form, code_points };

// "%HH" and "%uHHHH"; a form's "+" for a space as well, or each "%HH" a code point as JavaScript's
// escape() writes it.
void percent(const Piece& in, Out& out, Percent mode) {
    const bool form = mode == Percent::form;
    const std::string_view t = in.text;
    for (std::size_t at = 0; at < t.size();) {
        if (t[at] == '%' && at + 2 < t.size() && hex_value(t[at + 1]) >= 0 && hex_value(t[at + 2]) >= 0) {
            const int value = hex_value(t[at + 1]) * 16 + hex_value(t[at + 2]);
            const char byte = static_cast<char>(value);
            if (mode == Percent::code_points) out.put_code_point(static_cast<std::uint32_t>(value), at, at + 3);
            else out.decoded(std::string_view(&byte, 1), at, at + 3);
            at += 3;
        } else if (t[at] == '%' && at + 5 < t.size() && (t[at + 1] == 'u' || t[at + 1] == 'U') &&
                   number_at(t, at + 2, 16, 4).second == 4) {
            std::uint32_t unit = number_at(t, at + 2, 16, 4).first;
            std::size_t end = at + 6;
            if (unit >= 0xD800 && unit < 0xDC00 && end + 5 < t.size() && t[end] == '%' &&
                (t[end + 1] == 'u' || t[end + 1] == 'U')) {
                const auto [low, n] = number_at(t, end + 2, 16, 4);
                if (n == 4 && low >= 0xDC00 && low < 0xE000) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    end += 6;
                }
            }
            out.put_code_point(unit, at, end);
            at = end;
        } else if (form && t[at] == '+') {
            out.decoded(" ", at, at + 1);
            ++at;
        } else {
            at = out.copy_through(at, "%+");
        }
    }
}

// "&name;" for every named reference HTML lists, "&#DDD;" and "&#xHHH;" (the ";" optional).
void html(const Piece& in, Out& out) {
    const std::string_view t = in.text;
    for (std::size_t at = 0; at < t.size();) {
        if (t[at] != '&' || at + 1 >= t.size()) {
            at = out.copy_through(at, "&");
            continue;
        }
        if (t[at + 1] == '#') {
            const bool hex = at + 2 < t.size() && (t[at + 2] == 'x' || t[at + 2] == 'X');
            const std::size_t digits = at + (hex ? 3 : 2);
            const auto [value, n] = number_at(t, digits, hex ? 16 : 10, 8);
            if (n > 0) {
                std::size_t end = digits + n;
                if (end < t.size() && t[end] == ';') ++end;
                out.put_code_point(value == 0 ? 0xFFFD : value, at, end);
                at = end;
                continue;
            }
        } else if (const auto entity = entity_at(t.substr(at + 1, longest_entity_name))) {
            out.decoded(entity->text, at, at + 1 + entity->length);
            at += 1 + entity->length;
            continue;
        }
        at = out.copy_through(at, "&");
    }
}

// JSON's escapes and JavaScript's ("\xHH", "\uHHHH" with surrogate pairs, "\u{H…}", and a
// backslash before any other character standing for that character).
void backslash(const Piece& in, Out& out) {
    const std::string_view t = in.text;
    const auto unit_at = [&](std::size_t at) -> std::optional<std::uint32_t> {
        if (at + 6 > t.size() || t[at] != '\\' || t[at + 1] != 'u') return std::nullopt;
        const auto [value, n] = number_at(t, at + 2, 16, 4);
        if (n != 4) return std::nullopt;
        return value;
    };
    for (std::size_t at = 0; at < t.size();) {
        if (t[at] != '\\' || at + 1 >= t.size()) {
            at = out.copy_through(at, "\\\\");
            continue;
        }
        const char c = t[at + 1];
        if (c == 'x' && number_at(t, at + 2, 16, 2).second == 2) {
            out.put_code_point(number_at(t, at + 2, 16, 2).first, at, at + 4);
            at += 4;
        } else if (c == 'u' && at + 2 < t.size() && t[at + 2] == '{') {
            const auto [value, n] = number_at(t, at + 3, 16, 6);
            if (n > 0 && at + 3 + n < t.size() && t[at + 3 + n] == '}') {
                out.put_code_point(value, at, at + 4 + n);
                at += 4 + n;
            } else {
                at = out.copy_through(at, "\\\\");
            }
        } else if (const auto unit = unit_at(at)) {
            std::uint32_t cp = *unit;
            std::size_t end = at + 6;
            if (cp >= 0xD800 && cp < 0xDC00) {
                if (const auto low = unit_at(end); low && *low >= 0xDC00 && *low < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    end += 6;
                }
            }
            out.put_code_point(cp, at, end);
            at = end;
        } else if (c == '\n') {
            out.decoded("", at, at + 2);
            at += 2;
        } else {
            static constexpr std::pair<char, char> named[] = {{'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'},
                                                              {'t', '\t'}, {'v', '\v'}, {'0', '\0'}};
            char byte = c;
            for (const auto& [letter, control] : named)
                if (letter == c) byte = control;
            out.decoded(std::string_view(&byte, 1), at, at + 2);
            at += 2;
        }
    }
}

// CSS: a backslash and one to six hex digits (and one white space after them), or a backslash
// before any other character standing for that character.
void css(const Piece& in, Out& out) {
    const std::string_view t = in.text;
    for (std::size_t at = 0; at < t.size();) {
        if (t[at] != '\\' || at + 1 >= t.size()) {
            at = out.copy_through(at, "\\\\");
            continue;
        }
        if (const auto [value, n] = number_at(t, at + 1, 16, 6); n > 0) {
            std::size_t end = at + 1 + n;
            if (end + 1 < t.size() && t[end] == '\r' && t[end + 1] == '\n') end += 2;
            else if (end < t.size() && (t[end] == ' ' || t[end] == '\t' || t[end] == '\n' || t[end] == '\f')) ++end;
            out.put_code_point(value == 0 ? 0xFFFD : value, at, end);
            at = end;
        } else if (t[at + 1] == '\n') {
            out.decoded("", at, at + 2);
            at += 2;
        } else {
            out.decoded(t.substr(at + 1, 1), at, at + 2);
            at += 2;
        }
    }
}

// Quoted-printable: "=HH", and "=" at a line's end (a soft break) standing for nothing.
void quoted_printable(const Piece& in, Out& out) {
    const std::string_view t = in.text;
    for (std::size_t at = 0; at < t.size();) {
        if (t[at] != '=') {
            at = out.copy_through(at, "=");
            continue;
        }
        if (at + 2 < t.size() && hex_value(t[at + 1]) >= 0 && hex_value(t[at + 2]) >= 0) {
            const char byte = static_cast<char>(hex_value(t[at + 1]) * 16 + hex_value(t[at + 2]));
            out.decoded(std::string_view(&byte, 1), at, at + 3);
            at += 3;
            continue;
        }
        std::size_t end = at + 1;
        while (end < t.size() && (t[end] == ' ' || t[end] == '\t')) ++end;
        if (end + 1 < t.size() && t[end] == '\r' && t[end + 1] == '\n') end += 2;
        else if (end < t.size() && t[end] == '\n') ++end;
        else end = at;
        if (end > at) {
            out.decoded("", at, end);
            at = end;
        } else {
            at = out.copy_through(at, "=");
        }
    }
}

// Base64 and base64url (either alphabet, mixed), padded or not, a run going on across line breaks
// as MIME wraps it. Each run of at least a short value's spelling is decoded.
void base64(const Piece& in, Out& out) {
    const std::string_view t = in.text;
    constexpr std::size_t shortest = (encoded_min_value * 4 + 2) / 3;
    std::string bytes;
    for (std::size_t at = 0; at < t.size();) {
        if (base64_value(t[at]) < 0) {
            ++at;
            continue;
        }
        // Measure the run first: most runs of letters are too short to be worth decoding.
        std::size_t end = at, chars = 0;
        while (end < t.size()) {
            if (base64_value(t[end]) >= 0) {
                ++chars;
                ++end;
            } else if ((t[end] == '\n' || t[end] == '\r') && chars > 0) {
                std::size_t next = end;
                while (next < t.size() && (t[next] == '\n' || t[next] == '\r')) ++next;
                if (next >= t.size() || base64_value(t[next]) < 0) break;
                end = next;
            } else {
                break;
            }
        }
        if (chars < shortest) {
            at = end;
            continue;
        }
        std::size_t padded = end;
        while (padded < t.size() && t[padded] == '=') ++padded;
        std::uint32_t bits = 0;
        int held = 0;
        std::size_t quantum = at;
        for (std::size_t k = at; k < end; ++k) {
            const int v = base64_value(t[k]);
            if (v < 0) continue;
            if (held == 0) quantum = k;
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            held += 6;
            if (held >= 8 && (held == 24 || k + 1 == end)) {
                bytes.clear();
                while (held >= 8) {
                    held -= 8;
                    bytes += static_cast<char>((bits >> held) & 0xFF);
                }
                out.decoded(bytes, quantum, k + 1 == end ? padded : k + 1);
                bits = 0;
                held = 0;
            }
        }
        out.gap();
        at = padded;
    }
}

// Hex digits in pairs, together or each pair apart from the next by one separator.
void hex(const Piece& in, Out& out) {
    const std::string_view t = in.text;
    const auto pair_at = [&](std::size_t at) {
        return at + 1 < t.size() && hex_value(t[at]) >= 0 && hex_value(t[at + 1]) >= 0;
    };
    const auto run_from = [&](std::size_t at) {
        std::size_t pairs = 0, end = at;
        std::optional<char> separator;
        for (std::size_t k = at; pair_at(k);) {
            ++pairs;
            k += 2;
            end = k;
            if (separator) {
                if (k < t.size() && t[k] == *separator && pair_at(k + 1)) ++k;
                else break;
            } else if (pairs == 1 && k < t.size() && std::string_view(":- ,.").find(t[k]) != std::string_view::npos &&
                       pair_at(k + 1)) {
                separator = t[k];
                ++k;
            }
        }
        return std::pair{pairs, end};
    };
    for (std::size_t at = 0; at < t.size();) {
        if (!pair_at(at)) {
            ++at;
            continue;
        }
        const auto [pairs, end] = run_from(at);
        if (pairs < encoded_min_value) {
            at = std::max(end, at + 1);
            continue;
        }
        const auto decode = [&](std::size_t from, std::size_t to) {
            for (std::size_t k = from; k + 1 < to;) {
                if (hex_value(t[k]) < 0) {
                    ++k;
                    continue;
                }
                const char byte = static_cast<char>(hex_value(t[k]) * 16 + hex_value(t[k + 1]));
                out.decoded(std::string_view(&byte, 1), k, k + 2);
                k += 2;
            }
            out.gap();
        };
        decode(at, end);
        // A run of an odd number of digits may start one digit later.
        if (end < t.size() && hex_value(t[end]) >= 0) decode(at + 1, end + 1);
        at = end;
    }
}

// UTF-16 in either byte order and alignment: runs of code units below U+2000 (the Latin, Greek,
// Cyrillic and other alphabets), as a value of such letters gives; two ASCII characters never
// make one.
void utf16(const Piece& in, Out& out) {
    const std::string_view t = in.text;
    constexpr std::size_t shortest = 3;
    for (int big_endian = 0; big_endian < 2; ++big_endian) {
        for (std::size_t align = 0; align < 2; ++align) {
            const auto unit_at = [&](std::size_t k) {
                const auto a = static_cast<unsigned char>(t[k]), b = static_cast<unsigned char>(t[k + 1]);
                return big_endian ? static_cast<std::uint32_t>(a << 8 | b) : static_cast<std::uint32_t>(b << 8 | a);
            };
            std::size_t run = align, units = 0;
            for (std::size_t k = align;; k += 2) {
                const bool fits = k + 1 < t.size() && unit_at(k) < 0x2000 && unit_at(k) != 0 &&
                                  t[k] != gap_byte && t[k + 1] != gap_byte;
                if (fits) {
                    if (units++ == 0) run = k;
                    continue;
                }
                if (units >= shortest) {
                    for (std::size_t u = run; u < k; u += 2) out.put_code_point(unit_at(u), u, u + 2);
                    out.gap();
                }
                units = 0;
                if (k + 1 >= t.size()) break;
            }
        }
    }
}

// Whether a text has "%uHHHH" or a "%HH" past ASCII, as escape() writes a letter outside ASCII.
bool escapes_code_points(std::string_view text) {
    for (std::size_t at = text.find('%'); at != std::string_view::npos && at + 2 < text.size(); at = text.find('%', at + 1)) {
        const char c = text[at + 1];
        if (c == 'u' || c == 'U' || (hex_value(c) >= 8 && hex_value(text[at + 2]) >= 0)) return true;
    }
    return false;
}

bool word_byte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
}

bool ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const icu::Normalizer2& nfkc() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
        return U_SUCCESS(status) ? n : nullptr;
    }();
    return *instance;
}

std::string normalized(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString done = nfkc().normalize(wide, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    done.toUTF8String(out);
    return out;
}

// The piece in NFKC, normalised a segment at a time (between code points that start a new one)
// so each byte still knows where it came from. Segments that normalisation never touches (ASCII
// and inert letters, bytes that are not UTF-8) are copied byte for byte.
Piece normalized(const Piece& in) {
    Piece out;
    out.alphabet = in.alphabet;
    out.base64 = in.base64;
    out.text.reserve(in.text.size());
    out.from.reserve(in.text.size());
    out.to.reserve(in.text.size());
    const std::string_view t = in.text;
    const icu::Normalizer2& form = nfkc();
    std::size_t copy_from = 0;
    const auto copy_to = [&](std::size_t end) {
        out.text.append(t.substr(copy_from, end - copy_from));
        for (std::size_t k = copy_from; k < end; ++k) {
            out.from.push_back(in.start(k));
            out.to.push_back(in.end(k));
        }
        copy_from = end;
    };
    const auto normalize = [&](std::size_t begin, std::size_t end) {
        copy_to(begin);
        const std::string done = normalized(t.substr(begin, end - begin));
        out.text += done;
        out.from.insert(out.from.end(), done.size(), in.start(begin));
        out.to.insert(out.to.end(), done.size(), in.end(end - 1));
        copy_from = end;
    };
    const auto length = static_cast<std::int32_t>(t.size());
    std::size_t segment = 0;
    bool inert = true;
    for (std::int32_t at = 0; at < length;) {
        const auto here = static_cast<std::size_t>(at);
        UChar32 c;
        U8_NEXT(t.data(), at, length, c);
        const bool ascii_char = c >= 0 && c < 0x80;
        if ((c < 0 || ascii_char || form.hasBoundaryBefore(c)) && here > segment) {
            if (!inert) normalize(segment, here);
            segment = here;
            inert = true;
        }
        if (c < 0) segment = static_cast<std::size_t>(at);  // a byte that is not UTF-8 stays, alone
        else if (!ascii_char && !form.isInert(c)) inert = false;
    }
    if (!inert) normalize(segment, t.size());
    copy_to(t.size());
    return out;
}

struct Value {
    std::string text;  // NFKC
    std::string raw;   // as sent
    bool short_value;
};

// Every place `wanted` starts in `text`, skipping ahead by its last byte as Horspool's search
// does: a first byte as common as "t" makes a plain find stop at every one.
class Finder {
public:
    explicit Finder(std::string_view wanted) : wanted_(wanted) {
        shift_.fill(wanted.size());
        for (std::size_t k = 0; k + 1 < wanted.size(); ++k) shift_[static_cast<unsigned char>(wanted[k])] = wanted.size() - 1 - k;
    }
    std::size_t find(std::string_view text, std::size_t from) const {
        const std::size_t n = wanted_.size();
        if (n == 0) return std::string_view::npos;
        const char last = wanted_[n - 1];
        for (std::size_t at = from; at + n <= text.size();) {
            const char c = text[at + n - 1];
            if (c == last && text.compare(at, n - 1, wanted_.substr(0, n - 1)) == 0) return at;
            at += shift_[static_cast<unsigned char>(c)];
        }
        return std::string_view::npos;
    }

private:
    std::string_view wanted_;
    std::array<std::size_t, 256> shift_{};
};

class Search {
public:
    Search(std::string_view text, const std::vector<std::string>& sent) : text_(text) {
        for (const std::string& value : sent) {
            if (value.empty()) continue;
            std::string form = ascii(value) ? value : normalized(value);
            if (form.empty()) continue;
            const bool short_value = form.size() < encoded_min_value;
            longest_ = std::max(longest_, form.size());
            values_.push_back({std::move(form), value, short_value});
        }
    }

    std::string run() {
        if (values_.empty() || text_.empty()) return std::string(text_);
        budget_ = 8 * redactor_depth * (text_.size() + 1024);
        std::vector<std::string> texts;
        for (const Value& v : values_) {
            texts.push_back(v.text);
            texts.push_back(v.raw);
        }
        const Relevant relevant(texts);
        Piece top;
        top.text = std::string(text_);
        std::vector<Piece> layer;
        layer.push_back(std::move(top));
        for (std::size_t depth = 0; !layer.empty(); ++depth) {
            std::vector<Piece> next;
            for (const Piece& piece : layer) {
                find_in(piece);
                // One level past the others, a value's own bytes may still be UTF-16.
                if (depth == redactor_depth) {
                    leaf(piece, utf16);
                    continue;
                }
                const auto escapes = [&](auto decode) {
                    Out probe(piece, false, false, &relevant, true);
                    decode(piece, probe);
                    if (probe.empty()) return;
                    Out out(piece, false, false, &relevant);
                    decode(piece, out);
                    if (!out.empty()) keep(out.near_decoded(longest_), next);
                };
                if (piece.text.find('%') != std::string::npos) {
                    escapes([](const Piece& p, Out& o) { percent(p, o, Percent::bytes); });
                    if (piece.text.find('+') != std::string::npos)
                        escapes([](const Piece& p, Out& o) { percent(p, o, Percent::form); });
                    if (escapes_code_points(piece.text))
                        escapes([](const Piece& p, Out& o) { percent(p, o, Percent::code_points); });
                } else if (piece.text.find('+') != std::string::npos) {
                    escapes([](const Piece& p, Out& o) { percent(p, o, Percent::form); });
                }
                if (piece.text.find('&') != std::string::npos) escapes(html);
                if (piece.text.find('\\') != std::string::npos) {
                    escapes(backslash);
                    escapes(css);
                }
                if (piece.text.find('=') != std::string::npos) escapes(quoted_printable);
                for (auto decode : {base64, hex, utf16}) {
                    Out out(piece, true, decode == base64);
                    decode(piece, out);
                    if (!out.empty()) keep(out.whole(), next);
                }
            }
            layer = std::move(next);
        }
        return hide();
    }

private:
    bool admit(const Piece& piece) {
        if (piece.text.size() < shortest() || piece.text.size() > budget_) return false;
        // The same text from the same part of the original, as decoders that commute give it.
        const std::size_t key = std::hash<std::string_view>{}(piece.text) ^
                                (std::size_t{piece.start(0)} * 0x9E3779B97F4A7C15ULL) ^
                                (std::size_t{piece.end(piece.text.size() - 1)} << 32);
        if (!seen_.insert(key).second) return false;
        budget_ -= piece.text.size();
        return true;
    }

    void keep(Piece piece, std::vector<Piece>& next) {
        if (admit(piece)) next.push_back(std::move(piece));
    }

    void leaf(const Piece& piece, void (*decode)(const Piece&, Out&)) {
        Out out(piece, true);
        decode(piece, out);
        if (out.empty()) return;
        Piece done = out.whole();
        if (admit(done)) find_in(done);
    }

    std::size_t shortest() const {
        std::size_t least = longest_;
        for (const Value& v : values_) least = std::min(least, v.text.size());
        return least;
    }

    // Looks in the piece as decoded and, where it holds letters outside ASCII, in NFKC: the
    // value as sent is found even where normalising would join it to a mark beside it.
    void find_in(const Piece& piece) {
        find_in(piece, piece, false);
        if (!ascii(piece.text)) find_in(normalized(piece), piece, true);
    }

    void find_in(const Piece& view, const Piece& piece, bool normal) {
        const std::string& t = view.text;
        for (const Value& value : values_) {
            if (value.short_value && piece.alphabet) continue;
            const std::string& wanted = normal ? value.text : value.raw;
            const Finder finder(wanted);
            for (std::size_t at = finder.find(t, 0); at != std::string::npos; at = finder.find(t, at + 1)) {
                std::size_t begin = at, end = at + wanted.size();
                // A short value ("dark", a cookie's) is hidden as a word, not inside other words.
                if (value.short_value && ((begin > 0 && word_byte(t[begin - 1])) || (end < t.size() && word_byte(t[end]))))
                    continue;
                // A value found in base64, hex or UTF-16 hides the whole run it was decoded
                // from, so no neighbouring character gives away a few of its bits.
                if (piece.alphabet) {
                    const std::size_t gap = t.rfind(gap_byte, at);
                    begin = gap == std::string::npos ? 0 : gap + 1;
                    end = std::min(t.size(), t.find(gap_byte, end));
                }
                found_.push_back({view.start(begin), view.end(end - 1), piece.base64});
            }
        }
    }

    struct Found {
        std::uint32_t begin, end;
        bool base64;
    };

    std::string hide() {
        // A value found beneath base64 inside base64 (a Basic credential of an encoded value)
        // hides the outer run too.
        for (Found& f : found_) {
            if (!f.base64) continue;
            while (f.begin > 0 && base64_value(text_[f.begin - 1]) >= 0) --f.begin;
            while (f.end < text_.size() && (base64_value(text_[f.end]) >= 0 || text_[f.end] == '=')) ++f.end;
        }
        std::sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) { return a.begin < b.begin; });
        std::string out;
        std::size_t at = 0;
        for (std::size_t k = 0; k < found_.size();) {
            std::uint32_t begin = found_[k].begin, end = found_[k].end;
            for (++k; k < found_.size() && found_[k].begin <= end; ++k) end = std::max(end, found_[k].end);
            if (begin < at) begin = static_cast<std::uint32_t>(at);
            out.append(text_, at, begin - at);
            out += hidden;
            at = end;
        }
        out.append(text_, at);
        return out;
    }

    std::string_view text_;
    std::vector<Value> values_;
    std::size_t longest_ = 0;
    std::size_t budget_ = 0;
    std::unordered_set<std::size_t> seen_;
    std::vector<Found> found_;
};

}  // namespace
}  // namespace redactor

std::string without_sent_values(std::string_view text, const std::vector<std::string>& sent) {
    return redactor::Search(text, sent).run();
}

}  // namespace morvane::engine
