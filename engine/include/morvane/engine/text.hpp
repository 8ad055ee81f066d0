#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::engine {

// 0-9 only, whatever the locale.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only A-Z and a-z; every other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view bytes);
// Appends the code point `c` (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, std::uint32_t c);
// The bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The longest beginning of UTF-8 text of at most `bytes` bytes that splits no character.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes);

// Decodes UTF-8 text that arrives in pieces, each invalid sequence replaced by U+FFFD. A
// character whose bytes fall into two pieces comes out whole with the later piece.
class Utf8Pieces {
public:
    std::string decode(std::string_view piece);
    // What an unfinished character at the very end left behind.
    std::string finish();

private:
    std::string held_;
};

// Each "%" and two hex digits become that byte; any other "%" stays as it is. The result may
// be invalid UTF-8: callers decide what to do with it.
std::string percent_decode_bytes(std::string_view text);

// Without the ASCII white space at either end.
std::string_view trim(std::string_view text);

// A form value's encoding: ASCII letters and digits and the characters of `kept` stay, a space
// is "+", every other byte %XX.
std::string form_escape(std::string_view text, std::string_view kept);

// ASCII letters in lower case; every other byte as it is.
std::string ascii_lowercase(std::string_view text);

// Replaces each occurrence left to right; a replacement is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// The first `characters` characters of a reply body on one line, trimmed, as error messages
// quote it: "got: ..." or "the response body was empty".
std::string reply_snippet(std::string_view body, std::size_t characters);

}  // namespace morvane::engine
