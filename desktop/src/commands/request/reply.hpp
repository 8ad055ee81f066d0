#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <morvane/engine/chain/assertions.hpp>
#include <morvane/engine/engine.hpp>

#include "commands/request/body_store.hpp"
#include "lib/responder.hpp"
#include "morvane/schema/declared_response.hpp"
#include "morvane/schema/environment.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/request.hpp"

namespace morvane::desktop::commands::request {

struct SentBody {
    std::string contentType;
    std::string content;
};

// The request exactly as the engine sent it.
struct SentRequest {
    std::string method;
    std::string url;
    schema::TextMap query;
    schema::TextMap headers;
    std::optional<SentBody> body;

    static SentRequest of(const schema::Request& request);
};

// The reply of the single-shot send commands.
struct SendResponse {
    std::uint16_t status = 0;
    schema::TextMap headers;
    std::string body;
    // Whether `body` is valid UTF-8, found once for every reader of the reply.
    bool bodyUtf8 = false;
    std::uint64_t duration_ms = 0;
    std::optional<SentRequest> sentRequest;
    std::vector<engine::chain::AssertionResult> tests;
    std::optional<std::string> bodyBase64;
    bool savable = false;
    std::optional<engine::protocol::ResponseTimings> timings;
    std::vector<engine::protocol::RedirectHop> redirects;
    schema::TextMap trailers;
    std::optional<engine::protocol::ReauthRecord> reauth;
    std::vector<engine::protocol::ScriptLog> scriptLogs;
    schema::TextMap scriptVars;
    // The values the request's own test script stores, taken out of this reply.
    schema::TextMap extracted;
};

inline constexpr std::size_t max_base64_bytes = 8 * 1024 * 1024;

// Runs the request's tests, keeps the raw body under the send id, and shapes the reply. `secrets`
// are the send's own, which an expected value may name.
SendResponse to_send_response(const engine::Engine& engine, engine::protocol::EngineResponse response,
                              const schema::Request& request, const schema::Environment& environment,
                              const schema::TextMap& secrets,
                              std::vector<schema::DeclaredResponse> declared, ResponseBodyStore& bodies,
                              const std::optional<std::string>& send_id);

schema::Json write_json(const SentRequest& sent);
// Takes the reply over, so the body text is moved into the JSON value rather than copied.
schema::Json write_json(SendResponse response);
// The reply as its command answers it, its body and base64 marked as the valid UTF-8 they are
// so that they are not scanned again on their way to the page.
Reply page_reply(SendResponse response);

// Writes the body kept under the send id to the path; answers the number of bytes written.
schema::Result<std::uint64_t> save_response_body(ResponseBodyStore& bodies, const std::string& send_id,
                                                 const std::string& path);

}  // namespace morvane::desktop::commands::request
