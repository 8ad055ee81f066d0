#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// No mode is taken as stream by the page; the record keeps none as none.
enum class StreamMode { Stream, Buffered };

template <>
inline constexpr auto enum_of<StreamMode> = enumeration<StreamMode>("StreamMode", {
    {StreamMode::Stream, "stream"},
    {StreamMode::Buffered, "buffered"},
});

// A value shown beside each event of a run, taken at a dotted key path of the event's data.
struct LangGraphFieldSpec {
    std::string name;
    std::string path;
    bool operator==(const LangGraphFieldSpec&) const = default;
};

template <>
inline constexpr auto fields_of<LangGraphFieldSpec> = record("LangGraphFieldSpec",
    field("name", &LangGraphFieldSpec::name),
    field("path", &LangGraphFieldSpec::path));
extern template struct detail::RecordCodec<LangGraphFieldSpec>;

struct LangGraphCall {
    std::optional<std::string> input;
    std::optional<StreamMode> streamMode;
    std::optional<std::string> eventsVersion;
    std::vector<LangGraphFieldSpec> customFields;
    bool operator==(const LangGraphCall&) const = default;
};

template <>
inline constexpr auto fields_of<LangGraphCall> = record("LangGraphCall",
    field("input", &LangGraphCall::input),
    field("streamMode", &LangGraphCall::streamMode),
    field("eventsVersion", &LangGraphCall::eventsVersion),
    field("customFields", &LangGraphCall::customFields, with_default, omit_when_default));
extern template struct detail::RecordCodec<LangGraphCall>;

}  // namespace morvane::schema
