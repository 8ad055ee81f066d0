/*
 * Two commands over the engine's sending settings, with the function that registers them. One
 * copies the page's arguments into fresh engine options and hands them to the engine; the other
 * asks the engine which settings a request would end up with and returns them as JSON. The table's
 * lambdas are thin: they pass the engine and the decoded arguments on, and fill in the default for
 * an absent flag.
 */
#include "commands/request/options.hpp"

#include <algorithm>
#include <limits>

#include <morvane/engine/url_reader.hpp>

#include "lib/command_table.hpp"

namespace morvane::desktop::commands::request {

void set_send_options(engine::Engine& engine, const SendOptionsArgs& args) {
    engine::settings::SendOptions options;
    options.timeoutMs = args.timeoutMs;
    options.insecure = args.insecure;
    options.followRedirects = args.followRedirects;
    // More redirects than the engine counts can never be met; saturate instead of wrapping.
    options.maxRedirects = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(args.maxRedirects, std::numeric_limits<std::uint32_t>::max()));
    options.maxResponseBytes = args.maxResponseBytes;
    options.cookies = args.cookies;
    options.strictVariables = args.strictVariables.value_or(true);
    // An absent version leaves the choice at Auto; proxy and TLS below are passed on still
    // optional, so their absence reaches the engine.
    options.httpVersion = args.httpVersion.value_or(schema::HttpVersion::Auto);
    options.proxy = args.proxy;
    options.tls = args.tls;
    engine.set_send_options(std::move(options));
}

schema::Json effective_settings(const engine::Engine& engine, std::optional<schema::SendSettings> settings,
                                std::optional<SettingsLayers> layers, std::optional<std::string> workspace_dir,
                                bool hide_proxy_user) {
    // The engine resolves settings for a request, so a throwaway one carries them; it is never
    // sent.
    schema::Request probe;
    probe.name = "settings-probe";
    probe.settings = std::move(settings);
    engine::SendCtx ctx;
    if (workspace_dir) ctx.workspace = *workspace_dir;
    schema::Json answer = engine::settings::write_json(engine.effective_settings(probe, layers.value_or(SettingsLayers{}), ctx));
    // Only the JSON answer is rewritten, so the engine's own proxy settings keep the full URL.
    // Each level is checked first, since a proxy entry or its URL may be absent.
    if (hide_proxy_user && answer.contains("proxy") && answer["proxy"].is_object()) {
        schema::Json& value = answer["proxy"]["value"];
        if (value.is_object() && value.contains("url") && value["url"].is_string()) {
            value["url"] = engine::userinfo_hidden(value["url"].get<std::string>());
        }
    }
    return answer;
}

void register_option_commands(CommandTable& table) {
    table.sync("set_send_options", [](engine::Engine& engine, const SendOptionsArgs& args) {
        set_send_options(engine, args);
        return nullptr;
    }, state<engine::Engine>, key_group(
        member("timeoutMs", &SendOptionsArgs::timeoutMs), member("insecure", &SendOptionsArgs::insecure),
        member("followRedirects", &SendOptionsArgs::followRedirects),
        member("maxRedirects", &SendOptionsArgs::maxRedirects),
        member("maxResponseBytes", &SendOptionsArgs::maxResponseBytes), member("cookies", &SendOptionsArgs::cookies),
        member("strictVariables", &SendOptionsArgs::strictVariables),
        member("httpVersion", &SendOptionsArgs::httpVersion), member("proxy", &SendOptionsArgs::proxy),
        member("tls", &SendOptionsArgs::tls)));
    table.sync(
        "effective_settings",
        [](const engine::Engine& engine, std::optional<schema::SendSettings> settings,
           std::optional<SettingsLayers> layers, std::optional<std::string> workspace_dir,
           std::optional<bool> hide_proxy_user) {
            // An absent flag counts as false and leaves the proxy URL as it is, so a caller that
            // must not see the user part has to pass true.
            return effective_settings(engine, std::move(settings), std::move(layers), std::move(workspace_dir),
                                      hide_proxy_user.value_or(false));
        },
        state<engine::Engine>, key<std::optional<schema::SendSettings>>("settings"),
        key<std::optional<SettingsLayers>>("layers"), key<std::optional<std::string>>("workspaceDir"),
        key<std::optional<bool>>("hideProxyUser"));
}

}  // namespace morvane::desktop::commands::request
