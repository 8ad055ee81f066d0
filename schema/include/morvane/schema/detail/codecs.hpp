/*
 * Converts single values between C++ types and three input forms: parsed YAML text nodes, the YAML
 * value tree and JSON. Each codec offers one `read` per form, chosen by the reader's type, and
 * `to_tree` and `to_json` for writing. Container and optional codecs call the codec of their
 * element type, so a nested type works as soon as its innermost type has a codec. A `read` returns
 * false after reporting through the reader, and callers pass that straight up; the output may then
 * be partly filled and must not be used. The forms differ on purpose in what they accept, so a
 * change to one overload should be weighed against the other two.
 */
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "morvane/schema/boxed.hpp"
#include "morvane/schema/detail/readers.hpp"

// How each kind of value reads in the three forms and writes to the tree and JSON forms.
// The YAML text writer emits the tree, so it needs no codec of its own.
namespace morvane::schema::detail {

// Declared without a body, so a field of a type that has no codec fails to compile instead of
// being read in some general way.
template <class V>
struct Codec;

template <>
struct Codec<std::string> {
    static bool read(TextReader& r, const RawNode* node, std::string& out) {
        const RawNode* n = r.deref(node);
        // Any scalar will do, whatever its style, and its text is taken unresolved: `name: 12`
        // gives "12" and `name: true` gives "true". The tree form has already typed its values, so
        // there the number 12 is refused.
        if (n->kind != RawKind::Scalar) return r.fail(invalid_type(found(*n), "a string"), n->mark);
        out = n->text;
        return true;
    }
    static bool read(TreeReader& r, const YamlValue& value, std::string& out) {
        const YamlValue& v = untag(value);
        if (!v.is_string()) return r.fail(invalid_type(found(v), "a string"));
        out = v.as_string();
        return true;
    }
    static bool read(JsonReader& r, const Json& j, std::string& out) {
        if (!j.is_string()) return r.fail(invalid_type(found(j), "a string"));
        out = j.get_ref<const std::string&>();
        return true;
    }
    static YamlValue to_tree(const std::string& s) { return YamlValue::string(s); }
    static Json to_json(const std::string& s) { return s; }
};

template <>
struct Codec<bool> {
    static bool read(TextReader& r, const RawNode* node, bool& out) {
        const RawNode* n = r.deref(node);
        // Only a plain scalar can be a boolean; a quoted "true" is a string and falls through to
        // the type error.
        if (n->kind == RawKind::Scalar && n->style == ScalarStyle::Plain) {
            auto p = resolve_plain(n->text);
            if (p.type == PlainType::Bool) {
                out = p.boolean;
                return true;
            }
        }
        return r.fail(invalid_type(found(*n), "a boolean"), n->mark);
    }
    static bool read(TreeReader& r, const YamlValue& value, bool& out) {
        const YamlValue& v = untag(value);
        if (v.kind() != YamlValue::Kind::Bool) return r.fail(invalid_type(found(v), "a boolean"));
        out = v.as_bool();
        return true;
    }
    static bool read(JsonReader& r, const Json& j, bool& out) {
        if (!j.is_boolean()) return r.fail(invalid_type(found(j), "a boolean"));
        out = j.get<bool>();
        return true;
    }
    static YamlValue to_tree(bool b) { return YamlValue::boolean(b); }
    static Json to_json(bool b) { return b; }
};

// bool has its own codec above and must not be read as a number; char gets no integer codec.
template <class I>
concept Integer = std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>;

template <Integer I>
std::string integer_name() {
    // Builds the type name used in messages from signedness and width: std::uint32_t gives "u32",
    // std::int64_t gives "i64".
    return fmt::format("{}{}", std::is_signed_v<I> ? 'i' : 'u', sizeof(I) * 8);
}

// Range checks shared by the forms: a magnitude with its sign against the width.
template <Integer I>
bool fits(bool negative, std::uint64_t magnitude) {
    if (!negative) return magnitude <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    // An unsigned type takes a negative sign only on zero. A signed one reaches one further below
    // zero than above: for 8 bits the largest value is 127, yet magnitude 128 is accepted, giving
    // -128.
    if constexpr (std::is_unsigned_v<I>) return magnitude == 0;
    else return magnitude <= static_cast<std::uint64_t>(std::numeric_limits<I>::max()) + 1;
}
template <Integer I>
I from_magnitude(bool negative, std::uint64_t magnitude) {
    // Call only after `fits` has passed, because the cast drops high bits silently. The negation
    // is done unsigned, where it wraps: for 8 bits, magnitude 128 becomes 2^64 - 128, which
    // narrows to -128. Negating a signed 128 of that width would not be possible.
    return negative ? static_cast<I>(0 - magnitude) : static_cast<I>(magnitude);
}
inline std::string signed_text(bool negative, std::uint64_t magnitude) {
    return negative ? fmt::format("-{}", magnitude) : fmt::format("{}", magnitude);
}

template <Integer I>
struct Codec<I> {
    static bool read(TextReader& r, const RawNode* node, I& out) {
        const RawNode* n = r.deref(node);
        // A quoted number is a string here and is refused, as is a plain scalar that resolves to a
        // float.
        if (n->kind == RawKind::Scalar && n->style == ScalarStyle::Plain) {
            auto p = resolve_plain(n->text);
            if (p.type == PlainType::Int) {
                // A negative number for an unsigned field is a number of the wrong kind here,
                // as opposed to the tree and JSON forms, where it is out of range.
                if constexpr (std::is_unsigned_v<I>) {
                    if (p.negative)
                        return r.fail(invalid_type(found_integer(signed_text(true, p.magnitude)), integer_name<I>()), n->mark);
                }
                if (!fits<I>(p.negative, p.magnitude))
                    return r.fail(invalid_value(found_integer(signed_text(p.negative, p.magnitude)), integer_name<I>()),
                                  n->mark);
                out = from_magnitude<I>(p.negative, p.magnitude);
                return true;
            }
        }
        return r.fail(invalid_type(found(*n), integer_name<I>()), n->mark);
    }
    static bool read(TreeReader& r, const YamlValue& value, I& out) {
        const YamlValue& v = untag(value);
        // A number stored as a float is refused even when its value is whole; nothing is rounded
        // to fit an integer field.
        if (v.kind() == YamlValue::Kind::Number && v.number_type() != YamlValue::NumberType::Float) {
            const bool negative = v.number_type() == YamlValue::NumberType::NegInt;
            // Converting to unsigned before negating gives the magnitude of every negative value:
            // -5 becomes 2^64 - 5, and 0 minus that is 5. Negating the signed value would overflow
            // for the smallest 64-bit integer.
            const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(v.as_neg_int()) : v.as_pos_int();
            if (!fits<I>(negative, magnitude))
                return r.fail(invalid_value(found_integer(signed_text(negative, magnitude)), integer_name<I>()));
            out = from_magnitude<I>(negative, magnitude);
            return true;
        }
        return r.fail(invalid_type(found(v), integer_name<I>()));
    }
    static bool read(JsonReader& r, const Json& j, I& out) {
        using T = Json::value_t;
        if (j.type() == T::number_unsigned || j.type() == T::number_integer) {
            // The signed JSON type can also hold a value that is not negative, for instance one
            // built in code from an int, so the value decides and not the type alone.
            const bool negative = j.type() == T::number_integer && j.get<std::int64_t>() < 0;
            const std::uint64_t magnitude =
                negative ? 0 - static_cast<std::uint64_t>(j.get<std::int64_t>()) : j.get<std::uint64_t>();
            if (!fits<I>(negative, magnitude))
                return r.fail(invalid_value(found_integer(signed_text(negative, magnitude)), integer_name<I>()));
            out = from_magnitude<I>(negative, magnitude);
            return true;
        }
        return r.fail(invalid_type(found(j), integer_name<I>()));
    }
    static YamlValue to_tree(I n) {
        if constexpr (std::is_signed_v<I>) {
            // Only values below zero are stored as negative integers. A signed 5 and an unsigned 5
            // thus give the same tree value.
            if (n < 0) return YamlValue::neg_int(n);
        }
        return YamlValue::pos_int(static_cast<std::uint64_t>(n));
    }
    static Json to_json(I n) { return n; }
};

template <>
struct Codec<double> {
    static bool read(TextReader& r, const RawNode* node, double& out) {
        const RawNode* n = r.deref(node);
        if (n->kind == RawKind::Scalar && n->style == ScalarStyle::Plain) {
            auto p = resolve_plain(n->text);
            if (p.type == PlainType::Float) {
                out = p.number;
                return true;
            }
            // An integer is accepted for a floating field, so `x: 3` reads as 3.0. The sign is
            // applied after the conversion because the magnitude is unsigned; magnitudes above
            // 2^53 may be rounded.
            if (p.type == PlainType::Int) {
                out = p.negative ? -static_cast<double>(p.magnitude) : static_cast<double>(p.magnitude);
                return true;
            }
        }
        return r.fail(invalid_type(found(*n), "f64"), n->mark);
    }
    static bool read(TreeReader& r, const YamlValue& value, double& out) {
        const YamlValue& v = untag(value);
        if (v.kind() != YamlValue::Kind::Number) return r.fail(invalid_type(found(v), "f64"));
        out = v.as_double();
        return true;
    }
    static bool read(JsonReader& r, const Json& j, double& out) {
        if (!j.is_number()) return r.fail(invalid_type(found(j), "f64"));
        out = j.get<double>();
        return true;
    }
    static YamlValue to_tree(double d) { return YamlValue::floating(d); }
    static Json to_json(double d) { return d; }
};

// Absent or null reads as none; none is left out by the record writer.
template <class O, class V = typename O::value_type>
struct OptionalCodec {
    static bool read(TextReader& r, const RawNode* node, O& out) {
        const RawNode* n = r.deref(node);
        // Tested before the value's own codec runs, since the string codec would take a plain
        // `null` as the text "null".
        if (is_plain_null(*n)) {
            out.reset();
            return true;
        }
        // A null tag promises a null, so any other text under it is an error and is not handed on
        // to the value's codec.
        if (is_null_tagged(*n)) {
            if (!is_null_text(n->text)) return r.fail(invalid_value(found(*n), "null"), n->mark);
            out.reset();
            return true;
        }
        // The value is created first and then read in place, so after a failure `out` holds a
        // value that is incomplete.
        return Codec<V>::read(r, n, out.emplace());
    }
    static bool read(TreeReader& r, const YamlValue& v, O& out) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return Codec<V>::read(r, v, out.emplace());
    }
    static bool read(JsonReader& r, const Json& j, O& out) {
        if (j.is_null()) {
            out.reset();
            return true;
        }
        return Codec<V>::read(r, j, out.emplace());
    }
    // None becomes an explicit null here; leaving the key out is up to the record writer. Inside a
    // list the null stays, which keeps the positions of the other items.
    static YamlValue to_tree(const O& v) { return v ? Codec<V>::to_tree(*v) : YamlValue::null(); }
    static Json to_json(const O& v) { return v ? Codec<V>::to_json(*v) : Json(); }
};

template <class V>
struct Codec<std::optional<V>> : OptionalCodec<std::optional<V>> {};
// Boxed can share the optional codec because it offers the same operations: `value_type`, `reset`,
// `emplace`, the test for a value and dereferencing.
template <class V>
struct Codec<Boxed<V>> : OptionalCodec<Boxed<V>> {};

template <class V>
struct Codec<std::vector<V>> {
    static bool read(TextReader& r, const RawNode* node, std::vector<V>& out) {
        const RawNode* n = r.deref(node);
        out.clear();
        // A key with nothing after it, as in `nodes:`, reads as an empty list. With a tag on it,
        // it has to be a real sequence.
        if (is_empty_value(*n) && n->tag.empty()) return true;
        if (n->kind != RawKind::Sequence) return r.fail(invalid_type(found(*n), "a sequence"), n->mark);
        // Sized up front so that each element is read in place, which needs an element type that
        // can be default constructed.
        out.resize(n->items.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The index is on the reader's path while its element is read. A failure returns
            // without the pop, leaving the path at the element that failed.
            r.push(i);
            if (!Codec<V>::read(r, n->items[i], out[i])) return false;
            r.pop();
        }
        return true;
    }
    static bool read(TreeReader& r, const YamlValue& value, std::vector<V>& out) {
        const YamlValue& v = untag(value);
        out.clear();
        if (v.is_null()) return true;
        if (!v.is_sequence()) return r.fail(invalid_type(found(v), "a sequence"));
        out.resize(v.items().size());
        for (std::size_t i = 0; i < out.size(); ++i)
            if (!Codec<V>::read(r, v.items()[i], out[i])) return false;
        return true;
    }
    static bool read(JsonReader& r, const Json& j, std::vector<V>& out) {
        // Lives until the method returns, so the elements read below count as nested within this
        // level. The depth is checked before anything else, which stops deep input from recursing
        // further.
        JsonLevel level(r, j);
        if (level.too_deep()) return r.fail("recursion limit exceeded");
        out.clear();
        // Unlike the two YAML forms, null is not an empty list here; it is refused.
        if (!j.is_array()) return r.fail(invalid_type(found(j), "a sequence"));
        out.resize(j.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            if (!Codec<V>::read(r, j[i], out[i])) return false;
        return true;
    }
    static YamlValue to_tree(const std::vector<V>& list) {
        std::vector<YamlValue> items;
        items.reserve(list.size());
        for (const auto& item : list) items.push_back(Codec<V>::to_tree(item));
        return YamlValue::sequence(std::move(items));
    }
    static Json to_json(const std::vector<V>& list) {
        Json out = Json::array();
        for (const auto& item : list) out.push_back(Codec<V>::to_json(item));
        return out;
    }
};

// A map from text, kept in key byte order; a key given twice keeps the later value.
template <class V>
struct Codec<std::map<std::string, V>> {
    using Map = std::map<std::string, V>;
    static bool read(TextReader& r, const RawNode* node, Map& out) {
        const RawNode* n = r.deref(node);
        out.clear();
        if (is_empty_value(*n) && n->tag.empty()) return true;
        if (n->kind != RawKind::Mapping) return r.fail(invalid_type(found(*n), "a map"), n->mark);
        for (auto [key_node, value_node] : n->entries) {
            const RawNode* k = r.deref(key_node);
            // The key may be any scalar and is taken as text, so a plain `8080` becomes the key
            // "8080". The tree form insists on a string key.
            if (k->kind != RawKind::Scalar) return r.fail(invalid_type(found(*k), "a string"), k->mark);
            // A fresh value for each entry, so a repeated key replaces the earlier value whole and
            // never merges with it.
            V value{};
            r.push(k->text);
            if (!Codec<V>::read(r, value_node, value)) return false;
            r.pop();
            // With a plain insert the first of two equal keys would win: `a: 1` followed by `a: 2`
            // must end as 2.
            out.insert_or_assign(k->text, std::move(value));
        }
        return true;
    }
    static bool read(TreeReader& r, const YamlValue& value, Map& out) {
        const YamlValue& v = untag(value);
        out.clear();
        if (v.is_null()) return true;
        if (!v.is_mapping()) return r.fail(invalid_type(found(v), "a map"));
        for (const auto& e : v.entries()) {
            const YamlValue& k = untag(e.key);
            if (!k.is_string()) return r.fail(invalid_type(found(k), "a string"));
            V item{};
            if (!Codec<V>::read(r, e.value, item)) return false;
            out.insert_or_assign(k.as_string(), std::move(item));
        }
        return true;
    }
    static bool read(JsonReader& r, const Json& j, Map& out) {
        // Maps count towards the same nesting limit as lists, and the guard has to outlive the
        // loop in the same way.
        JsonLevel level(r, j);
        if (level.too_deep()) return r.fail("recursion limit exceeded");
        out.clear();
        // As with lists, a JSON null is refused where the YAML forms read an empty map.
        if (!j.is_object()) return r.fail(invalid_type(found(j), "a map"));
        for (auto it = j.begin(); it != j.end(); ++it) {
            V item{};
            if (!Codec<V>::read(r, it.value(), item)) return false;
            out.insert_or_assign(it.key(), std::move(item));
        }
        return true;
    }
    static YamlValue to_tree(const Map& map) {
        std::vector<YamlEntry> entries;
        entries.reserve(map.size());
        for (const auto& [k, v] : map) entries.push_back({YamlValue::string(k), Codec<V>::to_tree(v)});
        return YamlValue::mapping(std::move(entries));
    }
    // The keys are unique already: appended to the members, without the ordered object's
    // search for each key, which made a wide map quadratic.
    static Json to_json(const Map& map) {
        Json out = Json::object();
        // Refers to the container inside `out`, so what is appended is already part of the result.
        // It is bound as the underlying container because the ordered object's own insertion is
        // what searches for the key.
        Json::object_t::Container& members = out.get_ref<Json::object_t&>();
        members.reserve(map.size());
        for (const auto& [k, v] : map) members.emplace_back(k, Codec<V>::to_json(v));
        return out;
    }
};

}  // namespace morvane::schema::detail
