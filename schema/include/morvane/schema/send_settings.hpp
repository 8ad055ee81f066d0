#pragma once

#include <cstdint>
#include <optional>

#include "morvane/schema/grpc_settings.hpp"
#include "morvane/schema/proxy_settings.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/tls_settings.hpp"

namespace morvane::schema {

// `Auto` is the value wherever a default is needed; the record itself has none.
enum class HttpVersion { Auto, Http1, Http2 };

template <>
inline constexpr auto enum_of<HttpVersion> = enumeration<HttpVersion>("HttpVersion", {
    {HttpVersion::Auto, "auto"},
    {HttpVersion::Http1, "http1"},
    {HttpVersion::Http2, "http2"},
});

// One layer of send settings. An absent key hands the setting down to the next layer, so a
// present false or 0 is kept and written; proxy, tls and grpc are taken whole.
struct SendSettings {
    std::optional<std::uint64_t> timeoutMs;
    std::optional<bool> insecure;
    std::optional<bool> followRedirects;
    std::optional<std::uint32_t> maxRedirects;
    std::optional<std::uint64_t> maxResponseBytes;
    std::optional<HttpVersion> httpVersion;
    std::optional<ProxySettings> proxy;
    std::optional<TlsSettings> tls;
    std::optional<GrpcSettings> grpc;
    bool operator==(const SendSettings&) const = default;
};

template <>
inline constexpr auto fields_of<SendSettings> = record("SendSettings",
    field("timeoutMs", &SendSettings::timeoutMs),
    field("insecure", &SendSettings::insecure),
    field("followRedirects", &SendSettings::followRedirects),
    field("maxRedirects", &SendSettings::maxRedirects),
    field("maxResponseBytes", &SendSettings::maxResponseBytes),
    field("httpVersion", &SendSettings::httpVersion),
    field("proxy", &SendSettings::proxy),
    field("tls", &SendSettings::tls),
    field("grpc", &SendSettings::grpc));
extern template struct detail::RecordCodec<SendSettings>;

}  // namespace morvane::schema
