#pragma once

#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ai/anthropic.hpp"
#include "commands/request/registry.hpp"
#include "lib/app_handle.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::ai {

using schema::Json;

using anthropic_client = desktop::ai::anthropic::Transfers;

inline constexpr std::string_view api_key_secret = "ai.anthropic.apiKey";

// Where the AI commands send their calls: the built-in endpoint unless a test put its own.
const desktop::ai::anthropic::Endpoint& endpoint();

// Tests only (the app under automation, the IPC tool): MORVANE_TEST_ANTHROPIC_URL, when it is a
// plain http://127.0.0.1:PORT origin, replaces the built-in endpoint; anything else is ignored.
void apply_test_endpoint();

// The user text of a question: the context wrapped in <openapi> when it holds more than blanks.
std::string question_text(const std::optional<std::string>& context, const std::string& question);
std::string draft_text(const std::optional<std::string>& context, const std::string& instruction);
std::string fill_text(const std::string& method, const std::string& url, const std::optional<std::string>& context,
                      const std::optional<std::string>& current_body);

Json draft_request_schema();
Json fill_body_schema();

// A name/value pair list as a map; later names replace earlier ones, malformed pairs are skipped.
std::map<std::string, std::string> fold_pairs(const Json& value);

// The tool inputs as the records the page gets, defaults filling every gap.
Json drafted_request(const Json& input);
Json drafted_body(const Json& input);

// A question with an `ask_id` can be stopped with `ai_ask_cancel`; it then ends as "cancelled".
boost::asio::awaitable<schema::Result<Json>> ai_ask(anthropic_client& transfers, request::SendRegistry& asks, std::string model,
                                                    std::string question, std::optional<std::string> context,
                                                    std::optional<std::string> ask_id, Channel on_event);
bool ai_ask_cancel(request::SendRegistry& asks, const std::string& ask_id);
boost::asio::awaitable<schema::Result<Json>> ai_draft_request(anthropic_client& transfers, std::string model, std::string instruction,
                                                              std::optional<std::string> context);
boost::asio::awaitable<schema::Result<Json>> ai_fill_body(anthropic_client& transfers, std::string model, std::string method, std::string url,
                                                          std::optional<std::string> context,
                                                          std::optional<std::string> current_body);
schema::Result<void> ai_key_set(const std::string& value);
bool ai_key_present();
schema::Result<void> ai_key_delete();

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::ai
