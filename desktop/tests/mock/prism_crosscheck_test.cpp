/*
 * Runs our mock server and the other one from the same OpenAPI file, sends both the same requests
 * and checks each status against a table. Ours is started by a mock_start call over an IPC session
 * with the parsed document, the other as a child process that is given the file's path and a port.
 * The first test sends its requests with curl, the second writes raw bytes to the port. Both wait
 * until the other server answers HTTP before any table row runs, as a server that is not up yet
 * would look like a wrong status.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <morvane/engine/spec/document_text.hpp>
#include <morvane/schema/json.hpp>

#include "support/ipc_session.hpp"
#include "support/peers.hpp"

// Our mock and a widely used OpenAPI mock server, on the same spec, agree on which requests
// succeed and which are refused; where they refuse with different statuses the table says so.
namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using schema::Json;

// MORVANE_SOURCE_DIR has to be set before the tests run, since its value goes straight into a
// path.
fs::path prism_source_dir() { return std::getenv("MORVANE_SOURCE_DIR"); }
fs::path spec_file(const std::string& name) { return prism_source_dir() / "../shared/testdata/openapi" / name; }

// The arguments pass through a shell, so the table quotes bodies and URLs that hold special
// characters. Only the status code reaches stdout; the response body is thrown away.
int status_of(const std::string& arguments) {
    std::string out;
    if (FILE* pipe = ::popen(("curl -s -o /dev/null -w '%{http_code}' --max-time 20 " + arguments).c_str(), "r")) {
        char chunk[64];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
        ::pclose(pipe);
    }
    // Without a connection curl prints 000, which becomes 0 here, the same answer as when curl
    // could not be run. So 0 means that no HTTP answer came.
    return out.empty() ? 0 : std::stoi(out);
}

struct Case {
    std::string spec;
    // This is a fmt format string, so literal braces are doubled: '{{}}' reaches curl as '{}', an
    // empty JSON object.
    std::string request;  // curl arguments after the base URL's place holder {}
    int ours;
    int theirs;
};

TEST(PrismCrossCheck, AgreesOnSuccessAndRefusal) {
    const Case cases[] = {
        // declared
        {"oai-v3.0-petstore-expanded.yaml", "{}/pets", 200, 200},
        {"oai-v3.0-petstore-expanded.yaml", "{}/pets/7", 200, 200},
        {"oai-v3.0-petstore-expanded.yaml", "-H 'Content-Type: application/json' -d '{{\"name\":\"rex\"}}' {}/pets", 200, 200},
        // undeclared path
        {"oai-v3.0-petstore-expanded.yaml", "{}/dogs", 404, 404},
        // wrong method
        {"oai-v3.0-petstore-expanded.yaml", "-X PUT {}/pets", 405, 405},
        // missing required body field: the other server answers 422
        {"oai-v3.0-petstore-expanded.yaml", "-H 'Content-Type: application/json' -d '{{}}' {}/pets", 400, 422},
        // missing required query parameter: the other server answers 422
        {"oai-v3.0-callback-example.yaml", "-X POST {}/streams", 400, 422},
        {"oai-v3.0-callback-example.yaml", "-X POST '{}/streams?callbackUrl=http://a.test'", 201, 201},
    };
    const std::string prism = (prism_source_dir() / "tests/peers/node_modules/.bin/prism").string();
    testing::IpcSession ipc("mock-prism");
    std::map<std::string, std::pair<std::string, std::string>> bases;  // spec: ours, theirs
    std::vector<std::unique_ptr<engine::testing::PeerProcess>> peers;
    for (const Case& c : cases) {
        // Eight rows use two specs, so each server is started twice, at the first row that names a
        // spec.
        if (bases.contains(c.spec)) continue;
        std::ifstream in(spec_file(c.spec));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto document = engine::spec::parse_spec_text(text);
        ASSERT_TRUE(document) << c.spec;
        const Json started = ipc.call("mock_start", {{"providerId", c.spec}, {"providerName", c.spec}, {"document", *document}});
        ASSERT_TRUE(started.contains("result")) << started.dump();
        // The port is picked before the process exists because it has to go on its command line.
        const std::uint16_t port = engine::testing::free_loopback_port();
        // The vector keeps the process objects alive until the test ends; the second loop still
        // sends requests to them.
        peers.push_back(std::make_unique<engine::testing::PeerProcess>(
            std::vector<std::string>{prism, "mock", "-h", "127.0.0.1", "-p", std::to_string(port), spec_file(c.spec).string()}, port));
        const std::string theirs = fmt::format("http://127.0.0.1:{}", port);
        // It can take longer to start than the peer's own wait on a busy machine.
        for (int i = 0; i < 60 && !peers.back()->listening() && status_of(theirs + "/") == 0; ++i) {
            // Sixty rounds of half a second give at least 30 seconds. Any HTTP status ends the
            // wait, a 404 for / included.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        ASSERT_NE(status_of(theirs + "/"), 0) << c.spec;
        bases[c.spec] = {started["result"]["baseUrl"], theirs};
    }
    for (const Case& c : cases) {
        const auto& [ours, theirs] = bases[c.spec];
        const int our_status = status_of(fmt::format(fmt::runtime(c.request), ours));
        const int their_status = status_of(fmt::format(fmt::runtime(c.request), theirs));
        EXPECT_EQ(our_status, c.ours) << c.request;
        EXPECT_EQ(their_status, c.theirs) << c.request;
        // Compares the class of the answers only: 400 and 422 both count as refusals, while 201
        // against 422 would fail whatever the table says.
        EXPECT_EQ(our_status / 100 == 2, their_status / 100 == 2) << c.request;
    }
}

std::string lowered(std::string text) {
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The same raw requests to both servers: what neither library's client would send.
TEST(PrismCrossCheck, AnswersRawHeadsWithTheSameStatuses) {
    const std::string spec = "oai-v3.0-petstore-expanded.yaml";
    const std::string prism = (prism_source_dir() / "tests/peers/node_modules/.bin/prism").string();
    testing::IpcSession ipc("mock-prism-raw");
    std::ifstream in(spec_file(spec));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto document = engine::spec::parse_spec_text(text);
    ASSERT_TRUE(document);
    const Json started = ipc.call("mock_start", {{"providerId", "raw"}, {"providerName", "raw"}, {"document", *document}});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    const auto ours = started["result"]["port"].get<std::uint16_t>();
    const std::uint16_t theirs = engine::testing::free_loopback_port();
    engine::testing::PeerProcess peer({prism, "mock", "-h", "127.0.0.1", "-p", std::to_string(theirs), spec_file(spec).string()}, theirs);
    for (int i = 0; i < 60 && status_of(fmt::format("http://127.0.0.1:{}/", theirs)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    struct Case {
        std::string request;  // {} stands for the server's port
        std::string ours;
        std::string theirs;
    };
    const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large", bad = "HTTP/1.1 400 Bad Request",
                      ok = "HTTP/1.1 200 OK", empty = "HTTP/1.1 204 No Content";
    // The big header is 17 * 1024 = 17408 bytes long. The two Content-Length values differ, so the
    // length of that body cannot be known and both servers must refuse it.
    const Case cases[] = {
        {"GET /pets HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\nConnection: close\r\n\r\n", too_large,
         too_large},
        {"GET /pets HTTP/1.1\r\nHost x\r\n\r\n", bad, bad},
        {"GET /pets HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", bad, bad},
        // A request line without a version: the other server reads it leniently.
        {"GET /pets\r\nHost: x\r\n\r\n", bad, ok},
        {"GET http://127.0.0.1:{}/pets HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", ok, ok},
        {"DELETE /pets/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", empty, empty},
    };
    for (const Case& c : cases) {
        // Cut to 60 characters so that a failure does not print the 17 KiB header.
        SCOPED_TRACE(c.request.substr(0, 60));
        for (const std::uint16_t port : {ours, theirs}) {
            // The port is passed twice because one row has two place holders; fmt ignores
            // arguments a row does not use.
            const std::string answer = engine::testing::raw_exchange(port, fmt::format(fmt::runtime(c.request), port, port));
            // Header names are case-insensitive, hence the lowering. The + 2 keeps the line break
            // of the last header, so each header in head sits between line breaks.
            const std::string head = lowered(answer.substr(0, answer.find("\r\n\r\n") + 2));
            EXPECT_EQ(answer.substr(0, answer.find("\r\n")), port == ours ? c.ours : c.theirs) << (port == ours ? "ours" : "theirs");
            // The other server's parser refusals carry no Date.
            if (port == ours) {
                EXPECT_NE(head.find("\r\ndate: "), std::string::npos) << head;
            }
            // Only the DELETE row goes on from here: a 204 may carry no Content-Length, and
            // nothing may follow the blank line that ends its head.
            if (c.ours != empty) continue;
            EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
            EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
        }
    }
    ipc.call("mock_stop", {{"providerId", "raw"}});
}

}  // namespace
}  // namespace morvane::desktop
