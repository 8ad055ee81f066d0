#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvane::engine::auth::aws {

// A URL as a browser would serialise it: scheme and host lower-cased, the scheme's default
// port dropped, dot segments resolved, characters outside the allowed sets percent-encoded.
struct NormalisedUrl {
    std::string text;
    std::string host;  // as serialised; empty when the URL has none
    std::optional<std::string> port;  // only a port other than the scheme's default
    std::string path;
    std::optional<std::string> query;  // without "?"
    std::size_t base_end = 0;  // where the query or fragment starts in `text`
};

// The URL, or the parser's reason for refusing it.
std::variant<NormalisedUrl, std::string> normalise_url(std::string_view text);

// Folds only A-Z.
std::string ascii_lower(std::string_view text);

// Splits application/x-www-form-urlencoded text into decoded name/value pairs.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace morvane::engine::auth::aws
