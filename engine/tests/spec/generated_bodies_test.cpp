#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane/engine/spec/load.hpp"
#include "support/peers.hpp"
#include "support/run_send.hpp"

using namespace morvane::engine::spec;
using morvane::schema::Json;
namespace fs = std::filesystem;

namespace {

fs::path source_dir() {
    const char* root = std::getenv("MORVANE_SOURCE_DIR");
    return fs::path(root ? root : "");
}

// The made-up bodies of each operation, as validate-generated.mjs reads them.
Json generated_bodies(const ResolvedSpec& spec) {
    Json out = Json::object();
    for (const auto& endpoint : spec.endpoints) {
        Json request = nullptr;
        const auto& body = endpoint.request.body;
        if (body && body->kind != morvane::schema::BodyKind::Multipart) request = body->content;
        Json responses = Json::object();
        for (const auto& response : endpoint.responses) {
            if (response.example) responses[response.status] = *response.example;
        }
        out[std::string(morvane::schema::to_text(endpoint.request.method)) + " " + endpoint.path] = {
            {"request", request}, {"responses", responses}};
    }
    return out;
}

}  // namespace

// Every request and response body the app makes up from a schema, for every operation of the
// public descriptions, is one that ajv accepts under that schema as the description's version
// means it. Descriptions with their own examples keep those and are not checked.
TEST(GeneratedBodies, EveryOperationOfThePublicDescriptionsSatisfiesItsSchema) {
    const fs::path peers = source_dir() / "tests" / "peers";
    if (!fs::exists(peers / "node_modules" / "ajv-formats")) GTEST_SKIP() << "the test peers are not installed";
    const fs::path testdata = source_dir() / ".." / "shared" / "testdata" / "openapi";
    std::vector<fs::path> locations = {testdata / "redocly-cafe-multifile" / "openapi.yaml"};
    for (const auto& entry : fs::directory_iterator(testdata)) {
        if (entry.is_regular_file()) locations.push_back(entry.path());
    }
    morvane::engine::testing::ScratchDir dir;
    // One checker per description, all at once: the large ones take seconds each to compile.
    std::string checkers;
    for (std::size_t i = 0; i < locations.size(); ++i) {
        boost::asio::io_context io;
        std::optional<morvane::engine::EngineResult<ResolvedSpecWithDocument>> loaded;
        morvane::engine::testing::run_send(io, resolve_spec(locations[i].string()), loaded);
        ASSERT_TRUE(loaded && *loaded) << locations[i] << ": " << (*loaded).error().display();
        const std::string bodies = dir.file(fmt::format("bodies{}.json", i));
        morvane::engine::testing::write_text(bodies, generated_bodies((*loaded)->spec).dump());
        checkers += fmt::format("node validate-generated.mjs '{}' '{}' > '{}' & ", locations[i].string(), bodies,
                                dir.file(fmt::format("verdict{}.json", i)));
    }
    ASSERT_TRUE(morvane::engine::testing::run_command("cd '" + peers.string() + "' && { " + checkers + "wait; }"));
    std::size_t checked = 0;
    for (std::size_t i = 0; i < locations.size(); ++i) {
        const Json verdict =
            Json::parse(morvane::engine::testing::read_text(dir.file(fmt::format("verdict{}.json", i))), nullptr, false);
        if (!verdict.is_object()) {
            ADD_FAILURE() << locations[i].filename() << ": the checker gave no verdict";
            continue;
        }
        checked += verdict["checked"].get<std::size_t>();
        for (const auto& failure : verdict["failures"]) ADD_FAILURE() << locations[i].filename() << ": " << failure.get<std::string>();
    }
    // Stripe's and GitHub's descriptions alone make up well over a thousand bodies.
    EXPECT_GT(checked, 2000u);
}
