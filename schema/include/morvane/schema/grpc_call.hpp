#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// No source is taken as proto by the gRPC client; the record keeps none as none.
enum class GrpcDescriptorSource { Proto, DescriptorSet, Reflection };

template <>
inline constexpr auto enum_of<GrpcDescriptorSource> = enumeration<GrpcDescriptorSource>("GrpcDescriptorSource", {
    {GrpcDescriptorSource::Proto, "proto"},
    {GrpcDescriptorSource::DescriptorSet, "descriptorSet"},
    {GrpcDescriptorSource::Reflection, "reflection"},
});

// Messages are JSON texts kept as written; they are parsed only when the call is made.
struct GrpcCall {
    std::optional<GrpcDescriptorSource> descriptorSource;
    std::optional<std::string> protoPath;
    std::optional<std::string> descriptorSetPath;
    std::string service;
    std::string method;
    std::optional<std::string> message;
    std::vector<std::string> messages;
    bool operator==(const GrpcCall&) const = default;
};

template <>
inline constexpr auto fields_of<GrpcCall> = record("GrpcCall",
    field("descriptorSource", &GrpcCall::descriptorSource),
    field("protoPath", &GrpcCall::protoPath),
    field("descriptorSetPath", &GrpcCall::descriptorSetPath),
    field("service", &GrpcCall::service),
    field("method", &GrpcCall::method),
    field("message", &GrpcCall::message),
    field("messages", &GrpcCall::messages, with_default, omit_when_default));
extern template struct detail::RecordCodec<GrpcCall>;

}  // namespace morvane::schema
