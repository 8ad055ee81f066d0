/*
 * Speaks MCP as JSON-RPC messages sent over the HTTP protocol object, either to call one tool or
 * to list the tools. Both paths build an Exchange with the settings and the deadline, run a
 * handshake that fills a Session, send their requests with that session and then end it. A reply
 * goes through rpc_message, which picks the message by its id, and then rpc_outcome, which tells a
 * result from an error. When the handshake gets a status outside 2xx, a call hands that response
 * back, while a listing turns it into an error.
 */
#include <morvane/engine/protocol/mcp/mcp_protocol.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <morvane/engine/protocol/mcp/event_stream.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/schema/json_text.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::protocol::mcp {

using schema::Json;
using Clock = std::chrono::steady_clock;

namespace {

EngineError failure(std::string message) { return EngineError(EngineError::Mcp{std::move(message)}); }

bool success(const EngineResponse& response) { return response.status >= 200 && response.status <= 299; }

// Gives none for a value that is no object, a missing key and a member of another type alike, so
// callers can pass whatever JSON the server sent.
std::optional<std::string> string_member(const Json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Has no object check of its own; parse_tool makes it before calling. A string "true" is not a
// boolean and leaves the hint unset.
std::optional<bool> bool_member(const Json& value, const char* key) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::string error_message(const Json& error) { return string_member(error, "message").value_or("(no message)"); }

// The id must be the number later given to rpc_message, or the reply is not found: the handshake
// uses 1, a tool call 2 and the listing its page number plus one.
Json rpc_request(int id, const char* method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    return message;
}

Json initialize_message() {
    Json client = Json::object();
    client["name"] = "morvane";
    client["version"] = "0.19.0";
    Json params = Json::object();
    params["protocolVersion"] = protocol_version;
    params["capabilities"] = Json::object();
    params["clientInfo"] = std::move(client);
    return rpc_request(1, "initialize", std::move(params));
}

// Carries no id, which in JSON-RPC makes it a notification: the server owes no reply.
Json initialized_notification() {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = "notifications/initialized";
    return message;
}

// Objects have no branch because parse_arguments asks only once it has ruled them out; what passes
// all the checks is then an array.
const char* kind_of(const Json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "a boolean";
    if (value.is_number()) return "a number";
    if (value.is_string()) return "a string";
    return "an array";
}

}  // namespace

// The settings of every exchange of one call, and the moment by which the whole call ends. A
// call without a timeout has no bound, like an HTTP send: a long tool may take its time and
// the user can always cancel.
struct McpProtocol::Exchange {
    HandlerContext context;
    // With a budget of 0 this is just the moment of construction, so whoever compares against it
    // must check budget_ms first, as next() and post() do.
    Clock::time_point deadline;
    std::uint64_t budget_ms = 0;  // 0: no bound

    // A context handed in wins over one built from the request's settings, and its timeout becomes
    // the budget. The clock starts here, so the handshake, the requests and the session's end all
    // draw on the same time.
    Exchange(const http::HttpProtocol& http, const schema::Request& request, std::optional<HandlerContext> given)
        : context(given ? std::move(*given) : HandlerContext{http.unlayered(request.settings), {}, {}}) {
        budget_ms = context.settings.timeoutMs.value;
        deadline = Clock::now() + std::chrono::milliseconds(budget_ms);
    }

    // Negative once the deadline has passed. Parts of a millisecond are dropped, so 0.9 ms left
    // reads as 0.
    std::chrono::milliseconds left() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    }

    // The context of the next exchange, its timeout what is left of the call's, at most `cap`
    // when one is given; none when nothing is left.
    std::optional<HandlerContext> next(std::optional<std::uint64_t> cap = std::nullopt) const {
        HandlerContext out = context;
        // With 12000 ms left, no cap gives 12000 and a cap of 2000 gives 2000; with 500 ms left,
        // that same cap gives 500. Without a budget the cap stands alone, and with neither the
        // timeout is 0, no bound.
        std::uint64_t timeout = cap.value_or(0);
        if (budget_ms > 0) {
            const auto remaining = left().count();
            // A remainder of 0 must not go out as a timeout, where it would mean no bound, and a
            // negative one would become a huge number in the unsigned cast below.
            if (remaining <= 0) return std::nullopt;
            const auto rest = static_cast<std::uint64_t>(remaining);
            timeout = timeout > 0 ? std::min(timeout, rest) : rest;
        }
        out.settings.timeoutMs.value = timeout;
        return out;
    }

    EngineError timed_out() const {
        return EngineError(EngineError::Timeout{fmt::format("the MCP call ran past the send's timeout of {} ms", budget_ms)});
    }
};

// Optional members are written only when set, so a reader can tell an absent hint from a false
// one. The keys are the ones parse_tool reads.
schema::Json write_json(const McpTool& tool) {
    Json out = Json::object();
    out["name"] = tool.name;
    if (tool.title) out["title"] = *tool.title;
    if (tool.description) out["description"] = *tool.description;
    out["inputSchema"] = tool.inputSchema;
    if (tool.outputSchema) out["outputSchema"] = *tool.outputSchema;
    if (tool.annotations) {
        const McpToolAnnotations& a = *tool.annotations;
        Json annotations = Json::object();
        if (a.title) annotations["title"] = *a.title;
        if (a.readOnlyHint) annotations["readOnlyHint"] = *a.readOnlyHint;
        if (a.destructiveHint) annotations["destructiveHint"] = *a.destructiveHint;
        if (a.idempotentHint) annotations["idempotentHint"] = *a.idempotentHint;
        if (a.openWorldHint) annotations["openWorldHint"] = *a.openWorldHint;
        out["annotations"] = std::move(annotations);
    }
    return out;
}

schema::Json write_json(const McpToolList& list) {
    Json out = Json::object();
    if (list.serverName) out["serverName"] = *list.serverName;
    if (list.serverVersion) out["serverVersion"] = *list.serverVersion;
    if (list.protocolVersion) out["protocolVersion"] = *list.protocolVersion;
    if (list.instructions) out["instructions"] = *list.instructions;
    // Written even when there are no tools, as an empty array, so the key is there for every list.
    Json tools = Json::array();
    for (const McpTool& tool : list.tools) tools.push_back(write_json(tool));
    out["tools"] = std::move(tools);
    return out;
}

void set_header(schema::TextMap& headers, std::string_view name, std::string value) {
    // Each spelling of the name goes first: a request with both `Accept` and `ACCEPT` ends up with
    // the single header set here.
    std::erase_if(headers, [&](const auto& header) { return equals_ignoring_ascii_case(header.first, name); });
    headers.insert_or_assign(std::string(name), std::move(value));
}

// Works on a copy, so one MCP request can be converted again for each exchange and keeps its other
// settings and headers. The request's own body is dropped in favour of the message; with no
// message the result has no body, which is what end_session wants.
EngineResult<schema::Request> to_http_request(const schema::Request& request, const Session& session,
                                              const std::optional<Json>& message) {
    schema::Request out = request;
    out.protocol = schema::Protocol::Http;
    out.method = schema::HttpMethod::Post;
    out.grpc.reset();
    out.graphql.reset();
    out.langgraph.reset();
    out.mcp.reset();
    // These are set after the copy and so replace headers the user gave under the same names. The
    // session id is set only once the server has assigned one.
    set_header(out.headers, "accept", "application/json, text/event-stream");
    if (session.session_id) set_header(out.headers, "mcp-session-id", *session.session_id);
    set_header(out.headers, "mcp-protocol-version", session.protocol_version);
    out.body.reset();
    if (message) {
        std::string text;
        // Encoding throws when a string is not valid UTF-8, which a tool name or a cursor might
        // hold; the callers expect an error value, not an exception.
        try {
            text = message->dump();
        } catch (const Json::exception& e) {
            return failure(fmt::format("failed to encode the JSON-RPC request: {}", e.what()));
        }
        out.body = schema::Body::text("application/json", std::move(text));
    }
    return out;
}

std::string snippet(std::string_view text) { return reply_snippet(text, 160); }

// Finds the reply to request `id` in a single message, a batch or an event stream. The first match
// wins, and whatever else the server sent along is passed over.
EngineResult<Json> rpc_message(const EngineResponse& response, std::uint64_t id) {
    std::vector<Json> messages;
    std::string type = response.header("content-type").value_or("");
    // Media types ignore case, so the header is lowered before the search. Searching instead of
    // comparing lets parameters such as a charset follow the type.
    std::transform(type.begin(), type.end(), type.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (type.find("text/event-stream") != std::string::npos) {
        // Events that are not JSON are dropped in there, so a garbled stream ends in the "carried
        // no reply" error below, while a garbled plain body fails at once with the parser's
        // message.
        messages = event_stream_messages(response.body);
    } else {
        auto parsed = schema::parse_json_text(response.body, "");
        if (!parsed) {
            return failure(
                fmt::format("the MCP response is not JSON: {} — {}", parsed.error().message, snippet(response.body)));
        }
        Json value = std::move(*parsed);
        if (value.is_array()) {
            messages.assign(value.begin(), value.end());
        } else {
            messages.push_back(std::move(value));
        }
    }
    for (Json& message : messages) {
        // A message with a method is a request or a notification of the server's, whatever its id.
        if (!message.is_object() || message.contains("method")) continue;
        auto it = message.find("id");
        if (it == message.end()) continue;
        // The parser may hold the same id as an unsigned, a signed or a floating number, so 2 and
        // 2.0 both match request 2, but the string "2" does not. The sign is checked before the
        // cast, since -1 would turn into a huge unsigned value.
        const bool matches = (it->is_number_unsigned() && it->get<std::uint64_t>() == id) ||
                             (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
                              static_cast<std::uint64_t>(it->get<std::int64_t>()) == id) ||
                             (it->is_number_float() && it->get<double>() == static_cast<double>(id));
        if (matches) return std::move(message);
    }
    return failure(fmt::format("the MCP response carried no reply to request {} — {}", id, snippet(response.body)));
}

// Tells the two kinds of reply apart by which member is present, and `error` wins when both are.
// It fails only when there is neither; an error sent by the server is a successful outcome here,
// with is_error set.
EngineResult<RpcOutcome> rpc_outcome(const Json& message) {
    if (message.is_object()) {
        if (auto it = message.find("error"); it != message.end()) return RpcOutcome{true, *it};
        if (auto it = message.find("result"); it != message.end()) return RpcOutcome{false, *it};
    }
    return failure(fmt::format("the MCP reply carried neither `result` nor `error` — {}", snippet(message.dump())));
}

// Missing or blank text stands for a tool without arguments and gives an empty object. Text that
// parses to something else is refused: `[1]` fails with "got an array".
EngineResult<Json> parse_arguments(const std::optional<std::string>& text) {
    if (!text || trim(*text).empty()) return Json::object();
    Json value;
    auto parsed = schema::parse_json_text(trim(*text), "");
    if (!parsed) return failure(fmt::format("invalid tool arguments JSON: {}", parsed.error().message));
    value = std::move(*parsed);
    if (!value.is_object()) return failure(fmt::format("tool arguments must be a JSON object, got {}", kind_of(value)));
    return value;
}

// Only the name is required: without a string name there is no tool, and list_tools skips the
// entry. That first lookup also rules out values that are no object, which the lookups below rely
// on.
std::optional<McpTool> parse_tool(const Json& value) {
    std::optional<std::string> name = string_member(value, "name");
    if (!name) return std::nullopt;
    McpTool tool;
    tool.name = std::move(*name);
    tool.title = string_member(value, "title");
    tool.description = string_member(value, "description");
    auto input = value.find("inputSchema");
    // A tool that gives no schema gets one that admits any object; a schema that is given is
    // copied unchecked.
    tool.inputSchema = input != value.end() ? *input : Json{{"type", "object"}};
    auto output = value.find("outputSchema");
    // A null schema counts as absent, so write_json leaves the key out.
    if (output != value.end() && !output->is_null()) tool.outputSchema = *output;
    auto annotations = value.find("annotations");
    if (annotations != value.end() && annotations->is_object()) {
        tool.annotations = McpToolAnnotations{string_member(*annotations, "title"),
                                              bool_member(*annotations, "readOnlyHint"),
                                              bool_member(*annotations, "destructiveHint"),
                                              bool_member(*annotations, "idempotentHint"),
                                              bool_member(*annotations, "openWorldHint")};
    }
    return tool;
}

// For the listing, whose result type has no room for an HTTP response; a tool call returns the
// refused response itself.
EngineError refusal(std::string_view what, const EngineResponse& response) {
    return failure(fmt::format("{} came back HTTP {} — {}", what, response.status, snippet(response.body)));
}

// Passes no context, so that the Exchange builds one from the request's own settings.
boost::asio::awaitable<EngineResult<EngineResponse>> McpProtocol::send(schema::Request request) {
    std::optional<HandlerContext> no_context;  // named: see send_with_auth on temporaries
    auto called = co_await call(std::move(request), std::move(no_context));
    co_return called;
}

boost::asio::awaitable<EngineResult<EngineResponse>> McpProtocol::send_with(schema::Request request,
                                                                           HandlerContext context) {
    auto called = co_await call(std::move(request), std::move(context));
    co_return called;
}

// Sends one message within the time that is left. The request, the session and the exchange are
// held by reference across the await, so they must outlive it. The status is not judged here; that
// is left to the caller.
boost::asio::awaitable<EngineResult<EngineResponse>> McpProtocol::post(const schema::Request& request,
                                                                      const Session& session,
                                                                      std::optional<Json> message,
                                                                      Exchange& exchange) {
    auto converted = to_http_request(request, session, message);
    if (!converted) co_return std::move(converted).error();
    std::optional<HandlerContext> context = exchange.next();
    // Once the time is spent, nothing more is sent.
    if (!context) co_return exchange.timed_out();
    auto sent = co_await http_->send_with(std::move(converted).value(), std::move(*context));
    // The exchange was given only what was left, so the call's deadline is what cut it.
    if (!sent && exchange.budget_ms > 0 && exchange.left() <= std::chrono::milliseconds(1)) co_return exchange.timed_out();
    co_return sent;
}

// Ends in one of three ways: an error, a response outside 2xx placed in `refused`, or an open
// session. Callers must look at `refused` before they use the session, because on a refusal the
// one returned is still the pre-handshake one.
boost::asio::awaitable<EngineResult<Session>> McpProtocol::handshake(const schema::Request& request,
                                                                    Exchange& exchange,
                                                                    std::optional<EngineResponse>& refused) {
    Session session = Session::pre_handshake();
    const Json initialize = initialize_message();  // named: see send_with_auth on temporaries
    auto answer = co_await post(request, session, initialize, exchange);
    if (!answer) co_return std::move(answer).error();
    if (!success(*answer)) {
        refused = std::move(answer).value();
        co_return session;
    }
    auto message = rpc_message(*answer, 1);
    if (!message) co_return std::move(message).error();
    auto outcome = rpc_outcome(*message);
    if (!outcome) co_return std::move(outcome).error();
    if (outcome->is_error) {
        co_return failure(fmt::format("the server refused the MCP handshake: {}", error_message(outcome->value)));
    }
    const Json& result = outcome->value;
    // The server may answer with another version than the one offered. Storing it here makes the
    // later requests carry it in their version header; without one the earlier value stays.
    if (auto version = string_member(result, "protocolVersion")) session.protocol_version = std::move(*version);
    // The id comes in a response header, not in the JSON. If the server sends none, end_session
    // has nothing to end and returns at once.
    session.session_id = answer->header("mcp-session-id");
    // The key must be known to exist first, as `[]` on a constant object does not allow for a
    // missing one.
    if (result.is_object() && result.contains("serverInfo")) {
        session.server_name = string_member(result["serverInfo"], "name");
        session.server_version = string_member(result["serverInfo"], "version");
    }
    session.instructions = string_member(result, "instructions");
    const Json initialized = initialized_notification();
    // Sent only after the version and the id are stored, so that it carries both. Its outcome does
    // not decide the handshake; if the time ran out here, the next post reports it.
    auto ignored = co_await post(request, session, initialized, exchange);
    (void)ignored;
    co_return session;
}

// Best effort: a failed conversion, spent time or a failed send all pass silently, so ending the
// session cannot replace the answer the caller already has. The timeout is the smaller of
// session_end_timeout_ms and what is left of the call.
boost::asio::awaitable<void> McpProtocol::end_session(const schema::Request& request, const Session& session,
                                                      Exchange& exchange) {
    if (!session.session_id) co_return;
    auto converted = to_http_request(request, session, std::nullopt);
    std::optional<HandlerContext> context = exchange.next(session_end_timeout_ms);
    if (!converted || !context) co_return;
    schema::Request end = std::move(converted).value();
    // The conversion makes every request a POST, so the method is changed afterwards.
    end.method = schema::HttpMethod::Delete;
    set_header(end.headers, "mcp-session-id", *session.session_id);
    auto ignored = co_await http_->send_with(std::move(end), std::move(*context));
    (void)ignored;
}

// What can be checked without the server comes first, so a missing tool name or bad arguments fail
// before anything is sent. After the handshake, the tool call and the session's end, the HTTP
// response is reshaped to carry the tool's result as its body.
boost::asio::awaitable<EngineResult<EngineResponse>> McpProtocol::call(schema::Request request,
                                                                      std::optional<HandlerContext> context) {
    if (!request.mcp) co_return failure("request is missing MCP call details (no tool named)");
    if (trim(request.mcp->tool).empty()) co_return failure("the MCP call names no tool");
    auto arguments = parse_arguments(request.mcp->arguments);
    if (!arguments) co_return std::move(arguments).error();
    // Taken before the handshake, so the reported duration covers all exchanges and not just the
    // tool call.
    const auto start = Clock::now();
    Exchange exchange(*http_, request, std::move(context));

    std::optional<EngineResponse> refused;
    auto session = co_await handshake(request, exchange, refused);
    if (!session) co_return std::move(session).error();
    if (refused) co_return std::move(*refused);

    Json params = Json::object();
    params["name"] = request.mcp->tool;
    params["arguments"] = std::move(arguments).value();
    const Json tool_call = rpc_request(2, "tools/call", std::move(params));
    auto answer = co_await post(request, *session, tool_call, exchange);
    // Has three states: empty when the post failed or its status was outside 2xx, an error when
    // the reply could not be read, and otherwise the message.
    std::optional<EngineResult<Json>> message;
    if (answer && success(*answer)) message = rpc_message(*answer, 2);
    // Comes before the results are looked at, so that the session is ended whether the tool call
    // worked or not.
    co_await end_session(request, *session, exchange);

    if (!answer) co_return std::move(answer).error();
    // Only an answer with a status outside 2xx gets here without a message, and it goes back
    // unchanged.
    if (!message) co_return std::move(answer).value();
    if (!*message) co_return std::move(*message).error();
    auto outcome = rpc_outcome(message->value());
    if (!outcome) co_return std::move(outcome).error();
    EngineResponse response = std::move(answer).value();
    const Json& value = outcome->value;
    // A call can fail as a JSON-RPC error or as a result whose `isError` is true. The comparison
    // is with the boolean itself, so the string "true" does not count.
    const bool is_error =
        outcome->is_error || (value.is_object() && value.contains("isError") && value["isError"] == Json(true));
    // The HTTP status was in 2xx even when the tool failed, so it is rewritten to show the tool's
    // outcome: an `isError` result that came with 200 becomes 500.
    response.status = is_error ? 500 : 200;
    response.body = value.dump(2);
    // The raw bytes and the timings belong to the one HTTP exchange and no longer fit the new body
    // and the duration of the whole call.
    response.body_bytes.reset();
    response.timings.reset();
    response.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    co_return response;
}

// Follows the server's cursor from page to page, up to max_tool_pages, and keeps the tools in the
// order they came. An error on a later page discards the tools gathered so far. The reply limit is
// in bytes and holds for each page by itself; 0 means no limit.
boost::asio::awaitable<EngineResult<McpToolList>> McpProtocol::list_tools(schema::Request request,
                                                                         std::optional<HandlerContext> context,
                                                                         std::size_t reply_limit) {
    Exchange exchange(*http_, request, std::move(context));
    std::optional<EngineResponse> refused;
    auto session = co_await handshake(request, exchange, refused);
    if (!session) co_return std::move(session).error();
    if (refused) co_return refusal("the MCP handshake", *refused);

    McpToolList list;
    std::optional<std::string> cursor;
    for (int page = 1; page <= max_tool_pages; ++page) {
        Json params = Json::object();
        if (cursor) params["cursor"] = *cursor;
        // Id 1 went to the handshake, so page 1 asks with id 2 and page 2 with id 3; the reply is
        // looked up by the same sum.
        const Json list_call = rpc_request(page + 1, "tools/list", std::move(params));
        auto answer = co_await post(request, *session, list_call, exchange);
        // Failures are gathered here instead of being returned where they arise, so that they all
        // leave through one place, which ends the session first. Each test in the chain relies on
        // the ones before it having passed.
        std::optional<EngineError> error;
        std::optional<RpcOutcome> outcome;
        if (!answer) {
            error = std::move(answer).error();
        } else if (const std::size_t size = answer->body_bytes ? answer->body_bytes->size() : answer->body.size();
                   reply_limit > 0 && size > reply_limit) {
            // The size is judged before the status and the content, so an oversized reply is not
            // parsed.
            error = failure(fmt::format("the tools/list reply is larger than {} bytes", reply_limit));
        } else if (!success(*answer)) {
            error = refusal("tools/list", *answer);
        } else if (auto message = rpc_message(*answer, static_cast<std::uint64_t>(page + 1)); !message) {
            error = std::move(message).error();
        } else if (auto judged = rpc_outcome(*message); !judged) {
            error = std::move(judged).error();
        } else if (judged->is_error) {
            error = failure(fmt::format("the server refused tools/list: {}", error_message(judged->value)));
        } else {
            outcome = std::move(judged).value();
        }
        if (error) {
            co_await end_session(request, *session, exchange);
            co_return std::move(*error);
        }
        // The outcome is set here, since the one branch above that sets no error fills it.
        const Json& result = outcome->value;
        // A page without a tools array adds nothing, but its cursor is still followed.
        if (result.is_object() && result.contains("tools") && result["tools"].is_array()) {
            for (const Json& entry : result["tools"]) {
                if (auto tool = parse_tool(entry)) list.tools.push_back(std::move(*tool));
            }
        }
        // A missing, null or non-string cursor marks the last page.
        cursor = string_member(result, "nextCursor");
        if (!cursor) break;
    }
    co_await end_session(request, *session, exchange);
    list.serverName = session->server_name;
    list.serverVersion = session->server_version;
    list.protocolVersion = session->protocol_version;
    list.instructions = session->instructions;
    co_return list;
}

}  // namespace morvane::engine::protocol::mcp
