/*
 * Declares the coroutines that sync a whole project folder or one document in it, chosen by kind
 * and name, and the record that describes one conflicting document. Each coroutine takes its
 * strings by value, so they stay valid while it is suspended, but holds `Transfers` by reference,
 * so that object must outlive the awaited call. Failures come back in the `Result`.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/sync/client.hpp"

// Push, pull and the per-document resolutions of a linked project folder.
namespace morvane::desktop::commands::sync {

struct ConflictItem {
    std::string operation;
    std::string kind;
    std::string name;
    std::int64_t serverVersion = 0;
};

boost::asio::awaitable<Result<Json>> sync_push(Transfers& transfers, std::string workspace_dir);
boost::asio::awaitable<Result<Json>> sync_pull(Transfers& transfers, std::string workspace_dir);
boost::asio::awaitable<Result<Json>> sync_pull_document(Transfers& transfers, std::string workspace_dir,
                                                        std::string kind, std::string name);
boost::asio::awaitable<Result<std::int64_t>> sync_overwrite_document(Transfers& transfers, std::string workspace_dir,
                                                                     std::string kind, std::string name);
boost::asio::awaitable<Result<void>> sync_delete_remote_document(Transfers& transfers, std::string workspace_dir,
                                                                 std::string kind, std::string name);

}  // namespace morvane::desktop::commands::sync

namespace morvane::schema {
// The strings are the JSON key names and must stay in step with the members. The specialization
// has to be seen before any code reads or writes a `ConflictItem` through the schema.
template <>
inline constexpr auto fields_of<desktop::commands::sync::ConflictItem> =
    record("ConflictItem", field("operation", &desktop::commands::sync::ConflictItem::operation),
           field("kind", &desktop::commands::sync::ConflictItem::kind),
           field("name", &desktop::commands::sync::ConflictItem::name),
           field("serverVersion", &desktop::commands::sync::ConflictItem::serverVersion));
}  // namespace morvane::schema
