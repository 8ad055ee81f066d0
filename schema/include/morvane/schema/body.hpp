#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/body_part.hpp"
#include "morvane/schema/record.hpp"

namespace morvane::schema {

// No kind is sent as a text body.
enum class BodyKind { Text, Multipart, File };

template <>
inline constexpr auto enum_of<BodyKind> = enumeration<BodyKind>("BodyKind", {
    {BodyKind::Text, "text"},
    {BodyKind::Multipart, "multipart"},
    {BodyKind::File, "file"},
});

struct Body {
    std::string contentType;
    std::string content;
    std::optional<BodyKind> kind;
    std::vector<BodyPart> parts;
    std::optional<std::string> filePath;
    // Sent with no Content-Type header at all while `contentType` is empty, as a curl upload
    // is; otherwise an empty one is sent empty (text) or as application/octet-stream (file).
    bool noContentType = false;

    // A text body: no kind, no parts, no file path.
    static Body text(std::string content_type, std::string content);

    bool operator==(const Body&) const = default;
};

template <>
inline constexpr auto fields_of<Body> = record("Body",
    field("contentType", &Body::contentType),
    field("content", &Body::content),
    field("kind", &Body::kind),
    field("parts", &Body::parts, with_default, omit_when_default),
    field("filePath", &Body::filePath),
    field("noContentType", &Body::noContentType, with_default, omit_when_default));
extern template struct detail::RecordCodec<Body>;

}  // namespace morvane::schema
