/*
 * Calls the two Clerk listing commands through the app and compares their full JSON or error text
 * with what a local Node peer makes them answer. The fixture writes two provider files that point
 * at the peer into a scratch project and trusts it. Tests store a key with set_key, since the
 * stored key decides between rows, a 401 and a refusal, and then go through call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/harness.hpp"
#include "support/peers.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

// The Clerk listing commands as the page calls them, against the Clerk stand-in.
struct ClerkListingCommands : ::testing::Test {
    // Members are initialized before this body runs, so the peer's origin and the workspace path
    // are ready for the files written here.
    ClerkListingCommands() {
        testing::scratch_data_dir();  // the secrets file goes there
        // This apiUrl ends in a slash and the one in kc.yaml does not; users are listed through
        // both, so either form has to work.
        write("clerk.yaml", "name: clerk\nkind: integration\nintegration: clerk\nconfig:\n  apiUrl: " + clerk.origin() +
                                "/backend/\n  secretKeyRef: clerk-sk\n");
        write("kc.yaml", "name: kc\nkind: integration\nintegration: keycloak\nconfig:\n  apiUrl: " + clerk.origin() +
                             "/backend\n  secretKeyRef: clerk-sk\n");
        // The listings send the key where the provider says: trusted, as its user would have it.
        const Reply trusted = app("project_trust_set", {{"workspaceDir", workspace.string()}, {"trusted", true}}).reply;
        // ASSERT_* cannot be used in a constructor, so a failed trust call is recorded here and
        // the test body still runs.
        EXPECT_TRUE(trusted.ok) << trusted.error;
    }

    void write(const std::string& file, const std::string& text) {
        fs::create_directories(workspace / ".morvane" / "auth");
        std::ofstream(workspace / ".morvane" / "auth" / file) << text;
    }

    void set_key(const std::string& value) {
        const Reply set = app("secret_set", {{"projectId", project}, {"key", "clerk-sk"}, {"value", value},
                                             {"keychain", false}}).reply;
        ASSERT_TRUE(set.ok) << set.error;
    }

    // The result, or the error text.
    Json call(const std::string& command, Json args) {
        args["workspaceDir"] = workspace.string();
        args["projectId"] = project;
        const Reply reply = app(command, std::move(args)).reply;
        // An error becomes a JSON string, so one EXPECT_EQ serves both outcomes and a mismatch
        // prints the error text.
        return reply.ok ? reply.value : Json(reply.error);
    }

    engine::testing::NodePeer clerk{"clerk-standin.mjs"};
    // Must stay declared before project, whose initializer reads this path.
    fs::path workspace = testing::scratch_dir("clerk-workspace");
    std::string project = "clerk-" + workspace.filename().string();  // a project of its own per test
    testing::TestApp app;
};

TEST_F(ClerkListingCommands, UsersComeWithTheirOrganizationsAsTenant) {
    ASSERT_TRUE(clerk.running());
    set_key("sk_test_standin");
    // A tenant joins the user's organizations, each by the best label it has: user_alice is in
    // org_acme, named Acme, and org_globex, whose name is empty, so its slug gives "Acme, globex".
    // user_bob's organization shows only its id, and a user without one has no tenant key at all.
    EXPECT_EQ(call("auth_list_clerk_users", {{"providerName", "clerk"}}), Json::parse(R"([
        {"id":"user_alice","label":"alice@wonder.test","tenant":"Acme, globex"},
        {"id":"user_bob","label":"bob@builder.test","tenant":"org_bare"},
        {"id":"user_carol","label":"carol"},
        {"id":"user_dave","label":"Dave"},
        {"id":"user_eve","label":"user_eve"},
        {"id":"user/odd id","label":"odd","tenant":"Acme"}])"));
    // Any integration's config can be listed with.
    EXPECT_EQ(call("auth_list_clerk_users", {{"providerName", "kc"}}).size(), 6u);

    EXPECT_EQ(call("auth_list_orgs", {{"providerName", "clerk"}, {"sender", "user_alice"}}), Json::parse(R"([
        {"id":"org_acme","slug":"acme","name":"Acme","role":"org:admin"},
        {"id":"org_globex","slug":"globex","name":"","role":"org:member"}])"));
    EXPECT_EQ(call("auth_list_orgs", {{"providerName", "clerk"}, {"sender", "user_nobody"}}),
              "auth failed: Clerk organization memberships API returned 404 Not Found: "
              R"({"errors":[{"code":"resource_not_found","message":"resource not found"}]})");

    set_key("sk_revoked");
    EXPECT_EQ(call("auth_list_clerk_users", {{"providerName", "clerk"}}),
              "auth failed: Clerk users API returned 401 Unauthorized: "
              R"({"errors":[{"code":"authentication_invalid","message":"authentication invalid"}]})");
}

TEST_F(ClerkListingCommands, RefusalsNameWhatIsMissing) {
    EXPECT_EQ(call("auth_list_clerk_users", {{"providerName", "none"}}),
              "auth provider 'none' not found in .morvane/auth");
    EXPECT_EQ(call("auth_list_orgs", {{"providerName", "none"}, {"sender", "u"}}),
              "auth provider 'none' not found in .morvane/auth");
    // Depends on no key being stored under this test's project id yet, so it has to come before
    // set_key.
    EXPECT_EQ(call("auth_list_clerk_users", {{"providerName", "clerk"}}),
              "set the Clerk Secret Key first (no keychain secret 'clerk-sk')");
    set_key("sk_test_standin");
    EXPECT_EQ(call("auth_list_orgs", {{"providerName", "kc"}, {"sender", "user_alice"}}),
              "listing organizations is only supported for Clerk; 'kc' can still take an explicit org (Keycloak "
              "organization alias, Auth0 organization id, Firebase tenant id)");
    EXPECT_EQ(call("auth_list_orgs", {{"providerName", "clerk"}}),
              "invalid args `sender` for command `auth_list_orgs`: command auth_list_orgs missing required key sender");
}

}  // namespace
}  // namespace morvane::desktop
