/*
 * Builds a scratch tree with a project folder and a folder outside it, then runs app commands on
 * files that lie inside or are reached from the project by a path or link leading out. The table
 * tests keep what differs between commands in callbacks, while one loop lays out the files, runs
 * the command and checks the reply and the disk. Those loops wipe the whole tree before each
 * round, so a row must create whatever else it needs itself. The refusal tests instead lay out one
 * tree in SetUp and compare the answer of project_file_refusals with what a real send says.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/harness.hpp"
#include "support/peers.hpp"
#include "support/scratch.hpp"
#include "support/test_server.hpp"

// Every document field and command argument that names a file, in one table: each is refused
// outside the project in the four shapes a cloned project can give it (an absolute path, a climb,
// a link out, a folder link in the middle of the path) and works inside. A new one joins here.
namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

// The parent folders are made first because an ofstream does not create them. The stream is a
// temporary, so the file is closed and complete before the next statement runs a command on it.
// Binary mode keeps the descriptor set's bytes as they are.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string read(const fs::path& file) {
    // A missing file reads as empty text, so a check for non-empty text also proves that the file
    // exists.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts files and folders at every depth. The iterator does not follow folder links, so a link
// counts as one entry.
std::ptrdiff_t entries(const fs::path& folder) {
    return std::distance(fs::recursive_directory_iterator(folder), fs::recursive_directory_iterator());
}

// A protobuf field of wire type 2 (every field below is a string or a message, none of 128 bytes).
std::string field(int number, const std::string& bytes) {
    // One tag byte, one length byte, then the content: field(1, "M") gives 0x0A 0x01 'M'. A single
    // tag byte is enough up to field number 15; a larger number or 128 bytes of content would need
    // longer varints.
    return std::string{char(number << 3 | 2), char(bytes.size())} + bytes;
}

// A FileDescriptorSet of one file with one service, as a reflection save or protoc writes it.
std::string descriptor_set() {
    // Name, input type and output type of the method. The leading dot marks a fully qualified type
    // name, here message M of package named.
    const std::string method = field(1, "Get") + field(2, ".named.M") + field(3, ".named.M");
    // The outer field 1 is the file within the set. Inside it, 1 is the file name, 2 the package,
    // 4 a message and 6 a service, so the service's full name is named.S, which the table row
    // looks for.
    return field(1, field(1, "named.proto") + field(2, "named") + field(4, field(1, "M")) + field(6, field(1, "S") + field(2, method)));
}

const std::string proto_text = "syntax = \"proto3\";\npackage named;\nmessage M { string a = 1; }\n"
                               "service S { rpc Get(M) returns (M); }\n";

// For each row the loop calls use once per outside shape and expects a refusal, then once with the
// inside path, and only that last reply is given to worked.
struct Named {
    const char* what;
    std::string file;      // what the outside and inside copies are called
    std::string contents;  // of both copies
    // Uses `named` for the file in the project at `project`; answers the command's reply.
    std::function<Reply(testing::TestApp&, const fs::path& project, const std::string& named)> use;
    // What the reply shows when the file inside was read.
    std::function<bool(const Reply&)> worked;
    // A save target: an absolute path is the save dialog's answer, the user's own choice.
    bool absolute_is_chosen = false;
};

struct NamedFilesTest : ::testing::Test {
    testing::TestApp app;
    engine::testing::TestServer server;
    // canonical needs an existing folder and returns a path free of links, so the links met below
    // it are those the tests make. It must stay above project and outside, which are initialized
    // from it.
    fs::path scratch = fs::canonical(testing::scratch_dir("named-files"));
    fs::path project = scratch / "project";
    fs::path outside = scratch / "outside";

    // Returns the reply so that the caller can tell a failed trust call from a failed send.
    Reply trusted(testing::TestApp& a) const {
        testing::scratch_data_dir();  // where the trust is kept
        return a("project_trust_set", {{"workspaceDir", project.string()}, {"trusted", true}}).reply;
    }

    // The part that all sends share; callers add a body, settings or an auth provider. The
    // workspaceDir is the folder the named files are judged against.
    Json send(const std::string& url) const {
        return Json{{"method", "post"}, {"url", url}, {"query", Json::object()}, {"headers", Json::object()},
                    {"envVariables", Json::object()}, {"workspaceDir", project.string()}};
    }
};

TEST_F(NamedFilesTest, EveryNamedFileIsTakenInsideTheProjectOnly) {
    engine::testing::ScratchDir certificate_dir;
    engine::testing::TestCertificates certificates(certificate_dir);
    ASSERT_TRUE(certificates.made);
    // Read into memory here because each row writes its own copies, and a real certificate is
    // needed for the inside copy to work as a bundle.
    const std::string pem = engine::testing::read_text(certificate_dir.file("ca.pem"));
    const std::string spec = "openapi: 3.0.0\ninfo: {title: t, version: '1'}\npaths: {/named: {get: {}}}\n";
    const auto ok = [](const Reply& r) { return r.ok; };
    // The reflection row needs a live gRPC server to ask, so the test stops here if it does not
    // listen.
    const std::uint16_t grpc_port = engine::testing::free_loopback_port();
    engine::testing::PeerProcess grpc({engine::testing::grpc_test_server_program(), std::to_string(grpc_port)}, grpc_port);
    ASSERT_TRUE(grpc.listening());

    const std::vector<Named> table = {
        {"a file body", "data.txt", "FILE-BODY",
         [&](testing::TestApp& a, const fs::path&, const std::string& named) {
             Json args = send(server.url("/echo"));
             args["body"] = {{"contentType", "text/plain"}, {"content", ""}, {"kind", "file"}, {"filePath", named}};
             return a("send_request", args).reply;
         },
         [](const Reply& r) { return r.ok && r.value["body"].get<std::string>().find("FILE-BODY") != std::string::npos; }},
        {"a file part", "part.txt", "FILE-PART",
         [&](testing::TestApp& a, const fs::path&, const std::string& named) {
             Json args = send(server.url("/echo"));
             args["body"] = {{"contentType", "multipart/form-data"}, {"content", ""}, {"kind", "multipart"},
                             {"parts", {{{"name", "f"}, {"kind", "file"}, {"filePath", named}}}}};
             return a("send_request", args).reply;
         },
         [](const Reply& r) { return r.ok && r.value["body"].get<std::string>().find("FILE-PART") != std::string::npos; }},
        {"a file part asked about before an agent's edit is kept", "kept.txt", "KEPT",
         [&](testing::TestApp& a, const fs::path&, const std::string& named) {
             // This command succeeds even when it refuses a path: it answers a list of refusals. A
             // listed path is turned into a failed reply so that the shared loop can judge this
             // row like the others, and the inside path must give an empty list.
             Reply answer =
                 a("project_file_refusals", {{"workspaceDir", project.string()}, {"paths", Json::array({named})}}).reply;
             // A path it lists is refused, in the send's words.
             if (answer.ok && !answer.value.empty()) return Reply::failure(answer.value[0]["refusal"].get<std::string>());
             return answer;
         },
         [](const Reply& r) { return r.ok && r.value == Json::array(); }},
        {"a CA bundle", "ca.pem", pem,
         [&](testing::TestApp& a, const fs::path&, const std::string& named) {
             Json args = send(server.url("/hello"));
             args["settings"] = {{"tls", {{"caBundlePath", named}}}};
             return a("send_request", args).reply;
         },
         ok},
        {"a script provider's script", "auth.js", "function authenticate() { return { token: 'from-script' }; }",
         [&](testing::TestApp& a, const fs::path& p, const std::string& named) {
             const Reply trust = trusted(a);  // its code runs, so only a trusted project's
             EXPECT_TRUE(trust.ok) << trust.error;
             // The provider file itself always lies inside the project; only the script it names
             // varies. Dumping the name as JSON gives a quoted, escaped string that YAML reads as
             // well.
             put(p / ".morvane" / "auth" / "scripted.yaml",
                 "name: scripted\nkind: script\nscript: " + Json(named).dump() + "\n");
             Json args = send(server.url("/echo"));
             args["authProvider"] = "scripted";
             // The script's token goes out in the X-Token header, so finding from-script in the
             // reply's body shows that the script ran and that its result was sent.
             args["authInject"] = {{"target", "header"}, {"name", "X-Token"}, {"template", "{{token}}"}};
             return a("send_request", args).reply;
         },
         [](const Reply& r) { return r.ok && r.value["body"].get<std::string>().find("from-script") != std::string::npos; }},
        {"a .proto", "svc.proto", proto_text,
         [&](testing::TestApp& a, const fs::path&, const std::string& named) {
             return a("grpc_describe", {{"protoPath", named}, {"workspaceDir", project.string()}}).reply;
         },
         ok},
        {"a .proto's import", "dep.proto", "syntax = \"proto3\";\npackage dep;\nmessage D { string a = 1; }\n",
         [&](testing::TestApp& a, const fs::path& p, const std::string& named) {
             // The main file is always inside and is rewritten for each shape, so only the
             // import's path can cause the refusal.
             put(p / "main.proto", "syntax = \"proto3\";\nimport \"" + named + "\";\nservice S { rpc Get(dep.D) returns (dep.D); }\n");
             return a("grpc_describe", {{"protoPath", "main.proto"}, {"workspaceDir", project.string()}}).reply;
         },
         ok},
        {"a descriptor set", "set.pb", descriptor_set(),
         [&](testing::TestApp& a, const fs::path&, const std::string& named) {
             return a("grpc_describe_descriptor_set", {{"path", named}, {"workspaceDir", project.string()}}).reply;
         },
         [](const Reply& r) { return r.ok && r.value.dump().find("named.S") != std::string::npos; }},
        {"an API provider's local spec", "api.yaml", spec,
         [&](testing::TestApp& a, const fs::path&, const std::string& named) {
             return a("resolve_spec", {{"location", named}, {"workspaceDir", project.string()}}).reply;
         },
         ok},
        {"a reflection's saved descriptor set", "saved.pb", "",
         [&](testing::TestApp& a, const fs::path&, const std::string& named) {
             // Here the named file is written, not read. Both copies start out empty, so the
             // inside copy proves a save by having content, and the outside copy must still be
             // empty after each refusal.
             return a("grpc_reflect", {{"target", "127.0.0.1:" + std::to_string(grpc_port)},
                                       {"args", {{"workspaceDir", project.string()}}}, {"saveTo", named}})
                 .reply;
         },
         [&](const Reply& r) { return r.ok && !read(project / "in" / "saved.pb").empty(); }, true},
    };

    for (const Named& n : table) {
        // Clears what the previous row left, such as its provider file or main.proto. The put
        // calls below create the folders again, which has to happen before the links are made in
        // them.
        fs::remove_all(scratch);
        put(outside / n.file, n.contents);
        put(project / "in" / n.file, n.contents);
        fs::create_symlink(outside / n.file, project / ("link-" + n.file));
        fs::create_symlink(outside, project / "dir-out");
        // For data.txt these are the absolute path, ../outside/data.txt, link-data.txt and
        // dir-out/data.txt. All four lead to the same existing file, so a refusal cannot come from
        // a missing one.
        const std::string shapes[] = {(outside / n.file).string(), "../outside/" + n.file, "link-" + n.file,
                                      "dir-out/" + n.file};
        for (const std::string& named : shapes) {
            if (n.absolute_is_chosen && fs::path(named).is_absolute()) continue;
            const Reply refused = n.use(app, project, named);
            EXPECT_FALSE(refused.ok) << n.what << " named " << named;
            // The wording is checked too, because a command could also fail for another reason,
            // such as a parse error, without having refused the place.
            EXPECT_NE(refused.error.find("outside the project"), std::string::npos)
                << n.what << " named " << named << ": " << refused.error;
            // Catches a command that reports a refusal but has already written to the file.
            EXPECT_EQ(read(outside / n.file), n.contents) << n.what << " named " << named;
        }
        // The same contents under a path inside must work, which shows that the refusals above
        // come from the place and not from the file.
        const Reply inside = n.use(app, project, "in/" + n.file);
        EXPECT_TRUE(n.worked(inside)) << n.what << ": " << (inside.ok ? inside.value.dump() : inside.error);
    }
}

// The page asks which files the send would refuse before it keeps an agent's edit: the answer must
// be the send's own, for every shape a cloned project can give a path.
struct FileRefusalsTest : NamedFilesTest {
    void SetUp() override {
        // The two files come first because they create the project folder that the links go into.
        // A link may be made before its target exists, which is how gone-out stays dangling and
        // how loop-a and loop-b can point at each other.
        put(outside / "secret.txt", "OUTSIDE");
        put(project / "in" / "file.txt", "INSIDE");
        fs::create_symlink(outside / "secret.txt", project / "link-out");
        fs::create_symlink(outside, project / "dir-out");
        fs::create_symlink(outside / "gone.txt", project / "gone-out");
        // A relative target is resolved from the folder that holds the link, so this one leads to
        // the project's own in/file.txt.
        fs::create_symlink("in/file.txt", project / "link-in");
        fs::create_symlink(project / "in", project / "dir-in");
        fs::create_symlink("loop-b", project / "loop-a");
        fs::create_symlink("loop-a", project / "loop-b");
    }

    // The reply's value is an array with one object for each refused path, holding path, refusal
    // and outside.
    Reply refusals(const Json& paths) {
        return app("project_file_refusals", {{"workspaceDir", project.string()}, {"paths", paths}}).reply;
    }

    // What the send itself says of a multipart file part named so.
    Reply send_part(const std::string& named) {
        Json args = send(server.url("/echo"));
        args["body"] = {{"contentType", "multipart/form-data"}, {"content", ""}, {"kind", "multipart"},
                        {"parts", {{{"name", "f"}, {"kind", "file"}, {"filePath", named}}}}};
        return app("send_request", args).reply;
    }
};

TEST_F(FileRefusalsTest, AnswersTheRefusalsOfTheSendAndNothingElse) {
    // The outside flag is compared only for refused paths. It separates a path that leads out from
    // one that cannot be followed at all: loop-a is refused, but never arrives anywhere outside.
    struct Case {
        std::string named;
        bool refused;
        bool outside;
    };
    const std::vector<Case> cases = {
        {"link-out", true, true},
        {"dir-out/secret.txt", true, true},
        {"gone-out", true, true},  // a link out whose target is missing
        {"../outside/secret.txt", true, true},
        {"in/../../outside/secret.txt", true, true},
        {"in/../in/file.txt", true, true},  // a climb that comes back in is refused all the same
        {(outside / "secret.txt").string(), true, true},
        {(project / "dir-out" / "secret.txt").string(), true, true},
        {"loop-a", true, false},
        {"in/file.txt", false, false},
        {"link-in", false, false},
        {"dir-in/file.txt", false, false},
        {(project / "link-in").string(), false, false},
        {"in/missing.txt", false, false},  // placed inside; the send's read then fails on its own
    };
    for (const Case& c : cases) {
        const Reply answer = refusals(Json::array({c.named}));
        ASSERT_TRUE(answer.ok) << c.named << ": " << answer.error;
        // An ASSERT, since the checks below read element 0.
        ASSERT_EQ(answer.value.size(), c.refused ? 1u : 0u) << c.named << ": " << answer.value.dump();
        const Reply sent = send_part(c.named);
        if (c.refused) {
            // The path comes back as it was given, not resolved, so the caller can match it with
            // its own list.
            EXPECT_EQ(answer.value[0]["path"], c.named);
            EXPECT_EQ(answer.value[0]["outside"], c.outside) << c.named;
            EXPECT_FALSE(sent.ok) << c.named;
            // The send puts its own prefix before the same sentence: link-out gives "body failed:
            // link-out is outside the project; choose the file again to send it".
            EXPECT_EQ(sent.error, "body failed: " + answer.value[0]["refusal"].get<std::string>()) << c.named;
        } else {
            // The send's success is not required here, as in/missing.txt fails when it is read.
            // What must not appear is either of the two messages about where the path leads.
            EXPECT_EQ(sent.error.find("outside the project"), std::string::npos) << c.named << ": " << sent.error;
            EXPECT_EQ(sent.error.find("cannot resolve"), std::string::npos) << c.named << ": " << sent.error;
        }
    }
}

TEST_F(FileRefusalsTest, ListsTheRefusedInTheOrderGivenAndSkipsEmptyPaths) {
    // Of five paths only the third and the fifth are refused. Nothing exists at ../x, so a path
    // that climbs out is refused whether or not there is a file.
    const Reply answer = refusals(Json::array({"in/file.txt", "", "link-out", "dir-in/file.txt", "../x"}));
    ASSERT_TRUE(answer.ok) << answer.error;
    ASSERT_EQ(answer.value.size(), 2u) << answer.value.dump();
    EXPECT_EQ(answer.value[0]["path"], "link-out");
    EXPECT_EQ(answer.value[0]["refusal"], "link-out is outside the project; choose the file again to send it");
    EXPECT_EQ(answer.value[1]["path"], "../x");
    EXPECT_EQ(refusals(Json::array()).value, Json::array());
}

TEST_F(FileRefusalsTest, RefusesAWorkspaceThatIsNoProjectFolder) {
    // A real file, for the row in which the workspace exists but is not a folder.
    put(scratch / "plain.txt", "a file");
    struct Case {
        const char* what;
        // Null means that the key is left out of the arguments, which is a different request from
        // sending an empty string.
        Json workspace;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"absent", nullptr, "no project folder is given to place the files in"},
        {"empty", "", "no project folder is given to place the files in"},
        {"relative", "project", "project is not a project folder: it is not an absolute path"},
        {"missing", (scratch / "nowhere").string(), (scratch / "nowhere").string() + " is not a project folder: "},
        {"a file", (scratch / "plain.txt").string(),
         (scratch / "plain.txt").string() + " is not a project folder: it is not a folder"},
    };
    for (const Case& c : cases) {
        // In a proper project link-out gives a successful reply that lists it; with these
        // workspaces the call itself has to fail.
        Json args = {{"paths", Json::array({"link-out"})}};
        if (!c.workspace.is_null()) args["workspaceDir"] = c.workspace;
        const Reply answer = app("project_file_refusals", args).reply;
        EXPECT_FALSE(answer.ok) << c.what;
        // rfind from position 0 tests for a prefix. The row for the missing folder ends after
        // "folder: ", so the rest of that message is left open.
        EXPECT_EQ(answer.error.rfind(c.error, 0), 0u) << c.what << ": " << answer.error;
    }
}

// A file a command finds by a fixed name in a fixed folder (of the project, or the home folder for
// an agent's skill) is refused through a link out: the file itself, or a folder on its way.
struct InFolder {
    // The rows fill this by position, so the order of the fields matters. Only read, list and
    // named may be null, and the loop tests them before calling; write and wrote are called for
    // every row.
    const char* what;
    bool in_home;         // the skill goes under the home folder, everything else under the project
    fs::path file;        // where it lies under its root
    fs::path folder;      // the folder on its way that a clone links out
    std::string outside;  // a real file of the kind, which must stay unread and unchanged
    // Writes the file; the reply and whether it shows what was written.
    std::function<Reply(testing::TestApp&, const fs::path& root)> write;
    std::function<bool(const Reply&, const fs::path& root)> wrote;
    // Reads or lists it, where a command does.
    std::function<Reply(testing::TestApp&, const fs::path& root)> read;
    // Lists it by its file name, where a listing is apart from the read.
    std::function<Reply(testing::TestApp&, const fs::path& root)> list = nullptr;
    // Writes it under a name the caller gives, where the name is not cut down to a slug.
    std::function<Reply(testing::TestApp&, const fs::path& root, const std::string& name)> named = nullptr;
};

TEST_F(NamedFilesTest, EveryFileInAFixedFolderIsRefusedThroughALinkOut) {
    const auto project_args = [&](const fs::path& root) { return Json{{"workspaceDir", root.string()}}; };
    const auto listing = [&](const char* command) {
        // The returned lambda outlives this call, so it holds copies of the command name and of
        // project_args, not references.
        return [command, project_args](testing::TestApp& a, const fs::path& root) {
            return a(command, project_args(root)).reply;
        };
    };
    // Builds the row for one script folder. write_as serves twice: with the fixed name doc.js as
    // write, and with names chosen by the test as named.
    const auto script = [&](const char* dir) {
        const auto write_as = [dir](testing::TestApp& a, const fs::path& root, const std::string& name) {
            return a("script_write", {{"workspaceDir", root.string()}, {"dir", dir}, {"name", name},
                                      {"content", "// inside-written\n"}})
                .reply;
        };
        return InFolder{
            "a script", false, fs::path(".morvane") / dir / "doc.js", fs::path(".morvane") / dir,
            "mrv.setVar('outside-secret', '1');\n",
            [write_as](testing::TestApp& a, const fs::path& root) { return write_as(a, root, "doc.js"); },
            [](const Reply& r, const fs::path&) { return r.ok; },
            [dir](testing::TestApp& a, const fs::path& root) {
                return a("script_read", {{"workspaceDir", root.string()}, {"dir", dir}, {"name", "doc.js"}}).reply;
            },
            listing("scripts_list"), write_as};
    };
    // The outside files carry the text outside-secret, and the rows that read back write
    // inside-written. The loop searches the replies for these two marks to tell whose content a
    // command returned.
    const std::vector<InFolder> table = {
        script("lib"),
        script("functions"),
        {"an overlay", false, ".morvane/overlays/doc.yaml", ".morvane/overlays", "outside-secret:\n  headers: {x: '1'}\n",
         [](testing::TestApp& a, const fs::path& root) {
             return a("overlay_write", {{"workspaceDir", root.string()}, {"stem", "doc"},
                                        {"overlays", {{"inside-written", {{"headers", {{"x", "1"}}}}}}}})
                 .reply;
         },
         [](const Reply& r, const fs::path&) { return r.ok; }, listing("overlays_list")},
        {"a theme", false, ".morvane/themes/doc.json", ".morvane/themes",
         R"({"id": "doc", "label": "outside-secret", "dark": false, "tokens": {}})",
         [](testing::TestApp& a, const fs::path& root) {
             return a("theme_write", {{"workspaceDir", root.string()}, {"theme", {{"id", "doc"}, {"label", "inside-written"}}}})
                 .reply;
         },
         [](const Reply& r, const fs::path&) { return r.ok; }, listing("themes_list")},
        {"a route matcher", false, ".morvane/route-matchers/doc.yaml", ".morvane/route-matchers",
         "name: doc\nkind: kong\nconfig: outside-secret\n",
         [](testing::TestApp& a, const fs::path& root) {
             return a("route_matcher_write", {{"workspaceDir", root.string()},
                                              {"matcher", {{"name", "doc"}, {"kind", "kong"}, {"config", "inside-written"}}}})
                 .reply;
         },
         [](const Reply& r, const fs::path&) { return r.ok; }, listing("route_matchers_list")},
        {"the history database", false, ".morvane/morvane.db", ".morvane", "outside-secret",
         [](testing::TestApp& a, const fs::path& root) {
             // Nothing is read back for the database: the command must answer its path under the
             // root, and the outside file must keep its text although a database would be opened
             // in its place.
             return a("ensure_data_dir", {{"workspaceDir", root.string()}}).reply;
         },
         [](const Reply& r, const fs::path& root) { return r.ok && r.value == (root / ".morvane" / "morvane.db").string(); },
         nullptr},
        {"an agent skill", true, ".claude/skills/morvane/references/auth.md", ".claude/skills/morvane/references",
         "outside-secret",
         [](testing::TestApp& a, const fs::path&) { return a("install_skill", {{"target", "claude-code"}}).reply; },
         [](const Reply& r, const fs::path& root) {
             // Looks at the disk because the file sits under the home folder and this row has no
             // read command.
             return r.ok && !read(root / ".claude/skills/morvane/references/auth.md").empty();
         },
         nullptr},
    };

    const fs::path home = scratch / "home";
    // Points the app at a home folder in the scratch tree, so the skill is not installed in the
    // real one.
    app.handle.home = home;
    enum class Shape { FileLinkedOut, FolderLinkedOut, Inside };
    for (const InFolder& n : table) {
        for (Shape shape : {Shape::FileLinkedOut, Shape::FolderLinkedOut, Shape::Inside}) {
            // Seven rows in three shapes make 21 rounds, each starting from an empty tree.
            fs::remove_all(scratch);
            const fs::path root = n.in_home ? home : project;
            // The path below the linked folder is kept: references/auth.md under the folder
            // references becomes outside/auth.md. So when the folder is a link to outside, the
            // fixed path ends at exactly this file.
            const fs::path theirs = outside / n.file.lexically_relative(n.folder);
            put(theirs, n.outside);
            // In the Inside shape nothing but the root exists, so the command has to create the
            // folders on the way itself.
            fs::create_directories(root);
            if (shape == Shape::FileLinkedOut) {
                fs::create_directories((root / n.file).parent_path());
                fs::create_symlink(theirs, root / n.file);
            } else if (shape == Shape::FolderLinkedOut) {
                // Only the parent is made, since the link takes the place of the folder itself.
                fs::create_directories((root / n.folder).parent_path());
                fs::create_symlink(outside, root / n.folder);
            }
            const std::string label =
                std::string(n.what) + " at " + n.file.string() +
                (shape == Shape::FileLinkedOut ? ", a link out" : shape == Shape::FolderLinkedOut ? ", its folder a link out" : "");
            if (n.read) {
                const Reply seen = n.read(app, root);
                // Read before anything is written. Both a failed reply and one without the outside
                // text are fine, as some commands may skip the file instead of failing.
                EXPECT_FALSE(seen.ok && seen.value.dump().find("outside-secret") != std::string::npos) << label;
            }
            const Reply written = n.write(app, root);
            if (shape == Shape::Inside) {
                EXPECT_TRUE(n.wrote(written, root)) << label << ": " << (written.ok ? written.value.dump() : written.error);
                if (n.read) {
                    const Reply seen = n.read(app, root);
                    EXPECT_TRUE(seen.ok && seen.value.dump().find("inside-written") != std::string::npos) << label;
                }
            } else {
                EXPECT_FALSE(written.ok) << label;
            }
            if (n.named) {
                // From project/.morvane/lib the three climbs pass .morvane, project and the
                // scratch folder's edge, so the second name ends at outside/doc.js. Both names are
                // tried in the Inside shape too, where the folder itself is in order.
                for (const std::string& name : {theirs.string(), "../../../outside/" + theirs.filename().string()}) {
                    const Reply climbed = n.named(app, root, name);
                    EXPECT_FALSE(climbed.ok) << label << " named " << name;
                }
            }
            if (n.list) {
                const Reply listed = n.list(app, root);
                // An equality, so it checks both ways: the file must be listed after a write
                // inside, and must not be listed through either link. A listing that fails counts
                // as not listed.
                EXPECT_EQ(listed.ok && listed.value.dump().find(n.file.filename().string()) != std::string::npos,
                          shape == Shape::Inside)
                    << label << ": " << (listed.ok ? listed.value.dump() : listed.error);
            }
            EXPECT_EQ(read(theirs), n.outside) << label;
            // The one entry is the file put there above. A temporary or side file made by a
            // refused write would raise the count even if that file kept its text.
            EXPECT_EQ(entries(outside), 1) << label << ": something was made beside it";
        }
    }
}

}  // namespace
}  // namespace morvane::desktop
