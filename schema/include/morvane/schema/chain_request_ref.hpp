#pragma once

#include <optional>
#include <string>

#include "morvane/schema/boxed.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/request.hpp"

namespace morvane::schema {

// The request a request node sends: `inlineRequest` when present, else the request `name`
// of collection `collection`. Which combination is usable is decided when the chain runs.
struct ChainRequestRef {
    std::optional<std::string> collection;
    std::optional<std::string> name;
    Boxed<Request> inlineRequest;  // key "inline"
    bool operator==(const ChainRequestRef&) const = default;
};

template <>
inline constexpr auto fields_of<ChainRequestRef> = record("ChainRequestRef",
    field("collection", &ChainRequestRef::collection),
    field("name", &ChainRequestRef::name),
    field("inline", &ChainRequestRef::inlineRequest));
extern template struct detail::RecordCodec<ChainRequestRef>;

}  // namespace morvane::schema
