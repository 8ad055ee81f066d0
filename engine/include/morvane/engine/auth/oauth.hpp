#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/auth/oauth_types.hpp>
#include <morvane/engine/auth/outcome.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/server/connection_cap.hpp>
#include <morvane/schema/auth_provider.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::auth::oauth {

// An OAuth configuration resolved for one operation; never changed once made.
struct Resolved {
    std::string provider;
    std::string client_id;
    std::string token_field = "access_token";
    Endpoints endpoints;
    std::optional<std::string> client_secret;
    std::optional<std::string> scope;
    std::optional<std::string> audience;
    schema::TextMap extra_params;
    schema::OAuthClientAuth client_auth = schema::OAuthClientAuth::None;
};

// Name and value pairs in sending order; a name may repeat.
using Form = std::vector<std::pair<std::string, std::string>>;

// What the resolver is built with.
struct OAuthOptions {
    std::optional<std::string> ca_file;  // trusted instead of the system's authorities
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // of each request to an identity service
    std::chrono::milliseconds flow_lifetime{std::chrono::seconds(300)};
    // Of one redirect connection's head; connections are read one at a time.
    std::chrono::milliseconds read_timeout{server::head_deadline};
};

EngineResult<schema::OAuthConfig> oauth_config(const schema::AuthProvider& provider);
EngineResult<std::string> token_endpoint(const Resolved& resolved, const schema::AuthProvider& provider);
void push_common(Form& form, const Resolved& resolved);
EngineResult<AuthOutcome> outcome_from_token_response(const schema::Json& reply, std::string_view token_field,
                                                      std::string_view provider);
std::string refresh_key(std::string_view provider, const std::optional<std::string>& sender);

std::string random_token(std::size_t bytes);
std::string base64url(std::string_view bytes);
std::string normalize_path(std::string_view path);
std::string with_query(std::string_view base, const Form& pairs);
// application/x-www-form-urlencoded: letters, digits and *-._ kept, space as "+".
std::string form_encode(const Form& pairs);
std::string issuer_key(std::string_view issuer);
std::optional<OidcUser> user_from_json(const schema::Json& value);
// An identity service's reply fit to quote in a message: token, secret and password values, bearer
// credentials and JWTs replaced by "•••", at most 500 characters.
std::string quote_reply(std::string_view body);
// The same for a reply that may echo the request: every one of `secrets` is hidden as well, in
// whatever encoding the reply spells it (`without_sent_values`).
std::string quote_reply(std::string_view body, const std::vector<std::string>& secrets);
// The text without `values` (`without_sent_values`), and the credential of every "Bearer …" and
// every JWT replaced as well.
std::string without_secrets(std::string_view text, const std::vector<std::string>& values);

// Sends a cancelled-sign-in error redirect to a loopback listener, waiting at most 3 seconds;
// false, with nothing sent, unless the URI is http on exactly 127.0.0.1, localhost or [::1].
boost::asio::awaitable<bool> wake_listener(std::string redirect_uri);

// The "oauth2" resolver of an authenticator: its own HTTP client, the discovery cache, the
// remembered refresh tokens and the pending interactive sign-ins.
class OAuthAuthResolver final : public OAuthResolver {
public:
    explicit OAuthAuthResolver(OAuthOptions options = {});
    ~OAuthAuthResolver() override;
    OAuthAuthResolver(const OAuthAuthResolver&) = delete;
    OAuthAuthResolver& operator=(const OAuthAuthResolver&) = delete;

    boost::asio::awaitable<EngineResult<AuthOutcome>> resolve(const schema::AuthProvider& provider,
                                                              const schema::OAuthConfig& config,
                                                              const ResolveContext& context) override;
    void clear() override;
    bool cancel_flow(std::string_view flow_id) override;

    boost::asio::awaitable<EngineResult<Endpoints>> endpoints_for(std::string issuer) override;
    boost::asio::awaitable<EngineResult<PendingAuthorization>> begin_authorization(
        const schema::AuthProvider& provider, const ResolveContext& context) override;
    boost::asio::awaitable<EngineResult<AuthOutcome>> await_authorization(const schema::AuthProvider& provider,
                                                                          std::string flow_id,
                                                                          std::optional<std::string> sender) override;
    boost::asio::awaitable<EngineResult<PendingDeviceAuthorization>> begin_device_authorization(
        const schema::AuthProvider& provider, const ResolveContext& context) override;
    boost::asio::awaitable<EngineResult<AuthOutcome>> await_device_authorization(
        const schema::AuthProvider& provider, std::string flow_id, std::optional<std::string> sender) override;
    boost::asio::awaitable<EngineResult<std::vector<OidcUser>>> fetch_senders(const schema::AuthProvider& provider,
                                                                              const ResolveContext& context,
                                                                              std::string token) override;

    boost::asio::awaitable<EngineResult<Resolved>> resolve_config(const schema::AuthProvider& provider,
                                                                  const schema::OAuthConfig& config,
                                                                  const ResolveContext& context);
    // Labels name the endpoint in messages; they are literals, so a view of them outlives the call.
    boost::asio::awaitable<EngineResult<schema::Json>> post_form(std::string url, const Resolved& resolved, Form form,
                                                                 std::string_view label);
    boost::asio::awaitable<EngineResult<schema::Json>> get_json(std::string url, std::string token,
                                                                std::string_view label);
    boost::asio::awaitable<EngineResult<AuthOutcome>> exchange(const Resolved& resolved,
                                                               const schema::AuthProvider& provider,
                                                               std::optional<std::string> sender, Form form);
    boost::asio::awaitable<EngineResult<AuthOutcome>> refresh(const Resolved& resolved,
                                                              const schema::AuthProvider& provider,
                                                              std::optional<std::string> sender, std::string token);
    std::optional<std::string> stored_refresh(std::string_view provider, const std::optional<std::string>& sender);
    void remember_refresh(std::string_view provider, const std::optional<std::string>& sender,
                          const schema::Json& reply);

    // Pending sign-ins in the table, and those of them an await holds, for tests of their lifetime.
    std::size_t pending_flows();
    std::size_t awaited_flows();

    struct Impl;  // the state, shared with the resolver's own source files

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::engine::auth::oauth
