#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine {

// Replaces each exact {{name}} of `variables` (in key order, each pass on the previous
// result), then expands dynamic values. Never fails.
std::string substitute(std::string_view text, const schema::TextMap& variables);

// Names of {{ name }} placeholders (inner white space allowed) that are not keys of
// `variables`, in order of first appearance, without repeats.
std::vector<std::string> unresolved_placeholders(std::string_view text, const schema::TextMap& variables);

// As `substitute`, but in strict mode a placeholder naming no variable fails the text.
// `location` produces the location text and is called only when the error is built.
template <class Location>
EngineResult<std::string> substitute_checked(std::string_view text, const schema::TextMap& variables,
                                             bool strict, Location&& location) {
    if (strict) {
        std::vector<std::string> unresolved = unresolved_placeholders(text, variables);
        if (!unresolved.empty()) {
            return EngineError(EngineError::UnresolvedVariable{std::move(unresolved.front()),
                                                               std::string(location())});
        }
    }
    return substitute(text, variables);
}

}  // namespace morvane::engine
