#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::engine::xml {

// One markup event of the pull reader. Views point into the text being read.
struct XmlEvent {
    enum class Kind { Start, End, Empty, Text, CData, Comment, Declaration, Instruction, Doctype, Reference, Eof };
    Kind kind = Kind::Eof;
    std::string_view name;     // tag name, or the reference between `&` and `;`
    std::string_view content;  // text, CDATA content, or the raw attribute list of a tag
};

struct RawAttribute {
    std::string_view name;
    std::string_view value;  // between the quotes, not yet normalised
};

// A small XML pull reader: tokenises front to back without a token list, checks that end
// tags match, and reports every fault with its own message and the byte offset it reached.
class XmlReader {
public:
    explicit XmlReader(std::string_view text);

    // False with `error()` set when the markup is malformed.
    bool next(XmlEvent& event);

    const std::string& error() const { return error_; }
    std::size_t offset() const { return pos_; }

private:
    bool fail(std::string message);
    bool read_tag(XmlEvent& event);
    bool read_end_tag(XmlEvent& event);
    bool read_bang(XmlEvent& event);
    bool read_instruction(XmlEvent& event);
    bool read_reference(XmlEvent& event);
    std::size_t name_end(std::size_t from) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;
    std::string error_;
};

// The attributes of a tag's raw attribute list, or a message for a duplicate or malformed one.
std::optional<std::string> read_attributes(std::string_view raw, std::vector<RawAttribute>& out);

// The part after the first `:`, which may be empty.
std::string_view local_name(std::string_view qualified);

// The character of `&#...;` (the reference without `&` and `;`) as UTF-8, or a message.
std::optional<std::string> resolve_char_reference(std::string_view reference, std::string& out);

// The replacement of one of the five predefined entities, or nothing.
std::optional<char> predefined_entity(std::string_view name);

// XML 1.0 attribute-value normalisation, or a message for an unknown or bad reference.
std::optional<std::string> normalise_attribute(std::string_view raw, std::string& out);

}  // namespace morvane::engine::xml
