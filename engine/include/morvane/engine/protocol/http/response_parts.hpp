#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <morvane/engine/protocol/response.hpp>

namespace morvane::engine::protocol::http {

struct CollectedHeaders {
    schema::TextMap map;             // lower-case name to value, repeated names joined with ", "
    std::vector<HeaderLine> list;    // every line, grouped by name in order of first appearance
};

// `lines` are the response's header lines as (name, value) in arrival order.
CollectedHeaders collect_headers(const std::vector<HeaderLine>& lines);

// The same from a head's lines as read off the wire ("Name: value", folds already joined), each
// value without the white space around it; a line without a colon is no header.
CollectedHeaders collect_head_lines(const std::vector<std::string>& head);

// Spaces and tabs only, the optional white space around header values and parameters.
std::string_view trim_ows(std::string_view text);

// Cuts a body longer than `max_bytes` (0: no cap) so that no UTF-8 character is split; a body
// that is not UTF-8 text is cut at exactly `max_bytes`.
void cap_body(std::string& body, std::size_t max_bytes);

struct BodyText {
    std::string text;
    std::optional<std::string> bytes;  // the raw bytes, kept only when they are not UTF-8
};
BodyText body_text(std::string body);

}  // namespace morvane::engine::protocol::http
