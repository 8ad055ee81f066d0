#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/auth/clerk.hpp>
#include <morvane/engine/auth/outcome.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/protocol/http/cookie_jar.hpp>
#include <morvane/schema/auth_provider.hpp>
#include <morvane/schema/text_map.hpp>

#include "auth/oauth/http.hpp"

namespace morvane::engine::auth::clerk {

// A signed-in Frontend API client: what later token requests of its session send.
struct Session {
    std::string frontend;  // base URL, no trailing "/"
    std::string id;
    std::optional<std::string> client_token;  // the `authorization` value of the sign-in exchange
    std::optional<std::string> dev_token;     // sent as "__clerk_db_jwt"
    std::shared_ptr<protocol::http::CookieJar> jar;
};

// An id from outside as one path segment, whatever it holds.
std::string segment(std::string_view id);

// The text of a top-level field of a JSON reply; fails with the label and the reply otherwise.
EngineResult<std::string> json_field(const oauth::HttpReply& reply, std::string_view field, std::string_view label);

// The dev-browser token of a Frontend API, if it hands one out; never fails.
boost::asio::awaitable<std::optional<std::string>> dev_browser_token(oauth::OAuthHttp& client,
                                                                     std::shared_ptr<protocol::http::CookieJar> jar,
                                                                     std::string frontend);

// Signs in to the Frontend API as the user with a one-time sign-in token from the Backend API,
// and makes the organisation, when given, the session's active one.
boost::asio::awaitable<EngineResult<Session>> sign_in(oauth::OAuthHttp& client, std::string api, std::string frontend,
                                                      std::string secret_key, std::string user_id,
                                                      std::optional<std::string> org);

// Sends the session's token request; the reply, or the client's text for why there is none.
boost::asio::awaitable<std::variant<oauth::HttpReply, std::string>> session_token_request(
    oauth::OAuthHttp& client, const Session& session, std::optional<std::string> template_name);

// A fresh session for the user and the JWT it mints.
boost::asio::awaitable<EngineResult<std::string>> impersonate(oauth::OAuthHttp& client, std::string api,
                                                              std::string frontend, std::string secret_key,
                                                              std::string user_id, std::optional<std::string> org,
                                                              std::optional<std::string> template_name);

}  // namespace morvane::engine::auth::clerk

namespace morvane::engine::auth::integration {

// A Clerk provider's token: impersonating a sender it lists (or its `config.userId`), reusing
// the session an earlier impersonation left in `sessions`, or minting for `config.sessionId`.
// `config` holds the provider's settings with their placeholders already replaced.
boost::asio::awaitable<EngineResult<AuthOutcome>> clerk(oauth::OAuthHttp& client, const schema::AuthProvider& provider,
                                                        const schema::TextMap& config, const ResolveContext& context,
                                                        clerk::ClerkSessions& sessions);

}  // namespace morvane::engine::auth::integration
