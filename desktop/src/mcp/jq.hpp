#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "jq_worker/evaluate.hpp"
#include "lib/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

// Agents' jq filters, run in the worker process beside the app's executable (morvane-jq-worker):
// a filter that loops, allocates or nests without end is killed or dies there, never here.
namespace morvane::desktop::mcp::jq {

using schema::Result;

inline constexpr std::size_t max_input_bytes = 33554432;
inline constexpr std::size_t max_outputs = jq_worker::max_outputs;
inline constexpr int deadline_seconds = 2;
// A batch's answer, every output of every filter as JSON text: four times the largest input.
inline constexpr std::uint64_t max_reply_bytes = 4 * max_input_bytes;
// Workers kept running between batches.
inline constexpr std::size_t max_idle_workers = 2;

// The outcome of one filter.
struct JqOutcome {
    std::optional<std::vector<Json>> outputs;
    bool truncated = false;
    std::optional<std::string> error;
};
Json to_json(const JqOutcome& outcome);

// One batch in a worker, killed at the deadline (2 s for agents); the next batch gets a fresh worker.
boost::asio::awaitable<Result<std::vector<JqOutcome>>> eval_many(std::string input, std::vector<std::string> filters,
                                                                 std::chrono::seconds deadline =
                                                                     std::chrono::seconds(deadline_seconds));
boost::asio::awaitable<Result<Json>> jq_eval(std::string input, std::vector<std::string> filters);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::mcp::jq
