/*
 * Checks how the resolver turns the JSON of a sender directory or a userinfo endpoint into a list
 * of users, and which replies become errors. Each test fills an OAuthConfig; list() wraps it in a
 * provider named "idp" and runs fetch_senders to completion on the fixture's io_context. The local
 * test server answers with JSON carried in the URL itself, so the data of a case sits beside the
 * users it should give.
 */
#include <gtest/gtest.h>

#include <cctype>

#include <boost/asio/io_context.hpp>

#include <morvane/engine/auth/oauth.hpp>

#include "support/run_send.hpp"
#include "support/test_server.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using auth::oauth::OidcUser;

namespace {

// Escapes every byte that is not a letter or digit, so quotes, braces and ampersands in the JSON
// survive as one query value: `{"a` becomes `%7B%22a`.
std::string percent(const std::string& text) {
    std::string out;
    // Unsigned keeps bytes above 127 in the range std::isalnum accepts and makes each escape
    // exactly two hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

class OAuthDirectoryTest : public ::testing::Test {
protected:
    // The test server's /reply route answers the given JSON.
    std::string replying(const std::string& json) { return server.url("/reply?body=" + percent(json)); }

    template <class T>
    T run(asio::awaitable<T> work) {
        // The optional lets T be a type without a default constructor. It must be filled by the
        // time run_send returns, since it is dereferenced without a check.
        std::optional<T> out;
        engine::testing::run_send(io, std::move(work), out);
        return std::move(*out);
    }

    EngineResult<std::vector<OidcUser>> list(schema::OAuthConfig config) {
        schema::AuthProvider provider;
        provider.name = "idp";
        provider.kind = schema::AuthProviderKind::Oauth2;
        provider.oauth = std::move(config);
        const auth::ResolveContext context{env, secrets, ".", std::nullopt, std::nullopt};
        // run() returns once the lookup has its result, so the local provider and context outlive
        // the coroutine that was given them.
        return run(resolver.fetch_senders(provider, context, "tok"));
    }

    engine::testing::TestServer server;
    asio::io_context io;
    auth::oauth::OAuthAuthResolver resolver;
    schema::Environment env{"senders", {}};
    schema::TextMap secrets;
};

struct DirectoryCase {
    const char* name;
    std::string reply;
    std::vector<OidcUser> users;  // empty with `fails`: the no-list message
    // Tells an accepted list with nobody in it from a reply that is refused, as both leave `users`
    // empty.
    bool fails = false;
};

TEST_F(OAuthDirectoryTest, DirectoryReplies) {
    // The entry with sub "ok" has an empty email and an empty org_id, and both are passed over:
    // the label falls back to the id and the tenant comes from `tenant`, giving {ok, ok, t}. A
    // numeric id such as 7 is dropped, not turned into text.
    const DirectoryCase cases[] = {
        {"bare array in order", R"([{"sub":"b","email":"b@x"},{"id":"a","preferred_username":"ann"}])",
         {{"b", "b@x", std::nullopt}, {"a", "ann", std::nullopt}}},
        {"users list", R"({"users":[{"user_id":"u1","name":"U","tid":"t9"}]})", {{"u1", "U", "t9"}}},
        {"SCIM resources", R"({"totalResults":1,"Resources":[{"id":"s1","userName":"sam"}]})",
         {{"s1", "sam", std::nullopt}}},
        {"users that is not a list stops the search", R"({"users":{"a":1},"data":[{"id":"d"}]})", {}, true},
        {"no list key", R"({"items":[{"id":"i"}]})", {}, true},
        {"entries without a usable id are left out",
         R"([{"sub":""},{"id":7},"text",{"email":"no-id@x"},{"sub":"ok","email":"","org_id":"","tenant":"t"}])",
         {{"ok", "ok", "t"}}},
        {"empty list", R"({"users":[]})", {}},
    };
    for (const DirectoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        schema::OAuthConfig config;
        config.clientId = "app";
        config.sendersUrl = replying(c.reply);
        auto users = list(config);
        if (c.fails) {
            ASSERT_FALSE(users);
            EXPECT_EQ(users.error().display(),
                      fmt::format("auth failed: OAuth provider 'idp': the sender directory at {} did not return a list "
                                  "of users",
                                  *config.sendersUrl));
            continue;
        }
        ASSERT_TRUE(users) << users.error().display();
        EXPECT_EQ(*users, c.users);
    }
}

TEST_F(OAuthDirectoryTest, UserinfoGivesOneUserOrNone) {
    const std::string userinfo = replying(R"({"sub":"me","email":"me@x","org_id":"o"})");
    schema::OAuthConfig config;
    config.clientId = "app";
    config.userinfoUrl = userinfo;
    auto users = list(config);
    ASSERT_TRUE(users) << users.error().display();
    EXPECT_EQ(*users, (std::vector<OidcUser>{{"me", "me@x", "o"}}));

    // A profile without an id gives an empty list and no error, unlike the missing endpoint
    // further down.
    config.userinfoUrl = replying(R"({"email":"anonymous@x"})");
    users = list(config);
    ASSERT_TRUE(users);
    EXPECT_TRUE(users->empty());

    config.userinfoUrl.reset();
    users = list(config);
    ASSERT_FALSE(users);
    EXPECT_NE(users.error().display().find("has no userinfo endpoint to list senders from"), std::string::npos);

    config.userinfoUrl = server.url("/status/401");
    users = list(config);
    ASSERT_FALSE(users);
    EXPECT_EQ(users.error().display(),
              fmt::format("auth failed: OAuth userinfo at {} returned 401 Unauthorized: ", *config.userinfoUrl));
}

}  // namespace
