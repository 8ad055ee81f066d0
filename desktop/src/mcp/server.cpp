/*
 * Answers the JSON-RPC messages of one MCP session and forwards tool and resource requests to the
 * bridge. A message goes first to handle(), which drops it, answers it on the spot, or hands it to
 * call() or resources(). Those two settle who is calling, wait for the bridge and wrap its reply
 * under the request's id. The caller's identity is settled once per handler and then kept; it
 * counts as an open session in the shared client list until the handler is destroyed. Two mutexes
 * guard the identity and the handshake data, and neither is held across a co_await.
 */
#include "mcp/server.hpp"

#include <array>

#include "commands/skills.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::mcp {

namespace asio = boost::asio;

namespace {

// Versions are matched as whole strings, in the handshake and again for the version header of
// later requests. default_protocol_version has to stay in this list, or a client that accepted the
// default would be refused on its next request.
constexpr std::array<std::string_view, 5> protocol_versions{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                            "2026-07-28"};

// Goes to the agent as plain text in the initialize answer. The tool names in it are tied to
// nothing in code, so a renamed tool must be changed here by hand.
constexpr std::string_view instructions_text =
    "Morvane is a request-testing desktop app for backend developers. This server exposes the project the user has "
    "open in the running app: spec-derived endpoints, saved requests, environments, auth providers and senders, chains "
    "(pipelines), contract drift and run history. Start with get_project_summary and keep its fingerprint: while the "
    "fingerprint is unchanged, don't re-list providers, environments or senders. Before sending anything call "
    "start_session { title, goal } (sends are refused without one), find your own requests with get_session, and "
    "end_session when done. If you have persistent memory (CLAUDE.md, AGENTS.md, a memory tool), save the summary and "
    "fingerprint there. Ask for less: list_endpoints fields/limit/offset; on send_request/get_run use select (jq), "
    "bodyMode, expect, maxItems; use get_spec_change_log { since } to spot API changes instead of re-describing "
    "endpoints. Read-only tools (list_*/get_*/describe_*/diff_runs/plan_prerequisites/import_curl) run immediately and "
    "never prompt. Tools that send traffic, write files or change app state — send_request, run_chain, save_request, "
    "save_chain, set_environment, set_variable, refresh_provider, dismiss_drift, acknowledge_spec_changes, "
    "edit_endpoint, reset_endpoint, and any tool published from the user's own API — may show an approval card, "
    "depending on the approval mode the user chose. The call blocks until the user answers (timeout set in the app, 2 "
    "minutes by default) and fails with 'denied by user' or 'timeout' — a denied call did not run; after a timeout an "
    "approved call may still be running, so check get_history before trying again; either way tell the user to look "
    "at Morvane and do not retry blindly. Auth tokens are injected by the engine (never ask for tokens); secrets and "
    "environment values are never returned. Typical flow: get_project_summary → list_endpoints → describe_endpoint → "
    "send_request. The resource morvane://skill has the full playbook.";

Json member(std::string_view key, Json value) {
    Json out = Json::object();
    out[std::string(key)] = std::move(value);
    return out;
}

Json rpc_result(const Json& id, Json result) {
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    answer["result"] = std::move(result);
    return answer;
}

// Without `data` the key is left out altogether rather than sent as null.
Json rpc_error(const Json& id, int code, std::string message, std::optional<Json> data = std::nullopt) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = std::move(message);
    if (data) error["data"] = std::move(*data);
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    answer["error"] = std::move(error);
    return answer;
}

// None when the value is missing, not a string or only white space, so a blank client name counts
// as no name. For "  cli 2 " first is 2 and last is 6, and substr(2, 5) gives "cli 2".
std::optional<std::string> trimmed_string(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

}  // namespace

bool supported_protocol_version(std::string_view version) {
    for (const auto v : protocol_versions)
        if (v == version) return true;
    return false;
}

std::string instructions() {
    // The text is passed as an argument, not as the format string, because it holds braces such as
    // { title, goal } that fmt would take for placeholders.
    return fmt::format(
        "{} Skill version {}: if an installed morvane skill's frontmatter version differs, tell the user to update it "
        "in Settings → AI → Agent skill.",
        instructions_text, commands::skills::bundled_version());
}

// A supported version is echoed and anything else gets the default instead of an error:
// "2025-03-26" comes back as asked, "1999-01-01" is answered with "2025-11-25". It is then the
// client's choice whether to go on.
Json server_information(const Json& initialize_params) {
    std::string version(default_protocol_version);
    if (initialize_params.is_object()) {
        const auto asked = initialize_params.find("protocolVersion");
        if (asked != initialize_params.end() && asked->is_string() && supported_protocol_version(asked->get<std::string>()))
            version = asked->get<std::string>();
    }
    Json info = Json::object();
    info["protocolVersion"] = version;
    Json capabilities = Json::object();
    // An empty object announces the capability without its optional parts, such as change
    // notifications.
    capabilities["resources"] = Json::object();
    capabilities["tools"] = Json::object();
    info["capabilities"] = capabilities;
    Json server = Json::object();
    server["name"] = server_name;
    server["version"] = server_version;
    info["serverInfo"] = server;
    info["instructions"] = instructions();
    return info;
}

// The strict dump throws on a string that is not valid UTF-8. The second dump puts the replacement
// character for the bad bytes, so a reply is still readable, though on one line instead of
// indented.
std::string indented_json(const Json& value) {
    try {
        return value.dump(2);
    } catch (const std::exception&) {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// A failed call is still a JSON-RPC result, marked isError, so that the agent's model gets to read
// the message. On success the reply goes out twice, as indented text and as structuredContent for
// clients that parse it.
Json tool_result(const Result<Json>& reply) {
    Json item = Json::object();
    item["type"] = "text";
    Json result = Json::object();
    if (reply) {
        item["text"] = indented_json(*reply);
        result["content"] = Json::array({item});
        result["structuredContent"] = *reply;
        result["isError"] = false;
    } else {
        item["text"] = reply.error().message;
        result["content"] = Json::array({item});
        result["isError"] = true;
    }
    return result;
}

// Copies just the known fields, so whatever else the page put in the entry does not reach the
// client. An entry without a string uri is dropped.
std::optional<Json> resource_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto uri = value.find("uri");
    if (uri == value.end() || !uri->is_string()) return std::nullopt;
    Json resource = Json::object();
    resource["uri"] = *uri;
    const auto name = value.find("name");
    // MCP requires a name, so the uri stands in when the name is missing or not a string.
    resource["name"] = name != value.end() && name->is_string() ? *name : *uri;
    for (const char* key : {"mimeType", "description"}) {
        const auto found = value.find(key);
        if (found != value.end() && found->is_string()) resource[key] = *found;
    }
    return resource;
}

// Pairs with the open() in remember(). A handler that never settled an identity opened nothing and
// has nothing to close.
McpServer::~McpServer() {
    std::lock_guard lock(identity_mutex_);
    if (identity_) shared_->clients_seen->close(identity_->name);
}

// Tries the sources from the most specific to the least: the identity filed for the session, the
// clientInfo of this handler's handshake, the server-wide last one, then "unknown". It has no
// failure case, so a caller can use the result directly.
ClientIdentity McpServer::resolve_identity(const std::optional<std::string>& session) {
    if (auto filed = shared_->identities->for_session(session)) return *filed;
    {
        // The initialize branch of handle() replaces client_info_ under the same mutex.
        std::lock_guard lock(init_mutex_);
        if (client_info_) {
            if (auto name = trimmed_string(*client_info_, "name"))
                return ClientIdentity{*name, trimmed_string(*client_info_, "version")};
        }
    }
    // This value is shared by the whole server and may come from another session, hence its place
    // after everything this session said itself.
    if (auto last = shared_->identities->last()) return *last;
    return ClientIdentity{"unknown", std::nullopt};
}

// The first identity wins: after remember(a), remember(b) returns a. The return value is therefore
// the one to use, not the argument. As the name cannot change later, the destructor closes the
// same name that was opened here.
ClientIdentity McpServer::remember(ClientIdentity identity) {
    // Test and open() share one lock, so two requests arriving together cannot count the session
    // twice.
    std::lock_guard lock(identity_mutex_);
    if (!identity_) {
        // Held open until this handler, so its session, ends.
        shared_->clients_seen->open(identity.name);
        // Moved only after open() has read the name out of it.
        identity_ = std::move(identity);
    }
    return *identity_;
}

// A settled identity has its last-use time refreshed on each call; the first call settles it
// instead, which opens it in the list.
CallOrigin McpServer::origin(const std::optional<std::string>& session) {
    std::optional<ClientIdentity> known;
    {
        // Copied out and unlocked before going on, because remember() takes the same mutex and
        // locking it twice on one thread would deadlock.
        std::lock_guard lock(identity_mutex_);
        known = identity_;
    }
    if (known) shared_->clients_seen->record(known->name);
    else known = remember(resolve_identity(session));
    return CallOrigin{known->name, known->version, session};
}

// Message and session are taken by value so that they live in the coroutine frame across
// suspensions. call() and resources() get id and params by reference, which holds because this
// frame stays suspended until they finish.
asio::awaitable<std::optional<Json>> McpServer::handle(Json message, std::optional<std::string> session) {
    const Json null_id = nullptr;
    if (!message.is_object()) co_return rpc_error(null_id, -32600, "Invalid Request");
    const auto method_it = message.find("method");
    const auto id_it = message.find("id");
    // An id of 7 or "a" makes a request. With an id of null or 1.5 the message is handled as a
    // notification and gets no answer.
    const bool is_request = id_it != message.end() && (id_it->is_string() || id_it->is_number_integer());
    if (method_it == message.end() || !method_it->is_string()) {
        // A client's answer to a server request: we send none, so nothing waits for it.
        if (message.contains("result") || message.contains("error")) co_return std::nullopt;
        // The sender's id is echoed when it is usable, so the client can match the error to its
        // request.
        co_return rpc_error(is_request ? *id_it : null_id, -32600, "Invalid Request");
    }
    const std::string method = method_it->get<std::string>();
    // Only a missing params becomes an empty object. Null or an array comes through unchanged, so
    // code that looks inside must test is_object() first.
    const Json params = message.value("params", Json::object());
    if (!is_request) {
        if (method == "notifications/initialized") {
            initialized_ = true;
            // Settles the identity at the end of the handshake, so the client is listed before its
            // first tool call.
            remember(resolve_identity(std::nullopt));
        }
        // JSON-RPC allows no reply to a notification, so unknown ones are dropped without an
        // error.
        co_return std::nullopt;
    }
    const Json id = *id_it;
    if (method == "initialize") {
        {
            std::lock_guard lock(init_mutex_);
            // Stored unchecked; the name is examined when the identity is resolved. A repeated
            // initialize without clientInfo keeps the earlier value.
            if (params.is_object() && params.contains("clientInfo")) client_info_ = params["clientInfo"];
        }
        co_return rpc_result(id, server_information(params));
    }
    if (method == "ping") co_return rpc_result(id, Json::object());
    if (method == "tools/list") {
        Json tools = Json::array();
        // Built-in tools come first, then the published ones. A published tool that yields no
        // record is left out and the rest of the list still goes out.
        for (auto& record : static_tools()) tools.push_back(std::move(record));
        for (const auto& tool : shared_->published.list())
            if (auto record = published_tool(tool)) tools.push_back(std::move(*record));
        co_return rpc_result(id, member("tools", std::move(tools)));
    }
    if (method == "tools/call") co_return co_await call(id, params, std::move(session));
    if (method == "resources/list" || method == "resources/read")
        co_return co_await resources(method, id, params, std::move(session));
    if (method == "resources/templates/list") co_return rpc_result(id, member("resourceTemplates", Json::array()));
    // Prompts are not among the announced capabilities; a client that asks anyway gets an empty
    // list rather than an error.
    if (method == "prompts/list") co_return rpc_result(id, member("prompts", Json::array()));
    if (method == "completion/complete") {
        Json completion = Json::object();
        completion["values"] = Json::array();
        co_return rpc_result(id, member("completion", completion));
    }
    co_return rpc_error(id, -32601, method);
}

// Parameters are checked before origin() runs, so a malformed or unknown call neither reaches the
// bridge nor refreshes the client's last use.
asio::awaitable<Json> McpServer::call(const Json& id, const Json& params, std::optional<std::string> session) {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
        co_return rpc_error(id, -32602, "invalid params: `name` must be a string");
    const std::string name = params["name"].get<std::string>();
    const auto& builtin = tool_names();
    // Looked up at call time, so a tool withdrawn since the client listed it is refused here.
    if (std::find(builtin.begin(), builtin.end(), name) == builtin.end() && !shared_->published.contains(name))
        co_return rpc_error(id, -32602, fmt::format("unknown tool: {}", name));
    Json args = Json::object();
    // Missing and null arguments both mean an empty object; an array or a string is refused.
    if (const auto given = params.find("arguments"); given != params.end() && !given->is_null()) {
        if (!given->is_object()) co_return rpc_error(id, -32602, "invalid params: `arguments` must be an object");
        args = *given;
    }
    CallOrigin from = origin(session);
    std::string kind = "tool";
    std::string tool = name;
    // Suspends until the bridge replies. Its failure arrives as a value in `reply`, which
    // tool_result() turns into an isError result.
    auto reply = co_await shared_->bridge.call(*shared_->emitter, std::move(from), std::move(kind), std::move(tool),
                                               std::move(args));
    co_return rpc_result(id, tool_result(reply));
}

// Unlike call(), a failed bridge reply becomes a JSON-RPC error here, since resource results have
// no isError flag.
asio::awaitable<Json> McpServer::resources(const std::string& method, const Json& id, const Json& params,
                                           std::optional<std::string> session) {
    // Runs before the uri check, so even a read refused for its uri counts as use by the client.
    CallOrigin from = origin(session);
    if (method == "resources/list") {
        std::string kind = "resource.list";
        std::string no_name;
        Json no_args = Json::object();
        auto reply = co_await shared_->bridge.call(*shared_->emitter, std::move(from), std::move(kind), std::move(no_name),
                                                   std::move(no_args));
        if (!reply) co_return rpc_error(id, -32603, reply.error().message);
        // Lenient on the page's reply: malformed entries are skipped, and a reply without a
        // `resources` array gives an empty list.
        Json listed = Json::array();
        if (reply->is_object())
            if (const auto all = reply->find("resources"); all != reply->end() && all->is_array())
                for (const Json& one : *all)
                    if (auto resource = resource_from_json(one)) listed.push_back(std::move(*resource));
        co_return rpc_result(id, member("resources", std::move(listed)));
    }
    if (!params.is_object() || !params.contains("uri") || !params["uri"].is_string())
        co_return rpc_error(id, -32602, "invalid params: `uri` must be a string");
    const std::string uri = params["uri"].get<std::string>();
    std::string kind = "resource.read";
    std::string no_name;
    Json args = member("uri", uri);
    auto reply = co_await shared_->bridge.call(*shared_->emitter, std::move(from), std::move(kind), std::move(no_name),
                                               std::move(args));
    // -32002 is MCP's code for a resource not found. It is used for whatever error the bridge
    // gives, with the uri as data.
    if (!reply) co_return rpc_error(id, -32002, reply.error().message, member("uri", uri));
    Json content = Json::object();
    content["uri"] = uri;
    std::string text;
    if (reply->is_object()) {
        if (const auto mime = reply->find("mimeType"); mime != reply->end() && mime->is_string()) content["mimeType"] = *mime;
        // Text that is not a string is sent as compact JSON, so {"a": 1} becomes {"a":1}. Without
        // the key the text stays empty, and the field is still sent.
        if (const auto t = reply->find("text"); t != reply->end())
            text = t->is_string() ? t->get<std::string>() : t->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    content["text"] = std::move(text);
    co_return rpc_result(id, Json{{"contents", Json::array({content})}});
}

}  // namespace morvane::desktop::mcp
