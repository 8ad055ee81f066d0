#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/chain_node.hpp"
#include "morvane/schema/record.hpp"

namespace morvane::schema {

// A chain's run policy; none behaves as settings with every key absent.
struct ChainSettings {
    std::optional<std::uint64_t> timeoutMs;
    std::optional<NodeErrorPolicy> onError;
    std::optional<std::uint64_t> teardownTimeoutMs;
    bool operator==(const ChainSettings&) const = default;
};

template <>
inline constexpr auto fields_of<ChainSettings> = record("ChainSettings",
    field("timeoutMs", &ChainSettings::timeoutMs),
    field("onError", &ChainSettings::onError),
    field("teardownTimeoutMs", &ChainSettings::teardownTimeoutMs));
extern template struct detail::RecordCodec<ChainSettings>;

// The document of a chain file. Node and edge references are checked by the run, not here.
struct Chain {
    std::uint32_t formatVersion = 0;
    std::string name;
    std::vector<ChainNode> nodes;
    std::vector<ChainEdge> edges;
    std::optional<ChainSettings> settings;
    bool operator==(const Chain&) const = default;
};

template <>
inline constexpr auto fields_of<Chain> = record("Chain",
    field("formatVersion", &Chain::formatVersion),
    field("name", &Chain::name),
    field("nodes", &Chain::nodes, with_default, omit_when_default),
    field("edges", &Chain::edges, with_default, omit_when_default),
    field("settings", &Chain::settings));
extern template struct detail::RecordCodec<Chain>;

}  // namespace morvane::schema
