#pragma once

#include <optional>
#include <string>

#include "morvane/schema/auth_inject.hpp"
#include "morvane/schema/inline_auth.hpp"
#include "morvane/schema/record.hpp"

namespace morvane::schema {

// A request's choice of auth. An empty provider names none; "@none" is an ordinary name here.
struct AuthRef {
    std::string provider;
    std::optional<std::string> sender;
    std::optional<std::string> org;
    std::optional<AuthInject> inject;
    std::optional<InlineAuth> inlineAuth;  // key "inline"
    bool operator==(const AuthRef&) const = default;
};

template <>
inline constexpr auto fields_of<AuthRef> = record("AuthRef",
    field("provider", &AuthRef::provider, with_default, omit_when_default),
    field("sender", &AuthRef::sender),
    field("org", &AuthRef::org),
    field("inject", &AuthRef::inject),
    field("inline", &AuthRef::inlineAuth));
extern template struct detail::RecordCodec<AuthRef>;

}  // namespace morvane::schema
