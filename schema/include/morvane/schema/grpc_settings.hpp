/*
 * Holds optional gRPC size limits and compression choices, with a field table tying each key to
 * its member and an enum table spelling the choices.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

enum class GrpcCompression { None, Gzip, Zstd };

template <>
inline constexpr auto enum_of<GrpcCompression> = enumeration<GrpcCompression>("GrpcCompression", {
    {GrpcCompression::None, "none"},
    {GrpcCompression::Gzip, "gzip"},
    {GrpcCompression::Zstd, "zstd"},
});

// Absent keys leave the gRPC client's own limits and encodings in force; a present 0 is a limit.
struct GrpcSettings {
    std::optional<std::uint64_t> maxDecodingMessageBytes;
    std::optional<std::uint64_t> maxEncodingMessageBytes;
    // A present None is spelled "none" and compares unequal to an empty optional, so the two must
    // not be merged.
    std::optional<GrpcCompression> sendCompression;
    std::optional<GrpcCompression> acceptCompression;
    bool operator==(const GrpcSettings&) const = default;
};

template <>
inline constexpr auto fields_of<GrpcSettings> = record("GrpcSettings",
    field("maxDecodingMessageBytes", &GrpcSettings::maxDecodingMessageBytes),
    field("maxEncodingMessageBytes", &GrpcSettings::maxEncodingMessageBytes),
    field("sendCompression", &GrpcSettings::sendCompression),
    field("acceptCompression", &GrpcSettings::acceptCompression));
// Stops each including file from instantiating the codec implicitly; one source file must
// instantiate it explicitly for its non-inline members to link.
extern template struct detail::RecordCodec<GrpcSettings>;

}  // namespace morvane::schema
