/*
 * Takes a request from its description to a finished response. Sends, streams, duplex connections
 * and tool listings all pass through prepare, which checks project trust, resolves the credential,
 * fills variables, runs the pre hook, settles file paths, routes and signs. The result then goes,
 * with a context of settings, secrets and placed credentials, to the handler for its protocol.
 * send_with_settings adds at most one retry with a renewed credential and then the post hook. The
 * GraphQL and MCP handlers are built on the same HTTP protocol object, which also holds the send
 * options and cookies. The steps in prepare depend on their order, since signing and the header
 * check must see the request as it will go out.
 */
#include <morvane/engine/engine.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include <morvane/engine/header_check.hpp>
#include <morvane/engine/protocol/graphql/graphql_protocol.hpp>
#include <morvane/engine/protocol/mcp/mcp_protocol.hpp>
#include <morvane/engine/resolve.hpp>
#include <morvane/engine/script_views.hpp>
#include <morvane/engine/scripting/script_engine.hpp>
#include <morvane/engine/substitute.hpp>
#include <morvane/engine/text.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine {

using protocol::EngineResponse;

namespace {

// Bytes outside A to Z pass through unchanged. The header names recorded in PlacedCredentials are
// in this form, so a name has to be lowered before it is compared with them.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Compares entry by entry, so "cookie" finds "Cookie". Returns end() when there is no match.
schema::TextMap::iterator find_header(schema::TextMap& headers, std::string_view name) {
    return std::find_if(headers.begin(), headers.end(),
                        [&](const auto& header) { return equals_ignoring_ascii_case(header.first, name); });
}

// The prefix is a cookie name with its "=", compared with the start of each piece. In "a=1; sid=2"
// the prefix "sid=" matches but "id=" does not, which a plain substring search would get wrong.
bool cookie_has(std::string_view value, std::string_view prefix) {
    while (true) {
        const std::size_t semicolon = value.find(';');
        std::string_view piece = value.substr(0, semicolon);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        if (piece.starts_with(prefix)) return true;
        if (semicolon == std::string_view::npos) return false;
        value.remove_prefix(semicolon + 1);
    }
}

// A header a credential placed whose {{variables}} all filled in empty carries no credential, and
// goes out no more than an empty token does.
void drop_empty_credential(schema::Request& request, const schema::AuthInject& inject,
                           protocol::PlacedCredentials& placed) {
    // Goes on only if the credential itself added the header. One that the request already had is
    // not in the record and stays, even when its value is empty.
    const auto at = std::find(placed.headers.begin(), placed.headers.end(), lower_ascii(inject.name));
    const auto header = find_header(request.headers, inject.name);
    if (at == placed.headers.end() || header == request.headers.end()) return;
    // Rebuilds the template with its placeholders cut out, which is what the header holds if they
    // were all empty. "Bearer {{token}}" gives "Bearer ", and a header equal to that is dropped.
    std::string literal;
    for (std::size_t from = 0;;) {
        const std::size_t open = inject.templateText.find("{{", from);
        const std::size_t close = open == std::string::npos ? open : inject.templateText.find("}}", open + 2);
        // An opening without a closing pair is plain text, so the rest is taken as it stands.
        if (close == std::string::npos) {
            literal += inject.templateText.substr(from);
            break;
        }
        literal += inject.templateText.substr(from, open - from);
        from = close + 2;
    }
    // A template without placeholders equals its own literal. Its fixed value is meant as written
    // and must not be mistaken for an empty credential.
    if (literal == inject.templateText || header->second != literal) return;
    request.headers.erase(header);
    placed.headers.erase(at);
}

// In the words of the protocol the request speaks.
EngineError header_refusal(schema::Protocol protocol, std::string message) {
    switch (protocol) {
        case schema::Protocol::Grpc: return EngineError(EngineError::Grpc{std::move(message)});
        case schema::Protocol::Graphql: return EngineError(EngineError::Graphql{std::move(message)});
        case schema::Protocol::Websocket: return EngineError(EngineError::WebSocket{std::move(message)});
        case schema::Protocol::Mcp: return EngineError(EngineError::Mcp{std::move(message)});
        case schema::Protocol::Http:
        case schema::Protocol::Langgraph: break;
    }
    return EngineError(EngineError::Http{std::move(message)});
}

// Joins the paths as text without looking at the disk, so the file need not exist. A path that is
// already absolute comes back unchanged.
std::string absolute(const std::filesystem::path& workspace, const std::string& path) {
    const std::filesystem::path given(path);
    if (given.is_absolute()) return path;
    return utf8_lossy((workspace / given).string());
}

// A header that carries a secret's value, however it got there, goes no further than a header
// the credential placed: a redirect to another origin drops it.
void place_secret_headers(const schema::Request& request, const std::vector<std::string>& credential_values,
                          const std::optional<schema::TextMap>& secrets, protocol::PlacedCredentials& placed) {
    auto carries_secret = [&](const std::string& value) {
        // Finds the secret anywhere in the value, so "Bearer abc" is caught by the secret "abc".
        // Empty secrets are skipped because an empty string is found in every value and would mark
        // every header.
        auto holds = [&](const std::string& secret) { return !secret.empty() && value.find(secret) != std::string::npos; };
        if (std::any_of(credential_values.begin(), credential_values.end(), holds)) return true;
        return secrets && std::any_of(secrets->begin(), secrets->end(), [&](const auto& s) { return holds(s.second); });
    };
    for (const auto& [name, value] : request.headers) {
        std::string lower = lower_ascii(name);
        // A name already recorded needs no second entry, whatever its letter case in the request.
        if (std::find(placed.headers.begin(), placed.headers.end(), lower) != placed.headers.end()) continue;
        if (carries_secret(value)) placed.headers.push_back(std::move(lower));
    }
}

}  // namespace

// Services left unset get a built-in default. graphql_ and mcp_ are built from http_, and grpc_
// may fall back to grpc_protocol_, so the class must declare those two first: members are
// initialised in declaration order, not in the order of this list. With a supplied grpc service,
// single sends use it, while streams, descriptor pools and options still go to grpc_protocol_.
Engine::Engine(boost::asio::any_io_executor executor, EngineServices services, protocol::http::TrustStoreLocation trust)
    : http_(std::make_shared<protocol::http::HttpProtocol>(executor, trust)),
      grpc_protocol_(std::make_shared<protocol::grpc::GrpcProtocol>(trust)),
      grpc_(services.grpc ? std::move(services.grpc) : grpc_protocol_),
      graphql_(std::make_shared<protocol::graphql::GraphqlProtocol>(http_)),
      mcp_(std::make_shared<protocol::mcp::McpProtocol>(http_)),
      websocket_(services.websocket ? std::move(services.websocket)
                                    : std::make_shared<const protocol::websocket::WebsocketProtocol>()),
      authenticator_(services.authenticator ? std::move(services.authenticator) : auth::unavailable_authenticator()),
      scripts_(services.scripts ? std::move(services.scripts)
                                : std::make_shared<scripting::ScriptEngine>(executor, std::nullopt)),
      routes_(services.routes ? std::move(services.routes) : route::gateway_route_rewriter()),
      signer_(services.signer ? std::move(services.signer) : auth::unavailable_signer()),
      picked_files_(std::move(services.picked_files)),
      project_trust_(std::move(services.project_trust)) {}

Engine::~Engine() = default;

boost::asio::awaitable<EngineResult<EngineResponse>> Engine::send_with_settings(schema::Request request,
                                                                                schema::Environment env, SendCtx ctx,
                                                                                std::vector<schema::RouteMatcher> routes,
                                                                                SendLayers layers) {
    // The request and environment are copied, not moved, because the retry and the post hook need
    // them as they came. Each send prepares from the start, so a retry resolves the credential
    // anew and runs the pre hook again.
    auto first = co_await send_once(request, env, ctx, routes, layers);
    if (!first) co_return std::move(first).error();
    EngineResponse response = std::move(first->response);
    // Its listener has seen it already; a second send would open a second stream.
    if (response.streamed) co_return response;
    // The identity is what invalidate_for needs to find the cached credential, so a send whose
    // credential brought none is not retried.
    if (first->identity && should_reauthenticate(response)) {
        const std::optional<auth::Invalidation> dropped = authenticator_->invalidate_for(*first->identity);
        // When nothing was dropped from the cache, a second send would have no new credential to
        // offer, so the first response stands.
        if (dropped) {
            auto second = co_await send_once(request, env, ctx, routes, layers);
            // A second send that fails outright replaces the first response with its error.
            if (!second) co_return std::move(second).error();
            protocol::ReauthRecord record;
            record.provider = first->identity->provider;
            record.sender = first->identity->sender;
            // Taken from the first response, so the record has to be filled before that response
            // is overwritten below.
            record.triggeredBy = response.status;
            record.tokenAgeMs = dropped->tokenAgeMs;
            record.advertisedRemainingMs = dropped->advertisedRemainingMs;
            // A second refusal is returned with resolved set to false. There is no third attempt.
            record.resolved = second->response.status < 400;
            response = std::move(second->response);
            response.reauth = std::move(record);
        }
    }
    // The hook sees just the final response, after any retry. This is the last use of the
    // arguments, so they can be moved.
    auto finished = co_await run_post_hook(std::move(response), std::move(request), std::move(env), std::move(ctx),
                                           std::move(layers));
    co_return finished;
}

boost::asio::awaitable<EngineResult<EngineResponse>> Engine::send_with_auth(schema::Request request,
                                                                            schema::Environment env, SendCtx ctx,
                                                                            std::vector<schema::RouteMatcher> routes) {
    // A named value, not a temporary: GCC 12 can destroy a braced temporary of a co_await
    // operand twice.
    SendLayers no_layers;
    auto sent = co_await send_with_settings(std::move(request), std::move(env), std::move(ctx), std::move(routes),
                                            std::move(no_layers));
    co_return sent;
}

// Prepares as a single send does, but neither retries after a refused credential nor runs the post
// hook. The protocol is checked after prepare, so for an unsupported one the pre hook has already
// run when NotImplemented comes back.
boost::asio::awaitable<EngineResult<protocol::StreamOutcome>> Engine::send_streaming_with_settings(
    schema::Request request, schema::Environment env, SendCtx ctx, std::vector<schema::RouteMatcher> routes,
    SendLayers layers, protocol::StreamSink on_event, protocol::StreamRoom room) {
    auto prepared = co_await prepare(std::move(request), std::move(env), ctx, routes, layers);
    if (!prepared) co_return std::move(prepared).error();
    protocol::HandlerContext context = context_for(prepared.value(), layers, ctx);
    switch (prepared->request.protocol) {
        case schema::Protocol::Http:
        case schema::Protocol::Langgraph: break;
        case schema::Protocol::Grpc: co_return EngineError(EngineError::NotImplemented{"use open_duplex for grpc streaming"});
        case schema::Protocol::Graphql: co_return EngineError(EngineError::NotImplemented{"graphql has no streaming response"});
        case schema::Protocol::Websocket: co_return EngineError(EngineError::NotImplemented{"use open_duplex for websocket"});
        case schema::Protocol::Mcp:
            co_return EngineError(EngineError::NotImplemented{"mcp has no streaming response; use send"});
    }
    auto streamed = co_await http_->send_streaming_with(std::move(prepared->request), std::move(context),
                                                        std::move(on_event), std::move(room));
    co_return streamed;
}

boost::asio::awaitable<EngineResult<protocol::DuplexOpened>> Engine::open_duplex_with_settings(
    schema::Request request, schema::Environment env, SendCtx ctx, std::vector<schema::RouteMatcher> routes,
    SendLayers layers) {
    auto prepared = co_await prepare(std::move(request), std::move(env), ctx, routes, layers);
    if (!prepared) co_return std::move(prepared).error();
    protocol::HandlerContext context = context_for(prepared.value(), layers, ctx);
    switch (prepared->request.protocol) {
        case schema::Protocol::Grpc: {
            // Streams go to grpc_protocol_ directly, even when the constructor was given another
            // grpc service for single sends.
            auto opened = co_await grpc_protocol_->open_stream_with(std::move(prepared->request), std::move(context));
            co_return opened;
        }
        case schema::Protocol::Websocket: {
            auto opened = co_await websocket_->connect(std::move(prepared->request));
            co_return opened;
        }
        case schema::Protocol::Http:
        case schema::Protocol::Graphql:
        case schema::Protocol::Langgraph:
        case schema::Protocol::Mcp: break;
    }
    co_return EngineError(EngineError::NotImplemented{"open_duplex is only for grpc streaming and websocket"});
}

boost::asio::awaitable<EngineResult<SendOutcome>> Engine::send_once(schema::Request request, schema::Environment env,
                                                                    const SendCtx& ctx,
                                                                    const std::vector<schema::RouteMatcher>& routes,
                                                                    const SendLayers& layers) {
    auto prepared = co_await prepare(std::move(request), std::move(env), ctx, routes, layers);
    if (!prepared) co_return std::move(prepared).error();
    protocol::HandlerContext context = context_for(prepared.value(), layers, ctx);
    protocol::ProtocolHandler* handler = handler_for(prepared->request.protocol);
    if (!handler) {
        co_return EngineError(EngineError::NotImplemented{"websocket has no single-shot send; use open_duplex"});
    }
    std::optional<EngineResult<EngineResponse>> sent;
    // GraphQL and MCP read their replies whole whatever their type.
    if (ctx.event_stream && handler == http_.get()) {
        // Copied because ctx is const here and the caller may pass it to a second send.
        protocol::EventStreamHandoff handoff = *ctx.event_stream;
        sent = co_await http_->send_handing_off(std::move(prepared->request), std::move(context), std::move(handoff));
    } else {
        sent = co_await handler->send_with(std::move(prepared->request), std::move(context));
    }
    if (!*sent) co_return std::move(*sent).error();
    // The identity travels with the response so that send_with_settings can invalidate the right
    // credential. The pre hook's logs are attached here too, and the post hook's are added after
    // them later.
    SendOutcome outcome{std::move(*sent).value(), std::move(prepared->identity)};
    outcome.response.script_logs = std::move(prepared->logs);
    co_return outcome;
}

// Gives the refusal to report, or nullopt when the provider may be used. A script provider is
// settled by the first test, so the test for named secrets concerns the other kinds.
std::optional<EngineError> Engine::held_provider(const schema::AuthProvider& provider, const SendCtx& ctx) const {
    if (provider.kind == schema::AuthProviderKind::Script)
        return held_until_trusted(project_trust_, ctx.workspace,
                                  fmt::format("the script auth provider '{}'", provider.name));
    // Its token request would carry the user's secrets to whichever host the project names.
    if (names_a_secret(provider))
        return held_until_trusted(project_trust_, ctx.workspace,
                                  fmt::format("the auth provider '{}', which sends the secrets it names", provider.name));
    return std::nullopt;
}

std::optional<EngineError> Engine::held_before_trust(const schema::Request& request, const SendLayers& layers,
                                                     const SendCtx& ctx) const {
    // A trusted workspace skips every check below. Otherwise the first reason found is returned,
    // so the message names one thing at a time.
    if (may_run(project_trust_, ctx.workspace)) return std::nullopt;
    // Hooks are worked out from the request and its layers just as prepare and run_post_hook do,
    // so what is checked here is what would run.
    const EffectiveScripts scripts = effective_scripts(request, layers);
    if (scripts.pre) return held_until_trusted(project_trust_, ctx.workspace, "the pre hook");
    if (scripts.post) return held_until_trusted(project_trust_, ctx.workspace, "the post hook");
    if (request.auth && !request.auth->provider.empty()) {
        const auto named = [&](const schema::AuthProvider& p) { return p.name == request.auth->provider; };
        const auto provider = std::find_if(ctx.providers.begin(), ctx.providers.end(), named);
        // A name that matches no provider is no reason to hold the request. It goes on to the
        // authenticator in prepare.
        if (provider != ctx.providers.end()) {
            if (auto held = held_provider(*provider, ctx)) return held;
        }
    }
    // The app's own proxy is the user's; one from a request, collection or provider is the project's.
    const settings::EffectiveSettings effective = effective_settings(request, layers, ctx);
    if (effective.proxy && effective.proxy->value.auth && effective.proxy->source != settings::SettingSource::Global)
        return held_until_trusted(project_trust_, ctx.workspace,
                                  fmt::format("the proxy password '{}' set by {}",
                                              effective.proxy->value.auth->passwordRef, effective.proxy->origin()));
    return std::nullopt;
}

// Works on a copy of the request and returns either a complete PreparedRequest or the first error.
// Trust is checked before anything else, since the steps after it can send tokens and run scripts
// that the project supplies.
boost::asio::awaitable<EngineResult<PreparedRequest>> Engine::prepare(schema::Request request, schema::Environment env,
                                                                      const SendCtx& ctx,
                                                                      const std::vector<schema::RouteMatcher>& routes,
                                                                      const SendLayers& layers) {
    if (auto held = held_before_trust(request, layers, ctx)) co_return std::move(*held);
    PreparedRequest prepared;
    // Before the provider's token call, which would go out with the same settings.
    if (auto refused = effective_settings(request, layers, ctx).caBundleRefused)
        co_return EngineError(EngineError::Transport{std::move(*refused)});
    auto credential = co_await authenticator_->resolve(request, env, ctx);
    if (!credential) co_return std::move(credential).error();

    // The request itself stays as it came, because the effective scripts are still read from it
    // after this copy begins to change.
    schema::Request working = request;
    std::optional<schema::AuthInject> body_inject, header_inject;
    std::optional<auth::SigningPlan> signing;
    schema::TextMap credential_vars;
    if (credential->has_value()) {
        auth::Credential& c = *credential.value();
        // A credential either signs or is injected. Signing covers the finished request, so the
        // plan is put aside until the end.
        if (c.signing) {
            signing = std::move(c.signing);
        } else if (c.inject) {
            if (c.inject->target == schema::InjectTarget::Body) {
                // A body credential waits until variables are filled. The other targets are placed
                // now, so that the variables in their templates are filled along with the rest of
                // the request.
                body_inject = c.inject;
            } else {
                place_credential(working, *c.inject, prepared.placed);
                if (c.inject->target == schema::InjectTarget::Header) header_inject = c.inject;
            }
        }
        // The values are copied before the map is moved away on the next step.
        // place_secret_headers later searches the headers for them.
        for (const auto& [name, value] : c.variables) prepared.credential_values.push_back(value);
        credential_vars = std::move(c.variables);
        prepared.identity = std::move(c.identity);
    }

    schema::Environment working_env = with_vars(env, credential_vars);
    const EffectiveScripts scripts = effective_scripts(request, layers);
    const bool strict = strict_variables();
    // With a pre hook the first pass is lenient, because the hook may yet set the missing
    // variables. A strict pass here would refuse {{id}} before the hook had a chance to supply it.
    auto first = resolve(working, working_env, strict && !scripts.pre);
    if (!first) co_return std::move(first).error();
    working = std::move(first).value();

    if (scripts.pre) {
        scripting::ScriptBindings bindings;
        // The hook is shown the request with its variables filled in, including any header, query
        // or cookie credential placed above.
        bindings.request_json = request_json(working);
        bindings.variables = working_env.variables;
        bindings.environment = working_env.variables;
        bindings.secrets = ctx.secrets;
        std::string phase = "pre";  // named: a temporary of a co_await can be destroyed twice by GCC 12
        auto hook = co_await scripts_->run_request_hook(std::move(bindings), std::move(phase), *scripts.pre);
        if (!hook) co_return std::move(hook).error();
        for (std::string& line : hook->logs) prepared.logs.push_back({"pre", std::move(line)});
        // The hook's variables join the environment, and the request is resolved a second time
        // with them. Strictness applies in this pass, since nothing later can supply a missing
        // value.
        working_env = with_vars(working_env, hook->variables);
        auto second = resolve(working, working_env, strict);
        if (!second) co_return std::move(second).error();
        working = std::move(second).value();
    }

    // Whether the credential's variables came out empty is known only after the last resolve.
    if (header_inject) drop_empty_credential(working, *header_inject, prepared.placed);
    if (body_inject) {
        auto injected = authenticator_->inject_body(working, *body_inject, working_env, strict_variables());
        if (!injected) co_return std::move(injected).error();
        working = std::move(injected).value();
    }

    // Paths may contain variables, so they are checked once those are filled. It comes before the
    // paths are made absolute, so a refusal quotes the path as the request names it.
    if (auto refused = refuse_unpicked_body_files(working, ctx.workspace, picked_files_)) co_return std::move(*refused);
    absolutize_body_paths(working, ctx.workspace);
    // Before the route matcher, which compiles the proto to transcode.
    if (auto refused = place_grpc_descriptor_files(working, ctx.workspace, picked_files_)) co_return std::move(*refused);

    // Uses the working environment, so a gateway URL can refer to variables from the credential or
    // the pre hook.
    auto routed = apply_route_matcher(working, routes, working_env);
    if (!routed) co_return std::move(routed).error();
    working = std::move(routed).value();

    // Signing follows routing and every other change, because a signature no longer fits if the
    // signed parts change afterwards. The steps after this one read the request but leave it as it
    // is.
    if (signing) {
        if (auto failed = signer_->sign(working, *signing, std::chrono::system_clock::now())) co_return std::move(*failed);
    }
    // Last, over everything that wrote a header: the request, its variables, its hook, its credential.
    if (auto problem = request_header_problem(working)) co_return header_refusal(working.protocol, std::move(*problem));
    // Needs the final headers, so it runs after the last change and before the request is moved.
    // It adds names to the record and leaves the request alone.
    place_secret_headers(working, prepared.credential_values, ctx.secrets, prepared.placed);
    prepared.request = std::move(working);
    co_return prepared;
}

// Runs the post hook, if there is one, over the finished response. The request serves to find the
// script, and the environment is the caller's own, without variables set by the pre hook. A
// failing hook returns its error in place of the response.
boost::asio::awaitable<EngineResult<EngineResponse>> Engine::run_post_hook(EngineResponse response,
                                                                           schema::Request request,
                                                                           schema::Environment env, SendCtx ctx,
                                                                           SendLayers layers) {
    const EffectiveScripts scripts = effective_scripts(request, layers);
    if (!scripts.post) co_return response;
    scripting::ScriptBindings bindings;
    // The hook sees the request recorded as sent, which may differ from the request given here
    // after variables, routing and credentials. Without such a record request_json keeps its
    // default.
    if (response.sent_request) bindings.request_json = request_json(*response.sent_request);
    bindings.response_json = response_json(response);
    bindings.variables = env.variables;
    bindings.environment = env.variables;
    bindings.secrets = ctx.secrets;
    std::string phase = "post";  // named, as for "pre"
    auto hook = co_await scripts_->run_request_hook(std::move(bindings), std::move(phase), *scripts.post);
    if (!hook) co_return std::move(hook).error();
    for (std::string& line : hook->logs) response.script_logs.push_back({"post", std::move(line)});
    // The variables are handed back in the response, leaving the caller to decide what becomes of
    // them.
    response.script_vars = std::move(hook->variables);
    co_return response;
}

boost::asio::awaitable<EngineResult<protocol::mcp::McpToolList>> Engine::list_mcp_tools(
    schema::Request request, schema::Environment env, SendCtx ctx, std::vector<schema::RouteMatcher> routes,
    SendLayers layers) {
    // Set before prepare, so that routing, credentials and error messages treat the request as
    // MCP. Removing the body also means that no body file is checked.
    request.protocol = schema::Protocol::Mcp;
    request.method = schema::HttpMethod::Post;
    request.body.reset();
    auto prepared = co_await prepare(std::move(request), std::move(env), ctx, routes, layers);
    if (!prepared) co_return std::move(prepared).error();
    protocol::HandlerContext context = context_for(prepared.value(), layers, ctx);
    // Narrows the settings inside the context, so it must run before the context is moved into the
    // call. The returned limit is the size the reply is judged by.
    const std::size_t reply_limit = bound_probe(context.settings, tool_list_reply_bytes_);
    auto listed = co_await mcp_->list_tools(std::move(prepared->request), std::move(context), reply_limit);
    co_return listed;
}

// Combines the request's own settings, the layers and the options held by http_, then settles the
// paths among them against the workspace. The result is worked out anew on each call, so options
// changed during a send can show in a later call.
settings::EffectiveSettings Engine::effective_settings(const schema::Request& request, const SendLayers& layers,
                                                       const SendCtx& ctx) const {
    settings::EffectiveSettings effective = settings::EffectiveSettings::resolve(request.settings, layers,
                                                                                 http_->options());
    effective.place_paths(ctx.workspace, picked_files_);
    return effective;
}

void Engine::set_send_options(settings::SendOptions options) {
    // The gRPC side takes a copy first, since the original is moved into http_. effective_settings
    // and strict_variables both read the options back from http_.
    grpc_protocol_->set_options(options);
    http_->set_options(std::move(options));
}

bool Engine::strict_variables() const { return http_->options().strictVariables; }

// A request without a matcher, or one naming a matcher not in the list, comes back unchanged and
// without an error.
EngineResult<schema::Request> Engine::apply_route_matcher(const schema::Request& request,
                                                          const std::vector<schema::RouteMatcher>& routes,
                                                          const schema::Environment& env) {
    if (!request.routeMatcher) return request;
    const schema::RouteMatcherRef& ref = *request.routeMatcher;
    auto matcher = std::find_if(routes.begin(), routes.end(), [&](const auto& m) { return m.name == ref.matcher; });
    if (matcher == routes.end()) return request;
    route::RouteBinding binding{ref.matcher, ref.upstream, std::nullopt};
    if (ref.gatewayUrl) binding.gatewayUrl = substitute(*ref.gatewayUrl, env.variables);

    // A gateway that transcodes gRPC gets a transcoded request built from the proto file. This
    // relies on prepare having settled protoPath beforehand.
    if (request.protocol == schema::Protocol::Grpc && routes_->gateway_transcodes(*matcher) && request.grpc &&
        request.grpc->protoPath) {
        // A source that does not compile leaves the request to the plain rewrite.
        auto pool = grpc_protocol_->pool_for(*request.grpc->protoPath);
        std::optional<schema::Request> transcoded;
        if (pool) transcoded = routes_->transcode(request, pool.value());
        if (transcoded) {
            auto rewritten = routes_->rewrite(*transcoded, *matcher, binding);
            if (!rewritten) return std::move(rewritten).error();
            // If no route matches, the transcoded request can still be sent to the gateway's
            // address. With a blank or missing gateway URL it is given up, and the original gRPC
            // request goes through the plain rewrite below.
            if (rewritten->matched) return std::move(rewritten->request);
            const std::string_view gateway = binding.gatewayUrl ? trim(*binding.gatewayUrl) : std::string_view{};
            if (!gateway.empty()) return retarget_origin(std::move(*transcoded), gateway);
        }
    }
    auto rewritten = routes_->rewrite(request, *matcher, binding);
    if (!rewritten) return std::move(rewritten).error();
    return std::move(rewritten->request);
}

std::vector<protocol::CookieInfo> Engine::cookies() const { return http_->cookies(); }
void Engine::clear_cookies() { http_->clear_cookies(); }
bool Engine::remove_cookie(std::string_view domain, std::string_view path, std::string_view name) {
    return http_->remove_cookie(domain, path, name);
}
boost::asio::awaitable<EngineResult<auth::AuthOutcome>> Engine::resolve_for(const schema::AuthProvider& provider,
                                                                            const schema::Environment& env,
                                                                            const SendCtx& sources,
                                                                            std::optional<std::string> sender,
                                                                            std::optional<std::string> org) {
    // These calls reach the authenticator without going through prepare, so each must make the
    // trust check itself before a token request or script can start.
    if (auto held = held_provider(provider, sources)) co_return std::move(*held);
    auto outcome = co_await authenticator_->resolve_for(provider, env, sources, std::move(sender), std::move(org));
    co_return outcome;
}

boost::asio::awaitable<EngineResult<auth::AuthOutcome>> Engine::resolve_as(const schema::AuthProvider& provider,
                                                                           const schema::Environment& env,
                                                                           const SendCtx& sources,
                                                                           std::optional<std::string> sender) {
    if (auto held = held_provider(provider, sources)) co_return std::move(*held);
    auto outcome = co_await authenticator_->resolve_as(provider, env, sources, std::move(sender));
    co_return outcome;
}

void Engine::clear_auth_cache() { authenticator_->clear_cache(); }
bool Engine::cancel_authorization(std::string_view flow_id) { return authenticator_->cancel_flow(flow_id); }

boost::asio::awaitable<EngineResult<auth::oauth::Endpoints>> Engine::discover_oidc(std::string issuer) {
    auto found = co_await authenticator_->discover_oidc(std::move(issuer));
    co_return found;
}

boost::asio::awaitable<EngineResult<auth::oauth::PendingAuthorization>> Engine::begin_authorization(
    schema::AuthProvider provider, schema::Environment env, SendCtx sources, std::optional<std::string> sender) {
    if (auto held = held_provider(provider, sources)) co_return std::move(*held);
    auto pending = co_await authenticator_->begin_authorization(provider, env, sources, std::move(sender));
    co_return pending;
}

boost::asio::awaitable<EngineResult<auth::AuthOutcome>> Engine::await_authorization(schema::AuthProvider provider,
                                                                                    std::string flow_id,
                                                                                    std::optional<std::string> sender) {
    // Takes up a flow by its id. The trust check belongs to begin_authorization, before the flow
    // starts.
    auto outcome = co_await authenticator_->await_authorization(provider, std::move(flow_id), std::move(sender));
    co_return outcome;
}

boost::asio::awaitable<EngineResult<auth::oauth::PendingDeviceAuthorization>> Engine::begin_device_authorization(
    schema::AuthProvider provider, schema::Environment env, SendCtx sources, std::optional<std::string> sender) {
    if (auto held = held_provider(provider, sources)) co_return std::move(*held);
    auto pending = co_await authenticator_->begin_device_authorization(provider, env, sources, std::move(sender));
    co_return pending;
}

boost::asio::awaitable<EngineResult<auth::AuthOutcome>> Engine::await_device_authorization(
    schema::AuthProvider provider, std::string flow_id, std::optional<std::string> sender) {
    auto outcome =
        co_await authenticator_->await_device_authorization(provider, std::move(flow_id), std::move(sender));
    co_return outcome;
}

boost::asio::awaitable<EngineResult<std::vector<auth::oauth::OidcUser>>> Engine::fetch_oidc_senders(
    schema::AuthProvider provider, schema::Environment env, SendCtx sources) {
    if (auto held = held_provider(provider, sources)) co_return std::move(*held);
    auto users = co_await authenticator_->fetch_oidc_senders(provider, env, sources);
    co_return users;
}

// A reply one byte past the cap is told from one as long by its size; a cut on a character
// boundary may take up to three bytes off.
constexpr std::uint64_t probe_cap_margin = 4;

// Narrows the timeout and the response cap in place and returns the size the reply must fit. With
// reply_bytes 1000, a cap of 0 gives 1000 and one of 500 gives 500, and the stored cap becomes
// 1004 or 504.
std::size_t Engine::bound_probe(settings::EffectiveSettings& settings, std::size_t reply_bytes) const {
    // Zero stands for no limit in these settings, so it takes the bound instead of passing as the
    // smallest value.
    const auto within = [](std::uint64_t value, std::uint64_t bound) {
        return value == 0 || value > bound ? bound : value;
    };
    const auto total = static_cast<std::uint64_t>(probe_limits_.total.count());
    settings.timeoutMs.value = within(settings.timeoutMs.value, total);
    // A cap the settings narrow it to is the size the reply must fit, never a cut that the
    // probe would then read as a malformed reply.
    const auto reply = static_cast<std::size_t>(within(settings.maxResponseBytes.value, reply_bytes));
    settings.maxResponseBytes.value = reply + probe_cap_margin;
    return reply;
}

protocol::HandlerContext Engine::context_for(PreparedRequest& prepared, const SendLayers& layers,
                                            const SendCtx& ctx) const {
    // Call this once for each prepared request and before its request is moved away: it reads the
    // settings from that request and moves the placed credentials out.
    return {effective_settings(prepared.request, layers, ctx), secrets_of(ctx), std::move(prepared.placed)};
}

// The pointer is borrowed from the engine's own shared pointers and must not outlive them. A null
// result means that the protocol has no single-shot send, which send_once turns into an error.
protocol::ProtocolHandler* Engine::handler_for(schema::Protocol protocol) const {
    switch (protocol) {
        case schema::Protocol::Http:
        case schema::Protocol::Langgraph: return http_.get();
        case schema::Protocol::Grpc: return grpc_.get();
        case schema::Protocol::Graphql: return graphql_.get();
        case schema::Protocol::Mcp: return mcp_.get();
        case schema::Protocol::Websocket: return nullptr;
    }
    return nullptr;
}

// Decides whether a fresh credential is worth one more try. A 401 is enough by itself, but a 403
// often means a missing permission that a new token would not change, so it needs a sign of an
// expired or invalid token.
bool should_reauthenticate(const EngineResponse& response) {
    if (response.status == 401) return true;
    if (response.status != 403) return false;
    if (auto challenge = response.header("www-authenticate")) {
        // Lowering the header first lets Error="Invalid_Token" match as well.
        if (lower_ascii(*challenge).find(R"(error="invalid_token")") != std::string::npos) return true;
    }
    // The markers are ASCII, so a prefix cut inside a multi-byte character cannot match falsely.
    const std::string_view prefix = std::string_view(response.body).substr(0, 4096);
    static constexpr std::array<std::string_view, 6> markers = {"ExpiredToken", "ExpiredTokenException",
                                                                "TokenExpiredError", "RequestExpired",
                                                                "InvalidSecurityToken", "token_expired"};
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view marker) { return prefix.find(marker) != std::string_view::npos; });
}

const schema::TextMap& secrets_of(const SendCtx& ctx) {
    // Static, so that the returned reference stays valid when there are no secrets. Otherwise it
    // points into ctx, which must outlive its use.
    static const schema::TextMap empty;
    return ctx.secrets ? *ctx.secrets : empty;
}

schema::Request blank_request(std::string url) {
    schema::Request request;
    request.name = "schema source";
    request.protocol = schema::Protocol::Http;
    request.method = schema::HttpMethod::Post;
    request.url = std::move(url);
    return request;
}

schema::Request retarget_origin(schema::Request request, std::string_view gateway_url) {
    std::string_view path;
    const std::size_t scheme = request.url.find("://");
    if (scheme != std::string::npos) {
        // Starting three characters on skips the slashes of "://" itself.
        const std::size_t slash = request.url.find('/', scheme + 3);
        if (slash != std::string::npos) path = std::string_view(request.url).substr(slash);
    }
    while (!gateway_url.empty() && gateway_url.back() == '/') gateway_url.remove_suffix(1);
    // path is a view into request.url, so the new text is built in full before the assignment
    // replaces what it points to.
    request.url = std::string(gateway_url) + std::string(path);
    return request;
}

// Without a workspace there is nothing to join to, and relative paths stay as they are.
void absolutize_body_paths(schema::Request& request, const std::optional<std::filesystem::path>& workspace) {
    if (!workspace || !request.body) return;
    if (request.body->filePath) request.body->filePath = absolute(*workspace, *request.body->filePath);
    for (auto& part : request.body->parts) {
        if (part.filePath) part.filePath = absolute(*workspace, *part.filePath);
    }
}

std::string outside_project_refusal(std::string_view named) {
    // The project rule's own text, and the user's way back in.
    return fmt::format("{} is outside the project; choose the file again to send it", named);
}

// On success gives the path that project_file settled on, not the one named.
schema::Result<std::string> send_file(const std::optional<std::filesystem::path>& workspace, std::string_view named,
                                      const schema::PickedFile& picked) {
    auto placed = schema::project_file(workspace, named, picked);
    if (placed) return utf8_lossy(placed->path.string());
    std::string message = std::move(placed).error().message;
    // The refusal is recognised by its exact text. If the wording in project_file changes, this
    // stops matching and the user gets the message without the advice to choose the file again.
    if (message == fmt::format("{} is outside the project", named)) message = outside_project_refusal(named);
    return schema::Error(std::move(message));
}

// Checks without changing the request, discarding the path that send_file found. prepare calls
// absolutize_body_paths afterwards to do the rewriting.
std::optional<EngineError> refuse_unpicked_body_files(const schema::Request& request,
                                                      const std::optional<std::filesystem::path>& workspace,
                                                      const schema::PickedFile& picked) {
    if (!request.body) return std::nullopt;
    auto refusal = [&](const std::optional<std::string>& path) -> std::optional<EngineError> {
        // A missing or empty path names no file, so there is nothing to refuse here.
        if (!path || path->empty()) return std::nullopt;
        auto placed = send_file(workspace, *path, picked);
        if (placed) return std::nullopt;
        return EngineError(EngineError::Body{std::move(placed).error().message});
    };
    const schema::Body& body = *request.body;
    // A body without a kind counts as text, so its filePath is not checked even if one is set.
    switch (body.kind.value_or(schema::BodyKind::Text)) {
        case schema::BodyKind::Text:
            return std::nullopt;
        case schema::BodyKind::File:
            return refusal(body.filePath);
        case schema::BodyKind::Multipart:
            for (const schema::BodyPart& part : body.parts) {
                // Other kinds of part are passed over, even when they have a filePath. The first
                // refused file ends the search.
                if (part.kind != schema::BodyPartKind::File) continue;
                if (auto refused = refusal(part.filePath)) return refused;
            }
            return std::nullopt;
    }
    return std::nullopt;
}

EngineResult<std::string> grpc_descriptor_file(const std::optional<std::filesystem::path>& workspace,
                                               std::string_view named, const schema::PickedFile& picked) {
    auto placed = send_file(workspace, named, picked);
    if (!placed) return EngineError(EngineError::Grpc{std::move(placed).error().message});
    return std::move(placed).value();
}

// Unlike the check on body files, this writes the settled path back into the request. A refusal
// can leave the first path already replaced, which does no harm in prepare, where the working copy
// is then discarded.
std::optional<EngineError> place_grpc_descriptor_files(schema::Request& request,
                                                       const std::optional<std::filesystem::path>& workspace,
                                                       const schema::PickedFile& picked) {
    if (!request.grpc) return std::nullopt;
    for (std::optional<std::string>* path : {&request.grpc->protoPath, &request.grpc->descriptorSetPath}) {
        if (!*path || trim(**path).empty()) {
            // A blank path becomes an absent one, so that later tests such as the protoPath check
            // in apply_route_matcher do not take it for a file.
            path->reset();
            continue;
        }
        auto placed = grpc_descriptor_file(workspace, **path, picked);
        if (!placed) return std::move(placed).error();
        **path = std::move(placed).value();
    }
    return std::nullopt;
}

// Adds the credential's template, with its variables still unfilled, wherever the request has no
// value of that name. The record lists just the header and query names added here, which is how
// later steps tell them from the request's own.
void place_credential(schema::Request& request, const schema::AuthInject& inject, protocol::PlacedCredentials& placed) {
    switch (inject.target) {
        case schema::InjectTarget::Header:
            // An existing header wins in any letter case, so the request never carries two.
            if (find_header(request.headers, inject.name) == request.headers.end()) {
                request.headers.emplace(inject.name, inject.templateText);
                placed.headers.push_back(lower_ascii(inject.name));
            }
            break;
        case schema::InjectTarget::Query:
            // emplace leaves an existing entry alone and reports false, so a parameter the request
            // already had is neither replaced nor recorded.
            if (request.query.emplace(inject.name, inject.templateText).second) placed.query.push_back(inject.name);
            break;
        case schema::InjectTarget::Cookie: {
            // With "a=1" already in the Cookie header, the pair is appended to give "a=1;
            // sid={{token}}". A cookie of the same name wins over the credential. Nothing is
            // recorded here, but place_secret_headers can still add the Cookie header once its
            // value carries a secret.
            const std::string pair = inject.name + "=" + inject.templateText;
            auto cookie = find_header(request.headers, "Cookie");
            if (cookie == request.headers.end()) {
                request.headers.emplace("Cookie", pair);
            } else if (!cookie_has(cookie->second, inject.name + "=")) {
                cookie->second += "; " + pair;
            }
            break;
        }
        // Nothing is placed for these two. prepare injects a body credential after the variables
        // are filled, and puts the credential's variables into the environment.
        case schema::InjectTarget::Body:
        case schema::InjectTarget::Variable: break;
    }
}

}  // namespace morvane::engine
