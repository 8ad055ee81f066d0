#include "commands/sync/binding.hpp"

#include <filesystem>
#include <system_error>

#include "commands/sync/client.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/named_file.hpp"

namespace morvane::desktop::commands::sync {

namespace fs = std::filesystem;

namespace {

fs::path binding_file(const std::string& workspace_dir) { return fs::path(workspace_dir) / ".morvane" / "sync.yaml"; }

}  // namespace

Result<std::optional<Binding>> read_binding(const std::string& workspace_dir) {
    const fs::path file = binding_file(workspace_dir);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return std::optional<Binding>();
    auto text = schema::read_named_file(file, schema::max_document_file_bytes);
    if (!text) return Error::format("cannot read {}: {}", file.string(), text.error().message);
    auto binding = schema::read_yaml_text<Binding>(*text);
    if (!binding) return Error::format("invalid {}: {}", file.string(), binding.error().message);
    for (auto& [name, state] : binding->collections) binding->documents.try_emplace("collection/" + name, state);
    binding->collections.clear();
    return std::optional<Binding>(std::move(*binding));
}

Result<void> write_binding(const std::string& workspace_dir, const Binding& binding) {
    const fs::path file = binding_file(workspace_dir);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Error::format("cannot create {}: {}", file.parent_path().string(), ec.message());
    auto text = schema::write_yaml_text(binding);
    if (!text) return text.error();
    return schema::write_file_atomic(file, *text);
}

Result<Json> sync_get_binding(const std::string& workspace_dir) {
    auto binding = read_binding(workspace_dir);
    if (!binding) return binding.error();
    if (!*binding) return Json(nullptr);
    return schema::write_json(BindingInfo{(*binding)->remoteWorkspaceId, (*binding)->remoteWorkspaceName});
}

Result<void> sync_bind_workspace(const std::string& workspace_dir, const std::string& remote_workspace_id,
                                 const std::string& remote_workspace_name) {
    const auto account = load_account();
    if (!account) return Error(std::string(not_connected));
    auto read = read_binding(workspace_dir);
    if (!read) return read.error();
    Binding binding = read->value_or(Binding{});
    if (binding.remoteWorkspaceId != remote_workspace_id) binding.documents.clear();
    binding.remoteWorkspaceId = remote_workspace_id;
    binding.remoteWorkspaceName = remote_workspace_name;
    binding.baseUrl = account->base_url;
    return write_binding(workspace_dir, binding);
}

}  // namespace morvane::desktop::commands::sync
