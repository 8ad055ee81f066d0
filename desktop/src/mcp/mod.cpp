/*
 * Runs the app's side of the local MCP server: start, stop, status and configure commands, plus
 * the checks and client bookkeeping that HTTP requests rely on. The start, stop and status
 * commands take the lock in McpState before touching its one running server, so they never see it
 * half replaced. The header helpers are pure functions that decide whether a host, origin or
 * bearer token passes and which client a request names. Identities and ClientsSeen keep what was
 * learned about clients, each behind its own mutex, and the status is built from the server's
 * ClientsSeen.
 */
#include "mcp/mod.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "lib/command_table.hpp"
#include "mcp/http.hpp"
#include "mcp/jq.hpp"
#include "morvane/schema/json_text.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::mcp {

namespace asio = boost::asio;

namespace {

// Used both as the window in `active` and as the amount `forget_soon_locked` takes off a time. The
// two must stay equal, or a closed client would linger in the list.
constexpr std::chrono::seconds recent_client{120};

// The result is a view into `text` and must not outlive it, so callers that keep it copy it into a
// string. For "  ab " the first kept index is 2 and the last 3, giving a length of 3 - 2 + 1 = 2.
// Blank input gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Sizes are compared first because `std::equal` here reads as many characters from `b` as `a` has.
// The casts matter too: `std::tolower` is undefined for negative values, which a plain char above
// 0x7f can have.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Unicode white space as far as it can appear in a visible-ASCII header: the ASCII ones.
bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A name that is missing, not a string or blank means no identity at all, while a bad version only
// leaves the version out. The `true` marks a name the client stated in its message;
// `capture_client` pairs `false` with one taken from the User-Agent.
std::optional<std::pair<ClientIdentity, bool>> identity_from(const Json& info) {
    if (!info.is_object()) return std::nullopt;
    const auto name = info.find("name");
    if (name == info.end() || !name->is_string()) return std::nullopt;
    const auto trimmed = trim(name->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    std::optional<std::string> version;
    if (const auto v = info.find("version"); v != info.end() && v->is_string()) {
        const auto tv = trim(v->get_ref<const std::string&>());
        if (!tv.empty()) version = std::string(tv);
    }
    return std::pair{ClientIdentity{std::string(trimmed), version}, true};
}

// "host", "host:port" or "[v6]:port" to the host alone; none when what follows the host is not
// a port, as in "127.0.0.1:1@evil.example", whose host is evil.example.
std::optional<std::string_view> host_part(std::string_view authority) {
    std::string_view host = authority;
    std::string_view rest;
    // Brackets are handled before the colon search because an IPv6 address has colons of its own.
    // "[::1]:80" splits into "[::1]" and ":80", and the host keeps its brackets, as
    // `loopback_host` expects. A bare "::1" splits at its first colon and is refused, since ":1"
    // is not all digits.
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        rest = authority.substr(colon);
    }
    if (rest.empty()) return host;
    if (rest.front() != ':') return std::nullopt;
    const auto port = rest.substr(1);
    // An empty port passes, since `all_of` holds for an empty range: "localhost:" still yields
    // "localhost".
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return host;
}

}  // namespace

std::optional<ClientIdentity> Identities::for_session(const std::optional<std::string>& session) const {
    if (!session) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(*session);
    if (found == sessions_.end()) return std::nullopt;
    return found->second.first;
}

// A stated identity is never replaced by a guessed one, but a later stated one does replace it,
// and a guess may replace a guess.
void Identities::bind(const std::string& session, ClientIdentity identity, bool authoritative) {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(session);
    if (found != sessions_.end() && found->second.second && !authoritative) return;
    // Only a new session can trigger this. At the cap the whole map is dropped rather than one
    // entry, which bounds memory at the price of forgetting the other sessions' identities.
    if (found == sessions_.end() && sessions_.size() >= max_sessions) sessions_.clear();
    sessions_[session] = {std::move(identity), authoritative};
}

void Identities::set_last(ClientIdentity identity) {
    std::lock_guard lock(mutex_);
    last_ = std::move(identity);
}

std::optional<ClientIdentity> Identities::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

void ClientsSeen::record(const std::string& name, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    seen_[name] = at;
}

// Opens are counted per name, so a client with several open at once stays active until the last
// one closes.
void ClientsSeen::open(const std::string& name, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    ++open_[name];
    seen_[name] = at;
}

// Each call should pair with an `open` of the same name; one without a match is ignored. Only when
// the count reaches zero is the entry erased and the name aged out, because `active` lists a name
// for as long as `open_` contains it.
void ClientsSeen::close(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(name);
    if (found == open_.end()) return;
    if (--found->second > 0) return;
    open_.erase(found);
    forget_soon_locked(name);
}

void ClientsSeen::forget_soon(const std::string& name) {
    std::lock_guard lock(mutex_);
    forget_soon_locked(name);
}

// The caller must hold `mutex_`. The name is aged rather than erased: last seen at 1000 s it
// becomes 880 s, and at 1000 s the difference of 120 s is no longer below the window, so `active`
// drops it. A later `record` brings it back.
void ClientsSeen::forget_soon_locked(const std::string& name) {
    const auto found = seen_.find(name);
    if (found == seen_.end()) return;
    // The check keeps the time from going below the clock's epoch; a time earlier than 120 s is
    // left as it is.
    if (found->second.time_since_epoch() >= recent_client) found->second -= recent_client;
}

void ClientsSeen::clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
    open_.clear();
}

std::vector<std::string> ClientsSeen::active(Clock::time_point now) const {
    std::vector<std::pair<std::string, Clock::time_point>> recent;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, at] : seen_)
            if (now - at < recent_client || open_.contains(name)) recent.emplace_back(name, at);
    }
    // Oldest first, so the client seen last ends the list.
    std::stable_sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<std::string> names;
    for (auto& [name, at] : recent) names.push_back(std::move(name));
    return names;
}

// Tab and 0x20 to 0x7e pass, and an empty value does too. The unsigned cast makes bytes above 0x7f
// compare as large numbers instead of negative ones.
std::optional<std::string> visible_ascii(std::string_view value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> session_header(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    auto visible = visible_ascii(*value);
    if (!visible) return std::nullopt;
    const auto trimmed = trim(*visible);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// "agent/1.2 (linux)" gives "agent". Names of common HTTP libraries and tools say nothing about
// which agent is calling, so they count as no name; only the whole product is compared, so "node"
// is refused but "node-agent" is kept.
std::optional<std::string> user_agent_product(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && text[end] != '/' && !white(text[end])) ++end;
    const auto product = trim(text.substr(0, end));
    if (product.empty()) return std::nullopt;
    static constexpr std::array<std::string_view, 10> generic{"node",    "curl",    "axios",         "undici",
                                                              "okhttp",  "request", "mozilla",       "python-urllib",
                                                              "python-requests", "go-http-client"};
    for (const auto g : generic)
        if (ascii_iequals(product, g)) return std::nullopt;
    return std::string(product);
}

// Takes what lies between the first slash and the next white space: "agent/1.2 (linux)" gives
// "1.2".
std::optional<std::string> user_agent_version(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::size_t end = slash + 1;
    while (end < text.size() && !white(text[end])) ++end;
    const auto version = trim(text.substr(slash + 1, end - slash - 1));
    if (version.empty()) return std::nullopt;
    return std::string(version);
}

// Goes through the longer length without stopping at a mismatch, so the time taken does not tell
// how many leading characters were right.
bool tokens_equal(std::string_view presented, std::string_view token) {
    const std::size_t n = std::max(presented.size(), token.size());
    // Only the low byte of the size difference is kept, so sizes 4 and 260 give 0 here. The loop
    // then catches the difference, because the shorter side reads as 0 and visible ASCII has no
    // zero byte.
    auto acc = static_cast<unsigned char>((presented.size() ^ token.size()) & 0xff);
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
        const auto b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
        acc |= static_cast<unsigned char>(a ^ b);
    }
    return acc == 0;
}

bool bearer_authorised(std::optional<std::string_view> authorization, std::string_view token) {
    // This must come before the comparison: it keeps zero bytes out of the presented token, and
    // `tokens_equal` uses zero for missing characters.
    if (!authorization || !visible_ascii(*authorization)) return false;
    const auto value = *authorization;
    if (value.size() < 7 || !(value.starts_with("Bearer ") || value.starts_with("bearer "))) return false;
    return tokens_equal(trim(value.substr(7)), token);
}

// What the message states wins over the User-Agent. A body that does not parse, is a batch array,
// or carries no usable client info falls through to the header, whose result is flagged `false`.
std::optional<std::pair<ClientIdentity, bool>> capture_client(std::string_view body,
                                                              std::optional<std::string_view> user_agent) {
    const Json message = schema::parse_json_or_discarded(body);
    if (message.is_object()) {
        const auto method = message.find("method");
        if (method != message.end() && method->is_string()) {
            // `params` is const, and `[]` on a const object is undefined for a missing key, so
            // each lookup below is preceded by `contains`.
            const Json params = message.value("params", Json::object());
            std::optional<std::pair<ClientIdentity, bool>> found;
            if (*method == "initialize" && params.is_object() && params.contains("clientInfo"))
                found = identity_from(params["clientInfo"]);
            else if (*method == "server/discover" && params.is_object() && params.contains("_meta") &&
                     params["_meta"].is_object() && params["_meta"].contains("io.modelcontextprotocol/clientInfo"))
                found = identity_from(params["_meta"]["io.modelcontextprotocol/clientInfo"]);
            if (found) return found;
        }
    }
    if (user_agent) {
        if (auto visible = visible_ascii(*user_agent)) {
            if (auto product = user_agent_product(*visible))
                return std::pair{ClientIdentity{*product, user_agent_version(*visible)}, false};
        }
    }
    return std::nullopt;
}

bool loopback_host(std::string_view host) {
    const auto name = host_part(trim(host));
    return name && (ascii_iequals(*name, "localhost") || *name == "127.0.0.1" || *name == "[::1]");
}

// An origin is a scheme and an authority alone: userinfo, a path, a query or a fragment (and the
// backslash some parsers take for a slash) make it something else, so none passes.
bool loopback_origin(std::string_view origin) {
    origin = trim(origin);
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (origin.size() > scheme.size() && ascii_iequals(origin.substr(0, scheme.size()), scheme)) {
            const auto authority = origin.substr(scheme.size());
            if (authority.find_first_of("@/?#\\") != std::string_view::npos) return false;
            return loopback_host(authority);
        }
    }
    return false;
}

Json to_json(const McpStatus& status) {
    Json out = Json::object();
    out["running"] = status.running;
    out["port"] = status.port;
    out["url"] = status.url;
    out["clients"] = status.clients;
    return out;
}

McpState::McpState() : lock(std::make_shared<engine::AsyncLock>()) {}
// Defined here, where `HttpServer` is a complete type, as deleting it through the `unique_ptr`
// requires.
McpState::~McpState() = default;

namespace {

// With no server, or one that failed, the fields keep their defaults. A failed server may still
// sit in `McpState`, so a non-null pointer alone does not mean running.
Json status_of(const HttpServer* server) {
    McpStatus status;
    if (server && !server->failed()) {
        status.running = true;
        status.port = server->port();
        status.url = fmt::format("http://127.0.0.1:{}/mcp", server->port());
        status.clients = server->clients_seen().active();
    }
    return to_json(status);
}

}  // namespace

asio::awaitable<Result<Json>> start_with(McpState& state, std::shared_ptr<CallEmitter> emitter, Bridge& bridge,
                                         Published& published, std::uint16_t port, std::string token) {
    // Held until the function returns, so of two starts at once the second finds the first one's
    // server and returns its status. In that case its own port and token are not applied.
    auto guard = co_await state.lock->acquire();
    if (!guard) co_return Error("cancelled");
    if (state.running && !state.running->failed()) co_return status_of(state.running.get());
    // A failed server is let go before the new one starts, so the two never exist side by side in
    // the state.
    state.running.reset();
    // An empty token would compare equal to the empty one in a bare "Bearer " header, which would
    // open the gate to requests without a secret.
    if (token.empty()) co_return Error("mcp: empty bearer token");
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<ServerShared>(ServerShared{std::move(emitter), bridge, published});
    auto server = HttpServer::start(executor, port, std::move(token), std::move(shared));
    if (!server) co_return std::move(server).error();
    state.running = std::move(*server);
    co_return status_of(state.running.get());
}

asio::awaitable<Result<Json>> mcp_start(McpState& state, Bridge& bridge, Published& published, AppHandle& app,
                                        std::uint16_t port, std::string token) {
    std::shared_ptr<CallEmitter> emitter = std::make_shared<AppEmitter>(app, bridge);
    co_return co_await start_with(state, std::move(emitter), bridge, published, port, std::move(token));
}

asio::awaitable<Result<Json>> mcp_stop(McpState& state, Bridge& bridge) {
    // The server is moved out under the lock and stopped after the lock is released, so a status
    // call need not wait up to 5 s for the stop. From the move on, status reports not running and
    // a second stop returns null at once.
    std::unique_ptr<HttpServer> server;
    {
        auto guard = co_await state.lock->acquire();
        if (!guard) co_return Error("cancelled");
        server = std::move(state.running);
    }
    if (!server) co_return Json(nullptr);
    bridge.fail_all("server stopped");
    const std::chrono::seconds wait{5};
    co_await server->stop(wait);
    server->clients_seen().clear();
    co_return Json(nullptr);
}

asio::awaitable<Result<Json>> mcp_status(McpState& state) {
    auto guard = co_await state.lock->acquire();
    if (!guard) co_return Error("cancelled");
    co_return status_of(state.running.get());
}

Result<void> mcp_configure(Bridge& bridge, std::uint64_t approval_timeout_secs, std::string window) {
    // Clamping comes before the multiplication, so a huge value cannot overflow: 0 becomes 5000 ms
    // and 10000 becomes 3600000 ms.
    const auto secs = std::clamp<std::uint64_t>(approval_timeout_secs, 5, 3600);
    bridge.set_approval_timeout(std::chrono::milliseconds(secs * 1000));
    bridge.set_intake_window(std::move(window));
    return {};
}

// The arguments after each function stand in the order of its parameters, so a change to a
// signature needs the same change here. The quoted keys are the names callers use.
void register_commands(CommandTable& table) {
    table.async("mcp_start", mcp_start, state<McpState>, state<Bridge>, state<Published>, app_handle,
                key<std::uint16_t>("port"), key<std::string>("token"));
    table.sync("mcp_configure", mcp_configure, state<Bridge>, key<std::uint64_t>("approvalTimeoutSecs"), calling_window);
    table.async("mcp_stop", mcp_stop, state<McpState>, state<Bridge>);
    table.async("mcp_status", mcp_status, state<McpState>);
    table.sync("mcp_reply", mcp_reply, state<Bridge>, key<std::string>("id"), key<std::optional<Json>>("result"),
               key<std::optional<std::string>>("error"));
    table.sync("mcp_tools", mcp_tools, state<Published>);
    table.sync("mcp_publish", mcp_publish, state<Published>, key<Json>("tools"));
    jq::register_commands(table);
}

}  // namespace morvane::desktop::mcp
