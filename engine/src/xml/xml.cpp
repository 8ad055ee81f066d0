/*
 * Parses an XML body into an `XmlDocument` of flat lists and reads elements back out of them.
 * `parse_xml` pulls events from `XmlReader` and passes them to `XmlBuilder`, which appends
 * elements and attributes as tags open and child lists as they close. Names and texts are spans of
 * 32-bit offset and size; offsets past the end of the body lead into a store for text that differs
 * from its source. Element 0 is a root above the top-level markup. `XmlElement` is a document and
 * an index, and its methods look the rest up in the lists.
 */
#include "morvane/engine/xml/xml.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "morvane/engine/path/chars.hpp"
#include "reader.hpp"

namespace morvane::engine::xml {

using schema::Error;

// Builds one document front to back. Children of the open elements wait on one shared stack
// and move into the document's child list when their element closes, so each element's
// children lie side by side there.
struct XmlBuilder {
    using Span = XmlDocument::Span;

    // `first_pending` is the height of `pending` when the element opened; whatever lies above it
    // at the closing tag is that element's children.
    struct Open {
        std::uint32_t element;
        std::size_t first_pending;
    };

    XmlDocument document;
    std::vector<Span> pending;
    std::vector<Open> open;
    std::vector<RawAttribute> raw;
    // Shared by attribute values and by text with converted line ends, so its content must be
    // copied into the store before the next use.
    std::string scratch;

    // The five predefined entities' characters, at the start of the store.
    static constexpr std::string_view entities = "<>&\"'";

    explicit XmlBuilder(std::string_view body) {
        document.body_ = body;
        // The entity characters must come first, because `push_entity` computes offsets from the
        // start of the store.
        document.store_ = entities;
        // Upper bounds, so the lists never move while growing; pages never written take no memory.
        const auto count = [&](char c) { return static_cast<std::size_t>(std::count(body.begin(), body.end(), c)); };
        const std::size_t tags = count('<');
        document.elements_.reserve(tags + 1);
        document.children_.reserve(2 * tags + 1 + count('&'));
        document.attributes_.reserve(count('='));
        // The root gets index 0 and the bottom entry of `open`, so top-level pieces have a parent
        // like all others. `parse_xml` closes it at the end of the text.
        document.elements_.emplace_back();
        open.push_back({0, 0});
    }

    // `part` must lie within the bytes of `body_`, since the offset is a difference of pointers.
    // Text built elsewhere has to go through `stored`.
    Span in_body(std::string_view part) const {
        return {static_cast<std::uint32_t>(part.data() - document.body_.data()), static_cast<std::uint32_t>(part.size())};
    }
    // Offsets run on from the body into the store: after a body of 100 bytes and the 5 entity
    // characters, the first text stored gets offset 105.
    Span stored(std::string_view text) {
        const Span span{static_cast<std::uint32_t>(document.body_.size() + document.store_.size()),
                        static_cast<std::uint32_t>(text.size())};
        document.store_.append(text);
        return span;
    }

    // A tag's element, its attributes appended; a message for a bad attribute.
    std::optional<std::string> element_from(const XmlEvent& tag, std::uint32_t& index) {
        // The index is taken now, but the element is appended only after its attributes. Both
        // lists thus grow in document order, which `attribute_count` relies on.
        index = static_cast<std::uint32_t>(document.elements_.size());
        XmlDocument::Element element;
        element.name = in_body(local_name(tag.name));
        if (auto error = read_attributes(tag.content, raw)) return error;
        element.first_attribute = static_cast<std::uint32_t>(document.attributes_.size());
        for (const RawAttribute& attribute : raw) {
            // Namespace declarations are dropped and names lose their prefix, so `a:x` and `b:x`
            // on one tag are both listed as `x`.
            if (attribute.name == "xmlns" || attribute.name.starts_with("xmlns:")) continue;
            if (auto error = normalise_attribute(attribute.value, scratch)) return error;
            // A value that normalising leaves unchanged stays a span of the body; only one such as
            // `a&amp;b`, which becomes `a&b`, is copied.
            const Span value = scratch == attribute.value ? in_body(attribute.value) : stored(scratch);
            document.attributes_.push_back({in_body(local_name(attribute.name)), value});
        }
        document.elements_.push_back(element);
        return std::nullopt;
    }

    // For `<a><b/><c/></a>`, `a` opens with nothing pending, `b` and `c` are pushed, and closing
    // `a` moves both into `children_` with a count of 2. Nested elements have written their own
    // lists by then, so nothing comes between these entries.
    void close(std::uint32_t index, std::size_t first_pending) {
        XmlDocument::Element& element = document.elements_[index];
        element.first_child = static_cast<std::uint32_t>(document.children_.size());
        element.child_count = static_cast<std::uint32_t>(pending.size() - first_pending);
        document.children_.insert(document.children_.end(), pending.begin() + static_cast<std::ptrdiff_t>(first_pending),
                                  pending.end());
        pending.resize(first_pending);
    }

    // A child element shares the span type with text: the offset holds its index, and the special
    // size tells `XmlElement::child` to read it that way.
    void push_element(std::uint32_t index) { pending.push_back({index, XmlDocument::element_mark}); }

    // One piece; a blank one is dropped.
    void push_text(Span piece) {
        // Indentation between tags thus never becomes a child. A piece that is kept retains its
        // outer blanks, so `<a> x </a>` holds ` x `.
        if (path::trim_unicode(document.view(piece)).empty()) return;
        pending.push_back(piece);
    }
    // `c` must be one of the five characters in `entities`. `&` is at position 2 there, so after a
    // body of 100 bytes its span is offset 102, size 1, and nothing is copied.
    void push_entity(char c) {
        pending.push_back({static_cast<std::uint32_t>(document.body_.size() + entities.find(c)), 1});
    }
    void push_text(std::string_view piece) {
        if (path::trim_unicode(piece).empty()) return;
        pending.push_back(stored(piece));
    }
};

namespace {

// False means there was nothing to change and `out` was not touched, so the caller can point at
// the body. Otherwise `a\r\nb\rc` becomes `a\nb\nc`.
bool normalise_line_ends(std::string_view text, std::string& out) {
    if (text.find('\r') == std::string_view::npos) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return true;
}

// Spans count bytes in 32 bits, the body and the store together.
constexpr std::size_t max_body_bytes = std::numeric_limits<std::uint32_t>::max() / 2;

}  // namespace

schema::Result<XmlDocument> parse_xml(std::string_view body) {
    if (body.size() > max_body_bytes) return Error::format("the body is larger than {} bytes", max_body_bytes);
    XmlReader reader(body);
    XmlBuilder build(body);
    XmlEvent event;
    const auto at_byte = [&](std::string_view message) {
        return Error::format("{} at byte {}", message, reader.offset());
    };
    while (true) {
        // Taken before `next` moves on, so that the nesting message names the start of the tag and
        // not its end.
        const std::size_t event_start = reader.offset();
        if (!reader.next(event)) return at_byte(reader.error());
        switch (event.kind) {
        case XmlEvent::Kind::Start:
        case XmlEvent::Kind::Empty: {
            std::uint32_t index = 0;
            if (auto error = build.element_from(event, index)) return Error(std::move(*error));
            if (event.kind == XmlEvent::Kind::Empty) {
                build.push_element(index);
                break;
            }
            build.open.push_back({index, build.pending.size()});
            // The extra one is the root's entry. An empty element never goes onto this stack and
            // is not counted.
            if (build.open.size() > max_nesting + 1) {
                return Error::format("elements nest deeper than {} levels at byte {}", max_nesting, event_start);
            }
            break;
        }
        case XmlEvent::Kind::End: {
            // One entry left means only the root is open, and no closing tag may take it off.
            if (build.open.size() < 2) return Error("a closing tag with nothing open");
            const XmlBuilder::Open top = build.open.back();
            build.open.pop_back();
            // The children must be moved out before the element itself is pushed; the other way
            // round it would become its own child.
            build.close(top.element, top.first_pending);
            build.push_element(top.element);
            break;
        }
        case XmlEvent::Kind::Text:
            if (normalise_line_ends(event.content, build.scratch)) build.push_text(std::string_view(build.scratch));
            else build.push_text(build.in_body(event.content));
            break;
        case XmlEvent::Kind::CData: build.push_text(build.in_body(event.content)); break;
        case XmlEvent::Kind::Reference: {
            if (event.name.front() == '#') {
                std::string piece;
                if (auto error = resolve_char_reference(event.name, piece)) return Error(std::move(*error));
                build.push_text(std::string_view(piece));
            } else if (const auto replacement = predefined_entity(event.name)) {
                build.push_entity(*replacement);
            } else {
                return Error::format("unknown entity `&{};` — only the five predefined entities and numeric "
                                     "character references are resolved",
                                     event.name);
            }
            break;
        }
        case XmlEvent::Kind::Comment:
        case XmlEvent::Kind::Declaration:
        case XmlEvent::Kind::Instruction:
        case XmlEvent::Kind::Doctype: break;
        case XmlEvent::Kind::Eof: {
            if (build.open.size() > 1) return Error::format("{} unclosed element(s)", build.open.size() - 1);
            // The root's entry starts at 0, so everything still pending becomes its children.
            build.close(0, 0);
            const XmlElement root = build.document.root();
            // Plain text without any tag gives no reader fault, so a body such as `hello` is
            // refused only here.
            bool has_element = false;
            for (std::size_t i = 0; i < root.child_count() && !has_element; ++i) {
                has_element = std::holds_alternative<XmlElement>(root.child(i).node);
            }
            if (!has_element) return Error("no elements — this is not an XML document");
            return std::move(build.document);
        }
        }
    }
}

std::string_view XmlElement::name() const { return document_->view(document_->elements_[index_].name); }

std::size_t XmlElement::child_count() const { return document_->elements_[index_].child_count; }

// `i` must be below `child_count()`; there is no check, and a larger index would reach the
// children of another element.
XmlChild XmlElement::child(std::size_t i) const {
    const XmlDocument::Span span = document_->children_[document_->elements_[index_].first_child + i];
    if (span.size == XmlDocument::element_mark) return XmlChild{XmlElement(*document_, span.offset)};
    return XmlChild{document_->view(span)};
}

std::size_t XmlElement::attribute_count() const {
    const auto& elements = document_->elements_;
    // An element's attributes end where those of the next element begin. With starts 0, 2, 2 and
    // three attributes in all, the counts are 2, 0 and 1.
    const std::size_t end = index_ + 1 < elements.size() ? elements[index_ + 1].first_attribute : document_->attributes_.size();
    return end - elements[index_].first_attribute;
}

std::pair<std::string_view, std::string_view> XmlElement::attribute(std::size_t i) const {
    const XmlDocument::Attribute& a = document_->attributes_[document_->elements_[index_].first_attribute + i];
    return {document_->view(a.name), document_->view(a.value)};
}

std::vector<std::pair<std::string_view, std::string_view>> XmlElement::attributes() const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (std::size_t i = 0; i < attribute_count(); ++i) out.push_back(attribute(i));
    return out;
}

// Takes the direct text pieces only, trims each and joins them with a space:
// `<p>one<b>two</b>three</p>` gives `one three`, and `a&amp;b`, stored as three pieces, gives `a &
// b`.
std::string XmlElement::text() const {
    std::string text;
    for (std::size_t i = 0; i < child_count(); ++i) {
        const XmlChild c = child(i);
        if (const auto* piece = std::get_if<std::string_view>(&c.node)) {
            if (!text.empty()) text.push_back(' ');
            text.append(path::trim_unicode(*piece));
        }
    }
    return text;
}

bool XmlElement::has_text() const {
    for (std::size_t i = 0; i < child_count(); ++i) {
        if (std::holds_alternative<std::string_view>(child(i).node)) return true;
    }
    return false;
}

void collect_text(const XmlElement& element, std::string& into, std::size_t depth) {
    // Bounds the recursion; text nested deeper than this below the starting element is left out
    // without a message.
    if (depth > 256) return;
    for (std::size_t i = 0; i < element.child_count(); ++i) {
        const XmlChild child = element.child(i);
        if (const auto* text = std::get_if<std::string_view>(&child.node)) {
            // Pieces are joined untrimmed and with nothing between them, so `a&amp;b` comes back
            // as `a&b`, unlike in `XmlElement::text`. Only `string_value` trims, once, at the
            // outer ends.
            into += *text;
        } else {
            collect_text(std::get<XmlElement>(child.node), into, depth + 1);
        }
    }
}

std::string string_value(const XmlElement& element) {
    std::string all;
    collect_text(element, all, 0);
    return std::string(path::trim_unicode(std::string_view(all)));
}

}  // namespace morvane::engine::xml
