/*
 * Installs the skill documents embedded in the program into a folder under the user's home and
 * tells how the installed copy stands against them. A hash of the documents serves as their
 * version. It is written into the front matter of SKILL.md and left out again when hashing, so a
 * stamped copy hashes like the plain text it came from. install_skill writes the files, and
 * skill_status reads them back and compares the stamp, the hash of what is on disk and the bundled
 * hash. All of them work from the one list that skill_files builds on first use.
 */
#include "commands/skills.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "assets/asset_provider.hpp"
#include "lib/app_handle.hpp"
#include "lib/command_table.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/named_file.hpp"

namespace morvane::desktop::commands::skills {

namespace fs = std::filesystem;
using schema::Error;

namespace {

// SKILL.md must stay first, because skill_markdown takes the front entry. The order also enters
// the hash, so reordering changes the version even when no text does.
constexpr std::string_view skill_paths[] = {"SKILL.md", "references/auth.md", "references/chains.md",
                                            "references/tests.md", "references/published-tools.md"};

// Turns CRLF into LF and keeps a lone CR: "a\r\nb\r" becomes "a\nb\r".
std::string lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// The front matter between "---\n" and the first "\n---\n" after it, of a text with LF endings.
std::optional<std::string_view> front_matter(std::string_view text) {
    if (text.size() <= 3 || !text.starts_with("---\n")) return std::nullopt;
    // The search starts after the opening line, so "---\n---\n" has no front matter: the newline
    // at index 3 belongs to the opening and cannot begin the closing. The closing needs its own
    // newline too.
    const auto close = text.find("\n---\n", 4);
    if (close == std::string_view::npos) return std::nullopt;
    // A view into `text`, so the caller's string must outlive it.
    return text.substr(4, close - 4);
}

// Leading blanks are allowed, so an indented "version:" counts as well; "version :" does not.
bool version_line(std::string_view line) {
    const auto start = line.find_first_not_of(" \t\r\n\f\v");
    return start != std::string_view::npos && line.substr(start).starts_with("version:");
}

// Returns views into `text`. A final newline adds no empty last line, and an empty text gives no
// lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// What is not a regular file of a skill's size is no installed skill.
std::optional<std::string> read_text(const fs::path& path) {
    auto text = schema::read_named_file(path, schema::max_document_file_bytes);
    if (!text) return std::nullopt;
    return std::move(text).value();
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1));
}

}  // namespace

// Built once, on the first call, and shared from then on. A document the provider does not have
// keeps its place in the list with an empty text.
const SkillFiles& skill_files() {
    static const SkillFiles files = [] {
        const assets::AssetProvider provider(assets::embedded_assets());
        SkillFiles out;
        for (const auto path : skill_paths)
            out.emplace_back(std::string(path), provider.get(fmt::format("/_agent/skill/{}", path)).value_or(""));
        return out;
    }();
    return files;
}

// "---\nname: a\nversion: 1\n---\nbody" gives "---\nname: a\n---\nbody". A text without front
// matter comes back with only its line endings changed, and "version:" lines in the body stay.
std::string without_version(std::string_view text) {
    std::string normal = lf(text);
    const auto matter = front_matter(normal);
    if (!matter) return normal;
    std::string kept;
    for (const auto line : lines_of(*matter)) {
        if (version_line(line)) continue;
        if (!kept.empty()) kept += '\n';
        kept += line;
    }
    // The body starts with the closing "\n---\n".
    return "---\n" + kept + normal.substr(4 + matter->size());
}

// Drops any earlier version line first, so stamping twice leaves one. The new line goes first in
// the front matter, and a text that does not open with "---\n" gets none.
std::string with_version(std::string_view text, std::string_view version) {
    std::string plain = without_version(text);
    if (!plain.starts_with("---\n")) return plain;
    return fmt::format("---\nversion: {}\n{}", version, std::string_view(plain).substr(4));
}

// Depends on the order of `files`. The result is always twelve digits, padded with zeros, so
// versions can be compared as strings.
std::string content_version(const SkillFiles& files) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto eat = [&hash](std::string_view bytes) {
        // Unsigned bytes keep values above 0x7f from being sign-extended into the upper bits of
        // the hash.
        for (const unsigned char c : bytes) {
            hash ^= c;
            hash *= 0x100000001b3ULL;
        }
    };
    // The zero byte marks where a path and a text end; without it "ab" + "c" and "a" + "bc" would
    // hash alike.
    const std::string zero(1, '\0');
    for (const auto& [path, text] : files) {
        eat(path);
        eat(zero);
        // The version line holds this very hash, so it cannot take part in it. Line endings are
        // evened out for each document, so a copy saved with CRLF still matches.
        eat(path == "SKILL.md" ? without_version(text) : lf(text));
        eat(zero);
    }
    return fmt::format("{:012x}", hash & 0xffffffffffffULL);
}

std::string bundled_version() { return content_version(skill_files()); }

// Installing and asking for the status both come through here, so they look at the same folder.
Result<fs::path> target_dir(const AppHandle& app, const std::string& target) {
    const auto home = app.home_dir();
    if (!home) return Error("unknown path");
    if (target != "claude-code") return Error::format("unknown skill target `{}`", target);
    return *home / ".claude" / "skills" / "morvane";
}

// Stops at the first failure and leaves the files already written in place. SKILL.md goes first
// with the new version, so after a run cut short skill_status answers "modified" unless the
// remaining files already match.
Result<std::string> install_skill(AppHandle& app, const std::string& target) {
    auto dir = target_dir(app, target);
    if (!dir) return std::move(dir).error();
    const std::string version = bundled_version();
    for (const auto& [relative, text] : skill_files()) {
        const fs::path file = *dir / relative;
        // Another program or an agent may have planted a link here to have this write land elsewhere.
        if (auto direct = schema::no_link_on_the_way(*dir, file); !direct) return direct.error();
        std::error_code error;
        // Runs after the link check, so that no folder is created through a link. It is repeated
        // per file because the documents lie in more than one folder.
        fs::create_directories(file.parent_path(), error);
        if (error) return Error::format("create {}: {}", file.parent_path().string(), error.message());
        // Only SKILL.md carries the stamp, as content_version takes the version line out of that
        // document alone.
        const std::string bytes = relative == "SKILL.md" ? with_version(text, version) : text;
        if (auto written = schema::write_file_atomic(file, bytes); !written) return written.error();
    }
    return (*dir / "SKILL.md").string();
}

std::string skill_markdown() { return with_version(skill_files().front().second, bundled_version()); }

Result<Json> skill_status(AppHandle& app, const std::string& target) {
    auto dir = target_dir(app, target);
    if (!dir) return std::move(dir).error();
    const std::string bundled = bundled_version();
    Json status = Json::object();
    const fs::path skill = *dir / "SKILL.md";
    // SKILL.md alone decides between "missing" and the other states.
    const auto installed = read_text(skill);
    std::optional<std::string> installed_version;
    std::string state = "missing";
    if (installed) {
        const std::string normal = lf(*installed);
        if (const auto matter = front_matter(normal))
            for (const auto line : lines_of(*matter))
                if (version_line(line)) {
                    // The 8 is the length of "version:", so "  version: 1a2b " yields "1a2b". The
                    // first version line wins.
                    const auto after = line.find("version:") + 8;
                    installed_version = trim(line.substr(after));
                    break;
                }
        // Documents that cannot be read are left out, which changes the hash, so a deleted file
        // shows up as a difference.
        SkillFiles present;
        for (const auto& [relative, text] : skill_files())
            if (auto read = read_text(*dir / relative)) present.emplace_back(relative, std::move(*read));
        const std::string installed_hash = content_version(present);
        // The order of the cases matters. With bundled version B, stamp B and hash B is "current";
        // stamp A and hash A is an untouched copy of other content, so "outdated"; stamp A or B
        // with a hash C means the files were changed after stamping, so "modified". Without a
        // stamp there is nothing to check against, and the copy counts as "outdated".
        if (!installed_version) state = "outdated";
        else if (*installed_version == bundled && installed_hash == bundled) state = "current";
        else if (installed_hash == *installed_version) state = "outdated";
        else state = "modified";
    }
    status["state"] = state;
    status["path"] = skill.string();
    status["bundledVersion"] = bundled;
    // Null both when nothing is installed and when SKILL.md has no version line.
    status["installedVersion"] = installed_version ? Json(*installed_version) : Json(nullptr);
    return status;
}

void register_commands(CommandTable& table) {
    table.sync("install_skill", install_skill, app_handle, key<std::string>("target"));
    table.sync("skill_markdown", skill_markdown);
    table.sync("skill_status", skill_status, app_handle, key<std::string>("target"));
}

}  // namespace morvane::desktop::commands::skills
