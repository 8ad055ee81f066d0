/*
 * Lists, saves and deletes a project's custom themes, each kept as a JSON file under
 * `.morvane/themes` and named by the slug of its id. Token names and values go through an
 * allow-list in both directions: saving refuses the whole theme if one token fails, while listing
 * drops the failing tokens and reports their names. Every path is checked to lie inside the
 * project before a theme file is read, written or removed. `register_commands` exposes the three
 * operations to the page.
 */
#include "commands/themes.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/documents.hpp"
#include "commands/workspace_files.hpp"
#include "lib/command_table.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/document_save.hpp"
#include "morvane/schema/json_text.hpp"
#include "morvane/schema/slug.hpp"

namespace morvane::desktop::commands::themes {

namespace fs = std::filesystem;

namespace {

fs::path theme_dir(const std::string& workspace_dir) { return fs::path(workspace_dir) / ".morvane" / "themes"; }

bool is_theme_key(std::string_view key) {
    return key == "id" || key == "label" || key == "dark" || key == "tokens";
}

// One theme from a file's text: a JSON value with nothing but white space after it, in which
// none of the theme's own keys is given twice.
schema::Result<CustomTheme> parse_theme(const std::string& text) {
    std::set<std::string> seen;
    std::optional<std::string> twice;
    // Records only the first repeated key. For id, label, id the second `id` fails to insert and
    // is named in the error. The callback cannot stop the parse, so a syntax error is reported
    // ahead of a duplicate.
    auto note_key = [&](const std::string& key) {
        if (is_theme_key(key) && !seen.insert(key).second && !twice) twice = key;
    };
    auto value = schema::parse_json_text(text, "", note_key);
    if (!value) return std::move(value).error();
    if (twice) return schema::Error::format("duplicate field `{}`", *twice);
    return read_theme(*value);
}

// The functions a token may call: colours, custom properties and arithmetic, none of which loads
// anything. The page's theme store holds the same list.
constexpr std::string_view token_functions[] = {
    "rgb",  "rgba", "hsl",   "hsla",  "hwb",  "lab",  "lch",  "oklab", "oklch", "color", "color-mix", "light-dark",
    "var",  "calc", "min",   "max",   "clamp", "round", "mod", "rem",   "abs",   "sign",  "sin",       "cos",
    "tan",  "asin", "acos",  "atan",  "atan2", "pow",  "sqrt", "hypot", "log",   "exp",   "cubic-bezier", "steps",
    "linear"};

// Spelled out as ASCII ranges so that the result does not depend on the locale.
bool token_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

// A value made only of forms that load nothing: colours, lengths, numbers, keywords, font names
// and the functions above, its quotes and brackets closed and no comment. An allow-list, since a
// value reaches the network in more ways than `url(` (`image-set("…" 1x)`, `image()`, `src()`).
bool accepted_value(std::string_view value) {
    // Bytes from 0x80 up let UTF-8 font names through, and the cast is needed because `char` may
    // be signed. Semicolons, braces, colons, line breaks and backslashes are left out, so a value
    // cannot end its declaration or escape a character.
    const auto value_char = [](char c) {
        return token_name_char(c) || static_cast<unsigned char>(c) >= 0x80 ||
               std::string_view("\t #%.,/+*_\"'()").find(c) != std::string_view::npos;
    };
    if (!std::all_of(value.begin(), value.end(), value_char)) return false;
    // Collects the text outside quotes, so brackets inside a font name do not upset the count
    // below. With no backslash possible, the next quote of the same kind always closes the string,
    // and the other kind inside it is plain text.
    std::string unquoted;
    for (std::size_t at = 0; at < value.size(); ++at) {
        const char c = value[at];
        if (c != '"' && c != '\'') {
            unquoted += c;
            continue;
        }
        const std::size_t close = value.find(c, at + 1);
        if (close == std::string_view::npos) return false;  // open, it would swallow what follows
        at = close;
    }
    if (unquoted.find("/*") != std::string::npos) return false;
    // Checking for a negative depth at each step refuses `)(`, whose total is zero. `calc((1px +
    // 2px)` ends at 1 and is refused after the loop.
    int depth = 0;
    for (char c : unquoted) {
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (depth < 0) return false;
    }
    if (depth != 0) return false;
    // Looks at each opening bracket and walks back over the name before it. In `calc(1px * (2 +
    // 3))` the first bracket gives `calc`, which is listed, and the second follows a space and is
    // skipped. The underscore counts as part of a name so that `_rgb(` is not taken for `rgb(`.
    // Quoted text is searched too.
    for (std::size_t open = value.find('('); open != std::string_view::npos; open = value.find('(', open + 1)) {
        std::size_t start = open;
        while (start > 0 && (token_name_char(value[start - 1]) || value[start - 1] == '_')) --start;
        if (start == open) continue;  // a bracket of arithmetic, not a call
        // Lower case because CSS function names ignore case, so `RGB(` matches `rgb`.
        const std::string called = lower_case(std::string(value.substr(start, open - start)));
        if (std::find(std::begin(token_functions), std::end(token_functions), called) == std::end(token_functions)) {
            return false;
        }
    }
    return true;
}

bool accepted_token(std::string_view name, std::string_view value) {
    // The size test refuses a bare `--`; the shortest accepted name has one character after it, as
    // in `--a`.
    const bool named = name.size() > 2 && name.starts_with("--") && std::all_of(name.begin() + 2, name.end(), token_name_char);
    return named && accepted_value(value);
}

std::string refusal_text(const std::vector<std::string>& names) {
    return fmt::format("tokens refused: {}; a token is named \"--\" then letters, digits or \"-\", and its value is "
                       "made of colours, lengths, numbers, font names and functions that load nothing, such as "
                       "rgb(), hsl(), var() and calc()",
                       fmt::join(names, ", "));
}

}  // namespace

// Gives names only, in the order `tokens` iterates; an empty result means the theme can be saved
// as it stands.
std::vector<std::string> refused_tokens(const CustomTheme& theme) {
    std::vector<std::string> names;
    for (const auto& [name, value] : theme.tokens)
        if (!accepted_token(name, value)) names.push_back(name);
    return names;
}

std::string slug(std::string_view id) { return schema::slug(id); }

// Copies the four theme keys into a fresh object, so extra keys in a file do not reach the record
// reader. A value that is not an object goes to `read_json` unchanged.
schema::Result<CustomTheme> read_theme(const schema::Json& value) {
    if (!value.is_object()) return schema::read_json<CustomTheme>(value);
    schema::Json known = schema::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        if (is_theme_key(it.key())) known[it.key()] = it.value();
    return schema::read_json<CustomTheme>(known);
}

// Files that cannot be read or parsed are left out without an error, so one broken theme does not
// hide the others. A missing folder gives an empty list.
schema::Json themes_list(const std::string& workspace_dir) {
    struct Listed {
        CustomTheme theme;
        // The label in lower case, worked out once per theme instead of at each comparison.
        std::string order;
    };
    std::vector<Listed> found;
    std::error_code ec;
    fs::directory_iterator it(theme_dir(workspace_dir), ec);
    if (!ec && schema::inside_project(workspace_dir, theme_dir(workspace_dir))) {
        // On failure `increment` sets `ec` and turns the iterator into the end iterator, so the
        // loop stops and keeps what it has found.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (file_extension(it->path().filename().string()) != "json") continue;
            if (!stays_in_project(workspace_dir, *it)) continue;
            auto text = read_text_file(it->path());
            if (!text) continue;
            auto theme = parse_theme(*text);
            if (!theme) continue;
            std::string order = lower_case(theme->label);
            found.push_back({std::move(*theme), std::move(order)});
        }
    }
    // Themes whose labels differ only in case keep the order in which the directory gave them.
    std::stable_sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) { return a.order < b.order; });
    schema::Json list = schema::Json::array();
    for (Listed& listed : found) {
        // The names are gathered first because erasing from `tokens` while walking it would
        // invalidate the iteration. The file itself is not changed.
        const std::vector<std::string> refused = refused_tokens(listed.theme);
        for (const std::string& name : refused) listed.theme.tokens.erase(name);
        schema::Json theme = schema::write_json(listed.theme);
        if (!refused.empty()) theme["refusedTokens"] = refused;
        list.push_back(std::move(theme));
    }
    return list;
}

// The id, token and path checks come before the folder is created, so a refused theme leaves
// nothing on disk. Ids with the same slug share one file.
schema::Result<void> theme_write(const std::string& workspace_dir, const CustomTheme& theme) {
    const std::string stem = slug(theme.id);
    // An empty id would write ".json", which no listing reads back.
    if (stem.empty()) return schema::Error("a theme needs an id before it can be saved");
    if (const auto refused = refused_tokens(theme); !refused.empty()) return schema::Error(refusal_text(refused));
    const fs::path dir = theme_dir(workspace_dir);
    const fs::path file = dir / fmt::format("{}.json", stem);
    if (auto inside = schema::inside_project(workspace_dir, file); !inside) return inside;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return schema::Error(os_error(ec));
    schema::FileStamp read_as;
    // The theme read from disk is not used, but a failure here stops the save. The call also fills
    // `read_as`, which `write_document` needs, so it must run first.
    auto on_disk = schema::replaced_document<CustomTheme>(file, parse_theme, &read_as);
    if (!on_disk) return std::move(on_disk).error();
    return schema::write_document(file, schema::write_json(theme).dump(2), read_as);
}

// Uses the same slug as `theme_write`, so the id given at saving finds the same file.
schema::Result<void> theme_delete(const std::string& workspace_dir, const std::string& id) {
    const std::string stem = slug(id);
    if (stem.empty()) return {};  // nothing can have been saved under it
    const fs::path file = theme_dir(workspace_dir) / fmt::format("{}.json", stem);
    if (auto inside = schema::inside_project(workspace_dir, file); !inside) return inside;
    if (const auto ec = remove_file(file)) return schema::Error(os_error(ec));
    return {};
}

// The keys are listed in the order of each function's parameters; swapping the two strings of
// `theme_delete` would still compile.
void register_commands(CommandTable& table) {
    table.sync("themes_list", themes_list, key<std::string>("workspaceDir"));
    table.sync("theme_write", theme_write, key<std::string>("workspaceDir"), key<CustomTheme>("theme"));
    table.sync("theme_delete", theme_delete, key<std::string>("workspaceDir"), key<std::string>("id"));
}

}  // namespace morvane::desktop::commands::themes
