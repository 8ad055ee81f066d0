// Debian's curl is the oracle for the curl importer: each sample command, pointed at the
// loopback echo route, must send what the imported request sends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "morvane/engine/import/curl.hpp"
#include "morvane/engine/import/helpers.hpp"
#include "morvane/engine/text.hpp"
#include "import/samples.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"
#include "support/test_server.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using engine::testing::TestServer;

using engine::import::testing::read_file;

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// What the echo route saw: the method, the decoded query, the headers and the body.
struct Echo {
    std::string method;
    std::string path;
    schema::TextMap query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    const std::string* header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (engine::equals_ignoring_ascii_case(key, name)) return &value;
        return nullptr;
    }
};

Echo parse_echo(const std::string& text) {
    Echo echo;
    const auto head_end = text.find("\n\n");
    std::istringstream head(text.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    const auto space = line.find(' ');
    echo.method = line.substr(0, space);
    auto [path, query] = engine::import::split_query(line.substr(space + 1));
    echo.path = path;
    echo.query = query;
    while (std::getline(head, line)) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos) echo.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    if (head_end != std::string::npos) echo.body = text.substr(head_end + 2);
    return echo;
}

// Commands whose sending needs what no import carries: files and standard input, shell
// expansion, credentials, cookie files, proxies, compression, protocol upgrades, ranges and
// methods outside the seven a request can hold.
bool oracle_applies(const std::string& text) {
    // Only loopback: a sample that names another host is never sent.
    if (text.find("localhost:28139") == std::string::npos || text.find("https://localhost") != std::string::npos)
        return false;
    static const char* const outside[] = {
        "<", "$", "`", "@", " -T", "--upload-file", " -F", "--form", " -u", "--user", " -U", " -b", "--cookie", " -x",
        "--proxy", "--cert", "--compressed", "--json", "--url-query", "--next", "--http2", "--digest", "--oauth2",
        "--trace", " -I", "--head", "--data-urlencode", "--range", "-X wHat"};
    for (const char* piece : outside)
        if (text.find(piece) != std::string::npos) return false;
    return true;
}

TEST(CurlOracle, SampleCommandsSendWhatTheirImportsSend) {
    TestServer server;
    testing::TestApp app;
    const fs::path scratch = testing::scratch_dir("curl-oracle");
    const fs::path samples = fs::path(std::getenv("MORVANE_SOURCE_DIR")) / ".." / "shared" / "testdata" / "curl";
    const std::string target = server.origin().substr(server.origin().find("://") + 3) + "/items/x";
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(samples)) {
        std::string text = read_file(entry.path());
        if (!oracle_applies(text)) continue;
        // Every sample names one local origin; both sides are pointed at the echo route instead.
        for (std::size_t at; (at = text.find("localhost:28139")) != std::string::npos;)
            text.replace(at, std::string("localhost:28139").size(), target);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        const std::string name = entry.path().filename().string();

        auto imported = engine::import::parse_curl(text);
        ASSERT_TRUE(imported) << name << ": " << imported.error().display();
        ASSERT_EQ(imported->size(), 1u) << name;
        const schema::Request& request = imported->front();

        const fs::path script = scratch / "command.sh";
        std::ofstream(script, std::ios::binary | std::ios::trunc) << text << " -s --no-include -o echo.out\n";
        const std::string run = "cd '" + scratch.string() + "' && rm -f echo.out && sh command.sh 2>/dev/null";
        ASSERT_EQ(std::system(run.c_str()), 0) << name;
        const Echo by_curl = parse_echo(read_file(scratch / "echo.out"));

        Json args = {{"method", std::string(schema::to_text(request.method))}, {"url", request.url}, {"query", request.query},
                     {"headers", request.headers}, {"envVariables", Json::object()}};
        if (request.body) args["body"] = schema::write_json(*request.body);
        auto reply = app("send_request", args).reply;
        ASSERT_TRUE(reply.ok) << name << ": " << reply.error;
        const Echo by_import = parse_echo(reply.value["body"].get<std::string>());

        EXPECT_EQ(by_import.method, by_curl.method) << name;
        EXPECT_EQ(by_import.path, by_curl.path) << name;
        EXPECT_EQ(by_import.query, by_curl.query) << name;
        EXPECT_EQ(by_import.body, by_curl.body) << name;
        // curl's own defaults, and the content type that a body without one gets, are each
        // client's own choice; every header the command names is sent alike.
        std::set<std::string> own{"host", "user-agent", "accept", "content-length", "content-type"};
        for (const auto& [header, value] : request.headers) own.erase(lower(header));
        for (const auto& [header, value] : by_curl.headers) {
            if (own.contains(lower(header))) continue;
            const std::string* ours = by_import.header(header);
            ASSERT_NE(ours, nullptr) << name << ": " << header << " is not sent";
            EXPECT_EQ(*ours, value) << name << ": " << header;
        }
        ++compared;
    }
    EXPECT_GE(compared, 30);
}

}  // namespace
}  // namespace morvane::desktop
