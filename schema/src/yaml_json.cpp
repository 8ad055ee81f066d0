#include "morvane/schema/yaml_json.hpp"

#include <string>
#include <utility>
#include <vector>

#include "morvane/schema/detail/messages.hpp"
#include "morvane/schema/detail/yaml_raw.hpp"

namespace morvane::schema {

Result<Json> json_of_yaml(const YamlValue& value) {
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
        case YamlValue::Kind::Tagged: return json_of_yaml(value.tagged_value());
        case YamlValue::Kind::Sequence: {
            Json out = Json::array();
            for (const YamlValue& item : value.items()) {
                auto converted = json_of_yaml(item);
                if (!converted) return converted;
                out.push_back(std::move(*converted));
            }
            return out;
        }
        case YamlValue::Kind::Mapping: {
            Json out = Json::object();
            for (const YamlEntry& entry : value.entries()) {
                const YamlValue* key = &entry.key;
                while (key->kind() == YamlValue::Kind::Tagged) key = &key->tagged_value();
                if (!key->is_string()) return Error(detail::invalid_type(detail::found(*key), "a string key"));
                auto converted = json_of_yaml(entry.value);
                if (!converted) return converted;
                out[key->as_string()] = std::move(*converted);
            }
            return out;
        }
    }
    return Json(nullptr);
}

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
