#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "commands/auth.hpp"
#include "plugins/updater.hpp"
#include "support/harness.hpp"
#include "support/jwt.hpp"
#include "support/scratch.hpp"
#include "support/test_server.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using engine::testing::TestServer;

struct Reader {
    const char* name;
    std::function<std::string()> read;  // what the reader made of it
    const char* expected;               // a part of that
};

// JSON nested 100,000 deep, from a token, a file or a feed, overflowed the stack once it was
// copied or dumped; each reader now refuses it as JSON it cannot use.
TEST(DeepJson, EveryDesktopReaderOfOutsideJsonRefusesItCleanly) {
    const std::string deep = TestServer::deep_json(100'000);
    const fs::path& data = testing::scratch_data_dir();
    const fs::path workspace = testing::scratch_dir("deep-json");
    fs::create_directories(workspace / ".morvane" / "themes");
    std::ofstream(workspace / ".morvane" / "themes" / "deep.json", std::ios::binary)
        << R"({"id":"deep","label":"Deep","dark":true,"tokens":)" << deep << "}";
    std::ofstream(data / "deep.json", std::ios::binary) << R"({"a":)" << deep << "}";
    testing::TestApp app;

    const Reader readers[] = {
        {"identity claims of a JWT",
         [&] {
             const std::string jwt = engine::testing::jwt_with(R"({"sub":)" + deep + "}");
             return commands::auth::identity_claims(jwt) ? std::string("claims") : std::string("no claims");
         },
         "no claims"},
        {"update feed",
         [&] { return plugins::parse_feed(deep, "linux-x86_64").error().message; }, "it has no version"},
        {"theme file",
         [&] {
             auto reply = app("themes_list", {{"workspaceDir", workspace.string()}}).reply;
             return reply.ok ? reply.value.dump() : reply.error;
         },
         "[]"},
        {"store file",
         [&] { return app("plugin:store|load", {{"path", "deep.json"}}).reply.error; },
         "the file is not a JSON object"},
    };
    for (const Reader& reader : readers) {
        EXPECT_THAT(reader.read(), ::testing::HasSubstr(reader.expected)) << reader.name;
    }
}

}  // namespace
}  // namespace morvane::desktop
