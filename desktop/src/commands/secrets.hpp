#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "morvane/schema/result.hpp"
#include "secrets/data_dir.hpp"
#include "secrets/store.hpp"

namespace morvane::desktop::commands::secrets {

// Drops every credential the engine has cached, since it may have been obtained with an old value.
using ClearAuthCache = std::function<void()>;

struct SecretSetArgs {
    std::string project_id;
    std::string key;  // the secret name
    std::string value;
    bool keychain = false;
};

struct SecretDeleteArgs {
    std::string project_id;
    std::string key;
};

// Where a stored secret went.
enum class SecretPlace { Keychain, File };

// Stores the value in the chosen store and removes the other store's copy, so that the store
// written last is the one read after a restart too. Where the keychain is chosen but none answers
// on this desktop, the value goes to the encrypted file instead; the answer says where it went.
schema::Result<SecretPlace> secret_set(Store& store, const ClearAuthCache& clear_auth_cache, const SecretSetArgs& args);
// The store a secret meant for the keychain goes to now: the file where no keychain answers.
SecretPlace keychain_or_file(Store& store);
// Removes the secret from the cache, the keychain and the file.
schema::Result<void> secret_delete(Store& store, const ClearAuthCache& clear_auth_cache,
                                   const SecretDeleteArgs& args);

// IPC handlers: decode the call's arguments object, run, answer JSON null or the error text;
// a secret meant for the keychain that went to the file answers {"store": "encrypted"}.
schema::Result<nlohmann::ordered_json> secret_set_command(const nlohmann::ordered_json& args, Store& store,
                                                          const ClearAuthCache& clear_auth_cache);
schema::Result<nlohmann::ordered_json> secret_delete_command(const nlohmann::ordered_json& args, Store& store,
                                                             const ClearAuthCache& clear_auth_cache);

}  // namespace morvane::desktop::commands::secrets

// The page's way to the application secrets: only the agent gateway's token is reachable.
namespace morvane::desktop::commands::app_secrets {

inline constexpr std::string_view PAGE_KEY = "mcp.token";

schema::Result<std::optional<std::string>> app_secret_get(const secrets::DataDir& dir, std::string_view key);
// Stores the value without white space at either end.
schema::Result<void> app_secret_set(const secrets::DataDir& dir, std::string_view key, std::string_view value);
schema::Result<void> app_secret_delete(const secrets::DataDir& dir, std::string_view key);

schema::Result<nlohmann::ordered_json> app_secret_get_command(const nlohmann::ordered_json& args,
                                                              const secrets::DataDir& dir);
schema::Result<nlohmann::ordered_json> app_secret_set_command(const nlohmann::ordered_json& args,
                                                              const secrets::DataDir& dir);
schema::Result<nlohmann::ordered_json> app_secret_delete_command(const nlohmann::ordered_json& args,
                                                                 const secrets::DataDir& dir);

}  // namespace morvane::desktop::commands::app_secrets

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::secrets {
// secret_set, secret_delete and the page's three application-secret commands.
void register_commands(CommandTable& table);
}  // namespace morvane::desktop::commands::secrets
