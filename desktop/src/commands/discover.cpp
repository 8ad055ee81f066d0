/*
 * Lets the page search a base URL for API specs and answers them as a JSON array, which is empty
 * when the search succeeds without finding one.
 */
#include "commands/discover.hpp"

#include "lib/command_table.hpp"
#include "morvane/engine/discover/discover.hpp"

namespace morvane::desktop::commands::discover {

// Taken by value, so both arguments stay alive in the coroutine while the search is suspended.
boost::asio::awaitable<schema::Result<schema::Json>> discover_specs(std::string base_url, schema::TextMap headers) {
    auto found = co_await engine::discover::discover_specs(base_url, headers);
    if (!found) co_return found.error().to_error();
    schema::Json list = schema::Json::array();
    for (const auto& spec : *found) list.push_back(engine::discover::to_json(spec));
    co_return list;
}

void register_commands(CommandTable& table) {
    table.async("discover_specs", discover_specs, key<std::string>("baseUrl"), key<schema::TextMap>("headers"));
}

}  // namespace morvane::desktop::commands::discover
