#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <morvane/schema/auth_provider.hpp>
#include <morvane/schema/chain.hpp>
#include <morvane/schema/collection.hpp>
#include <morvane/schema/environment.hpp>
#include <morvane/schema/route_matcher.hpp>

namespace morvane::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Reads one input as every document kind a project folder holds; only crashes matter.
template <class Read>
void read_as_each_record(Read read) {
    read.template operator()<schema::Collection>();
    read.template operator()<schema::Environment>();
    read.template operator()<schema::RouteMatcher>();
    read.template operator()<schema::AuthProvider>();
    read.template operator()<schema::Chain>();
}

}  // namespace morvane::fuzz
