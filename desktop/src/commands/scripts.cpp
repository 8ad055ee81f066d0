/*
 * Manages the JavaScript files a project keeps in its .morvane/lib and .morvane/functions folders,
 * writes the declarations file beside them, and runs script text in a sandbox. Reading, writing
 * and deleting first build the path with script_path, which judges the names as text, and then ask
 * inside_project about the place on disk before the file is touched. A run gets its source from
 * the caller, not from a file: it passes the trust gate, has the secrets it mentions looked up,
 * and is handed to the sandbox's engine. Listing skips what it cannot use, while the other
 * operations return an error.
 */
#include "commands/scripts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <morvane/engine/engine.hpp>
#include <morvane/engine/scripting/script_engine.hpp>
#include <morvane/engine/text.hpp>

#include "commands/documents.hpp"
#include "commands/workspace_files.hpp"
#include "lib/command_table.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/document_save.hpp"
#include "morvane/schema/named_file.hpp"
#include "secrets/store.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::scripts {

namespace fs = std::filesystem;
using schema::Error;
using schema::Result;

namespace {

// Both the folders a caller may name and the ones a listing scans. The error text in script_path
// spells them out by hand and must follow a change here.
constexpr std::string_view script_dirs[] = {"lib", "functions"};

// The UTF-8 forms of the Unicode white space characters beyond ASCII.
constexpr std::string_view unicode_blanks[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// Strips ASCII and Unicode blanks from both ends. The result is a view into the caller's text, so
// that text must outlive it.
std::string_view trim_unicode(std::string_view text) {
    // The two kinds of blank can alternate, so passes repeat until one removes nothing. For a
    // no-break space, a space and "a.js", the first pass drops the no-break space, the second the
    // space, and the third ends the loop.
    for (bool changed = true; changed;) {
        changed = false;
        while (!text.empty() && std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) {
            text.remove_prefix(1);
            changed = true;
        }
        while (!text.empty() && std::string_view(" \t\n\v\f\r").find(text.back()) != std::string_view::npos) {
            text.remove_suffix(1);
            changed = true;
        }
        for (std::string_view blank : unicode_blanks) {
            // Whole UTF-8 sequences are compared and removed, so a multi-byte character is never
            // cut in half.
            if (text.starts_with(blank)) text.remove_prefix(blank.size()), changed = true;
            if (text.ends_with(blank)) text.remove_suffix(blank.size()), changed = true;
        }
    }
    return text;
}

}  // namespace

// Works on the text alone and does not look at the disk, so symbolic links are left to the
// inside_project call its callers make next. " a.js " in "lib" gives .morvane/lib/a.js under the
// workspace.
Result<fs::path> script_path(const std::string& workspace_dir, const std::string& dir, const std::string& name) {
    if (std::find(std::begin(script_dirs), std::end(script_dirs), dir) == std::end(script_dirs))
        return Error::format("unknown script folder '{}' (expected lib or functions)", dir);
    const std::string trimmed(trim_unicode(name));
    if (trimmed.empty()) return Error("a script needs a name");
    // Both kinds of slash are refused on every platform, and so is ".." anywhere in the name:
    // "a..b.js" fails although it would stay in the folder.
    if (trimmed.find_first_of("/\\") != std::string::npos || trimmed.find("..") != std::string::npos)
        return Error::format("'{}' is not a plain file name", trimmed);
    // The comparison is case-sensitive, so "a.JS" is refused.
    if (!trimmed.ends_with(".js")) return Error::format("'{}' must end in .js", trimmed);
    return fs::path(workspace_dir) / ".morvane" / dir / trimmed;
}

// Finds the secret names a script mentions by scanning its text, not by parsing it, so a call
// inside a comment counts as well. A name is found only when its quote directly follows the
// parenthesis; a variable as the argument is passed over. A source with mrv.secret("a"),
// mrv.secret('b') and again mrv.secret("a") gives a, b.
std::vector<std::string> referenced_secrets(std::string_view source) {
    constexpr std::string_view call = "mrv.secret(";
    std::vector<std::string> names;
    std::size_t from = 0;
    for (;;) {
        const auto found = source.find(call, from);
        if (found == std::string_view::npos) break;
        const std::size_t open = found + call.size();
        // The text ends right after the parenthesis, so there is no character to read as a quote.
        if (open >= source.size()) break;
        // Advanced before the checks below, so that each continue resumes past this call;
        // otherwise the same match would be found forever.
        from = open;
        const char quote = source[open];
        if (quote != '"' && quote != '\'' && quote != '`') continue;
        // The name ends at the next quote of the same kind, and escapes are not interpreted.
        const auto close = source.find(quote, open + 1);
        if (close == std::string_view::npos) continue;
        std::string name(source.substr(open + 1, close - open - 1));
        // Empty names are dropped and repeated ones kept once, in the order they first appear.
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

// Never fails as a whole: a folder that is missing or does not open adds no entries, and the other
// one is still listed.
std::vector<ScriptFile> scripts_list(const std::string& workspace_dir) {
    std::vector<ScriptFile> files;
    for (std::string_view dir : script_dirs) {
        const fs::path folder = fs::path(workspace_dir) / ".morvane" / dir;
        // A folder or script a clone links out is none of the project's: not even its name is shown.
        if (!schema::inside_project(workspace_dir, folder)) continue;
        // The error_code overloads are used so that a project without these folders does not raise
        // an exception.
        std::error_code ec;
        fs::directory_iterator entries(folder, ec);
        if (ec) continue;
        for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(ec)) {
            // When a step to the next entry fails, the scan of this folder stops and the scripts
            // found so far are kept.
            if (ec) break;
            if (!stays_in_project(workspace_dir, *it)) continue;
            const std::string name = it->path().filename().string();
            const auto dot = name.rfind('.');
            // Only the last extension counts: "a.test.js" is listed, while "README" has no dot and
            // ".js" has nothing before it.
            if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "js") continue;
            // JSON strings have to be valid UTF-8, and a file name on disk need not be.
            if (!engine::is_valid_utf8(name)) continue;
            struct stat info {};
            // lstat does not follow links, so a link shows its own size rather than its target's.
            // A file that vanished in the meantime shows 0 bytes.
            const std::uint64_t bytes = ::lstat(it->path().c_str(), &info) == 0 ? std::uint64_t(info.st_size) : 0;
            files.push_back({std::string(dir), name, fmt::format(".morvane/{}/{}", dir, name), bytes});
        }
    }
    std::vector<std::pair<std::string, ScriptFile>> keyed;
    keyed.reserve(files.size());
    // The lowered name is computed once per file rather than in each comparison. std::move is only
    // a cast here: the file is moved inside emplace_back, after lower_case has read its name.
    for (ScriptFile& file : files) keyed.emplace_back(lower_case(file.name), std::move(file));
    // Sorted by folder, then by name without regard to case, so functions come before lib although
    // lib is scanned first, and "a.js" precedes "B.js". Names that differ only in case keep their
    // scan order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second.dir != b.second.dir) return a.second.dir < b.second.dir;
        return a.first < b.first;
    });
    files.clear();
    for (auto& [key, file] : keyed) files.push_back(std::move(file));
    return files;
}

// Returns the text of a script, refusing a file beyond the document size limit or one that is not
// valid UTF-8.
Result<std::string> script_read(const std::string& workspace_dir, const std::string& dir, const std::string& name) {
    auto path = script_path(workspace_dir, dir, name);
    if (!path) return std::move(path).error();
    if (auto inside = schema::inside_project(workspace_dir, *path); !inside) return std::move(inside).error();
    auto read = schema::read_named_file(*path, schema::max_document_file_bytes);
    if (!read) return Error::format("cannot read {}: {}", path->string(), read.error().message);
    std::string content = std::move(*read);
    if (!engine::is_valid_utf8(content))
        return Error::format("cannot read {}: stream did not contain valid UTF-8", path->string());
    return content;
}

// Creates or replaces a script and answers its path relative to the project. The place is checked
// before the folders are made, so a refused name creates nothing.
Result<std::string> script_write(const std::string& workspace_dir, const std::string& dir, const std::string& name,
                                 const std::string& content) {
    auto path = script_path(workspace_dir, dir, name);
    if (!path) return std::move(path).error();
    if (auto inside = schema::inside_project(workspace_dir, *path); !inside) return std::move(inside).error();
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return Error(ec.message());
    // A file that is there but does not read is never replaced blind.
    schema::FileStamp read_as;
    // Fills read_as with the stamp of the file as it is now, and write_document gets that stamp
    // with the new text. The two calls must keep this order, or the stamp would be empty.
    if (auto replaced = schema::replaced_text(*path, &read_as); !replaced) return std::move(replaced).error();
    if (auto written = schema::write_document(*path, content, read_as); !written) return written.error();
    return fmt::format(".morvane/{}/{}", dir, name);
}

// Succeeds also when the script is already gone, so deleting twice is no error.
Result<void> script_delete(const std::string& workspace_dir, const std::string& dir, const std::string& name) {
    auto path = script_path(workspace_dir, dir, name);
    if (!path) return std::move(path).error();
    if (auto inside = schema::inside_project(workspace_dir, *path); !inside) return std::move(inside).error();
    // unlink removes a symbolic link itself and leaves its target alone.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Error(std::strerror(errno));
    return {};
}

// Runs the given source for one phase and answers the variables and logs it left. The parameters
// are values because the coroutine suspends during the run; sandbox and engine are references and
// must outlive it.
boost::asio::awaitable<Result<ScriptRunResult>> script_run(ScriptSandbox& sandbox, const engine::Engine& engine,
                                                           std::string phase, std::string source,
                                                           schema::TextMap vars, schema::TextMap env,
                                                           std::optional<std::string> project_id,
                                                           std::optional<ScriptContext> context,
                                                           std::optional<std::string> workspace_dir) {
    std::optional<fs::path> workspace;
    if (workspace_dir) workspace = *workspace_dir;
    // Comes first, so that for a project held back neither the secret store is read nor the script
    // started. With no workspace the gate is asked with an empty optional.
    if (auto held = engine::held_until_trusted(engine.project_trust(), workspace, "this script"))
        co_return held->to_error();
    engine::scripting::ScriptBindings bindings;
    bindings.variables = std::move(vars);
    bindings.environment = std::move(env);
    // The names are taken while source is still whole, since the call below moves it away.
    const std::vector<std::string> names = referenced_secrets(source);
    // Only secrets the script mentions are read from the store. Without a project id none are
    // bound, even if the source names some.
    if (project_id && !names.empty())
        bindings.secrets = secrets::read_secrets(secrets::process_store(), *project_id, names);
    // Absent for a run without request or response, and the two bindings then keep their defaults.
    if (context) {
        bindings.request_json = std::move(context->request);
        bindings.response_json = std::move(context->response);
    }
    auto ran = co_await sandbox.engine->run_request_hook(std::move(bindings), std::move(phase), std::move(source));
    if (!ran) co_return ran.error().to_error();
    co_return ScriptRunResult{std::move(ran->variables), std::move(ran->logs)};
}

// The file name is fixed, so no name check is needed, but the place is still checked against links
// that lead out of the project. Unlike script_write it does not read an existing file before
// replacing it.
Result<std::string> script_write_declarations(const std::string& workspace_dir, const std::string& content) {
    constexpr const char* file_name = "morvane.d.ts";
    const fs::path folder = fs::path(workspace_dir) / ".morvane";
    if (auto inside = schema::inside_project(workspace_dir, folder / file_name); !inside) return std::move(inside).error();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error(ec.message());
    if (auto written = schema::write_file_atomic(folder / file_name, content); !written) return written.error();
    return fmt::format(".morvane/{}", file_name);
}

// The key order has to match the parameter order of each function. In script_run the sandbox and
// engine come from the application's state, and the rest from the page's JSON.
void register_commands(CommandTable& table) {
    table.sync("scripts_list", scripts_list, key<std::string>("workspaceDir"));
    table.sync("script_read", script_read, key<std::string>("workspaceDir"), key<std::string>("dir"),
               key<std::string>("name"));
    table.sync("script_write", script_write, key<std::string>("workspaceDir"), key<std::string>("dir"),
               key<std::string>("name"), key<std::string>("content"));
    table.sync("script_delete", script_delete, key<std::string>("workspaceDir"), key<std::string>("dir"),
               key<std::string>("name"));
    table.async("script_run", script_run, state<ScriptSandbox>, state<engine::Engine>, key<std::string>("phase"),
                key<std::string>("source"), key<schema::TextMap>("vars"), key<schema::TextMap>("env"),
                key<std::optional<std::string>>("projectId"), key<std::optional<ScriptContext>>("context"),
                key<std::optional<std::string>>("workspaceDir"));
    table.sync("script_write_declarations", script_write_declarations, key<std::string>("workspaceDir"),
               key<std::string>("content"));
}

}  // namespace morvane::desktop::commands::scripts
