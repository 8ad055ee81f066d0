#pragma once

#include <string_view>

#include <yaml.h>

#include "morvane/schema/detail/yaml_raw.hpp"

// libyaml's parser and events, released on every road out, for the readers that walk events.
namespace morvane::schema::detail {

inline constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
inline constexpr std::string_view more_than_one_document =
    "deserializing from YAML containing more than one document is not supported";

// A parser over `text`, a leading byte order mark skipped: some editors begin UTF-8 files with
// one, and it is no part of the document.
struct Parser {
    yaml_parser_t parser;
    explicit Parser(std::string_view text) {
        if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    }
    ~Parser() { yaml_parser_delete(&parser); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

struct Event {
    yaml_event_t event{};
    ~Event() { yaml_event_delete(&event); }
};

inline Mark mark_of(const yaml_mark_t& m) {
    return {static_cast<std::uint32_t>(m.line), static_cast<std::uint32_t>(m.column)};
}

inline ScalarStyle style_of(yaml_scalar_style_t s) {
    switch (s) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
        case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
        default: return ScalarStyle::Plain;
    }
}

}  // namespace morvane::schema::detail
