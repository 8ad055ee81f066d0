/*
 * Tests the auth provider commands from two sides. The file tests send commands by name through a
 * TestApp and check what happens to the YAML and script files in a scratch workspace. The
 * resolving tests call the command functions directly on an engine whose script resolver is a fake
 * that counts its calls, so a cached answer can be told from a fresh one. There, answer() has to
 * run before the shared engine is used, since it creates both the resolver and the engine. Masking
 * and claim reading are checked as plain functions, the latter mostly on JWTs minted by a Node
 * script.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <morvane/engine/auth/caching_authenticator.hpp>

#include "auth/fake_resolver.hpp"
#include "commands/auth.hpp"
#include "support/engine_doubles.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using engine::auth::AuthOutcome;

// Parent folders are created first because an ofstream does not create directories. Binary mode
// keeps the bytes as given, so no line ends are translated.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A JWT signed by the test peers' jose, whose payload is `claims`.
std::string mint_jwt(const std::string& claims) {
    const char* source = std::getenv("MORVANE_SOURCE_DIR");
    // The claims pass through the shell inside single quotes, so they may contain double quotes
    // but no single quote. Without MORVANE_SOURCE_DIR the script is looked up from the current
    // directory.
    const std::string command = fmt::format("node '{}/tests/peers/mint-jwt.mjs' '{}'", source ? source : ".", claims);
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

struct AuthFilesTest : ::testing::Test {
    testing::TestApp app;
    fs::path workspace = testing::scratch_dir("workspace");
    // Built from `workspace`, so it must stay declared after it. The fixture does not create this
    // folder itself.
    fs::path folder = workspace / ".morvane" / "auth";

    // Adds the workspace to its own copy of `args`, overwriting any workspaceDir the caller gave.
    // A test that needs another workspace has to go through `app` directly.
    Reply call(const std::string& command, Json args) {
        args["workspaceDir"] = workspace.string();
        return app(command, std::move(args)).reply;
    }
    Reply write(const std::string& name) {
        return call("auth_write_provider", {{"provider", {{"name", name}, {"kind", "script"}}}});
    }
    // Keeps the order the command gives, so callers check the sorting too. A failed reply is
    // reported but does not stop the test.
    std::vector<std::string> listed() {
        const Reply reply = call("auth_list", Json::object());
        EXPECT_TRUE(reply.ok) << reply.error;
        std::vector<std::string> names;
        for (const auto& p : reply.value) names.push_back(p["name"]);
        return names;
    }
};

TEST_F(AuthFilesTest, TheListingReadsOnlyWholeProviderDocuments) {
    EXPECT_TRUE(listed().empty());
    const std::string provider = "kind: script\nname: ";
    write_file(folder / "one.yaml", provider + "b");
    write_file(folder / "two.yml", provider + "B");
    write_file(folder / "three.yaml", provider + "a");
    // The content of each of these is a valid provider, so only the file name can exclude it. The
    // extension is matched with its case, and std::filesystem sees a bare `.yaml` as a name
    // without an extension.
    for (const char* skipped : {"a.YAML", "notes.txt", "provider", ".yaml"}) write_file(folder / skipped, provider + skipped);
    // These three have an accepted file name but unusable content: a second YAML document, no
    // document at all, and an unknown key. Each is left out without failing the whole listing.
    write_file(folder / "two-docs.yaml", provider + "x\n---\n");
    write_file(folder / "empty.yaml", "");
    write_file(folder / "unknown-key.yaml", provider + "y\ncolour: red\n");
    // Names are ordered with their case: B comes before a, whereas an order ignoring case would
    // start with a.
    EXPECT_EQ(listed(), (std::vector<std::string>{"B", "a", "b"}));
}

TEST_F(AuthFilesTest, WritesNameFilesBySlugAndNeverShareOne) {
    // Each replaced character gives one dash and runs are not merged: the space and bracket in
    // "API (prod" become two dashes. Ä takes two bytes in UTF-8 but still gives a single dash, so
    // the replacement counts characters, not bytes.
    for (const auto& [name, file] : {std::pair{"My API (prod)", "My-API--prod-.yaml"}, std::pair{"ÄB", "-B.yaml"}}) {
        ASSERT_TRUE(write(name).ok);
        EXPECT_TRUE(fs::exists(folder / file)) << file;
    }
    ASSERT_TRUE(write("a b").ok);
    ASSERT_TRUE(write("a b").ok);  // its own file again
    // "a/b" and "a b" both map to a-b.yaml. The write compares the name stored in the file with
    // the new one and refuses, so a clash of slugs cannot replace another provider.
    EXPECT_EQ(write("a/b").error, "the file a-b.yaml already holds the auth provider \"a b\"; choose another name");
    EXPECT_EQ(read_file(folder / "a-b.yaml"), "name: a b\nkind: script\n");

    // The name held by an unparsable file cannot be compared, so the write is refused and the text
    // the user may want to repair stays as it was.
    write_file(folder / "broken.yaml", "name: [\n");
    const Reply refused = write("broken");
    EXPECT_TRUE(refused.error.starts_with("cannot save over ")) << refused.error;
    EXPECT_TRUE(refused.error.ends_with("; fix or move the file first")) << refused.error;
    EXPECT_EQ(read_file(folder / "broken.yaml"), "name: [\n");

    EXPECT_EQ(write("").error, "an auth provider needs a name before it can be saved");
    EXPECT_FALSE(fs::exists(folder / ".yaml"));

    // Deleting goes by the same slug as writing, so it needs the same ownership check; otherwise
    // deleting "a/b" would remove the file of "a b".
    EXPECT_EQ(call("auth_delete_provider", {{"name", "a/b"}}).error,
              "the file a-b.yaml already holds the auth provider \"a b\"; choose another name");
    EXPECT_TRUE(fs::exists(folder / "a-b.yaml"));
    EXPECT_TRUE(call("auth_delete_provider", {{"name", "a b"}}).ok);
    EXPECT_FALSE(fs::exists(folder / "a-b.yaml"));
    EXPECT_TRUE(call("auth_delete_provider", {{"name", "a b"}}).ok);  // already gone
    EXPECT_TRUE(call("auth_delete_provider", {{"name", ""}}).ok);
    // broken.yaml is still on disk at this point but does not appear in the listing.
    EXPECT_EQ(listed(), (std::vector<std::string>{"My API (prod)", "ÄB"}));
}

TEST_F(AuthFilesTest, ARenameWithinItsFileReplacesTheProviderUnderItsOldName) {
    // `previous` is the name the provider had before the edit, or null when none is given.
    const auto rename = [&](const std::string& name, Json previous) {
        return call("auth_write_provider", {{"provider", {{"name", name}, {"kind", "script"}}}, {"previousName", previous}});
    };
    ASSERT_TRUE(write("a b").ok);
    // Old and new name share the slug a-b, so the file already exists and holds "a b". The write
    // passes only because previousName matches that stored name.
    const Reply renamed = rename("a-b", "a b");
    ASSERT_TRUE(renamed.ok) << renamed.error;
    EXPECT_EQ(read_file(folder / "a-b.yaml"), "name: a-b\nkind: script\n");
    EXPECT_EQ(listed(), (std::vector<std::string>{"a-b"}));
    EXPECT_TRUE(rename("a-b", "a-b").ok);
    EXPECT_TRUE(rename("a-b", nullptr).ok);
    // The file now holds "a-b". None of these previous names equals it, not even "a b", which was
    // right one rename earlier, so "a/b" is refused each time.
    for (const Json& previous : {Json("a b"), Json(nullptr), Json("elsewhere")}) {
        EXPECT_EQ(rename("a/b", previous).error,
                  "the file a-b.yaml already holds the auth provider \"a-b\"; choose another name")
            << previous.dump();
    }
    EXPECT_EQ(listed(), (std::vector<std::string>{"a-b"}));
}

TEST_F(AuthFilesTest, ScriptPathsStayInsideTheProject) {
    const fs::path outside = testing::scratch_dir("outside");
    // A link inside the workspace that points out of it: a check on the text of the path alone
    // would accept lib/x.js.
    fs::create_symlink(outside, workspace / "lib");
    fs::create_symlink(outside / "new.js", workspace / "dangling.js");  // a write would create it
    struct Case {
        std::string rel_path;
        std::string want;
    };
    // "a/../b.js" would end up inside the workspace and is still refused, as the `..` itself is
    // not accepted. "lib/new/x.js" has a missing folder behind the link, so the link must be
    // followed even when the rest of the path does not exist.
    const std::vector<Case> cases = {
        {"/tmp/x.js", "script path '/tmp/x.js' must be relative"},
        {"../x.js", "script path '../x.js' leaves the workspace"},
        {"a/../b.js", "script path 'a/../b.js' leaves the workspace"},
        {"lib/x.js", "script path 'lib/x.js' leaves the workspace"},
        {"lib/new/x.js", "script path 'lib/new/x.js' leaves the workspace"},
        {"dangling.js", "script path 'dangling.js' leaves the workspace"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("auth_write_script", {{"relPath", c.rel_path}, {"content", "x"}}).error, c.want);
        EXPECT_EQ(call("auth_read_script", {{"relPath", c.rel_path}}).error, c.want);
    }
    // Shows that the refused writes created nothing behind the links, neither a file nor a parent
    // folder.
    EXPECT_TRUE(fs::is_empty(outside));

    ASSERT_TRUE(call("auth_write_script", {{"relPath", "new/dir/x.js"}, {"content", "return 1"}}).ok);
    // A leading `./` is accepted and names the same file. The write before it had to create
    // new/dir itself.
    EXPECT_EQ(call("auth_read_script", {{"relPath", "./new/dir/x.js"}}).value, "return 1");
    EXPECT_EQ(call("auth_read_script", {{"relPath", "new/none.js"}}).error, "No such file or directory");
    EXPECT_FALSE(call("auth_read_script", {{"relPath", ""}}).ok);

    // Calls `app` directly, because call() would replace this missing workspace with the real one.
    Json args = {{"workspaceDir", (workspace / "missing").string()}, {"relPath", "x.js"}};
    EXPECT_EQ(app("auth_read_script", args).reply.error,
              fmt::format("workspace {}: No such file or directory", (workspace / "missing").string()));
}

TEST(AuthMaskTest, ShortValuesAreHiddenWhole) {
    // Up to 15 characters each one becomes a bullet, and an empty value still shows one. From 16
    // on, the first and last four remain, which leaves at least eight hidden. The last case has 17
    // two-byte characters: cutting by bytes would show two at each end instead of four.
    const std::pair<std::string, std::string> cases[] = {
        {"", "•"},
        {"abc", "•••"},
        {"abcdefghijklmno", "•••••••••••••••"},
        {"abcdefghijklmnop", "abcd…mnop"},
        {"ééééééééééééééééé", "éééé…éééé"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(commands::auth::mask(value), want) << value;
}

TEST(AuthMaskTest, TheTestResultShowsTheTokenTypeAndHidesTheCredential) {
    engine::auth::AuthOutcome outcome;
    // tokenType is shown in full although a six-character value would normally be masked whole.
    outcome.vars = {{"token", "abcdefghijklmnopqrstuvwxyz"}, {"tokenType", "Bearer"}, {"idToken", "short"}};
    EXPECT_EQ(commands::auth::auth_test_result(outcome)["vars"],
              (Json{{"idToken", "•••••"}, {"token", "abcd…wxyz"}, {"tokenType", "Bearer"}}));
}

TEST(AuthClaimsTest, OnlyTheIdentityClaimsOfAJwtAreRead) {
    using commands::auth::identity_claims;
    const std::string jwt = mint_jwt(R"({"email":"a@x","sub":"alice","firebase":{"tenant":"t1"},"tid":7})");
    ASSERT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2) << jwt;
    // email is dropped, tid stays a number, and the nested tenant is lifted to the dotted key
    // "firebase.tenant".
    EXPECT_EQ(identity_claims(jwt), Json::parse(R"({"sub":"alice","tid":7,"firebase.tenant":"t1"})"));
    // A readable JWT without identity claims gives an empty object; nullopt is kept for text that
    // is not a JWT.
    EXPECT_EQ(identity_claims(mint_jwt(R"({"name":"n"})")), Json::object());

    // The part between the first and the last dot, without either dot.
    const std::string payload = jwt.substr(jwt.find('.') + 1, jwt.rfind('.') - jwt.find('.') - 1);
    EXPECT_EQ(identity_claims("x." + payload + "=="), identity_claims(jwt));  // padding is ignored
    EXPECT_EQ(identity_claims("x." + payload), identity_claims(jwt));          // one dot: the rest is the payload
    for (const char* not_jwt : {"opaque", "x.WzFd.s" /* [1] */, "x.e30*.s", "x.e.s", "x.e31.s", "x.bm90IGpzb24.s"}) {
        EXPECT_EQ(identity_claims(not_jwt), std::nullopt) << not_jwt;
    }
    // A firebase claim that is not an object has no tenant to read, and is passed over without
    // rejecting the token.
    EXPECT_EQ(identity_claims(mint_jwt(R"({"firebase":"t"})")), Json::object());
}

// The provider commands against an engine whose script providers a test resolver answers.
struct AuthResolveTest : ::testing::Test {
    AuthResolveTest() {
        write_file(workspace / ".morvane" / "auth" / "p.yaml", "name: p\nkind: script\n");
        write_file(workspace / ".morvane" / "auth" / "o.yaml", "name: o\nkind: oauth2\n");
    }

    // Each call builds a new authenticator with an empty cache around the same resolver, so
    // engines made from it share the call counter but no credentials.
    engine::EngineServices services() {
        engine::auth::AuthResolvers resolvers;
        resolvers.script = resolver;
        engine::EngineServices out;
        out.authenticator = std::make_shared<engine::auth::CachingAuthenticator>(resolvers);
        // The workspace is trusted, as its user would have it.
        out.project_trust.trusted = [](const fs::path&) { return true; };
        return out;
    }

    // The resolver answers these variables, in the shared engine and in every fresh one.
    void answer(schema::TextMap vars) {
        // The resolver has to be replaced before the engine is built, because services() copies
        // the pointer. Its single outcome also serves repeated calls.
        resolver = std::make_shared<engine::testing::FakeResolver>(
            std::vector{engine::EngineResult<AuthOutcome>(AuthOutcome{std::move(vars), {}, {}})});
        shared = std::make_unique<Engine>(io.get_executor(), services());
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return engine::testing::run(io, std::move(work));
    }

    // Passes services() as a factory next to the shared engine, so that the command can set up a
    // fresh engine for the test.
    Result<Json> test(std::string provider, std::optional<std::string> org = {}) {
        return run(commands::auth::auth_test(*shared, [this] { return services(); }, workspace.string(), "proj",
                                             std::move(provider), {}, std::nullopt, std::move(org)));
    }

    fs::path workspace = testing::scratch_dir("workspace");
    // Declared before `shared`, so the engine that uses its executor is destroyed first.
    asio::io_context io;
    std::shared_ptr<engine::testing::FakeResolver> resolver;
    std::unique_ptr<Engine> shared;
};

TEST_F(AuthResolveTest, ATestResolvesAfreshAndShowsMaskedVariablesAndClaims) {
    const std::string jwt = mint_jwt(R"({"sub":"alice","iss":"https://issuer.test"})");
    answer({{"token", jwt}, {"user", "al"}});

    auto result = test("p");
    ASSERT_TRUE(result) << result.error().message;
    const Json want = {{"vars", {{"token", jwt.substr(0, 4) + "…" + jwt.substr(jwt.size() - 4)}, {"user", "••"}}},
                       {"claims", {{"sub", "alice"}, {"iss", "https://issuer.test"}}}};
    EXPECT_EQ(*result, want);
    // The masked form keeps only eight characters, and the full token must not slip through
    // anywhere else in the result, claims included.
    EXPECT_EQ(result->dump().find(jwt), std::string::npos);
    ASSERT_TRUE(test("p"));
    EXPECT_EQ(resolver->calls, 2);  // each test has an empty cache of its own

    EXPECT_EQ(test("none").error().message, "auth provider 'none' not found in .morvane/auth");
    EXPECT_EQ(test("o", "acme").error().message,
              "auth failed: auth provider 'o' (OAuth 2.0) has no organization mechanism, so org 'acme' cannot be "
              "chosen — pick the identity with a sender, or the tenant with a header/query");
}

TEST_F(AuthResolveTest, ClaimsAndTokenComeFromTheSharedCache) {
    const std::string jwt = mint_jwt(R"({"sub":"bob","org_id":"o1"})");
    answer({{"token", jwt}});

    auto claims = run(commands::auth::auth_claims(*shared, workspace.string(), "proj", "p", {}, std::nullopt, ""));
    ASSERT_TRUE(claims) << claims.error().message;
    EXPECT_EQ(*claims, Json::parse(R"({"sub":"bob","org_id":"o1"})"));
    // The token comes from the entry auth_claims filled, so the counter stays at 1. That also
    // means the empty organisation and the absent one lead to the same cache entry.
    auto token = run(commands::auth::auth_token(*shared, workspace.string(), "proj", "p", {}, std::nullopt));
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, jwt);
    EXPECT_EQ(resolver->calls, 1);
    EXPECT_EQ(resolver->orgs.front(), std::nullopt);  // an empty organisation is none

    // Writing or deleting any provider drops every cached credential.
    schema::AuthProvider other;
    // The provider written here is "q", yet the cached credential of "p" has to be resolved again
    // afterwards.
    other.name = "q";
    ASSERT_TRUE(commands::auth::auth_write_provider(workspace.string(), other, *shared));
    ASSERT_TRUE(run(commands::auth::auth_token(*shared, workspace.string(), "proj", "p", {}, std::nullopt)));
    EXPECT_EQ(resolver->calls, 2);
    ASSERT_TRUE(commands::auth::auth_delete_provider(workspace.string(), "q", *shared));
    ASSERT_TRUE(run(commands::auth::auth_token(*shared, workspace.string(), "proj", "p", {}, std::nullopt)));
    EXPECT_EQ(resolver->calls, 3);
}

TEST_F(AuthResolveTest, TheTokenCommandPicksTheTokenOrTheOnlyVariable) {
    struct Case {
        schema::TextMap vars;
        std::string want;
    };
    // "token" wins over other variables, and a single variable is taken whatever its name. With
    // several and no "token" the choice would be a guess, so the error lists the names in sorted
    // order.
    const std::vector<Case> cases = {
        {{{"idToken", "i"}, {"token", "t"}}, "t"},
        {{{"access", "a"}}, "a"},
        {{{"b", "2"}, {"a", "1"}}, "provider produced no 'token' variable (got: a, b)"},
        {{}, "provider produced no 'token' variable (got: nothing)"},
    };
    for (const Case& c : cases) {
        // Builds a new engine for each case, so a token cached by the previous one cannot answer.
        answer(c.vars);
        auto token = run(commands::auth::auth_token(*shared, workspace.string(), "proj", "p", {}, std::nullopt));
        EXPECT_EQ(token ? *token : token.error().message, c.want);
    }
}

}  // namespace
}  // namespace morvane::desktop
