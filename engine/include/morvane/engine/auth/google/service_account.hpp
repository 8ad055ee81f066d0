#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/result.hpp>

namespace morvane::engine::auth {

// A Google service-account key file, which signs RS256 JSON Web Tokens.
struct ServiceAccount {
    std::string project_id;
    std::string client_email;
    std::string private_key;  // PKCS#8 PEM

    static EngineResult<ServiceAccount> parse(std::string_view key_file);

    // The compact token of the claims, written in their insertion order.
    EngineResult<std::string> sign_jwt(const nlohmann::ordered_json& claims) const;
    // A Firebase custom token for the user, valid for an hour.
    EngineResult<std::string> custom_token(std::string_view uid, std::optional<std::string_view> tenant) const;
};

namespace google {

// The audience of Firebase custom tokens.
inline constexpr std::string_view custom_token_audience =
    "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit";

// The DER bytes of PEM text, or why its body is not standard base64.
schema::Result<std::string> pem_to_der(std::string_view pem);
// Whole seconds since 1970; 0 when the clock reads earlier.
std::uint64_t unix_now();

}  // namespace google

}  // namespace morvane::engine::auth
