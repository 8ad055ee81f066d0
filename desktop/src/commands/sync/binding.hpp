#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morvane/schema/json.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/result.hpp"

// The link of a project folder to a cloud workspace: `.morvane/sync.yaml`, with the version and
// fingerprint of every document at its last exchange.
namespace morvane::desktop::commands::sync {

using schema::Json;
using schema::Result;

struct SyncedState {
    std::int64_t version = 0;
    std::string hash;

    // Unchanged since the last sync: synced once at least, and the content is the same.
    bool matches(const std::string& current) const { return version >= 1 && !hash.empty() && hash == current; }
    bool operator==(const SyncedState&) const = default;
};

// A version of a document too large to fetch or to keep as a file here, and why: it is not asked
// for again until the service lists another version.
struct TooLarge {
    std::int64_t version = 0;
    std::string reason;
    bool operator==(const TooLarge&) const = default;
};

struct Binding {
    std::string remoteWorkspaceId;
    std::string remoteWorkspaceName;
    std::string baseUrl;
    std::map<std::string, SyncedState> documents;
    std::map<std::string, SyncedState> collections;  // the earlier form, merged on reading
    std::map<std::string, TooLarge> tooLarge;
};

struct BindingInfo {
    std::string remoteWorkspaceId;
    std::string remoteWorkspaceName;
};

Result<std::optional<Binding>> read_binding(const std::string& workspace_dir);
// Atomic: a reader sees the old file or the new one.
Result<void> write_binding(const std::string& workspace_dir, const Binding& binding);

// An exclusive lock on a project's binding (`flock` on `.morvane/sync.lock`, never opened
// through a link), held by one push, pull or resolution at a time across processes.
inline constexpr std::string_view sync_running = "another sync of this project is running";
class BindingLock {
public:
    BindingLock() = default;
    explicit BindingLock(int fd) : fd_(fd) {}
    BindingLock(BindingLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    BindingLock& operator=(BindingLock&& other) noexcept;
    ~BindingLock();

private:
    int fd_ = -1;
};
// The lock, or none while another holder has it.
Result<std::optional<BindingLock>> try_lock_binding(const std::string& workspace_dir);

Result<Json> sync_get_binding(const std::string& workspace_dir);
Result<void> sync_bind_workspace(const std::string& workspace_dir, const std::string& remote_workspace_id,
                                 const std::string& remote_workspace_name);

}  // namespace morvane::desktop::commands::sync

namespace morvane::schema {
template <>
inline constexpr auto fields_of<desktop::commands::sync::SyncedState> =
    record("SyncedState", field("version", &desktop::commands::sync::SyncedState::version),
           field("hash", &desktop::commands::sync::SyncedState::hash, with_default))
        .skipping_unknown();
template <>
inline constexpr auto fields_of<desktop::commands::sync::TooLarge> =
    record("TooLarge", field("version", &desktop::commands::sync::TooLarge::version),
           field("reason", &desktop::commands::sync::TooLarge::reason, with_default))
        .skipping_unknown();
template <>
inline constexpr auto fields_of<desktop::commands::sync::Binding> =
    record("Binding", field("remoteWorkspaceId", &desktop::commands::sync::Binding::remoteWorkspaceId),
           field("remoteWorkspaceName", &desktop::commands::sync::Binding::remoteWorkspaceName, with_default),
           field("baseUrl", &desktop::commands::sync::Binding::baseUrl, with_default),
           field("documents", &desktop::commands::sync::Binding::documents, with_default),
           field("collections", &desktop::commands::sync::Binding::collections, with_default, omit_when_default),
           field("tooLarge", &desktop::commands::sync::Binding::tooLarge, with_default, omit_when_default))
        .skipping_unknown();
template <>
inline constexpr auto fields_of<desktop::commands::sync::BindingInfo> =
    record("BindingInfo", field("remoteWorkspaceId", &desktop::commands::sync::BindingInfo::remoteWorkspaceId),
           field("remoteWorkspaceName", &desktop::commands::sync::BindingInfo::remoteWorkspaceName));
}  // namespace morvane::schema
