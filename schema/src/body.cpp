/*
 * Builds a body from a content type and a text, leaving its other fields at their defaults.
 */
#include "morvane/schema/body.hpp"

#include <utility>

namespace morvane::schema {

Body Body::text(std::string content_type, std::string content) {
    Body body;
    body.contentType = std::move(content_type);
    body.content = std::move(content);
    return body;
}

}  // namespace morvane::schema
