#pragma once

#include <string_view>

#include <morvane/engine/auth/outcome.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/auth_inject.hpp>
#include <morvane/schema/inline_auth.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::auth::inline_auth {

struct InlineCredential {
    AuthOutcome outcome;  // the one variable `token`; never cached
    schema::AuthInject inject;
};

// A request's own bearer, basic or API-key credential, its value taken from the secrets.
EngineResult<InlineCredential> resolve(const schema::InlineAuth& auth, const schema::TextMap& secrets,
                                       std::string_view request_name);

}  // namespace morvane::engine::auth::inline_auth
