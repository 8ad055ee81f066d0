/*
 * Tries the keychain code against a real Secret Service, and in a second suite against a session
 * without one. Values written through SecretServiceKeychain or a Store are looked up again with
 * libsecret directly, so the names under which they are filed are checked independently. Each
 * suite skips itself unless its environment variable is set to 1. New Store objects over the same
 * folder and keychain stand for restarts, because the first one would answer from its cache.
 */
#include <cstdlib>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "commands/secrets.hpp"
#include "secrets/enc_file.hpp"
#include "secrets/secret_service_keychain.hpp"
#include "support.hpp"

using namespace morvane::desktop::commands::secrets;
using namespace morvane::desktop::commands::secrets::testing;
using morvane::schema::TextMap;

namespace {

// These suites run in their own CTest entries, which provide (or take away) the session bus;
// in the plain run they would reach whatever keyring the machine has.
bool asked_for(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && std::string(value) == "1";
}

// Looks the password up by the two documented attributes alone, whatever schema stored it.
std::optional<std::string> stored_password(const std::string& service, const std::string& account) {
    // Zeroed, so the attribute after the two set below has a null name, which ends the list for
    // libsecret.
    SecretSchema any{};
    any.name = "any";
    // Without this flag libsecret would also compare the schema name, and "any" would match no
    // entry stored under another one.
    any.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    any.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    any.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    // The attributes are passed as name and value pairs, and the final nullptr ends them.
    gchar* password = secret_password_lookup_sync(&any, nullptr, &error, "service", service.c_str(), "account",
                                                  account.c_str(), nullptr);
    // A failed lookup also returns a null password; reporting the error keeps it from passing as a
    // missing entry.
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    if (password == nullptr) return std::nullopt;
    std::string text(password);
    // The password belongs to the caller. It is released with libsecret's own function, which also
    // clears the memory, once the copy is made.
    secret_password_free(password);
    return text;
}

// The members are built before SetUp runs, so the keychain object exists in skipped tests too; a
// skip in SetUp keeps the test body from running.
class Keychain : public ::testing::Test {
public:
    void SetUp() override {
        if (!asked_for("MORVANE_TEST_SECRET_SERVICE")) GTEST_SKIP() << "runs under with_secret_service.sh";
    }
    Scratch scratch;
    DataDir dir{scratch.path()};
    SecretServiceKeychain keychain;
    Store store{dir, keychain};
    ClearAuthCache clear = [] {};
};

TEST_F(Keychain, EntriesAreNamedByApplicationAndProjectAndHoldAnyText) {
    // The explicit length keeps the text behind the NUL: 5 bytes before it, as the accented letter
    // takes two, then the NUL and 4 more make 10.
    const std::string value = std::string("p\xc3\xa4ss\0word", 10);
    auto entry = keychain_entry(keychain, "proj-1", "api key");
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(*(*entry)->get_password(), std::nullopt);
    ASSERT_TRUE((*entry)->set_password("first"));
    // A second set on the same entry replaces the first value and does not add another entry.
    ASSERT_TRUE((*entry)->set_password(value));

    EXPECT_EQ(*(*entry)->get_password(), value);
    EXPECT_EQ(stored_password("dev.morvane.app:proj-1", "api key"), value.substr(0, 5));  // the C view ends at the NUL
    EXPECT_EQ(*(*keychain_entry(keychain, "proj-2", "api key"))->get_password(), std::nullopt);

    ASSERT_TRUE((*entry)->delete_password());
    EXPECT_EQ(*(*entry)->get_password(), std::nullopt);
    EXPECT_TRUE((*entry)->delete_password());  // a missing entry is no failure
}

TEST_F(Keychain, NamesTheBusCannotCarryAreRefused) {
    // D-Bus strings must be valid UTF-8 without a NUL. The length of 3 keeps the NUL in the first
    // name, and the byte 0xff occurs in no UTF-8 text.
    EXPECT_FALSE(keychain_entry(keychain, "p", std::string("a\0b", 3)));
    EXPECT_FALSE(keychain_entry(keychain, "p\xff", "a"));
}

// Moves one secret from the keychain to the file and back, then deletes it. After each move the
// place it left must be empty, or a later start could read the outdated copy.
TEST_F(Keychain, TheStoreWrittenLastIsReadAfterARestart) {
    EXPECT_TRUE(keychain.answers());
    EXPECT_EQ(secret_set(store, clear, {"proj", "token", "in keychain", true}).value(), SecretPlace::Keychain);
    EXPECT_EQ(stored_password("dev.morvane.app:proj", "token"), "in keychain");

    ASSERT_TRUE(secret_set(store, clear, {"proj", "token", "in file", false}));
    EXPECT_EQ(stored_password("dev.morvane.app:proj", "token"), std::nullopt);
    Store restarted{dir, keychain};
    EXPECT_EQ(read_secrets(restarted, "proj", {"token"}), (TextMap{{"token", "in file"}}));

    ASSERT_TRUE(secret_set(restarted, clear, {"proj", "token", "back in keychain", true}));
    EXPECT_EQ(load_enc_map(dir).count(project_key("proj", "token")), 0u);
    Store again{dir, keychain};
    EXPECT_EQ(read_secrets(again, "proj", {"token"}), (TextMap{{"token", "back in keychain"}}));

    ASSERT_TRUE(secret_delete(again, clear, {"proj", "token"}));
    EXPECT_EQ(stored_password("dev.morvane.app:proj", "token"), std::nullopt);
    Store emptied{dir, keychain};
    EXPECT_EQ(read_secrets(emptied, "proj", {"token"}), TextMap{});
}

// Takes over the members of Keychain but replaces its SetUp, so these tests depend on their own
// variable and not on the one for a running service.
class NoSecretService : public Keychain {
public:
    void SetUp() override {
        if (!asked_for("MORVANE_TEST_NO_SECRET_SERVICE")) GTEST_SKIP() << "runs with no session bus";
    }
};

TEST_F(NoSecretService, FileSecretsStillWork) {
    ASSERT_TRUE(secret_set(store, clear, {"proj", "token", "v", false}));
    Store restarted{dir, keychain};
    EXPECT_EQ(read_secrets(restarted, "proj", {"token"}), (TextMap{{"token", "v"}}));

    // Meant for the keychain, kept in the file: the value is never lost for want of a keychain.
    EXPECT_FALSE(keychain.answers());
    EXPECT_EQ(keychain_or_file(store), SecretPlace::File);
    auto placed = secret_set(store, clear, {"proj", "token", "w", true});
    ASSERT_TRUE(placed) << placed.error().message;
    // The set reports where the value really went, which here is not the place that was asked for.
    EXPECT_EQ(*placed, SecretPlace::File);
    Store again{dir, keychain};
    EXPECT_EQ(read_secrets(again, "proj", {"token"}), (TextMap{{"token", "w"}}));

    ASSERT_TRUE(secret_delete(store, clear, {"proj", "token"}));
    EXPECT_EQ(load_enc_map(dir), TextMap{});
}

}  // namespace
