/*
 * Lists the users of a Supabase, Firebase or Auth0 project through the service's admin API, so
 * that each entry has an identifier and something to show for it. Every listing builds its own
 * Http client, sends authorized GET requests, turns transport failures and non-2xx statuses into
 * errors, and then reads the JSON leniently, skipping entries it can't use. Firebase differs in
 * two ways: it first trades a signed service account assertion for an access token, and it follows
 * page tokens up to a fixed limit.
 */
#include <morvane/engine/auth/integration/listings.hpp>

#include <fmt/format.h>

#include <morvane/engine/auth/oauth.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/json_text.hpp>

#include "auth/integration/common.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth {

namespace asio = boost::asio;
using integration::Http;
using integration::HttpAnswer;
using integration::HttpCall;
using integration::status_text;
using integration::success;
using integration::without_trailing_slashes;
using schema::Json;

namespace {

// A missing key, a value of another type and an empty string all give nullopt, so callers can
// chain fallbacks without telling these cases apart.
std::optional<std::string> non_empty_string(const Json& object, const char* key) {
    if (!object.contains(key) || !object[key].is_string()) return std::nullopt;
    std::string value = object[key].get<std::string>();
    if (value.empty()) return std::nullopt;
    return value;
}

// The answer, or the client's failure text.
asio::awaitable<std::variant<HttpAnswer, std::string>> get(Http& client, std::string url,
                                                           std::vector<std::string> headers) {
    // The call is built as a named local and moved into send, so the coroutine owns the URL and
    // headers while it waits. The client is only referenced and must outlive the await.
    HttpCall call{"GET", std::move(url), std::move(headers), std::nullopt};
    co_return co_await client.send(std::move(call));
}

// The access token of the service account, by the JWT-bearer grant.
asio::awaitable<EngineResult<std::string>> google_access_token(Http& client, const ServiceAccount& account,
                                                               const integration::Options& options) {
    // One clock reading serves both times, so the assertion lasts exactly 3600 seconds: issued at
    // 1000, it expires at 4600.
    const std::uint64_t now = google::unix_now();
    Json claims = Json::object();
    claims["iss"] = account.client_email;
    claims["scope"] = options.google_scope;
    // The audience is the same URL the form is posted to, so changing the option moves both
    // together.
    claims["aud"] = options.google_token_url;
    claims["iat"] = now;
    claims["exp"] = now + 3600;
    auto assertion = account.sign_jwt(claims);
    // Signing can fail, for instance on an unusable key; the error is passed on before anything is
    // sent.
    if (!assertion) co_return std::move(assertion).error();
    const oauth::Form form{{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *assertion}};
    HttpCall call{"POST", options.google_token_url, {"content-type: application/x-www-form-urlencoded"},
                  oauth::form_encode(form)};
    auto sent = co_await client.send(std::move(call));
    if (auto* failure = std::get_if<std::string>(&sent)) {
        co_return auth_error(fmt::format("Google token request failed: {}", *failure));
    }
    const HttpAnswer& answer = std::get<HttpAnswer>(sent);
    if (!success(answer.status)) {
        co_return auth_error(
            fmt::format("Google token endpoint returned {}: {}", status_text(answer.status),
                        oauth::quote_reply(answer.body, {*assertion})));
    }
    // A body that isn't JSON fails the is_object test below, so it ends in the same "no
    // access_token" error as an object without the field, with the reply quoted.
    const Json reply = schema::parse_json_or_discarded(answer.body);
    if (!reply.is_object() || !reply.contains("access_token") || !reply["access_token"].is_string()) {
        co_return auth_error(fmt::format("Google token response had no access_token: {}",
                                         oauth::quote_reply(answer.body, {*assertion})));
    }
    co_return reply["access_token"].get<std::string>();
}

}  // namespace

namespace supabase {

// The arguments are taken by value so that they live in the coroutine frame; references could
// dangle, since the body runs only once the awaitable is awaited.
asio::awaitable<EngineResult<std::vector<SupabaseUser>>> list_users(std::string project_url,
                                                                    std::string service_role_key,
                                                                    integration::Options options) {
    Http client(options.ca_file, options.timeout);
    std::string url = without_trailing_slashes(std::move(project_url)) + "/auth/v1/admin/users";
    // The service role key is sent twice, as the apikey header and as the bearer token.
    std::vector<std::string> headers{fmt::format("apikey: {}", service_role_key),
                                     fmt::format("Authorization: Bearer {}", service_role_key)};
    auto sent = co_await get(client, std::move(url), std::move(headers));
    if (auto* failure = std::get_if<std::string>(&sent)) {
        co_return auth_error(fmt::format("Supabase admin list failed: {}", *failure));
    }
    const HttpAnswer& answer = std::get<HttpAnswer>(sent);
    if (!success(answer.status)) {
        // The key is handed over with the body because the quoted text ends up in an error message
        // and a service may echo what it was sent.
        co_return auth_error(fmt::format("Supabase admin returned {}: {}", status_text(answer.status),
                                         oauth::quote_reply(answer.body, {service_role_key})));
    }
    Json reply;
    auto parsed = schema::parse_json_text(answer.body, "");
    if (!parsed) co_return auth_error(fmt::format("Supabase admin response wasn't JSON: {}", parsed.error().message));
    reply = std::move(*parsed);
    std::vector<SupabaseUser> users;
    // Valid JSON without a users array counts as an empty list, not as an error.
    if (!reply.is_object() || !reply.contains("users") || !reply["users"].is_array()) co_return users;
    for (const Json& user : reply["users"]) {
        if (!user.is_object()) continue;
        std::optional<std::string> name = non_empty_string(user, "email");
        // A user without an email goes by its id, and one with neither is left out. The chosen
        // name fills both fields of the entry.
        if (!name && user.contains("id") && user["id"].is_string()) name = user["id"].get<std::string>();
        if (name) users.push_back(SupabaseUser{*name, *name});
    }
    co_return users;
}

}  // namespace supabase

namespace firebase {

asio::awaitable<EngineResult<std::vector<FirebaseUser>>> list_users(ServiceAccount account,
                                                                    integration::Options options) {
    // Bounds the loop even if the service keeps returning page tokens. With 500 users asked for
    // per page, ten pages give up to 5000 users; later ones are left out without an error.
    constexpr int page_limit = 10;
    Http client(options.ca_file, options.timeout);
    // Fetched once and reused for every page.
    auto token = co_await google_access_token(client, account, options);
    if (!token) co_return std::move(token).error();
    // The URL already holds a query, which is why later pages can append their token with "&". The
    // project id is encoded so that it stays a single path segment.
    const std::string first_page =
        fmt::format("{}/v1/projects/{}/accounts:batchGet?maxResults=500",
                    without_trailing_slashes(options.identity_toolkit_origin), integration::percent_encode(account.project_id));
    std::vector<FirebaseUser> users;
    std::optional<std::string> page_token;
    for (int page = 0; page < page_limit; ++page) {
        // A page token may hold "+", "/" and "=", which a query value must not carry as they are.
        std::string url = page_token ? fmt::format("{}&nextPageToken={}", first_page,
                                                   integration::percent_encode(*page_token))
                                     : first_page;
        std::vector<std::string> headers{fmt::format("Authorization: Bearer {}", *token)};
        auto sent = co_await get(client, std::move(url), std::move(headers));
        if (auto* failure = std::get_if<std::string>(&sent)) {
            co_return auth_error(fmt::format("Firebase user list failed: {}", *failure));
        }
        const HttpAnswer& answer = std::get<HttpAnswer>(sent);
        if (!success(answer.status)) {
            // Tested before the general error, and on the raw body, so the user gets setup
            // instructions instead of a quoted reply.
            if (answer.body.find("CONFIGURATION_NOT_FOUND") != std::string::npos) {
                co_return auth_error(fmt::format(
                    "Firebase project '{}' has no Authentication configuration — open the Firebase console → "
                    "Authentication → Get started (enable a sign-in method), and check the service account belongs "
                    "to the same project",
                    account.project_id));
            }
            co_return auth_error(
                fmt::format("Firebase accounts:batchGet returned {}: {}", status_text(answer.status),
                            oauth::quote_reply(answer.body, {*token})));
        }
        Json reply;
        auto parsed = schema::parse_json_text(answer.body, "");
        if (!parsed) co_return auth_error(fmt::format("Firebase user list wasn't JSON: {}", parsed.error().message));
        reply = std::move(*parsed);
        // A reply that is JSON but no object ends the paging; the users gathered so far are still
        // returned.
        if (!reply.is_object()) break;
        if (reply.contains("users") && reply["users"].is_array()) {
            for (const Json& user : reply["users"]) {
                // The localId becomes the id of the entry, so a user without one can't be listed.
                if (!user.is_object() || !user.contains("localId") || !user["localId"].is_string()) continue;
                FirebaseUser listed;
                listed.id = user["localId"].get<std::string>();
                listed.email = non_empty_string(user, "email");
                // The label is the first of email, display name and id that is there: with no
                // email and displayName "Ann" it is "Ann", with neither it is the id.
                listed.label = listed.email.value_or(non_empty_string(user, "displayName").value_or(listed.id));
                users.push_back(std::move(listed));
            }
        }
        // An empty token counts as none and ends the loop, as on the last page.
        page_token = non_empty_string(reply, "nextPageToken");
        if (!page_token) break;
    }
    co_return users;
}

}  // namespace firebase

namespace auth0 {

// Unlike the other two listings, this one returns schema::Result and reports its failures as
// schema::Error.
asio::awaitable<schema::Result<std::vector<Auth0User>>> list_users(std::string domain, std::string token,
                                                                  integration::Options options) {
    Http client(options.ca_file, options.timeout);
    // The scheme is added here, so the domain must be a bare host name. The fields parameter
    // limits the reply to the three values read below.
    std::string url = fmt::format("https://{}/api/v2/users?per_page=100&fields=email,name,user_id&include_fields=true",
                                  without_trailing_slashes(std::move(domain)));
    std::vector<std::string> headers{fmt::format("Authorization: Bearer {}", token)};
    auto sent = co_await get(client, std::move(url), std::move(headers));
    if (auto* failure = std::get_if<std::string>(&sent)) {
        co_return schema::Error::format("Auth0 users request: {}", *failure);
    }
    const HttpAnswer& answer = std::get<HttpAnswer>(sent);
    if (!success(answer.status)) {
        co_return schema::Error::format("Auth0 Management API returned {}: {}", status_text(answer.status),
                                        oauth::quote_reply(answer.body, {token}));
    }
    Json reply;
    auto parsed = schema::parse_json_text(answer.body, "");
    if (!parsed) co_return schema::Error::format("Auth0 users response: {}", parsed.error().message);
    reply = std::move(*parsed);
    // The users may come as a bare array or under "users" in an object. The pointer refers into
    // reply, which must therefore stay alive and unchanged until the loop is done.
    const Json* list = nullptr;
    if (reply.is_array()) {
        list = &reply;
    } else if (reply.is_object() && reply.contains("users") && reply["users"].is_array()) {
        list = &reply["users"];
    }
    // Here a reply of another shape is an error, whereas the Supabase and Firebase listings return
    // what they have.
    if (!list) co_return schema::Error("Auth0 users response was not an array");
    std::vector<Auth0User> users;
    for (const Json& user : *list) {
        if (!user.is_object()) continue;
        // The email is preferred and user_id is the fallback; a user with neither is skipped. The
        // name falls back to the chosen id, so {"user_id": "u1"} gives "u1" for both values.
        std::optional<std::string> id = non_empty_string(user, "email");
        if (!id) id = non_empty_string(user, "user_id");
        if (!id) continue;
        users.push_back(Auth0User{*id, non_empty_string(user, "name").value_or(*id)});
    }
    co_return users;
}

}  // namespace auth0

}  // namespace morvane::engine::auth
