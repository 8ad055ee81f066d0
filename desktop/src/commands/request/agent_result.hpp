#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "morvane/schema/json.hpp"
#include "morvane/schema/record.hpp"

namespace morvane::desktop::commands::request {

// An agent's send whose tool result the send may hand the agent itself, without the page: the
// call's id and the page's cap on a body the agent reads.
struct AgentReplyInput {
    std::string id;
    std::uint64_t bodyCap = 0;
};

// The tool result of an agent's send that asks for no shaping, as the page answers it: the reply's
// status, time, run id and body whole. None when the page has work left: a body past the cap
// (which the page cuts), a body that is not text, or test results to sum up. `reply` is the
// reply already without the send's credentials.
std::optional<schema::Json> whole_agent_result(const schema::Json& reply, std::uint64_t body_cap);

}  // namespace morvane::desktop::commands::request

namespace morvane::schema {

template <>
inline constexpr auto fields_of<desktop::commands::request::AgentReplyInput> = record("AgentReplyInput",
    field("id", &desktop::commands::request::AgentReplyInput::id),
    field("bodyCap", &desktop::commands::request::AgentReplyInput::bodyCap)).skipping_unknown();

}  // namespace morvane::schema
