#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "morvane/schema/atomic_file.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"

// Every save of a whole document the page makes, in one table: each read or listing answers the
// stamp of the file, each write takes the stamp the page showed, refuses a file written since and
// answers the stamp of what it wrote. A new kind of document joins here.
namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Kind {
    const char* what;
    std::string file;  // relative to the project
    // The write command and its arguments without the stamp.
    std::string write;
    std::function<Json(const fs::path& project)> args;
    // Answers the stamp the page is given for the document, by the command that shows it.
    std::function<Json(testing::TestApp&, const fs::path& project)> shown;
};

Json listed_stamp(testing::TestApp& app, const std::string& command, const fs::path& project, const char* key,
                  const char* value) {
    const Reply listed = app(command, {{"workspaceDir", project.string()}}).reply;
    if (!listed.ok) return listed.error;
    for (const Json& row : listed.value)
        if (row.value(key, "") == value) return row["stamp"];
    return nullptr;
}

std::vector<Kind> kinds() {
    return {
        {"collection", "shop.yaml", "write_collection",
         [](const fs::path& p) {
             return Json{{"workspaceDir", p.string()}, {"name", "shop.yaml"},
                         {"collection", {{"formatVersion", 2}, {"name", "Shop"}, {"requests", Json::array()}}}};
         },
         [](testing::TestApp& app, const fs::path& p) {
             const Reply read = app("read_collection", {{"path", (p / "shop.yaml").string()}, {"stamped", true}}).reply;
             return read.ok ? read.value["stamp"] : Json(read.error);
         }},
        {"chain", ".morvane/chains/Checkout.yaml", "chain_write",
         [](const fs::path& p) {
             return Json{{"workspaceDir", p.string()},
                         {"chain", {{"formatVersion", 3}, {"name", "Checkout"}, {"nodes", Json::array()}, {"edges", Json::array()}}}};
         },
         [](testing::TestApp& app, const fs::path& p) { return listed_stamp(app, "chains_list", p, "name", "Checkout"); }},
        {"auth provider", ".morvane/auth/Staff.yaml", "auth_write_provider",
         [](const fs::path& p) {
             return Json{{"workspaceDir", p.string()},
                         {"provider",
                          {{"name", "Staff"},
                           {"kind", "oauth2"},
                           {"oauth",
                            {{"grant", "clientCredentials"}, {"tokenUrl", "http://127.0.0.1:9/token"}, {"clientId", "c"}}}}}};
         },
         [](testing::TestApp& app, const fs::path& p) { return listed_stamp(app, "auth_list", p, "name", "Staff"); }},
        {"route matcher", ".morvane/route-matchers/gate.yaml", "route_matcher_write",
         [](const fs::path& p) {
             return Json{{"workspaceDir", p.string()}, {"matcher", {{"name", "gate"}, {"kind", "nginx"}, {"config", ""}}}};
         },
         [](testing::TestApp& app, const fs::path& p) { return listed_stamp(app, "route_matchers_list", p, "name", "gate"); }},
        {"overlay", ".morvane/overlays/prov.yaml", "overlay_write",
         [](const fs::path& p) {
             return Json{{"workspaceDir", p.string()}, {"stem", "prov"},
                         {"overlays", {{"GET /a", {{"baseSignature", "s"}}}}}};
         },
         [](testing::TestApp& app, const fs::path& p) { return listed_stamp(app, "overlays_list", p, "stem", "prov"); }},
    };
}

TEST(StampedSaves, ASaveOverAVersionThePageNeverShowedIsRefused) {
    testing::TestApp app;
    for (const Kind& kind : kinds()) {
        const fs::path project = fs::canonical(testing::scratch_dir("stamped-saves")) / kind.what;
        const fs::path file = project / kind.file;
        const auto write = [&](const Json& stamp) {
            Json args = kind.args(project);
            if (!stamp.is_null()) args["stamp"] = stamp;
            return app(kind.write, args).reply;
        };

        // Nothing there yet: the page saw no file, and its first save says so.
        const Json none = kind.shown(app, project);
        EXPECT_EQ(none, kind.what == std::string("collection") ? Json("cannot read " + file.string() + ": No such file or directory") : Json(nullptr)) << kind.what;
        const Reply first = write("none");
        ASSERT_TRUE(first.ok) << kind.what << ": " << first.error;
        EXPECT_EQ(first.value, schema::stamp_text(schema::file_stamp(file))) << kind.what;
        EXPECT_EQ(kind.shown(app, project), first.value) << kind.what;

        // Another program writes the file after the page read it.
        std::ofstream(file, std::ios::app) << "# written by another program\n";
        const std::string theirs = read(file);
        const Reply stale = write(first.value);
        ASSERT_FALSE(stale.ok) << kind.what;
        EXPECT_EQ(stale.error, "cannot write " + file.string() +
                                   ": the file changed since it was read; open it again and redo the change")
            << kind.what;
        EXPECT_EQ(read(file), theirs) << kind.what;

        // Two windows saving the version both showed: the first lands, the second is refused.
        const Json shown = kind.shown(app, project);
        ASSERT_TRUE(write(shown).ok) << kind.what;
        EXPECT_FALSE(write(shown).ok) << kind.what;
        EXPECT_EQ(write("12:ab").error, "12:ab is not a file stamp") << kind.what;
        // Without a stamp the save checks against its own read, as before.
        EXPECT_TRUE(write(nullptr).ok) << kind.what;
    }
}

TEST(StampedSaves, AStampReadsBackAsItWasWritten) {
    const fs::path file = testing::scratch_dir("stamp-text") / "doc.yaml";
    EXPECT_EQ(schema::stamp_text(schema::file_stamp(file)), "none");
    ASSERT_TRUE(schema::write_file_atomic(file, "x\n"));
    const schema::FileStamp stamp = schema::file_stamp(file);
    auto again = schema::stamp_of_text(schema::stamp_text(stamp));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, stamp);
    for (const char* bad : {"", "1:2:3", "1:2:3:4", "1:2:3:4.5x", "a:2:3:4.5", "1:2:3:4.5:6"})
        EXPECT_FALSE(schema::stamp_of_text(bad)) << bad;
}

}  // namespace
}  // namespace morvane::desktop
