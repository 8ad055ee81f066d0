/*
 * Checks that saving a script over something that cannot be one is refused promptly with a reason,
 * and that what was there stays in place.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <fmt/format.h>

#include "morvane/schema/named_file.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ScriptWrite, NeverWaitsOnOrReadsWholeWhatIsNotAScript) {
    testing::TestApp app;
    const fs::path project = testing::scratch_dir("scripts");
    const fs::path folder = project / ".morvane" / "lib";
    fs::create_directories(folder);
    // Nothing opens the other end of this pipe, so a plain blocking open for reading would wait
    // forever and hang the test.
    ASSERT_EQ(::mkfifo((folder / "fifo.js").c_str(), 0600), 0);
    std::ofstream(folder / "huge.js") << "export const a = 1;\n";
    // Grows the file to one byte over the limit without writing that much data, so the size alone
    // must cause the refusal.
    fs::resize_file(folder / "huge.js", schema::max_document_file_bytes + 1);
    const std::pair<const char*, std::string> cases[] = {
        {"fifo.js", (folder / "fifo.js").string() + " is not a regular file"},
        {"huge.js", fmt::format("{} is larger than {} bytes", (folder / "huge.js").string(), schema::max_document_file_bytes)},
    };
    for (const auto& [name, reason] : cases) {
        const Reply reply =
            app("script_write", {{"workspaceDir", project.string()}, {"dir", "lib"}, {"name", name}, {"content", "x"}}).reply;
        EXPECT_EQ(reply.error, fmt::format("cannot save over {}: {}; fix or move the file first",
                                           (folder / name).string(), reason));
    }
    EXPECT_TRUE(fs::is_fifo(folder / "fifo.js"));
    EXPECT_EQ(fs::file_size(folder / "huge.js"), schema::max_document_file_bytes + 1);
    fs::remove_all(project);
}

}  // namespace
}  // namespace morvane::desktop
