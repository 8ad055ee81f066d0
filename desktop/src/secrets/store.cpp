/*
 * Reads project secrets through cache, keychain and file, and application secrets straight from
 * the file. A value found below the cache is copied into it, so later reads of that name stop
 * there; a name found nowhere is not remembered and is looked up again on the next call.
 * Application writes go through change_enc_map, whose callback answers whether to save.
 */
#include "secrets/store.hpp"

#include "secrets/enc_file.hpp"
#include "secrets/secret_service_keychain.hpp"

namespace morvane::desktop::commands::secrets {

using schema::Result;
using schema::TextMap;

Store& process_store() {
    // Declared before the store, which keeps a reference to it: statics are destroyed in reverse
    // order.
    static SecretServiceKeychain keychain;
    static Store store(DATA_DIR, keychain);
    return store;
}

std::string project_key(std::string_view project_id, std::string_view name) {
    std::string key;
    // For p1 and token this is 2 + 1 + 5 = 8 characters.
    key.reserve(project_id.size() + 1 + name.size());
    key.append(project_id).push_back('\0');
    key.append(name);
    return key;
}

TextMap read_secrets(Store& store, std::string_view project_id, const std::vector<std::string>& names) {
    std::lock_guard lock(store.cache.mutex);
    TextMap found;
    std::optional<TextMap> file;
    for (const auto& name : names) {
        const std::string key = project_key(project_id, name);
        if (auto cached = store.cache.values.find(key); cached != store.cache.values.end()) {
            found[name] = cached->second;
            continue;
        }
        // A keychain that is missing, locked or without the entry leaves the file to answer.
        if (auto entry = keychain_entry(store.keychain, project_id, name)) {
            if (auto password = (*entry)->get_password(); password && password->has_value()) {
                // Copied here first, because the next line moves the text out.
                store.cache.values[key] = **password;
                found[name] = std::move(**password);
                continue;
            }
        }
        // An empty map counts as loaded too, so a failed load is not retried for each remaining
        // name.
        if (!file) file = load_enc_map(store.data_dir);
        if (auto stored = file->find(key); stored != file->end()) {
            store.cache.values[key] = stored->second;
            found[name] = stored->second;
        }
    }
    return found;
}

std::optional<std::string> app_secret_get(const DataDir& dir, std::string_view key) {
    TextMap map = load_enc_map(dir);
    auto member = map.find(std::string(key));
    if (member == map.end()) return std::nullopt;
    return std::move(member->second);
}

Result<void> app_secret_set(const DataDir& dir, std::string_view key, std::string_view value) {
    return change_enc_map(dir, [&](TextMap& map) {
        map[std::string(key)] = std::string(value);
        return true;
    });
}

Result<void> app_secret_delete(const DataDir& dir, std::string_view key) {
    // Erasing an absent key returns 0, so the callback answers false and nothing is saved.
    return change_enc_map(dir, [&](TextMap& map) { return map.erase(std::string(key)) > 0; });
}

}  // namespace morvane::desktop::commands::secrets
