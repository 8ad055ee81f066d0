#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::mcp::jq {

using schema::Result;

inline constexpr std::size_t max_input_bytes = 33554432;
inline constexpr std::size_t max_outputs = 1000;
inline constexpr std::size_t max_abandoned = 4;
inline constexpr int deadline_seconds = 2;

// The outcome of one filter.
struct JqOutcome {
    std::optional<std::vector<Json>> outputs;
    bool truncated = false;
    std::optional<std::string> error;
};
Json to_json(const JqOutcome& outcome);

// Batches given up at their deadline whose threads still run.
extern std::atomic<std::size_t> ABANDONED;

// On the calling thread, with no deadline.
Result<std::vector<JqOutcome>> run_batch(const std::string& input, const std::vector<std::string>& filters);
// Each batch on a thread of its own, waited for at most 2 s and abandoned after.
boost::asio::awaitable<Result<std::vector<JqOutcome>>> eval_many(std::string input, std::vector<std::string> filters);
boost::asio::awaitable<Result<Json>> jq_eval(std::string input, std::vector<std::string> filters);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::mcp::jq
