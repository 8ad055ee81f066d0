/*
 * Runs the secret commands against a MemoryKeychain and a real secrets.enc in a scratch folder,
 * then checks both places as well as the answer. A project secret goes through a Store, which has
 * a cache in front of the keychain and the file, while the application secrets take only the
 * DataDir. Tests therefore look at each place directly, and build a second Store over the same
 * places to stand for a restart, since its cache starts empty. The count of cleared credential
 * caches is checked too: a set or delete that left the stored value as it was must not raise it.
 */
#include <gtest/gtest.h>

#include "commands/secrets.hpp"
#include "secrets/enc_file.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace morvane::desktop::commands;
using namespace morvane::desktop::commands::secrets;
using namespace morvane::desktop::commands::secrets::testing;
using morvane::schema::TextMap;

namespace {

// The members depend on their order: dir takes its path from scratch, and store is built on dir
// and keychain, so each must be declared after what it uses. GoogleTest makes a new fixture for
// each test, so no file, password or count passes from one test to the next.
class SecretCommands : public ::testing::Test {
public:
    Scratch scratch;
    DataDir dir{scratch.path()};
    MemoryKeychain keychain;
    Store store{dir, keychain};
    int cleared = 0;
    // Counts the calls instead of clearing anything, so a test can tell a call that was made from
    // one that was left out.
    ClearAuthCache clear = [this] { ++cleared; };

    // Loads the file afresh and goes round the store, so a value that sits only in the store's
    // cache is not found here.
    std::optional<std::string> in_file(const std::string& project, const std::string& name) {
        TextMap map = load_enc_map(dir);
        auto found = map.find(project_key(project, name));
        if (found == map.end()) return std::nullopt;
        return found->second;
    }
    // The store is a parameter so that a test can ask either the one whose cache is already filled
    // or a restarted one. A secret found nowhere gives an empty map, not an error.
    TextMap read(const std::string& name, Store& from) { return read_secrets(from, "p", {name}); }
};

// The messages are compared whole, so they also show that the rejected value is not repeated:
// "s3cret" is passed with several of the bad arguments and stands in none of the expected errors.
// Arguments that are JSON null are reported like an object with the key missing.
TEST_F(SecretCommands, ArgumentsThatCannotBeDecodedFailBeforeAnythingRuns) {
    struct Case {
        const char* command;
        ordered_json args;
        std::string error;
    } cases[] = {
        {"secret_set", {{"projectId", "p"}, {"key", "k"}, {"value", "s3cret"}},
         "invalid args `keychain` for command `secret_set`: command secret_set missing required key keychain"},
        {"secret_set", {{"projectId", "p"}, {"key", "k"}, {"value", "s3cret"}, {"keychain", "yes"}},
         "invalid args `keychain` for command `secret_set`: [json.exception.type_error.302] type must be boolean, but is string"},
        {"secret_set", {{"projectId", "p"}, {"key", "k"}, {"value", {{"nested", "s3cret"}}}, {"keychain", false}},
         "invalid args `value` for command `secret_set`: [json.exception.type_error.302] type must be string, but is object"},
        {"secret_delete", {{"key", "k"}},
         "invalid args `projectId` for command `secret_delete`: command secret_delete missing required key projectId"},
        {"secret_delete", ordered_json(nullptr),
         "invalid args `projectId` for command `secret_delete`: command secret_delete missing required key projectId"},
        {"app_secret_set", {{"key", "mcp.token"}},
         "invalid args `value` for command `app_secret_set`: command app_secret_set missing required key value"},
        {"app_secret_get", {{"key", nullptr}},
         "invalid args `key` for command `app_secret_get`: [json.exception.type_error.302] type must be string, but is null"},
    };
    for (const auto& c : cases) {
        // Names the failing case by its arguments, as several cases share one command.
        SCOPED_TRACE(c.args.dump());
        std::string command = c.command;
        // Each command has its own parameters, so the choice is spelled out; a command name that
        // matches none of the first three runs app_secret_get_command.
        morvane::schema::Result<ordered_json> answer =
            command == "secret_set"       ? secret_set_command(c.args, store, clear)
            : command == "secret_delete"  ? secret_delete_command(c.args, store, clear)
            : command == "app_secret_set" ? app_secrets::app_secret_set_command(c.args, dir)
                                          : app_secrets::app_secret_get_command(c.args, dir);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, c.error);
    }
    // Decoding comes before every effect: no credentials cleared, no file made, no password
    // stored.
    EXPECT_EQ(cleared, 0);
    EXPECT_FALSE(fs::exists(scratch.path() / "secrets.enc"));
    EXPECT_TRUE(keychain.passwords.empty());
}

TEST_F(SecretCommands, SetInTheFileWinsOverAnOlderKeychainCopyAlsoAfterARestart) {
    // Passwords are filed under a pair: the service, which is the application identifier, a colon
    // and the project, and then the secret's name.
    keychain.passwords[{std::string(APP_IDENTIFIER) + ":p", "k"}] = "old";
    // This read also puts "old" into the store's cache, so the same read after the set shows that
    // the cached value was replaced as well.
    EXPECT_EQ(read("k", store), (TextMap{{"k", "old"}}));

    auto answer = secret_set_command({{"projectId", "p"}, {"key", "k"}, {"value", " new\n"}, {"keychain", false}},
                                     store, clear);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, ordered_json(nullptr));
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(in_file("p", "k"), " new\n");  // stored unchanged, not trimmed
    EXPECT_EQ(keychain.password("p", "k"), std::nullopt);
    EXPECT_EQ(read("k", store), (TextMap{{"k", " new\n"}}));
    // With an empty cache the keychain is asked before the file, so the new value can only come
    // back because the set also removed the keychain's "old".
    Store restarted{dir, keychain};
    EXPECT_EQ(read("k", restarted), (TextMap{{"k", " new\n"}}));
}

TEST_F(SecretCommands, SetInTheKeychainRemovesTheFileCopy) {
    ASSERT_TRUE(secret_set(store, clear, {"p", "k", "old", false}));
    // The last field chooses the keychain. The file copy has to go too, or it would come back as
    // the answer whenever the keychain fails to give one.
    ASSERT_TRUE(secret_set(store, clear, {"p", "k", "new", true}));
    EXPECT_EQ(keychain.password("p", "k"), "new");
    EXPECT_EQ(in_file("p", "k"), std::nullopt);
    EXPECT_EQ(cleared, 2);
    Store restarted{dir, keychain};
    EXPECT_EQ(read("k", restarted), (TextMap{{"k", "new"}}));
}

TEST_F(SecretCommands, AFailedSetChangesNothingAndKeepsTheEngineCredentials) {
    ASSERT_TRUE(secret_set(store, clear, {"p", "k", "before", false}));
    // The set above succeeded and counted once; from here on any count comes from a set that
    // failed.
    cleared = 0;

    // The keychain fails in two ways: with a refusal the entry is handed out and its operations
    // fail, while an unreachable keychain hands out no entry at all.
    keychain.refusal = "Cannot create an item in a locked collection";
    auto refused = secret_set(store, clear, {"p", "k", "after", true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Cannot create an item in a locked collection");

    keychain.refusal.reset();
    keychain.reachable = false;
    EXPECT_FALSE(secret_set(store, clear, {"p", "k", "after", true}));

    // A DataDir that was never given a folder makes the file the failing place, with the keychain
    // still unreachable from the step above.
    DataDir unset;
    Store no_folder{unset, keychain};
    auto no_dir = secret_set(no_folder, clear, {"p", "k", "after", false});
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().message, "app data dir not initialized");

    EXPECT_EQ(cleared, 0);
    EXPECT_EQ(read("k", store), (TextMap{{"k", "before"}}));
    EXPECT_EQ(in_file("p", "k"), "before");
}

TEST_F(SecretCommands, ASecretMeantForAnAbsentKeychainIsKeptInTheFileAndTheAnswerSaysSo) {
    const ordered_json args = {{"projectId", "p"}, {"key", "k"}, {"value", "v"}, {"keychain", true}};
    struct Case {
        const char* name;
        // An absent keychain differs from an unreachable one: here the secret falls back to the
        // file and the set succeeds, whereas an unreachable keychain makes the same set fail.
        bool absent;
        ordered_json answer;
        SecretPlace in_use;
    } cases[] = {
        {"a keychain answers", false, nullptr, SecretPlace::Keychain},
        {"no keychain on this desktop", true, {{"store", "encrypted"}}, SecretPlace::File},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keychain.absent = c.absent;
        // The place is known before anything is stored, and must agree with where the set then
        // puts the value.
        EXPECT_EQ(keychain_or_file(store), c.in_use);
        auto answer = secret_set_command(args, store, clear);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, c.answer);
        EXPECT_EQ(in_file("p", "k"), c.absent ? std::optional<std::string>("v") : std::nullopt);
        Store restarted{dir, keychain};
        EXPECT_EQ(read("k", restarted), (TextMap{{"k", "v"}}));
        // Empties both places for the next case, and shows that a delete also succeeds when no
        // keychain is there.
        ASSERT_TRUE(secret_delete(store, clear, {"p", "k"}));
    }
    // Two cases, each with one set and one delete.
    EXPECT_EQ(cleared, 4);
}

TEST_F(SecretCommands, AKeychainCopyThatCannotBeRemovedIsReportedAfterTheFileIsSaved) {
    // The in-memory entry refuses before it looks for the password, so the removal fails here
    // although no older copy was planted.
    keychain.refusal = "Cannot delete an item in a locked collection";
    auto answer = secret_set(store, clear, {"p", "k", "new", false});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
              "the secret was saved, but an older copy in the keychain could not be removed: "
              "Cannot delete an item in a locked collection");
    EXPECT_EQ(in_file("p", "k"), "new");
    // The answer is an error, yet the stored value has changed, so credentials built from the
    // former one must still be dropped.
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(read("k", store), (TextMap{{"k", "new"}}));
}

TEST_F(SecretCommands, DeleteRemovesEveryCopy) {
    ASSERT_TRUE(secret_set(store, clear, {"p", "k", "file", false}));
    // Planted directly, because a set into the keychain would remove the file copy and leave only
    // one copy to delete.
    keychain.passwords[{std::string(APP_IDENTIFIER) + ":p", "k"}] = "keychain";
    cleared = 0;

    auto answer = secret_delete_command({{"projectId", "p"}, {"key", "k"}}, store, clear);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, ordered_json(nullptr));
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(in_file("p", "k"), std::nullopt);
    EXPECT_EQ(keychain.password("p", "k"), std::nullopt);
    EXPECT_EQ(read("k", store), TextMap{});
}

TEST_F(SecretCommands, DeleteOfASecretStoredNowhereRewritesNothing) {
    // Another secret makes sure the file exists. Every save takes a new nonce, so equal bytes
    // prove that nothing was saved, not merely that the map stayed the same.
    ASSERT_TRUE(app_secret_set(dir, "mcp.token", "t"));
    std::string before = read_bytes(scratch.path() / "secrets.enc");
    ASSERT_TRUE(secret_delete(store, clear, {"p", "nowhere"}));
    EXPECT_EQ(read_bytes(scratch.path() / "secrets.enc"), before);

    keychain.reachable = false;  // no keychain to ask: the file is still cleaned
    ASSERT_TRUE(secret_set(store, clear, {"p", "k", "v", false}));
    ASSERT_TRUE(secret_delete(store, clear, {"p", "k"}));
    EXPECT_EQ(in_file("p", "k"), std::nullopt);
}

TEST_F(SecretCommands, ARefusedKeychainDeletionKeepsTheFileCopyAndTheCredentials) {
    ASSERT_TRUE(secret_set(store, clear, {"p", "k", "v", false}));
    // Makes sure the value is in the cache, so that its absence at the end is the work of the
    // delete.
    EXPECT_EQ(read("k", store), (TextMap{{"k", "v"}}));
    cleared = 0;
    keychain.refusal = "The operation was denied";

    auto answer = secret_delete(store, clear, {"p", "k"});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "The operation was denied");
    EXPECT_EQ(in_file("p", "k"), "v");
    EXPECT_EQ(cleared, 0);
    // The cached value is dropped even though the delete failed, so the next read asks the
    // keychain and the file again.
    EXPECT_EQ(store.cache.values.count(project_key("p", "k")), 0u);
}

TEST_F(SecretCommands, ThePageReachesOnlyTheAgentToken) {
    // The name must match mcp.token exactly: another letter case or a trailing space is refused
    // like any foreign key.
    for (const char* key : {"ai.anthropic.apiKey", "cloud.account", "MCP.TOKEN", "mcp.token "}) {
        SCOPED_TRACE(key);
        std::string refusal = fmt::format("app secret `{}` is not accessible from the UI", key);
        // The native function takes these keys, so there is a value to protect. Reading "native"
        // at the end shows that neither the refused set nor the refused delete touched it.
        ASSERT_TRUE(app_secret_set(dir, key, "native"));
        EXPECT_EQ(app_secrets::app_secret_get_command({{"key", key}}, dir).error().message, refusal);
        EXPECT_EQ(app_secrets::app_secret_set_command({{"key", key}, {"value", "x"}}, dir).error().message, refusal);
        EXPECT_EQ(app_secrets::app_secret_delete_command({{"key", key}}, dir).error().message, refusal);
        EXPECT_EQ(app_secret_get(dir, key), "native");
    }
}

// Only the ends are trimmed: " \ttok en\r\n" becomes "tok en" with its inner space kept. Project
// secrets, by contrast, are stored unchanged.
TEST_F(SecretCommands, TheAgentTokenIsStoredTrimmedAndReadBack) {
    // A token that was never set is answered with JSON null, not with an error.
    EXPECT_EQ(*app_secrets::app_secret_get_command({{"key", "mcp.token"}}, dir), ordered_json(nullptr));
    EXPECT_EQ(*app_secrets::app_secret_set_command({{"key", "mcp.token"}, {"value", " \ttok en\r\n"}}, dir),
              ordered_json(nullptr));
    EXPECT_EQ(app_secret_get(dir, "mcp.token"), "tok en");
    EXPECT_EQ(*app_secrets::app_secret_get_command({{"key", "mcp.token"}}, dir), ordered_json("tok en"));
    EXPECT_EQ(*app_secrets::app_secret_delete_command({{"key", "mcp.token"}}, dir), ordered_json(nullptr));
    EXPECT_EQ(app_secret_get(dir, "mcp.token"), std::nullopt);
}

}  // namespace
