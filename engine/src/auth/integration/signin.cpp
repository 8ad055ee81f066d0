/*
 * Signs in to Keycloak, Auth0, Supabase and Firebase and turns the reply into an AuthOutcome with
 * the token and, where known, its expiry. Each routine checks its config before any request,
 * builds a URL and body, sends them through post, rejects non-2xx statuses and then reads the
 * token field. Alongside the body it gathers the secrets it sends in a Carried list, which is
 * applied to error texts that may repeat the request. A secret added to a request must therefore
 * be added to that list as well.
 */
#include <morvane/engine/auth/integration/integration.hpp>

#include <fmt/format.h>

#include <charconv>

#include <morvane/engine/auth/google/service_account.hpp>
#include <morvane/schema/json.hpp>

#include "auth/integration/common.hpp"

#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/redactor.hpp>
#include <morvane/schema/json_text.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::integration {

namespace asio = boost::asio;
using schema::AuthIntegration;
using schema::Json;

namespace {

// The secret values a sign-in request carries. Services echo the request in their errors
// (a form sent back in an error description), and error texts are shown and kept in history.
using Carried = std::vector<std::string>;

// The answer to a POST, or the failure text after `transport_label`.
asio::awaitable<EngineResult<HttpAnswer>> post(Http& client, std::string url, std::vector<std::string> headers,
                                               std::string body, std::string_view transport_label,
                                               const Carried& carried) {
    HttpCall call{"POST", std::move(url), std::move(headers), std::move(body)};
    auto sent = co_await client.send(std::move(call));
    if (auto* failure = std::get_if<std::string>(&sent)) {
        co_return auth_error(fmt::format("{}: {}", transport_label, without_sent_values(*failure, carried)));
    }
    // The status isn't looked at here; an error status arrives as an ordinary answer and each
    // caller words its own message for it.
    co_return std::get<HttpAnswer>(std::move(sent));
}

// A failure whose text may quote a reply to the request.
EngineError hiding(const EngineError& error, const Carried& carried) {
    // Only the Auth kind has its message rewritten; other errors pass through unchanged.
    const auto* auth = error.get_if<EngineError::Auth>();
    return auth ? auth_error(without_sent_values(auth->message, carried)) : error;
}

// An unsigned decimal lifetime in a JSON string: an optional "+", then digits only.
std::optional<std::uint64_t> lifetime_text(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    // from_chars doesn't accept a leading plus, so one is removed first; a second one still makes
    // the parse fail.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be used up and must fit 64 bits: "3600" and "+3600" give 3600, while
    // "3600s", "-1" and an overflowing number give nullopt.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return seconds;
}

}  // namespace

asio::awaitable<EngineResult<AuthOutcome>> oauth2(AuthIntegration integration, Http& client,
                                                  const schema::AuthProvider& provider, const Cfg& cfg,
                                                  const ResolveContext& context) {
    const bool auth0 = integration == AuthIntegration::Auth0;
    std::string token_url;
    // An explicit tokenUrl wins for both services, and domain, baseUrl and realm are then not
    // required.
    if (auto configured = cfg.get("tokenUrl")) {
        token_url = *configured;
    } else if (auth0) {
        const auto domain = cfg.get("domain");
        if (!domain) {
            co_return auth_error(fmt::format(
                "Auth0 provider '{}' needs config.domain (e.g. your-tenant.eu.auth0.com)", provider.name));
        }
        token_url = fmt::format("https://{}/oauth/token", without_trailing_slashes(*domain));
    } else {
        const auto base = cfg.get("baseUrl");
        if (!base) co_return auth_error(fmt::format("provider '{}' needs config.baseUrl", provider.name));
        const auto realm = cfg.get("realm");
        if (!realm) co_return auth_error(fmt::format("provider '{}' needs config.realm", provider.name));
        // The realm becomes one path segment whatever it holds.
        token_url = fmt::format("{}/realms/{}/protocol/openid-connect/token", without_trailing_slashes(*base),
                                percent_encode(*realm));
    }

    // The grant is sent as configured, but only "password" adds a username and password further
    // down.
    const std::string grant = cfg.get("grant").value_or("client_credentials");
    oauth::Form form{{"grant_type", grant}};
    Carried carried;
    if (auto client_id = cfg.get("clientId")) form.emplace_back("client_id", *client_id);
    std::optional<std::string> scope = cfg.get("scope");
    // Keycloak gets the organization as a scope, joined to a configured one: scope "openid" and
    // org "acme" give "openid organization:acme". Auth0 gets it as a form field of its own below.
    if (!auth0 && context.org) {
        const std::string org_scope = fmt::format("organization:{}", *context.org);
        scope = scope ? fmt::format("{} {}", *scope, org_scope) : org_scope;
    }
    if (scope) form.emplace_back("scope", *scope);
    if (auth0 && context.org) form.emplace_back("organization", *context.org);
    if (auto audience = cfg.get("audience")) form.emplace_back("audience", *audience);
    // A secret named in the config must exist, or the sign-in stops here. Without such a name,
    // CLIENT_SECRET is used if present and otherwise the form goes out without a client secret.
    if (auto secret_name = cfg.get("clientSecretRef")) {
        const auto secret = context.secrets.find(*secret_name);
        if (secret == context.secrets.end()) {
            co_return auth_error(fmt::format("provider '{}' needs secret '{}'", provider.name, *secret_name));
        }
        form.emplace_back("client_secret", secret->second);
        carried.push_back(secret->second);
    } else if (auto secret = context.secrets.find("CLIENT_SECRET"); secret != context.secrets.end()) {
        form.emplace_back("client_secret", secret->second);
        carried.push_back(secret->second);
    }
    if (grant == "password") {
        // The label only words the error messages. The helper picks the sender and finds its
        // password, which then joins the carried values.
        auto credentials = sender_credentials(provider, cfg, context, auth0 ? "Auth0" : "Keycloak");
        if (!credentials) co_return std::move(credentials).error();
        form.emplace_back("username", credentials->first);
        form.emplace_back("password", credentials->second);
        carried.push_back(credentials->second);
    }

    std::vector<std::string> headers{"content-type: application/x-www-form-urlencoded"};
    std::string form_body = oauth::form_encode(form);  // named: GCC 12 and temporaries in co_await
    auto answer = co_await post(client, std::move(token_url), std::move(headers), std::move(form_body),
                                "token request failed", carried);
    if (!answer) co_return std::move(answer).error();
    if (!success(answer->status)) {
        co_return auth_error(fmt::format("token endpoint returned {}: {}", status_text(answer->status),
                                         oauth::quote_reply(answer->body, carried)));
    }
    auto outcome = outcome_from_json(answer->body, cfg.get("tokenField").value_or("access_token"), provider.name);
    // The error may quote part of the reply, for instance when it isn't JSON, so the secrets sent
    // are taken out before it is passed on.
    if (!outcome) co_return hiding(outcome.error(), carried);
    co_return outcome;
}

asio::awaitable<EngineResult<AuthOutcome>> supabase(Http& client, const schema::AuthProvider& provider,
                                                    const Cfg& cfg, const ResolveContext& context) {
    const auto project_url = cfg.get("projectUrl");
    if (!project_url) {
        co_return auth_error(fmt::format(
            "Supabase provider '{}' needs config.projectUrl (e.g. https://your-project.supabase.co)", provider.name));
    }
    const auto anon_key = cfg.get("anonKey");
    if (!anon_key) co_return auth_error(fmt::format("Supabase provider '{}' needs config.anonKey", provider.name));
    // An organization is refused rather than ignored, so nobody gets a token for another tenant
    // than the one they asked for.
    if (context.org) {
        co_return auth_error(fmt::format(
            "Supabase provider '{}' has no organization concept, so org '{}' cannot be chosen — pick the tenant "
            "with a sender, or with a header/query on the request",
            provider.name, *context.org));
    }
    auto credentials = sender_credentials(provider, cfg, context, "Supabase");
    if (!credentials) co_return std::move(credentials).error();
    Json body = Json::object();
    body["email"] = credentials->first;
    body["password"] = credentials->second;
    std::string url = fmt::format("{}/auth/v1/token?grant_type=password", without_trailing_slashes(*project_url));
    // The anon key identifies the project in a header, while the user's login and password travel
    // in the JSON body.
    std::vector<std::string> headers{fmt::format("apikey: {}", *anon_key), "content-type: application/json"};
    std::string payload = body.dump();
    const Carried carried{credentials->second};
    auto answer = co_await post(client, std::move(url), std::move(headers), std::move(payload),
                                "Supabase sign-in failed", carried);
    if (!answer) co_return std::move(answer).error();
    if (!success(answer->status)) {
        co_return auth_error(fmt::format("Supabase returned {}: {}", status_text(answer->status),
                                         oauth::quote_reply(answer->body, carried)));
    }
    // The default field is access_token; config.tokenField picks another string field of the reply
    // as the token.
    auto outcome = outcome_from_json(answer->body, cfg.get("tokenField").value_or("access_token"), provider.name);
    if (!outcome) co_return hiding(outcome.error(), carried);
    co_return outcome;
}

asio::awaitable<EngineResult<AuthOutcome>> firebase(Http& client, const schema::AuthProvider& provider,
                                                    const Cfg& cfg, const ResolveContext& context,
                                                    const Options& options) {
    const auto api_key = cfg.get("apiKey");
    if (!api_key) co_return auth_error(fmt::format("Firebase provider '{}' needs config.apiKey", provider.name));
    // config.baseUrl replaces the default origin for this provider only.
    const std::string base = without_trailing_slashes(cfg.get("baseUrl").value_or(options.identity_toolkit_origin));
    // The key goes into a query value, where characters such as "&" or "+" would change its
    // meaning.
    const std::string key = percent_encode(*api_key);

    // The same order as in sender_credentials, but without config.email: a custom token needs a
    // user id, and an email isn't one.
    std::optional<std::string> uid = context.sender;
    if (!uid) uid = cfg.get("userId");
    if (!uid && !provider.senders.empty()) uid = provider.senders.front().id;
    // Stays null if no sender has this id. The id can still be used for a custom token.
    const schema::AuthSender* sender = nullptr;
    if (uid) {
        for (const schema::AuthSender& s : provider.senders) {
            if (s.id == *uid) {
                sender = &s;
                break;
            }
        }
    }
    const bool sender_has_password = sender && sender->secretRef && !sender->secretRef->empty();
    const auto account_ref = cfg.get("serviceAccountRef");
    // The end iterator stands both for no serviceAccountRef and for a named secret that isn't
    // there. Either way the sign-in goes by password instead of failing here.
    const auto account_secret = account_ref ? context.secrets.find(*account_ref) : context.secrets.end();

    std::string url;
    std::string body;
    Carried carried;
    // A sender with its own secretRef signs in by password even if a service account is
    // configured. For example, "u1" without a secretRef gets a custom token, "u2" with one uses
    // its password, and a config with only an email has no uid and also uses a password.
    if (uid && account_secret != context.secrets.end() && !sender_has_password) {
        auto account = ServiceAccount::parse(account_secret->second);
        if (!account) co_return std::move(account).error();
        // The view refers to the string in context.org, which must stay alive through the
        // custom_token call. The tenant goes both into the signed token and into the request body.
        std::optional<std::string_view> tenant;
        if (context.org) tenant = *context.org;
        auto custom = account->custom_token(*uid, tenant);
        if (!custom) co_return std::move(custom).error();
        url = fmt::format("{}/v1/accounts:signInWithCustomToken?key={}", base, key);
        Json object = Json::object();
        object["token"] = *custom;
        object["returnSecureToken"] = true;
        // The custom token can be exchanged for a session, so it is treated as a secret like a
        // password.
        carried.push_back(*custom);
        body = firebase_body(std::move(object), context.org);
    } else {
        // Picks the sender again by its own rules, which agree with the uid chosen above and add
        // the config.email fallback.
        auto credentials = sender_credentials(provider, cfg, context, "Firebase");
        if (!credentials) co_return std::move(credentials).error();
        url = fmt::format("{}/v1/accounts:signInWithPassword?key={}", base, key);
        Json object = Json::object();
        object["email"] = credentials->first;
        object["password"] = credentials->second;
        object["returnSecureToken"] = true;
        body = firebase_body(std::move(object), context.org);
        carried.push_back(credentials->second);
    }

    std::vector<std::string> headers{"content-type: application/json"};
    auto answer = co_await post(client, std::move(url), std::move(headers), std::move(body),
                                "Firebase sign-in failed", carried);
    if (!answer) co_return std::move(answer).error();
    if (!success(answer->status)) {
        co_return auth_error(fmt::format("Firebase returned {}: {}", status_text(answer->status),
                                         oauth::quote_reply(answer->body, carried)));
    }
    // Parsed here rather than by outcome_from_json, which reads a numeric expires_in, while this
    // reply gives expiresIn as a decimal string.
    Json reply;
    auto parsed = schema::parse_json_text(answer->body, "");
    if (!parsed) {
        co_return auth_error(
            fmt::format("Firebase response wasn't JSON: {}", without_sent_values(parsed.error().message, carried)));
    }
    reply = std::move(*parsed);
    // The default field is idToken, and config.tokenField can name another one. It must hold a
    // string.
    const std::string field = cfg.get("tokenField").value_or("idToken");
    if (!reply.is_object() || !reply.contains(field) || !reply[field].is_string()) {
        co_return auth_error(
            fmt::format("Firebase: no idToken in response: {}", oauth::quote_reply(answer->body, carried)));
    }
    AuthOutcome outcome;
    outcome.vars.emplace("token", reply[field].get<std::string>());
    const std::optional<std::uint64_t> lifetime = reply.contains("expiresIn") ? lifetime_text(reply["expiresIn"])
                                                                              : std::nullopt;
    // A missing or unreadable lifetime counts as 3600 seconds, so this outcome is always given an
    // expiry, unlike those from outcome_from_json.
    outcome.expires_at = expiry_from_seconds(lifetime.value_or(3600));
    co_return outcome;
}

}  // namespace morvane::engine::auth::integration
