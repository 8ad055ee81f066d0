#pragma once

#include <string>

#include "morvane/schema/auth_provider.hpp"
#include "morvane/schema/environment.hpp"
#include "morvane/schema/result.hpp"
#include "morvane/schema/text_map.hpp"

// What the units of the auth commands share (auth.cpp, auth_sign_in.cpp, auth_listings.cpp).
namespace morvane::desktop::commands::auth::detail {

schema::Environment environment(std::string name, schema::TextMap variables);
schema::Result<schema::AuthProvider> named_provider(const std::string& workspace_dir, const std::string& name);

}  // namespace morvane::desktop::commands::auth::detail
