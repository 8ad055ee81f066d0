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
#include "morvane/schema/request.hpp"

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

}  // namespace

schema::Result<schema::Json> import_curl(const std::string& input, const std::optional<std::string>& workspace_dir) {
    auto imported = engine::import::parse_curl(input, project_files(workspace_dir));
    if (!imported) return imported.error().to_error();
    return schema::Json{{"requests", requests_json(imported->requests)},
                        {"skipped", imported->notes},
                        {"secrets", imported->secrets}};
}

schema::Result<schema::Json> import_har(const std::string& path) {
    auto text = read_import_file(path);
    if (!text) return std::move(text).error();
    auto requests = engine::import::parse_har(*text);
    if (!requests) return requests.error().to_error();
    return schema::Json{{"requests", requests_json(*requests)}, {"skipped", schema::Json::array()}};
}

void register_commands(CommandTable& table) {
    table.async(
        "import_curl",
        [](std::string input, std::optional<std::string> workspace_dir, Runtime& runtime) {
            return off_main(runtime, [input = std::move(input), workspace_dir = std::move(workspace_dir)] {
                return import_curl(input, workspace_dir);
            });
        },
        key<std::string>("input"), key<std::optional<std::string>>("workspaceDir"), runtime_handle);
    table.async(
        "import_har",
        [](std::string path, Runtime& runtime) {
            return off_main(runtime, [path = std::move(path)] { return import_har(path); });
        },
        key<std::string>("path"), runtime_handle);
    table.async(
        "import_postman",
        [](std::string path, std::optional<std::string> workspace_dir, Runtime& runtime) {
            return off_main(runtime, [path = std::move(path), workspace_dir = std::move(workspace_dir)]() -> schema::Result<schema::Json> {
                auto result = import_postman(path, project_files(workspace_dir));
                if (!result) return result.error();
                return to_json(*result);
            });
        },
        key<std::string>("path"), key<std::optional<std::string>>("workspaceDir"), runtime_handle);
}

}  // namespace morvane::desktop::commands::import
