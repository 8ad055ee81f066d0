#pragma once

#include <optional>
#include <string>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// Not the order of AssertSource: body comes first here.
enum class ExtractSource { Body, Header, Status };

template <>
inline constexpr auto enum_of<ExtractSource> = enumeration<ExtractSource>("ExtractSource", {
    {ExtractSource::Body, "body"},
    {ExtractSource::Header, "header"},
    {ExtractSource::Status, "status"},
});

// Takes one value out of a response into a run variable. A missing path for a body or
// header source is the run's fault to report, not the reader's.
struct Extraction {
    std::string var;
    ExtractSource from = ExtractSource::Body;
    std::optional<std::string> path;
    bool operator==(const Extraction&) const = default;
};

template <>
inline constexpr auto fields_of<Extraction> = record("Extraction",
    field("var", &Extraction::var),
    field("from", &Extraction::from),
    field("path", &Extraction::path));
extern template struct detail::RecordCodec<Extraction>;

}  // namespace morvane::schema
