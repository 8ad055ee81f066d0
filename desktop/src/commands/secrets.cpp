/*
 * Keeps project secrets in step across three places, the in-memory cache, the system keychain and
 * an encrypted file, and gives the page access to a single application secret. secret_set and
 * secret_delete change the cache under its mutex and have the engine drop the credentials it
 * holds. Each operation can be called in two ways: the *_command functions take a JSON arguments
 * object and decode it with `required`, while register_commands binds lambdas whose arguments the
 * table decodes. The app_secret functions check the key before they hand over to the store.
 */
#include "commands/secrets.hpp"

#include <fmt/format.h>

#include "secrets/enc_file.hpp"
#include "secrets/keychain.hpp"
#include "lib/command_table.hpp"
#include "lib/shared_state.hpp"

namespace morvane::desktop::commands {
namespace {

using nlohmann::ordered_json;
using schema::Error;
using schema::Result;

// A required argument, failing as the dispatcher words it.
template <class T>
Result<T> required(const ordered_json& args, std::string_view command, const char* key) {
    // With key `value` and command `secret_set`, a missing argument reads: invalid args `value`
    // for command `secret_set`: command secret_set missing required key value.
    auto invalid = [&](std::string_view why) {
        return Error::format("invalid args `{}` for command `{}`: {}", key, command, why);
    };
    // Arguments that are null or an array are reported as a missing key too. A key that is present
    // but null passes this test and fails in the conversion below, since null is neither a string
    // nor a boolean.
    if (!args.is_object() || !args.contains(key))
        return invalid(fmt::format("command {} missing required key {}", command, key));
    try {
        return args.at(key).get<T>();
    } catch (const nlohmann::json::exception& e) {
        // The converter's message names the expected and the found type, never the value.
        return invalid(e.what());
    }
}

// Success without a value becomes JSON null, and an error passes through unchanged.
Result<ordered_json> answer_null(const Result<void>& done) {
    if (!done) return done.error();
    return ordered_json(nullptr);
}

}  // namespace

namespace secrets {
namespace {

// Only a caller who asked for the keychain is told about the file. With `keychain` false the value
// also lies in the file, but the answer is null because that was the request.
Result<ordered_json> set_answer(bool keychain, const Result<SecretPlace>& placed) {
    if (!placed) return placed.error();
    if (keychain && *placed == SecretPlace::File) return ordered_json{{"store", "encrypted"}};
    return ordered_json(nullptr);
}

}  // namespace

// The new value is made durable first, then cached, and only then is the other store's copy
// removed. A failure in the first step returns before the cache or the other copy is touched.
Result<SecretPlace> secret_set(Store& store, const ClearAuthCache& clear_auth_cache, const SecretSetArgs& args) {
    SecretPlace place = args.keychain ? SecretPlace::Keychain : SecretPlace::File;
    if (args.keychain) {
        auto entry = keychain_entry(store.keychain, args.project_id, args.key);
        // Failing to get an entry and failing to write through it are folded into one Result, so
        // the two checks below cover both cases.
        Result<void> stored = entry ? (*entry)->set_password(args.value) : Result<void>(entry.error());
        // No keychain on this desktop: the value is kept in the file rather than lost.
        if (!stored && !keychain_unavailable(stored.error())) return stored.error();
        if (!stored) place = SecretPlace::File;
    }
    // This tests `place` and not `args.keychain`, because the keychain branch may just have
    // switched it to File.
    if (place == SecretPlace::File) {
        auto saved = change_enc_map(store.data_dir, [&](schema::TextMap& map) {
            map[project_key(args.project_id, args.key)] = args.value;
            return true;
        });
        if (!saved) return saved.error();
    }
    {
        // The inner block releases the mutex before clear_auth_cache runs, so the callback never
        // executes under the cache lock.
        std::lock_guard lock(store.cache.mutex);
        store.cache.values[project_key(args.project_id, args.key)] = args.value;
    }
    // It runs after the cache holds the new value, so a credential obtained from here on is built
    // from that value. It also comes before the clean-up below, whose failure therefore cannot
    // skip it.
    clear_auth_cache();

    if (place == SecretPlace::Keychain) {
        // Best effort: reads ask the keychain before the file, so a copy left here is never read.
        (void)change_enc_map(store.data_dir, [&](schema::TextMap& map) {
            // The callback's answer tells whether the map was changed; when there was no older
            // copy, erase returns 0 and the answer is false.
            return map.erase(project_key(args.project_id, args.key)) > 0;
        });
        return place;
    }
    // An older keychain copy would win over the file after a restart. Where no keychain can be
    // reached there is nothing to remove now.
    auto entry = keychain_entry(store.keychain, args.project_id, args.key);
    if (!entry) return place;
    // At this point the file and the cache already hold the new value. A caller that gets this
    // error must not take it to mean that nothing was stored.
    if (auto removed = (*entry)->delete_password(); !removed)
        return Error::format("the secret was saved, but an older copy in the keychain could not be removed: {}",
                             removed.error().message);
    return place;
}

SecretPlace keychain_or_file(Store& store) {
    return store.keychain.answers() ? SecretPlace::Keychain : SecretPlace::File;
}

// The copies go in a fixed order: cache, keychain, file. If the keychain refuses the removal, the
// function returns with the file untouched, and the call can be repeated. A name missing from the
// cache or the file is no error, since erase then simply removes nothing.
Result<void> secret_delete(Store& store, const ClearAuthCache& clear_auth_cache, const SecretDeleteArgs& args) {
    const std::string key = project_key(args.project_id, args.key);
    {
        std::lock_guard lock(store.cache.mutex);
        store.cache.values.erase(key);
    }
    // A keychain that cannot be reached holds nothing that could be read, so the file goes next.
    if (auto entry = keychain_entry(store.keychain, args.project_id, args.key)) {
        if (auto removed = (*entry)->delete_password(); !removed) return removed;
    }
    auto saved = change_enc_map(store.data_dir, [&](schema::TextMap& map) { return map.erase(key) > 0; });
    if (!saved) return saved;
    clear_auth_cache();
    return {};
}

Result<ordered_json> secret_set_command(const ordered_json& args, Store& store,
                                        const ClearAuthCache& clear_auth_cache) {
    constexpr std::string_view command = "secret_set";
    auto project_id = required<std::string>(args, command, "projectId");
    if (!project_id) return project_id.error();
    auto key = required<std::string>(args, command, "key");
    if (!key) return key.error();
    auto value = required<std::string>(args, command, "value");
    if (!value) return value.error();
    auto keychain = required<bool>(args, command, "keychain");
    if (!keychain) return keychain.error();
    // Only the strings are moved. `*keychain` is read for both arguments, whose evaluation order
    // is not fixed, so it has to stay intact.
    return set_answer(*keychain, secret_set(store, clear_auth_cache,
                                            {std::move(*project_id), std::move(*key), std::move(*value), *keychain}));
}

Result<ordered_json> secret_delete_command(const ordered_json& args, Store& store,
                                           const ClearAuthCache& clear_auth_cache) {
    constexpr std::string_view command = "secret_delete";
    auto project_id = required<std::string>(args, command, "projectId");
    if (!project_id) return project_id.error();
    auto key = required<std::string>(args, command, "key");
    if (!key) return key.error();
    return answer_null(secret_delete(store, clear_auth_cache, {std::move(*project_id), std::move(*key)}));
}

}  // namespace secrets

namespace app_secrets {
namespace {

// The comparison is exact, including case. The three app_secret functions call this before they
// reach the store, so a refused key is neither read nor written.
Result<void> reachable(std::string_view key) {
    if (key != PAGE_KEY) return Error::format("app secret `{}` is not accessible from the UI", key);
    return {};
}

// Returns a view into `text`, so the caller's string must outlive it. For "  ab \n" the first kept
// position is 2 and the last is 3, which gives a length of 3 - 2 + 1 = 2. Text made only of blanks
// returns early, as there is no last position to compute with.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

Result<std::optional<std::string>> app_secret_get(const secrets::DataDir& dir, std::string_view key) {
    if (auto ok = reachable(key); !ok) return ok.error();
    // The namespace prefix matters: without it the call would name this same function and recurse.
    return secrets::app_secret_get(dir, key);
}

Result<void> app_secret_set(const secrets::DataDir& dir, std::string_view key, std::string_view value) {
    if (auto ok = reachable(key); !ok) return ok;
    return secrets::app_secret_set(dir, key, trimmed(value));
}

Result<void> app_secret_delete(const secrets::DataDir& dir, std::string_view key) {
    if (auto ok = reachable(key); !ok) return ok;
    return secrets::app_secret_delete(dir, key);
}

Result<ordered_json> app_secret_get_command(const ordered_json& args, const secrets::DataDir& dir) {
    auto key = required<std::string>(args, "app_secret_get", "key");
    if (!key) return key.error();
    auto value = app_secrets::app_secret_get(dir, *key);
    if (!value) return value.error();
    // The outer level of `value` is success or failure, the inner one is presence. A secret that
    // is not set is therefore a successful null and not an error.
    if (!value->has_value()) return ordered_json(nullptr);
    return ordered_json(std::move(**value));
}

Result<ordered_json> app_secret_set_command(const ordered_json& args, const secrets::DataDir& dir) {
    constexpr std::string_view command = "app_secret_set";
    auto key = required<std::string>(args, command, "key");
    if (!key) return key.error();
    auto value = required<std::string>(args, command, "value");
    if (!value) return value.error();
    return answer_null(app_secrets::app_secret_set(dir, *key, *value));
}

Result<ordered_json> app_secret_delete_command(const ordered_json& args, const secrets::DataDir& dir) {
    auto key = required<std::string>(args, "app_secret_delete", "key");
    if (!key) return key.error();
    return answer_null(app_secrets::app_secret_delete(dir, *key));
}

}  // namespace app_secrets
}  // namespace morvane::desktop::commands

namespace morvane::desktop::commands::secrets {

void register_commands(CommandTable& table) {
    // The descriptors after the lambda match its parameters by position, so a parameter that is
    // added or moved needs the same change in that list. `state<Engine>` supplies the engine,
    // which does not come from the caller's arguments.
    table.sync(
        "secret_set",
        [](std::string project_id, std::string key, std::string value, bool keychain, Engine& engine) {
            // The inner lambda captures `engine` by reference, which holds because secret_set
            // calls it before returning and does not keep it.
            return set_answer(keychain, secret_set(process_store(), [&] { engine.clear_auth_cache(); },
                                                   {std::move(project_id), std::move(key), std::move(value), keychain}));
        },
        key<std::string>("projectId"), key<std::string>("key"), key<std::string>("value"), key<bool>("keychain"),
        state<Engine>);
    table.sync(
        "secret_delete",
        [](std::string project_id, std::string key, Engine& engine) {
            return secret_delete(process_store(), [&] { engine.clear_auth_cache(); },
                                 {std::move(project_id), std::move(key)});
        },
        key<std::string>("projectId"), key<std::string>("key"), state<Engine>);
    // The store a secret meant for the keychain goes to now, for Settings to show the one in use.
    table.sync("secret_store", [] {
        // "encrypted" is the same word set_answer uses for the file, so the page can treat both
        // answers alike.
        return nlohmann::ordered_json(keychain_or_file(process_store()) == SecretPlace::Keychain ? "keychain"
                                                                                                : "encrypted");
    });
    table.sync(
        "app_secret_get",
        [](std::string key) -> schema::Result<nlohmann::ordered_json> {
            auto value = app_secrets::app_secret_get(DATA_DIR, key);
            if (!value) return value.error();
            // A default-constructed JSON value is null, which is the answer for a secret that is
            // not set.
            return *value ? nlohmann::ordered_json(**value) : nlohmann::ordered_json();
        },
        key<std::string>("key"));
    table.sync(
        "app_secret_set",
        [](std::string key, std::string value) { return app_secrets::app_secret_set(DATA_DIR, key, value); },
        key<std::string>("key"), key<std::string>("value"));
    table.sync(
        "app_secret_delete", [](std::string key) { return app_secrets::app_secret_delete(DATA_DIR, key); },
        key<std::string>("key"));
}

}  // namespace morvane::desktop::commands::secrets
