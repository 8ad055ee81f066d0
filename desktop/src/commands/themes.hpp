#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/args.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/result.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::desktop {
class CommandTable;
}

// A project's custom themes: one pretty-printed JSON file each in ".morvane/themes".
namespace morvane::desktop::commands::themes {

struct CustomTheme {
    std::string id;
    std::string label;
    bool dark = false;
    schema::TextMap tokens;  // CSS custom properties by name, "--" included
};

// The file stem for a theme id (the one slug rule of file names).
std::string slug(std::string_view id);

// Reads a theme from a file's value or the page's argument. Unlike the document records, a key
// it does not know is ignored, so writing the theme back drops it.
schema::Result<CustomTheme> read_theme(const schema::Json& value);

// The tokens of `theme` that may not reach the page's style sheet, by name: a name other than
// "--" then letters, digits and "-", or a value holding ";", "{", "}", "url(", "@import" or a
// backslash, any of which would let a theme file load resources or restyle more than colours.
std::vector<std::string> refused_tokens(const CustomTheme& theme);

// The themes ordered by label without regard to case; files that do not read are left out and
// a missing folder gives an empty list. A theme's refused tokens are left out of its `tokens`
// and named in its "refusedTokens".
schema::Json themes_list(const std::string& workspace_dir);
schema::Result<void> theme_write(const std::string& workspace_dir, const CustomTheme& theme);
schema::Result<void> theme_delete(const std::string& workspace_dir, const std::string& id);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::themes

namespace morvane::schema {
template <>
inline constexpr auto fields_of<desktop::commands::themes::CustomTheme> = record("CustomTheme",
    field("id", &desktop::commands::themes::CustomTheme::id),
    field("label", &desktop::commands::themes::CustomTheme::label),
    field("dark", &desktop::commands::themes::CustomTheme::dark, with_default),
    field("tokens", &desktop::commands::themes::CustomTheme::tokens, with_default));
}  // namespace morvane::schema

namespace morvane::desktop {
// The theme argument is read by the theme's own lenient reader, not the strict record one.
template <>
struct ArgReader<commands::themes::CustomTheme> {
    static Result<commands::themes::CustomTheme> read(const Json& value) { return commands::themes::read_theme(value); }
};
}  // namespace morvane::desktop
