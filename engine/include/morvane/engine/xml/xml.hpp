#pragma once

#include <cstdint>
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

class XmlDocument;
struct XmlChild;

// One element of a parsed document, by reference: valid while its document lives.
class XmlElement {
public:
    XmlElement(const XmlDocument& document, std::uint32_t index) : document_(&document), index_(index) {}

    std::string_view name() const;  // the local name; empty for the document node
    std::size_t child_count() const;
    XmlChild child(std::size_t i) const;
    std::size_t attribute_count() const;
    // Local name and normalised value.
    std::pair<std::string_view, std::string_view> attribute(std::size_t i) const;
    std::vector<std::pair<std::string_view, std::string_view>> attributes() const;
    // The direct text pieces, each trimmed, joined with one space.
    std::string text() const;
    bool has_text() const;

    bool operator==(const XmlElement&) const = default;

private:
    const XmlDocument* document_;
    std::uint32_t index_;
};

// An element, or one text piece as read (never blank).
struct XmlChild {
    std::variant<XmlElement, std::string_view> node;
};

// The joined text of an element, as a node of its own.
struct XmlText {
    XmlElement element;
};

// How a path refers to a node without copying: an element, an attribute value, or an
// element's joined text.
using XmlRef = std::variant<XmlElement, std::string_view, XmlText>;

// A parsed body. Names, attribute values and text pieces are spans of the body wherever they
// read as written, and of a small store of the document's own otherwise (resolved references,
// normalised line ends), so the tree costs a few words per element rather than copies of its
// text. The body must outlive the document.
class XmlDocument {
public:
    // The nameless document node whose children are the body's top-level nodes.
    XmlElement root() const { return XmlElement(*this, 0); }

private:
    friend class XmlElement;
    friend struct XmlBuilder;

    struct Span {
        std::uint32_t offset = 0;  // below the body's size into the body, else into the store
        std::uint32_t size = 0;
    };
    // A text piece, or with `size` equal to `element_mark` the element numbered `offset`.
    static constexpr std::uint32_t element_mark = 0xFFFFFFFF;
    // Elements are numbered in document order, so an element's attributes end where the next
    // element's begin.
    struct Element {
        Span name;
        std::uint32_t first_child = 0, child_count = 0;
        std::uint32_t first_attribute = 0;
    };
    struct Attribute {
        Span name, value;
    };

    std::string_view view(Span span) const {
        return span.offset < body_.size() ? body_.substr(span.offset, span.size)
                                          : std::string_view(store_).substr(span.offset - body_.size(), span.size);
    }

    std::string_view body_;
    std::string store_;
    std::vector<Element> elements_;
    std::vector<Span> children_;
    std::vector<Attribute> attributes_;
};

schema::Result<XmlDocument> parse_xml(std::string_view body);

// Every text piece below the element, in document order, trimmed at both ends.
std::string string_value(const XmlElement& element);
void collect_text(const XmlElement& element, std::string& into, std::size_t depth);

}  // namespace morvane::engine::xml
