#include "commands/request/agent_result.hpp"

namespace morvane::desktop::commands::request {

std::optional<schema::Json> whole_agent_result(const schema::Json& reply, std::uint64_t body_cap) {
    const auto body = reply.find("body");
    if (body == reply.end() || !body->is_string()) return std::nullopt;
    // The page's cap counts UTF-16 units, never more than a text's UTF-8 bytes: a body within the
    // cap in bytes is within it there too, and a longer one is left for the page to cut.
    if (body->get_ref<const std::string&>().size() > body_cap) return std::nullopt;
    if (const auto tests = reply.find("tests"); tests != reply.end() && !tests->is_null() && !tests->empty())
        return std::nullopt;
    const auto run = reply.find("runId");
    schema::Json result = schema::Json::object();
    result["status"] = reply.value("status", schema::Json(nullptr));
    result["durationMs"] = reply.value("duration_ms", schema::Json(nullptr));
    result["runId"] = run != reply.end() ? *run : schema::Json(nullptr);
    result["body"] = *body;
    result["bodyTruncated"] = false;
    return result;
}

}  // namespace morvane::desktop::commands::request
