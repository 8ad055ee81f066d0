#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morvane::engine::auth::oauth {

// The endpoint URLs of one provider, discovered or configured.
struct Endpoints {
    std::optional<std::string> authorization_url;
    std::optional<std::string> token_url;
    std::optional<std::string> device_authorization_url;
    std::optional<std::string> userinfo_url;

    bool operator==(const Endpoints&) const = default;
};

// A browser sign-in that has begun: the page opens `authorizationUrl` and then awaits the flow.
struct PendingAuthorization {
    std::string flowId;
    std::string authorizationUrl;
    std::string redirectUri;
    std::uint64_t expiresInSecs = 0;
};

// A device sign-in that has begun: the user enters `userCode` at `verificationUri`.
struct PendingDeviceAuthorization {
    std::string flowId;
    std::string userCode;
    std::string verificationUri;
    std::optional<std::string> verificationUriComplete;
    std::uint64_t expiresInSecs = 0;
    std::uint64_t intervalSecs = 0;
};

// One user of a userinfo reply or a directory entry.
struct OidcUser {
    std::string id;
    std::string label;
    std::optional<std::string> tenant;

    bool operator==(const OidcUser&) const = default;
};

}  // namespace morvane::engine::auth::oauth
