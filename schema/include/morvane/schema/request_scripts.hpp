#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/extraction.hpp"
#include "morvane/schema/record.hpp"

namespace morvane::schema {

// An absent phase lets the collection's script run; an empty text switches it off. `extract` is
// what the request's own test script stored, as values taken out of its reply after a send of it
// alone; it is no code and is read from the request only.
struct RequestScripts {
    std::optional<std::string> pre;
    std::optional<std::string> post;
    std::vector<Extraction> extract;
    bool operator==(const RequestScripts&) const = default;
};

template <>
inline constexpr auto fields_of<RequestScripts> = record("RequestScripts",
    field("pre", &RequestScripts::pre),
    field("post", &RequestScripts::post),
    field("extract", &RequestScripts::extract, with_default, omit_when_default));
extern template struct detail::RecordCodec<RequestScripts>;

}  // namespace morvane::schema
