/*
 * Turns one declaration of a struct's members, or of an enumeration's texts, into readers from
 * YAML text, YAML trees and JSON and into the matching writers. The `fields_of` and `enum_of`
 * specializations hold the declarations, and the two concepts test for them to pick the `Codec`.
 * The `read_` functions at the end pair a fresh reader with a fresh value and turn the reader's
 * message into an `Error`; the `write_` functions need no reader. A record reader sets defaults
 * first, then matches keys to fields by index, and last looks for required fields that never came.
 */
#pragma once

// Declaring a record or an enumeration once gives it every reader and writer:
//
//   template <> inline constexpr auto fields_of<Environment> = record("Environment",
//       field("name", &Environment::name),                                   // required
//       field("variables", &Environment::variables, with_default, omit_when_default));
//
// A member of type std::optional<...> or Boxed<...> is optional: absent or null reads as none, and none
// is left out when writing. Any other member is required unless it has a default.
//
// A record's codec is a heavy instantiation. The schema's own records declare theirs
// `extern template struct detail::RecordCodec<T>;` after their fields and are compiled once, in
// src/record_codecs_*.cpp; every other unit only calls them.

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "morvane/schema/detail/codecs.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"
#include "morvane/schema/yaml.hpp"

namespace morvane::schema {

// The type of an undeclared `fields_of` or `enum_of`, which the concepts below test for. A
// specialization has to be visible before the first use for its type, or that use sees the type as
// undeclared.
struct NoDeclaration {};
template <class T>
inline constexpr NoDeclaration fields_of{};
template <class E>
inline constexpr NoDeclaration enum_of{};

template <class T>
concept Record = !std::is_same_v<std::remove_cvref_t<decltype(fields_of<T>)>, NoDeclaration>;
template <class E>
concept Enumeration = std::is_enum_v<E> && !std::is_same_v<std::remove_cvref_t<decltype(enum_of<E>)>, NoDeclaration>;

// Defaults: the value-initialised member (empty text, list or map; false; 0), or a constant.
struct ValueInitDefault {
    template <class M>
    M make() const { return M{}; }
};
inline constexpr ValueInitDefault with_default{};

template <class V>
struct ConstantDefault {
    V value;
    // The explicit conversion lets the constant's type differ from the member's, as a literal's
    // often does.
    template <class M>
    M make() const { return M(value); }
};
template <class V>
constexpr ConstantDefault<V> defaults_to(V value) { return {value}; }

struct NoDefault {};
struct OmitWhenDefault {};
inline constexpr OmitWhenDefault omit_when_default{};

namespace detail {
// Matches the exact member type, so a wrapper other than these two counts as a plain, required
// member.
template <class M>
inline constexpr bool is_optional = false;
template <class V>
inline constexpr bool is_optional<std::optional<V>> = true;
template <class V>
inline constexpr bool is_optional<Boxed<V>> = true;
}  // namespace detail

// One member of a record: its key, where it lives and what stands in when the key is absent. The
// default and the omission rule are part of the type, so `if constexpr` settles them and a member
// without a default never needs a `make`.
template <class T, class M, class D, bool Omit>
struct Field {
    using Record = T;
    using Member = M;
    static constexpr bool optional = detail::is_optional<M>;
    static constexpr bool has_default = !std::is_same_v<D, NoDefault>;
    static constexpr bool required = !optional && !has_default;
    static_assert(!(optional && has_default), "an optional member needs no default");
    static_assert(!Omit || has_default, "only a member with a default can be left out for holding it");

    std::string_view key;
    M T::*member;
    D fallback;

    // Leaves a member without a default as it is, optionals included. An absent optional therefore
    // reads as none only if the record was fresh, which is why the `read_` functions start from `T
    // out{}`.
    void set_default(T& record) const {
        if constexpr (has_default) record.*member = fallback.template make<M>();
    }
    // An optional is judged by presence alone, so a `retry` of 0 is written. A member with a
    // default but without `omit_when_default` is written even while it holds that default. The
    // comparison needs `==` on the member's type.
    bool omitted(const T& record) const {
        if constexpr (optional) return !(record.*member).has_value();
        else if constexpr (Omit) return record.*member == fallback.template make<M>();
        else return false;
    }
};

template <class T, class M>
constexpr Field<T, M, NoDefault, false> field(std::string_view key, M T::*member) {
    return {key, member, {}};
}
template <class T, class M, class D>
constexpr Field<T, M, D, false> field(std::string_view key, M T::*member, D fallback) {
    return {key, member, fallback};
}
template <class T, class M, class D>
constexpr Field<T, M, D, true> field(std::string_view key, M T::*member, D fallback, OmitWhenDefault) {
    return {key, member, fallback};
}

// The fields keep their declaration order in the tuple. A field's position there is the index
// shared by `keys`, `visit`, `index_of` and the `Seen` bits, so all of them must follow the same
// order.
template <class T, class... F>
struct RecordDecl {
    static constexpr std::size_t size = sizeof...(F);
    std::string_view name;
    std::tuple<F...> fields;
    // Argument records the page sends may carry keys of a newer page; those are skipped.
    bool skips_unknown = false;

    // Returns a changed copy, so it can be chained onto `record(...)` inside a constexpr
    // declaration.
    constexpr RecordDecl skipping_unknown() const {
        RecordDecl copy = *this;
        copy.skips_unknown = true;
        return copy;
    }

    constexpr std::array<std::string_view, size> keys() const {
        return std::apply([](const auto&... f) { return std::array<std::string_view, size>{f.key...}; }, fields);
    }
    // Calls fn with the field at a run-time index.
    template <class Fn>
    bool visit(std::size_t index, Fn&& fn) const {
        // Gives back what fn returned, or false without calling it when the index is past the last
        // field.
        return visit_at(index, fn, std::index_sequence_for<F...>{});
    }
    // Visits the fields in order and ignores what fn returns, so a caller that wants to stop early
    // has to keep its own flag.
    template <class Fn>
    void each(Fn&& fn) const {
        std::apply([&](const auto&... f) { (fn(f), ...); }, fields);
    }

private:
    template <class Fn, std::size_t... I>
    bool visit_at(std::size_t index, Fn& fn, std::index_sequence<I...>) const {
        // The fold ends at the first match because the comma expression yields true there, even
        // when fn failed; `ok` carries fn's own result out. With index 2 of four fields, positions
        // 0 and 1 give false, 2 calls fn, and 3 is not tested.
        bool ok = false;
        ((index == I ? (ok = fn(std::get<I>(fields)), true) : false) || ...);
        return ok;
    }
};

// The first field is a separate parameter because the record type is taken from it, so a record
// needs at least one field.
template <class F0, class... F>
constexpr RecordDecl<typename F0::Record, F0, F...> record(std::string_view name, F0 first, F... rest) {
    static_assert((std::is_same_v<typename F0::Record, typename F::Record> && ...), "fields of one record");
    return {name, {first, rest...}};
}

template <class E, std::size_t N>
struct EnumDecl {
    std::string_view name;
    std::array<std::pair<E, std::string_view>, N> variants;

    // A value missing from the declaration gives an empty text, which the writers would then write
    // as it is.
    constexpr std::string_view text(E value) const {
        for (const auto& [v, t] : variants)
            if (v == value) return t;
        return {};
    }
    // The match is exact, letter case included.
    constexpr std::optional<E> parse(std::string_view text) const {
        for (const auto& [v, t] : variants)
            if (t == text) return v;
        return std::nullopt;
    }
    std::string variant_list() const {
        std::array<std::string_view, N> names{};
        for (std::size_t i = 0; i < N; ++i) names[i] = variants[i].second;
        return detail::key_list(names);
    }
};

// Taking the list as an array reference lets its length be deduced, while the enumeration type has
// to be spelled out by the caller, since nested braces cannot supply it.
template <class E, std::size_t N>
constexpr EnumDecl<E, N> enumeration(std::string_view name, const std::pair<E, std::string_view> (&variants)[N]) {
    EnumDecl<E, N> decl{name, {}};
    for (std::size_t i = 0; i < N; ++i) decl.variants[i] = variants[i];
    return decl;
}

// The text of an enumeration value in documents and JSON.
template <Enumeration E>
constexpr std::string_view to_text(E value) {
    return enum_of<E>.text(value);
}

namespace detail {

// A record's codec, a class of its own: GCC 12 loses member definitions written outside a
// constrained partial specialization, and these must be written outside to be compiled once.
template <class T>
struct RecordCodec {
    static constexpr const auto& decl = fields_of<T>;
    static constexpr std::size_t size = std::remove_cvref_t<decltype(decl)>::size;
    using Seen = std::bitset<size>;

    static std::string expected() { return fmt::format("struct {}", decl.name); }
    static std::string keys() {
        static constexpr auto k = decl.keys();
        return key_list(k);
    }
    // Gives the position that `visit` and the `Seen` bits use.
    static std::optional<std::size_t> index_of(std::string_view key) {
        static constexpr auto k = decl.keys();
        for (std::size_t i = 0; i < size; ++i)
            if (k[i] == key) return i;
        return std::nullopt;
    }
    static void set_defaults(T& out) {
        decl.each([&](const auto& f) { f.set_default(out); });
    }
    // Reports the earliest required field in declaration order, whatever order the input had.
    // `each` cannot stop, so the `!missing` test keeps later fields from replacing the first. A
    // key counts as seen whatever its value; whether null is acceptable is up to the member's
    // codec.
    static std::optional<std::string_view> first_missing(const Seen& seen) {
        std::optional<std::string_view> missing;
        std::size_t i = 0;
        decl.each([&](const auto& f) {
            if (f.required && !seen[i] && !missing) missing = f.key;
            ++i;
        });
        return missing;
    }
    static std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

    static bool read(TextReader& r, const RawNode* node, T& out);
    static bool read(TreeReader& r, const YamlValue& value, T& out);
    static bool read(JsonReader& r, const Json& j, T& out);
    // Element i holds the value of the i-th key; trailing keys may be left out unless required.
    static bool read_positional(JsonReader& r, const Json& j, T& out);
    static YamlValue to_tree(const T& record);
    static Json to_json(const T& record);
};

template <class T>
bool RecordCodec<T>::read(TextReader& r, const RawNode* node, T& out) {
    const RawNode* n = r.deref(node);
    set_defaults(out);
    Seen seen;
    // An empty scalar goes on as a record without keys, so it succeeds with the defaults unless
    // some field is required.
    if (n->kind == RawKind::Scalar && !is_empty_value(*n)) return r.fail(invalid_type(found(*n), expected()), n->mark);
    if (n->kind == RawKind::Sequence) return r.fail(invalid_type("sequence", expected()), n->mark);
    for (const auto& entry : n->entries) {
        // Not a structured binding: clang (the fuzzing build) cannot capture one in a lambda.
        const RawNode* key_node = entry.first;
        const RawNode* value_node = entry.second;
        const RawNode* k = r.deref(key_node);
        if (k->kind != RawKind::Scalar) return r.fail(invalid_type(found(*k), "field identifier"), k->mark);
        auto index = index_of(k->text);
        if (!index) {
            // The value of a skipped key is not read, so nothing in it can fail the record.
            if (decl.skips_unknown) continue;
            return r.fail(unknown_field(k->text, keys()), k->mark);
        }
        // A repeat is refused rather than letting the last value win, and the position reported is
        // that of the whole record.
        if (seen[*index]) return r.fail(fmt::format("duplicate field `{}`", k->text), n->mark);
        seen[*index] = true;
        bool ok = decl.visit(*index, [&](const auto& f) {
            // The key is popped only after success, so that a failing member leaves it on the path
            // and the message can name the way to the fault.
            r.push(f.key);
            if (!Codec<typename std::remove_cvref_t<decltype(f)>::Member>::read(r, value_node, out.*f.member)) return false;
            r.pop();
            return true;
        });
        if (!ok) return false;
    }
    // By now every member's key has been popped, so the path names the record that lacks the
    // field.
    if (auto missing = first_missing(seen)) return r.fail(missing_field(*missing), n->mark);
    return true;
}

template <class T>
bool RecordCodec<T>::read(TreeReader& r, const YamlValue& value, T& out) {
    const YamlValue& v = untag(value);
    set_defaults(out);
    Seen seen;
    // Null is read as a record without keys, as an empty scalar is in the text reader.
    if (!v.is_null() && !v.is_mapping()) return r.fail(invalid_type(found(v), expected()));
    for (const auto& entry : v.entries()) {
        const YamlValue& k = untag(entry.key);
        if (!k.is_string()) return r.fail(invalid_type(found(k), "field identifier"));
        auto index = index_of(k.as_string());
        if (!index) {
            if (decl.skips_unknown) continue;
            return r.fail(unknown_field(k.as_string(), keys()));
        }
        if (seen[*index]) return r.fail(fmt::format("duplicate field `{}`", k.as_string()));
        seen[*index] = true;
        bool ok = decl.visit(*index, [&](const auto& f) {
            return Codec<typename std::remove_cvref_t<decltype(f)>::Member>::read(r, entry.value, out.*f.member);
        });
        if (!ok) return false;
    }
    if (auto missing = first_missing(seen)) return r.fail(missing_field(*missing));
    return true;
}

template <class T>
bool RecordCodec<T>::read(JsonReader& r, const Json& j, T& out) {
    // Stays alive through the reads of the members, and is tested before any of them so that deep
    // nesting ends in an error instead of further recursion.
    JsonLevel level(r, j);
    if (level.too_deep()) return r.fail("recursion limit exceeded");
    set_defaults(out);
    if (j.is_array()) return read_positional(r, j, out);
    // Null is refused here, unlike in the two YAML readers.
    if (!j.is_object()) return r.fail(invalid_type(found(j), expected()));
    Seen seen;
    for (auto it = j.begin(); it != j.end(); ++it) {
        auto index = index_of(it.key());
        if (!index) {
            if (decl.skips_unknown) continue;
            return r.fail(unknown_field(it.key(), keys()));
        }
        // No test for repeats is needed, as a Json object holds each key once.
        seen[*index] = true;
        bool ok = decl.visit(*index, [&](const auto& f) {
            return Codec<typename std::remove_cvref_t<decltype(f)>::Member>::read(r, it.value(), out.*f.member);
        });
        if (!ok) return false;
    }
    if (auto missing = first_missing(seen)) return r.fail(missing_field(*missing));
    return true;
}

template <class T>
bool RecordCodec<T>::read_positional(JsonReader& r, const Json& j, T& out) {
    std::size_t i = 0;
    bool ok = true;
    // `each` runs to the end, so after a fault `ok` turns the remaining calls into no-ops and
    // keeps the first message. For `PortMapping`, `["a"]` fills `var`, then fails at `from` with
    // "invalid length 1, expected struct PortMapping with 2 elements".
    decl.each([&](const auto& f) {
        if (!ok) return;
        if (i < j.size()) {
            ok = Codec<typename std::remove_cvref_t<decltype(f)>::Member>::read(r, j[i], out.*f.member);
        } else if (f.required) {
            ok = r.fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, decl.name, size));
        }
        ++i;
    });
    if (!ok) return false;
    // Checked last, so a fault in a declared element is reported before surplus ones. Extra
    // elements fail even when the record skips unknown keys.
    if (j.size() > size) return r.fail(fmt::format("invalid length {}, expected fewer elements in array", j.size()));
    return true;
}

template <class T>
YamlValue RecordCodec<T>::to_tree(const T& record) {
    // Room for the fields written, not all declared: most of a request's are left out, and a
    // large collection's tree was mostly reserved, never filled, entries.
    std::size_t written = 0;
    decl.each([&](const auto& f) { written += !f.omitted(record); });
    std::vector<YamlEntry> entries;
    entries.reserve(written);
    // Uses the same omission test as the count above, so the reserved room is exactly filled. A
    // `NodePorts` whose only change is a retry of 0 counts one field and writes one entry.
    decl.each([&](const auto& f) {
        if (f.omitted(record)) return;
        using M = typename std::remove_cvref_t<decltype(f)>::Member;
        entries.push_back({YamlValue::string(std::string(f.key)), Codec<M>::to_tree(record.*f.member)});
    });
    return YamlValue::mapping(std::move(entries));
}

template <class T>
Json RecordCodec<T>::to_json(const T& record) {
    // Starting from an object makes a record with every field omitted come out as `{}` and not as
    // null.
    Json out = Json::object();
    decl.each([&](const auto& f) {
        if (f.omitted(record)) return;
        using M = typename std::remove_cvref_t<decltype(f)>::Member;
        out.emplace(std::string(f.key), Codec<M>::to_json(record.*f.member));
    });
    return out;
}

// Inherits the static functions, so that `Codec<T>` can be used everywhere while the `extern
// template` lines name `RecordCodec<T>`.
template <Record T>
struct Codec<T> : RecordCodec<T> {};

template <Enumeration E>
struct Codec<E> {
    static constexpr const auto& decl = enum_of<E>;

    // `mark` is the position that the text reader's `fail` takes; the other two readers pass none.
    // On failure `out` is untouched.
    template <class Reader, class... Mark>
    static bool lookup(Reader& r, std::string_view name, E& out, Mark... mark) {
        if (auto v = decl.parse(name)) {
            out = *v;
            return true;
        }
        return r.fail(unknown_variant(name, decl.variant_list()), mark...);
    }

    static bool read(TextReader& r, const RawNode* node, E& out) {
        const RawNode* n = r.deref(node);
        // The tagged spelling puts the variant in the tag, so `!buffered` with a null value reads
        // like the text `buffered`. The `substr` drops the exclamation mark.
        if (is_local_tag(n->tag)) {
            std::string_view name = std::string_view(n->tag).substr(1);
            if (n->kind != RawKind::Scalar) {
                // The name is looked up first, so an unknown variant is reported before the
                // content that does not belong there.
                if (!lookup(r, name, out, n->mark)) return false;
                return r.fail(invalid_type(found(*n), "unit"), n->mark);
            }
            // Only an unquoted null counts; a quoted one is a string and is refused.
            if (!is_null_text(n->text) || n->style != ScalarStyle::Plain)
                return r.fail(invalid_value("string " + escaped(n->text), "null"), n->mark);
            return lookup(r, name, out, n->mark);
        }
        if (n->kind != RawKind::Scalar) return r.fail(invalid_type(found(*n), "a YAML tag starting with '!'"), n->mark);
        // The style is not looked at, so quoted and plain texts name the same variant.
        return lookup(r, n->text, out, n->mark);
    }

    static bool read(TreeReader& r, const YamlValue& v, E& out) {
        if (v.is_string()) return lookup(r, v.as_string(), out);
        if (v.kind() == YamlValue::Kind::Tagged && is_local_tag(v.tag())) {
            if (!lookup(r, std::string_view(v.tag()).substr(1), out)) return false;
            if (!v.tagged_value().is_null()) return r.fail(invalid_type(found(v.tagged_value()), "unit"));
            return true;
        }
        return r.fail(invalid_type(found(v), "a Value::Tagged enum"));
    }

    // Accepts the bare text or an object with that text as its one key and null as its value:
    // `"stream"` and `{"stream": null}` read alike.
    static bool read(JsonReader& r, const Json& j, E& out) {
        if (j.is_string()) return lookup(r, j.get_ref<const std::string&>(), out);
        if (j.is_object()) {
            if (j.size() != 1) return r.fail(invalid_value("map", "map with a single key"));
            auto it = j.begin();
            if (!lookup(r, it.key(), out)) return false;
            if (!it.value().is_null()) return r.fail(invalid_type(found(it.value()), "unit"));
            return true;
        }
        return r.fail(invalid_type(found(j), "string or map"));
    }

    // Writes the bare text whichever spelling was read, so a tagged value does not keep its tag
    // through a save.
    static YamlValue to_tree(E value) { return YamlValue::string(std::string(decl.text(value))); }
    static Json to_json(E value) { return std::string(decl.text(value)); }
};

}  // namespace detail

// Reading. Each gives the whole value or the first fault's message; the YAML text form adds
// the key path and the position ("requests[2].method: ... at line 4 column 13").
template <class T>
Result<T> read_yaml_text(std::string_view text) {
    // Has to outlive the read, which works on pointers to its nodes.
    detail::RawDocument doc;
    if (auto parsed = detail::parse_raw(text, doc); !parsed) return parsed.error();
    static const detail::RawNode empty_document;  // an empty text reads as an empty value
    detail::TextReader reader;
    T out{};
    // A text without a root node takes the path of an empty record: defaults where all fields
    // allow it, otherwise a missing field error.
    if (!detail::Codec<T>::read(reader, doc.root ? doc.root : &empty_document, out)) return Error(reader.message());
    return out;
}

template <class T>
Result<T> read_yaml_tree(const YamlValue& value) {
    detail::TreeReader reader;
    T out{};
    // The reader is local and done with, so its message can be moved out.
    if (!detail::Codec<T>::read(reader, value, out)) return Error(std::move(reader.message));
    return out;
}

template <class T>
Result<T> read_json(const Json& value) {
    detail::JsonReader reader;
    T out{};
    if (!detail::Codec<T>::read(reader, value, out)) return Error(std::move(reader.message));
    return out;
}

// Keys come in declaration order, maps in key order. Only the YAML text can fail, where
// libyaml refuses a text.
template <class T>
YamlValue write_yaml_tree(const T& value) {
    return detail::Codec<T>::to_tree(value);
}

template <class T>
Result<std::string> write_yaml_text(const T& value) {
    // The tree is built first and cannot be refused; a failure can only come from emitting it.
    return emit_yaml(write_yaml_tree(value));
}

template <class T>
Json write_json(const T& value) {
    return detail::Codec<T>::to_json(value);
}

// Without spaces or line breaks; invalid UTF-8 in a text is replaced, never a failure.
template <class T>
std::string write_json_text(const T& value) {
    // An indent of -1 selects the compact form. The handler must be given, because the default one
    // throws on invalid UTF-8.
    return write_json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace morvane::schema
