#include "morvane/engine/discover/discover.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/route_server.hpp"
#include "support/run_send.hpp"

using namespace morvane::engine::discover;
using morvane::engine::EngineResult;
using morvane::engine::testing::RouteReply;
using morvane::engine::testing::RouteServer;
using morvane::schema::TextMap;

namespace {

using Found = EngineResult<std::vector<DiscoveredSpec>>;

Found discover_at(const std::string& base, const TextMap& headers = {}) {
    boost::asio::io_context io;
    std::optional<Found> out;
    morvane::engine::testing::run_send(io, discover_specs(base, headers), out);
    return std::move(out).value();
}

const std::string pets = R"({"openapi": "3.0.0", "info": {"title": "Pets", "version": "2.1"}, "paths": {}})";

}  // namespace

TEST(DiscoverSpecs, RefusesBlankAndNonHttpBases) {
    struct Case {
        const char* base;
        const char* error;
    };
    const Case cases[] = {
        {" \t\xE3\x80\x80", "spec resolution failed: discovery needs a base URL"},
        {"///", "spec resolution failed: discovery needs a base URL"},
        {"HTTP://example.com", "spec resolution failed: base URL must start with http:// or https://"},
        {"example.com", "spec resolution failed: base URL must start with http:// or https://"},
        {"http://", "spec resolution failed: base URL must start with http:// or https://"},
    };
    for (const auto& c : cases) {
        auto found = discover_at(c.base);
        ASSERT_FALSE(found) << c.base;
        EXPECT_EQ(found.error().display(), c.error);
    }
}

TEST(DiscoverSpecs, ReportsDescriptionsInPathOrderAndKeepsCredentialsOnTheirHost) {
    RouteServer* self = nullptr;
    RouteServer server(
        [&](const std::string& target) -> RouteReply {
            if (target == "/openapi.json" || target == "/v3/api-docs") return {200, pets, {}, {}};
            if (target == "/openapi.yaml") return {200, "<html>docs</html>", {}, {}};
            if (target == "/v3/api-docs.yaml") return {200, R"({"openapi": "3.0.0"})", {}, {}};
            if (target == "/swagger.json") return {200, "swagger: '2.0'\ninfo: {version: 1.0}\npaths: {}\n", {}, {}};
            if (target == "/api-docs") return {200, R"({"openapi": 3, "paths": {}})", {}, {}};
            if (target == "/api/openapi.json") return {302, "", self->other_origin() + "/moved", {}};
            if (target == "/docs/openapi.json") return {200, pets, {}, std::chrono::milliseconds(7000)};
            return {404, "", {}, {}};
        },
        [](const std::string& target) -> RouteReply {
            if (target == "/moved") return {200, R"({"swagger": "2.0", "paths": {"/a": {}}})", {}, {}};
            return {404, "", {}, {}};
        });
    self = &server;

    auto found = discover_at(" " + server.origin() + "// ", {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(found) << found.error().display();
    std::vector<std::string> json;
    for (const auto& spec : *found) json.push_back(to_json(spec).dump());
    const std::string o = server.origin();
    EXPECT_EQ(json, (std::vector<std::string>{
                        fmt::format(R"({{"url":"{}/openapi.json","title":"Pets","version":"2.1"}})", o),
                        fmt::format(R"({{"url":"{}/v3/api-docs","title":"Pets","version":"2.1"}})", o),
                        fmt::format(R"({{"url":"{}/swagger.json"}})", o),
                        fmt::format(R"({{"url":"{}/api/openapi.json"}})", o),
                    }));
    std::size_t probes = 0;
    for (const auto& seen : server.seen()) {
        if (seen.other) {
            EXPECT_EQ(seen.authorization, "") << seen.target;
        } else {
            ++probes;
            EXPECT_EQ(seen.authorization, "Bearer t") << seen.target;
        }
    }
    EXPECT_EQ(probes, 11u);
}

TEST(DiscoverSpecs, ProbesBelowThePathAndFindsNothingWithUnsendableHeaders) {
    RouteServer server([](const std::string& target) -> RouteReply {
        if (target == "/api/openapi.json") return {200, pets, {}, {}};
        return {404, "", {}, {}};
    });
    auto found = discover_at(server.url("/api///"));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->at(0).url, server.url("/api/openapi.json"));
    for (const auto& seen : server.seen()) EXPECT_TRUE(seen.target.starts_with("/api/")) << seen.target;

    auto refused = discover_at(server.url("/api"), {{"X-Bad", "a\r\nInjected: 1"}});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->empty());
}
