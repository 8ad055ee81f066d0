#pragma once

#include <optional>
#include <string_view>

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/auth_inject.hpp>
#include <morvane/schema/auth_provider.hpp>
#include <morvane/schema/auth_ref.hpp>
#include <morvane/schema/environment.hpp>
#include <morvane/schema/request.hpp>

namespace morvane::engine::auth {

// "Authorization: Bearer {{token}}", for a request and provider that say nothing.
schema::AuthInject default_inject();

// The request's injection block when it has one (even an empty one), else the provider's,
// else the default.
schema::AuthInject choose_inject(const schema::AuthRef& ref, const schema::AuthProvider* provider);

// The refusal of an injection that cannot be placed in this request, if any; `provider` is
// "inline" for a request's own credential.
std::optional<EngineError> validate_inject(const schema::Request& request, const schema::AuthInject& inject,
                                           std::string_view provider);

// Sets the injection's dotted path in the JSON body, gRPC message, GraphQL variables or MCP
// arguments to the substituted template; a member already there is left as it is. Returns
// the error when it cannot.
std::optional<EngineError> inject_body(schema::Request& request, const schema::AuthInject& inject,
                                       const schema::Environment& env, bool strict);

}  // namespace morvane::engine::auth
