#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

struct ImportCommandsTest : ::testing::Test {
    testing::TestApp app;
    fs::path folder = testing::scratch_dir("import");

    std::string write(const std::string& name, const std::string& text) {
        const fs::path path = folder / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
};

TEST_F(ImportCommandsTest, CurlAnswersTheRequestsAsTheRequestWriterWritesThem) {
    auto reply = app("import_curl", {{"input", "curl -XPOST 'https://api.test/items?a=1' -H 'X-K: v' -d '{}'\ncurl https://api.test"}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, Json::parse(R"({"requests":[
        {"name":"POST /items","protocol":"http","method":"POST","url":"https://api.test/items","query":{"a":"1"},
         "headers":{"X-K":"v"},"body":{"contentType":"application/json","content":"{}"}},
        {"name":"GET https://api.test","protocol":"http","method":"GET","url":"https://api.test"}],
        "skipped":[],"secrets":{}})"));
}

TEST_F(ImportCommandsTest, CurlAnswersNotesAndTheCredentialsBySecretName) {
    auto reply = app("import_curl", {{"input", "curl -u ann:pw -x http://proxy:3128 https://a.test\n"
                                               "curl --oauth2-bearer tok -b jar.txt https://b.test/x"}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["requests"][0]["auth"], Json::parse(R"({"inline":{"scheme":"basic","username":"ann","valueRef":"curl-basic-ann"}})"));
    EXPECT_EQ(reply.value["requests"][1]["auth"], Json::parse(R"({"inline":{"scheme":"bearer","valueRef":"curl-bearer"}})"));
    EXPECT_EQ(reply.value["secrets"], Json::parse(R"({"curl-basic-ann":"pw","curl-bearer":"tok"})"));
    EXPECT_EQ(reply.value["skipped"], Json::parse(R"([
        "GET https://a.test: `-x http://proxy:3128` is not carried into the request",
        "GET /x: `-b jar.txt` reads cookies from a file, which an import does not carry; it was left out"])"));
}

TEST_F(ImportCommandsTest, FailuresArriveAsTheirDisplayText) {
    const fs::path missing = folder / "missing.har";
    const fs::path huge = folder / "huge.json";
    std::ofstream(huge).close();
    fs::resize_file(huge, (std::uintmax_t{64} << 20) + 1);  // sparse: no disk is used
    const std::string not_utf8 = write("latin1.har", "{\"log\":{\"entries\":[]}}\xE9");
    const struct {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"import_curl", {{"input", "  "}}, "import failed: no curl command found"},
        {"import_curl", {{"input", "curl -X GET"}}, "import failed: no URL found in curl command"},
        {"import_har", {{"path", missing.string()}},
         "reading " + missing.string() + ": No such file or directory"},
        {"import_har", {{"path", not_utf8}}, "reading " + not_utf8 + ": stream did not contain valid UTF-8"},
        {"import_har", {{"path", write("empty.har", R"({"log":{"entries":[]}})")}},
         "import failed: HAR contained no importable requests"},
        {"import_har", {{"path", write("list.har", "[]")}}, "import failed: HAR has no log.entries array"},
        {"import_har", {{"path", folder.string()}}, "reading " + folder.string() + ": " + folder.string() + " is not a regular file"},
        {"import_har", {{"path", huge.string()}},
         "reading " + huge.string() + ": " + huge.string() + " is larger than 64 MiB, the largest import"},
        {"import_postman", {{"path", huge.string()}},
         "reading " + huge.string() + ": " + huge.string() + " is larger than 64 MiB, the largest import"},
    };
    for (const auto& c : cases) {
        auto reply = app(c.command, c.args).reply;
        ASSERT_FALSE(reply.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(reply.error, c.error) << c.command;
    }
    auto reply = app("import_har", {{"path", write("bad.har", "{")}}).reply;
    ASSERT_FALSE(reply.ok);
    EXPECT_TRUE(reply.error.starts_with("import failed: invalid HAR JSON: ")) << reply.error;
}

TEST_F(ImportCommandsTest, HarReadsTheFileWithItsByteOrderMark) {
    const std::string path = write("capture.har", "\xEF\xBB\xBF" R"({"log":{"entries":[
        {"request":{"method":"GET","url":"https://a.test/users/7?x=1","headers":[{"name":"Host","value":"a.test"},
          {"name":"Accept","value":"*/*"}]}}]}})");
    auto reply = app("import_har", {{"path", path}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, Json::parse(R"({"requests":[{"name":"GET /users/{{id}}","protocol":"http","method":"GET",
        "url":"https://a.test/users/{{id}}","query":{"x":"1"},"headers":{"Accept":"*/*"}}],"skipped":[]})"));
}

// An imported file is a party the user does not control: it keeps no path that leads out of
// the project (absolute, "..", or through a link), and paths inside stay, relative.
TEST_F(ImportCommandsTest, ImportsKeepNoPathOutsideTheProject) {
    const fs::path project = folder / "project";
    const fs::path outside = folder / "outside";
    fs::create_directories(project / "data");
    fs::create_directories(outside);
    std::ofstream(project / "data" / "in.txt") << "inside";
    std::ofstream(outside / "secret.txt") << "secret";
    fs::create_directory_symlink(outside, project / "out");
    const std::string secret = (outside / "secret.txt").string();
    const std::string inside = (project / "data" / "in.txt").string();

    auto curl = app("import_curl", {{"workspaceDir", project.string()},
                                    {"input", "curl https://a.test/f -F 'a=@" + secret + "' -F b=@data/in.txt -F 'c=@" + inside +
                                                  "' -F d=@out/secret.txt -F 'e=<../outside/secret.txt'\n"
                                                  "curl https://a.test/d --data-binary @../outside/secret.txt\n"
                                                  "curl https://a.test/t/ -T " + secret}}).reply;
    ASSERT_TRUE(curl.ok) << curl.error;
    EXPECT_EQ(curl.value["requests"][0]["body"]["parts"], Json::parse(R"([
        {"name":"b","kind":"file","filePath":"data/in.txt","contentType":"text/plain"},
        {"name":"c","kind":"file","filePath":"data/in.txt","contentType":"text/plain"}])"));
    EXPECT_FALSE(curl.value["requests"][1].contains("body"));
    EXPECT_FALSE(curl.value["requests"][2].contains("body"));
    EXPECT_EQ(curl.value["skipped"], Json({
        "POST /f: file " + secret + " is outside the project and was left out",
        "POST /f: file out/secret.txt is outside the project and was left out",
        "POST /f: file ../outside/secret.txt is outside the project and was left out",
        "POST /d: file ../outside/secret.txt is outside the project and was left out",
        "PUT /t/secret.txt: file " + secret + " is outside the project and was left out"}));

    const std::string collection = write("outside.json", R"({"item":[
        {"name":"Form","request":{"method":"POST","url":"https://a.test/f","body":{"mode":"formdata","formdata":[
          {"key":"a","type":"file","src":"../../x"},{"key":"b","type":"file","src":")" + inside + R"("},
          {"key":"c","type":"file","src":["out/secret.txt"]}]}}},
        {"name":"File","request":{"method":"PUT","url":"https://a.test/u","body":{"mode":"file","file":{"src":")" + secret + R"("}}}}]})");
    auto postman = app("import_postman", {{"path", collection}, {"workspaceDir", project.string()}}).reply;
    ASSERT_TRUE(postman.ok) << postman.error;
    EXPECT_EQ(postman.value["requests"][0]["body"]["parts"], Json::parse(R"([{"name":"b","kind":"file","filePath":"data/in.txt"}])"));
    EXPECT_FALSE(postman.value["requests"][1]["body"].contains("filePath"));
    EXPECT_EQ(postman.value["skipped"], Json({
        "Form: file ../../x is outside the project and was left out",
        "Form: file out/secret.txt is outside the project and was left out",
        "File: file " + secret + " is outside the project and was left out"}));
}

}  // namespace
}  // namespace morvane::desktop
