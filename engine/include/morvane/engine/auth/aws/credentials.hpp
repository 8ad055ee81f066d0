#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/auth/aws/sigv4.hpp>
#include <morvane/engine/auth/outcome.hpp>
#include <morvane/engine/protocol/http/http_protocol.hpp>
#include <morvane/schema/auth_provider.hpp>

namespace morvane::engine::auth::aws {

inline constexpr std::string_view global_sts_endpoint = "https://sts.amazonaws.com";

// How the STS calls of an engine are made.
struct StsOptions {
    std::string endpoint = std::string(global_sts_endpoint);  // when a provider names none
    protocol::http::TrustStoreLocation trust;
    std::optional<std::string> ca_bundle_path;  // an authority trusted besides the built-in ones
    // The call runs under the resolution's lock, so it must end.
    std::chrono::milliseconds timeout{30'000};
};

// Temporary credentials and when they stop being usable.
struct AssumedRole {
    Credentials credentials;
    std::optional<Clock::time_point> expires_at;  // from the reply's Expiration, when it has one
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// One AssumeRole call signed with `base`.
boost::asio::awaitable<EngineResult<AssumedRole>> assume_role(protocol::http::HttpProtocol& http,
                                                              std::string provider_name, std::string endpoint,
                                                              Credentials base, std::string region, FormPairs params,
                                                              const StsOptions& options);

// The provider's base keys from the secrets, or the role the chosen sender names.
boost::asio::awaitable<EngineResult<AuthOutcome>> resolve_credentials(protocol::http::HttpProtocol& http,
                                                                      const schema::AuthProvider& provider,
                                                                      const schema::AwsSigV4Config& config,
                                                                      const ResolveContext& context,
                                                                      const StsOptions& options);

// Characters STS refuses in a session name become "-"; at most 40 characters remain.
std::string sanitize_session_name(std::string_view text);

// The trimmed text of the first <name> element, up to the next </name>.
std::optional<std::string> xml_field(std::string_view xml, std::string_view name);

// The awsSigV4 resolver of an engine, with its own HTTP client.
std::shared_ptr<AwsCredentialResolver> sts_credential_resolver(StsOptions options = {});

}  // namespace morvane::engine::auth::aws
