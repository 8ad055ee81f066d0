#include "morvane/schema/json_writer.hpp"

#include <algorithm>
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

}  // namespace

void JsonWriter::make_room(std::size_t bytes) {
    // Grown a little past what is needed: the string's capacity still doubles, and only the
    // bytes it is resized to are cleared first. A small text is not given a whole step at once:
    // clearing it cost more than writing a fingerprint's text.
    constexpr std::size_t step = 64 * 1024;
    constexpr std::size_t first_step = 256;
    text_.resize(size_ + std::max(bytes, std::clamp(size_, first_step, step)));
}

template <class Integer>
void JsonWriter::integer(Integer value) {
    constexpr std::size_t most_digits = 24;
    char* out = room(most_digits);
    size_ += static_cast<std::size_t>(std::to_chars(out, out + most_digits, value).ptr - out);
}

void JsonWriter::escape(unsigned char c) {
    switch (c) {
    case '"': put("\\\""); return;
    case '\\': put("\\\\"); return;
    case '\b': put("\\b"); return;
    case '\t': put("\\t"); return;
    case '\n': put("\\n"); return;
    case '\f': put("\\f"); return;
    case '\r': put("\\r"); return;
    default: {
        constexpr char hex[] = "0123456789abcdef";
        const char code[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        put(std::string_view(code, sizeof code));
    }
    }
}

void JsonWriter::open(char bracket) {
    separate();
    put(bracket);
    more_ = false;
}

void JsonWriter::close(char bracket) {
    put(bracket);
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
    put(':');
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
    put(value ? std::string_view("true") : std::string_view("false"));
    wrote_value();
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    put("null");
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
    if (!sink_ || size_ == 0) return;
    sink_(text());
    size_ = 0;
}

void JsonWriter::tree(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        put('{');
        bool first = true;
        for (const auto& [name, item] : value.get_ref<const Json::object_t&>()) {
            if (!first) put(',');
            first = false;
            escaped(name);
            put(':');
            tree(item);
            if (sink_ && size_ >= piece_bytes) flush();
        }
        put('}');
        return;
    }
    case Json::value_t::array: {
        put('[');
        bool first = true;
        for (const auto& item : value.get_ref<const Json::array_t&>()) {
            if (!first) put(',');
            first = false;
            tree(item);
            if (sink_ && size_ >= piece_bytes) flush();
        }
        put(']');
        return;
    }
    case Json::value_t::string: escaped(value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: put(value.get<bool>() ? std::string_view("true") : std::string_view("false")); return;
    case Json::value_t::null: put("null"); return;
    case Json::value_t::number_integer: integer(value.get<Json::number_integer_t>()); return;
    case Json::value_t::number_unsigned: integer(value.get<Json::number_unsigned_t>()); return;
    default:
        // Floats (and values no document holds) keep the dump's own formatting.
        put(value.dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
}

void JsonWriter::escaped(std::string_view text) {
    const std::size_t start = size_;
    room(text.size() + 2);
    put('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p;
    auto put_run = [&] { put(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run))); };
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
                put_run();
                escape(*p);
                run = ++p;
            } else if (const std::size_t length = sequence_length(p, end)) {
                p += length;
            } else {
                // What replaces a faulty sequence, and where the next one starts, is the dump's to say.
                size_ = start;
                replaced_ = true;
                put(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
                return;
            }
        }
    }
    put_run();
    put('"');
}

}  // namespace morvane::schema
