/*
 * Gathers everything a collection file holds into one value and maps it to the file's top-level
 * keys. The lists are independent: items are plain nested records, and no reference between them
 * is checked here. Comparing two collections compares all of their contents, order of the lists
 * included.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/auth_provider.hpp"
#include "morvane/schema/environment.hpp"
#include "morvane/schema/pipeline.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/request.hpp"
#include "morvane/schema/request_defaults.hpp"
#include "morvane/schema/route_matcher.hpp"
#include "morvane/schema/spec_source.hpp"

namespace morvane::schema {

// The document of a collection file. The record takes any format version; what a version
// means is the file layer's business.
struct Collection {
    // Zero until set, so a collection built in code must be given a version. The integer codec
    // refuses what does not fit 32 bits, such as -1 or 4294967296.
    std::uint32_t formatVersion = 0;
    std::string name;
    std::vector<Request> requests;
    std::vector<Environment> environments;
    std::vector<Pipeline> pipelines;
    std::vector<SpecSource> specSources;
    std::vector<AuthProvider> authProviders;
    std::vector<RouteMatcher> routeMatchers;
    std::optional<RequestDefaults> defaults;
    bool operator==(const Collection&) const = default;
};

// Empty lists are left out on writing, while `formatVersion` and `name` carry no omission rule.
template <>
inline constexpr auto fields_of<Collection> = record("Collection",
    field("formatVersion", &Collection::formatVersion),
    field("name", &Collection::name),
    field("requests", &Collection::requests, with_default, omit_when_default),
    field("environments", &Collection::environments, with_default, omit_when_default),
    field("pipelines", &Collection::pipelines, with_default, omit_when_default),
    field("specSources", &Collection::specSources, with_default, omit_when_default),
    field("authProviders", &Collection::authProviders, with_default, omit_when_default),
    field("routeMatchers", &Collection::routeMatchers, with_default, omit_when_default),
    field("defaults", &Collection::defaults));
extern template struct detail::RecordCodec<Collection>;

}  // namespace morvane::schema
