/*
 * Holds the settings for AWS Signature Version 4 signing as plain strings and ties each member to
 * its document key.
 */
#pragma once

#include <optional>
#include <string>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// Signing scope and the names of the secrets holding the keys, never the keys themselves.
struct AwsSigV4Config {
    std::string region;
    std::string service;
    std::string accessKeyIdRef;
    std::string secretAccessKeyRef;
    std::optional<std::string> sessionTokenRef;
    std::optional<std::string> stsEndpoint;
    bool operator==(const AwsSigV4Config&) const = default;
};

// The first four keys carry no default, unlike the lists of other records. An empty string still
// reads, since the string codec checks the type and not the content.
template <>
inline constexpr auto fields_of<AwsSigV4Config> = record("AwsSigV4Config",
    field("region", &AwsSigV4Config::region),
    field("service", &AwsSigV4Config::service),
    field("accessKeyIdRef", &AwsSigV4Config::accessKeyIdRef),
    field("secretAccessKeyRef", &AwsSigV4Config::secretAccessKeyRef),
    field("sessionTokenRef", &AwsSigV4Config::sessionTokenRef),
    field("stsEndpoint", &AwsSigV4Config::stsEndpoint));
extern template struct detail::RecordCodec<AwsSigV4Config>;

}  // namespace morvane::schema
