#pragma once

// The JSON value types and their reader and writer, compiled once in the schema library instead
// of in every unit that parses or dumps: every target's precompiled header carries these
// declarations, and a unit without them compiles its own copies as before.

#include <string>

#include <nlohmann/json.hpp>

// PREFIX is extern for the declarations and empty for the definitions. BASIC is the value type
// spelled as a template, which an explicit instantiation cannot name by its alias.
#define MORVANE_JSON_VALUE_INSTANCES(PREFIX, BASIC) PREFIX template class BASIC;

// The reader is instantiated for the two inputs callers pass: a string's iterators and a
// character range.
#define MORVANE_JSON_READER_INSTANCES(PREFIX, VALUE)                                                \
    PREFIX template class nlohmann::detail::serializer<VALUE>;                                      \
    PREFIX template class nlohmann::detail::json_sax_dom_parser<VALUE>;                             \
    PREFIX template class nlohmann::detail::json_sax_dom_callback_parser<VALUE>;                    \
    PREFIX template class nlohmann::detail::lexer<VALUE, nlohmann::detail::iterator_input_adapter<const char*>>; \
    PREFIX template class nlohmann::detail::parser<VALUE, nlohmann::detail::iterator_input_adapter<const char*>>; \
    PREFIX template class nlohmann::detail::lexer<                                                  \
        VALUE, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;              \
    PREFIX template class nlohmann::detail::parser<                                                 \
        VALUE, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

MORVANE_JSON_VALUE_INSTANCES(extern, nlohmann::basic_json<>)
MORVANE_JSON_VALUE_INSTANCES(extern, nlohmann::basic_json<nlohmann::ordered_map>)
MORVANE_JSON_READER_INSTANCES(extern, nlohmann::json)
MORVANE_JSON_READER_INSTANCES(extern, nlohmann::ordered_json)
