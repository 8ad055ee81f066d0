/*
 * Fills {{name}} placeholders in text from a variable map, passes the result on to
 * dynamic::expand_inline, and separately lists the placeholder names the map has no value for.
 */
#include <morvane/engine/substitute.hpp>

#include <algorithm>

#include <re2/re2.h>

#include <morvane/engine/dynamic.hpp>
#include <morvane/engine/text.hpp>

namespace morvane::engine {

namespace {

const re2::RE2& placeholder_pattern() {
    static const re2::RE2 pattern(R"(\{\{\s*([A-Za-z_][A-Za-z0-9_.\-]*)\s*\}\})");
    return pattern;
}

}  // namespace

std::string substitute(std::string_view text, const schema::TextMap& variables) {
    std::string out(text);
    if (out.find("{{") != std::string::npos) {
        for (const auto& [name, value] : variables) {
            replace_all(out, "{{" + name + "}}", value);
        }
    }
    // Runs after the variables, so it also sees the text their values brought in.
    return dynamic::expand_inline(out);
}

std::vector<std::string> unresolved_placeholders(std::string_view text, const schema::TextMap& variables) {
    std::vector<std::string> names;
    re2::StringPiece rest(text.data(), text.size());
    std::string name;
    while (re2::RE2::FindAndConsume(&rest, placeholder_pattern(), &name)) {
        if (variables.contains(name)) continue;
        // A repeated name is listed once, where it first appeared.
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
    }
    return names;
}

}  // namespace morvane::engine
