/*
 * Works out which value of each send setting applies and remembers where it came from. resolve
 * looks through the request, collection and provider layers in that order and falls back to the
 * global options. place_paths then turns the CA bundle path into one that can be opened or records
 * a refusal, so it has to run after resolve. write_json reports the values with their sources.
 */
#include <morvane/engine/settings/effective_settings.hpp>

#include <fmt/format.h>

#include <morvane/engine/text.hpp>
#include <morvane/schema/project_file.hpp>
#include <morvane/schema/record.hpp>

namespace morvane::engine::settings {

namespace {

// Holds pointers only, so the settings and names it refers to must outlive the list of layers;
// resolve uses them before it returns.
struct Layer {
    const schema::SendSettings* settings;
    SettingSource source;
    const std::optional<std::string>* name;
};

// The first layer that sets the member wins. With timeoutMs unset in the request, 5000 in the
// collection and 9000 in the provider, the result is 5000 with source Collection.
template <class T, class Member>
Sourced<T> pick(const std::vector<Layer>& layers, Member member, const T& global) {
    for (const Layer& layer : layers) {
        if (const auto& value = layer.settings->*member) return {*value, layer.source, *layer.name};
    }
    return {global, SettingSource::Global, std::nullopt};
}

// For settings that may be absent everywhere, which gives nullopt. The winning layer's value is
// taken whole: a request with its own tls gets no fields from the collection's tls.
template <class T, class Member>
std::optional<Sourced<T>> pick_whole(const std::vector<Layer>& layers, Member member, const std::optional<T>& global) {
    for (const Layer& layer : layers) {
        if (const auto& value = layer.settings->*member) return Sourced<T>{*value, layer.source, *layer.name};
    }
    if (global) return Sourced<T>{*global, SettingSource::Global, std::nullopt};
    return std::nullopt;
}

// Numbers and booleans go into the JSON directly, while other types need their own
// schema::write_json. The name key is left out when the source has no name.
template <class T>
schema::Json write_sourced(const Sourced<T>& sourced) {
    schema::Json out = schema::Json::object();
    if constexpr (std::is_arithmetic_v<T>) {
        out["value"] = sourced.value;
    } else {
        out["value"] = schema::write_json(sourced.value);
    }
    out["source"] = std::string(source_text(sourced.source));
    if (sourced.name) out["name"] = *sourced.name;
    return out;
}

}  // namespace

// The switch has no default, so compilers can warn when a new source lacks a case; the last return
// covers values outside the enum.
std::string_view source_text(SettingSource source) {
    switch (source) {
        case SettingSource::Request: return "request";
        case SettingSource::Collection: return "collection";
        case SettingSource::Provider: return "provider";
        case SettingSource::Global: return "global";
    }
    return "global";
}

// Wording for people, where source_text gives fixed keys. A collection named users reads
// "collection users", and one without a name "collection defaults".
std::string origin_text(SettingSource source, const std::optional<std::string>& name) {
    switch (source) {
        case SettingSource::Request: return "this request";
        case SettingSource::Collection: return name ? fmt::format("collection {}", *name) : "collection defaults";
        case SettingSource::Provider: return name ? fmt::format("provider {}", *name) : "provider";
        case SettingSource::Global: return "global settings";
    }
    return "global settings";
}

EffectiveSettings EffectiveSettings::resolve(const std::optional<schema::SendSettings>& request,
                                             const SendLayers& layers, const SendOptions& global) {
    // Static because the request layer keeps a pointer to it.
    static const std::optional<std::string> unnamed;
    std::vector<Layer> order;
    // The order of these pushes is the precedence, as pick and pick_whole stop at the first match.
    // An absent layer is simply not added.
    if (request) order.push_back({&*request, SettingSource::Request, &unnamed});
    if (layers.collection) order.push_back({&*layers.collection, SettingSource::Collection, &layers.collectionName});
    if (layers.provider) order.push_back({&*layers.provider, SettingSource::Provider, &layers.providerName});

    using S = schema::SendSettings;
    EffectiveSettings out{
        .timeoutMs = pick(order, &S::timeoutMs, global.timeoutMs),
        .insecure = pick(order, &S::insecure, global.insecure),
        .followRedirects = pick(order, &S::followRedirects, global.followRedirects),
        .maxRedirects = pick(order, &S::maxRedirects, global.maxRedirects),
        .maxResponseBytes = pick(order, &S::maxResponseBytes, global.maxResponseBytes),
        .httpVersion = pick(order, &S::httpVersion, global.httpVersion),
        .proxy = pick_whole(order, &S::proxy, global.proxy),
        .tls = pick_whole(order, &S::tls, global.tls),
        .grpc = pick_whole(order, &S::grpc, global.grpc),
        .cookies = global.cookies,
        .strictVariables = global.strictVariables,
        .caBundleRefused = std::nullopt,
        .project = std::nullopt,
    };
    return out;
}

// Edits the path inside tls in place. The project is recorded first, so it is set even when there
// is no CA bundle to place.
void EffectiveSettings::place_paths(const std::optional<std::filesystem::path>& workspace,
                                    const schema::PickedFile& picked) {
    project = workspace;
    if (!tls || !tls->value.caBundlePath) return;
    std::string& path = *tls->value.caBundlePath;
    // An empty path adds no roots; joined to the workspace it would name the folder itself.
    if (path.empty()) return;
    // A path from the global settings may lie outside the project: a relative one is joined to the
    // workspace, and an absolute one, or any without a workspace, stays as it is.
    if (tls->source == SettingSource::Global) {
        if (workspace && !std::filesystem::path(path).is_absolute()) path = utf8_lossy((*workspace / path).string());
        return;
    }
    // Whatever made the placing fail stays unsaid: the text would tell whether the file exists.
    auto placed = schema::project_file(workspace, path, picked);
    if (!placed) {
        // The path keeps its unplaced text after a refusal, so caBundleRefused is what tells the
        // two outcomes apart.
        caBundleRefused = fmt::format("CA bundle {} is outside the project", path);
        return;
    }
    path = utf8_lossy(placed->path.string());
}

// Unset proxy, tls and grpc are left out instead of written as null. cookies and strictVariables
// come only from the global options, so they are plain values without a source.
schema::Json write_json(const EffectiveSettings& settings) {
    schema::Json out = schema::Json::object();
    out["timeoutMs"] = write_sourced(settings.timeoutMs);
    out["insecure"] = write_sourced(settings.insecure);
    out["followRedirects"] = write_sourced(settings.followRedirects);
    out["maxRedirects"] = write_sourced(settings.maxRedirects);
    out["maxResponseBytes"] = write_sourced(settings.maxResponseBytes);
    out["httpVersion"] = write_sourced(settings.httpVersion);
    if (settings.proxy) out["proxy"] = write_sourced(*settings.proxy);
    if (settings.tls) out["tls"] = write_sourced(*settings.tls);
    if (settings.grpc) out["grpc"] = write_sourced(*settings.grpc);
    out["cookies"] = settings.cookies;
    out["strictVariables"] = settings.strictVariables;
    return out;
}

}  // namespace morvane::engine::settings
