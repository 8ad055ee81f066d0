#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/auth/google/service_account.hpp>
#include <morvane/engine/auth/integration/integration.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/result.hpp>

namespace morvane::engine::auth {

namespace supabase {

struct SupabaseUser {
    std::string id;
    std::string label;
};

// The users of the first page of the Supabase Auth admin API.
boost::asio::awaitable<EngineResult<std::vector<SupabaseUser>>> list_users(std::string project_url,
                                                                           std::string service_role_key,
                                                                           integration::Options options);

}  // namespace supabase

namespace firebase {

struct FirebaseUser {
    std::string id;
    std::string label;
    std::optional<std::string> email;
};

// The project's accounts through the Identity Toolkit admin API, at most ten pages of 500,
// read with an access token the service account obtains from Google's token endpoint.
boost::asio::awaitable<EngineResult<std::vector<FirebaseUser>>> list_users(ServiceAccount account,
                                                                           integration::Options options);

}  // namespace firebase

namespace auth0 {

struct Auth0User {
    std::string id;
    std::string label;
};

// At most 100 users of the Management API v2; failures are plain texts without the auth prefix.
boost::asio::awaitable<schema::Result<std::vector<Auth0User>>> list_users(std::string domain, std::string token,
                                                                         integration::Options options);

}  // namespace auth0

}  // namespace morvane::engine::auth
