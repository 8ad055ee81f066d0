#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/chain/run.hpp>
#include <morvane/engine/engine.hpp>
#include <morvane/schema/chain.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/result.hpp>

#include "lib/args.hpp"
#include "lib/responder.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::chains {

// The chains of `.morvane/chains/`, by name ignoring case; files that do not read are left out.
std::vector<schema::Chain> load_chains(const std::string& workspace_dir);
// Each chain with the stamp of the file a save of it writes, as "stamp".
schema::Json chains_list(const std::string& workspace_dir);
// With `stamp` (from the listing), a file changed since is left as it is; answers the new stamp.
schema::Result<std::string> chain_write(const std::string& workspace_dir, const schema::Chain& chain,
                                        const std::optional<std::string>& stamp = std::nullopt);
schema::Result<void> chain_delete(const std::string& workspace_dir, const std::string& name);

// What a proto file says of its methods' streaming; nothing when it cannot be described.
struct StreamingMethod {
    std::string service;
    std::string method;
    bool streams = false;
};
using DescribeProto = std::function<std::optional<std::vector<StreamingMethod>>(const std::string& path)>;
DescribeProto grpc_describer();

using DescriptorCache = std::map<std::string, std::optional<std::vector<StreamingMethod>>>;

// A gRPC request's proto and descriptor set obey the send's file rule, with the user's `picked` files.
schema::Result<void> check_chainable(const schema::ChainNode& node, const schema::Request& request,
                                     const std::optional<std::string>& workspace_dir, const schema::PickedFile& picked,
                                     DescriptorCache& descriptors, const DescribeProto& describe);
schema::Result<engine::chain::ResolvedRequests> resolve_requests(const schema::Chain& chain,
                                                                 const std::optional<std::string>& workspace_dir,
                                                                 const schema::PickedFile& picked,
                                                                 const DescribeProto& describe = grpc_describer());

// The wire forms of a run.
schema::Json event_json(const engine::chain::ChainEvent& event);
engine::chain::ChainSink channel_sink(Channel channel);
schema::Json node_result(engine::chain::NodeOutcome outcome);
schema::Json run_result(engine::chain::ChainOutcome outcome);
struct ChainRunFailure {
    static schema::Json from_engine(engine::chain::ChainOutcome outcome, const engine::EngineError& error);
};

boost::asio::awaitable<Reply> run_chain(engine::Engine& engine, schema::Chain chain, schema::TextMap env_variables,
                                        std::optional<std::string> target_node, bool only_target,
                                        std::optional<std::string> workspace_dir,
                                        std::optional<std::string> project_id,
                                        std::optional<std::uint64_t> step_delay_ms, Channel on_event);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::chains
