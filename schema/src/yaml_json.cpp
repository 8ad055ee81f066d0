/*
 * Converts between YAML and JSON values in both directions. convert walks a finished YAML tree,
 * and tree_of walks a JSON value back into one. For text that is to become JSON with its keys as
 * text, DirectJson takes the raw parse nodes straight to JSON and skips the tree; when it gives
 * up, the text is parsed again into a tree and converted, which supplies the error message. The
 * two routes must agree on key naming, repeated keys and nesting, so a change to one needs the
 * same change in the other.
 */
#include "morvane/schema/yaml_json.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "morvane/schema/detail/messages.hpp"
#include "morvane/schema/detail/yaml_raw.hpp"

namespace morvane::schema {

namespace {

// What a scalar key reads as when keys are taken as text: 200 is "200", true is "true".
std::optional<std::string> scalar_key_text(const YamlValue& key) {
    switch (key.kind()) {
        case YamlValue::Kind::String: return key.as_string();
        case YamlValue::Kind::Null: return "null";
        case YamlValue::Kind::Bool: return key.as_bool() ? "true" : "false";
        case YamlValue::Kind::Number: {
            // Going through JSON gives the number's canonical spelling, not the one in the source:
            // the key 0x10 is held as 16 and becomes "16".
            auto number = json_of_yaml(key);
            if (number) return number->dump();
            return std::nullopt;
        }
        // Tagged keys land here along with sequences and mappings, so callers strip the tags
        // first.
        default: return std::nullopt;
    }
}

// With keys_as_text off, a key that is not a string once its tags are removed is an error; with it
// on, null, bool and number keys are turned into text. Tags on values are dropped in both modes,
// and the first failing child ends the whole conversion.
Result<Json> convert(const YamlValue& value, bool keys_as_text) {
    switch (value.kind()) {
        case YamlValue::Kind::Null: return Json(nullptr);
        case YamlValue::Kind::Bool: return Json(value.as_bool());
        case YamlValue::Kind::Number:
            switch (value.number_type()) {
                case YamlValue::NumberType::PosInt: return Json(value.as_pos_int());
                case YamlValue::NumberType::NegInt: return Json(value.as_neg_int());
                case YamlValue::NumberType::Float: return Json(value.as_double());
            }
            break;
        case YamlValue::Kind::String: return Json(value.as_string());
        case YamlValue::Kind::Tagged: return convert(value.tagged_value(), keys_as_text);
        case YamlValue::Kind::Sequence: {
            Json out = Json::array();
            for (const YamlValue& item : value.items()) {
                auto converted = convert(item, keys_as_text);
                if (!converted) return converted;
                out.push_back(std::move(*converted));
            }
            return out;
        }
        case YamlValue::Kind::Mapping: {
            Json out = Json::object();
            // The tree holds no two equal string keys, so a mapping of plain string keys is appended
            // as it stands: the ordered map's search per key made wide mappings quadratic.
            const auto& entries = value.entries();
            if (std::all_of(entries.begin(), entries.end(), [](const YamlEntry& e) { return e.key.is_string(); })) {
                // Viewing the ordered map as its underlying container gives a plain append with no
                // lookup. That is right only while the keys are known to be distinct.
                auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
                members.reserve(entries.size());
                for (const YamlEntry& entry : entries) {
                    auto converted = convert(entry.value, keys_as_text);
                    if (!converted) return converted;
                    members.emplace_back(entry.key.as_string(), std::move(*converted));
                }
                return out;
            }
            for (const YamlEntry& entry : value.entries()) {
                // Tags can be nested, so they are peeled until a bare value remains; the checks
                // below then see what the key really holds.
                const YamlValue* key = &entry.key;
                while (key->kind() == YamlValue::Kind::Tagged) key = &key->tagged_value();
                auto name = keys_as_text ? scalar_key_text(*key) : std::nullopt;
                if (!name && !key->is_string()) return Error(detail::invalid_type(detail::found(*key), "a string key"));
                auto converted = convert(entry.value, keys_as_text);
                if (!converted) return converted;
                // Distinct YAML keys can share one text: with keys as text, {1: a, "1": b} gives
                // {"1": "b"}. The lookup by name replaces the value and keeps the first key's
                // position.
                out[name ? *name : key->as_string()] = std::move(*converted);
            }
            return out;
        }
    }
    return Json(nullptr);
}

using detail::PlainType;
using detail::RawKind;
using detail::RawNode;

Json json_of_scalar(const RawNode& node) {
    const detail::PlainScalar p = detail::read_scalar(node);
    switch (p.type) {
        case PlainType::Null: return Json(nullptr);
        case PlainType::Bool: return Json(p.boolean);
        case PlainType::Int:
            // Subtracting as unsigned wraps round and the cast then gives the negative number, so
            // 2^63 becomes the lowest 64-bit integer. Negating a signed copy would overflow there.
            if (p.negative) return Json(static_cast<std::int64_t>(0 - p.magnitude));
            return Json(p.magnitude);
        case PlainType::Float: return Json(p.number);
        case PlainType::String: break;
    }
    return Json(node.text);
}

// The raw nodes straight into JSON, as the tree and then `convert` would give them, without the
// tree's allocations in between. It answers false wherever the tree or `convert` would fail;
// the caller then asks them for their message.
struct DirectJson {
    bool build(const RawNode* n, unsigned depth, Json& out) {
        // One step is enough: parse_raw binds anchors to scalars and collections, so a target is
        // never another alias.
        if (n->kind == RawKind::Alias) n = n->target;
        if (n->kind == RawKind::Scalar) {
            out = json_of_scalar(*n);
            return true;
        }
        // The parser's own limit counts the collections open in the text. An alias places its
        // target's levels under its own position, so the depth can grow past that and is counted
        // again here. Scalars returned above are not limited.
        if (depth >= detail::max_nesting) return false;
        if (n->kind == RawKind::Sequence) {
            out = Json::array();
            auto& items = out.get_ref<Json::array_t&>();
            // The array gets its full size first, so each child is built in place and the
            // references handed down stay valid during the recursion.
            items.resize(n->items.size());
            for (std::size_t i = 0; i < items.size(); ++i)
                if (!build(n->items[i], depth + 1, items[i])) return false;
            return true;
        }
        return build_mapping(*n, depth, out);
    }

    // Repeated keys are looked for in two groups, text keys and the rest, since 200 and "200" are
    // different keys in YAML though their names are equal in JSON. Small mappings search a vector
    // and larger ones a hash set, which keeps wide mappings from costing quadratic time.
    bool build_mapping(const RawNode& n, unsigned depth, Json& out) {
        out = Json::object();
        auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        members.reserve(n.entries.size());
        const bool hashed = n.entries.size() > detail::small_mapping;
        std::unordered_set<std::string_view> text_keys;
        std::vector<std::string_view> few_text_keys;
        std::vector<YamlValue> other_keys;  // keys that are no plain text, compared as the tree compares them
        for (auto [key_node, value_node] : n.entries) {
            const RawNode* key = key_node->kind == RawKind::Alias ? key_node->target : key_node;
            if (key->kind != RawKind::Scalar) return false;
            std::optional<YamlValue> typed;
            // A plain key that resolves to a string needs no YamlValue, which spares an allocation
            // in the common case. Others are read in full, and those that turn out to be strings
            // still join the text keys.
            if (!key->is_plain_untagged() || detail::resolve_plain(key->text).type != PlainType::String) {
                YamlValue value = detail::scalar_value(*key);
                if (!value.is_string()) typed = std::move(value);
            }
            std::string name;
            if (!typed) {
                // The views in both key collections point into the raw nodes, which must outlive
                // this call.
                const std::string_view text = key->text;
                const bool repeated = hashed ? !text_keys.insert(text).second
                                             : std::find(few_text_keys.begin(), few_text_keys.end(), text) !=
                                                   few_text_keys.end();
                if (repeated) return false;
                if (!hashed) few_text_keys.push_back(text);
                name = key->text;
            } else {
                if (std::find(other_keys.begin(), other_keys.end(), *typed) != other_keys.end()) return false;
                const YamlValue* inner = &*typed;
                while (inner->kind() == YamlValue::Kind::Tagged) inner = &inner->tagged_value();
                auto text = scalar_key_text(*inner);
                // A null, bool or number has a text by now; a key without one is left to the
                // slower route.
                if (!text) return false;
                name = std::move(*text);
                other_keys.push_back(std::move(*typed));
            }
            Json value;
            if (!build(value_node, depth + 1, value)) return false;
            // Keys that are no plain text may read as the text of another key; as in `convert`,
            // the later one then takes the earlier one's place.
            if (other_keys.empty()) {
                // Until a typed key appears, the names are distinct texts and can be appended
                // unsearched. A typed key is stored in other_keys before this test, so it and the
                // members after it go through the lookup: 200 followed by "200" leaves one member
                // with the second value.
                members.emplace_back(std::move(name), std::move(value));
            } else {
                out[name] = std::move(value);
            }
        }
        return true;
    }
};

}  // namespace

// Also used by scalar_key_text for number keys; a number has no keys, so the stricter mode makes
// no difference there.
Result<Json> json_of_yaml(const YamlValue& value) { return convert(value, false); }

Result<Json> json_of_yaml_keys_as_text(const YamlValue& value) { return convert(value, true); }

Result<Json> parse_yaml_json_keys_as_text(std::string_view text) {
    detail::RawDocument doc;
    if (auto parsed = detail::parse_raw(text, doc); !parsed) return parsed.error();
    Json out;
    // A document with no root gives the default JSON value, null. After a failed build, out may be
    // half filled, but it is not used again.
    if (!doc.root || DirectJson{}.build(doc.root, 0, out)) return out;
    // Parsing a second time costs time only on the road where the direct build gave up, and it
    // lets the tree or convert name the problem.
    auto tree = parse_yaml_tree(text);
    if (!tree) return std::move(tree).error();
    return json_of_yaml_keys_as_text(*tree);
}

namespace {

Result<YamlValue> tree_of(const Json& value, unsigned depth) {
    // Only arrays and objects are held to the limit: with depth starting at 0, max_nesting levels
    // of them pass and one more is refused before its children are visited.
    if (value.is_structured() && depth >= detail::max_nesting) return Error("recursion limit exceeded");
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return YamlValue::null();
        case Json::value_t::boolean: return YamlValue::boolean(value.get<bool>());
        case Json::value_t::number_unsigned: return YamlValue::pos_int(value.get<std::uint64_t>());
        case Json::value_t::number_integer: {
            const auto n = value.get<std::int64_t>();
            // JSON may hold 5 as a signed or an unsigned number; both become a PosInt, so NegInt
            // is used here for values below zero alone.
            return n < 0 ? YamlValue::neg_int(n) : YamlValue::pos_int(static_cast<std::uint64_t>(n));
        }
        case Json::value_t::number_float: return YamlValue::floating(value.get<double>());
        case Json::value_t::string: return YamlValue::string(value.get<std::string>());
        case Json::value_t::array: {
            std::vector<YamlValue> items;
            items.reserve(value.size());
            for (const Json& item : value) {
                auto converted = tree_of(item, depth + 1);
                if (!converted) return converted;
                items.push_back(std::move(*converted));
            }
            return YamlValue::sequence(std::move(items));
        }
        case Json::value_t::object: {
            std::vector<YamlEntry> entries;
            entries.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) {
                auto converted = tree_of(it.value(), depth + 1);
                if (!converted) return converted;
                // JSON keys become string values whatever they look like, so a YAML key 200 that
                // was read as text comes back as the string "200", not as a number.
                entries.push_back({YamlValue::string(it.key()), std::move(*converted)});
            }
            return YamlValue::mapping(std::move(entries));
        }
        case Json::value_t::binary: break;
    }
    return Error("binary data has no YAML form");
}

}  // namespace

Result<YamlValue> yaml_of_json(const Json& value) { return tree_of(value, 0); }

}  // namespace morvane::schema
