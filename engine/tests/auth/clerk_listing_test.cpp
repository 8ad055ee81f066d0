/*
 * Exercises the Clerk lookups for users, their organizations and a tenant label per user against a
 * local Node peer. The fixture's helpers run a lookup to its end and turn the result into text or
 * JSON, a failure becoming its display text, so success and failure are compared alike. A mode
 * request changes how the peer answers the lookups after it. Two tests skip the peer's replies and
 * give hand-written JSON straight to the parsing functions.
 */
#include <gtest/gtest.h>

#include <morvane/engine/auth/clerk.hpp>

#include "support/engine_doubles.hpp"
#include "support/fetch.hpp"
#include "support/peers.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using auth::clerk::ClerkUser;
using engine::testing::NodePeer;
using schema::Json;

namespace {

constexpr auto secret_key = "sk_test_standin";

class ClerkListingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(clerk.running()); }

    std::string api() const { return clerk.origin() + "/backend"; }

    // curl_easy_perform blocks until the transfer ends, so the new mode is in force before the
    // next lookup starts.
    void mode(const std::string& query) {
        engine::testing::Fetch fetch(clerk.origin() + "/__mode?" + query);
        curl_easy_perform(fetch.easy);
    }

    // "id label" per user, or the failure's display text.
    std::vector<std::string> users(std::string key = secret_key) {
        auto listed = engine::testing::run(io, auth::clerk::list_users(api(), std::move(key), options));
        if (!listed) return {listed.error().display()};
        std::vector<std::string> out;
        for (const ClerkUser& user : *listed) out.push_back(user.id + " " + user.label);
        return out;
    }

    // Gives an array on success and a JSON string on failure, so the two cannot be confused in a
    // comparison.
    Json orgs(std::string user_id, std::string key = secret_key) {
        auto listed =
            engine::testing::run(io, auth::clerk::list_orgs(api(), std::move(key), std::move(user_id), options));
        if (!listed) return listed.error().display();
        Json out = Json::array();
        for (const auto& org : *listed) out.push_back(auth::clerk::org_json(org));
        return out;
    }

    NodePeer clerk{"clerk-standin.mjs"};
    auth::integration::Options options;
    asio::io_context io;
};

using Lines = std::vector<std::string>;

TEST_F(ClerkListingTest, UsersAreLabelledByPrimaryEmailUsernameNameOrId) {
    const Lines labelled{
        "user_alice alice@wonder.test",  // the primary address is the second one
        "user_bob bob@builder.test",     // no address has the primary's id
        "user_carol carol",
        "user_dave Dave",
        "user_eve user_eve",
        "user/odd id odd",
    };
    EXPECT_EQ(users(), labelled);
    mode("users=data");
    EXPECT_EQ(users(), labelled);
    mode("users=object");
    EXPECT_EQ(users(), Lines{"auth failed: Clerk users response was not an array"});
    mode("users=text");
    const Lines not_json = users();
    ASSERT_EQ(not_json.size(), 1u);
    EXPECT_TRUE(not_json[0].starts_with("auth failed: Clerk users response: [json.exception.parse_error")) << not_json[0];
    EXPECT_EQ(users("sk_wrong"), Lines{"auth failed: Clerk users API returned 401 Unauthorized: "
                                       R"({"errors":[{"code":"authentication_invalid","message":"authentication invalid"}]})"});
}

TEST_F(ClerkListingTest, AUserFromJsonCopesWithMissingAndOddMembers) {
    struct Case {
        const char* user;
        std::string id, label;
    };
    // An address is picked by comparing ids, and a missing id matches a missing primary. In the
    // second case the primary 7 is no string and counts as missing, so e1 is passed over and the
    // address without an id gives b@x. An empty email is still used as the label, but the number 5
    // gives way to the username. First and last name are joined with a space and trimmed at the
    // ends, so " Ann " and " Lee " keep three spaces between them.
    const std::vector<Case> cases = {
        {R"({"id":"u","email_addresses":[{"email_address":"a@x"},{"id":"e2","email_address":"b@x"}]})", "u", "a@x"},
        {R"({"id":"u","primary_email_address_id":7,"email_addresses":[{"id":"e1","email_address":"a@x"},{"email_address":"b@x"}]})",
         "u", "b@x"},
        {R"({"id":"u","email_addresses":[{"id":"e1","email_address":""}],"username":"name"})", "u", ""},
        {R"({"id":"u","email_addresses":[{"id":"e1","email_address":5}],"username":"name"})", "u", "name"},
        {R"({"id":"u","first_name":" Ann ","last_name":" Lee "})", "u", "Ann   Lee"},
        {R"({"id":"u","last_name":"Lee"})", "u", "Lee"},
        {R"({"id":3,"username":"x"})", "", "x"},
        {R"([])", "", ""},
    };
    for (const Case& c : cases) {
        const ClerkUser user = auth::clerk::user_from_json(Json::parse(c.user));
        EXPECT_EQ(user.id, c.id) << c.user;
        EXPECT_EQ(user.label, c.label) << c.user;
    }
}

TEST_F(ClerkListingTest, TenantsJoinTheLabelsOfEveryOrganizationAUserBelongsTo) {
    const auto tenants = engine::testing::run(io, auth::clerk::user_tenants(api(), secret_key, options));
    const std::map<std::string, std::string> want{
        {"user_alice", "Acme, globex"},  // an empty name gives way to the slug
        {"user_bob", "org_bare"},        // and without a slug to the id
        {"user/odd id", "Acme"},
    };
    // Compares the whole map, so a user without an entry here, such as user_carol, must be absent
    // and not mapped to an empty string.
    EXPECT_EQ(tenants, want);

    mode("organizations=403");
    // A refusal and a closed origin both give an empty map instead of an error, so the caller sees
    // no labels rather than a failure.
    EXPECT_TRUE(engine::testing::run(io, auth::clerk::user_tenants(api(), secret_key, options)).empty());
    const std::string closed = engine::testing::TestServer::closed_origin();
    EXPECT_TRUE(engine::testing::run(io, auth::clerk::user_tenants(closed, secret_key, options)).empty());
}

TEST_F(ClerkListingTest, AUsersOrganizationsCarryTheirRoleAndNullsForWhatIsMissing) {
    EXPECT_EQ(orgs("user_alice"), Json::parse(R"([
        {"id":"org_acme","slug":"acme","name":"Acme","role":"org:admin"},
        {"id":"org_globex","slug":"globex","name":"","role":"org:member"}])"));
    // The missing slug and role become null, but the name stays empty; the fallback to the id
    // belongs to the tenant labels.
    EXPECT_EQ(orgs("user_bob"), Json::parse(R"([{"id":"org_bare","slug":null,"name":"","role":null}])"));
    EXPECT_EQ(orgs("user/odd id"), Json::parse(R"([{"id":"org_acme","slug":"acme","name":"Acme","role":"org:member"}])"));
    EXPECT_EQ(orgs("user_nobody"),
              "auth failed: Clerk organization memberships API returned 404 Not Found: "
              R"({"errors":[{"code":"resource_not_found","message":"resource not found"}]})");
    EXPECT_EQ(orgs("user/..").get<std::string>().rfind("auth failed: Clerk organization memberships API returned 404", 0),
              0u);
}

TEST_F(ClerkListingTest, AMembershipWithoutAnOrganizationIdGivesNoRecord) {
    struct Case {
        const char* membership;
        std::optional<std::string> name;  // of the record, none when there is none
    };
    // An empty slug counts as none. A name that is not a string gives way to the id, here "o",
    // unlike the empty name of org_bare above, which is kept. Without a string id there is no
    // record.
    const std::vector<Case> cases = {
        {R"({"role":"r","organization":{"id":"o","name":"N","slug":""}})", "N"},
        {R"({"role":"r","organization":{"id":"o","name":7}})", "o"},
        {R"({"role":"r","organization":{"id":5,"name":"N"}})", std::nullopt},
        {R"({"role":"r"})", std::nullopt},
        {R"("membership")", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto org = auth::clerk::org_from_membership(Json::parse(c.membership));
        EXPECT_EQ(org ? std::optional(org->name) : std::nullopt, c.name) << c.membership;
        if (org) {
            EXPECT_EQ(org->slug, std::nullopt) << c.membership;
        }
    }
}

}  // namespace
