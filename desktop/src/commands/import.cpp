#include "commands/import.hpp"

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/import_file.hpp"
#include "commands/import_postman.hpp"
#include "lib/command_table.hpp"
#include "lib/runtime.hpp"
#include "morvane/engine/import/curl.hpp"
#include "morvane/engine/import/har.hpp"
#include "morvane/engine/import/secrets.hpp"
#include "morvane/schema/request.hpp"
#include "secrets/store.hpp"

namespace morvane::desktop::commands::import {

namespace {

schema::Json requests_json(const std::vector<schema::Request>& requests) {
    schema::Json list = schema::Json::array();
    for (const auto& request : requests) list.push_back(schema::write_json(request));
    return list;
}

engine::import::ProjectFiles project_files(const std::optional<std::string>& workspace_dir) {
    if (!workspace_dir || workspace_dir->empty()) return engine::import::ProjectFiles();
    return engine::import::ProjectFiles(std::filesystem::path(*workspace_dir));
}

// An import reads and parses a whole file, which for a recorded archive takes longer than a
// frame: the work leaves the window's thread.
template <class Work>
asio::awaitable<schema::Result<schema::Json>> off_main(Runtime& runtime, Work work) {
    co_await asio::post(runtime.blocking(), asio::use_awaitable);
    co_return work();
}

// The value a project keeps under a secret name, for an import choosing its secret names.
engine::import::ImportSecrets::Held held_secrets(const std::optional<std::string>& project_id) {
    if (!project_id || project_id->empty()) return {};
    return [project_id = *project_id](const std::string& name) -> std::optional<std::string> {
        auto found = secrets::read_secrets(secrets::process_store(), project_id, {name});
        if (found.empty()) return std::nullopt;
        return std::move(found.begin()->second);
    };
}

}  // namespace

schema::Result<schema::Json> import_curl(const std::string& input, const std::optional<std::string>& workspace_dir,
                                         const std::optional<std::string>& project_id) {
    auto imported = engine::import::parse_curl(input, project_files(workspace_dir), held_secrets(project_id));
    if (!imported) return imported.error().to_error();
    return schema::Json{{"requests", requests_json(imported->requests)},
                        {"skipped", imported->notes},
                        {"secrets", imported->secrets},
                        {"variables", imported->variables}};
}

schema::Result<schema::Json> import_har(const std::string& path, const std::optional<std::string>& project_id) {
    auto text = read_import_file(path);
    if (!text) return std::move(text).error();
    std::vector<std::string> skipped;
    auto requests = engine::import::parse_har(*text, &skipped);
    if (!requests) return requests.error().to_error();
    engine::import::ImportSecrets secrets(held_secrets(project_id));
    std::vector<schema::Request> list = *requests;
    for (auto& request : list) {
        std::vector<std::string> notes;
        engine::import::move_credentials(request, "har", secrets, notes);
        for (const auto& note : notes) skipped.push_back(request.name + ": " + note);
    }
    return schema::Json{{"requests", requests_json(list)}, {"skipped", skipped}, {"secrets", secrets.added()}};
}

void register_commands(CommandTable& table) {
    table.async(
        "import_curl",
        [](std::string input, std::optional<std::string> workspace_dir, std::optional<std::string> project_id,
           Runtime& runtime) {
            return off_main(runtime, [input = std::move(input), workspace_dir = std::move(workspace_dir),
                                      project_id = std::move(project_id)] {
                return import_curl(input, workspace_dir, project_id);
            });
        },
        key<std::string>("input"), key<std::optional<std::string>>("workspaceDir"),
        key<std::optional<std::string>>("projectId"), runtime_handle);
    table.async(
        "import_har",
        [](std::string path, std::optional<std::string> project_id, Runtime& runtime) {
            return off_main(runtime, [path = std::move(path), project_id = std::move(project_id)] {
                return import_har(path, project_id);
            });
        },
        key<std::string>("path"), key<std::optional<std::string>>("projectId"), runtime_handle);
    table.async(
        "import_postman",
        [](std::string path, std::optional<std::string> workspace_dir, std::optional<std::string> project_id,
           Runtime& runtime) {
            return off_main(runtime, [path = std::move(path), workspace_dir = std::move(workspace_dir),
                                      project_id = std::move(project_id)]() -> schema::Result<schema::Json> {
                auto result = import_postman(path, project_files(workspace_dir), held_secrets(project_id));
                if (!result) return result.error();
                return to_json(*result);
            });
        },
        key<std::string>("path"), key<std::optional<std::string>>("workspaceDir"),
        key<std::optional<std::string>>("projectId"), runtime_handle);
}

}  // namespace morvane::desktop::commands::import
