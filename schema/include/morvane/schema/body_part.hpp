#pragma once

#include <optional>
#include <string>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// No kind is sent as text by the engine and the page.
enum class BodyPartKind { Text, File };

template <>
inline constexpr auto enum_of<BodyPartKind> = enumeration<BodyPartKind>("BodyPartKind", {
    {BodyPartKind::Text, "text"},
    {BodyPartKind::File, "file"},
});

// One field of a multipart body. No key depends on another: a text part keeps a file path.
struct BodyPart {
    std::string name;
    std::optional<BodyPartKind> kind;
    std::optional<std::string> value;
    std::optional<std::string> filePath;
    std::optional<std::string> contentType;
    std::optional<std::string> fileName;
    bool operator==(const BodyPart&) const = default;
};

template <>
inline constexpr auto fields_of<BodyPart> = record("BodyPart",
    field("name", &BodyPart::name),
    field("kind", &BodyPart::kind),
    field("value", &BodyPart::value),
    field("filePath", &BodyPart::filePath),
    field("contentType", &BodyPart::contentType),
    field("fileName", &BodyPart::fileName));
extern template struct detail::RecordCodec<BodyPart>;

}  // namespace morvane::schema
