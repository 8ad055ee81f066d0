/*
 * Turns a command's arguments into a request the engine can send, and works out which secrets that
 * request needs. prepare_send builds the HTTP part and passes it to prepare_built, which adds
 * auth, route, scripts and settings and loads the project's documents. Both move most values out
 * of the arguments, so one SendArgs serves one send. The secrets of the result stay empty:
 * request_secrets collects the names and reads their values, and the caller stores them before
 * taking a context.
 */
#include "commands/request/prepare.hpp"

#include <algorithm>

#include <morvane/engine/chain/assertions.hpp>
#include <morvane/engine/script_views.hpp>

#include "commands/auth.hpp"
#include "commands/routes.hpp"
#include "commands/scripts.hpp"
#include "secrets/store.hpp"

namespace morvane::desktop::commands::request {

namespace {

// The comparison is exact, so the name must already be in upper case: "get" finds nothing, "GET"
// does. A method outside this list, such as TRACE, gives nullopt.
std::optional<schema::HttpMethod> method_named(std::string_view upper) {
    for (auto method : {schema::HttpMethod::Get, schema::HttpMethod::Head, schema::HttpMethod::Post,
                        schema::HttpMethod::Put, schema::HttpMethod::Patch, schema::HttpMethod::Delete,
                        schema::HttpMethod::Options})
        if (schema::to_text(method) == upper) return method;
    return std::nullopt;
}

// Shifts only a to z, whatever the locale: 'g' is 103, and 103 - 97 + 65 is 71, 'G'. Other bytes,
// those of UTF-8 sequences included, stay as they are.
std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Empty text counts as blank, as all_of holds for an empty range. The unsigned char matters:
// isspace is undefined for the negative values a plain char can have.
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

std::optional<schema::RouteMatcherRef> route_binding(SendArgs& args) {
    // The matcher decides: without one, an upstream or gateway URL in the arguments is ignored.
    if (!args.routeMatcher) return std::nullopt;
    return schema::RouteMatcherRef{std::move(*args.routeMatcher), std::move(args.routeUpstream),
                                   std::move(args.routeGatewayUrl)};
}

schema::Body body_of(BodyInput input) {
    schema::Body body;
    body.contentType = std::move(input.contentType);
    body.content = std::move(input.content);
    body.kind = input.kind;
    body.parts = input.parts ? std::move(*input.parts) : std::vector<schema::BodyPart>{};
    body.filePath = std::move(input.filePath);
    body.noContentType = input.noContentType.value_or(false);
    return body;
}

}  // namespace

engine::SendCtx PreparedSend::context() const {
    engine::SendCtx ctx;
    ctx.providers = providers;
    ctx.secrets = secrets;
    if (workspace_dir) ctx.workspace = *workspace_dir;
    return ctx;
}

engine::SendCtx PreparedSend::take_context() {
    engine::SendCtx ctx;
    ctx.providers = std::move(providers);
    ctx.secrets = std::move(secrets);
    // Copied, not moved, so workspace_dir stays readable after the providers and secrets are gone.
    if (workspace_dir) ctx.workspace = *workspace_dir;
    return ctx;
}

std::optional<schema::AuthRef> auth_ref_of(std::optional<std::string> provider, std::optional<std::string> sender,
                                           std::optional<std::string> org, std::optional<schema::AuthInject> inject,
                                           std::optional<schema::InlineAuth> inline_auth) {
    // A sender or an org alone makes no reference: with only an org given, the request carries no
    // auth at all.
    if (!provider && !inline_auth && !inject) return std::nullopt;
    schema::AuthRef ref;
    // An empty name stands for no named provider; request_secret_names tests for it.
    ref.provider = provider ? std::move(*provider) : std::string();
    ref.sender = std::move(sender);
    // An empty org is treated like an absent one.
    if (org && !org->empty()) ref.org = std::move(org);
    ref.inject = std::move(inject);
    ref.inlineAuth = std::move(inline_auth);
    return ref;
}

ProjectDocuments load_auth_and_routes(const std::optional<std::string>& workspace_dir) {
    ProjectDocuments out;
    if (!workspace_dir) return out;
    out.providers = auth::load_providers(*workspace_dir);
    out.routes = route::load_matchers(*workspace_dir);
    return out;
}

std::vector<std::string> request_secret_names(const engine::Engine& engine, const schema::Request& request,
                                              const SettingsLayers& layers,
                                              const std::vector<schema::AuthProvider>& providers,
                                              const std::optional<std::string>& workspace_dir) {
    std::vector<std::string> names;
    if (request.auth) {
        const auto it = std::find_if(providers.begin(), providers.end(),
                                     [&](const schema::AuthProvider& p) { return p.name == request.auth->provider; });
        // Without the empty test, a reference holding only inline auth could match a provider
        // whose own name is empty. A name that matches no provider adds no secrets and is not an
        // error here.
        if (!request.auth->provider.empty() && it != providers.end()) names = it->secretRefs;
        // Inline names are added to the provider's, not put in their place.
        if (const auto& inline_auth = request.auth->inlineAuth) {
            names.push_back(inline_auth->valueRef);
            names.insert(names.end(), inline_auth->secretRefs.begin(), inline_auth->secretRefs.end());
        }
    }
    // The settings take only the workspace folder from the context; providers and secrets are
    // left out rather than copied on every send.
    engine::SendCtx ctx;
    if (workspace_dir) ctx.workspace = *workspace_dir;
    // The resolved settings are used instead of request.settings, so a certificate or proxy
    // password that comes from an outer layer is counted too.
    const auto effective = engine.effective_settings(request, layers, ctx);
    if (effective.tls) {
        if (effective.tls->value.clientCertRef) names.push_back(*effective.tls->value.clientCertRef);
        if (effective.tls->value.clientKeyRef) names.push_back(*effective.tls->value.clientKeyRef);
    }
    if (effective.proxy && effective.proxy->value.auth) names.push_back(effective.proxy->value.auth->passwordRef);
    // Hooks see the secrets the script tester would give them.
    const engine::EffectiveScripts hooks = engine::effective_scripts(request, layers);
    for (const auto* hook : {&hooks.pre, &hooks.post}) {
        if (!*hook) continue;
        for (std::string& name : commands::scripts::referenced_secrets(**hook)) names.push_back(std::move(name));
    }
    // An expectation may repeat a credential the request sends, kept as the secret it reads.
    if (request.tests)
        for (std::string& name : engine::chain::secret_names_in(*request.tests)) names.push_back(std::move(name));
    // References are pushed above without a look at their text, so blank ones are dropped here in
    // one place. Duplicates may remain; read_project_secrets removes them.
    std::erase_if(names, [](const std::string& name) { return is_blank(name); });
    return names;
}

schema::TextMap read_project_secrets(const std::optional<std::string>& project_id, std::vector<std::string> names) {
    // unique drops only equal neighbours, hence the sort: b, a, b becomes a, b, b and then a, b.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // With no project or no names the secret store is not touched.
    if (!project_id || names.empty()) return {};
    return secrets::read_secrets(secrets::process_store(), *project_id, names);
}

schema::TextMap request_secrets(const engine::Engine& engine, const schema::Request& request,
                                const SettingsLayers& layers, const std::vector<schema::AuthProvider>& providers,
                                const std::optional<std::string>& workspace_dir,
                                const std::optional<std::string>& project_id) {
    // Tested before the names are gathered, which spares resolving settings and scanning scripts
    // when there is no project to read from.
    if (!project_id) return {};
    return read_project_secrets(project_id, request_secret_names(engine, request, layers, providers, workspace_dir));
}

schema::Result<std::string> descriptor_file(const engine::Engine& engine, const std::string& named,
                                            const std::optional<std::string>& workspace_dir) {
    std::optional<std::filesystem::path> workspace;
    if (workspace_dir) workspace = *workspace_dir;
    auto placed = engine::grpc_descriptor_file(workspace, named, engine.picked_files());
    // A refused placement is returned as the engine's own error, converted, so the caller can show
    // its reason.
    if (!placed) return placed.error().to_error();
    return std::move(placed).value();
}

PreparedSend prepare_built(schema::Request request, SendArgs& args) {
    // An absent or empty name keeps the one the caller set, such as "ad-hoc" from prepare_send.
    if (args.requestName && !args.requestName->empty()) request.name = std::move(*args.requestName);
    // The workspace folder is only read here and copied below, as is the project id, so both are
    // still in the arguments after this call.
    auto documents = load_auth_and_routes(args.workspaceDir);
    request.auth = auth_ref_of(std::move(args.authProvider), std::move(args.authSender), std::move(args.authOrg),
                               std::move(args.authInject), std::move(args.authInline));
    request.routeMatcher = route_binding(args);
    request.useCookieJar = args.useCookieJar;
    request.settings = std::move(args.settings);
    request.scripts = std::move(args.scripts);

    PreparedSend prepared;
    // The request is moved only now, so every field must be set on it above this point.
    prepared.request = std::move(request);
    prepared.environment = schema::Environment{"selected", std::move(args.envVariables)};
    prepared.providers = std::move(documents.providers);
    prepared.routes = std::move(documents.routes);
    prepared.workspace_dir = args.workspaceDir;
    prepared.project_id = args.projectId;
    return prepared;
}

schema::Result<PreparedSend> prepare_send(SendArgs& args) {
    // Works on a copy, and nothing has been moved yet when a method is refused, so the arguments
    // are intact after that error. The message shows the upper-case form.
    const std::string upper = ascii_upper(args.method);
    auto method = method_named(upper);
    if (!method) return schema::Error::format("unsupported method: {}", upper);
    schema::Request request;
    request.name = "ad-hoc";
    request.protocol = schema::Protocol::Http;
    request.method = *method;
    request.url = std::move(args.url);
    request.query = std::move(args.query);
    request.headers = std::move(args.headers);
    // Without a body argument the request's body stays unset, which differs from a body with empty
    // content.
    if (args.body) request.body = body_of(std::move(*args.body));
    return prepare_built(std::move(request), args);
}

}  // namespace morvane::desktop::commands::request
