#pragma once

#include <optional>
#include <string_view>

#include <morvane/schema/json.hpp>

namespace morvane::engine::auth {

// The claims object of a JWT: its second segment, base64url without padding (trailing `=` are
// let through), read by the capped JSON reader. Nothing when the segment is missing, is no
// base64url, or is no JSON object; the signature is not looked at.
std::optional<schema::Json> jwt_claims(std::string_view token);

}  // namespace morvane::engine::auth
