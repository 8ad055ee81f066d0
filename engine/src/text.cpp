/*
 * Byte-level text helpers: UTF-8 checking and repair, ASCII case folding, trimming, replacing,
 * escaping and cutting. sequence_at is the one judge of UTF-8, and is_valid_utf8, utf8_lossy and
 * unfinished_tail rest on it, so they agree on what a bad byte is. Utf8Pieces uses the last two to
 * decode a stream whose pieces may split a character, holding the unfinished bytes in held_ until
 * decode gets more or finish ends the stream. The cutting helpers look only for continuation
 * bytes, so they expect text that is already UTF-8.
 */
#include <morvane/engine/text.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace morvane::engine {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the valid UTF-8 sequence at `at`, or 0 when the bytes there are not one. On 0,
// `subpart` is the length of the maximal invalid subpart, which becomes one U+FFFD.
std::size_t sequence_at(std::string_view s, std::size_t at, std::size_t& subpart) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    subpart = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // lo and hi bound the second byte alone: they shut out overlong forms (E0 80), surrogates (ED
    // A0) and values over U+10FFFF (F4 90). The leads C0, C1 and F5 upward begin no valid sequence
    // at all.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= s.size()) return 0;
        const unsigned char next = byte(at + i);
        const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (next < min || next > max) return 0;
        // Counts the bytes accepted so far: E2 82 41 fails at 41 with subpart 2, so utf8_lossy
        // resumes at 41 and keeps that letter.
        subpart = i + 1;
    }
    return length;
}

// Where a character that the bytes end in the middle of begins, or the size when none does.
std::size_t unfinished_tail(std::string_view bytes) {
    // A sequence has at most four bytes, so an unfinished one has at most three; continuation
    // bytes are skipped to reach its lead.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const std::size_t at = bytes.size() - back;
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if (lead >= 0x80 && lead <= 0xBF) continue;
        std::size_t subpart = 0;
        // subpart equal to back means that each byte up to the end was accepted and only the rest
        // was missing. A sequence that is wrong rather than short is left for utf8_lossy to
        // replace.
        if (lead >= 0xC2 && lead <= 0xF4 && sequence_at(bytes, at, subpart) == 0 && subpart == back) return at;
        break;
    }
    return bytes.size();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t subpart = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        // Text is mostly ASCII: eight bytes at a time while none has its top bit set.
        if (std::uint64_t word; i + sizeof word <= bytes.size()) {
            // memcpy can read the word from an unaligned address, and the mask gives the same
            // answer in either byte order.
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const std::size_t length = sequence_at(bytes, i, subpart);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t subpart = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = sequence_at(bytes, i, subpart);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            i += subpart;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string Utf8Pieces::decode(std::string_view piece) {
    held_.append(piece);
    const std::size_t tail = unfinished_tail(held_);
    std::string text = utf8_lossy(std::string_view(held_).substr(0, tail));
    // held_ keeps only the unfinished tail, three bytes at most. E2 82 followed by AC gives empty
    // text first and the euro sign on the second call.
    held_.erase(0, tail);
    return text;
}

// Bytes still held can no longer become a character, so they come out as one U+FFFD; held_ is left
// empty.
std::string Utf8Pieces::finish() { return utf8_lossy(std::exchange(held_, {})); }

std::string form_escape(std::string_view text, std::string_view kept) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // kept is tested before the blank, so a caller that keeps ' ' gets it unchanged and not as
        // +.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            kept.find(c) != std::string_view::npos) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Built anew rather than replaced in place: linear, and GCC 12 misreads an in-place replace by a
// constant as an overlapping copy (-Wrestrict).
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::size_t at = text.find(from);
    if (at == std::string::npos) return;
    std::string out;
    // The search resumes behind each match in the old text, so inserted text is never searched
    // again, even when to contains from.
    std::size_t start = 0;
    for (; at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    out.append(text, start);
    text = std::move(out);
}

std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    // text[cut] exists because the text is longer than bytes. Cutting 61 C3 A9 at 2 lands on A9,
    // steps back to C3 and keeps only 61.
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string reply_snippet(std::string_view body, std::size_t characters) {
    std::size_t end = 0;
    for (std::size_t counted = 0; end < body.size() && counted < characters; ++counted) {
        ++end;
        while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
    }
    std::string cut(body.substr(0, end));
    for (char& c : cut) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    const std::string_view trimmed = trim(cut);
    if (trimmed.empty()) return "the response body was empty";
    return "got: " + std::string(trimmed);
}

std::string percent_decode_bytes(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape without two hex digits, as in %4 or %zz, is copied as it stands, and + is not
        // turned into a blank.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return bytes;
}

void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC gives E2 82 AC: 0x20AC >> 12 is 2, the next six bits are 0x02 and the last six
        // 0x2C.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace morvane::engine
