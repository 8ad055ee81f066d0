/*
 * Runs the curl, HTTP Archive and Postman imports and decides where the credentials they find end
 * up. Each import parses its input into requests and notes, and takes credentials out through two
 * callbacks: held_secrets tells which value a secret name already has, and Keeper::keep stores a
 * new one. The JSON answer then passes through Keeper::answer, which stores what is still waiting
 * and reports the names kept. A Keeper serves one import and has to outlive the callbacks made
 * from it. The commands run this work on the runtime's blocking executor.
 */
#include "commands/import.hpp"

#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "commands/import_file.hpp"
#include "commands/import_postman.hpp"
#include "lib/command_table.hpp"
#include "lib/runtime.hpp"
#include "morvane/engine/import/curl.hpp"
#include "morvane/engine/import/har.hpp"
#include "morvane/engine/import/secrets.hpp"
#include "morvane/engine/run_on.hpp"
#include "morvane/schema/request.hpp"
#include "commands/secrets.hpp"
#include "secrets/store.hpp"

namespace morvane::desktop::commands::import {

namespace {

// The list stays a JSON array when there are no requests, where a default Json would be null.
schema::Json requests_json(const std::vector<schema::Request>& requests) {
    schema::Json list = schema::Json::array();
    for (const auto& request : requests) list.push_back(schema::write_json(request));
    return list;
}

engine::import::ProjectFiles project_files(const std::optional<std::string>& workspace_dir) {
    // Without a workspace folder the ProjectFiles is built with no root at all, rather than with
    // an empty path.
    if (!workspace_dir || workspace_dir->empty()) return engine::import::ProjectFiles();
    return engine::import::ProjectFiles(std::filesystem::path(*workspace_dir));
}

// An import reads and parses a whole file, which for a recorded archive takes longer than a
// frame: the work leaves the window's thread.
template <class Work>
asio::awaitable<schema::Result<schema::Json>> off_main(Runtime& runtime, Work work) {
    // `work` is taken by value and moved on, so what it captured lives in the coroutine and not in
    // the caller's frame, which may be gone when the work runs.
    co_return co_await engine::run_on(runtime.blocking(), std::move(work));
}

// The value a project keeps under a secret name, for an import choosing its secret names.
engine::import::ImportSecrets::Held held_secrets(const std::optional<std::string>& project_id) {
    if (!project_id || project_id->empty()) return {};
    // The project id is copied into the callback, because the optional it came from need not live
    // as long. A name the project does not hold gives nullopt, which tells the import that the
    // name is free.
    return [project_id = *project_id](const std::string& name) -> std::optional<std::string> {
        auto found = secrets::read_secrets(secrets::process_store(), project_id, {name});
        if (found.empty()) return std::nullopt;
        return std::move(found.begin()->second);
    };
}

// Stores the credentials one import takes out, in the project's secrets, and remembers what it
// stored and whether the keychain was missing, for the answer.
class Keeper {
public:
    // An empty project id is folded into "no project" here, so the later checks need to test the
    // optional alone.
    Keeper(const std::optional<std::string>& project_id, std::optional<bool> keychain)
        : project_id_(project_id && !project_id->empty() ? project_id : std::nullopt), keychain_(keychain) {}

    // Nothing, so the caller stores the values, unless both the project and the store are known.
    engine::import::ImportSecrets::Keep keep() {
        if (!project_id_ || !keychain_) return {};
        // The callback holds `this`: the Keeper must neither move nor end while an import can
        // still call it.
        return [this](const std::string& name, const std::string& value) { return store(name, value); };
    }

    // Stores what the import only named, then adds the names stored and the one note that says
    // the keychain was missing; what the store refused stays under "secrets" for the caller.
    schema::Json answer(schema::Json answer) {
        if (!project_id_ || !keychain_) return answer;
        // Refused values are gathered in a new object instead of being erased from the one under
        // iteration. With secrets a and b and a store that refuses b, "secrets" ends as just b and
        // "keptSecrets" lists a, next to any names stored earlier through keep().
        schema::Json unkept = schema::Json::object();
        for (const auto& [name, value] : answer["secrets"].items())
            if (!store(name, value.get<std::string>())) unkept[name] = value;
        answer["secrets"] = std::move(unkept);
        answer["keptSecrets"] = kept_;
        // The store is reported when the keychain was asked for and at least one value was stored.
        // A single value that went to the file is enough to report "encrypted" for the whole
        // import.
        if (*keychain_ && !kept_.empty()) answer["secretStore"] = fell_back_ ? "encrypted" : "keychain";
        if (fell_back_)
            answer["skipped"].push_back(
                "The keychain is not available on this desktop: the credentials were kept in the encrypted file.");
        return answer;
    }

private:
    schema::Result<void> store(const std::string& name, const std::string& value) {
        // A new name: no credential the engine holds was obtained with it.
        auto placed = secrets::secret_set(secrets::process_store(), [] {}, {*project_id_, name, value, *keychain_});
        // A failure returns before the name is recorded, so kept_ lists nothing that was not
        // stored.
        if (!placed) return placed.error();
        // The file counts as a fallback only when the keychain was asked for; with keychain false
        // it is the chosen place and needs no note.
        if (*keychain_ && *placed == secrets::SecretPlace::File) fell_back_ = true;
        kept_.push_back(name);
        return {};
    }

    std::optional<std::string> project_id_;
    std::optional<bool> keychain_;
    std::vector<std::string> kept_;
    bool fell_back_ = false;
};

}  // namespace

schema::Result<schema::Json> import_curl(const std::string& input, const std::optional<std::string>& workspace_dir,
                                         const std::optional<std::string>& project_id, std::optional<bool> keychain) {
    // Declared before the parse so that it outlives the callback handed to parse_curl, and used
    // again after it for the answer.
    Keeper keeper(project_id, keychain);
    auto imported = engine::import::parse_curl(input, project_files(workspace_dir), held_secrets(project_id), keeper.keep());
    if (!imported) return imported.error().to_error();
    return keeper.answer(schema::Json{{"requests", requests_json(imported->requests)},
                                      {"skipped", imported->notes},
                                      {"secrets", imported->secrets},
                                      {"variables", imported->variables}});
}

schema::Result<schema::Json> import_har(const std::string& path, const std::optional<std::string>& project_id,
                                        std::optional<bool> keychain) {
    auto text = read_import_file(path);
    if (!text) return std::move(text).error();
    std::vector<std::string> skipped;
    auto requests = engine::import::parse_har(*text, &skipped);
    if (!requests) return requests.error().to_error();
    Keeper keeper(project_id, keychain);
    // Shared by all requests of the archive, so the secret names it gives are tracked across the
    // whole import and not per request.
    engine::import::ImportSecrets secrets(held_secrets(project_id), keeper.keep());
    std::vector<schema::Request> list = *requests;
    for (auto& request : list) {
        std::vector<std::string> notes;
        engine::import::move_credentials(request, "har", secrets, notes);
        // The notes of one request are collected apart so that each can carry the request's name;
        // in the combined list nothing else would tell them apart.
        for (const auto& note : notes) skipped.push_back(request.name + ": " + note);
    }
    return keeper.answer(
        schema::Json{{"requests", requests_json(list)}, {"skipped", skipped}, {"secrets", secrets.added()}});
}

void register_commands(CommandTable& table) {
    table.async(
        "import_curl",
        [](std::string input, std::optional<std::string> workspace_dir, std::optional<std::string> project_id,
           std::optional<bool> keychain, Runtime& runtime) {
            // The arguments are moved into the closure because it runs later on another thread;
            // nothing in it may refer to the handler's parameters.
            return off_main(runtime, [input = std::move(input), workspace_dir = std::move(workspace_dir),
                                      project_id = std::move(project_id), keychain] {
                return import_curl(input, workspace_dir, project_id, keychain);
            });
        },
        key<std::string>("input"), key<std::optional<std::string>>("workspaceDir"),
        key<std::optional<std::string>>("projectId"), key<std::optional<bool>>("keychain"), runtime_handle);
    table.async(
        "import_har",
        [](std::string path, std::optional<std::string> project_id, std::optional<bool> keychain, Runtime& runtime) {
            return off_main(runtime, [path = std::move(path), project_id = std::move(project_id), keychain] {
                return import_har(path, project_id, keychain);
            });
        },
        key<std::string>("path"), key<std::optional<std::string>>("projectId"), key<std::optional<bool>>("keychain"),
        runtime_handle);
    table.async(
        "import_postman",
        [](std::string path, std::optional<std::string> workspace_dir, std::optional<std::string> project_id,
           std::optional<bool> keychain, Runtime& runtime) {
            // The return type is spelled out because one path returns an error and the other a
            // Json, which a lambda cannot deduce as one type. The Keeper lives inside the closure,
            // so it covers both the import and the answer.
            return off_main(runtime, [path = std::move(path), workspace_dir = std::move(workspace_dir),
                                      project_id = std::move(project_id), keychain]() -> schema::Result<schema::Json> {
                Keeper keeper(project_id, keychain);
                auto result = import_postman(path, project_files(workspace_dir), held_secrets(project_id), keeper.keep());
                if (!result) return result.error();
                return keeper.answer(to_json(*result));
            });
        },
        key<std::string>("path"), key<std::optional<std::string>>("workspaceDir"),
        key<std::optional<std::string>>("projectId"), key<std::optional<bool>>("keychain"), runtime_handle);
}

}  // namespace morvane::desktop::commands::import
