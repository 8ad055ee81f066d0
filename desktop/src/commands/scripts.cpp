#include "commands/scripts.hpp"

#include <filesystem>

#include "lib/command_table.hpp"
#include "morvane/schema/atomic_file.hpp"

namespace morvane::desktop::commands::scripts {

schema::Result<std::string> script_write_declarations(const std::string& workspace_dir, const std::string& content) {
    constexpr const char* file_name = "morvane.d.ts";
    const std::filesystem::path folder = std::filesystem::path(workspace_dir) / ".morvane";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return schema::Error(ec.message());
    if (auto written = schema::write_file_atomic(folder / file_name, content); !written) return written.error();
    return fmt::format(".morvane/{}", file_name);
}

void register_commands(CommandTable& table) {
    table.sync("script_write_declarations", script_write_declarations, key<std::string>("workspaceDir"),
               key<std::string>("content"));
}

}  // namespace morvane::desktop::commands::scripts
