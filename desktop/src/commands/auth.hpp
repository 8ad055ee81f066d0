#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/shared_state.hpp"
#include "morvane/engine/auth/integration/integration.hpp"
#include "morvane/schema/auth_provider.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::secrets {
struct Store;
}

namespace morvane::desktop::commands::auth {

// The services a fresh engine is built with, the same as the shared engine's.
using EngineServicesFactory = std::function<engine::EngineServices()>;

// The project's auth providers from ".morvane/auth/", sorted by name; never fails.
std::vector<schema::AuthProvider> load_providers(const std::string& workspace_dir);

// Each provider with the stamp of the file a save of it writes, as "stamp".
schema::Json auth_list(const std::string& workspace_dir);

// Writes ".morvane/auth/{slug(name)}.yaml" atomically and drops the engine's cached
// credentials. Refuses a name that slugs to nothing, a file that does not read, and a file
// that holds another provider; one holding `previous_name` holds this provider before a rename.
// With `stamp` (from the listing), a file changed since is left as it is; answers the new stamp.
schema::Result<std::string> auth_write_provider(const std::string& workspace_dir, const schema::AuthProvider& provider,
                                                Engine& engine,
                                                const std::optional<std::string>& previous_name = std::nullopt,
                                                const std::optional<std::string>& stamp = std::nullopt);

// Deletes ".morvane/auth/{slug(name)}.yaml"; a missing file is no error. The engine's cached
// credentials are dropped whatever the deletion did.
schema::Result<void> auth_delete_provider(const std::string& workspace_dir, const std::string& name, Engine& engine);

// The project folder joined with a relative path that stays inside it, symbolic links
// included; the error is the refusal's message.
schema::Result<std::filesystem::path> script_path_in_workspace(const std::string& workspace_dir,
                                                               const std::string& rel_path);
schema::Result<std::string> auth_read_script(const std::string& workspace_dir, const std::string& rel_path);
schema::Result<void> auth_write_script(const std::string& workspace_dir, const std::string& rel_path,
                                       const std::string& content);

// Everything a command acting on one provider resolves with.
struct ProviderContext {
    std::vector<schema::AuthProvider> providers;
    schema::TextMap secrets;  // those of the provider's `secretRefs` that are stored
    std::string workspaceDir;

    const schema::AuthProvider& provider(std::string_view name) const;
    engine::SendCtx sources() const;
};

// Fails with "auth provider '{}' not found in .morvane/auth" before any secret is read.
schema::Result<ProviderContext> provider_context(const std::string& workspace_dir, const std::string& project_id,
                                                 const std::string& provider_name);

// The identity claims of a JWT, read without verifying it; none when the token is not one.
std::optional<schema::Json> identity_claims(std::string_view token);

// A secret for display: its first and last 4 characters from 16 characters on, otherwise one
// "•" per character (at least one).
std::string mask(std::string_view value);
schema::TextMap masked_vars(const schema::TextMap& vars);

// {"vars": masked variables, "claims": the token's claims when it has any}.
schema::Json auth_test_result(const engine::auth::AuthOutcome& outcome);

boost::asio::awaitable<schema::Result<schema::Json>> auth_test(Engine& shared, EngineServicesFactory services,
                                                               std::string workspace_dir, std::string project_id,
                                                               std::string provider_name, schema::TextMap env_variables,
                                                               std::optional<std::string> sender,
                                                               std::optional<std::string> org);
boost::asio::awaitable<schema::Result<schema::Json>> auth_claims(Engine& engine, std::string workspace_dir,
                                                                 std::string project_id, std::string provider_name,
                                                                 schema::TextMap env_variables,
                                                                 std::optional<std::string> sender,
                                                                 std::optional<std::string> org);
boost::asio::awaitable<schema::Result<std::string>> auth_token(Engine& engine, std::string workspace_dir,
                                                               std::string project_id, std::string provider_name,
                                                               schema::TextMap env_variables,
                                                               std::optional<std::string> sender);

// The OAuth commands: discovery, the browser and device sign-ins and the sender directory.
boost::asio::awaitable<schema::Result<schema::Json>> auth_discover_oidc(Engine& engine, std::string issuer);
boost::asio::awaitable<schema::Result<schema::Json>> auth_begin_authorization(
    Engine& engine, std::string workspace_dir, std::string project_id, std::string provider_name,
    schema::TextMap env_variables, std::optional<std::string> sender);
boost::asio::awaitable<schema::Result<schema::Json>> auth_await_authorization(Engine& engine, std::string flow_id,
                                                                              std::string workspace_dir,
                                                                              std::string provider_name,
                                                                              std::optional<std::string> sender);
// True when a pending sign-in was dropped or a loopback listener was sent the wake-up.
boost::asio::awaitable<schema::Result<schema::Json>> auth_cancel_authorization(Engine& engine, std::string flow_id,
                                                                               std::optional<std::string> redirect_uri);
boost::asio::awaitable<schema::Result<schema::Json>> auth_begin_device_authorization(
    Engine& engine, std::string workspace_dir, std::string project_id, std::string provider_name,
    schema::TextMap env_variables, std::optional<std::string> sender);
boost::asio::awaitable<schema::Result<schema::Json>> auth_await_device_authorization(
    Engine& engine, std::string flow_id, std::string workspace_dir, std::string provider_name,
    std::optional<std::string> sender);
boost::asio::awaitable<schema::Result<schema::Json>> auth_list_oidc_senders(Engine& engine, std::string workspace_dir,
                                                                            std::string project_id,
                                                                            std::string provider_name,
                                                                            schema::TextMap env_variables);

// A sender candidate of a listing: "tenant" and "vars" are written only when not empty.
struct FetchedSender {
    std::string id;
    std::string label;
    std::string tenant;
    schema::TextMap vars;
};
schema::Json senders_json(const std::vector<FetchedSender>& senders);

// The user listings of the identity services, as sender candidates in the service's order;
// `options` says where the services are, `store` holds the project secrets.
using Listing = boost::asio::awaitable<schema::Result<schema::Json>>(engine::auth::integration::Options options,
                                                                     secrets::Store& store, std::string workspace_dir,
                                                                     std::string project_id, std::string provider_name);
Listing auth_list_firebase_users;
Listing auth_list_supabase_users;
Listing auth_list_auth0_users;
// Clerk users with their organisations as tenant.
Listing auth_list_clerk_users;
// The organisations one Clerk user belongs to, with the user's role in each.
boost::asio::awaitable<schema::Result<schema::Json>> auth_list_orgs(engine::auth::integration::Options options,
                                                                    secrets::Store& store, std::string workspace_dir,
                                                                    std::string project_id, std::string provider_name,
                                                                    std::string sender);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::auth
