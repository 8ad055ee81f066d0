#pragma once

#include <string>
#include <string_view>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

enum class InjectTarget { Header, Query, Cookie, Body, Variable };

template <>
inline constexpr auto enum_of<InjectTarget> = enumeration<InjectTarget>("InjectTarget", {
    {InjectTarget::Header, "header"},
    {InjectTarget::Query, "query"},
    {InjectTarget::Cookie, "cookie"},
    {InjectTarget::Body, "body"},
    {InjectTarget::Variable, "variable"},
});

// "Header", "Query", ...: the name messages use.
std::string_view display_name(InjectTarget target);

// Where a resolved credential goes; `{{token}}` in the template stands for the token.
// An injection without a name reads; it is refused only when a request is sent with it.
struct AuthInject {
    InjectTarget target = InjectTarget::Header;
    std::string name;
    std::string templateText;  // key "template"
    bool operator==(const AuthInject&) const = default;
};

template <>
inline constexpr auto fields_of<AuthInject> = record("AuthInject",
    field("target", &AuthInject::target, defaults_to(InjectTarget::Header)),
    field("name", &AuthInject::name, with_default, omit_when_default),
    field("template", &AuthInject::templateText, with_default, omit_when_default));
extern template struct detail::RecordCodec<AuthInject>;

}  // namespace morvane::schema
