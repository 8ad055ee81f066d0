/*
 * Lists, reads, writes and deletes script files kept in a workspace, and runs script text in a
 * sandbox with given variables. A file is addressed by the pair `dir` and `name`, which
 * script_path turns into a filesystem path or an error. Operations that can fail answer through
 * schema::Result, and script_run is a coroutine that has to be awaited. The fields_of records at
 * the end tie the structs to their JSON keys.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvane/schema/ipc_records.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/result.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::engine {
// Declaring the type is enough, because the engine, the script engine and the command table appear
// here only behind a reference or a shared_ptr.
class Engine;
}

namespace morvane::engine::scripting {
class ScriptEngine;
}

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::scripts {

using schema::to_json;

struct ScriptFile {
    std::string dir;
    std::string name;
    std::string relPath;
    std::uint64_t bytes = 0;
};

// The request and response JSON texts a tester run may look at.
struct ScriptContext {
    // std::nullopt and an empty text are different states: the first means that no JSON text was
    // given at all.
    std::optional<std::string> request;
    std::optional<std::string> response;
};

// script_run takes its variables by value, so `vars` here is the way they get back to the caller.
struct ScriptRunResult {
    schema::TextMap vars;
    std::vector<std::string> logs;
};

// The sandbox the tester runs scripts in: the same one the engine's hooks use.
struct ScriptSandbox {
    // script_run takes the sandbox and the engine by reference, and a coroutine does not prolong
    // the life of what a reference names. Both must therefore outlive the awaited run, while its
    // strings and maps are held by value.
    std::shared_ptr<engine::scripting::ScriptEngine> engine;
};

schema::Result<std::filesystem::path> script_path(const std::string& workspace_dir, const std::string& dir,
                                                  const std::string& name);
// Names of literal mrv.secret("…") calls, in order of first appearance.
std::vector<std::string> referenced_secrets(std::string_view source);

// Unlike its neighbours, the signature has no Result, so a caller gets no error text from it.
std::vector<ScriptFile> scripts_list(const std::string& workspace_dir);
schema::Result<std::string> script_read(const std::string& workspace_dir, const std::string& dir,
                                        const std::string& name);
schema::Result<std::string> script_write(const std::string& workspace_dir, const std::string& dir,
                                         const std::string& name, const std::string& content);
schema::Result<void> script_delete(const std::string& workspace_dir, const std::string& dir, const std::string& name);
// Text from a project's folder (`workspace_dir` given) runs only once the project is trusted.
boost::asio::awaitable<schema::Result<ScriptRunResult>> script_run(ScriptSandbox& sandbox, const engine::Engine& engine,
                                                                   std::string phase, std::string source,
                                                                   schema::TextMap vars, schema::TextMap env,
                                                                   std::optional<std::string> project_id,
                                                                   std::optional<ScriptContext> context,
                                                                   std::optional<std::string> workspace_dir);

// Writes the script type declarations to ".morvane/morvane.d.ts" of the workspace and answers
// that relative path.
schema::Result<std::string> script_write_declarations(const std::string& workspace_dir, const std::string& content);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::scripts

namespace morvane::schema {
// The quoted names are the JSON keys. Renaming a member leaves the JSON as it was, while changing
// a quoted name changes it for whoever reads or writes it.
template <>
inline constexpr auto fields_of<desktop::commands::scripts::ScriptFile> = record("ScriptFile",
    field("dir", &desktop::commands::scripts::ScriptFile::dir),
    field("name", &desktop::commands::scripts::ScriptFile::name),
    field("relPath", &desktop::commands::scripts::ScriptFile::relPath),
    field("bytes", &desktop::commands::scripts::ScriptFile::bytes));
template <>
inline constexpr auto fields_of<desktop::commands::scripts::ScriptContext> = record("ScriptContext",
    field("request", &desktop::commands::scripts::ScriptContext::request),
    field("response", &desktop::commands::scripts::ScriptContext::response)).skipping_unknown();
template <>
inline constexpr auto fields_of<desktop::commands::scripts::ScriptRunResult> = record("ScriptRunResult",
    field("vars", &desktop::commands::scripts::ScriptRunResult::vars),
    field("logs", &desktop::commands::scripts::ScriptRunResult::logs));
}  // namespace morvane::schema
