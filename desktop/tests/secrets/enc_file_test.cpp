/*
 * Checks the encrypted secrets file at the level of its bytes: its layout, its permissions, when
 * it is rewritten and when a write must be refused. The code under test writes and reads
 * secrets.enc and secrets.key, while open_sealed and seal from the test support do the same
 * cryptography on their own, so a mistake in the format cannot cancel itself out. Reads answer
 * with an empty map when the file cannot be used, whereas writes fail and leave it alone. Several
 * tests rely on each save taking a new nonce: unchanged bytes mean that no save took place.
 */
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvane/schema/named_file.hpp"
#include "secrets/enc_file.hpp"
#include "secrets/store.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace morvane::desktop::commands::secrets;
using namespace morvane::desktop::commands::secrets::testing;
using morvane::schema::TextMap;

namespace {

// The folder does not exist when a test begins, so a test that plants files itself has to create
// it first, or let a first write do so.
class FileStore : public ::testing::Test {
public:
    Scratch scratch;
    fs::path folder = scratch.path() / "app" / "data";  // missing parents are made on first write
    DataDir dir{folder};
    fs::path key_file = folder / "secrets.key";
    fs::path enc_file = folder / "secrets.enc";

    // A file that does not open gives a marker text instead of an exception, so the comparison
    // fails with something readable.
    std::string plaintext() { return open_sealed(read_bytes(key_file), read_bytes(enc_file)).value_or("<sealed wrong>"); }
    // Keeps only the permission bits and drops the file type. A path that cannot be examined gives
    // 0, as the struct starts zeroed.
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
};

// The members are added out of order, so the order in the file comes from the map and not from the
// sequence of writes.
TEST_F(FileStore, WritesCompactJsonInKeyByteOrderSealedWithNonceAndTag) {
    ASSERT_TRUE(app_secret_set(dir, "mcp.token", "tok"));
    // Returning true has the changed map saved; the changes are made on the map in memory and
    // reach the file in one write.
    ASSERT_TRUE(change_enc_map(dir, [](TextMap& map) {
        map[project_key("p1", "api")] = "v\"1\n";
        map["\xc3\xa9t\xc3\xa9"] = "accent";  // bytes above ASCII sort last
        map["ai.anthropic.apiKey"] = "sk";
        return true;
    }));

    const std::string expected =
        R"({"ai.anthropic.apiKey":"sk","mcp.token":"tok","p1\u0000api":"v\"1\n",)"
        "\"\xc3\xa9t\xc3\xa9\":\"accent\"}";
    EXPECT_EQ(plaintext(), expected);
    EXPECT_EQ(read_bytes(key_file).size(), 32u);
    // A 12-byte nonce, the text at its own length, and a 16-byte tag.
    EXPECT_EQ(read_bytes(enc_file).size(), 12 + expected.size() + 16);
    EXPECT_EQ(load_enc_map(dir), (TextMap{{"ai.anthropic.apiKey", "sk"},
                                          {"mcp.token", "tok"},
                                          {project_key("p1", "api"), "v\"1\n"},
                                          {"\xc3\xa9t\xc3\xa9", "accent"}}));
    EXPECT_EQ(app_secret_get(dir, "mcp.token"), "tok");
    EXPECT_EQ(app_secret_get(dir, "cloud.account"), std::nullopt);
}

TEST_F(FileStore, FilesAreOwnerOnlyAndNoTemporaryFileStays) {
    ASSERT_TRUE(app_secret_set(dir, "mcp.token", "tok"));
    // The second save replaces an existing file, so the permissions and the leftovers are checked
    // for a replacement as well as for a first write.
    ASSERT_TRUE(app_secret_set(dir, "mcp.token", "tok2"));
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(mode_of(enc_file), 0600u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"secrets.enc", "secrets.key"}));
}

// AES-GCM loses its protection when a nonce is used twice with one key, so even saving the same
// value again must draw a new one. The first 12 bytes differ while both files open to the same
// text.
TEST_F(FileStore, EverySaveTakesANewNonce) {
    ASSERT_TRUE(app_secret_set(dir, "mcp.token", "tok"));
    std::string first = read_bytes(enc_file);
    ASSERT_TRUE(app_secret_set(dir, "mcp.token", "tok"));
    std::string second = read_bytes(enc_file);
    EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
    EXPECT_EQ(open_sealed(read_bytes(key_file), first), open_sealed(read_bytes(key_file), second));
}

TEST_F(FileStore, DeletingLeavesTheEmptyMapAndAnAbsentKeyRewritesNothing) {
    ASSERT_TRUE(app_secret_set(dir, "mcp.token", "tok"));
    ASSERT_TRUE(app_secret_delete(dir, "mcp.token"));
    // An empty map is still sealed: 12 bytes of nonce, 2 for the braces and 16 of tag make 30.
    EXPECT_EQ(read_bytes(enc_file).size(), 30u);
    EXPECT_EQ(plaintext(), "{}");

    std::string before = read_bytes(enc_file);
    ASSERT_TRUE(app_secret_delete(dir, "mcp.token"));
    EXPECT_EQ(read_bytes(enc_file), before);
}

TEST_F(FileStore, ReadsMakeNoKeyAndTakeTheLaterOfTwoEqualMembers) {
    EXPECT_EQ(load_enc_map(dir), TextMap{});
    EXPECT_FALSE(fs::exists(folder));

    // Writes once so that a key exists to seal the handmade text with.
    ASSERT_TRUE(app_secret_set(dir, "seed", "x"));
    // The map can hold a name only once, so a text with "a" twice has to be sealed by hand.
    write_bytes(enc_file, seal(read_bytes(key_file), R"({"a":"1", "a":"2"})"));
    EXPECT_EQ(load_enc_map(dir), (TextMap{{"a", "2"}}));
}

// A secrets file that exists but cannot be opened holds secrets that may still be recovered
// (with the right key), so no write may replace it.
TEST_F(FileStore, AnUndecryptableFileReadsEmptyAndIsNeverOverwritten) {
    struct Case {
        const char* name;
        // Applied to a file that was valid a moment before, so each case has just one thing wrong.
        std::function<void(FileStore&)> damage;
        const char* reason;
    } cases[] = {
        {"key missing", [](FileStore& t) { fs::remove(t.key_file); }, "secrets.key is missing"},
        {"key too short", [](FileStore& t) { write_bytes(t.key_file, std::string(31, 'k')); },
         "does not hold a 32-byte key"},
        {"other key", [](FileStore& t) { write_bytes(t.key_file, std::string(32, 'k')); }, "another key"},
        {"tag broken",
         [](FileStore& t) {
             std::string bytes = read_bytes(t.enc_file);
             // Flips one bit of the last byte, which belongs to the tag; key, nonce and encrypted
             // text stay intact.
             bytes.back() ^= 1;
             write_bytes(t.enc_file, bytes);
         },
         "damaged"},
        {"too short", [](FileStore& t) { write_bytes(t.enc_file, "short"); }, "damaged"},
        {"empty", [](FileStore& t) { write_bytes(t.enc_file, ""); }, "damaged"},
        {"not an object of texts",
         [](FileStore& t) { write_bytes(t.enc_file, seal(read_bytes(t.key_file), R"({"a":1})")); },
         "not a JSON object of texts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with a new key and a valid file, as the previous case left a broken
        // pair behind.
        fs::remove_all(folder);
        ASSERT_TRUE(app_secret_set(dir, "mcp.token", "tok"));
        c.damage(*this);
        // Where the key was removed, the check below makes sure that the refused write did not
        // create a new one.
        const bool had_key = fs::exists(key_file);
        const std::string key_before = had_key ? read_bytes(key_file) : "";
        const std::string enc_before = read_bytes(enc_file);

        // A read gives no error here, so an empty map does not mean that the file holds no
        // secrets.
        EXPECT_EQ(load_enc_map(dir), TextMap{});
        auto written = app_secret_set(dir, "other", "x");
        ASSERT_FALSE(written);
        // The message has to be enough to act on: which file, what is wrong with it, and that it
        // can be moved.
        EXPECT_NE(written.error().message.find(enc_file.string()), std::string::npos) << written.error().message;
        EXPECT_NE(written.error().message.find(c.reason), std::string::npos) << written.error().message;
        EXPECT_NE(written.error().message.find("move"), std::string::npos) << written.error().message;
        EXPECT_FALSE(app_secret_delete(dir, "mcp.token"));

        EXPECT_EQ(read_bytes(enc_file), enc_before);
        EXPECT_EQ(fs::exists(key_file), had_key);
        if (had_key) {
            EXPECT_EQ(read_bytes(key_file), key_before);
        }
    }
}

// The counterpart of the "key too short" case above: without a secrets file nothing depends on the
// old key, so a bad one may be replaced.
TEST_F(FileStore, AKeyOfTheWrongLengthIsReplacedWhileNoSecretsFileExists) {
    fs::create_directories(folder);
    write_bytes(key_file, "short");
    ASSERT_TRUE(app_secret_set(dir, "mcp.token", "tok"));
    EXPECT_EQ(read_bytes(key_file).size(), 32u);
    EXPECT_EQ(app_secret_get(dir, "mcp.token"), "tok");
}

TEST_F(FileStore, FailuresOfTheFolderAndOfReading) {
    DataDir unset;
    EXPECT_EQ(load_enc_map(unset), TextMap{});
    EXPECT_EQ(app_secret_set(unset, "mcp.token", "x").error().message, "app data dir not initialized");
    EXPECT_EQ(app_secret_delete(unset, "mcp.token").error().message, "app data dir not initialized");

    fs::create_directories(folder.parent_path());
    // A plain file in the folder's place makes it impossible to create the folder.
    write_bytes(folder, "a file where the folder should be");
    auto blocked = app_secret_set(dir, "mcp.token", "x");
    ASSERT_FALSE(blocked);
    // Finding the text at position 0 is a test for a prefix; the rest of the message is left open.
    EXPECT_EQ(blocked.error().message.rfind("cannot ", 0), 0u) << blocked.error().message;
    fs::remove(folder);

    // What is not a regular file of a secrets file's size is never waited on nor read whole.
    const std::pair<std::function<void()>, std::string> planted[] = {
        {[&] { fs::create_directories(enc_file); }, enc_file.string() + " is not a regular file"},
        {[&] { ASSERT_EQ(::mkfifo(enc_file.c_str(), 0600), 0); }, enc_file.string() + " is not a regular file"},
        {[&] {
             write_bytes(enc_file, "sealed");
             // Grows the file to one byte over the limit without writing that much data.
             fs::resize_file(enc_file, morvane::schema::max_document_file_bytes + 1);
         },
         enc_file.string() + " is larger than " + std::to_string(morvane::schema::max_document_file_bytes) + " bytes"},
    };
    for (const auto& [plant, reason] : planted) {
        fs::create_directories(folder);
        plant();
        EXPECT_EQ(load_enc_map(dir), TextMap{}) << reason;
        auto unreadable = app_secret_set(dir, "mcp.token", "x");
        ASSERT_FALSE(unreadable) << reason;
        EXPECT_EQ(unreadable.error().message, "cannot read " + enc_file.string() + ": " + reason);
        // Clears the path for the next case, whether it holds a directory, a FIFO or a file.
        fs::remove_all(enc_file);
    }
}

// Each write loads the whole map, adds one member and saves it. If two writers loaded the same
// map, the later save would drop the other's member, so all 8 x 10 = 80 distinct keys must be
// there at the end.
TEST_F(FileStore, ConcurrentWritersLoseNoMember) {
    constexpr int writers = 8, each = 10;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < each; ++i) ASSERT_TRUE(app_secret_set(dir, fmt::format("k{}.{}", w, i), "v"));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(load_enc_map(dir).size(), static_cast<size_t>(writers * each));
}

}  // namespace
