/*
 * Declares the operations on the mocks kept in one `MockRegistry`, which callers pass in by
 * reference along with the provider id that picks the mock; starting and stopping are coroutines,
 * the others plain calls.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/mock_registry.hpp"

namespace morvane::desktop {
class CommandTable;
}

// The IPC commands that run, republish, seed, list and stop the mocks of API providers.
namespace morvane::desktop::commands::mock {

schema::Result<engine::spec::ResolvedSpec> resolve(const schema::Json& document);

// Strings, document and options come by value, since the coroutine's frame has to own them across
// suspensions; `registry` is a reference and must outlive the awaitable.
boost::asio::awaitable<schema::Result<schema::Json>> mock_start(MockRegistry& registry, std::string provider_id,
                                                                std::string provider_name, schema::Json document,
                                                                std::optional<MockOptions> options);
schema::Result<schema::Json> mock_publish(MockRegistry& registry, const std::string& provider_id,
                                          const schema::Json& document);
bool mock_set_bodies(MockRegistry& registry, const std::string& provider_id, std::map<std::string, std::string> bodies);
schema::Json mock_status(MockRegistry& registry);
boost::asio::awaitable<void> stop_entry(MockRegistry& registry, std::string provider_id);
boost::asio::awaitable<schema::Result<schema::Json>> mock_stop(MockRegistry& registry, std::string provider_id);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::mock
