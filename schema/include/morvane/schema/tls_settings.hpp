/*
 * Holds TLS options as independent optional members and lists their keys for the record codec. A
 * certificate ref can be present without a key ref, so code that uses the pair has to handle
 * either one alone.
 */
#pragma once

#include <optional>
#include <string>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// The two refs name project secrets; a document never carries key material.
struct TlsSettings {
    std::optional<std::string> clientCertRef;
    std::optional<std::string> clientKeyRef;
    std::optional<std::string> caBundlePath;
    // Absent and false are distinct, so test presence first.
    std::optional<bool> useOsTrustStore;
    bool operator==(const TlsSettings&) const = default;
};

template <>
inline constexpr auto fields_of<TlsSettings> = record("TlsSettings",
    field("clientCertRef", &TlsSettings::clientCertRef),
    field("clientKeyRef", &TlsSettings::clientKeyRef),
    field("caBundlePath", &TlsSettings::caBundlePath),
    field("useOsTrustStore", &TlsSettings::useOsTrustStore));
extern template struct detail::RecordCodec<TlsSettings>;

}  // namespace morvane::schema
