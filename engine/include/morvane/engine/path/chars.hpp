#pragma once

#include <string>
#include <string_view>

namespace morvane::engine::path {

// Paths and bodies are measured in Unicode scalar values, so positions and lengths do not
// depend on how many bytes a character takes. Invalid UTF-8 decodes as U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view chars);

bool is_unicode_space(char32_t c);
std::u32string_view trim_unicode(std::u32string_view text);
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);

}  // namespace morvane::engine::path
