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

// The body is read in the charset its reply names, and a 3.1 description may hold no paths.
TEST(DiscoverSpecs, ReadsTheRepliesCharsetAndDescriptionsWithoutPaths) {
    const std::string latin1_title = "{\"openapi\": \"3.0.0\", \"info\": {\"title\": \"Caf\xE9\"}, \"paths\": {}}";
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string(R"({"swagger": "2.0", "info": {"title": "Wide"}, "paths": {}})")) utf16 += std::string{c, '\0'};
    struct Case {
        const char* name;
        std::string body;
        std::string content_type;
        std::optional<std::string> title;  // none: nothing is found
    };
    const Case cases[] = {
        {"latin-1", latin1_title, "application/json; charset=ISO-8859-1", "Caf\xC3\xA9"},
        {"quoted latin-1", latin1_title, "application/json;foo=bar; charset=\"latin1\"", "Caf\xC3\xA9"},
        {"utf-16 with its mark", utf16, "application/json; charset=utf-16", "Wide"},
        {"latin-1 bytes read as the default utf-8", latin1_title, "application/json", std::nullopt},
        {"an unknown charset", latin1_title, "application/json; charset=x-no-such", std::nullopt},
        {"3.1 webhooks only", R"({"openapi": "3.1.0", "info": {"title": "Hooks"}, "webhooks": {}})", "application/json", "Hooks"},
        {"3.1 components only", "openapi: 3.1.0\ninfo: {title: Parts}\ncomponents: {schemas: {}}\n", "application/yaml", "Parts"},
        {"3.0 components only", R"({"openapi": "3.0.3", "components": {}})", "application/json", std::nullopt},
        {"3.1 with nothing", R"({"openapi": "3.1.0", "info": {"title": "Empty"}})", "application/json", std::nullopt},
    };
    for (const Case& c : cases) {
        RouteServer server([&](const std::string& target) -> RouteReply {
            if (target == "/openapi.json") return {200, c.body, {}, {}, c.content_type};
            return {404, "", {}, {}};
        });
        auto found = discover_at(server.origin());
        ASSERT_TRUE(found) << c.name;
        if (!c.title) {
            EXPECT_TRUE(found->empty()) << c.name;
            continue;
        }
        ASSERT_EQ(found->size(), 1u) << c.name;
        EXPECT_EQ(found->at(0).title, c.title) << c.name;
    }
}
