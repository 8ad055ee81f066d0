#pragma once

#include <optional>
#include <string>

#include <morvane/schema/json.hpp>

namespace morvane::engine::testing {

// A chain node and edge in their JSON form, for building small chains in tests.
inline schema::Json chain_node(std::string id, std::string type, schema::Json extra = schema::Json::object()) {
    extra["id"] = std::move(id);
    extra["type"] = std::move(type);
    extra["position"] = {{"x", 0}, {"y", 0}};
    return extra;
}

inline schema::Json chain_edge(std::string id, std::string source, std::string target,
                               std::optional<std::string> handle = {}) {
    schema::Json out = {{"id", std::move(id)}, {"source", std::move(source)}, {"target", std::move(target)}};
    if (handle) out["sourceHandle"] = *handle;
    return out;
}

}  // namespace morvane::engine::testing
