/*
 * Builds the wording of reading errors. The `found` overloads describe the offending value from a
 * raw YAML node, a YAML value or a JSON value, in words fit for the `found` argument of
 * `invalid_type` and `invalid_value`. The overloads share the helpers for numbers and quoted text,
 * so a number or string reads the same whichever form it came from.
 */
#include "morvane/schema/detail/messages.hpp"
#include "morvane/schema/detail/readers.hpp"

#include <cmath>

#include <fmt/format.h>

#include "morvane/schema/detail/yaml_raw.hpp"
#include "morvane/schema/yaml.hpp"

namespace morvane::schema::detail {

// The wording depends on the count: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
std::string key_list(std::span<const std::string_view> keys) {
    if (keys.size() == 1) return fmt::format("`{}`", keys[0]);
    if (keys.size() == 2) return fmt::format("`{}` or `{}`", keys[0], keys[1]);
    std::string out = "one of ";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", keys[i]);
    }
    return out;
}

// `expected_keys` is finished text, such as `key_list` returns, and is inserted without further
// quoting.
std::string unknown_field(std::string_view key, std::string_view expected_keys) {
    if (expected_keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
    return fmt::format("unknown field `{}`, expected {}", key, expected_keys);
}

std::string unknown_variant(std::string_view name, std::string_view expected_variants) {
    if (expected_variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
    return fmt::format("unknown variant `{}`, expected {}", name, expected_variants);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string escaped(std::string_view text) {
    std::string out = "\"";
    // Read as unsigned so that bytes from 0x80 up do not compare below 0x20. They are copied
    // unchanged, which keeps UTF-8 text readable.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string float_text(double d) {
    // Settled before the general case, which would otherwise append ".0" to these words too.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", d);
    // A whole double prints without a point, so 1.0 comes out as "1" and gets ".0" back to tell it
    // from an integer. Text with an exponent, such as 1e+30, is left alone.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string found_integer(std::string_view digits) { return fmt::format("integer `{}`", digits); }
std::string found_unsigned(std::uint64_t n) { return fmt::format("integer `{}`", n); }
std::string found_signed(std::int64_t n) { return fmt::format("integer `{}`", n); }
std::string found_float(double d) { return fmt::format("floating point `{}`", float_text(d)); }

namespace {

std::string found_plain(const PlainScalar& p, std::string_view text) {
    switch (p.type) {
        case PlainType::Null: return "unit value";
        case PlainType::Bool: return fmt::format("boolean `{}`", p.boolean);
        // The sign is held apart from the magnitude, so the minus is written here: magnitude 5
        // with `negative` set reads as integer `-5`.
        case PlainType::Int: return p.negative ? fmt::format("integer `-{}`", p.magnitude) : found_unsigned(p.magnitude);
        case PlainType::Float: return found_float(p.number);
        case PlainType::String: break;
    }
    return "string " + escaped(text);
}

}  // namespace

std::string found(const RawNode& node) {
    switch (node.kind) {
        case RawKind::Sequence: return "sequence";
        case RawKind::Mapping: return "map";
        // An alias is described by what it points to, and one without a target reads as null does.
        case RawKind::Alias: return node.target ? found(*node.target) : "unit value";
        case RawKind::Scalar: break;
    }
    // Quoting decides the type: a quoted "12" is a string, while a plain 12 goes on to be resolved
    // as an integer.
    if (node.style != ScalarStyle::Plain) return "string " + escaped(node.text);
    // The core str tag does the same for a plain scalar, so this test must come before the text is
    // resolved.
    if (node.tag == std::string(core_tag_prefix) + "str") return "string " + escaped(node.text);
    return found_plain(resolve_plain(node.text), node.text);
}

std::string found(const YamlValue& value) {
    switch (value.kind()) {
        case YamlValue::Kind::Null: return "unit value";
        case YamlValue::Kind::Bool: return fmt::format("boolean `{}`", value.as_bool());
        case YamlValue::Kind::Number:
            switch (value.number_type()) {
                case YamlValue::NumberType::PosInt: return found_unsigned(value.as_pos_int());
                case YamlValue::NumberType::NegInt: return found_signed(value.as_neg_int());
                case YamlValue::NumberType::Float: return found_float(value.as_double());
            }
            break;
        case YamlValue::Kind::String: return "string " + escaped(value.as_string());
        case YamlValue::Kind::Sequence: return "sequence";
        case YamlValue::Kind::Mapping: return "map";
        // The tag decides the word, and the value under it is not looked at.
        case YamlValue::Kind::Tagged: return "enum";
    }
    return "unit value";
}

std::string found(const nlohmann::ordered_json& value) {
    using T = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        // JSON's null is named "null", where the YAML overloads say "unit value".
        case T::null: return "null";
        case T::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case T::number_integer: return found_signed(value.get<std::int64_t>());
        case T::number_unsigned: return found_unsigned(value.get<std::uint64_t>());
        case T::number_float: return found_float(value.get<double>());
        case T::string: return "string " + escaped(value.get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
        case T::discarded: break;
    }
    return "null";
}

}  // namespace morvane::schema::detail

namespace morvane::schema::detail {

// Joins the steps from the root to the current place: key servers, index 2, key name gives
// "servers[2].name". An empty path gives empty text.
std::string TextReader::path_text() const {
    std::string out;
    for (const auto& s : path_) {
        if (s.is_index) {
            out += fmt::format("[{}]", s.index);
        } else {
            // The dot goes only between steps, so a path does not start with one. A key after an
            // index still gets it, as in "[0].name".
            if (!out.empty()) out += '.';
            out += s.key;
        }
    }
    return out;
}

}  // namespace morvane::schema::detail
