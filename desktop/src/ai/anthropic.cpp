/*
 * Sends one prompt to the Anthropic Messages API and brings back either text as it is written or
 * the input of one tool call. Both entry coroutines build a JSON body, let prepare turn it into an
 * HTTP call and report failures as Error values. stream_chat waits for the response head, cuts the
 * bytes that follow into event frames and hands each to handle_frame, which passes text to the
 * callback and returns token counts or errors. draft_tool reads a whole reply and picks the tool
 * input out of it. Error text supplied by the service goes through without_key before it is
 * returned.
 */
#include "ai/anthropic.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/path/chars.hpp>
#include <morvane/engine/text.hpp>

#include "lib/http_status.hpp"
#include "morvane/schema/json_text.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::ai::anthropic {

namespace asio = boost::asio;
namespace transport = engine::transport;
using schema::Error;
using schema::Result;

namespace {

// Counted in decoded characters, not bytes, and applied only to a raw body; a message found in the
// error JSON is kept whole.
constexpr std::size_t error_detail_chars = 300;

// nlohmann's default handler throws on invalid UTF-8; with replace, a prompt holding broken bytes
// still becomes a body, with U+FFFD in their place.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json user_messages(std::string_view user) {
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::string(user);
    return Json::array({std::move(message)});
}

// A key that could end a header line would write headers of its own.
bool header_safe(std::string_view value) {
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, fall
    // below 0x20 and be refused. Tabs are refused as well, and an empty value passes.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// The key is checked before a call exists, so a bad one fails without any network traffic.
// "Accept:" with nothing after the colon is libcurl's form for leaving out a header it would
// otherwise add by itself.
Result<transport::Call> prepare(const Endpoint& endpoint, const std::string& api_key, std::string body) {
    if (!header_safe(api_key)) return Error("AI request failed: the stored API key is not a valid header value");
    return transport::Call{.method = "POST",
                           .url = endpoint.origin + "/v1/messages",
                           .headers = {"x-api-key: " + api_key, fmt::format("anthropic-version: {}", api_version),
                                       "content-type: application/json", "Accept:"},
                           .body = std::move(body),
                           .limits = endpoint.limits};
}

// Keep-alive frames (pings, comments) carry no content, so they do not hold a stream open.
bool keep_alive(std::string_view frame) {
    // A ping event decides at once, even if it has data; otherwise one data line is enough to make
    // the frame count. So ": hi" gives true, "event: ping" followed by "data: {}" gives true, and
    // "data: {}" alone gives false.
    bool data = false;
    while (!frame.empty()) {
        const std::size_t end = frame.find('\n');
        std::string_view line = frame.substr(0, end);
        // Without the npos case, end + 1 would wrap to 0 and the last line would be read forever.
        frame = end == std::string_view::npos ? std::string_view() : frame.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("event:") && engine::trim(line.substr(6)) == "ping") return true;
        if (line.starts_with("data:")) data = true;
    }
    return !data;
}

// The error of a reply that is not 2xx; an unreadable body counts as empty.
asio::awaitable<Error> refused(transport::ReplyStream& stream, long status, std::string api_key) {
    // Pieces are gathered until End, the only way out of the loop. If the transfer itself failed,
    // the partial body is dropped and the error carries the status with no detail. The caller must
    // keep the stream alive across the wait, while the key is held by value.
    std::string body;
    while (true) {
        transport::StreamPiece piece = co_await stream.next();
        if (piece.kind == transport::StreamPiece::Kind::Frame) body += piece.frame;
        if (piece.kind != transport::StreamPiece::Kind::End) continue;
        if (!piece.end.ok()) body.clear();
        co_return Error(api_error(status, body, api_key));
    }
}

bool success(long status) { return status >= 200 && status <= 299; }

constexpr std::string_view not_an_event_stream = "the service did not answer with an event stream";

// A 2xx head that announces server-sent events; anything else is no answer, however it reads.
bool event_stream(const transport::ResponseHead& head) {
    for (std::string_view line : head.lines) {
        // Lines with no colon, such as the status line, are passed over, and the first
        // content-type line settles the answer.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !engine::equals_ignoring_ascii_case(engine::trim(line.substr(0, colon)), "content-type"))
            continue;
        const std::string_view value = engine::trim(line.substr(colon + 1));
        // Parameters are cut off before comparing, so "text/event-stream; charset=utf-8" matches;
        // with no semicolon, find gives npos and substr keeps the whole value.
        return engine::equals_ignoring_ascii_case(engine::trim(value.substr(0, value.find(';'))), "text/event-stream");
    }
    return false;
}

// The event that ends a whole answer; a stream that ends before it was cut short.
bool message_stop(std::string_view frame) {
    // A plain search is enough because quotes inside a JSON string are escaped: an answer that
    // quotes this very text has a backslash after the word type, and neither spelling matches it.
    return frame.find("\"type\":\"message_stop\"") != std::string_view::npos ||
           frame.find("\"type\": \"message_stop\"") != std::string_view::npos;
}

std::string end_text(const transport::TransferEnd& end) {
    // Falls back to libcurl's own description of the code when the transfer left no message.
    return end.message.empty() ? std::string(curl_easy_strerror(end.code)) : end.message;
}

std::string without_key(std::string_view text, std::string_view api_key) {
    std::vector<std::string> secrets;
    if (!api_key.empty()) secrets.emplace_back(api_key);
    return engine::auth::oauth::without_secrets(text, secrets);
}

}  // namespace

// The stream flag asks for the server-sent events that stream_chat insists on.
std::string stream_body(std::string_view model, std::string_view system, std::string_view user) {
    Json body = Json::object();
    body["model"] = std::string(model);
    body["max_tokens"] = 8192;
    body["stream"] = true;
    body["system"] = std::string(system);
    body["messages"] = user_messages(user);
    return dump(body);
}

// One tool is offered and tool_choice names that same tool, so the model is told to answer with
// it; draft_tool depends on this when it looks for a tool_use block. There is no stream flag, so
// the reply comes as a single JSON document.
std::string tool_body(std::string_view model, std::string_view system, std::string_view user,
                      std::string_view tool_name, std::string_view tool_description, const Json& input_schema) {
    Json tool = Json::object();
    tool["name"] = std::string(tool_name);
    tool["description"] = std::string(tool_description);
    tool["strict"] = true;
    tool["input_schema"] = input_schema;
    Json choice = Json::object();
    choice["type"] = "tool";
    choice["name"] = std::string(tool_name);
    Json body = Json::object();
    body["model"] = std::string(model);
    body["max_tokens"] = 4096;
    body["system"] = std::string(system);
    body["messages"] = user_messages(user);
    body["tools"] = Json::array({std::move(tool)});
    body["tool_choice"] = std::move(choice);
    return dump(body);
}

// Text leaves through the callback, while the return value carries what the caller must act on: a
// token count, an error, or monostate for a frame with nothing to report. Unknown event types and
// data that is not a JSON object also give monostate, so they do not end a stream.
FrameOutcome handle_frame(std::string_view frame, const StreamCallback& callback) {
    // A frame nearly always has one data line: it is read in place, and only more lines are joined.
    std::string joined;
    std::string_view data;
    bool first = true;
    while (!frame.empty()) {
        const std::size_t end = frame.find('\n');
        std::string_view line = frame.substr(0, end);
        frame = end == std::string_view::npos ? std::string_view() : frame.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("data:")) continue;
        line.remove_prefix(5);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (first) {
            // This view points into the caller's frame, which must therefore stay unchanged until
            // the call returns.
            data = line;
        } else {
            // The first line is copied only once a second one turns up. Two lines "data: {" and
            // "data: }" end up as "{", a line feed and "}".
            if (joined.empty()) joined = data;
            joined += '\n';
            joined += line;
            // Appending may move the string's storage, so the view is taken afresh after each
            // line.
            data = joined;
        }
        first = false;
    }
    if (data.empty()) return std::monostate{};
    auto parsed = schema::parse_json_text(data, "");
    if (!parsed || !parsed->is_object()) return std::monostate{};
    const Json& event = *parsed;
    const auto type = event.find("type");
    if (type == event.end() || !type->is_string()) return std::monostate{};
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "content_block_delta") {
        const auto delta = event.find("delta");
        if (delta != event.end() && delta->is_object()) {
            const auto text = delta->find("text");
            if (text != delta->end() && text->is_string() && callback)
                callback(StreamEvent(text->get<std::string>()));
        }
        return std::monostate{};
    }
    if (kind == "message_delta") {
        const auto usage = event.find("usage");
        if (usage == event.end() || !usage->is_object()) return std::monostate{};
        const auto tokens = usage->find("output_tokens");
        // A negative or fractional count is ignored rather than converted.
        if (tokens != usage->end() && tokens->is_number_unsigned()) return tokens->get<std::uint64_t>();
        return std::monostate{};
    }
    if (kind == "error") {
        // Stays in place when the error object or its message is missing or has the wrong type.
        std::string message = "unknown";
        const auto error = event.find("error");
        if (error != event.end() && error->is_object()) {
            const auto text = error->find("message");
            if (text != error->end() && text->is_string()) message = text->get<std::string>();
        }
        return Error::format("AI stream error: {}", message);
    }
    return std::monostate{};
}

// Prefers the message inside the body's error object and otherwise shows the start of the raw
// body. With status 429 and {"error":{"message":"slow down"}}, the text holds 429, its reason
// phrase and then "slow down".
std::string api_error(long status, std::string_view body, std::string_view api_key) {
    std::string detail;
    bool found = false;
    if (auto parsed = schema::parse_json_text(body, ""); parsed && parsed->is_object()) {
        const auto error = parsed->find("error");
        if (error != parsed->end() && error->is_object()) {
            const auto message = error->find("message");
            if (message != error->end() && message->is_string()) {
                detail = message->get<std::string>();
                found = true;
            }
        }
    }
    // A service may echo what it was sent; the key never leaves in an error, nor a part of it
    // that a cut would leave whole.
    detail = without_key(found ? std::string_view(detail) : body, api_key);
    if (!found) {
        // A UTF-8 character takes at most four bytes, so 1,200 bytes of valid text hold at least
        // 300 characters. If the byte cut splits a character, 300 whole ones still come before it,
        // and the resize drops the broken tail.
        std::u32string chars = engine::path::decode_utf8(std::string_view(detail).substr(0, error_detail_chars * 4));
        if (chars.size() > error_detail_chars) chars.resize(error_detail_chars);
        detail = engine::path::encode_utf8(chars);
    }
    return fmt::format("AI request failed ({} {}): {}", status, reason_phrase(status), detail);
}

// Text reaches the callback while the answer is still coming in, and the token count follows as
// one last event only if the whole answer arrived. After a failure the caller may thus already
// hold part of the text. The strings are taken by value because the coroutine outlives the call
// that starts it; transfers and endpoint are references and must last until it finishes.
asio::awaitable<Result<void>> stream_chat(Transfers& transfers, const Endpoint& endpoint, std::string api_key, std::string model,
                                          std::string system, std::string user, StreamCallback callback,
                                          StreamRoom room) {
    auto call = prepare(endpoint, api_key, stream_body(model, system, user));
    if (!call) co_return call.error();
    auto opened = co_await transfers.stream(std::move(*call));
    if (!opened) co_return Error::format("AI request failed: {}", opened.error().message);
    transport::ReplyStream& stream = **opened;
    long status = 0;
    bool streamed = false;
    // Status 0 stands for "no head yet". An End in this phase is a failure even if the transfer
    // reports no error, since there is no status to judge.
    while (status == 0) {
        transport::StreamPiece piece = co_await stream.next();
        if (piece.kind == transport::StreamPiece::Kind::Head) {
            status = piece.head.status;
            streamed = event_stream(piece.head);
        }
        if (piece.kind == transport::StreamPiece::Kind::End)
            co_return Error::format("AI request failed: {}", end_text(piece.end));
    }
    // This comes before the event-stream check, so a refusal with a JSON body is reported with its
    // status and message.
    if (!success(status)) co_return co_await refused(stream, status, api_key);
    if (!streamed) co_return Error(std::string(not_an_event_stream));
    // Only an event that adds text counts as content for the event stall: a stream of empty
    // deltas is as silent as one of pings.
    bool added = false;
    // handle_frame gets this wrapper even when the caller gave no callback, so arriving text is
    // still noticed. It captures locals by reference and must not outlive this coroutine.
    const StreamCallback counted = [&](const StreamEvent& event) {
        if (const auto* text = std::get_if<std::string>(&event); text && !text->empty()) added = true;
        if (callback) callback(event);
    };
    bool stopped = false;
    // Frames are cut at two line feeds in the raw bytes, which no UTF-8 character holds, so a
    // character split between two chunks is whole by the time its frame is decoded.
    std::string buffer;
    std::size_t searched = 0;  // the buffer holds no frame end before this, so a long frame is scanned once
    std::uint64_t output_tokens = 0;
    while (true) {
        transport::StreamPiece piece = co_await stream.next();
        if (piece.kind == transport::StreamPiece::Kind::End) {
            if (!piece.end.ok()) co_return Error::format("AI stream failed: {}", end_text(piece.end));
            // A connection can close without an error in the middle of an answer; only a
            // message_stop seen earlier makes the end a good one.
            if (!stopped) co_return Error("AI stream failed: the answer stopped before it was complete");
            break;
        }
        if (piece.kind != transport::StreamPiece::Kind::Frame) continue;
        buffer += piece.frame;
        std::size_t start = 0;
        // One piece may complete several frames or none. With "a\n\nb\n\nc" in the buffer the cuts
        // fall at 1 and 4, start ends at 6, and "c" waits for the next piece.
        for (std::size_t cut; (cut = buffer.find("\n\n", std::max(start, searched))) != std::string::npos;
             start = cut + 2) {
            const std::string_view frame = std::string_view(buffer).substr(start, cut - start);
            added = false;
            // The repaired copy is a temporary that lasts until handle_frame returns, which is
            // long enough because the outcome owns its contents.
            FrameOutcome outcome = engine::is_valid_utf8(frame) ? handle_frame(frame, counted)
                                                                : handle_frame(engine::utf8_lossy(frame), counted);
            if (added) stream.content_arrived();
            if (!keep_alive(frame) && message_stop(frame)) stopped = true;
            // A later count replaces the earlier one; they are not added up.
            if (auto* count = std::get_if<std::uint64_t>(&outcome)) output_tokens = *count;
            if (auto* error = std::get_if<Error>(&outcome)) co_return Error(without_key(error->message, api_key));
        }
        buffer.erase(0, start);
        // Keeps the last byte in the next search, as it may be the first half of a frame end. If
        // "abc\n" is left, the search resumes at 3 and finds the pair once another line feed
        // arrives.
        searched = buffer.empty() ? 0 : buffer.size() - 1;
        // Awaited before the next piece is asked for, so reading pauses here until it completes.
        if (room) co_await room();
    }
    // Sent after all the text, with 0 if no usable count arrived.
    if (callback) callback(StreamEvent(output_tokens));
    co_return Result<void>{};
}

// Waits for the complete reply and returns the input of its first tool_use block as the service
// sent it; nothing here checks that input against input_schema.
asio::awaitable<Result<Json>> draft_tool(Transfers& transfers, const Endpoint& endpoint, std::string api_key, std::string model,
                                         std::string system, std::string user, std::string tool_name,
                                         std::string tool_description, Json input_schema) {
    auto call = prepare(endpoint, api_key, tool_body(model, system, user, tool_name, tool_description, input_schema));
    if (!call) co_return call.error();
    auto sent = co_await transfers.send(std::move(*call));
    if (!sent) co_return Error::format("AI request failed: {}", sent.error().message);
    if (!success(sent->status)) co_return Error(api_error(sent->status, sent->body, api_key));
    auto reply = schema::parse_json_text(sent->body, "");
    if (!reply) co_return Error::format("AI response was not JSON: {}", reply.error().message);
    if (!reply->is_object()) co_return Error("AI response contained no drafted request");
    // Looked at before the content, so a refusal is reported as such whatever blocks come with it.
    // Comparing a JSON value of another type with a string is simply false, so null needs no check
    // of its own.
    if (const auto stop = reply->find("stop_reason"); stop != reply->end() && *stop == "refusal")
        co_return Error("The AI declined this request");
    if (const auto content = reply->find("content"); content != reply->end() && content->is_array()) {
        for (const Json& block : *content) {
            if (!block.is_object()) continue;
            const auto type = block.find("type");
            if (type == block.end() || *type != "tool_use") continue;
            const auto input = block.find("input");
            // A tool_use block without input still counts as success and yields JSON null, which
            // callers must be ready for.
            co_return input == block.end() ? Json(nullptr) : *input;
        }
    }
    // Reached when content is missing, is not an array or has no tool_use block, for example when
    // the model answered in plain text.
    co_return Error("AI response contained no drafted request");
}

}  // namespace morvane::desktop::ai::anthropic
