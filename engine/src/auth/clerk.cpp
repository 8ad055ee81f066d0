/*
 * Gets Clerk session tokens for a provider, either by impersonating a user or from a session id
 * fixed in the config. The clerk coroutine at the end picks the identity and the route. For a
 * user, session_jwt first tries a session held in ClerkSessions and otherwise runs impersonate,
 * which signs in and then asks for a token. Sign-in trades a backend ticket for a Frontend API
 * session, whose own HTTP client and tokens serve its later calls. The fixed route uses the
 * backend alone and stores nothing. Failures come back as error values with a label for the step.
 */
#include "auth/clerk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <morvane/engine/auth/oauth.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/json_text.hpp>

#include "auth/integration/common.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::clerk {

namespace asio = boost::asio;
using integration::Http;
using integration::HttpAnswer;
using integration::HttpCall;
using integration::percent_encode;
using integration::status_text;
using integration::success;
using schema::Json;

namespace {

// A value a header line can carry unchanged.
bool visible_ascii(std::string_view value) {
    // Line breaks and other control characters fail, and so do bytes above 126, whether char is
    // signed (they turn negative) or unsigned. An empty value passes.
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// The result points into object, so it is valid only while object lives unchanged. A key whose
// value is JSON null gives a non-null pointer; nullptr means the key is absent or object is no
// object.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// libcurl would label a bare POST as a form.
constexpr const char* no_content_type = "Content-Type:";
constexpr const char* form_type = "content-type: application/x-www-form-urlencoded";

// A Frontend API call after the sign-in exchange: the dev-browser token as a query value and
// the client token when Clerk gave one; otherwise the cookies speak for the client.
HttpCall frontend_post(const Session& session, const std::string& path, oauth::Form query, std::string content_type,
                       std::string body) {
    // Takes the first place in the query, ahead of entries such as template. The query is a
    // by-value copy, so the caller's form stays as it was.
    if (session.dev_token) query.insert(query.begin(), {"__clerk_db_jwt", *session.dev_token});
    HttpCall call{"POST", session.frontend + path, {std::move(content_type)}, std::move(body)};
    if (!query.empty()) call.url = oauth::with_query(call.url, query);
    // Sent without a Bearer prefix: the value goes back just as sign_in read it from the reply's
    // authorization header.
    if (session.client_token) call.headers.push_back("authorization: " + *session.client_token);
    return call;
}

}  // namespace

// Gives the name under which the key is looked up in the request's secrets, not the key itself.
std::string secret_key_name(const integration::Cfg& cfg) { return cfg.get("secretKeyRef").value_or("CLERK_SECRET_KEY"); }

// Callers append paths that begin with a slash, so a base left with its trailing slash would yield
// "//v1/sign_in_tokens".
std::string backend_base(const integration::Cfg& cfg, const integration::Options& options) {
    return integration::without_trailing_slashes(cfg.get("apiUrl").value_or(options.clerk_api));
}

// The tokens this session adds to its Frontend API calls, in the form json_field expects for its
// sent list. The list is empty when the session relies on cookies alone.
std::vector<std::string> Session::carried() const {
    std::vector<std::string> values;
    for (const auto* value : {&client_token, &dev_token})
        if (*value) values.push_back(**value);
    return values;
}

// Puts the label of the failed step in front of a transport or parse error, so all such messages
// share one shape.
EngineError auth_err(std::string_view label, std::string_view error) {
    return auth_error(fmt::format("Clerk {}: {}", label, error));
}

// Checks run from the outside in: status, then JSON syntax, then the field. A field that is null
// or a number is reported like a missing one. The sent list holds credentials used for the call
// and goes to quote_reply with the body whenever the reply is quoted.
EngineResult<std::string> json_field(const HttpAnswer& reply, std::string_view field, std::string_view label,
                                     const std::vector<std::string>& sent) {
    if (!success(reply.status)) {
        return auth_error(fmt::format("Clerk {} returned {}: {}", label, status_text(reply.status),
                                      oauth::quote_reply(reply.body, sent)));
    }
    Json json;
    auto parsed = schema::parse_json_text(reply.body, "");
    if (!parsed) return auth_err(label, parsed.error().message);
    json = std::move(*parsed);
    // A string_view need not end in a NUL, but member takes a C string, hence the temporary copy.
    // The returned pointer refers to json, not to that copy, so it outlives this statement.
    const Json* value = member(json, std::string(field).c_str());
    if (!value || !value->is_string()) {
        return auth_error(
            fmt::format("Clerk {}: no `{}` in response: {}", label, field, oauth::quote_reply(reply.body, sent)));
    }
    return value->get<std::string>();
}

// Every failure here ends in nullopt rather than an error, because sign_in can go on without this
// token and simply leaves it out of the query.
asio::awaitable<std::optional<std::string>> dev_browser_token(Http& client, std::string frontend) {
    HttpCall call{"POST", frontend + "/v1/dev_browser", {no_content_type}, std::string()};
    auto sent = co_await client.send(std::move(call));
    const HttpAnswer* reply = std::get_if<HttpAnswer>(&sent);
    if (!reply || !success(reply->status)) co_return std::nullopt;
    const Json json = schema::parse_json_or_discarded(reply->body);
    if (json.is_discarded()) co_return std::nullopt;
    // The first of these that is present decides, even when it is no text.
    for (const char* pointer : {"/token", "/jwt", "/response/token", "/response/jwt"}) {
        const Json::json_pointer at(pointer);
        // The check comes first because at() throws on a path that is not there. For {"token":
        // null, "jwt": "x"} the loop stops at /token and gives nullopt; /jwt is not tried.
        if (!json.contains(at)) continue;
        const Json& value = json.at(at);
        if (!value.is_string()) co_return std::nullopt;
        co_return value.get<std::string>();
    }
    co_return std::nullopt;
}

// Runs in a fixed order: ticket from the backend, dev-browser token, exchange of the ticket for a
// session, then the optional switch of organization. The strings are taken by value so the
// coroutine frame owns them across suspensions; client and options are references and must outlive
// the call. An error at any step but the dev-browser one ends the sign-in.
asio::awaitable<EngineResult<Session>> sign_in(Http& client, const integration::Options& options, std::string api,
                                               std::string frontend, std::string secret_key, std::string user_id,
                                               std::optional<std::string> org) {
    HttpCall ticket_call{"POST", api + "/v1/sign_in_tokens",
                         {"Authorization: Bearer " + secret_key, "content-type: application/json"},
                         Json{{"user_id", user_id}}.dump()};
    // Holds either an answer or the text of a transport failure, and is reused for the later
    // calls.
    auto sent = co_await client.send(std::move(ticket_call));
    if (auto* failed = std::get_if<std::string>(&sent)) co_return auth_err("sign-in token request", *failed);
    auto ticket = json_field(std::get<HttpAnswer>(sent), "token", "sign_in_tokens", {secret_key});
    if (!ticket) co_return std::move(ticket).error();

    Session session;
    session.frontend = std::move(frontend);
    // The ticket call went through the shared client, but all Frontend API calls use this one. It
    // stays with the session because, without a client token, only its cookies identify the
    // sign-in in later calls.
    session.client = std::make_shared<Http>(options.ca_file, options.timeout, true);
    // Must come before the exchange is built, since frontend_post reads the token from session.
    session.dev_token = co_await dev_browser_token(*session.client, session.frontend);

    // Named calls: GCC 12 mishandles temporaries made inside a co_await.
    HttpCall exchange = frontend_post(session, "/v1/client/sign_ins", {}, form_type,
                                      oauth::form_encode({{"strategy", "ticket"}, {"ticket", *ticket}}));
    sent = co_await session.client->send(std::move(exchange));
    if (auto* failed = std::get_if<std::string>(&sent)) co_return auth_err("sign-in exchange request", *failed);
    const HttpAnswer& reply = std::get<HttpAnswer>(sent);
    // Later calls built by frontend_post pick this up. A missing header, or one with characters a
    // header line cannot carry, leaves the token unset and the cookies in charge.
    if (auto token = reply.header("authorization"); token && visible_ascii(*token)) session.client_token = *token;
    if (!success(reply.status)) {
        co_return auth_error(fmt::format("Clerk sign_ins returned {}: {}", status_text(reply.status),
                                         oauth::quote_reply(reply.body, {secret_key, *ticket})));
    }
    Json json;
    auto parsed = schema::parse_json_text(reply.body, "");
    if (!parsed) co_return auth_err("sign_ins response", parsed.error().message);
    json = std::move(*parsed);
    const Json* created = nullptr;
    // The nested place wins and the top level is a fallback only when the nested key is absent.
    // With {"response": {"created_session_id": null}, "created_session_id": "s"} the null is found
    // first, so the reply is refused.
    if (const Json* response = member(json, "response")) created = member(*response, "created_session_id");
    if (!created) created = member(json, "created_session_id");
    if (!created || !created->is_string()) {
        co_return auth_error(fmt::format("Clerk sign_ins had no created_session_id: {}",
                                         oauth::quote_reply(reply.body, {secret_key, *ticket})));
    }
    session.id = created->get<std::string>();

    // The organization is made active on the session itself, so tokens requested later need no
    // organization argument. This is also why session_key includes it.
    if (org) {
        HttpCall touch = frontend_post(session, "/v1/client/sessions/" + percent_encode(session.id) + "/touch", {},
                                       form_type, oauth::form_encode({{"active_organization_id", *org}}));
        // Overwrites the answer that reply refers to, so the exchange reply must not be read from
        // here on. The session id was already copied out.
        sent = co_await session.client->send(std::move(touch));
        if (auto* failed = std::get_if<std::string>(&sent)) {
            co_return auth_err("set active organization request", *failed);
        }
        const HttpAnswer& touched = std::get<HttpAnswer>(sent);
        if (!success(touched.status)) {
            co_return auth_error(fmt::format(
                "Clerk could not make '{}' the active organization for {} ({}): {} — is the user a member? "
                "(list_senders with includeOrgs shows their orgs)",
                *org, user_id, status_text(touched.status), oauth::quote_reply(touched.body, {secret_key, *ticket})));
        }
    }
    co_return session;
}

// Returns the raw answer instead of a token, so session_jwt can look at the status and decide
// whether to sign in again. The session is held by reference and must stay alive until the request
// is done; impersonate keeps it as a local and session_jwt through a shared pointer.
asio::awaitable<std::variant<HttpAnswer, std::string>> session_token_request(const Session& session,
                                                                             std::optional<std::string> template_name) {
    oauth::Form query;
    if (template_name) query.emplace_back("template", *template_name);
    const std::string path = "/v1/client/sessions/" + percent_encode(session.id) + "/tokens";
    HttpCall call = frontend_post(session, path, std::move(query), no_content_type, "");
    co_return co_await session.client->send(std::move(call));
}

asio::awaitable<EngineResult<Impersonation>> impersonate(Http& client, const integration::Options& options,
                                                         std::string api, std::string frontend, std::string secret_key,
                                                         std::string user_id, std::optional<std::string> org,
                                                         std::optional<std::string> template_name) {
    auto session = co_await sign_in(client, options, std::move(api), std::move(frontend), std::move(secret_key),
                                    std::move(user_id), std::move(org));
    if (!session) co_return std::move(session).error();
    auto sent = co_await session_token_request(*session, std::move(template_name));
    if (auto* failed = std::get_if<std::string>(&sent)) co_return auth_err("session token request", *failed);
    // Needs the session's tokens, so it has to run before the session is moved into the result
    // below.
    auto jwt = json_field(std::get<HttpAnswer>(sent), "jwt", "session token", session->carried());
    if (!jwt) co_return std::move(jwt).error();
    co_return Impersonation{std::move(*session), std::move(*jwt)};
}

ClerkSessions::ClerkSessions() = default;

ClerkSessions::~ClerkSessions() = default;

// Hands out a shared pointer, so a session in use survives a forget or clear that happens
// meanwhile. The lock covers only the lookup, not the requests made with the session.
std::shared_ptr<const Session> ClerkSessions::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(key);
    return found == sessions_.end() ? nullptr : found->second;
}

// Replaces an entry under the same key; whoever still holds the old session can finish with it.
void ClerkSessions::keep(const std::string& key, std::shared_ptr<const Session> session) {
    std::lock_guard lock(mutex_);
    sessions_.insert_or_assign(key, std::move(session));
}

// Erases only if the entry is still the very session the caller used. Say two requests hold
// session A and both are refused: the first forgets A and keeps B, and the second's forget(A) then
// finds B and leaves it in place.
void ClerkSessions::forget(const std::string& key, const std::shared_ptr<const Session>& session) {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(key);
    if (found != sessions_.end() && found->second == session) sessions_.erase(found);
}

void ClerkSessions::clear() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
}

std::size_t ClerkSessions::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

}  // namespace morvane::engine::auth::clerk

namespace morvane::engine::auth::integration {

namespace asio = boost::asio;
using clerk::Session;

namespace {

// The NUL after each part keeps the borders visible: "ab" and "c" give a different key from "a"
// and "bc", provided no part contains a NUL. No organization and an empty one give the same key.
std::string session_key(std::string_view provider, std::string_view frontend, std::string_view user,
                        const std::optional<std::string>& org) {
    std::string key;
    // A view of the text itself: `org ? *org : ""` would make a string that dies before the loop runs.
    const std::string_view organisation = org ? std::string_view(*org) : std::string_view();
    for (std::string_view part : {provider, frontend, user, organisation}) {
        key.append(part).push_back('\0');
    }
    return key;
}

// A token from the session an earlier impersonation left, or from a new one when there is
// none or Clerk no longer accepts it.
asio::awaitable<EngineResult<std::string>> session_jwt(Http& client, const Options& options,
                                                       clerk::ClerkSessions& sessions, std::string key, std::string api,
                                                       std::string frontend, std::string secret_key,
                                                       std::string user_id, std::optional<std::string> org,
                                                       std::optional<std::string> template_name) {
    if (std::shared_ptr<const Session> kept = sessions.find(key)) {
        // The template is copied, not moved, because impersonate needs it if this session is
        // refused. It goes with each token request, so one session serves different templates and
        // the key leaves it out.
        auto sent = co_await clerk::session_token_request(*kept, template_name);
        // A transport failure says nothing about the session, so it stays stored and no new
        // sign-in is tried.
        if (auto* failed = std::get_if<std::string>(&sent)) co_return clerk::auth_err("session token request", *failed);
        const HttpAnswer& reply = std::get<HttpAnswer>(sent);
        if (success(reply.status)) {
            auto jwt = clerk::json_field(reply, "jwt", "session token", kept->carried());
            // Clerk accepted the session but sent no usable token. The error is returned at once,
            // and the next call under this key starts with a new sign-in.
            if (!jwt) sessions.forget(key, kept);
            co_return jwt;
        }
        // Any unsuccessful status counts as a refusal: drop the session and fall through to a full
        // sign-in, which is tried once.
        sessions.forget(key, kept);
    }
    auto fresh = co_await clerk::impersonate(client, options, std::move(api), std::move(frontend),
                                             std::move(secret_key), std::move(user_id), std::move(org),
                                             std::move(template_name));
    if (!fresh) co_return std::move(fresh).error();
    // Reached only after a token was issued, so a failed impersonation leaves nothing in the
    // store.
    sessions.keep(key, std::make_shared<const Session>(std::move(fresh->session)));
    co_return std::move(fresh->jwt);
}

// Asks the backend directly with the secret key, so there is no ticket, cookie or stored session.
// The reference parameters must live until the coroutine ends; clerk awaits it in place with
// values it holds.
asio::awaitable<EngineResult<std::string>> fixed_session_jwt(Http& client, const std::string& api,
                                                             const std::string& secret_key,
                                                             const std::string& session_id) {
    HttpCall call{"POST", api + "/v1/sessions/" + percent_encode(session_id) + "/tokens",
                  {"Authorization: Bearer " + secret_key, "Content-Type:"}, std::string()};
    auto sent = co_await client.send(std::move(call));
    if (auto* failed = std::get_if<std::string>(&sent)) {
        co_return auth_error(fmt::format("Clerk token request failed: {}", *failed));
    }
    const HttpAnswer& reply = std::get<HttpAnswer>(sent);
    if (!success(reply.status)) {
        co_return auth_error(fmt::format("Clerk API returned {}: {}", status_text(reply.status),
                                         oauth::quote_reply(reply.body, {secret_key})));
    }
    // Text that does not parse becomes a discarded value, which is no object, so it ends in the
    // same error as a reply without a jwt.
    const schema::Json json = schema::parse_json_or_discarded(reply.body);
    if (json.is_object()) {
        const auto jwt = json.find("jwt");
        if (jwt != json.end() && jwt->is_string()) co_return jwt->get<std::string>();
    }
    co_return auth_error(
        fmt::format("Clerk: no `jwt` in token response: {}", oauth::quote_reply(reply.body, {secret_key})));
}

}  // namespace

// The secret is checked first since both routes need it. A user, from whatever source, leads to
// impersonation; the fixed session id is read only when there is none.
asio::awaitable<EngineResult<AuthOutcome>> clerk(Http& client, const schema::AuthProvider& provider, const Cfg& cfg,
                                                 const ResolveContext& context, const Options& options,
                                                 clerk::ClerkSessions& sessions) {
    const std::string api = clerk::backend_base(cfg, options);
    const std::string secret_name = clerk::secret_key_name(cfg);
    const auto secret = context.secrets.find(secret_name);
    if (secret == context.secrets.end()) {
        co_return auth_error(fmt::format("provider '{}' needs secret '{}'", provider.name, secret_name));
    }
    const std::optional<std::string> template_name = cfg.get("template");
    const std::optional<std::string> configured_user = cfg.get("userId");

    // Order of choice: the sender named by the request, then config.userId, then the first listed
    // sender. With senders u1 and u2 and nothing else set, u1 is used.
    std::optional<std::string> user = context.sender;
    if (user) {
        // The Secret Key can impersonate every user of the instance, so a request may only pick
        // identities the provider's owner chose.
        const bool listed = std::any_of(provider.senders.begin(), provider.senders.end(),
                                        [&](const schema::AuthSender& s) { return s.id == *user; });
        // Compares two optionals. user holds a value here, so an absent config.userId counts as
        // different and an unlisted sender is refused.
        if (!listed && configured_user != user) {
            co_return auth_error(fmt::format(
                "Clerk provider '{}' does not list sender '{}' — add it to the provider's senders (or set it as "
                "config.userId) to impersonate it",
                provider.name, *user));
        }
    } else if (configured_user) {
        user = configured_user;
    } else if (!provider.senders.empty()) {
        user = provider.senders.front().id;
    }

    // A placeholder that both branches below overwrite.
    EngineResult<std::string> jwt = std::string();
    if (user) {
        const std::optional<std::string> frontend = cfg.get("frontendApi");
        if (!frontend) {
            co_return auth_error(fmt::format(
                "Clerk provider '{}' needs config.frontendApi (from your Publishable Key)", provider.name));
        }
        std::string base = without_trailing_slashes(*frontend);
        // Built from the base after its slashes are stripped, so both spellings of one frontend
        // share a session, and before base is moved away in the next call.
        std::string key = session_key(provider.name, base, *user, context.org);
        jwt = co_await session_jwt(client, options, sessions, std::move(key), api, std::move(base), secret->second,
                                   *user, context.org, template_name);
    } else {
        const std::optional<std::string> session_id = cfg.get("sessionId");
        if (!session_id) {
            co_return auth_error(fmt::format(
                "Clerk provider '{}' has no senders — Fetch senders and add at least one (or set config.sessionId)",
                provider.name));
        }
        // Only the touch call in sign_in switches organizations, and this route never signs in.
        // Refusing is better than returning a token for a different organization than the one
        // asked for.
        if (context.org) {
            co_return auth_error(fmt::format(
                "Clerk provider '{}' mints for a fixed config.sessionId, which cannot switch to organization '{}' — "
                "add senders (impersonation) to choose an organization",
                provider.name, *context.org));
        }
        jwt = co_await fixed_session_jwt(client, api, secret->second, *session_id);
    }
    if (!jwt) co_return std::move(jwt).error();
    AuthOutcome outcome;
    outcome.vars = {{"token", std::move(*jwt)}};
    // Clerk's session tokens live about a minute; the cache serves one far less long.
    outcome.expires_at = Clock::now() + std::chrono::seconds(20);
    co_return outcome;
}

}  // namespace morvane::engine::auth::integration
