#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "commands/auth.hpp"
#include "lib/trusted_projects.hpp"
#include "secrets/store.hpp"
#include "secrets/support.hpp"
#include "support/engine_doubles.hpp"
#include "support/peers.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using schema::Json;
using schema::Result;

// The listing commands with the project secrets in a store of the test's own.
struct AuthListingTest : ::testing::Test {
    // The listings send a secret to the address the provider names: the project is trusted, as its user would have it.
    AuthListingTest() { EXPECT_TRUE(set_project_trust(testing::scratch_data_dir(), workspace, true)); }

    void provider(const std::string& name, const std::string& config_yaml) {
        const fs::path file = workspace / ".morvane" / "auth" / (name + ".yaml");
        fs::create_directories(file.parent_path());
        std::ofstream(file) << fmt::format("name: {}\nkind: integration\nconfig:\n{}", name, config_yaml);
    }
    void secret(const std::string& name, const std::string& value) {
        store.cache.values[commands::secrets::project_key("proj", name)] = value;
    }
    Result<Json> list(commands::auth::Listing& command, const std::string& name) {
        engine::auth::integration::Options given = options;
        return engine::testing::run(io, command(std::move(given), store, workspace.string(), "proj", name));
    }
    std::string error_of(commands::auth::Listing& command, const std::string& name) {
        auto answer = list(command, name);
        return answer ? answer->dump() : answer.error().message;
    }

    fs::path workspace = testing::scratch_dir("workspace");
    commands::secrets::testing::Scratch scratch;
    commands::secrets::DataDir dir{scratch.path()};
    commands::secrets::testing::MemoryKeychain keychain;
    commands::secrets::Store store{dir, keychain};
    engine::auth::integration::Options options;
    asio::io_context io;
};

TEST_F(AuthListingTest, MissingSettingsAndSecretsAreNamedBeforeAnyRequest) {
    using namespace commands::auth;
    provider("sb", "  serviceRoleKeyRef: ''\n  projectUrl: http://127.0.0.1:9\n");
    provider("sb-bare", "  anonKey: a\n");
    provider("a0", "  domain: tenant.test\n  mgmtTokenRef: mgmt\n");
    provider("a0-bare", "  domain: ''\n");
    provider("fb", "  apiKey: k\n");
    const std::pair<std::pair<Listing*, std::string>, std::string> cases[] = {
        {{auth_list_supabase_users, "none"}, "auth provider 'none' not found in .morvane/auth"},
        {{auth_list_supabase_users, "sb-bare"}, "set the Supabase project URL first"},
        {{auth_list_supabase_users, "sb"}, "set the Supabase service_role key first (no keychain secret '')"},
        {{auth_list_auth0_users, "a0-bare"}, "set the Auth0 domain first"},
        {{auth_list_auth0_users, "a0"}, "set an Auth0 Management API token first (no keychain secret 'mgmt')"},
        {{auth_list_firebase_users, "fb"},
         "add the Firebase service account JSON first (no keychain secret 'FIREBASE_SERVICE_ACCOUNT')"},
    };
    for (const auto& [call, want] : cases) EXPECT_EQ(error_of(*call.first, call.second), want) << call.second;

    secret("FIREBASE_SERVICE_ACCOUNT", R"({"project_id":"p"})");
    EXPECT_TRUE(error_of(auth_list_firebase_users, "fb").starts_with("auth failed: service account JSON is invalid ("));
}

TEST_F(AuthListingTest, SupabaseUsersBecomeSendersWithIdAndLabelOnly) {
    engine::testing::NodePeer peer("supabase-standin.mjs", {"anon", "srk"});
    if (!peer.running()) GTEST_SKIP() << "the Supabase stand-in did not start";
    // A provider of any integration lists, its URL read as stored.
    provider("any", fmt::format("  projectUrl: '{}/'\n", peer.origin()));
    secret("SUPABASE_SERVICE_ROLE_KEY", "srk");
    auto answer = list(commands::auth::auth_list_supabase_users, "any");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->dump(), R"([{"id":"ann@example.test","label":"ann@example.test"},{"id":"id-2","label":"id-2"}])");
    secret("SUPABASE_SERVICE_ROLE_KEY", "stale");
    EXPECT_EQ(error_of(commands::auth::auth_list_supabase_users, "any"),
              R"(auth failed: Supabase admin returned 401 Unauthorized: {"msg":"invalid JWT"})");
}

TEST_F(AuthListingTest, FirebaseAccountsCarryTheirEmailAsAVariable) {
    engine::testing::ScratchDir keys;
    ASSERT_TRUE(engine::testing::run_command(
        fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '{0}/key.pem' 2>/dev/null && "
                    "openssl pkey -in '{0}/key.pem' -pubout -out '{0}/public.pem'",
                    keys.path().string())));
    engine::testing::NodePeer peer("google-standin.mjs", {keys.file("public.pem"), "k", "demo"});
    if (!peer.running()) GTEST_SKIP() << "the Google stand-in did not start";
    options.identity_toolkit_origin = peer.origin();
    options.google_token_url = peer.origin() + "/token";
    provider("fb", "  serviceAccountRef: sa\n");
    const Json key_file = {{"project_id", "demo"},
                           {"private_key", engine::testing::read_text(keys.file("key.pem"))},
                           {"client_email", "sa@demo.test"}};
    secret("sa", key_file.dump());
    auto answer = list(commands::auth::auth_list_firebase_users, "fb");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->dump(),
              R"([{"id":"u1","label":"ann@example.test","vars":{"email":"ann@example.test"}},{"id":"u2","label":"Bob"},)"
              R"({"id":"u3","label":"u3"},{"id":"u4","label":"dee@example.test","vars":{"email":"dee@example.test"}}])");
}

TEST(FetchedSenderTest, TenantAndVarsAreWrittenOnlyWhenSet) {
    const std::vector<commands::auth::FetchedSender> senders = {
        {"a", "A", "", {}}, {"b", "B", "t1", {{"z", "1"}, {"email", "b@x"}}}};
    EXPECT_EQ(commands::auth::senders_json(senders).dump(),
              R"([{"id":"a","label":"A"},{"id":"b","label":"B","tenant":"t1","vars":{"email":"b@x","z":"1"}}])");
}

}  // namespace
}  // namespace morvane::desktop
