/*
 * Cuts XML text into markup events, one per call, and finishes the parts that the events leave
 * raw. `next` picks a reading method by the first byte or two at `pos_`, and on success that
 * method moves `pos_` past the markup. Names and contents are views into the caller's text, which
 * must therefore outlive the reader and its events. Attribute lists come out uncut:
 * `read_attributes` splits them, and `normalise_attribute` then resolves the references inside one
 * value. These two and `resolve_char_reference` return a message on a fault and nothing on
 * success.
 */
#include "reader.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "morvane/engine/path/chars.hpp"

namespace morvane::engine::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_name_start(char c) {
    // Plain `char` may be signed, so a byte from 0x80 up could be negative and miss the comparison
    // without this cast. Such bytes all count as name characters: `é`, the bytes 0xC3 0xA9, passes
    // without being decoded.
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

std::size_t skip_space(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    return pos;
}

// Surrogates, 0xFFFE, 0xFFFF and the control characters below 0x20 other than tab, newline and
// carriage return are refused, so `&#0;` and `&#xD800;` are invalid even though they parse as
// numbers.
bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

XmlReader::XmlReader(std::string_view text) : text_(text) {
    // A UTF-8 byte order mark would otherwise come out as a text event before the first tag.
    // Offsets still count from the start of the text, these three bytes included.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

// Returns false so that callers can write `return fail(...)`. `pos_` stays where it is, so the
// reported offset is the start of the markup unless the caller moved it first.
bool XmlReader::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

// Returns `from` itself when no name starts there, also at the end of the text; callers compare
// the two to notice a missing name.
std::size_t XmlReader::name_end(std::size_t from) const {
    if (from >= text_.size() || !is_name_start(text_[from])) return from;
    ++from;
    while (from < text_.size() && is_name_char(text_[from])) ++from;
    return from;
}

bool XmlReader::next(XmlEvent& event) {
    // Not every kind fills both views, so without this reset a comment would still carry the name
    // of an earlier tag.
    event = XmlEvent{};
    // The end is a success and repeats on each further call. Elements still open are not reported
    // here; `parse_xml` checks for them with its own stack.
    if (pos_ >= text_.size()) {
        event.kind = XmlEvent::Kind::Eof;
        return true;
    }
    const char c = text_[pos_];
    if (c == '&') return read_reference(event);
    if (c != '<') {
        // Text stops before a reference as well as before a tag, so `a&amp;b` gives three events:
        // `a`, the reference `amp`, and `b`. The first byte is neither `<` nor `&`, so the content
        // is never empty and the reader moves on.
        const std::size_t end = text_.find_first_of("<&", pos_);
        event.kind = XmlEvent::Kind::Text;
        event.content = text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
        pos_ += event.content.size();
        return true;
    }
    if (pos_ + 1 >= text_.size()) return fail("a `<` at the end of the text");
    switch (text_[pos_ + 1]) {
    case '/': return read_end_tag(event);
    case '!': return read_bang(event);
    case '?': return read_instruction(event);
    default: return read_tag(event);
    }
}

bool XmlReader::read_reference(XmlEvent& event) {
    std::size_t end = pos_ + 1;
    if (end < text_.size() && text_[end] == '#') {
        ++end;
        while (end < text_.size() && std::isalnum(static_cast<unsigned char>(text_[end]))) ++end;
    } else {
        end = name_end(end);
    }
    if (end == pos_ + 1 || end >= text_.size() || text_[end] != ';') {
        return fail("a bare `&` — write `&amp;` for an ampersand");
    }
    event.kind = XmlEvent::Kind::Reference;
    // The name keeps its `#`, as in `#65` for `&#65;`, which is how callers tell a numeric
    // reference from a named one.
    event.name = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    return true;
}

bool XmlReader::read_tag(XmlEvent& event) {
    const std::size_t name_start = pos_ + 1;
    const std::size_t end_of_name = name_end(name_start);
    if (end_of_name == name_start) return fail("malformed markup after `<`");
    event.name = text_.substr(name_start, end_of_name - name_start);
    // The attribute list runs to the first `>` outside quotes.
    std::size_t at = end_of_name;
    // Holds the quote character that opened the current value, or 0 outside one. In `a="it's > 1"`
    // neither the apostrophe nor the `>` has any effect.
    char quote = 0;
    while (at < text_.size()) {
        const char c = text_[at];
        if (quote) {
            if (c == quote) quote = 0;
            else if (c == '<') {
                // Moves to the stray `<`, so that the reported offset points at the fault and not
                // at the start of the tag.
                pos_ = at;
                return fail("a `<` inside an attribute value");
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>' || c == '<') {
            break;
        }
        ++at;
    }
    if (at >= text_.size() || text_[at] == '<') {
        pos_ = at;
        return fail(fmt::format("the tag `<{}` is not closed with `>`", event.name));
    }
    // In `<a b="1"/>` the byte before `>` is the slash, which is then cut from the content so that
    // `read_attributes` never sees it. In `<a b="x/">` that byte is the quote, so the tag is an
    // ordinary start tag.
    const bool empty = at > end_of_name && text_[at - 1] == '/';
    event.content = text_.substr(end_of_name, at - end_of_name - (empty ? 1 : 0));
    // A name ends at the first byte that cannot belong to it: `<a$b>` gives the name `a` and the
    // rest `$b`, which must not pass for an attribute list.
    if (!event.content.empty() && !is_space(event.content.front())) {
        pos_ = end_of_name;
        return fail(fmt::format("malformed tag `<{}`", event.name));
    }
    event.kind = empty ? XmlEvent::Kind::Empty : XmlEvent::Kind::Start;
    // An empty element has no closing tag, so putting it on the stack would make the next closing
    // tag mismatch.
    if (!empty) open_.push_back(event.name);
    pos_ = at + 1;
    return true;
}

bool XmlReader::read_end_tag(XmlEvent& event) {
    const std::size_t name_start = pos_ + 2;
    const std::size_t end_of_name = name_end(name_start);
    if (end_of_name == name_start) return fail("malformed closing tag");
    const std::size_t close = skip_space(text_, end_of_name);
    if (close >= text_.size() || text_[close] != '>') return fail("malformed closing tag");
    event.kind = XmlEvent::Kind::End;
    event.name = text_.substr(name_start, end_of_name - name_start);
    // A closing tag with nothing open is passed on as an ordinary event; `parse_xml` refuses it.
    // Otherwise the whole qualified name has to match, so `</x:a>` does not close `<a>`.
    if (!open_.empty()) {
        if (open_.back() != event.name) {
            return fail(fmt::format("closing tag `</{}>` does not match the open `<{}>`", event.name, open_.back()));
        }
        open_.pop_back();
    }
    pos_ = close + 1;
    return true;
}

bool XmlReader::read_bang(XmlEvent& event) {
    const std::string_view rest = text_.substr(pos_);
    const auto block = [&](std::string_view open, std::string_view close, XmlEvent::Kind kind, std::string_view what) {
        // The search starts behind the opening mark, so in `<!-->` the dashes are not counted
        // twice and the comment is unterminated.
        const std::size_t end = text_.find(close, pos_ + open.size());
        if (end == std::string_view::npos) return fail(fmt::format("an unterminated {}", what));
        event.kind = kind;
        event.content = text_.substr(pos_ + open.size(), end - pos_ - open.size());
        pos_ = end + close.size();
        return true;
    };
    if (rest.starts_with("<!--")) return block("<!--", "-->", XmlEvent::Kind::Comment, "comment");
    if (rest.starts_with("<![CDATA[")) return block("<![CDATA[", "]]>", XmlEvent::Kind::CData, "CDATA section");
    if (rest.starts_with("<!DOCTYPE")) {
        // The internal subset in brackets may itself hold `>`; quoted texts are skipped whole.
        std::size_t at = pos_ + 9;
        int brackets = 0;
        char quote = 0;
        for (; at < text_.size(); ++at) {
            const char c = text_[at];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                --brackets;
            } else if (c == '>' && brackets <= 0) {
                break;
            }
        }
        if (at >= text_.size()) return fail("an unterminated DOCTYPE");
        // Name and content stay empty and the declarations inside are not read, so an entity
        // defined there is still unknown to `predefined_entity`.
        event.kind = XmlEvent::Kind::Doctype;
        pos_ = at + 1;
        return true;
    }
    return fail("malformed markup after `<!`");
}

bool XmlReader::read_instruction(XmlEvent& event) {
    const std::size_t end = text_.find("?>", pos_ + 2);
    if (end == std::string_view::npos) return fail("an unterminated processing instruction");
    // A name cannot contain `?`, so it ends at or before `end` and the length computed below
    // cannot wrap.
    const std::size_t target_end = name_end(pos_ + 2);
    if (target_end == pos_ + 2) return fail("a processing instruction without a target");
    event.name = text_.substr(pos_ + 2, target_end - pos_ - 2);
    event.kind = event.name == "xml" ? XmlEvent::Kind::Declaration : XmlEvent::Kind::Instruction;
    event.content = text_.substr(target_end, end - target_end);
    pos_ = end + 2;
    return true;
}

std::optional<std::string> read_attributes(std::string_view raw, std::vector<RawAttribute>& out) {
    out.clear();
    std::size_t pos = skip_space(raw, 0);
    while (pos < raw.size()) {
        const std::size_t start = pos;
        if (!is_name_start(raw[pos])) return fmt::format("malformed attribute at `{}`", raw.substr(pos, 20));
        while (pos < raw.size() && is_name_char(raw[pos])) ++pos;
        const std::string_view name = raw.substr(start, pos - start);
        pos = skip_space(raw, pos);
        if (pos >= raw.size() || raw[pos] != '=') return fmt::format("the attribute `{}` has no value", name);
        pos = skip_space(raw, pos + 1);
        if (pos >= raw.size() || (raw[pos] != '"' && raw[pos] != '\'')) {
            return fmt::format("the value of the attribute `{}` is not quoted", name);
        }
        const char quote = raw[pos];
        const std::size_t end = raw.find(quote, pos + 1);
        if (end == std::string_view::npos) return fmt::format("the value of the attribute `{}` is not closed", name);
        // Qualified names are compared, so `a:x` and `b:x` may stand side by side. On a fault,
        // `out` keeps the attributes read before it.
        for (const RawAttribute& earlier : out) {
            if (earlier.name == name) return fmt::format("the attribute `{}` appears twice", name);
        }
        out.push_back({name, raw.substr(pos + 1, end - pos - 1)});
        pos = end + 1;
        if (pos < raw.size() && !is_space(raw[pos])) return fmt::format("attributes need space between them after `{}`", name);
        pos = skip_space(raw, pos);
    }
    return std::nullopt;
}

std::string_view local_name(std::string_view qualified) {
    const std::size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// `reference` must begin with `#`. `#x41` takes the digits `41` in base 16 and `#65` takes `65` in
// base 10; both append `A`. Only a lower-case `x` marks hexadecimal.
std::optional<std::string> resolve_char_reference(std::string_view reference, std::string& out) {
    const bool hex = reference.size() > 1 && reference[1] == 'x';
    const std::string_view digits = reference.substr(hex ? 2 : 1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    // Covers a number too large for 32 bits, through `ec`, and trailing characters as in `#12z`,
    // where parsing stops before the end.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !is_xml_char(value)) {
        return fmt::format("invalid character reference `&{};`", reference);
    }
    out += path::encode_utf8(std::u32string(1, static_cast<char32_t>(value)));
    return std::nullopt;
}

std::optional<char> predefined_entity(std::string_view name) {
    if (name == "lt") return '<';
    if (name == "gt") return '>';
    if (name == "amp") return '&';
    if (name == "quot") return '"';
    if (name == "apos") return '\'';
    return std::nullopt;
}

std::optional<std::string> normalise_attribute(std::string_view raw, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\r') {
            // A carriage return and newline pair is one line end, so `a\r\nb` becomes `a b` with a
            // single space.
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            out.push_back(' ');
        } else if (c == '\n' || c == '\t') {
            out.push_back(' ');
        } else if (c == '&') {
            const std::size_t end = raw.find(';', i + 1);
            if (end == std::string_view::npos || end == i + 1) return std::string("a bare `&` in an attribute value");
            const std::string_view reference = raw.substr(i + 1, end - i - 1);
            if (reference.front() == '#') {
                // The character is appended as it is: `&#10;` stays a newline, while a literal
                // newline in the value became a space.
                if (auto error = resolve_char_reference(reference, out)) return error;
            } else if (const auto replacement = predefined_entity(reference)) {
                out.push_back(*replacement);
            } else {
                return fmt::format("unknown entity `&{};` in an attribute value", reference);
            }
            // Moves to the `;`, which the loop then steps over. The replacement is not scanned
            // again, so `&amp;lt;` yields `&lt;` and not `<`.
            i = end;
        } else {
            out.push_back(c);
        }
    }
    return std::nullopt;
}

}  // namespace morvane::engine::xml
