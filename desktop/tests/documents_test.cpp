/*
 * Checks when DocumentCache reads a file again and when it reuses what it parsed before. The
 * fixture writes two documents and a text file into a scratch folder, and each load goes through a
 * parser that counts its calls. One test walks through a chain of file changes with the settle
 * window set to zero; the other keeps the default window, in which fresh files are parsed on every
 * load.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "commands/documents.hpp"
#include "morvane/schema/route_matcher.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using commands::DocumentCache;

// Global because counted_parse is passed as a plain function and cannot capture a counter. Each
// check sets it back to zero first.
std::atomic<int> parses{0};

DocumentCache::Document counted_parse(const std::string& text) {
    // Counted before parsing, so a text that fails to parse counts as well.
    ++parses;
    return commands::parse_document<schema::RouteMatcher>(text);
}

struct DocumentCacheTest : ::testing::Test {
    // Every stamp is trusted at once, so that the test sees what the stamps alone catch.
    DocumentCache cache{std::chrono::nanoseconds(0)};
    // One level below the scratch directory, so the parent handed to load() still exists once the
    // last case has removed the folder.
    fs::path folder = testing::scratch_dir("documents") / "route-matchers";

    DocumentCacheTest() {
        fs::create_directories(folder);
        put("a.yaml", "name: a\nkind: kong\nconfig: a1\n");
        put("b.yml", "name: b\nkind: nginx\nconfig: b1\n");
        // A valid document, so only its extension can keep it out of the results.
        put("notes.txt", "name: n\nkind: kong\nconfig: n1\n");
    }

    void put(const std::string& name, const std::string& text) {
        // Truncates and rewrites the same file rather than replacing it. The stream closes at the
        // end of the statement, so the text is on file before the next load.
        std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << text;
    }
    // "name=config" of each document the cache gives, in name order.
    std::vector<std::string> loaded() {
        std::vector<std::string> out;
        for (const auto& document : cache.load(folder.parent_path(), folder, &counted_parse)) {
            // The cast is unchecked: the type must be the one counted_parse asks parse_document
            // for.
            const auto& matcher = *static_cast<const schema::RouteMatcher*>(document.get());
            out.push_back(matcher.name + "=" + matcher.config);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(DocumentCacheTest, EveryKindOfChangeIsSeenOnTheNextLoadAndNothingElseIsReadAgain) {
    using Names = std::vector<std::string>;
    // Fills the cache, so the first case can expect no parse at all. Each case then starts from
    // the files the previous one left, which makes their order matter.
    ASSERT_EQ(loaded(), (Names{"a=a1", "b=b1"}));
    struct Case {
        const char* change;
        std::function<void()> apply;
        Names expected;
        int parsed;
    } cases[] = {
        {"nothing", [] {}, {"a=a1", "b=b1"}, 0},
        {"a rewrite in place of the same size, its time put back",
         [&] {
             // Size and modification time both end up as they were. What still differs is a stamp
             // such as the change time, which the system moves on its own.
             const auto before = fs::last_write_time(folder / "a.yaml");
             put("a.yaml", "name: a\nkind: kong\nconfig: a2\n");
             fs::last_write_time(folder / "a.yaml", before);
         },
         {"a=a2", "b=b1"}, 1},
        {"a rename over the file",
         [&] {
             put("b.tmp", "name: b\nkind: nginx\nconfig: b2\n");
             fs::rename(folder / "b.tmp", folder / "b.yml");
         },
         {"a=a2", "b=b2"}, 1},
        {"a new file", [&] { put("c.yaml", "name: c\nkind: envoy\nconfig: c1\n"); }, {"a=a2", "b=b2", "c=c1"}, 1},
        {"a removed file", [&] { fs::remove(folder / "c.yaml"); }, {"a=a2", "b=b2"}, 0},
        {"a file that no longer reads", [&] { put("a.yaml", "name: [a\n"); }, {"b=b2"}, 1},
        {"nothing, the unreadable file still left out", [] {}, {"b=b2"}, 0},
        {"not UTF-8", [&] { put("a.yaml", "name: a\nkind: kong\nconfig: \xFF\n"); }, {"b=b2"}, 0},
        {"a folder in the file's place",
         [&] {
             // The name must be free before the directory can take it. The entry still ends in
             // .yaml, so the cache has to notice that it is not a file.
             fs::remove(folder / "a.yaml");
             fs::create_directory(folder / "a.yaml");
         },
         {"b=b2"}, 0},
        {"the file back", [&] {
             fs::remove(folder / "a.yaml");
             put("a.yaml", "name: a\nkind: kong\nconfig: a3\n");
         },
         {"a=a3", "b=b2"}, 1},
        {"the folder gone", [&] { fs::remove_all(folder); }, {}, 0},
    };
    for (const Case& c : cases) {
        // Stamps move with the file system's clock tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        c.apply();
        // Reset after the change and before the load, so the count covers this one load. A broken
        // text costs one parse and none on the next load, so failures are remembered too; text
        // that is not UTF-8 is turned away before the parser.
        parses = 0;
        EXPECT_EQ(loaded(), c.expected) << c.change;
        EXPECT_EQ(parses, c.parsed) << c.change;
    }
}

TEST_F(DocumentCacheTest, FilesChangedWithinTheSettleWindowAreReadEveryTime) {
    DocumentCache fresh;  // the files were just written
    parses = 0;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(fresh.load(folder.parent_path(), folder, &counted_parse).size(), 2u);
    // Two files parsed on each of two loads make four. A cache that believed the fresh stamps
    // would stop at two.
    EXPECT_EQ(parses, 4);
}

}  // namespace
}  // namespace morvane::desktop
