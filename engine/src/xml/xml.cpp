#include "morvane/engine/xml/xml.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "morvane/engine/path/chars.hpp"
#include "reader.hpp"

namespace morvane::engine::xml {

namespace {

using schema::Error;

std::string normalise_line_ends(std::string_view text) {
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

void push_text(XmlElement& top, std::string piece) {
    const std::string_view trimmed = path::trim_unicode(std::string_view(piece));
    if (trimmed.empty()) return;
    if (!top.text.empty()) top.text.push_back(' ');
    top.text.append(trimmed);
    top.children.push_back(XmlChild{std::move(piece)});
}

std::variant<XmlElement, std::string> element_from(const XmlEvent& tag) {
    XmlElement element;
    element.name = std::string(local_name(tag.name));
    std::vector<RawAttribute> raw;
    if (auto error = read_attributes(tag.content, raw)) return std::move(*error);
    element.attributes.reserve(raw.size());
    std::string value;
    for (const RawAttribute& attribute : raw) {
        if (attribute.name == "xmlns" || attribute.name.starts_with("xmlns:")) continue;
        if (auto error = normalise_attribute(attribute.value, value)) return std::move(*error);
        element.attributes.emplace_back(std::string(local_name(attribute.name)), value);
    }
    return element;
}

}  // namespace

schema::Result<XmlElement> parse_xml(std::string_view body) {
    XmlReader reader(body);
    std::vector<XmlElement> open;
    open.emplace_back();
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
            auto element = element_from(event);
            if (auto* error = std::get_if<std::string>(&element)) return Error(std::move(*error));
            if (event.kind == XmlEvent::Kind::Empty) {
                open.back().children.push_back(XmlChild{std::move(std::get<XmlElement>(element))});
            } else {
                if (open.size() > max_nesting) {
                    return Error::format("elements nest deeper than {} levels at byte {}", max_nesting, event_start);
                }
                open.push_back(std::move(std::get<XmlElement>(element)));
            }
            break;
        }
        case XmlEvent::Kind::End: {
            if (open.size() < 2) return Error("a closing tag with nothing open");
            XmlElement finished = std::move(open.back());
            open.pop_back();
            open.back().children.push_back(XmlChild{std::move(finished)});
            break;
        }
        case XmlEvent::Kind::Text: push_text(open.back(), normalise_line_ends(event.content)); break;
        case XmlEvent::Kind::CData: push_text(open.back(), std::string(event.content)); break;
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
            push_text(open.back(), std::move(piece));
            break;
        }
        case XmlEvent::Kind::Comment:
        case XmlEvent::Kind::Declaration:
        case XmlEvent::Kind::Instruction:
        case XmlEvent::Kind::Doctype: break;
        case XmlEvent::Kind::Eof: {
            if (open.size() > 1) return Error::format("{} unclosed element(s)", open.size() - 1);
            XmlElement& document = open.front();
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
