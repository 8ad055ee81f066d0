#include "morvane/engine/xml/xml.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "morvane/engine/path/chars.hpp"
#include "reader.hpp"

namespace morvane::engine::xml {

namespace {

using schema::Error;

std::string normalise_line_ends(std::string_view text) {
    if (text.find('\r') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// An element being read: its children wait on the shared stack from `first` on, so that each
// element gets one exactly sized allocation when it closes rather than a growing vector.
struct OpenElement {
    XmlElement element;
    std::size_t first = 0;
};

void push_text(OpenElement& top, std::vector<XmlChild>& pending, std::string piece) {
    const std::string_view trimmed = path::trim_unicode(std::string_view(piece));
    if (trimmed.empty()) return;
    std::string& text = top.element.text;
    if (!text.empty()) text.push_back(' ');
    text.append(trimmed);
    pending.emplace_back().node.emplace<std::string>(std::move(piece));
}

void close_element(OpenElement& top, std::vector<XmlChild>& pending) {
    auto& children = top.element.children;
    children.reserve(pending.size() - top.first);
    children.insert(children.end(), std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(top.first)),
                    std::make_move_iterator(pending.end()));
    pending.resize(top.first);
}

// Fills a fresh element from a tag in place; `raw` is scratch space kept across tags.
std::optional<std::string> read_element(const XmlEvent& tag, std::vector<RawAttribute>& raw, XmlElement& element) {
    element.name = local_name(tag.name);
    if (auto error = read_attributes(tag.content, raw)) return error;
    element.attributes.reserve(raw.size());
    std::string value;
    for (const RawAttribute& attribute : raw) {
        if (attribute.name == "xmlns" || attribute.name.starts_with("xmlns:")) continue;
        if (auto error = normalise_attribute(attribute.value, value)) return error;
        element.attributes.emplace_back(std::string(local_name(attribute.name)), value);
    }
    return std::nullopt;
}

}  // namespace

schema::Result<XmlElement> parse_xml(std::string_view body) {
    XmlReader reader(body);
    std::vector<OpenElement> open;
    open.emplace_back();
    std::vector<XmlChild> pending;
    std::vector<RawAttribute> raw;
    XmlEvent event;
    const auto at_byte = [&](std::string_view message) {
        return Error::format("{} at byte {}", message, reader.offset());
    };
    while (true) {
        const std::size_t event_start = reader.offset();
        if (!reader.next(event)) return at_byte(reader.error());
        switch (event.kind) {
        case XmlEvent::Kind::Start:
        case XmlEvent::Kind::Empty: {
            const bool empty = event.kind == XmlEvent::Kind::Empty;
            XmlElement& element = empty ? std::get<XmlElement>(pending.emplace_back().node)
                                        : open.emplace_back(OpenElement{{}, pending.size()}).element;
            if (auto error = read_element(event, raw, element)) return Error(std::move(*error));
            if (!empty && open.size() > max_nesting + 1) {
                return Error::format("elements nest deeper than {} levels at byte {}", max_nesting, event_start);
            }
            break;
        }
        case XmlEvent::Kind::End: {
            if (open.size() < 2) return Error("a closing tag with nothing open");
            close_element(open.back(), pending);
            pending.emplace_back().node = std::move(open.back().element);
            open.pop_back();
            break;
        }
        case XmlEvent::Kind::Text: push_text(open.back(), pending, normalise_line_ends(event.content)); break;
        case XmlEvent::Kind::CData: push_text(open.back(), pending, std::string(event.content)); break;
        case XmlEvent::Kind::Reference: {
            std::string piece;
            if (event.name.front() == '#') {
                if (auto error = resolve_char_reference(event.name, piece)) return Error(std::move(*error));
            } else if (const auto replacement = predefined_entity(event.name)) {
                piece.push_back(*replacement);
            } else {
                return Error::format("unknown entity `&{};` — only the five predefined entities and numeric "
                                     "character references are resolved",
                                     event.name);
            }
            push_text(open.back(), pending, std::move(piece));
            break;
        }
        case XmlEvent::Kind::Comment:
        case XmlEvent::Kind::Declaration:
        case XmlEvent::Kind::Instruction:
        case XmlEvent::Kind::Doctype: break;
        case XmlEvent::Kind::Eof: {
            if (open.size() > 1) return Error::format("{} unclosed element(s)", open.size() - 1);
            close_element(open.front(), pending);
            XmlElement& document = open.front().element;
            const bool has_element = std::any_of(document.children.begin(), document.children.end(), [](const XmlChild& c) {
                return std::holds_alternative<XmlElement>(c.node);
            });
            if (!has_element) return Error("no elements — this is not an XML document");
            return std::move(document);
        }
        }
    }
}

void collect_text(const XmlElement& element, std::string& into, std::size_t depth) {
    if (depth > 256) return;
    for (const XmlChild& child : element.children) {
        if (const auto* text = std::get_if<std::string>(&child.node)) {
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
