#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::engine {

// Shorter values are hidden only as whole words, and only where the text spells their characters
// (as written, or through escapes of characters): in base64, hex or UTF-16 such a short run cannot
// be told from chance, nor inside a longer word from an ordinary one.
inline constexpr std::size_t encoded_min_value = 6;

// The text fit to show a party other than the one that sent `sent` (keys, tokens, client secrets,
// passwords, cookies, every value filled from a secret): each run of the text whose decoding holds
// one of the values is replaced by "•••". The text is decoded, not the values encoded: percent and
// form encoding (and "%uXXXX"), base64 and base64url with or without padding and line breaks, hex
// with or without separators, HTML named and numeric references, JSON and JavaScript escapes, CSS
// escapes, quoted-printable, and UTF-16 in either byte order beneath any of them, nested up to
// `redactor_depth` decodings deep, compared after NFKC normalisation. Work is bounded by a
// multiple of the text's size for each level of nesting.
std::string without_sent_values(std::string_view text, const std::vector<std::string>& sent);

inline constexpr std::size_t redactor_depth = 3;

}  // namespace morvane::engine
