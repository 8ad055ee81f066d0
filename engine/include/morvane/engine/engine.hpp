#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <morvane/engine/auth/authenticator.hpp>
#include <morvane/engine/auth/request_signer.hpp>
#include <morvane/engine/chain/assertions.hpp>
#include <morvane/engine/chain/pipeline.hpp>
#include <morvane/engine/contract/schema.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/project_trust.hpp>
#include <morvane/engine/introspect/graphql_schema.hpp>
#include <morvane/engine/protocol/grpc/grpc_protocol.hpp>
#include <morvane/engine/protocol/http/http_protocol.hpp>
#include <morvane/engine/protocol/mcp/mcp_protocol.hpp>
#include <morvane/engine/protocol/mod/duplex.hpp>
#include <morvane/engine/protocol/protocol_handler.hpp>
#include <morvane/engine/protocol/response.hpp>
#include <morvane/engine/protocol/stream_event.hpp>
#include <morvane/engine/protocol/websocket/websocket_protocol.hpp>
#include <morvane/engine/route/route_rewriter.hpp>
#include <morvane/engine/scripting/script_hooks.hpp>
#include <morvane/engine/settings/effective_settings.hpp>
#include <morvane/engine/spec/load.hpp>
#include <morvane/engine/transport/bounded_http.hpp>
#include <morvane/schema/auth_provider.hpp>
#include <morvane/schema/chain.hpp>
#include <morvane/schema/environment.hpp>
#include <morvane/schema/project_file.hpp>
#include <morvane/schema/request.hpp>
#include <morvane/schema/route_matcher.hpp>
#include <morvane/schema/spec_source.hpp>

namespace morvane::engine {

namespace chain {
struct AssertTarget;
struct ChainEvent;
struct ChainRun;
struct ChainSendCtx;
struct NodeOut;
struct NodeOutcome;
struct NodeResult;
class Region;
struct RunCtx;
}  // namespace chain

// What a send needs besides the request.
struct SendCtx {
    std::vector<schema::AuthProvider> providers;  // the project's, for a request naming one
    std::optional<schema::TextMap> secrets;
    // Relative body file paths and the CA bundle path are taken against it.
    std::optional<std::filesystem::path> workspace;
    // Given, an HTTP reply typed as an event stream goes here as it arrives instead of being read
    // whole; such a reply is neither retried nor handed to the "post" script.
    std::optional<protocol::EventStreamHandoff> event_stream;
};

using settings::SendLayers;

// A request as it goes on the wire, with what its preparation learnt.
struct PreparedRequest {
    schema::Request request;
    std::vector<protocol::ScriptLog> logs;  // the "pre" script's, each with source "pre"
    std::vector<std::string> credential_values;
    std::optional<auth::AuthIdentity> identity;  // only for a named auth provider
    protocol::PlacedCredentials placed;          // where the credential was put
};

struct SendOutcome {
    protocol::EngineResponse response;
    std::optional<auth::AuthIdentity> identity;
};

// The services that come from other parts of the program; any left empty is one that refuses
// what it cannot do, so a request needing none of them still goes through.
struct EngineServices {
    std::shared_ptr<auth::Authenticator> authenticator;
    std::shared_ptr<scripting::ScriptHookRunner> scripts;
    std::shared_ptr<route::RouteRewriter> routes;
    std::shared_ptr<const auth::RequestSigner> signer;
    std::shared_ptr<protocol::ProtocolHandler> grpc;
    // Tests give one that trusts their own authority.
    std::shared_ptr<const protocol::websocket::WebsocketProtocol> websocket;
    // Which files outside the project the user picked; left empty, none was.
    schema::PickedFile picked_files;
    // Which projects the user trusts to run their code; left empty, none.
    ProjectTrust project_trust;
};

// The request engine of the process. Every operation may run concurrently with the others;
// the state it holds guards itself.
class Engine {
public:
    explicit Engine(boost::asio::any_io_executor executor, EngineServices services = {},
                    protocol::http::TrustStoreLocation trust = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // One send with at most one retry after an expired provider token, then the "post" script.
    boost::asio::awaitable<EngineResult<protocol::EngineResponse>> send_with_settings(
        schema::Request request, schema::Environment env, SendCtx ctx, std::vector<schema::RouteMatcher> routes,
        SendLayers layers);
    boost::asio::awaitable<EngineResult<protocol::EngineResponse>> send_with_auth(
        schema::Request request, schema::Environment env, SendCtx ctx, std::vector<schema::RouteMatcher> routes);

    // Sends the pipeline's steps in order, each with the variables earlier steps extracted.
    boost::asio::awaitable<EngineResult<PipelineOutcome>> run_pipeline(schema::Pipeline pipeline, RequestIndex requests,
                                                                       schema::Environment env, SendCtx ctx,
                                                                       std::vector<schema::RouteMatcher> routes);

    // A chain's main region, then its teardown region, one node at a time (engine/src/chain).
    boost::asio::awaitable<chain::ChainRun> run_chain(schema::Chain chain, std::map<std::string, schema::Request> requests,
                                                      schema::Environment env, chain::ChainSendCtx ctx,
                                                      std::optional<std::string> target, std::uint64_t step_delay_ms,
                                                      std::function<void(chain::ChainEvent)> sink);
    boost::asio::awaitable<std::optional<EngineError>> exec_region(const schema::Chain& chain,
                                                                   const std::map<std::string, schema::Request>& requests,
                                                                   const std::string& env_name,
                                                                   const chain::ChainSendCtx& ctx,
                                                                   const chain::Region& region,
                                                                   std::optional<std::int64_t> iteration,
                                                                   chain::RunCtx& run);
    boost::asio::awaitable<std::optional<EngineError>> run_loop(const schema::Chain& chain,
                                                                const std::map<std::string, schema::Request>& requests,
                                                                const std::string& env_name,
                                                                const chain::ChainSendCtx& ctx,
                                                                const schema::ChainNode& node, chain::RunCtx& run);
    boost::asio::awaitable<EngineResult<chain::NodeResult>> exec_node(
        chain::AssertTarget target, const schema::ChainNode& node, schema::TextMap& variables, std::string env_name,
        const chain::ChainSendCtx& ctx, chain::NodeOut& out, const schema::Request* request, std::int64_t iteration);
    boost::asio::awaitable<EngineResult<protocol::EngineResponse>> send_with_retry(const schema::ChainNode& node,
                                                                                   const schema::Request& request,
                                                                                   schema::Environment env,
                                                                                   const chain::ChainSendCtx& ctx,
                                                                                   bool& retried);
    // One node alone, framed by its two events and its ports.
    boost::asio::awaitable<EngineResult<chain::NodeOutcome>> run_chain_node(
        const schema::ChainNode& node, std::optional<schema::Request> request, std::string env_name,
        schema::TextMap variables, const chain::ChainSendCtx& ctx, std::function<void(chain::ChainEvent)> sink);

    // One preparation and one HTTP exchange whose response goes to `on_event` as it arrives;
    // no retry, no "post" script, and the "pre" script's log lines are dropped.
    boost::asio::awaitable<EngineResult<protocol::StreamOutcome>> send_streaming_with_settings(
        schema::Request request, schema::Environment env, SendCtx ctx, std::vector<schema::RouteMatcher> routes,
        SendLayers layers, protocol::StreamSink on_event, protocol::StreamRoom room = {});

    // A WebSocket or streaming gRPC session, prepared like a send; on failure nothing stays open.
    boost::asio::awaitable<EngineResult<protocol::DuplexOpened>> open_duplex_with_settings(
        schema::Request request, schema::Environment env, SendCtx ctx, std::vector<schema::RouteMatcher> routes,
        SendLayers layers);

    // One preparation and one exchange; no retry, no "post" script. The context, matchers and
    // layers are only read, and the caller's frame holds them across the waits: taken by
    // reference, a project's providers and matchers are not copied twice more on every send.
    boost::asio::awaitable<EngineResult<SendOutcome>> send_once(schema::Request request, schema::Environment env,
                                                                const SendCtx& ctx,
                                                                const std::vector<schema::RouteMatcher>& routes,
                                                                const SendLayers& layers);
    boost::asio::awaitable<EngineResult<PreparedRequest>> prepare(schema::Request request, schema::Environment env,
                                                                  const SendCtx& ctx,
                                                                  const std::vector<schema::RouteMatcher>& routes,
                                                                  const SendLayers& layers);
    boost::asio::awaitable<EngineResult<protocol::EngineResponse>> run_post_hook(protocol::EngineResponse response,
                                                                                 schema::Request request,
                                                                                 schema::Environment env, SendCtx ctx,
                                                                                 SendLayers layers);

    // The tools of the MCP server the request names, prepared like any send.
    boost::asio::awaitable<EngineResult<protocol::mcp::McpToolList>> list_mcp_tools(
        schema::Request request, schema::Environment env, SendCtx ctx, std::vector<schema::RouteMatcher> routes,
        SendLayers layers);

    // The server's schema by the fixed introspection query, sent like any GraphQL request.
    boost::asio::awaitable<EngineResult<introspect::GraphqlSchema>> introspect_graphql(
        schema::Request request, schema::Environment env, SendCtx ctx, std::vector<schema::RouteMatcher> routes,
        SendLayers layers);

    // A source of any kind as a normalised schema: an OpenAPI document fetched plainly under
    // `openapi`'s reference rules and caps, or a probe of the server. Without a probe request,
    // the blank request for the location.
    boost::asio::awaitable<EngineResult<contract::ResolvedSchema>> resolve_schema(
        schema::SpecSource source, schema::Environment env, SendCtx ctx, std::vector<schema::RouteMatcher> routes,
        SendLayers layers, std::optional<schema::Request> probe, spec::LoadOptions openapi = {});

    // A fresh reflection poll of the request's target, prepared like a send but never rewritten
    // by a gateway; its pool replaces the cached reflection pool of that target.
    boost::asio::awaitable<EngineResult<protocol::grpc::GrpcReflection>> reflect_grpc(schema::Request request,
                                                                                      schema::Environment env,
                                                                                      SendCtx ctx, SendLayers layers);

    settings::EffectiveSettings effective_settings(const schema::Request& request, const SendLayers& layers,
                                                   const SendCtx& ctx) const;
    void set_send_options(settings::SendOptions options);
    bool strict_variables() const;
    // For the commands that read a request's files before any send: the sends' own picks.
    const schema::PickedFile& picked_files() const { return picked_files_; }
    const ProjectTrust& project_trust() const { return project_trust_; }
    // What a send of `request` would run or send of its project before the project is trusted:
    // its hooks, a script provider or one naming secrets, a proxy password of its documents.
    std::optional<EngineError> held_before_trust(const schema::Request& request, const SendLayers& layers,
                                                 const SendCtx& ctx) const;
    std::optional<EngineError> held_provider(const schema::AuthProvider& provider, const SendCtx& ctx) const;
    // The same for a chain: its script nodes and what its requests hold.
    std::optional<EngineError> held_chain(const std::vector<schema::ChainNode>& nodes,
                                          const std::map<std::string, schema::Request>& requests,
                                          const chain::ChainSendCtx& ctx) const;

    // What the schema probes (introspection, the tool listing, the schema sources that use them)
    // may take, whatever the send settings say: a server nobody here wrote is not waited on for
    // ever, and its reply is refused past the size. The settings may only narrow them. A tool
    // listing's page may be larger (protocol::mcp::max_tool_list_reply_bytes) unless limits are set.
    const transport::Limits& probe_limits() const { return probe_limits_; }
    void set_probe_limits(transport::Limits limits) {
        probe_limits_ = limits.effective();
        tool_list_reply_bytes_ = probe_limits_.reply_bytes;
    }

    // Never leaves a request that names a known gateway unrewritten: when the rewriter cannot
    // rewrite, that is the error.
    EngineResult<schema::Request> apply_route_matcher(const schema::Request& request,
                                                      const std::vector<schema::RouteMatcher>& routes,
                                                      const schema::Environment& env);

    std::vector<protocol::CookieInfo> cookies() const;
    // A request's own tests over its reply, as every road that sends it runs them: alone, as a
    // chain step, as a pipeline step. `secrets` are the send's; the tests see those they name.
    std::vector<chain::AssertionResult> run_request_tests(const std::vector<schema::Assertion>& tests,
                                                          std::shared_ptr<const protocol::EngineResponse> response,
                                                          schema::TextMap variables, const schema::TextMap& secrets,
                                                          std::vector<schema::DeclaredResponse> declared = {}) const;
    void clear_cookies();
    bool remove_cookie(std::string_view domain, std::string_view path, std::string_view name);
    // A provider's credential through the engine's token cache, for the auth commands.
    boost::asio::awaitable<EngineResult<auth::AuthOutcome>> resolve_for(const schema::AuthProvider& provider,
                                                                         const schema::Environment& env,
                                                                         const SendCtx& sources,
                                                                         std::optional<std::string> sender,
                                                                         std::optional<std::string> org);
    boost::asio::awaitable<EngineResult<auth::AuthOutcome>> resolve_as(const schema::AuthProvider& provider,
                                                                        const schema::Environment& env,
                                                                        const SendCtx& sources,
                                                                        std::optional<std::string> sender);
    void clear_auth_cache();
    bool cancel_authorization(std::string_view flow_id);
    // The OAuth operations of the auth commands, through the engine's authenticator.
    boost::asio::awaitable<EngineResult<auth::oauth::Endpoints>> discover_oidc(std::string issuer);
    boost::asio::awaitable<EngineResult<auth::oauth::PendingAuthorization>> begin_authorization(
        schema::AuthProvider provider, schema::Environment env, SendCtx sources, std::optional<std::string> sender);
    boost::asio::awaitable<EngineResult<auth::AuthOutcome>> await_authorization(schema::AuthProvider provider,
                                                                                std::string flow_id,
                                                                                std::optional<std::string> sender);
    boost::asio::awaitable<EngineResult<auth::oauth::PendingDeviceAuthorization>> begin_device_authorization(
        schema::AuthProvider provider, schema::Environment env, SendCtx sources, std::optional<std::string> sender);
    boost::asio::awaitable<EngineResult<auth::AuthOutcome>> await_device_authorization(
        schema::AuthProvider provider, std::string flow_id, std::optional<std::string> sender);
    boost::asio::awaitable<EngineResult<std::vector<auth::oauth::OidcUser>>> fetch_oidc_senders(
        schema::AuthProvider provider, schema::Environment env, SendCtx sources);

    const std::shared_ptr<protocol::http::HttpProtocol>& http_protocol() const { return http_; }
    // The engine's own gRPC handler, whose pool cache serves transcoding too, whatever handler
    // sends gRPC requests.
    const std::shared_ptr<protocol::grpc::GrpcProtocol>& grpc_protocol() const { return grpc_protocol_; }

private:
    protocol::ProtocolHandler* handler_for(schema::Protocol protocol) const;
    protocol::HandlerContext context_for(PreparedRequest& prepared, const SendLayers& layers, const SendCtx& ctx) const;
    // The settings' timeout and response cap, narrowed to the probe limits.
    // Narrows the settings to the probe limits, the reply to `reply_bytes`; answers the size the
    // reply must then fit, which a larger one is refused as.
    std::size_t bound_probe(settings::EffectiveSettings& settings, std::size_t reply_bytes) const;

    transport::Limits probe_limits_{};
    std::size_t tool_list_reply_bytes_ = protocol::mcp::max_tool_list_reply_bytes;
    std::shared_ptr<protocol::http::HttpProtocol> http_;
    std::shared_ptr<protocol::grpc::GrpcProtocol> grpc_protocol_;
    std::shared_ptr<protocol::ProtocolHandler> grpc_;
    std::shared_ptr<protocol::ProtocolHandler> graphql_;
    std::shared_ptr<protocol::mcp::McpProtocol> mcp_;
    std::shared_ptr<const protocol::websocket::WebsocketProtocol> websocket_;
    std::shared_ptr<auth::Authenticator> authenticator_;
    std::shared_ptr<scripting::ScriptHookRunner> scripts_;
    std::shared_ptr<route::RouteRewriter> routes_;
    std::shared_ptr<const auth::RequestSigner> signer_;
    schema::PickedFile picked_files_;
    ProjectTrust project_trust_;
};

// Whether a response says the credential it carried has expired.
bool should_reauthenticate(const protocol::EngineResponse& response);

// The context's secrets, or one shared empty map.
const schema::TextMap& secrets_of(const SendCtx& ctx);

// The request the schema probes send to a spec source.
schema::Request blank_request(std::string url);

// Replaces the scheme and authority of the request's URL by the gateway's.
schema::Request retarget_origin(schema::Request request, std::string_view gateway_url);

void absolutize_body_paths(schema::Request& request, const std::optional<std::filesystem::path>& workspace);

// What a send says of a file it reads that lies outside the workspace and was not picked.
std::string outside_project_refusal(std::string_view named);

// A file a send reads (a file body or part, a .proto, a descriptor set), placed by the project
// rule: the absolute file to read, or the send's refusal. Nothing is opened.
schema::Result<std::string> send_file(const std::optional<std::filesystem::path>& workspace, std::string_view named,
                                      const schema::PickedFile& picked);

// Stops a send whose file body or file part lies outside the workspace and was not picked by
// the user, before any byte goes out: "{path} is outside the project; choose the file again to
// send it". Empty paths are left to the body reader.
std::optional<EngineError> refuse_unpicked_body_files(const schema::Request& request,
                                                      const std::optional<std::filesystem::path>& workspace,
                                                      const schema::PickedFile& picked);

// A .proto or descriptor set that a request names, placed as its body files are: the absolute
// file to read, or "gRPC failed: {path} is outside the project; choose the file again to send it".
EngineResult<std::string> grpc_descriptor_file(const std::optional<std::filesystem::path>& workspace,
                                               std::string_view named, const schema::PickedFile& picked);

// Replaces the request's protoPath and descriptorSetPath by the files they place, or stops the
// send before any byte goes out. Blank paths are dropped, for the handler to report.
std::optional<EngineError> place_grpc_descriptor_files(schema::Request& request,
                                                       const std::optional<std::filesystem::path>& workspace,
                                                       const schema::PickedFile& picked);

// Puts a credential's templated value where its injection says, unless the request already
// carries that header (in any letter case), query entry or cookie. Body and variable targets
// place nothing here.
void place_credential(schema::Request& request, const schema::AuthInject& inject,
                      protocol::PlacedCredentials& placed);

}  // namespace morvane::engine
