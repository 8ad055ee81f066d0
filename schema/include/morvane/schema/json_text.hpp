#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

// The one reader of JSON text that comes from outside the process: replies, messages, tokens,
// files. nlohmann's parse keeps no bound, and its copy and dump recurse, so a deep enough text
// overflows the stack; this one refuses a text nested deeper than the record readers allow.
namespace morvane::schema {

// Arrays and objects nested deeper than this refuse the text, as they refuse a document.
inline constexpr unsigned max_json_nesting = 128;
// The words of that refusal, as the record readers give them.
inline constexpr std::string_view json_too_deep = "recursion limit exceeded";

// The whole text as one JSON value. The error names `source` ("token reply: ...") and gives
// the reader's own words: "recursion limit exceeded", or the syntax fault and its position.
// An empty `source` leaves the words alone, for callers whose own message names the source.
Result<Json> parse_json_text(std::string_view text, std::string_view source);

// The same, showing `top_key` each key of an outermost object as it is read, repeats included:
// the value keeps only the last of repeated keys, and some readers refuse them instead.
Result<Json> parse_json_text(std::string_view text, std::string_view source,
                             const std::function<void(const std::string&)>& top_key);

// The same with another nesting bound, for files whose own reader bounds their depth more
// tightly by what they hold (an import's folder tree).
Result<Json> parse_json_text(std::string_view text, std::string_view source, unsigned max_nesting);

// The same for callers that only need to know whether the text is JSON: a discarded value
// (`is_discarded()`) where `parse_json_text` fails.
Json parse_json_or_discarded(std::string_view text);

}  // namespace morvane::schema
