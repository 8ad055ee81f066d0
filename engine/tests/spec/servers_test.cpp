/*
 * Pins how a document's `servers` list is read: which entries are kept, which one becomes the base
 * URL and how variable defaults fill `{name}` placeholders. Fixtures pass through yaml_doc, which
 * records a parse failure as a test failure and hands back null, so the checks after it still run.
 */
#include "morvane/engine/spec/servers.hpp"

#include <gtest/gtest.h>

#include "spec/yaml_doc.hpp"

using namespace morvane::engine::spec;

TEST(Servers, BaseIsTheFirstAbsoluteEntryWithoutTrailingSlashes) {
    struct Case {
        const char* node;
        std::optional<std::string> base;
    };
    const Case cases[] = {
        {"servers: [{url: 'https://api.example.com/v1//'}]", "https://api.example.com/v1"},
        {"servers: [{url: /api}, {url: 'http://b.example'}]", "http://b.example"},
        {"servers: [{url: /api}]", std::nullopt},
        {"servers: [{url: 'HTTPS://caps.example'}]", std::nullopt},
        {"servers: [{url: 'ftp://files.example'}]", std::nullopt},
        {"servers: {url: 'https://map.example'}", std::nullopt},
        {"servers: [{url: 5}, {url: 'https://second.example'}]", "https://second.example"},
        {"servers: []", std::nullopt},
        {"host: a.example\nbasePath: /v2\nschemes: [https]", std::nullopt},
        {"servers: [{url: 'https://{region}.example/{version}', variables: {region: {default: eu}, version: {}}}]",
         "https://eu.example/{version}"},
    };
    for (const auto& c : cases) EXPECT_EQ(server_base_of(yaml_doc(c.node)), c.base) << c.node;
}

TEST(Servers, ListKeepsRelativeUrlsTrailingSlashesAndTextDefaultsOnly) {
    auto list = servers(yaml_doc(R"(
servers:
  - url: /api/
    description: ''
  - url: 7
  - url: 'http://{host}:{port}/{version}'
    description: local
    variables:
      version: {default: v1}
      host: {default: localhost}
      port: {default: 8080}
)"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].url, "/api/");
    EXPECT_FALSE(list[0].description);
    EXPECT_TRUE(list[0].variables.empty());
    // 8080 is a YAML number, not text, so `{port}` stays unfilled and port is also absent from the
    // dumped variables.
    EXPECT_EQ(list[1].url, "http://localhost:{port}/v1");
    EXPECT_EQ(list[1].description, "local");
    EXPECT_EQ(to_json(list[1]).dump(),
              R"({"url":"http://localhost:{port}/v1","description":"local","variables":{"host":"localhost","version":"v1"}})");
    EXPECT_EQ(to_json(list[0]).dump(), R"({"url":"/api/","description":null})");
}

TEST(Servers, VariablesApplyInByteOrderOnEarlierResults) {
    // "Z" sorts before "a", so a's default is filled after Z put a's placeholder in.
    auto url = render_server_url(yaml_doc("{url: '{Z}', variables: {a: {default: done}, Z: {default: '{a}'}}}"));
    // The opposite order would end in `{a}`: a finds nothing to fill in `{Z}`, then Z brings `{a}`
    // in.
    EXPECT_EQ(url, "done");
    EXPECT_FALSE(render_server_url(yaml_doc("{description: no url}")));
}
