/*
 * Keeps a project's link to a remote workspace in a YAML file inside the project, along with the
 * sync state stored beside it. Changing the link follows a fixed order: take the lock, read the
 * binding, change it, write it back, and let the lock go on return. The lock is an open descriptor
 * owned by BindingLock, separate from the YAML file. Paths are checked to lie inside the project
 * before they are opened or created.
 */
#include "commands/sync/binding.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <system_error>

#include "commands/sync/client.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/named_file.hpp"

namespace morvane::desktop::commands::sync {

namespace fs = std::filesystem;

namespace {

fs::path binding_file(const std::string& workspace_dir) { return fs::path(workspace_dir) / ".morvane" / "sync.yaml"; }

// The binding is project state: a link that leads out of the project is neither read nor written.
Result<void> binding_inside(const std::string& workspace_dir, const fs::path& path) {
    return schema::inside_project(workspace_dir, path);
}

}  // namespace

// An empty optional means the project has no binding; a file that is there but refused, unreadable
// or invalid is an error, so callers can tell the two apart.
Result<std::optional<Binding>> read_binding(const std::string& workspace_dir) {
    const fs::path file = binding_file(workspace_dir);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and goes on to
    // the check below instead of passing for "no binding".
    if (!fs::exists(fs::symlink_status(file, ec))) return std::optional<Binding>();
    if (auto inside = binding_inside(workspace_dir, file); !inside)
        return Error::format("cannot read {}: {}", file.string(), inside.error().message);
    auto text = schema::read_named_file(file, schema::max_document_file_bytes);
    if (!text) return Error::format("cannot read {}: {}", file.string(), text.error().message);
    auto binding = schema::read_yaml_text<Binding>(*text);
    if (!binding) return Error::format("invalid {}: {}", file.string(), binding.error().message);
    // Entries under `collections` are carried over as documents, "pets" becoming
    // "collection/pets". try_emplace leaves an entry already in `documents` as it is. Clearing the
    // old map leaves callers one place to look.
    for (auto& [name, state] : binding->collections) binding->documents.try_emplace("collection/" + name, state);
    binding->collections.clear();
    return std::optional<Binding>(std::move(*binding));
}

// Takes no lock itself; sync_bind_workspace holds one around its read and write.
Result<void> write_binding(const std::string& workspace_dir, const Binding& binding) {
    const fs::path file = binding_file(workspace_dir);
    std::error_code ec;
    // Checked before the folder is created, so nothing is made through a link that leads out. The
    // file gets its own check below, since it may be a link even when its folder is not.
    if (auto inside = binding_inside(workspace_dir, file.parent_path()); !inside) return inside.error();
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Error::format("cannot create {}: {}", file.parent_path().string(), ec.message());
    if (auto inside = binding_inside(workspace_dir, file); !inside) return inside.error();
    auto text = schema::write_yaml_text(binding);
    if (!text) return text.error();
    return schema::write_file_atomic(file, *text);
}

// Closing the old descriptor gives up the lock it held. `other` is left with -1, so its destructor
// closes nothing and the descriptor has one owner.
BindingLock& BindingLock::operator=(BindingLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// The lock lasts as long as this object, because closing the descriptor releases it.
BindingLock::~BindingLock() {
    if (fd_ >= 0) ::close(fd_);
}

// Never waits: an empty optional means another holder has the lock, an error means it could not be
// tried. The lock lies on the open file, so a leftover sync.lock does not block anyone.
Result<std::optional<BindingLock>> try_lock_binding(const std::string& workspace_dir) {
    const fs::path folder = fs::path(workspace_dir) / ".morvane";
    if (auto inside = binding_inside(workspace_dir, folder); !inside) return inside.error();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error::format("cannot create {}: {}", folder.string(), ec.message());
    const fs::path file = folder / "sync.lock";
    // O_NOFOLLOW refuses a link in place of the lock file, as only the folder was checked above.
    // O_CLOEXEC keeps a started program from inheriting the descriptor and holding the lock on.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Error::format("cannot open {}: {}", file.string(), std::strerror(errno));
    // Owns the descriptor from here, so the early returns below close it.
    BindingLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A signal broke off the call, which says nothing about the lock, so it is tried again.
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<BindingLock>();
        return Error::format("cannot lock {}: {}", file.string(), std::strerror(errno));
    }
    return std::optional<BindingLock>(std::move(lock));
}

// A project without a binding answers JSON null, not an error.
Result<Json> sync_get_binding(const std::string& workspace_dir) {
    auto binding = read_binding(workspace_dir);
    if (!binding) return binding.error();
    if (!*binding) return Json(nullptr);
    return schema::write_json(BindingInfo{(*binding)->remoteWorkspaceId, (*binding)->remoteWorkspaceName});
}

Result<void> sync_bind_workspace(const std::string& workspace_dir, const std::string& remote_workspace_id,
                                 const std::string& remote_workspace_name) {
    // The account is needed because its base URL is stored with the binding.
    const auto account = load_account();
    if (!account) return Error(std::string(not_connected));
    // A link made while a pull runs would be overwritten by its final write.
    auto lock = try_lock_binding(workspace_dir);
    if (!lock) return lock.error();
    if (!*lock) return Error(std::string(sync_running));
    auto read = read_binding(workspace_dir);
    if (!read) return read.error();
    Binding binding = read->value_or(Binding{});
    // The per-document state belongs to the workspace it was recorded for, so another id drops it.
    // Binding to the same id again keeps it and only refreshes the name and base URL.
    if (binding.remoteWorkspaceId != remote_workspace_id) {
        binding.documents.clear();
        binding.tooLarge.clear();
    }
    binding.remoteWorkspaceId = remote_workspace_id;
    binding.remoteWorkspaceName = remote_workspace_name;
    binding.baseUrl = account->base_url;
    // `lock` is still alive here and is released only after the write has finished.
    return write_binding(workspace_dir, binding);
}

}  // namespace morvane::desktop::commands::sync
