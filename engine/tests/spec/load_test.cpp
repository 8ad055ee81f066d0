#include "morvane/engine/spec/load.hpp"

#include <cctype>
#include <filesystem>
#include <set>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/peers.hpp"
#include "support/route_server.hpp"
#include "support/run_send.hpp"

using namespace morvane::engine::spec;
using morvane::engine::EngineResult;
using morvane::engine::testing::RouteReply;
using morvane::engine::testing::RouteServer;
namespace fs = std::filesystem;

namespace {

EngineResult<ResolvedSpecWithDocument> load(const std::string& location) {
    boost::asio::io_context io;
    std::optional<EngineResult<ResolvedSpecWithDocument>> out;
    morvane::engine::testing::run_send(io, resolve_spec(location), out);
    return std::move(out).value();
}

fs::path testdata() {
    const char* root = std::getenv("MORVANE_SOURCE_DIR");
    return fs::path(root ? root : "") / ".." / "shared" / "testdata" / "openapi";
}

std::set<std::string> operations(const ResolvedSpec& spec) {
    std::set<std::string> found;
    for (const auto& endpoint : spec.endpoints) {
        std::set<std::string> params;
        for (const auto& param : endpoint.parameters) params.insert(param.location + ":" + param.name);
        std::string line(morvane::schema::display_name(endpoint.request.method));
        for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        line += " " + endpoint.path;
        for (const auto& param : params) line += " " + param;
        found.insert(line);
    }
    return found;
}

fs::path peers() { return fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "tests" / "peers"; }

// The operations an independent parser finds after dereferencing the same location.
std::optional<std::set<std::string>> peer_operations(const std::string& location) {
    morvane::engine::testing::ScratchDir dir;
    const std::string out = dir.file("operations.json");
    if (!morvane::engine::testing::run_command("cd " + peers().string() + " && node dereference-operations.mjs '" +
                                               location + "' > " + out)) {
        return std::nullopt;
    }
    return morvane::schema::Json::parse(morvane::engine::testing::read_text(out)).get<std::set<std::string>>();
}

}  // namespace

TEST(ResolveSpec, MultiFileTreesGiveTheSameEndpointsFromFilesAndUrls) {
    struct Case {
        const char* folder;
        const char* root;
        std::size_t endpoints;
    };
    for (const Case c : {Case{"redocly-cafe-multifile", "/openapi.yaml", 12},
                         Case{"oai-v2.0-petstore-separate", "/spec/swagger.yaml", 4}}) {
        const fs::path folder = testdata() / c.folder;
        RouteServer server([&](const std::string& target) { return RouteServer::from_folder(folder, target); });
        auto from_file = load((folder / fs::path(c.root).relative_path()).string());
        auto from_url = load(server.url(c.root));
        ASSERT_TRUE(from_file) << from_file.error().display();
        ASSERT_TRUE(from_url) << from_url.error().display();
        EXPECT_EQ(from_file->spec.endpoints.size(), c.endpoints) << c.folder;
        EXPECT_EQ(operations(from_file->spec), operations(from_url->spec)) << c.folder;
        EXPECT_EQ(from_file->spec.warnings.size(), from_url->spec.warnings.size()) << c.folder;
        for (const auto& endpoint : from_url->spec.endpoints) {
            EXPECT_TRUE(endpoint.request.url.starts_with("{{baseUrl}}") || endpoint.request.url.starts_with("https://"))
                << endpoint.request.url;
        }
        if (fs::exists(peers() / "node_modules" / "@apidevtools" / "swagger-parser")) {
            for (const std::string& location : {(folder / fs::path(c.root).relative_path()).string(), server.url(c.root)}) {
                auto expected = peer_operations(location);
                ASSERT_TRUE(expected) << location;
                EXPECT_EQ(operations(from_url->spec), *expected) << location;
            }
        }
        const auto json = to_json(std::move(from_url).value());
        EXPECT_EQ(json.begin().key(), "spec");
        EXPECT_TRUE(json["document"]["components"].contains("schemas"));
    }
}

TEST(ResolveSpec, FailuresNameTheStepThatFailed) {
    RouteServer server([](const std::string& target) {
        if (target == "/html") return RouteReply{200, "<html><body>hi: [</body></html>", {}, {}};
        if (target == "/no-paths") return RouteReply{200, "openapi: 3.0.0\ncomponents: {$ref: 'other.yaml'}\n", {}, {}};
        if (target == "/other.yaml") return RouteReply{200, "schemas: {}\n", {}, {}};
        return RouteReply{404, "<html>not here</html>", {}, {}};
    });
    struct Case {
        std::string location;
        std::string error;
    };
    const Case cases[] = {
        {server.url("/gone"), fmt::format("spec resolution failed: cannot fetch {}: HTTP 404", server.url("/gone"))},
        {server.url("/no-paths"), "spec resolution failed: document has no `paths` object"},
        {" " + server.url("/no-paths"), fmt::format("spec resolution failed: reading  {}: No such file or directory",
                                                    server.url("/no-paths"))},
        {"HTTP://127.0.0.1:1/x", "spec resolution failed: reading HTTP://127.0.0.1:1/x: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto loaded = load(c.location);
        ASSERT_FALSE(loaded) << c.location;
        EXPECT_EQ(loaded.error().display(), c.error);
    }
    auto html = load(server.url("/html"));
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().display().starts_with("spec resolution failed: document is not valid JSON/YAML: "))
        << html.error().display();
    auto refused = load("http://127.0.0.1:" + std::to_string(morvane::engine::testing::free_loopback_port()) + "/x");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("spec resolution failed: fetching http://127.0.0.1:"))
        << refused.error().display();
}
