#pragma once

#include <optional>
#include <string>

#include "morvane/schema/record.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::schema {

// One identity of an auth provider. `secretRef` names a project secret; ids need not be unique.
struct AuthSender {
    std::string id;
    std::string label;
    std::string tenant;
    std::optional<std::string> secretRef;
    TextMap vars;
    bool operator==(const AuthSender&) const = default;
};

template <>
inline constexpr auto fields_of<AuthSender> = record("AuthSender",
    field("id", &AuthSender::id),
    field("label", &AuthSender::label, with_default),
    field("tenant", &AuthSender::tenant, with_default, omit_when_default),
    field("secretRef", &AuthSender::secretRef),
    field("vars", &AuthSender::vars, with_default, omit_when_default));
extern template struct detail::RecordCodec<AuthSender>;

}  // namespace morvane::schema
