#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <morvane/schema/result.hpp>

namespace morvane::engine::xml {

// Elements may nest this deep; a deeper body is refused so that no walk over the tree (and
// not its release) can run out of stack.
inline constexpr std::size_t max_nesting = 512;

struct XmlChild;

struct XmlElement {
    std::string name;  // the local name; empty for the document node
    std::vector<std::pair<std::string, std::string>> attributes;  // local names, normalised values
    std::vector<XmlChild> children;
    std::string text;  // the direct text pieces, each trimmed, joined with one space
};

// An element, or one text piece as read (never blank).
struct XmlChild {
    std::variant<XmlElement, std::string> node;
};

// How a path refers to a node without copying: an element, or an attribute value or joined text.
using XmlRef = std::variant<const XmlElement*, const std::string*>;

// The nameless document node whose children are the body's top-level nodes.
schema::Result<XmlElement> parse_xml(std::string_view body);

// Every text piece below the element, in document order, trimmed at both ends.
std::string string_value(const XmlElement& element);
void collect_text(const XmlElement& element, std::string& into, std::size_t depth);

}  // namespace morvane::engine::xml
