#include "morvane/schema/yaml_json.hpp"

#include <algorithm>
#include <optional>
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
            auto number = json_of_yaml(key);
            if (number) return number->dump();
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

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
                const YamlValue* key = &entry.key;
                while (key->kind() == YamlValue::Kind::Tagged) key = &key->tagged_value();
                auto name = keys_as_text ? scalar_key_text(*key) : std::nullopt;
                if (!name && !key->is_string()) return Error(detail::invalid_type(detail::found(*key), "a string key"));
                auto converted = convert(entry.value, keys_as_text);
                if (!converted) return converted;
                out[name ? *name : key->as_string()] = std::move(*converted);
            }
            return out;
        }
    }
    return Json(nullptr);
}

}  // namespace

Result<Json> json_of_yaml(const YamlValue& value) { return convert(value, false); }

Result<Json> json_of_yaml_keys_as_text(const YamlValue& value) { return convert(value, true); }

namespace {

Result<YamlValue> tree_of(const Json& value, unsigned depth) {
    if (value.is_structured() && depth >= detail::max_nesting) return Error("recursion limit exceeded");
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return YamlValue::null();
        case Json::value_t::boolean: return YamlValue::boolean(value.get<bool>());
        case Json::value_t::number_unsigned: return YamlValue::pos_int(value.get<std::uint64_t>());
        case Json::value_t::number_integer: {
            const auto n = value.get<std::int64_t>();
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
