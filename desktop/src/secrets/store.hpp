#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/schema/result.hpp"
#include "morvane/schema/text_map.hpp"
#include "secrets/data_dir.hpp"
#include "secrets/keychain.hpp"

namespace morvane::desktop::commands::secrets {

// Project secrets already read in this process, by project key. Never written anywhere and
// never evicted; the set and delete commands keep it current.
struct Cache {
    std::mutex mutex;
    schema::TextMap values;
};

// What the project secrets live in: the encrypted file of the data folder, the keychain, and
// the cache in front of both.
struct Store {
    Store(const DataDir& data_dir, Keychain& keychain) : data_dir(data_dir), keychain(keychain) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const DataDir& data_dir;
    Keychain& keychain;
    Cache cache;
};

// The process's store: DATA_DIR and the desktop's Secret Service.
Store& process_store();

// The project id, one NUL and the secret name. Application keys hold no NUL, so the two kinds
// never meet in the file.
std::string project_key(std::string_view project_id, std::string_view name);

// The values found for the names, by name; names found nowhere are left out. Looks in the
// cache, then the keychain, then the file, which it decrypts at most once. Holds the cache's
// lock for the whole call.
schema::TextMap read_secrets(Store& store, std::string_view project_id, const std::vector<std::string>& names);

// Application secrets live in the file only, under their plain key.
std::optional<std::string> app_secret_get(const DataDir& dir, std::string_view key);
schema::Result<void> app_secret_set(const DataDir& dir, std::string_view key, std::string_view value);
// A key that is not there is success and leaves the file untouched.
schema::Result<void> app_secret_delete(const DataDir& dir, std::string_view key);

}  // namespace morvane::desktop::commands::secrets
