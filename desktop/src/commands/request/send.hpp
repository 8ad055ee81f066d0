#pragma once

#include <boost/asio/awaitable.hpp>

#include "commands/request/args.hpp"
#include "commands/request/body_store.hpp"
#include "commands/request/prepare.hpp"
#include "commands/request/registry.hpp"
#include "commands/request/streaming.hpp"
#include "lib/app_handle.hpp"
#include "lib/responder.hpp"
#include "morvane/schema/json.hpp"

namespace morvane::desktop {
class CommandTable;
class Runtime;
namespace plugins {
struct OpenDatabases;
}
namespace mcp {
class Bridge;
}
}

namespace morvane::desktop::commands::request {

// With `on_event`, a reply typed as an event stream goes there as send_request_streaming hands a
// reply over, and the answer is that command's; any other reply is answered whole, as without it.
// Each answers a Reply rather than a JSON value, so that the reply's body, checked once, is not
// scanned again on its way to the page.
boost::asio::awaitable<Reply> send_request(engine::Engine& engine, SendRegistry& sends, ResponseBodyStore& bodies,
                                           plugins::OpenDatabases& databases, Runtime& runtime, mcp::Bridge& agents,
                                           SendArgs args, std::optional<Channel> on_event);
boost::asio::awaitable<Reply> send_graphql(engine::Engine& engine, SendRegistry& sends, ResponseBodyStore& bodies,
                                           plugins::OpenDatabases& databases, Runtime& runtime, mcp::Bridge& agents, SendArgs args);
boost::asio::awaitable<Reply> send_mcp(engine::Engine& engine, SendRegistry& sends, ResponseBodyStore& bodies,
                                       plugins::OpenDatabases& databases, Runtime& runtime, mcp::Bridge& agents, SendArgs args);
boost::asio::awaitable<Reply> send_grpc(engine::Engine& engine, SendRegistry& sends, ResponseBodyStore& bodies,
                                        plugins::OpenDatabases& databases, Runtime& runtime, mcp::Bridge& agents, SendArgs args);
// The services of a .proto file, compiled afresh; the path obeys the send's file rule.
schema::Result<schema::Json> grpc_describe(const engine::Engine& engine, const std::string& proto_path,
                                           const std::optional<std::string>& workspace_dir);

// The engine's send of a prepared request, its error as its display text. The providers and
// secrets move into the engine's context; a reply typed as an event stream goes to `stream`.
boost::asio::awaitable<schema::Result<engine::protocol::EngineResponse>> engine_send(engine::Engine& engine,
                                                                                     PreparedSend& prepared,
                                                                                     const SettingsLayers& layers,
                                                                                     StreamDelivery* stream = nullptr);

bool cancel_send(SendRegistry& sends, const std::string& send_id);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::request
