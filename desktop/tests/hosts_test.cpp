#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace morvane::desktop {
namespace {

// The host the page shows and checks is the one the engine's reader gives: every road's spelling.
TEST(UrlHostsCommand, NamesTheHostEachUrlConnectsToOnceItsVariablesFillIt) {
    testing::TestApp app;
    struct Case {
        const char* url;
        Json variables;
        Json host;
    };
    const Case cases[] = {
        {"{{base}}/a", {{"base", "HTTP://Api.Test:8080"}}, "api.test:8080"},
        {"{{baseUrl}}/pets", {{"baseUrl", "http://127.0.0.1:8080/v1"}}, "127.0.0.1:8080"},
        {"{{baseUrl}}/pets", {{"baseUrl", "127.0.0.1:21103"}}, "127.0.0.1:21103"},
        {"api.test/a", Json::object(), "api.test"},
        {"https://{{host}}/x", {{"host", "h.example"}}, "h.example"},
        {"{{base}}/a", Json::object(), nullptr},
        {"http://{{tenant}}.api.test/a", Json::object(), nullptr},
        {"http://h:{{port}}/a", Json::object(), nullptr},
        {"http://127.0.0.010:9/", Json::object(), "127.0.0.8:9"},
        {"grpc://0177.00.0.01:50051", Json::object(), "127.0.0.1:50051"},
        {"grpcs://Api.Test", Json::object(), "api.test"},
        {"127.0.0.1:50051", Json::object(), "127.0.0.1:50051"},
        {"wss://[0:0:0:0:0:0:0:1]:443/socket", Json::object(), "[::1]"},
        {"ws://u@127.0.0.1:9/x", Json::object(), "127.0.0.1:9"},
        {"http://127.0.0.1:1\\@127.0.0.2:2/", Json::object(), nullptr},
        {"ws://a@b@127.0.0.2/", Json::object(), nullptr},
        {"http://127.0.0.1\t:80/", Json::object(), nullptr},
        {"{{base}}/a", {{"base", "http://evil.test\n@127.0.0.1"}}, nullptr},
    };
    for (const Case& c : cases) {
        auto reply = app("url_hosts", {{"urls", Json::array({c.url})}, {"variables", c.variables}}).reply;
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value, Json::array({c.host})) << c.url << " with " << c.variables.dump();
    }
    // Many at once, in order, without variables.
    auto many = app("url_hosts", {{"urls", Json::array({"http://a.test", "{{x}}", "b.test:1"})}}).reply;
    ASSERT_TRUE(many.ok) << many.error;
    EXPECT_EQ(many.value, Json::array({"a.test", nullptr, "b.test:1"}));
}

// Which variables decide a host, as the reader delimits the authority: "http:/{{x}}/y" has x
// for its host, as the send reads it.
TEST(UrlHostNamesCommand, NamesTheVariablesThatSitInAUrlsAuthority) {
    testing::TestApp app;
    const Json urls = Json::array({"http://{{ edge }}.test/x", "http://h:{{port}}/{{id}}", "http:/{{slashless}}/a",
                                   "{{base}}/pets?q={{query}}", "grpc://{{target}}", "https://h/{{path}}#{{frag}}"});
    const Json names = Json::array({"edge", "port", "id", "slashless", "base", "query", "target", "path", "frag", "none"});
    auto reply = app("url_host_names", {{"urls", urls}, {"names", names}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, Json::array({"edge", "port", "slashless", "base", "target"}));
}

}  // namespace
}  // namespace morvane::desktop
