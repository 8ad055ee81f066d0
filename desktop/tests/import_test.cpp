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
    EXPECT_EQ(reply.value, Json::parse(R"([
        {"name":"POST /items","protocol":"http","method":"POST","url":"https://api.test/items","query":{"a":"1"},
         "headers":{"X-K":"v"},"body":{"contentType":"application/json","content":"{}"}},
        {"name":"GET https://api.test","protocol":"http","method":"GET","url":"https://api.test"}])"));
}

TEST_F(ImportCommandsTest, FailuresArriveAsTheirDisplayText) {
    const fs::path missing = folder / "missing.har";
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
    EXPECT_EQ(reply.value, Json::parse(R"([{"name":"GET /users/{{id}}","protocol":"http","method":"GET",
        "url":"https://a.test/users/{{id}}","query":{"x":"1"},"headers":{"Accept":"*/*"}}])"));
}

}  // namespace
}  // namespace morvane::desktop
