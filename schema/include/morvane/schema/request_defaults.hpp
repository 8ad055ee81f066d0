/*
 * Holds the layer of values a collection shares with its requests and lists their keys for the
 * record codec. The maps have no absent state, so an empty map is how nothing is said, while the
 * optional members tell absence from a present value. No merging happens here.
 */
#pragma once

#include <optional>

#include "morvane/schema/auth_ref.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/request_scripts.hpp"
#include "morvane/schema/send_settings.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::schema {

// What a collection gives every request it holds; the request's own values win.
struct RequestDefaults {
    TextMap headers;
    TextMap query;
    // Unlike headers and query, this map has no member of the same name in Request.
    TextMap variables;
    std::optional<AuthRef> auth;
    std::optional<SendSettings> settings;
    std::optional<RequestScripts> scripts;
    bool operator==(const RequestDefaults&) const = default;
};

template <>
inline constexpr auto fields_of<RequestDefaults> = record("RequestDefaults",
    field("headers", &RequestDefaults::headers, with_default, omit_when_default),
    field("query", &RequestDefaults::query, with_default, omit_when_default),
    field("variables", &RequestDefaults::variables, with_default, omit_when_default),
    field("auth", &RequestDefaults::auth),
    field("settings", &RequestDefaults::settings),
    field("scripts", &RequestDefaults::scripts));
extern template struct detail::RecordCodec<RequestDefaults>;

}  // namespace morvane::schema
