#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

const std::string proto_text = "syntax = \"proto3\";\npackage named;\nmessage M { string a = 1; }\n"
                               "service S { rpc Get(M) returns (M); }\n";

struct Named {
    const char* what;
    std::string file;      // what the outside and inside copies are called
    std::string contents;  // of both copies
    // Uses `named` for the file in the project at `project`; answers the command's reply.
    std::function<Reply(testing::TestApp&, const fs::path& project, const std::string& named)> use;
    // What the reply shows when the file inside was read.
    std::function<bool(const Reply&)> worked;
};

struct NamedFilesTest : ::testing::Test {
    testing::TestApp app;
    engine::testing::TestServer server;
    fs::path scratch = fs::canonical(testing::scratch_dir("named-files"));
    fs::path project = scratch / "project";
    fs::path outside = scratch / "outside";

    Json send(const std::string& url) const {
        return Json{{"method", "post"}, {"url", url}, {"query", Json::object()}, {"headers", Json::object()},
                    {"envVariables", Json::object()}, {"workspaceDir", project.string()}};
    }
};

TEST_F(NamedFilesTest, EveryNamedFileIsTakenInsideTheProjectOnly) {
    engine::testing::ScratchDir certificate_dir;
    engine::testing::TestCertificates certificates(certificate_dir);
    ASSERT_TRUE(certificates.made);
    const std::string pem = engine::testing::read_text(certificate_dir.file("ca.pem"));
    const std::string spec = "openapi: 3.0.0\ninfo: {title: t, version: '1'}\npaths: {/named: {get: {}}}\n";
    const auto ok = [](const Reply& r) { return r.ok; };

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
        {"a CA bundle", "ca.pem", pem,
         [&](testing::TestApp& a, const fs::path&, const std::string& named) {
             Json args = send(server.url("/hello"));
             args["settings"] = {{"tls", {{"caBundlePath", named}}}};
             return a("send_request", args).reply;
         },
         ok},
        {"a script provider's script", "auth.js", "function authenticate() { return { token: 'from-script' }; }",
         [&](testing::TestApp& a, const fs::path& p, const std::string& named) {
             put(p / ".morvane" / "auth" / "scripted.yaml",
                 "name: scripted\nkind: script\nscript: " + Json(named).dump() + "\n");
             Json args = send(server.url("/echo"));
             args["authProvider"] = "scripted";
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
             put(p / "main.proto", "syntax = \"proto3\";\nimport \"" + named + "\";\nservice S { rpc Get(dep.D) returns (dep.D); }\n");
             return a("grpc_describe", {{"protoPath", "main.proto"}, {"workspaceDir", project.string()}}).reply;
         },
         ok},
        {"an API provider's local spec", "api.yaml", spec,
         [&](testing::TestApp& a, const fs::path&, const std::string& named) {
             return a("resolve_spec", {{"location", named}, {"workspaceDir", project.string()}}).reply;
         },
         ok},
    };

    for (const Named& n : table) {
        fs::remove_all(scratch);
        put(outside / n.file, n.contents);
        put(project / "in" / n.file, n.contents);
        fs::create_symlink(outside / n.file, project / ("link-" + n.file));
        fs::create_symlink(outside, project / "dir-out");
        const std::string shapes[] = {(outside / n.file).string(), "../outside/" + n.file, "link-" + n.file,
                                      "dir-out/" + n.file};
        for (const std::string& named : shapes) {
            const Reply refused = n.use(app, project, named);
            EXPECT_FALSE(refused.ok) << n.what << " named " << named;
            EXPECT_NE(refused.error.find("outside the project"), std::string::npos)
                << n.what << " named " << named << ": " << refused.error;
        }
        const Reply inside = n.use(app, project, "in/" + n.file);
        EXPECT_TRUE(n.worked(inside)) << n.what << ": " << (inside.ok ? inside.value.dump() : inside.error);
    }
}

}  // namespace
}  // namespace morvane::desktop
