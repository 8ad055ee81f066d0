#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <morvane/engine/settings/effective_settings.hpp>

#include "commands/request/agent_result.hpp"
#include "commands/request/history_row.hpp"
#include "lib/args.hpp"
#include "morvane/schema/assertion.hpp"
#include "morvane/schema/auth_inject.hpp"
#include "morvane/schema/body.hpp"
#include "morvane/schema/declared_response.hpp"
#include "morvane/schema/grpc_call.hpp"
#include "morvane/schema/inline_auth.hpp"
#include "morvane/schema/request_scripts.hpp"
#include "morvane/schema/send_settings.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::desktop::commands::request {

// The body as the page holds it.
struct BodyInput {
    std::string contentType;
    std::string content;
    std::optional<schema::BodyKind> kind;
    std::optional<std::vector<schema::BodyPart>> parts;
    std::optional<std::string> filePath;
    std::optional<bool> noContentType;
};

// The settings layers outside the request: its collection's and its auth provider's.
using SettingsLayers = engine::settings::SendLayers;

// Every argument a send command may take; each command reads its own keys into it, in its
// own order.
struct SendArgs {
    // send_request and the streaming send
    std::string method;
    std::string url;
    schema::TextMap query;
    std::optional<BodyInput> body;
    // the GraphQL and MCP sends
    std::string target;
    std::string document;  // the GraphQL operation, sent under the key "query"
    std::optional<std::string> variables;
    std::optional<std::string> operationName;
    std::string tool;
    std::optional<std::string> arguments;
    // the gRPC send; `service` and the gRPC `method` name
    std::string service;
    std::string grpcMethod;
    std::optional<std::string> message;
    std::string protoPath;
    std::optional<schema::GrpcDescriptorSource> descriptorSource;
    std::optional<std::string> descriptorSetPath;
    // common to the family
    schema::TextMap headers;
    schema::TextMap envVariables;
    std::optional<std::string> authProvider;
    std::optional<std::string> authSender;
    std::optional<std::string> authOrg;
    std::optional<schema::AuthInject> authInject;
    std::optional<schema::InlineAuth> authInline;
    std::optional<std::string> workspaceDir;
    std::optional<std::string> projectId;
    std::optional<std::string> routeMatcher;
    std::optional<std::string> routeUpstream;
    std::optional<std::string> routeGatewayUrl;
    std::optional<bool> useCookieJar;
    std::optional<std::vector<schema::Assertion>> tests;
    std::optional<std::vector<schema::DeclaredResponse>> specResponses;
    std::optional<schema::SendSettings> settings;
    std::optional<SettingsLayers> sendSettings;
    std::optional<schema::RequestScripts> scripts;
    std::optional<std::string> sendId;
    // The saved request the send comes from, which its errors name.
    std::optional<std::string> requestName;
    // The reply is for a party other than the user: it comes back without the send's credentials.
    std::optional<bool> hideSentCredentials;
    // With the credentials hidden: the history row the send writes itself, and answers the id of.
    std::optional<HistoryRowInput> historyRow;
    // With the credentials hidden: the agent's call the send answers itself when its result needs
    // no shaping by the page.
    std::optional<AgentReplyInput> agentReply;
};

// Member lists of several groups joined into one, in order.
template <class... Lists>
constexpr auto joined_keys(Lists... lists) {
    return std::apply([](auto... members) { return key_group(members...); }, std::tuple_cat(lists...));
}

// The keys every send command reads between its own and the tests, in their order.
inline constexpr auto auth_and_route_keys_without_jar = std::tuple(
    member("envVariables", &SendArgs::envVariables), member("authProvider", &SendArgs::authProvider),
    member("authSender", &SendArgs::authSender), member("authOrg", &SendArgs::authOrg),
    member("authInject", &SendArgs::authInject), member("authInline", &SendArgs::authInline),
    member("workspaceDir", &SendArgs::workspaceDir), member("projectId", &SendArgs::projectId),
    member("routeMatcher", &SendArgs::routeMatcher), member("routeUpstream", &SendArgs::routeUpstream),
    member("routeGatewayUrl", &SendArgs::routeGatewayUrl));

inline constexpr auto auth_and_route_keys =
    std::tuple_cat(auth_and_route_keys_without_jar, std::tuple(member("useCookieJar", &SendArgs::useCookieJar)));

inline constexpr auto test_keys =
    std::tuple(member("tests", &SendArgs::tests), member("specResponses", &SendArgs::specResponses));

inline constexpr auto settings_keys = std::tuple(
    member("settings", &SendArgs::settings), member("sendSettings", &SendArgs::sendSettings),
    member("scripts", &SendArgs::scripts), member("sendId", &SendArgs::sendId),
    member("requestName", &SendArgs::requestName));

// Only the single-shot sends answer a party other than the user.
inline constexpr auto reply_keys = std::tuple(member("hideSentCredentials", &SendArgs::hideSentCredentials),
                                              member("historyRow", &SendArgs::historyRow),
                                              member("agentReply", &SendArgs::agentReply));

inline constexpr auto http_request_keys = std::tuple(
    member("method", &SendArgs::method), member("url", &SendArgs::url), member("query", &SendArgs::query),
    member("headers", &SendArgs::headers), member("body", &SendArgs::body));

inline constexpr auto send_request_keys =
    joined_keys(http_request_keys, auth_and_route_keys, test_keys, settings_keys, reply_keys);

inline constexpr auto send_graphql_keys = joined_keys(
    std::tuple(member("target", &SendArgs::target), member("query", &SendArgs::document),
               member("variables", &SendArgs::variables), member("operationName", &SendArgs::operationName),
               member("headers", &SendArgs::headers)),
    auth_and_route_keys, test_keys, settings_keys, reply_keys);

inline constexpr auto send_mcp_keys = joined_keys(
    std::tuple(member("target", &SendArgs::target), member("tool", &SendArgs::tool),
               member("arguments", &SendArgs::arguments), member("headers", &SendArgs::headers)),
    auth_and_route_keys, test_keys, settings_keys, reply_keys);

// The gRPC send has no cookie jar to use.
inline constexpr auto send_grpc_keys = joined_keys(
    std::tuple(member("target", &SendArgs::target), member("service", &SendArgs::service),
               member("method", &SendArgs::grpcMethod), member("message", &SendArgs::message),
               member("protoPath", &SendArgs::protoPath), member("descriptorSource", &SendArgs::descriptorSource),
               member("descriptorSetPath", &SendArgs::descriptorSetPath), member("headers", &SendArgs::headers)),
    auth_and_route_keys_without_jar, test_keys, settings_keys, reply_keys);

}  // namespace morvane::desktop::commands::request

namespace morvane::schema {

template <>
inline constexpr auto fields_of<desktop::commands::request::BodyInput> = record("BodyInput",
    field("contentType", &desktop::commands::request::BodyInput::contentType),
    field("content", &desktop::commands::request::BodyInput::content),
    field("kind", &desktop::commands::request::BodyInput::kind),
    field("parts", &desktop::commands::request::BodyInput::parts),
    field("filePath", &desktop::commands::request::BodyInput::filePath),
    field("noContentType", &desktop::commands::request::BodyInput::noContentType)).skipping_unknown();

template <>
inline constexpr auto fields_of<engine::settings::SendLayers> = record("SettingsLayers",
    field("collection", &engine::settings::SendLayers::collection),
    field("collectionName", &engine::settings::SendLayers::collectionName),
    field("provider", &engine::settings::SendLayers::provider),
    field("providerName", &engine::settings::SendLayers::providerName),
    field("scripts", &engine::settings::SendLayers::scripts)).skipping_unknown();

}  // namespace morvane::schema
