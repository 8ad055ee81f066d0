#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <morvane/schema/json.hpp>
#include <morvane/schema/project_file.hpp>
#include <morvane/schema/request_scripts.hpp>
#include <morvane/schema/send_settings.hpp>

namespace morvane::engine::settings {

// The engine-wide send options: the global layer, pushed by the page.
struct SendOptions {
    std::uint64_t timeoutMs = 0;
    bool insecure = false;
    bool followRedirects = true;
    std::uint32_t maxRedirects = 10;
    std::uint64_t maxResponseBytes = 0;
    bool cookies = true;
    bool strictVariables = false;
    // Set when a document's CA bundle lies outside the project and was not picked: the clients
    // refuse to connect with it, in a text that is the same whatever the file is.
    std::optional<std::string> caBundleRefused;
    schema::HttpVersion httpVersion = schema::HttpVersion::Auto;
    std::optional<schema::ProxySettings> proxy;
    std::optional<schema::TlsSettings> tls;
    std::optional<schema::GrpcSettings> grpc;

    bool operator==(const SendOptions&) const = default;
};

// The settings layers between a request and the global options, with the names messages use.
struct SendLayers {
    std::optional<schema::SendSettings> collection;
    std::optional<std::string> collectionName;
    std::optional<schema::SendSettings> provider;
    std::optional<std::string> providerName;
    std::optional<schema::RequestScripts> scripts;
};

// In order of precedence.
enum class SettingSource { Request, Collection, Provider, Global };

std::string_view source_text(SettingSource source);

template <class T>
struct Sourced {
    T value;
    SettingSource source = SettingSource::Global;
    std::optional<std::string> name;  // only for a named collection or provider layer

    // Where the value came from, in words, for messages.
    std::string origin() const;

    bool operator==(const Sourced&) const = default;
};

std::string origin_text(SettingSource source, const std::optional<std::string>& name);

template <class T>
std::string Sourced<T>::origin() const {
    return origin_text(source, name);
}

struct EffectiveSettings {
    Sourced<std::uint64_t> timeoutMs;
    Sourced<bool> insecure;
    Sourced<bool> followRedirects;
    Sourced<std::uint32_t> maxRedirects;
    Sourced<std::uint64_t> maxResponseBytes;
    Sourced<schema::HttpVersion> httpVersion;
    std::optional<Sourced<schema::ProxySettings>> proxy;
    std::optional<Sourced<schema::TlsSettings>> tls;
    std::optional<Sourced<schema::GrpcSettings>> grpc;
    bool cookies = true;
    bool strictVariables = false;
    // Set when a document's CA bundle lies outside the project and was not picked: the clients
    // refuse to connect with it, in a text that is the same whatever the file is.
    std::optional<std::string> caBundleRefused;
    // The project folder that files the send names (a .proto's imports among them) stay inside.
    std::optional<std::filesystem::path> project;

    // Key by key, the first of request, collection, provider that sets a value wins, else the
    // global option; proxy, tls and grpc records are taken whole, never merged.
    static EffectiveSettings resolve(const std::optional<schema::SendSettings>& request, const SendLayers& layers,
                                     const SendOptions& global);

    // A CA bundle path from the global settings is the user's: taken against the workspace folder
    // when relative. One a request, collection or provider set is placed by the project rule.
    void place_paths(const std::optional<std::filesystem::path>& workspace, const schema::PickedFile& picked);

    bool operator==(const EffectiveSettings&) const = default;
};

// The effective settings report: "proxy", "tls" and "grpc" are left out when absent.
schema::Json write_json(const EffectiveSettings& settings);

}  // namespace morvane::engine::settings
