/*
 * Converts between UTF-8 bytes and code points and trims Unicode white space from either form.
 * Decoding accepts any bytes: a malformed sequence becomes a replacement character, and reading
 * resumes one byte later. The byte-based trimmers use the same decoder but return views into the
 * caller's text, so that text must outlive the result.
 */
#include "morvane/engine/path/chars.hpp"

#include <cstdint>

namespace morvane::engine::path {

namespace {

// Decodes one character at `i`, advancing past it; a malformed sequence yields U+FFFD and
// skips one byte.
char32_t next_char(std::string_view text, std::size_t& i) {
    // Bytes are read as unsigned, because a plain char may be negative and would break the
    // comparisons below.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    char32_t c = 0;
    // Smallest value that needs this sequence length; anything lower is an overlong form. C0 AF
    // decodes to 0x2F, below 0x80, so it is refused.
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, c = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text must be caught before its continuation bytes are
    // read.
    if (i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return c;
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    // One unit per byte is the upper bound, since each decoding step consumes at least one byte.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(next_char(text, i));
    return out;
}

// Expects valid code points, such as those decode_utf8 yields. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
std::string encode_utf8(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::u32string_view trim_unicode(std::u32string_view text) {
    while (!text.empty() && is_unicode_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_unicode_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim_unicode_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        // Decoding moves a copy of the position, so the first non-space character stays in the
        // result.
        if (!is_unicode_space(next_char(text, next))) break;
        i = next;
    }
    return text.substr(i);
}

std::string_view trim_unicode(std::string_view text) {
    text = trim_unicode_start(text);
    // Walk forward remembering where the last non-space character ended: UTF-8 cannot be
    // decoded backwards safely when it may be malformed.
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        // By now `i` is past the character just read, so "a b " ends at 3 and keeps its inner
        // space.
        if (!is_unicode_space(next_char(text, i))) end = i;
    }
    return text.substr(0, end);
}

}  // namespace morvane::engine::path
