/*
 * Binds the names of the cloud sync commands to the functions that carry them out. Each entry
 * gives the name, the function and then one source for each of its parameters: shared state, a
 * handle of the app, or a key of the caller's arguments. The names and key strings are the
 * contract with the caller, so renaming one here breaks the calls that use it.
 */
#include "commands/sync/commands.hpp"

#include <string>

#include "commands/sync/binding.hpp"
#include "commands/sync/settings_backup.hpp"
#include "commands/sync/signin.hpp"
#include "commands/sync/sync.hpp"
#include "commands/sync/uploads.hpp"
#include "lib/command_table.hpp"

namespace morvane::desktop::commands::sync {

void register_commands(CommandTable& table) {
    using std::string;
    // Kept short because nearly every cloud command takes the shared transfers as its first
    // parameter.
    const auto transfers = state<Transfers>;
    table.async("sync_connect", sync_connect, transfers, key<string>("deviceToken"));
    table.async("sync_login", sync_login, transfers, app_handle, runtime_handle);
    // Wrapped so that the entry has a Result to return; the cancel itself reports nothing.
    table.sync("sync_login_cancel", [] {
        sync_login_cancel();
        return Result<void>{};
    });
    table.async("sync_status", sync_status, transfers);
    table.async("sync_disconnect", sync_disconnect);
    table.async("sync_list_remote_workspaces", sync_list_remote_workspaces, transfers);
    table.sync("sync_get_binding", sync_get_binding, key<string>("workspaceDir"));
    // The keys follow the order of the function's parameters. All three are strings, so the
    // compiler would not notice two of them swapped.
    table.sync("sync_bind_workspace", sync_bind_workspace, key<string>("workspaceDir"), key<string>("remoteWorkspaceId"),
               key<string>("remoteWorkspaceName"));
    table.async("sync_push", sync_push, transfers, key<string>("workspaceDir"));
    table.async("sync_pull", sync_pull, transfers, key<string>("workspaceDir"));
    table.async("sync_pull_document", sync_pull_document, transfers, key<string>("workspaceDir"), key<string>("kind"),
                key<string>("name"));
    table.async("sync_overwrite_document", sync_overwrite_document, transfers, key<string>("workspaceDir"),
                key<string>("kind"), key<string>("name"));
    table.async("sync_delete_remote_document", sync_delete_remote_document, transfers, key<string>("workspaceDir"),
                key<string>("kind"), key<string>("name"));
    table.async("sync_settings_fetch", sync_settings_fetch, transfers);
    table.async("sync_settings_backup", sync_settings_backup, transfers, key<Json>("doc"));
    table.async("sync_push_request_history", sync_push_request_history, transfers, key<string>("remoteWorkspaceId"),
                key<HistoryEntries>("entries"));
    table.async("sync_push_chain_runs", sync_push_chain_runs, transfers, key<string>("remoteWorkspaceId"),
                key<ChainRuns>("runs"));
    table.async("sync_push_contract_drift", sync_push_contract_drift, transfers, key<string>("remoteWorkspaceId"),
                key<DriftFindings>("findings"));
}

}  // namespace morvane::desktop::commands::sync
