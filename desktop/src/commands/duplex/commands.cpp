/*
 * Registers the commands with which the page opens WebSocket and gRPC stream sessions and then
 * drives them. Both open commands turn the page's arguments into an ad-hoc request and pass it to
 * open_and_register, which answers the session's id. The send and close commands take that id and
 * act through the shared registry. The open handlers own their arguments and move fields out step
 * by step, so a field taken by one step is no longer there for the next.
 */
#include "commands/duplex/duplex.hpp"

#include "commands/request/prepare.hpp"
#include "lib/command_table.hpp"
#include "lib/shared_state.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::duplex {

namespace asio = boost::asio;
using request::SendArgs;

namespace {

// The send arguments with the further messages of a client stream.
struct StreamArgs : SendArgs {
    std::vector<std::string> messages;
};

// Binds a page key to a field inherited from SendArgs. The member pointer converts to one of
// StreamArgs, so inherited fields and the added messages can stand in the same tuple of keys.
template <class M>
constexpr Member<StreamArgs, M> arg(std::string_view name, M SendArgs::*field) {
    return {name, field};
}

inline constexpr auto auth_keys = std::tuple(
    arg("envVariables", &SendArgs::envVariables), arg("authProvider", &SendArgs::authProvider),
    arg("authSender", &SendArgs::authSender), arg("authOrg", &SendArgs::authOrg),
    arg("authInject", &SendArgs::authInject), arg("authInline", &SendArgs::authInline),
    arg("workspaceDir", &SendArgs::workspaceDir), arg("projectId", &SendArgs::projectId));

inline constexpr auto settings_keys =
    std::tuple(arg("settings", &SendArgs::settings), arg("sendSettings", &SendArgs::sendSettings));

inline constexpr auto ws_connect_keys = request::joined_keys(
    std::tuple(arg("url", &SendArgs::url), arg("headers", &SendArgs::headers)), auth_keys, settings_keys);

// The "messages" entry is spelled out because arg() accepts only members of SendArgs, and this
// field belongs to StreamArgs.
inline constexpr auto grpc_stream_open_keys = request::joined_keys(
    std::tuple(arg("target", &SendArgs::target), arg("service", &SendArgs::service),
               arg("method", &SendArgs::grpcMethod), arg("message", &SendArgs::message),
               Member<StreamArgs, std::vector<std::string>>{"messages", &StreamArgs::messages},
               arg("protoPath", &SendArgs::protoPath), arg("descriptorSource", &SendArgs::descriptorSource),
               arg("descriptorSetPath", &SendArgs::descriptorSetPath), arg("headers", &SendArgs::headers)),
    auth_keys,
    std::tuple(arg("routeMatcher", &SendArgs::routeMatcher), arg("routeUpstream", &SendArgs::routeUpstream),
               arg("routeGatewayUrl", &SendArgs::routeGatewayUrl)),
    settings_keys);

// The ad-hoc request both open commands build, without its protocol's own parts.
schema::Request ad_hoc(schema::Protocol protocol, schema::HttpMethod method, std::string url, SendArgs& args) {
    schema::Request built;
    built.name = "ad-hoc";
    built.protocol = protocol;
    built.method = method;
    built.url = std::move(url);
    built.headers = std::move(args.headers);
    built.auth = request::auth_ref_of(std::move(args.authProvider), std::move(args.authSender),
                                      std::move(args.authOrg), std::move(args.authInject), std::move(args.authInline));
    // Only the request's own settings go in here; sendSettings travel separately, as the layers
    // open_ad_hoc passes on.
    built.settings = std::move(args.settings);
    return built;
}

// Takes from args what ad_hoc left there: the send settings, the variables, the workspace folder
// and the project id. The caller's coroutine frame owns args and awaits this one, so the reference
// stays valid throughout.
asio::awaitable<Result<Json>> open_ad_hoc(engine::Engine& engine, DuplexRegistry& registry, schema::Request built,
                                          SendArgs& args, Channel on_event) {
    // Named rather than passed as a temporary: open_and_register holds it by reference across its
    // suspensions, so it has to live in this frame. Without sendSettings the layers are
    // default-constructed.
    const request::SettingsLayers layers = args.sendSettings ? std::move(*args.sendSettings) : request::SettingsLayers{};
    schema::Environment env{"selected", std::move(args.envVariables)};
    auto id = co_await open_and_register(engine, registry, std::move(built), std::move(env), layers,
                                         std::move(on_event), args.workspaceDir, args.projectId);
    if (!id) co_return std::move(id).error();
    co_return Json(std::move(id).value());
}

asio::awaitable<Result<Json>> ws_connect(engine::Engine& engine, DuplexRegistry& registry, StreamArgs args,
                                         Channel on_event) {
    schema::Request built = ad_hoc(schema::Protocol::Websocket, schema::HttpMethod::Get, std::move(args.url), args);
    co_return co_await open_ad_hoc(engine, registry, std::move(built), args, std::move(on_event));
}

// Differs from ws_connect in what it adds between ad_hoc and open_ad_hoc: the call with its
// messages, and the route if one was given. The target takes the place of the url.
asio::awaitable<Result<Json>> grpc_stream_open(engine::Engine& engine, DuplexRegistry& registry, StreamArgs args,
                                               Channel on_event) {
    schema::Request built = ad_hoc(schema::Protocol::Grpc, schema::HttpMethod::Post, std::move(args.target), args);
    schema::GrpcCall call = request::grpc_call_of(args);
    call.messages = std::move(args.messages);
    built.grpc = std::move(call);
    // The upstream and the gateway URL only accompany a matcher; without one they are ignored and
    // the request has no route.
    if (args.routeMatcher) {
        built.routeMatcher = schema::RouteMatcherRef{std::move(*args.routeMatcher), std::move(args.routeUpstream),
                                                     std::move(args.routeGatewayUrl)};
    }
    co_return co_await open_ad_hoc(engine, registry, std::move(built), args, std::move(on_event));
}

// Unpacks two levels: an empty optional means the registry has no session with that id, while a
// result holding an error means the session was found and the operation failed. Success is
// answered as null.
asio::awaitable<Result<Json>> answer_of(std::optional<engine::protocol::DuplexResult> done) {
    if (!done) co_return Error("no such duplex session");
    if (!*done) co_return done->error().to_error();
    co_return Json(nullptr);
}

asio::awaitable<Result<Json>> duplex_send_text(DuplexRegistry& registry, std::string id, std::string data) {
    auto done = co_await registry.operate(id, DuplexRegistry::Operation::SendText, std::move(data));
    co_return co_await answer_of(std::move(done));
}

asio::awaitable<Result<Json>> duplex_send_binary(DuplexRegistry& registry, std::string id, std::string data) {
    // Decoded before the registry is touched, so malformed input neither waits for the registry's
    // lock nor reaches the session. It also means that a bad text sent to an unknown id is
    // answered with the base64 error.
    auto bytes = decode_strict_base64(data);
    if (!bytes) co_return std::move(bytes).error();
    auto done = co_await registry.operate(id, DuplexRegistry::Operation::SendBinary, std::move(bytes).value());
    co_return co_await answer_of(std::move(done));
}

asio::awaitable<Result<Json>> duplex_close_send(DuplexRegistry& registry, std::string id) {
    std::string no_text;  // named: GCC 12 and temporaries in co_await
    auto done = co_await registry.operate(id, DuplexRegistry::Operation::CloseSend, std::move(no_text));
    co_return co_await answer_of(std::move(done));
}

// An unknown id is answered with null as well, unlike in the send commands, so closing a session
// twice is not an error.
asio::awaitable<Result<Json>> duplex_close(DuplexRegistry& registry, std::string id) {
    co_await registry.close(id);
    co_return Json(nullptr);
}

}  // namespace

void register_commands(CommandTable& table) {
    // What follows each handler supplies its parameters in order: shared state first, then the
    // page's keys, then the event channel. A change to a handler's signature has to be matched
    // here.
    table.async("grpc_stream_open", grpc_stream_open, state<engine::Engine>, state<DuplexRegistry>,
                grpc_stream_open_keys, on_event);
    table.async("ws_connect", ws_connect, state<engine::Engine>, state<DuplexRegistry>, ws_connect_keys, on_event);
    table.async("duplex_send_text", duplex_send_text, state<DuplexRegistry>, key<std::string>("id"),
                key<std::string>("data"));
    table.async("duplex_send_binary", duplex_send_binary, state<DuplexRegistry>, key<std::string>("id"),
                key<std::string>("data"));
    table.async("duplex_close_send", duplex_close_send, state<DuplexRegistry>, key<std::string>("id"));
    table.async("duplex_close", duplex_close, state<DuplexRegistry>, key<std::string>("id"));
}

}  // namespace morvane::desktop::commands::duplex
