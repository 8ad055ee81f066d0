/*
 * Runs the app's own write, read, list and delete commands against projects laid out on disk, then
 * checks both the reply and what is left in the files. The table from kinds() gives each document
 * kind's path, commands and arguments, and the tests loop over it or index into it, so the order
 * of its entries matters. A marker string travels through the written document, which lets a later
 * read or listing tell which file its text came from. The fixture makes valid documents with
 * saved() and looks for markers with shown(); refusals are compared as whole messages, paths
 * included.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <sys/stat.h>

#include "morvane/schema/named_file.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"

// Project documents reached through symbolic links: a link that leads out of the project is
// neither read nor written through, one that stays inside works as the file it names.
namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

// Returns the raw bytes, or an empty string when the file cannot be opened, so a comparison with
// earlier content also catches a file that has vanished.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Filled by position in aggregate initialisers, so a new field belongs at the end or every entry
// has to change. `file` must be the exact place where `write` makes its command save, because the
// tests put links, FIFOs and oversized files at that path beforehand.
struct Kind {
    const char* name;
    fs::path file;  // where the document lies in its project
    const char* write_command;
    // Saves the document, `marker` somewhere in it.
    std::function<Json(const fs::path& project, const std::string& marker)> write;
    // Reads or lists it; none for a document no command reads.
    std::optional<std::function<std::pair<std::string, Json>(const fs::path& project)>> read;
    // An entry that leaves this out gets the general document bound; in kinds() the collection
    // alone passes its own.
    std::size_t max_bytes = schema::max_document_file_bytes;  // the bound of the kind's reader
};

std::string ws(const fs::path& project) { return project.string(); }

// Positions are part of the contract: the delete test pairs its commands with entries 1 to 7, and
// the folder test takes entry 3 as the chain. Add new kinds after those, or adjust both tests.
const std::vector<Kind>& kinds() {
    using Read = std::function<std::pair<std::string, Json>(const fs::path&)>;
    // Builds the reader for kinds that are read through a listing, which needs nothing but the
    // workspace. The lambda keeps just the pointer, so `command` has to be a string literal or
    // something else that outlives the table.
    auto listing = [](const char* command) -> Read {
        return [command](const fs::path& p) { return std::pair{std::string(command), Json{{"workspaceDir", ws(p)}}}; };
    };
    // Static, so the references the tests take to single entries stay valid after the call.
    static const std::vector<Kind> all = {
        {"collection", "doc.yaml", "write_collection",
         [](const fs::path& p, const std::string& m) {
             return Json{{"workspaceDir", ws(p)}, {"name", "doc.yaml"}, {"collection", {{"formatVersion", 2}, {"name", m}}}};
         },
         Read([](const fs::path& p) { return std::pair{std::string("read_collection"), Json{{"path", (p / "doc.yaml").string()}}}; }),
         schema::max_collection_file_bytes},
        {"auth provider", ".morvane/auth/doc.yaml", "auth_write_provider",
         [](const fs::path& p, const std::string& m) {
             return Json{{"workspaceDir", ws(p)}, {"provider", {{"name", "doc"}, {"kind", "script"}, {"script", m}}}};
         },
         listing("auth_list")},
        {"API provider", ".morvane/providers/doc.yaml", "provider_write",
         [](const fs::path& p, const std::string& m) {
             return Json{{"workspaceDir", ws(p)}, {"stem", "doc"}, {"config", {{"name", m}, {"url", "/x.yaml"}}}};
         },
         listing("providers_list")},
        {"chain", ".morvane/chains/doc.yaml", "chain_write",
         [](const fs::path& p, const std::string& m) {
             // The marker goes into the node's id because the chain's name has to stay `doc`: the
             // document is expected at doc.yaml, and the delete test finds it by that name too.
             const Json node = {{"id", m}, {"type", "delay"}, {"position", {{"x", 0}, {"y", 0}}}};
             return Json{{"workspaceDir", ws(p)}, {"chain", {{"formatVersion", 3}, {"name", "doc"}, {"nodes", {node}}}}};
         },
         listing("chains_list")},
        {"script", ".morvane/lib/doc.js", "script_write",
         [](const fs::path& p, const std::string& m) {
             return Json{{"workspaceDir", ws(p)}, {"dir", "lib"}, {"name", "doc.js"}, {"content", m}};
         },
         Read([](const fs::path& p) {
             return std::pair{std::string("script_read"), Json{{"workspaceDir", ws(p)}, {"dir", "lib"}, {"name", "doc.js"}}};
         })},
        {"route matcher", ".morvane/route-matchers/doc.yaml", "route_matcher_write",
         [](const fs::path& p, const std::string& m) {
             return Json{{"workspaceDir", ws(p)}, {"matcher", {{"name", "doc"}, {"kind", "kong"}, {"config", m}}}};
         },
         listing("route_matchers_list")},
        {"overlay", ".morvane/overlays/doc.yaml", "overlay_write",
         [](const fs::path& p, const std::string& m) {
             // Here the marker is a key of the overlays object rather than a value, which still
             // appears in the dumped listing.
             return Json{{"workspaceDir", ws(p)}, {"stem", "doc"}, {"overlays", {{m, {{"headers", {{"x", "1"}}}}}}}};
         },
         listing("overlays_list")},
        {"theme", ".morvane/themes/doc.json", "theme_write",
         [](const fs::path& p, const std::string& m) {
             return Json{{"workspaceDir", ws(p)}, {"theme", {{"id", "doc"}, {"label", m}}}};
         },
         listing("themes_list")},
        {"declarations", ".morvane/morvane.d.ts", "script_write_declarations",
         [](const fs::path& p, const std::string& m) { return Json{{"workspaceDir", ws(p)}, {"content", m}}; },
         std::nullopt},
    };
    return all;
}

struct ProjectLinksTest : ::testing::Test {
    testing::TestApp app;
    // The expected messages are built from this path and compared exactly, so a symbolic link in
    // the scratch path itself is resolved first.
    fs::path root = fs::canonical(testing::scratch_dir("project-links"));

    // A real document of the kind, saved by its own command in a project of its own.
    fs::path saved(const Kind& kind, const fs::path& project, const std::string& marker) {
        // A failed write is recorded but does not stop the test, and the path is returned either
        // way.
        fs::create_directories(project);
        const Reply written = app(kind.write_command, kind.write(project, marker)).reply;
        EXPECT_TRUE(written.ok) << kind.name << ": " << written.error;
        return project / kind.file;
    }
    // Whether the kind's read shows the marker; the error when it fails.
    std::pair<bool, std::string> shown(const Kind& kind, const fs::path& project, const std::string& marker) {
        // The kind must have a reader, since the optional is dereferenced unchecked; callers
        // looping over all kinds test `kind.read` first.
        auto [command, args] = (*kind.read)(project);
        const Reply reply = app(command, args).reply;
        if (!reply.ok) return {false, reply.error};
        // A pair of false and an empty error therefore means that the command succeeded without
        // showing the marker, which is what a listing that leaves a document out looks like.
        return {reply.value.dump().find(marker) != std::string::npos, ""};
    }
};

// Nine kinds in three shapes make 27 cases, each in its own numbered folder. Out points at a real
// document of another project, DanglingOut at a path there that does not exist, and Inside at a
// document elsewhere in the same project.
TEST_F(ProjectLinksTest, ALinkLeadingOutIsRefusedAndOneStayingInsideIsFollowed) {
    enum class Shape { Out, DanglingOut, Inside };
    int cases = 0;
    for (const Kind& kind : kinds()) {
        for (Shape shape : {Shape::Out, Shape::DanglingOut, Shape::Inside}) {
            const fs::path base = root / std::to_string(++cases);
            const fs::path project = base / "project";
            // Made for the other shapes as well, so the checks on the outside file have something
            // to compare with.
            const fs::path outside = saved(kind, base / "elsewhere", "outside-secret");
            const std::string secret = read_file(outside);
            fs::path target = outside;
            if (shape == Shape::DanglingOut) {
                // The parent folder `gone` is missing too, so a save that followed the link and
                // created folders on its way would leave a trace.
                target = base / "elsewhere" / "gone" / fs::path(kind.file).filename();
            } else if (shape == Shape::Inside) {
                // Saved in a third project and then moved, because saving it in `project` would
                // occupy the very path where the link has to go.
                const fs::path kept = saved(kind, base / "kept", "inside-kept");
                target = project / "kept" / fs::path(kind.file).filename();
                fs::create_directories(target.parent_path());
                fs::rename(kept, target);
            }
            const fs::path link = project / kind.file;
            fs::create_directories(link.parent_path());
            // A relative link is resolved from the folder that holds it, hence the second
            // argument. For the auth provider, .morvane/auth/doc.yaml points to
            // ../../../elsewhere/.morvane/auth/doc.yaml, three levels up to `base`.
            fs::create_symlink(fs::relative(target, link.parent_path()), link);
            const std::string label = fmt::format("{} through a link to {}", kind.name, target.string());

            const Reply written = app(kind.write_command, kind.write(project, "written")).reply;
            // Holds for all shapes: a save that renames a new file over the path would replace the
            // link and leave its target stale.
            EXPECT_TRUE(fs::is_symlink(link)) << label;
            if (shape == Shape::Inside) {
                EXPECT_TRUE(written.ok) << label << ": " << written.error;
                // Reads the target by its own path, which proves that the text went through the
                // link.
                EXPECT_NE(read_file(target).find("written"), std::string::npos) << label;
                if (kind.read) {
                    EXPECT_EQ(shown(kind, project, "written"), std::pair(true, std::string())) << label;
                }
                continue;
            }
            // Names the link first and then where it leads, even when nothing exists there.
            const std::string refusal = fmt::format(
                "{} leads outside the project folder ({}); Morvane does not follow it", link.string(), target.string());
            EXPECT_EQ(written.error, refusal) << label;
            EXPECT_EQ(read_file(outside), secret) << label;
            EXPECT_FALSE(fs::exists(base / "elsewhere" / "gone")) << label;
            if (!kind.read) continue;
            const auto [visible, error] = shown(kind, project, "outside-secret");
            EXPECT_FALSE(visible) << label;
            // A document read on its own says why; a listing leaves it out.
            const std::string command = (*kind.read)(project).first;
            // Of the readers in the table, read_collection and script_read return the refusal,
            // while the `_list` commands succeed with an empty error.
            EXPECT_EQ(error, command.ends_with("_list") ? "" : refusal) << label;
        }
    }
}

// What a save would replace is read first: a FIFO would hold it for ever, and a file too large
// to read would be destroyed unseen. Every whole-document save refuses both and leaves them.
TEST_F(ProjectLinksTest, EveryWholeDocumentSaveRefusesAFileItCannotRead) {
    // Copies the entries, since one more save that kinds() does not hold is added below: eight
    // kinds with a reader and the auth script make nine saves.
    std::vector<Kind> saves;
    for (const Kind& kind : kinds()) {
        if (kind.read) saves.push_back(kind);  // the declarations are generated, never read back
    }
    // Without a reader this entry could not pass the filter above, but the test only writes. Its
    // bound is the default one.
    saves.push_back({"auth script", "scripts/doc.js", "auth_write_script",
                     [](const fs::path& p, const std::string& m) {
                         return Json{{"workspaceDir", ws(p)}, {"relPath", "scripts/doc.js"}, {"content", m}};
                     },
                     std::nullopt});
    enum class Shape { Fifo, TooLarge };
    int cases = 0;
    for (const Kind& kind : saves) {
        for (Shape shape : {Shape::Fifo, Shape::TooLarge}) {
            const fs::path project = root / "unreadable" / std::to_string(++cases);
            const fs::path file = project / kind.file;
            fs::create_directories(file.parent_path());
            std::string reason;
            if (shape == Shape::Fifo) {
                // Nothing opens the other end, so a save that tried to read this file would hang
                // the test instead of failing an expectation.
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                reason = file.string() + " is not a regular file";
            } else {
                // The temporary stream is closed at the end of this statement, so its text is on
                // disk before the file is resized.
                std::ofstream(file) << "name: kept\n";
                // One byte over the bound is the smallest size that must be refused, which also
                // catches a limit that is off by one.
                fs::resize_file(file, kind.max_bytes + 1);  // sparse, never read whole
                reason = fmt::format("{} is larger than {} bytes", file.string(), kind.max_bytes);
            }
            const std::string label = fmt::format("{} over a {}", kind.name, shape == Shape::Fifo ? "FIFO" : "large file");
            const Reply written = app(kind.write_command, kind.write(project, "written")).reply;
            // The path occurs twice, once from the save and once inside the reason.
            EXPECT_EQ(written.error, fmt::format("cannot save over {}: {}; fix or move the file first", file.string(), reason))
                << label;
            if (shape == Shape::Fifo) {
                EXPECT_TRUE(fs::is_fifo(file)) << label;
            } else {
                // A save that went through would have left a much shorter file.
                EXPECT_EQ(fs::file_size(file), kind.max_bytes + 1) << label;
            }
        }
    }
}

// Here the folder is the link and the document in it a plain file, so checking only the last part
// of the path would miss it.
TEST_F(ProjectLinksTest, EveryDeleteRefusesAFolderLinkLeadingOut) {
    const std::pair<const char*, Json> deletes[] = {  // by the kind's place in kinds()
        {"auth_delete_provider", {{"name", "doc"}}}, {"provider_delete", {{"stem", "doc"}}},
        {"chain_delete", {{"name", "doc"}}},         {"script_delete", {{"dir", "lib"}, {"name", "doc.js"}}},
        {"route_matcher_delete", {{"name", "doc"}}}, {"overlay_delete", {{"stem", "doc"}}},
        {"theme_delete", {{"id", "doc"}}},
    };
    int cases = 0;
    for (const auto& [command, args] : deletes) {
        // The increment comes first, so the first command gets entry 1 and the collection at 0 is
        // skipped; the seventh gets entry 7, the theme. The declarations at 8 have no delete here.
        const Kind& kind = kinds()[static_cast<std::size_t>(++cases)];
        const fs::path base = root / "delete" / std::to_string(cases);
        const fs::path project = base / "project";
        const fs::path outside = saved(kind, base / "elsewhere", "outside-secret");
        const fs::path folder = project / fs::path(kind.file).parent_path();
        // Creates only the folders above, because the link cannot be made where something already
        // exists.
        fs::create_directories(folder.parent_path());
        fs::create_symlink(outside.parent_path(), folder);

        Json with_project = args;
        with_project["workspaceDir"] = ws(project);
        const Reply removed = app(command, with_project).reply;
        // The message names the document on both sides, not the linked folder.
        EXPECT_EQ(removed.error, fmt::format("{} leads outside the project folder ({}); Morvane does not follow it",
                                             (project / kind.file).string(), outside.string()))
            << command;
        EXPECT_NE(read_file(outside).find("outside-secret"), std::string::npos) << command;
    }
}

// The listing succeeds and stays silent about the chain, while a write through the same folder is
// refused with the full path.
TEST_F(ProjectLinksTest, AFolderLinkLeadingOutHidesEveryDocumentInIt) {
    const fs::path project = root / "folder" / "project";
    const fs::path outside = root / "folder" / "elsewhere";
    saved(kinds()[3], outside, "outside-secret");  // a chain
    fs::create_directories(project / ".morvane");
    fs::create_symlink(outside / ".morvane" / "chains", project / ".morvane" / "chains");
    EXPECT_EQ(shown(kinds()[3], project, "outside-secret"), std::pair(false, std::string()));
    const Reply written = app("chain_write", kinds()[3].write(project, "written")).reply;
    EXPECT_EQ(written.error,
              fmt::format("{} leads outside the project folder ({}); Morvane does not follow it",
                          (project / ".morvane" / "chains" / "doc.yaml").string(),
                          (outside / ".morvane" / "chains" / "doc.yaml").string()));
}

}  // namespace
}  // namespace morvane::desktop
