#pragma once

#include <morvane/schema/auth_provider.hpp>
#include <morvane/schema/chain.hpp>
#include <morvane/schema/collection.hpp>
#include <morvane/schema/environment.hpp>
#include <morvane/schema/route_matcher.hpp>

namespace morvane::fuzz {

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
