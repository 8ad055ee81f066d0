/*
 * Runs the collection file commands and ensure_data_dir through a TestApp on a scratch folder,
 * then checks both the reply and what is left on disk. The put helper lays down files as if
 * another program had written them, save_args turns a path into write_collection arguments, and
 * run keeps only the reply. Refusal tests also look at the files involved, because a refused
 * command must leave the user's data as it was. Links, FIFOs and oversized files stand for what a
 * project folder may hold besides ordinary collections.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>

#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/named_file.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

// Needs MORVANE_SOURCE_DIR in the environment, naming the folder that contains schema/tests/data.
fs::path source_file(const std::string& relative) { return fs::path(std::getenv("MORVANE_SOURCE_DIR")) / relative; }

// Reads in binary so that comparisons see the exact bytes, carriage returns included. A file that
// cannot be opened gives an empty string, not a failure.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct CollectionCommandsTest : ::testing::Test {
    testing::TestApp app;
    fs::path dir = testing::scratch_dir("collections");

    Reply run(const std::string& command, Json args) { return app(command, std::move(args)).reply; }
    // What saves `collection` as the file at `path`, its folder the project.
    static Json save_args(const fs::path& path, Json collection) {
        // A path of dir/nested/folders/shop.yaml is sent as workspaceDir dir/nested/folders and
        // name shop.yaml.
        return {{"workspaceDir", path.parent_path().string()}, {"name", path.filename().string()},
                {"collection", std::move(collection)}};
    }
    // Creates missing parent folders, so a path such as f.yaml/g.yaml makes f.yaml a folder. The
    // temporary stream closes at the end of its statement, so the text is on disk before the next
    // command runs.
    void put(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // The smallest collection that loads, and also the exact text the writer produces for a
    // collection with just a version and a name.
    static std::string named(const std::string& name) { return "formatVersion: 2\nname: " + name + "\n"; }
};

// Names are ordered without regard to case: plain byte order would put "Version three" before
// "alpha2". A leading dot does not hide a file, but the extension must be lower case, which leaves
// d.YAML out. The folder f.yaml is neither listed nor entered, and files with bad YAML or bytes
// that are not UTF-8 are dropped without failing the listing.
TEST_F(CollectionCommandsTest, ListingTakesLoadableYamlFilesDirectlyInTheFolderOrderedByName) {
    put(dir / "a.yaml", named("beta"));
    put(dir / "b.yml", named("Alpha"));
    put(dir / ".c.yaml", named("alpha2"));
    // A file of a newer format still loads, so it is listed even though it cannot be saved back.
    put(dir / "newer.yaml", contents(source_file("schema/tests/data/versions/collection_v3.yaml")));
    put(dir / "d.YAML", named("upper-case extension"));
    put(dir / "e.txt", named("text file"));
    put(dir / "f.yaml" / "g.yaml", named("in a sub-folder"));
    put(dir / "broken.yaml", "formatVersion: 2\nname: [unclosed\n");
    put(dir / "latin1.yaml", "formatVersion: 2\nname: caf\xe9\n");

    auto reply = run("list_collections", {{"dir", dir.string()}});
    ASSERT_TRUE(reply.ok) << reply.error;
    const Json expected = Json::array({
        {{"path", (dir / "b.yml").string()}, {"name", "Alpha"}},
        {{"path", (dir / ".c.yaml").string()}, {"name", "alpha2"}},
        {{"path", (dir / "a.yaml").string()}, {"name", "beta"}},
        {{"path", (dir / "newer.yaml").string()}, {"name", "Version three"}},
    });
    EXPECT_EQ(reply.value, expected);
}

TEST_F(CollectionCommandsTest, AListingAskedForUnreadableFilesNamesEachWithItsReason) {
    put(dir / "a.yaml", named("beta"));
    put(dir / "broken.yaml", "formatVersion: 2\nname: [unclosed\n");
    put(dir / "Latin1.yaml", "formatVersion: 2\nname: caf\xe9\n");
    put(dir / "notes.txt", "not a collection");

    auto reply = run("list_collections", {{"dir", dir.string()}, {"unreadable", true}});
    ASSERT_TRUE(reply.ok) << reply.error;
    // Stops here on a wrong count, because the rows are read by index below. The text file is not
    // reported as unreadable: its extension already rules it out.
    ASSERT_EQ(reply.value.size(), 3u) << reply.value.dump();
    EXPECT_EQ(reply.value[0], (Json{{"path", (dir / "a.yaml").string()}, {"name", "beta"}}));
    // An unreadable file has no collection name to show, so its file name takes that place. Byte
    // order would put Latin1.yaml before broken.yaml, so this order also shows that case is
    // ignored.
    for (const auto& [row, file] : {std::pair{1, "broken.yaml"}, std::pair{2, "Latin1.yaml"}}) {
        const Json& entry = reply.value[row];
        const std::string path = (dir / file).string();
        EXPECT_EQ(entry.value("path", ""), path);
        EXPECT_EQ(entry.value("name", ""), file);
        EXPECT_EQ(entry.value("error", ""), run("read_collection", {{"path", path}}).error) << "the reason reading it gives";
    }
    EXPECT_EQ(run("list_collections", {{"dir", dir.string()}}).value.size(), 1u) << "left out unless asked for";
}

TEST_F(CollectionCommandsTest, ListingAFolderThatIsNotThereSaysWhy) {
    const std::string missing = (dir / "nowhere").string();
    auto reply = run("list_collections", {{"dir", missing}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "cannot read " + missing + ": No such file or directory");
    // A folder that exists but holds nothing is an empty list, which keeps it apart from the
    // missing folder above.
    EXPECT_EQ(run("list_collections", {{"dir", dir.string()}}).value, Json::array());
}

TEST_F(CollectionCommandsTest, WhatIsWrittenReadsBackAndIsListedUntilDeleted) {
    auto original = run("read_collection", {{"path", source_file("schema/tests/data/corpus/bookshop.yaml").string()}});
    ASSERT_TRUE(original.ok) << original.error;
    // Neither nested nor folders exists yet; the save has to create both.
    const fs::path path = dir / "nested" / "folders" / "shop.yaml";

    auto written = run("write_collection", save_args(path, original.value));
    ASSERT_TRUE(written.ok) << written.error;
    // The reply is the stamp of the file as it stands after the save, so it equals one taken from
    // disk now.
    EXPECT_EQ(written.value, schema::stamp_text(schema::file_stamp(path)));
    EXPECT_TRUE(contents(path).starts_with("formatVersion: 2\nname: Bookshop\n")) << contents(path);
    auto read = run("read_collection", {{"path", path.string()}});
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.value, original.value);

    Json renamed = original.value;
    renamed["name"] = "Shop";
    // Keeps only the first request, so the second save writes a shorter document. Reading back
    // exactly this value shows that nothing of the longer text remains.
    renamed["requests"] = Json::array({renamed["requests"][0]});
    ASSERT_TRUE(run("write_collection", save_args(path, renamed)).ok);
    EXPECT_EQ(run("read_collection", {{"path", path.string()}}).value, renamed);
    EXPECT_EQ(run("list_collections", {{"dir", path.parent_path().string()}}).value,
              Json::array({{{"path", path.string()}, {"name", "Shop"}}}));
    // The replacing write leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

    EXPECT_EQ(run("delete_collection", {{"path", path.string()}}).value, nullptr);
    EXPECT_FALSE(fs::exists(path));
    // Deleting a file that is already gone succeeds with null, so a repeated delete is harmless to
    // the caller.
    auto again = run("delete_collection", {{"path", path.string()}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value, nullptr);
}

// A 60,000-request import saved as 35 MB that the reader then refused, past a bound the writer
// never checked, and no save could replace it. Reader and writer share the collection's bound.
TEST_F(CollectionCommandsTest, ASixtyThousandRequestCollectionSavesReadsBackAndSavesAgain) {
    Json requests = Json::array();
    for (int i = 0; i < 60'000; ++i) {
        // In fmt a doubled brace stands for a single one, so {{{{baseUrl}}}} comes out as
        // {{baseUrl}}. For i = 7 the url ends in /resources/7/items.
        requests.push_back({{"name", fmt::format("Operation {} of the imported API", i)},
                            {"method", "POST"},
                            {"url", fmt::format("{{{{baseUrl}}}}/v2/accounts/{{{{accountId}}}}/resources/{}/items", i)},
                            {"headers", {{"Accept", "application/json"}, {"Content-Type", "application/json"}}},
                            {"body", {{"contentType", "application/json"},
                                      {"content", fmt::format(R"({{"id": {}, "name": "item {}", "tags": ["a", "b"]}})", i, i)}}},
                            {"tests", Json::array({{{"source", "status"}, {"op", "eq"}, {"expected", "200"}}})}});
    }
    const Json collection = {{"formatVersion", 2}, {"name", "Imported"}, {"requests", std::move(requests)}};
    const fs::path path = dir / "imported.yaml";
    // The second round saves over the large file left by the first. A save refuses to replace a
    // file it cannot read as a collection, so this round also puts the reader's limit to the test.
    for (int save = 0; save < 2; ++save) {
        auto written = run("write_collection", save_args(path, collection));
        ASSERT_TRUE(written.ok) << written.error;
    }
    // Guards the test itself: unless the file is larger than the general document limit, the steps
    // below would pass without showing that collections have a higher bound.
    EXPECT_GT(fs::file_size(path), schema::max_document_file_bytes);
    auto read = run("read_collection", {{"path", path.string()}});
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.value["requests"].size(), 60'000u);
    EXPECT_EQ(run("list_collections", {{"dir", dir.string()}}).value,
              Json::array({{{"path", path.string()}, {"name", "Imported"}}}));
}

TEST_F(CollectionCommandsTest, ACollectionOfANewerFormatIsNotWrittenBack) {
    const fs::path path = dir / "newer.yaml";
    const std::string text = contents(source_file("schema/tests/data/versions/collection_v3.yaml"));
    put(path, text);
    auto loaded = run("read_collection", {{"path", path.string()}});
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(loaded.value["formatVersion"], 3);

    // Here the document being saved declares version 3 itself, so the refusal comes from
    // serializing it. The newer.yaml case of the next test sends a version 2 document and is
    // refused because of the file already on disk.
    auto refused = run("write_collection", save_args(path, loaded.value));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error,
              "cannot serialize: refusing to save this collection: it declares formatVersion 3 but this build of "
              "Morvane understands 2. It was written by a newer Morvane, and fields this build does not model were "
              "ignored when it was loaded \u2014 writing it back would delete them. Update Morvane, or edit this "
              "file in the newer build.");
    EXPECT_EQ(contents(path), text);
}

TEST_F(CollectionCommandsTest, AFileThatDoesNotReadAsACollectionIsNeverSavedOver) {
    fs::create_directories(dir / "folder.yaml");
    // Opening a FIFO for reading normally blocks until a writer appears, so a command that opened
    // it before checking the file type would hang this test.
    ASSERT_EQ(::mkfifo((dir / "fifo.yaml").c_str(), 0600), 0);  // no writer ever comes
    {
        // The enclosing block closes the stream, so these lines are flushed before resize_file
        // extends the file.
        std::ofstream huge(dir / "huge.yaml");
        huge << "formatVersion: 2\nname: huge\n";
    }
    // One byte over the limit is the smallest size that must be refused.
    fs::resize_file(dir / "huge.yaml", schema::max_collection_file_bytes + 1);  // sparse, never read whole
    struct Case {
        const char* file;
        std::string text;
        std::string reason;  // empty: any reader's text
    };
    // An empty text marks an entry already created above, or one whose content does not matter. An
    // empty reason leaves the parser's wording open, while the other reasons are checked word for
    // word as the start of the explanation.
    const Case cases[] = {
        {"typo.yaml", "formatVersion: 2\nname: [unclosed\n", ""},
        {"conflict.yaml", "formatVersion: 2\n<<<<<<< HEAD\nname: ours\n=======\nname: theirs\n>>>>>>> main\n", ""},
        {"other.yaml", "just some notes\n", ""},
        {"newer.yaml", contents(source_file("schema/tests/data/versions/collection_v3.yaml")),
         "it declares formatVersion 3 but this build understands 2"},
        {"folder.yaml", "", (dir / "folder.yaml").string() + " is not a regular file"},
        {"fifo.yaml", "", (dir / "fifo.yaml").string() + " is not a regular file"},
        {"huge.yaml", "", fmt::format("{} is larger than {} bytes", (dir / "huge.yaml").string(), schema::max_collection_file_bytes)},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / c.file;
        // Skipped for the folder, the FIFO and the huge file: writing to the FIFO would block, and
        // writing to huge.yaml would cut it back to a small file.
        if (!c.text.empty()) put(path, c.text);
        // The collection sent is valid in itself, so a refusal can only be about the file already
        // at the path.
        auto reply = run("write_collection", save_args(path, {{"formatVersion", 2}, {"name", "fresh"}}));
        ASSERT_FALSE(reply.ok) << c.file;
        const std::string prefix = "cannot save over " + path.string() + ": ";
        EXPECT_TRUE(reply.error.starts_with(prefix + c.reason)) << reply.error;
        EXPECT_TRUE(reply.error.ends_with("; fix or move the file first")) << reply.error;
        if (!c.text.empty()) {
            EXPECT_EQ(contents(path), c.text) << c.file;
        }
    }

    // An older collection is upgraded by the save.
    const fs::path older = dir / "older.yaml";
    put(older, "formatVersion: 1\nname: old\n");
    ASSERT_TRUE(run("write_collection", save_args(older, {{"formatVersion", 2}, {"name", "new"}})).ok);
    // The old version 1 text is fully replaced, and the file now declares version 2.
    EXPECT_EQ(contents(older), named("new"));
}

TEST_F(CollectionCommandsTest, FailuresSayWhatAndWhere) {
    const fs::path broken = dir / "broken.yaml";
    put(broken, "formatVersion: 2\nname: [unclosed\n");
    const fs::path notes = dir / "notes.txt";
    put(notes, "keep me");
    const fs::path blocked = dir / "file" / "inside.yaml";
    // Makes "file" a regular file, so the folder that inside.yaml needs cannot be created.
    put(dir / "file", "a file where a folder should be");

    struct Case {
        const char* command;
        Json args;
        std::string error_prefix;
    };
    // Only the start of each error is compared, because the rest can be parser or system wording.
    // The last two entries fail while the arguments are being decoded: one collection lacks
    // formatVersion, the other is not given at all.
    const Case cases[] = {
        {"read_collection", {{"path", broken.string()}}, "invalid collection " + broken.string() + ": "},
        {"read_collection", {{"path", (dir / "missing.yaml").string()}},
         "cannot read " + (dir / "missing.yaml").string() + ": No such file or directory"},
        {"delete_collection", {{"path", notes.string()}}, "refusing to delete non-collection file " + notes.string()},
        {"write_collection", save_args(blocked, {{"formatVersion", 2}, {"name", "x"}}),
         "cannot create " + (dir / "file").string() + ": "},
        {"write_collection", save_args(dir / "x.yaml", {{"name", "no version"}}),
         "invalid args `collection` for command `write_collection`: missing field `formatVersion`"},
        {"write_collection", {{"workspaceDir", dir.string()}, {"name", "x.yaml"}}, "invalid args `collection` for command `write_collection`: "},
    };
    for (const Case& c : cases) {
        auto reply = run(c.command, c.args);
        ASSERT_FALSE(reply.ok) << c.command << " " << c.args.dump();
        EXPECT_TRUE(reply.error.starts_with(c.error_prefix)) << reply.error;
    }
    // A refusal must also have no effect: the text file is still there, and the rejected saves to
    // x.yaml created nothing.
    EXPECT_TRUE(fs::exists(notes));
    EXPECT_FALSE(fs::exists(dir / "x.yaml"));
}

TEST_F(CollectionCommandsTest, ACollectionIsSavedOnlyAsAYamlFileOfTheProjectFolder) {
    const fs::path project = dir / "project";
    fs::create_directories(project);
    fs::create_directories(dir / "outside");
    // The link's target does not exist, so a write that followed the link would create a new file
    // outside the project.
    fs::create_symlink(dir / "outside" / "linked.yaml", project / "linked.yaml");
    const Json collection = {{"formatVersion", 2}, {"name", "x"}};
    // These names climb out with "..", give an absolute path, go into a sub-folder, have the wrong
    // extension, or are an extension with nothing before it. The absolute one matters because
    // joining a folder with an absolute path using / drops the folder.
    const std::string names[] = {"../outside/x.yaml", (dir / "outside" / "x.yaml").string(), "sub/x.yaml", "notes.txt",
                                 ".yaml"};
    for (const std::string& name : names) {
        const Reply reply = run("write_collection", {{"workspaceDir", project.string()}, {"name", name}, {"collection", collection}});
        EXPECT_EQ(reply.error, name + " is not the name of a collection file: give a .yaml or .yml file name, without a folder");
    }
    // The name linked.yaml is acceptable in itself, so this refusal rests on where the link leads.
    // The expected path resolves only the outside folder, since fs::canonical fails on a file that
    // does not exist.
    const Reply linked = run("write_collection", {{"workspaceDir", project.string()}, {"name", "linked.yaml"}, {"collection", collection}});
    EXPECT_EQ(linked.error, fmt::format("{} leads outside the project folder ({}); Morvane does not follow it",
                                        (project / "linked.yaml").string(), (fs::canonical(dir / "outside") / "linked.yaml").string()));
    // Checked after all the attempts, so it covers the parent path, the absolute path and the link
    // together.
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_FALSE(fs::exists(project / "sub"));
    EXPECT_FALSE(fs::exists(project / "notes.txt"));
}

TEST_F(CollectionCommandsTest, TheDataFolderIsMadeOnceAndNamesTheDatabase) {
    const fs::path project = dir / "project";
    const std::string database = (project / ".morvane" / "morvane.db").string();
    // The second call meets folders that already exist and must give the same answer.
    for (int call = 0; call < 2; ++call) {
        auto reply = run("ensure_data_dir", {{"workspaceDir", project.string()}});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value, database);
    }
    EXPECT_TRUE(fs::is_directory(project / ".morvane" / "chains"));
    // The reply names where the database belongs, but this command does not create the file.
    EXPECT_FALSE(fs::exists(database));

    // Another program's file, reached through a link, is never opened as the history database.
    put(dir / "elsewhere" / "theirs.db", "their data");
    fs::create_directories(dir / "file-link" / ".morvane");
    fs::create_symlink(dir / "elsewhere" / "theirs.db", dir / "file-link" / ".morvane" / "morvane.db");
    // This link stays inside the project and is refused all the same, with a different reason: the
    // database must not be a symbolic link wherever it points.
    fs::create_directories(dir / "inside-link" / ".morvane");
    put(dir / "inside-link" / "mine.db", "");
    fs::create_symlink(dir / "inside-link" / "mine.db", dir / "inside-link" / ".morvane" / "morvane.db");
    // SQLite keeps its write-ahead log in a file beside the database with -wal added to the name,
    // so a link there would send its writes elsewhere even if morvane.db itself were an ordinary
    // file.
    fs::create_directories(dir / "log-link" / ".morvane");
    fs::create_symlink(dir / "elsewhere" / "theirs.db", dir / "log-link" / ".morvane" / "morvane.db-wal");
    fs::create_directories(dir / "folder-link");
    // Here the whole .morvane folder is the link, so a check of the last path component alone
    // would see nothing unusual.
    fs::create_symlink(dir / "elsewhere", dir / "folder-link" / ".morvane");
    const struct {
        const char* project;
        std::string reason;
    } refusals[] = {
        {"file-link", ".morvane/morvane.db is outside the project"},
        {"inside-link", (dir / "inside-link" / ".morvane" / "morvane.db").string() + " is a symbolic link"},
        {"log-link", (dir / "log-link" / ".morvane" / "morvane.db-wal").string() + " is a symbolic link"},
        {"folder-link", ".morvane/morvane.db is outside the project"},
    };
    for (const auto& c : refusals) {
        auto refused = run("ensure_data_dir", {{"workspaceDir", (dir / c.project).string()}});
        ASSERT_FALSE(refused.ok) << c.project;
        EXPECT_EQ(refused.error, "the history database is not opened: " + c.reason);
    }
    // In the folder-link case .morvane/chains would land here, so the check has to come before any
    // folder is made.
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "chains"));
    // The SQL plugin takes a database path directly, without going through ensure_data_dir, so it
    // has to refuse the link as well.
    const Reply linked_db = run("plugin:sql|load", {{"db", "sqlite:" + (dir / "file-link" / ".morvane" / "morvane.db").string()}});
    EXPECT_FALSE(linked_db.ok);
    std::ifstream theirs(dir / "elsewhere" / "theirs.db", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "their data");

    put(dir / "plain" / ".morvane", "a file, not a folder");
    auto blocked = run("ensure_data_dir", {{"workspaceDir", (dir / "plain").string()}});
    ASSERT_FALSE(blocked.ok);
    EXPECT_TRUE(blocked.error.starts_with("cannot create " + (dir / "plain" / ".morvane").string() + ": ")) << blocked.error;
}

// Every file SQLite keeps for the database is kept out of git by the ignore file beside it; the
// user's own lines stay, and only the missing ones are added.
TEST_F(CollectionCommandsTest, TheDataFolderKeepsEveryDatabaseFileOutOfGit) {
    const std::string own = "/morvane.db\n/morvane.db-wal\n/morvane.db-shm\n/morvane.db-journal\n";
    const std::string heading =
        "# This machine's own record of the project (history, cached specs, agent activity): never committed.\n";
    // The heading is written only into a new file. A last line without a line end gets one first,
    // so "dist" and "/morvane.db" do not run together. Lines are compared whole: "/morvane.db\r"
    // does not count as "/morvane.db", which is added again, while the -wal line is found and not
    // repeated. When all four are present in any order the file keeps its exact bytes, even
    // without a final line end.
    const struct {
        const char* what;
        std::optional<std::string> before;
        std::string after;
    } cases[] = {
        {"no ignore file yet", std::nullopt, heading + own},
        {"the user's lines", "node_modules/\n*.log\n", "node_modules/\n*.log\n" + own},
        {"a last line with no line end", "dist", "dist\n" + own},
        {"some of the lines, one with a carriage return", "/morvane.db\r\n/morvane.db-wal\n",
         "/morvane.db\r\n/morvane.db-wal\n/morvane.db\n/morvane.db-shm\n/morvane.db-journal\n"},
        {"every line already, in another order", "/morvane.db-journal\n/morvane.db-shm\n/morvane.db-wal\n/morvane.db",
         "/morvane.db-journal\n/morvane.db-shm\n/morvane.db-wal\n/morvane.db"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A numbered folder for each case, so no case sees the ignore file of another.
        const fs::path project = dir / fmt::format("ignored-{}", ++n);
        if (c.before) put(project / ".morvane" / ".gitignore", *c.before);
        // Running twice shows that the lines added by the first call are recognised by the second
        // and not appended again.
        for (int call = 0; call < 2; ++call) {
            const Reply reply = run("ensure_data_dir", {{"workspaceDir", project.string()}});
            ASSERT_TRUE(reply.ok) << c.what << ": " << reply.error;
        }
        EXPECT_EQ(contents(project / ".morvane" / ".gitignore"), c.after) << c.what;
    }

    // A cloned project's ignore file that is a link would have the app write into the file it names.
    put(dir / "elsewhere" / "profile", "theirs\n");
    fs::create_directories(dir / "ignore-link" / ".morvane");
    fs::create_symlink(dir / "elsewhere" / "profile", dir / "ignore-link" / ".morvane" / ".gitignore");
    const Reply refused = run("ensure_data_dir", {{"workspaceDir", (dir / "ignore-link").string()}});
    EXPECT_EQ(refused.error, "the history database is not opened: " +
                                 (dir / "ignore-link" / ".morvane" / ".gitignore").string() + " is a symbolic link");
    EXPECT_EQ(contents(dir / "elsewhere" / "profile"), "theirs\n");
}

}  // namespace
}  // namespace morvane::desktop
