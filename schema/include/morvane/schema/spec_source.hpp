/*
 * Records a named location for an API description, with an optional kind, polling interval and
 * gateway reference, and lists the keys for the record codec. It is plain data: the interval
 * starts no timer and the location is not opened here.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "morvane/schema/record.hpp"
#include "morvane/schema/route_matcher_ref.hpp"

namespace morvane::schema {

enum class SpecSourceKind { Openapi, GrpcReflection, Graphql, Mcp };

template <>
inline constexpr auto enum_of<SpecSourceKind> = enumeration<SpecSourceKind>("SpecSourceKind", {
    {SpecSourceKind::Openapi, "openapi"},
    {SpecSourceKind::GrpcReflection, "grpcReflection"},
    {SpecSourceKind::Graphql, "graphql"},
    {SpecSourceKind::Mcp, "mcp"},
});

// Where an API's description is found. Kept and written back; nothing acts on it.
struct SpecSource {
    std::string name;
    std::string location;
    // Optional because the enum has no enumerator for an unknown kind; absence says that instead.
    std::optional<SpecSourceKind> kind;
    // A present 0 differs from an absent interval, so test for presence before reading the number.
    std::optional<std::uint32_t> pollIntervalSecs;
    std::optional<RouteMatcherRef> routeMatcher;
    bool operator==(const SpecSource&) const = default;
};

template <>
inline constexpr auto fields_of<SpecSource> = record("SpecSource",
    field("name", &SpecSource::name),
    field("location", &SpecSource::location),
    field("kind", &SpecSource::kind),
    field("pollIntervalSecs", &SpecSource::pollIntervalSecs),
    field("routeMatcher", &SpecSource::routeMatcher));
extern template struct detail::RecordCodec<SpecSource>;

}  // namespace morvane::schema
