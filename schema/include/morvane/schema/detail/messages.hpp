#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::schema {
class YamlValue;
}

// The readers' message wording, shared by every form.
namespace morvane::schema::detail {

struct RawNode;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string key_list(std::span<const std::string_view> keys);

std::string unknown_field(std::string_view key, std::string_view expected_keys);
std::string unknown_variant(std::string_view name, std::string_view expected_variants);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);

// The text in double quotes with backslash escapes, as the "string {}" wording shows it.
std::string escaped(std::string_view text);
std::string float_text(double d);

std::string found_integer(std::string_view digits);
std::string found_unsigned(std::uint64_t n);
std::string found_signed(std::int64_t n);
std::string found_float(double d);

std::string found(const RawNode& node);  // YAML text: a scalar is described as it resolves
std::string found(const YamlValue& value);
std::string found(const nlohmann::ordered_json& value);

}  // namespace morvane::schema::detail
