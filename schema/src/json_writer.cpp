#include "morvane/schema/json_writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace morvane::schema {
namespace {

// What the escaper does with a byte: 0 copies it, 1 escapes it, 2 starts a sequence to check.
constexpr std::array<unsigned char, 256> byte_kinds = [] {
    std::array<unsigned char, 256> kinds{};
    for (int c = 0; c < 0x20; ++c) kinds[c] = 1;
    kinds['"'] = 1;
    kinds['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) kinds[c] = 2;
    return kinds;
}();

// Whether any of sixteen bytes is one the escaper must look at: most text is plain runs of
// ASCII, passed over sixteen bytes at a time.
constexpr std::size_t lane_count = 16;
using Lanes = unsigned char __attribute__((vector_size(lane_count)));

bool needs_a_look(const unsigned char* p) {
    Lanes bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    const auto looked_at = (bytes < 0x20) | (bytes >= 0x80) | (bytes == '"') | (bytes == '\\');
    std::uint64_t halves[2];
    std::memcpy(halves, &looked_at, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

bool continues(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) { return c >= low && c <= high; }

// The length of the well-formed UTF-8 sequence at `p`, or 0: no overlong forms, no surrogates,
// nothing past U+10FFFF, as the dump's own decoder accepts.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
    const auto left = static_cast<std::size_t>(end - p);
    const unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && continues(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = c == 0xED ? 0x9F : 0xBF;
        return continues(p[1], low, high) && continues(p[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
        return continues(p[1], low, high) && continues(p[2]) && continues(p[3]) ? 4 : 0;
    }
    return 0;
}

void escape_into(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
        constexpr char hex[] = "0123456789abcdef";
        const char code[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(code, sizeof code);
    }
    }
}

template <class Integer>
void integer_into(std::string& out, Integer value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
}

}  // namespace

void JsonWriter::separate() {
    if (after_key_) after_key_ = false;
    else if (more_) text_ += ',';
}

void JsonWriter::open(char bracket) {
    separate();
    text_ += bracket;
    more_ = false;
}

void JsonWriter::close(char bracket) {
    text_ += bracket;
    wrote_value();
}

JsonWriter& JsonWriter::begin_object() {
    open('{');
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    close('}');
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    open('[');
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    close(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    escaped(name);
    text_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    separate();
    escaped(text);
    wrote_value();
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    separate();
    text_ += value ? "true" : "false";
    wrote_value();
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    text_ += "null";
    wrote_value();
    return *this;
}

JsonWriter& JsonWriter::value(const Json& value) {
    separate();
    tree(value);
    wrote_value();
    return *this;
}

void JsonWriter::flush() {
    if (!sink_ || text_.empty()) return;
    sink_(text_);
    text_.clear();
}

void JsonWriter::tree(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        text_ += '{';
        bool first = true;
        for (const auto& [name, item] : value.get_ref<const Json::object_t&>()) {
            if (!first) text_ += ',';
            first = false;
            escaped(name);
            text_ += ':';
            tree(item);
            if (sink_ && text_.size() >= piece_bytes) flush();
        }
        text_ += '}';
        return;
    }
    case Json::value_t::array: {
        text_ += '[';
        bool first = true;
        for (const auto& item : value.get_ref<const Json::array_t&>()) {
            if (!first) text_ += ',';
            first = false;
            tree(item);
            if (sink_ && text_.size() >= piece_bytes) flush();
        }
        text_ += ']';
        return;
    }
    case Json::value_t::string: escaped(value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: text_ += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: text_ += "null"; return;
    case Json::value_t::number_integer: integer_into(text_, value.get<Json::number_integer_t>()); return;
    case Json::value_t::number_unsigned: integer_into(text_, value.get<Json::number_unsigned_t>()); return;
    default:
        // Floats (and values no document holds) keep the dump's own formatting.
        text_ += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
}

void JsonWriter::escaped(std::string_view text) {
    const std::size_t start = text_.size();
    text_.reserve(start + text.size() + 2);
    text_ += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p;
    while (p < end) {
        const auto left = static_cast<std::size_t>(end - p);
        if (left >= lane_count && !needs_a_look(p)) {
            p += lane_count;
            continue;
        }
        // Byte by byte up to the next lanes (a sequence may run past them).
        const auto* stop = left > lane_count ? p + lane_count : end;
        while (p < stop) {
            const unsigned char kind = byte_kinds[*p];
            if (kind == 0) {
                ++p;
            } else if (kind == 1) {
                text_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
                escape_into(text_, *p);
                run = ++p;
            } else if (const std::size_t length = sequence_length(p, end)) {
                p += length;
            } else {
                // What replaces a faulty sequence, and where the next one starts, is the dump's to say.
                text_.resize(start);
                text_ += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
                return;
            }
        }
    }
    text_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    text_ += '"';
}

}  // namespace morvane::schema
