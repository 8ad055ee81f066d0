/*
 * Pairs a name with a map of variables and lists the keys under which a record holds them.
 */
#pragma once

#include <string>

#include "morvane/schema/record.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::schema {

// Values for the double-brace placeholders of a collection's requests.
struct Environment {
    std::string name;
    TextMap variables;
    bool operator==(const Environment&) const = default;
};

// Only `variables` is marked with a default and left out when equal to it.
template <>
inline constexpr auto fields_of<Environment> = record("Environment",
    field("name", &Environment::name),
    field("variables", &Environment::variables, with_default, omit_when_default));
extern template struct detail::RecordCodec<Environment>;

}  // namespace morvane::schema
