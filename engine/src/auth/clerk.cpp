#include "auth/clerk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <morvane/engine/auth/oauth.hpp>
#include <morvane/schema/json.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::clerk {

namespace asio = boost::asio;
using oauth::HttpReply;
using oauth::HttpRequest;
using schema::Json;

namespace {

EngineError auth_error(std::string message) { return EngineError(EngineError::Auth{std::move(message)}); }

bool success(const HttpReply& reply) { return reply.status >= 200 && reply.status <= 299; }

std::optional<std::string> present(const schema::TextMap& config, const std::string& key) {
    const auto found = config.find(key);
    if (found == config.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A value a header line can carry unchanged.
bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

oauth::Form db_query(const Session& session) {
    oauth::Form query;
    if (session.dev_token) query.emplace_back("__clerk_db_jwt", *session.dev_token);
    return query;
}

// Frontend API calls after the sign-in exchange carry the client token when Clerk gave one;
// otherwise the cookies speak for the client.
HttpRequest frontend_post(const Session& session, const std::string& path, const oauth::Form& query) {
    HttpRequest request;
    request.method = "POST";
    request.url = session.frontend + path;
    if (!query.empty()) request.url = oauth::with_query(request.url, query);
    if (session.client_token) request.headers.push_back("authorization: " + *session.client_token);
    request.jar = session.jar;
    return request;
}

// libcurl would label a bare POST as a form.
constexpr const char* no_content_type = "Content-Type:";

}  // namespace

std::string segment(std::string_view id) { return boost::urls::encode(id, boost::urls::unreserved_chars); }

std::string secret_key_name(const schema::TextMap& config) {
    return present(config, "secretKeyRef").value_or("CLERK_SECRET_KEY");
}

std::string backend_base(const schema::TextMap& config, std::string_view fallback) {
    return without_trailing_slashes(present(config, "apiUrl").value_or(std::string(fallback)));
}

EngineError auth_err(std::string_view label, std::string_view error) {
    return auth_error(fmt::format("Clerk {}: {}", label, error));
}

EngineResult<std::string> json_field(const HttpReply& reply, std::string_view field, std::string_view label) {
    if (!success(reply)) {
        return auth_error(fmt::format("Clerk {} returned {}: {}", label, oauth::status_text(reply.status), reply.body));
    }
    Json json;
    try {
        json = Json::parse(reply.body);
    } catch (const Json::exception& e) {
        return auth_err(label, e.what());
    }
    const Json* value = member(json, std::string(field).c_str());
    if (!value || !value->is_string()) {
        return auth_error(fmt::format("Clerk {}: no `{}` in response: {}", label, field, reply.body));
    }
    return value->get<std::string>();
}

asio::awaitable<std::optional<std::string>> dev_browser_token(oauth::OAuthHttp& client,
                                                              std::shared_ptr<protocol::http::CookieJar> jar,
                                                              std::string frontend) {
    HttpRequest request;
    request.method = "POST";
    request.url = frontend + "/v1/dev_browser";
    request.headers.push_back(no_content_type);
    request.body = "";
    request.jar = std::move(jar);
    auto sent = co_await client.send(std::move(request));
    const HttpReply* reply = std::get_if<HttpReply>(&sent);
    if (!reply || !success(*reply)) co_return std::nullopt;
    const Json json = Json::parse(reply->body, nullptr, false);
    if (json.is_discarded()) co_return std::nullopt;
    // The first of these that is present decides, even when it is no text.
    for (const char* pointer : {"/token", "/jwt", "/response/token", "/response/jwt"}) {
        const Json::json_pointer at(pointer);
        if (!json.contains(at)) continue;
        const Json& value = json.at(at);
        if (!value.is_string()) co_return std::nullopt;
        co_return value.get<std::string>();
    }
    co_return std::nullopt;
}

asio::awaitable<EngineResult<Session>> sign_in(oauth::OAuthHttp& client, std::string api, std::string frontend,
                                               std::string secret_key, std::string user_id,
                                               std::optional<std::string> org) {
    HttpRequest ticket_request;
    ticket_request.method = "POST";
    ticket_request.url = api + "/v1/sign_in_tokens";
    ticket_request.headers = {"Authorization: Bearer " + secret_key, "content-type: application/json"};
    ticket_request.body = Json{{"user_id", user_id}}.dump();
    auto sent = co_await client.send(std::move(ticket_request));
    if (auto* failed = std::get_if<std::string>(&sent)) co_return auth_err("sign-in token request", *failed);
    auto ticket = json_field(std::get<HttpReply>(sent), "token", "sign_in_tokens");
    if (!ticket) co_return std::move(ticket).error();

    Session session;
    session.frontend = std::move(frontend);
    session.jar = std::make_shared<protocol::http::CookieJar>();
    session.dev_token = co_await dev_browser_token(client, session.jar, session.frontend);

    HttpRequest exchange = frontend_post(session, "/v1/client/sign_ins", db_query(session));
    exchange.headers.push_back("content-type: application/x-www-form-urlencoded");
    exchange.body = oauth::form_encode({{"strategy", "ticket"}, {"ticket", *ticket}});
    sent = co_await client.send(std::move(exchange));
    if (auto* failed = std::get_if<std::string>(&sent)) co_return auth_err("sign-in exchange request", *failed);
    const HttpReply& reply = std::get<HttpReply>(sent);
    if (auto token = reply.header("authorization"); token && visible_ascii(*token)) session.client_token = *token;
    if (!success(reply)) {
        co_return auth_error(fmt::format("Clerk sign_ins returned {}: {}", oauth::status_text(reply.status), reply.body));
    }
    Json json;
    try {
        json = Json::parse(reply.body);
    } catch (const Json::exception& e) {
        co_return auth_err("sign_ins response", e.what());
    }
    const Json* created = nullptr;
    if (const Json* response = member(json, "response")) created = member(*response, "created_session_id");
    if (!created) created = member(json, "created_session_id");
    if (!created || !created->is_string()) {
        co_return auth_error(fmt::format("Clerk sign_ins had no created_session_id: {}", reply.body));
    }
    session.id = created->get<std::string>();

    if (org) {
        HttpRequest touch = frontend_post(session, "/v1/client/sessions/" + segment(session.id) + "/touch",
                                          db_query(session));
        touch.headers.push_back("content-type: application/x-www-form-urlencoded");
        touch.body = oauth::form_encode({{"active_organization_id", *org}});
        sent = co_await client.send(std::move(touch));
        if (auto* failed = std::get_if<std::string>(&sent)) {
            co_return auth_err("set active organization request", *failed);
        }
        const HttpReply& touched = std::get<HttpReply>(sent);
        if (!success(touched)) {
            co_return auth_error(fmt::format(
                "Clerk could not make '{}' the active organization for {} ({}): {} — is the user a member? "
                "(list_senders with includeOrgs shows their orgs)",
                *org, user_id, oauth::status_text(touched.status), touched.body));
        }
    }
    co_return session;
}

asio::awaitable<std::variant<HttpReply, std::string>> session_token_request(oauth::OAuthHttp& client,
                                                                            const Session& session,
                                                                            std::optional<std::string> template_name) {
    oauth::Form query = db_query(session);
    if (template_name) query.emplace_back("template", *template_name);
    HttpRequest request = frontend_post(session, "/v1/client/sessions/" + segment(session.id) + "/tokens", query);
    request.headers.push_back(no_content_type);
    request.body = "";
    co_return co_await client.send(std::move(request));
}

namespace {

struct Impersonated {
    Session session;
    std::string jwt;
};

asio::awaitable<EngineResult<Impersonated>> fresh_session(oauth::OAuthHttp& client, std::string api,
                                                          std::string frontend, std::string secret_key,
                                                          std::string user_id, std::optional<std::string> org,
                                                          std::optional<std::string> template_name) {
    auto session = co_await sign_in(client, std::move(api), std::move(frontend), std::move(secret_key),
                                    std::move(user_id), std::move(org));
    if (!session) co_return std::move(session).error();
    auto sent = co_await session_token_request(client, *session, std::move(template_name));
    if (auto* failed = std::get_if<std::string>(&sent)) co_return auth_err("session token request", *failed);
    auto jwt = json_field(std::get<HttpReply>(sent), "jwt", "session token");
    if (!jwt) co_return std::move(jwt).error();
    co_return Impersonated{std::move(*session), std::move(*jwt)};
}

}  // namespace

asio::awaitable<EngineResult<std::string>> impersonate(oauth::OAuthHttp& client, std::string api, std::string frontend,
                                                       std::string secret_key, std::string user_id,
                                                       std::optional<std::string> org,
                                                       std::optional<std::string> template_name) {
    auto done = co_await fresh_session(client, std::move(api), std::move(frontend), std::move(secret_key),
                                       std::move(user_id), std::move(org), std::move(template_name));
    if (!done) co_return std::move(done).error();
    co_return std::move(done->jwt);
}

ClerkSessions::ClerkSessions(std::string backend_api) : backend_api_(std::move(backend_api)) {}

ClerkSessions::~ClerkSessions() = default;

std::shared_ptr<const Session> ClerkSessions::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(key);
    return found == sessions_.end() ? nullptr : found->second;
}

void ClerkSessions::keep(const std::string& key, std::shared_ptr<const Session> session) {
    std::lock_guard lock(mutex_);
    sessions_.insert_or_assign(key, std::move(session));
}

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
using oauth::HttpReply;

namespace {

using clerk::auth_error;
using clerk::present;

std::string session_key(std::string_view provider, std::string_view frontend, std::string_view user,
                        const std::optional<std::string>& org) {
    return fmt::format("{}\n{}\n{}\n{}", provider, frontend, user, org.value_or(""));
}

// A token from the session an earlier impersonation left, or from a fresh one when there is
// none or Clerk no longer accepts it.
asio::awaitable<EngineResult<std::string>> session_jwt(oauth::OAuthHttp& client, clerk::ClerkSessions& sessions,
                                                       std::string key, std::string api, std::string frontend,
                                                       std::string secret_key, std::string user_id,
                                                       std::optional<std::string> org,
                                                       std::optional<std::string> template_name) {
    if (std::shared_ptr<const Session> kept = sessions.find(key)) {
        auto sent = co_await clerk::session_token_request(client, *kept, template_name);
        if (auto* failed = std::get_if<std::string>(&sent)) co_return clerk::auth_err("session token request", *failed);
        const HttpReply& reply = std::get<HttpReply>(sent);
        if (reply.status >= 200 && reply.status <= 299) {
            auto jwt = clerk::json_field(reply, "jwt", "session token");
            if (!jwt) sessions.forget(key, kept);
            co_return jwt;
        }
        sessions.forget(key, kept);
    }
    auto fresh = co_await clerk::fresh_session(client, std::move(api), std::move(frontend), std::move(secret_key),
                                               std::move(user_id), std::move(org), std::move(template_name));
    if (!fresh) co_return std::move(fresh).error();
    sessions.keep(key, std::make_shared<const Session>(std::move(fresh->session)));
    co_return std::move(fresh->jwt);
}

asio::awaitable<EngineResult<std::string>> fixed_session_jwt(oauth::OAuthHttp& client, const std::string& api,
                                                             const std::string& secret_key,
                                                             const std::string& session_id) {
    oauth::HttpRequest request;
    request.method = "POST";
    request.url = api + "/v1/sessions/" + clerk::segment(session_id) + "/tokens";
    request.headers = {"Authorization: Bearer " + secret_key, clerk::no_content_type};
    request.body = "";
    auto sent = co_await client.send(std::move(request));
    if (auto* failed = std::get_if<std::string>(&sent)) {
        co_return auth_error(fmt::format("Clerk token request failed: {}", *failed));
    }
    const HttpReply& reply = std::get<HttpReply>(sent);
    if (reply.status < 200 || reply.status > 299) {
        co_return auth_error(fmt::format("Clerk API returned {}: {}", oauth::status_text(reply.status), reply.body));
    }
    const schema::Json json = schema::Json::parse(reply.body, nullptr, false);
    if (json.is_object()) {
        const auto jwt = json.find("jwt");
        if (jwt != json.end() && jwt->is_string()) co_return jwt->get<std::string>();
    }
    co_return auth_error(fmt::format("Clerk: no `jwt` in token response: {}", reply.body));
}

}  // namespace

asio::awaitable<EngineResult<AuthOutcome>> clerk(oauth::OAuthHttp& client, const schema::AuthProvider& provider,
                                                 const schema::TextMap& config, const ResolveContext& context,
                                                 clerk::ClerkSessions& sessions) {
    const std::string api = clerk::backend_base(config, sessions.backend_api());
    const std::string secret_name = clerk::secret_key_name(config);
    const auto secret = context.secrets.find(secret_name);
    if (secret == context.secrets.end()) {
        co_return auth_error(fmt::format("provider '{}' needs secret '{}'", provider.name, secret_name));
    }
    const std::optional<std::string> template_name = present(config, "template");
    const std::optional<std::string> configured_user = present(config, "userId");

    std::optional<std::string> user = context.sender;
    if (user) {
        // Impersonation signs in as anyone the Secret Key reaches, so only identities the
        // provider's owner chose are taken from a request.
        const bool listed = std::any_of(provider.senders.begin(), provider.senders.end(),
                                        [&](const schema::AuthSender& s) { return s.id == *user; });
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

    EngineResult<std::string> jwt = std::string();
    if (user) {
        const std::optional<std::string> frontend = present(config, "frontendApi");
        if (!frontend) {
            co_return auth_error(fmt::format(
                "Clerk provider '{}' needs config.frontendApi (from your Publishable Key)", provider.name));
        }
        std::string base = clerk::without_trailing_slashes(*frontend);
        std::string key = session_key(provider.name, base, *user, context.org);
        jwt = co_await session_jwt(client, sessions, std::move(key), api, std::move(base), secret->second, *user,
                                   context.org, template_name);
    } else {
        const std::optional<std::string> session_id = present(config, "sessionId");
        if (!session_id) {
            co_return auth_error(fmt::format(
                "Clerk provider '{}' has no senders — Fetch senders and add at least one (or set config.sessionId)",
                provider.name));
        }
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
    // Clerk's session tokens live about a minute; the cache keeps one far less.
    outcome.expires_at = Clock::now() + std::chrono::seconds(20);
    co_return outcome;
}

}  // namespace morvane::engine::auth::integration
