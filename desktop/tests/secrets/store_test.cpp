/*
 * Checks the order in which read_secrets looks for a project's secrets: the store's cache, then
 * the keychain, then the encrypted file. Values are planted behind the store's back, straight into
 * the file or the in-memory keychain, so that the two can disagree and the answer shows which was
 * used. A failing keychain or a missing data folder must not stop the other place from answering.
 * DataDir, which gives the file its folder, is tested at the end on its own.
 */
#include <gtest/gtest.h>

#include "secrets/enc_file.hpp"
#include "secrets/store.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace morvane::desktop::commands::secrets;
using namespace morvane::desktop::commands::secrets::testing;
using morvane::schema::TextMap;

namespace {

class ReadSecrets : public ::testing::Test {
public:
    Scratch scratch;
    DataDir dir{scratch.path()};
    MemoryKeychain keychain;
    Store store{dir, keychain};

    // Goes past the store, so its cache learns nothing of the change. A failed ASSERT leaves only
    // this helper, and the test itself goes on.
    void in_file(const std::string& project, const std::string& name, const std::string& value) {
        ASSERT_TRUE(change_enc_map(dir, [&](TextMap& map) {
            map[project_key(project, name)] = value;
            return true;
        }));
    }
    // Sets the map directly, so it works even while the keychain is made to refuse.
    void in_keychain(const std::string& project, const std::string& name, const std::string& value) {
        keychain.passwords[{std::string(APP_IDENTIFIER) + ":" + project, name}] = value;
    }
};

TEST_F(ReadSecrets, LooksInTheCacheThenTheKeychainThenTheFile) {
    in_file("p", "both", "from file");
    in_keychain("p", "both", "from keychain");
    in_file("p", "file only", "f");
    in_keychain("p", "keychain only", "k");
    in_file("other", "both", "another project");

    // The name found nowhere has no member in the result, and the other project's "both" is not
    // mixed in.
    EXPECT_EQ(read_secrets(store, "p", {"both", "file only", "keychain only", "nowhere"}),
              (TextMap{{"both", "from keychain"}, {"file only", "f"}, {"keychain only", "k"}}));

    // What was read once stays for the process, whatever the stores hold now.
    in_keychain("p", "both", "changed");
    in_file("p", "file only", "changed");
    // Comparing the count shows that the keychain was not even asked, which the unchanged values
    // alone would not prove.
    int lookups = keychain.lookups;
    EXPECT_EQ(read_secrets(store, "p", {"both", "file only"}), (TextMap{{"both", "from keychain"}, {"file only", "f"}}));
    EXPECT_EQ(keychain.lookups, lookups);
}

TEST_F(ReadSecrets, NoNamesTouchesNothingAndARepeatedNameGivesOneMember) {
    EXPECT_EQ(read_secrets(store, "p", {}), TextMap{});
    EXPECT_EQ(keychain.lookups, 0);
    // Reading the file creates no key either, so an empty request leaves the folder as it was.
    EXPECT_FALSE(fs::exists(scratch.path() / "secrets.key"));

    in_keychain("p", "a", "1");
    EXPECT_EQ(read_secrets(store, "p", {"a", "a"}), (TextMap{{"a", "1"}}));
}

TEST_F(ReadSecrets, AKeychainThatFailsLeavesTheFileToAnswer) {
    in_file("p", "a", "f");
    in_keychain("p", "a", "k");
    keychain.refusal = "Cannot unlock the collection";
    EXPECT_EQ(read_secrets(store, "p", {"a"}), (TextMap{{"a", "f"}}));

    // A new store is needed, because the first has "a" in its cache and would answer without
    // asking the keychain.
    Store unreachable{dir, keychain};
    keychain.reachable = false;
    EXPECT_EQ(read_secrets(unreachable, "p", {"a"}), (TextMap{{"a", "f"}}));
}

TEST_F(ReadSecrets, WithoutADataFolderOnlyTheKeychainAnswers) {
    DataDir unset;
    Store no_folder{unset, keychain};
    in_keychain("p", "a", "k");
    EXPECT_EQ(read_secrets(no_folder, "p", {"a", "b"}), (TextMap{{"a", "k"}}));
}

// A project key joins its parts with a NUL byte, so project "mcp" with "token" does not become
// "mcp.token". A project named "mcp." gives yet another key, since its NUL follows the dot.
TEST_F(ReadSecrets, ProjectKeysNeverMeetApplicationKeys) {
    ASSERT_TRUE(app_secret_set(dir, "mcp.token", "application"));
    in_file("mcp", "token", "project");
    in_file("mcp.", "token", "project dot");
    EXPECT_EQ(read_secrets(store, "mcp", {"token"}), (TextMap{{"token", "project"}}));
    EXPECT_EQ(app_secret_get(dir, "mcp.token"), "application");
}

}  // namespace

TEST(DataDirCell, KeepsTheFirstFolderItIsGiven) {
    // Until a folder is set, get returns a null pointer, which must be checked before it is
    // followed.
    DataDir dir;
    EXPECT_EQ(dir.get(), nullptr);
    EXPECT_TRUE(dir.set("first-folder"));
    EXPECT_FALSE(dir.set("second-folder"));
    EXPECT_EQ(*dir.get(), "first-folder");
}
