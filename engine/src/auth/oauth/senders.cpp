/*
 * Lists the users a provider offers as senders, using a token passed in. The provider's OAuth
 * settings are read and resolved first; then a configured directory URL supplies the whole list,
 * or else the userinfo endpoint supplies at most one user. A failed step ends the call with its
 * error.
 */
#include <morvane/engine/auth/oauth.hpp>

#include <fmt/format.h>

#include "auth/oauth/state.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::oauth {

namespace asio = boost::asio;
using schema::Json;

namespace {

// The entries of a directory reply: a bare array, or the first list key an object has.
const Json* directory_entries(const Json& reply) {
    // The result points into `reply`, so the caller keeps that document alive while it reads the
    // entries.
    if (reply.is_array()) return &reply;
    if (!reply.is_object()) return nullptr;
    for (const char* key : {"users", "data", "members", "Resources"}) {
        const auto found = reply.find(key);
        if (found == reply.end()) continue;
        // A known key whose value is no array ends the search: {"users": 5, "data": []} gives
        // null, not the `data` list.
        return found->is_array() ? &*found : nullptr;
    }
    return nullptr;
}

}  // namespace

// `provider` and `context` are references held across suspensions, so both must outlive the await.
asio::awaitable<EngineResult<std::vector<OidcUser>>> OAuthAuthResolver::fetch_senders(
    const schema::AuthProvider& provider, const ResolveContext& context, std::string token) {
    auto config = oauth_config(provider);
    if (!config) co_return std::move(config).error();
    auto resolved = co_await resolve_config(provider, *config, context);
    if (!resolved) co_return std::move(resolved).error();
    std::vector<OidcUser> users;
    if (config->sendersUrl) {
        auto reply = co_await get_json(*config->sendersUrl, token, "sender directory");
        if (!reply) co_return std::move(reply).error();
        const Json* entries = directory_entries(*reply);
        if (!entries) {
            co_return auth_error(fmt::format("OAuth provider '{}': the sender directory at {} did not return a list of "
                                             "users",
                                             provider.name, *config->sendersUrl));
        }
        for (const Json& entry : *entries) {
            // An entry that yields no user is skipped, so ten entries may give eight users, and an
            // empty list is still a success.
            if (auto user = user_from_json(entry)) users.push_back(std::move(*user));
        }
        co_return users;
    }
    if (!resolved->endpoints.userinfo_url) {
        co_return auth_error(fmt::format(
            "OAuth provider '{}' has no userinfo endpoint to list senders from — set config.oauth.issuer for "
            "discovery, config.oauth.userinfoUrl, or config.oauth.sendersUrl for a directory endpoint",
            provider.name));
    }
    auto reply = co_await get_json(*resolved->endpoints.userinfo_url, token, "userinfo");
    if (!reply) co_return std::move(reply).error();
    if (auto user = user_from_json(*reply)) users.push_back(std::move(*user));
    co_return users;
}

}  // namespace morvane::engine::auth::oauth
