#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/auth/clerk.hpp>
#include <morvane/engine/auth/integration/http.hpp>
#include <morvane/engine/auth/integration/integration.hpp>
#include <morvane/engine/auth/outcome.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/auth_provider.hpp>

namespace morvane::engine::auth::clerk {

// A signed-in Frontend API client: what the later token requests of its session send.
struct Session {
    std::string frontend;  // base URL, no trailing "/"
    std::string id;
    std::optional<std::string> client_token;  // the `authorization` value of the sign-in exchange
    std::optional<std::string> dev_token;     // sent as "__clerk_db_jwt"
    std::shared_ptr<integration::Http> client;  // with the cookies the Frontend API set

    // The credentials its token requests carry, for hiding in what a reply echoes.
    std::vector<std::string> carried() const;
};

// The text of a top-level field of a JSON reply; fails with the label and the reply otherwise,
// with every one of `sent` (what the call carried) hidden in the quote.
EngineResult<std::string> json_field(const integration::HttpAnswer& reply, std::string_view field,
                                     std::string_view label, const std::vector<std::string>& sent);

// The dev-browser token of a Frontend API, if it hands one out; never fails.
boost::asio::awaitable<std::optional<std::string>> dev_browser_token(integration::Http& client, std::string frontend);

// Signs in to the Frontend API as the user with a one-time sign-in token from the Backend API,
// and makes the organisation, when given, the session's active one. The session's own client
// keeps the cookies; `client` sends the Backend API call.
boost::asio::awaitable<EngineResult<Session>> sign_in(integration::Http& client, const integration::Options& options,
                                                      std::string api, std::string frontend, std::string secret_key,
                                                      std::string user_id, std::optional<std::string> org);

// The session's token request: the reply, or the client's text for why there is none.
boost::asio::awaitable<std::variant<integration::HttpAnswer, std::string>> session_token_request(
    const Session& session, std::optional<std::string> template_name);

// A new session for the user and the JWT it minted.
struct Impersonation {
    Session session;
    std::string jwt;
};
boost::asio::awaitable<EngineResult<Impersonation>> impersonate(integration::Http& client,
                                                                const integration::Options& options, std::string api,
                                                                std::string frontend, std::string secret_key,
                                                                std::string user_id, std::optional<std::string> org,
                                                                std::optional<std::string> template_name);

}  // namespace morvane::engine::auth::clerk

namespace morvane::engine::auth::integration {

// A Clerk provider's token: impersonating a sender it lists (or its `config.userId`), reusing
// the session an earlier impersonation left in `sessions`, or minting for `config.sessionId`.
boost::asio::awaitable<EngineResult<AuthOutcome>> clerk(Http& client, const schema::AuthProvider& provider,
                                                        const Cfg& cfg, const ResolveContext& context,
                                                        const Options& options, clerk::ClerkSessions& sessions);

}  // namespace morvane::engine::auth::integration
