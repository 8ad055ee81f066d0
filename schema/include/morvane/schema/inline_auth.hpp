#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/auth_inject.hpp"
#include "morvane/schema/record.hpp"

namespace morvane::schema {

enum class InlineAuthScheme { Bearer, Basic, ApiKey };

template <>
inline constexpr auto enum_of<InlineAuthScheme> = enumeration<InlineAuthScheme>("InlineAuthScheme", {
    {InlineAuthScheme::Bearer, "bearer"},
    {InlineAuthScheme::Basic, "basic"},
    {InlineAuthScheme::ApiKey, "apiKey"},
});

// A request's own credential. `valueRef` names the project secret that holds it; each name of
// `secretRefs` is a further secret of the request, read as the variable {{name}}.
struct InlineAuth {
    InlineAuthScheme scheme = InlineAuthScheme::Bearer;
    std::optional<InjectTarget> placement;
    std::optional<std::string> name;
    std::optional<std::string> username;
    std::string valueRef;
    std::vector<std::string> secretRefs;
    bool operator==(const InlineAuth&) const = default;
};

template <>
inline constexpr auto fields_of<InlineAuth> = record("InlineAuth",
    field("scheme", &InlineAuth::scheme),
    field("placement", &InlineAuth::placement),
    field("name", &InlineAuth::name),
    field("username", &InlineAuth::username),
    field("valueRef", &InlineAuth::valueRef),
    field("secretRefs", &InlineAuth::secretRefs, with_default, omit_when_default));
extern template struct detail::RecordCodec<InlineAuth>;

}  // namespace morvane::schema
