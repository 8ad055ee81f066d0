#pragma once

#include <optional>
#include <string>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// An absent phase lets the collection's script run; an empty text switches it off.
struct RequestScripts {
    std::optional<std::string> pre;
    std::optional<std::string> post;
    bool operator==(const RequestScripts&) const = default;
};

template <>
inline constexpr auto fields_of<RequestScripts> = record("RequestScripts",
    field("pre", &RequestScripts::pre),
    field("post", &RequestScripts::post));
extern template struct detail::RecordCodec<RequestScripts>;

}  // namespace morvane::schema
