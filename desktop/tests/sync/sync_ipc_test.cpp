#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>

#include "support/ipc_session.hpp"
#include "support/peers.hpp"
#include "sync/files.hpp"

// The cloud commands through morvane-ipc --session against the cloud stand-in: one process, so
// the account cache lives across calls as in the application.
namespace morvane::desktop::commands::sync {
namespace {

namespace fs = std::filesystem;
using schema::Json;

using desktop::testing::write_file;
using desktop::testing::read_file;

std::string collection(const std::string& name, const std::string& extra = "") {
    return "formatVersion: 2\nname: " + name + "\n" + extra;
}

struct SyncIpc : ::testing::Test {
    engine::testing::NodePeer cloud{"cloud-standin.mjs"};
    desktop::testing::IpcSession ipc{"sync-ipc", {{"MORVANE_TEST_CLOUD_URL", cloud.origin()}}};
    fs::path a = desktop::testing::scratch_dir("sync-a");
    fs::path b = desktop::testing::scratch_dir("sync-b");

    Json result(const std::string& command, const Json& args = Json::object()) {
        const Json line = ipc.call(command, args);
        EXPECT_TRUE(line.contains("result")) << command << " " << args.dump() << " -> " << line.dump();
        return line.contains("result") ? line["result"] : Json("no result");
    }
    std::string error(const std::string& command, const Json& args = Json::object()) {
        const Json line = ipc.call(command, args);
        EXPECT_TRUE(line.contains("error")) << command << " -> " << line.dump();
        return line.contains("error") && line["error"].is_string() ? line["error"].get<std::string>() : line.dump();
    }
    Json control(const std::string& path) {
        return Json::parse(desktop::testing::http_get(cloud.origin() + path).body, nullptr, false);
    }
    static std::string escaped(const std::string& text) { return desktop::testing::url_escaped(text); }
    void fault(const std::string& method, const std::string& path, const std::string& reply, int times = 1,
               int after = 0) {
        control("/__fault?method=" + method + "&path=" + escaped(path) + "&reply=" + escaped(reply) +
                "&times=" + std::to_string(times) + "&after=" + std::to_string(after));
    }
    // The API requests the stand-in saw from `from` on, and how many it saw: the bodies of
    // earlier ones, tens of megabytes in some tests, are not read again.
    std::vector<Json> requests(std::size_t from = 0) {
        const Json log = control("/__log?from=" + std::to_string(from));
        return {log.begin(), log.end()};
    }
    std::size_t logged() { return control("/__logged").get<std::size_t>(); }
    void connect() { ASSERT_TRUE(result("sync_connect", {{"deviceToken", "dev-standin"}}).is_object()); }
    void link(const fs::path& folder, const std::string& id = "ws-team") {
        EXPECT_EQ(result("sync_bind_workspace",
                         {{"workspaceDir", folder.string()}, {"remoteWorkspaceId", id}, {"remoteWorkspaceName", "Team"}}),
                  nullptr);
    }
    Json push(const fs::path& folder) { return result("sync_push", {{"workspaceDir", folder.string()}}); }
    Json pull(const fs::path& folder) { return result("sync_pull", {{"workspaceDir", folder.string()}}); }
    Json doc_args(const fs::path& folder, const std::string& kind, const std::string& name) {
        return {{"workspaceDir", folder.string()}, {"kind", kind}, {"name", name}};
    }
};

Json names(std::initializer_list<const char*> list) {
    Json out = Json::array();
    for (const char* n : list) out.push_back(n);
    return out;
}

Json conflict(const char* operation, const char* kind, const char* name, std::int64_t version) {
    Json out = Json::object();
    out["operation"] = operation;
    out["kind"] = kind;
    out["name"] = name;
    out["serverVersion"] = version;
    return out;
}

TEST_F(SyncIpc, ConnectingStatusWorkspacesAndSigningOut) {
    ASSERT_TRUE(cloud.running());
    EXPECT_EQ(result("sync_status"), Json({{"connected", false}}));
    EXPECT_EQ(error("sync_list_remote_workspaces"), "not connected to the cloud");
    EXPECT_EQ(error("sync_push", {{"workspaceDir", a.string()}}), "not connected to the cloud");
    EXPECT_EQ(error("sync_bind_workspace", {{"workspaceDir", a.string()}, {"remoteWorkspaceId", "w"}, {"remoteWorkspaceName", "n"}}),
              "not connected to the cloud");
    EXPECT_FALSE(fs::exists(a / ".morvane"));
    EXPECT_EQ(error("sync_connect", {{"deviceToken", " \t "}}), "a device token is required");
    EXPECT_EQ(requests().size(), 0u);
    EXPECT_EQ(error("sync_connect", {{"deviceToken", "bogus"}}), "not signed in (the device token was rejected \u2014 reconnect)");

    const Json me = result("sync_connect", {{"deviceToken", "  dev-standin \n"}});
    EXPECT_EQ(me.dump(), R"({"userId":"user_ada","orgId":"org_1","role":"admin","viaDevice":true,)"
                         R"("email":"ada@example.test","firstName":"Ada","lastName":"Lovelace"})");
    EXPECT_EQ(requests().back()["authorization"], "Bearer dev-standin");
    // A refused token never replaces a working account.
    EXPECT_EQ(error("sync_connect", {{"deviceToken", "no-org"}}), "this token has no active organization in the cloud");
    const Json status = result("sync_status");
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["baseUrl"], cloud.origin());
    EXPECT_EQ(status["me"], me);
    fault("GET", "/api/me", "500");
    EXPECT_EQ(result("sync_status").dump(), R"({"connected":false,"baseUrl":")" + cloud.origin() + R"("})");
    EXPECT_EQ(result("sync_list_remote_workspaces").dump(),
              R"([{"id":"ws-team","name":"Team","slug":"team"},{"id":"ws 2/odd","name":"Odd id","slug":"odd"}])");

    EXPECT_EQ(result("sync_connect", {{"deviceToken", "bare-standin"}}).dump(),
              R"({"userId":"user_bare","orgId":"org_2","role":"","viaDevice":false,"email":null,"firstName":null,"lastName":null})");
    EXPECT_EQ(result("sync_disconnect"), nullptr);
    EXPECT_EQ(result("sync_status"), Json({{"connected", false}}));
    const std::size_t before = requests().size();
    EXPECT_EQ(error("sync_settings_fetch"), "not connected to the cloud");
    EXPECT_EQ(requests().size(), before);
}

// A test origin the app cannot use never means the real service, which would get the token.
TEST_F(SyncIpc, ATestOriginThatCannotBeUsedIsRefusedNeverReplacedByTheService) {
    ASSERT_TRUE(cloud.running());
    const std::string port = cloud.origin().substr(cloud.origin().rfind(':') + 1);
    for (const std::string& given : {cloud.origin() + "/api", "http://localhost:" + port, "https://127.0.0.1:" + port}) {
        desktop::testing::IpcSession other{"sync-ipc-origin", {{"MORVANE_TEST_CLOUD_URL", given}}};
        const std::string refusal = "MORVANE_TEST_CLOUD_URL \"" + given +
                                    "\" is not a plain http://127.0.0.1:PORT origin; the cloud is off rather than "
                                    "the real service used";
        for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
                 {"sync_connect", {{"deviceToken", "dev-standin"}}}, {"sync_status", Json::object()}, {"sync_login", Json::object()}}) {
            const Json line = other.call(command, args);
            EXPECT_EQ(line.value("error", line.dump()), refusal) << command;
        }
    }
    EXPECT_EQ(requests().size(), 0u);
}

TEST_F(SyncIpc, BrowserSignInFollowsTheConsoleBackToTheLoopbackListener) {
    ASSERT_TRUE(cloud.running());
    ipc.send("sync_login", Json::object());
    const Json opened = ipc.next();
    ASSERT_EQ(opened["event"], "open-uri") << opened.dump();
    const std::string url = opened["payload"];
    ASSERT_EQ(url.rfind(cloud.origin() + "/device?redirect=http%3A%2F%2F127.0.0.1%3A", 0), 0u) << url;
    // The stand-in console sends the browser on to the callback with its token and the state.
    const auto browser = desktop::testing::http_get(url, true);
    EXPECT_EQ(browser.status, 200);
    EXPECT_EQ(browser.body.size(), 216u);
    EXPECT_NE(browser.body.find("Signed in to Morvane"), std::string::npos);
    const Json answer = ipc.next();
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["result"]["userId"], "user_ada");
    EXPECT_EQ(result("sync_status")["connected"], true);

    // A callback whose state is not the one sent is refused, and the account stays.
    ipc.send("sync_login", Json::object());
    const std::string second = ipc.next()["payload"];
    const std::string redirect = second.substr(second.find("redirect=") + 9, second.find("&state=") - second.find("redirect=") - 9);
    char* plain = curl_easy_unescape(nullptr, redirect.c_str(), static_cast<int>(redirect.size()), nullptr);
    const auto forged = desktop::testing::http_get(std::string(plain) + "?token=evil&state=0123");
    curl_free(plain);
    EXPECT_EQ(forged.body.size(), 200u);
    EXPECT_EQ(ipc.next()["error"], "sign-in could not be verified (state mismatch)");
    EXPECT_EQ(result("sync_status")["me"]["userId"], "user_ada");
}

TEST_F(SyncIpc, TwoFoldersPushPullAndSettleConflictsBothWays) {
    ASSERT_TRUE(cloud.running());
    connect();
    write_file(a / "orders.yaml", collection("Orders"));
    write_file(a / ".morvane" / "chains" / "flow.yaml", "name: flow\nnodes: []\n");
    link(a);
    link(b);
    EXPECT_EQ(result("sync_get_binding", {{"workspaceDir", a.string()}}).dump(),
              R"({"remoteWorkspaceId":"ws-team","remoteWorkspaceName":"Team"})");
    EXPECT_EQ(result("sync_get_binding", {{"workspaceDir", desktop::testing::scratch_dir("none").string()}}), nullptr);

    const std::size_t mark = requests().size();
    EXPECT_EQ(push(a).dump(), R"({"uploaded":["orders","flow"],"unchanged":[],"deleted":[],"conflicts":[],"skipped":[]})");
    const auto sent = requests(mark);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["method"], "PUT");
    EXPECT_EQ(sent[0]["url"], "/api/workspaces/ws-team/documents/collection/orders");
    EXPECT_EQ(sent[0]["contentType"], "application/json");
    EXPECT_EQ(sent[0]["body"], R"({"baseVersion":0,"doc":{"formatVersion":2,"name":"Orders"}})");
    EXPECT_EQ(push(a)["unchanged"], names({"orders", "flow"}));

    EXPECT_EQ(pull(b).dump(), R"({"downloaded":["orders","flow"],"unchanged":[],"removed":[],"conflicts":[],"skipped":[]})");
    EXPECT_NE(read_file(b / ".morvane" / "chains" / "flow.yaml").find("name: flow"), std::string::npos);
    EXPECT_EQ(push(b)["unchanged"], names({"orders", "flow"}));
    const std::size_t quiet = requests().size();
    EXPECT_EQ(pull(b)["unchanged"], names({"orders", "flow"}));
    EXPECT_EQ(requests(quiet).size(), 1u);  // the listing only

    // Both edit the collection: B's push and pull see a conflict, and "Take remote" settles it.
    write_file(a / "orders.yaml", collection("Orders", "requests:\n  - name: from-a\n    method: GET\n    url: http://a.test\n"));
    EXPECT_EQ(push(a)["uploaded"], names({"orders"}));
    write_file(b / "orders.yaml", collection("Orders B"));
    EXPECT_EQ(push(b)["conflicts"], Json::array({conflict("push", "collection", "orders", 2)}));
    EXPECT_EQ(push(b)["conflicts"], Json::array({conflict("push", "collection", "orders", 2)}));
    EXPECT_EQ(pull(b)["conflicts"], Json::array({conflict("pull", "collection", "orders", 2)}));
    EXPECT_EQ(read_file(b / "orders.yaml"), collection("Orders B"));
    EXPECT_EQ(result("sync_pull_document", doc_args(b, "collection", "orders")).dump(), R"({"action":"downloaded","version":2})");
    EXPECT_NE(read_file(b / "orders.yaml").find("from-a"), std::string::npos);
    EXPECT_EQ(push(b)["unchanged"], names({"orders", "flow"}));
    EXPECT_EQ(pull(b)["conflicts"], Json::array());

    // Both edit the chain the other way round: A keeps its own with "Keep local".
    write_file(b / ".morvane" / "chains" / "flow.yaml", "name: flow\nnodes: [b]\n");
    EXPECT_EQ(push(b)["uploaded"], names({"flow"}));
    write_file(a / ".morvane" / "chains" / "flow.yaml", "name: flow\nnodes: [a]\n");
    EXPECT_EQ(pull(a)["conflicts"], Json::array({conflict("pull", "chain", "flow", 2)}));
    EXPECT_EQ(result("sync_overwrite_document", doc_args(a, "chain", "flow")), 3);
    EXPECT_EQ(error("sync_overwrite_document", doc_args(a, "collection", "nothing")), "no local collection named nothing");
    EXPECT_EQ(pull(b)["downloaded"], names({"flow"}));
    EXPECT_NE(read_file(b / ".morvane" / "chains" / "flow.yaml").find("- a"), std::string::npos);

    // A deletes the chain: the service keeps a tombstone, and B's clean copy goes.
    fs::remove(a / ".morvane" / "chains" / "flow.yaml");
    const std::size_t before_delete = requests().size();
    EXPECT_EQ(push(a)["deleted"], names({"flow"}));
    EXPECT_EQ(requests(before_delete).back()["url"], "/api/workspaces/ws-team/documents/chain/flow?baseVersion=3");
    EXPECT_EQ(pull(b)["removed"], names({"flow"}));
    EXPECT_FALSE(fs::exists(b / ".morvane" / "chains" / "flow.yaml"));

    // B deletes the collection while A edits it: B's deletion conflicts, and "Delete remote"
    // settles it; A's copy was edited, so A is asked before anything of it goes.
    fs::remove(b / "orders.yaml");
    write_file(a / "orders.yaml", collection("Orders", "requests:\n  - name: edited\n    method: GET\n    url: http://a.test\n"));
    EXPECT_EQ(push(a)["uploaded"], names({"orders"}));
    EXPECT_EQ(push(b)["conflicts"], Json::array({conflict("delete", "collection", "orders", 3)}));
    EXPECT_EQ(result("sync_delete_remote_document", doc_args(b, "collection", "orders")), nullptr);
    EXPECT_EQ(requests().back()["url"], "/api/workspaces/ws-team/documents/collection/orders");
    EXPECT_EQ(push(b)["conflicts"], Json::array());
    write_file(a / "orders.yaml", collection("Orders", "requests:\n  - name: again\n    method: GET\n    url: http://a.test\n"));
    EXPECT_EQ(pull(a)["conflicts"], Json::array({conflict("remote-delete", "collection", "orders", 0)}));
    EXPECT_EQ(result("sync_pull_document", doc_args(a, "collection", "orders")).dump(), R"({"action":"removed"})");
    EXPECT_FALSE(fs::exists(a / "orders.yaml"));
    EXPECT_EQ(pull(a).dump(), R"({"downloaded":[],"unchanged":[],"removed":[],"conflicts":[],"skipped":[]})");
}

TEST_F(SyncIpc, APushFailingMidwayKeepsWhatWentThroughAndARetryFinishes) {
    ASSERT_TRUE(cloud.running());
    connect();
    for (const char* name : {"alpha", "beta", "gamma"}) write_file(a / (std::string(name) + ".yaml"), collection(name));
    link(a);
    fault("PUT", "/documents/collection/", "500", 1, 1);
    const std::string failed = error("sync_push", {{"workspaceDir", a.string()}});
    EXPECT_TRUE(failed.starts_with("collection ") && failed.ends_with(" was not sent: 500 Internal Server Error: boom"))
        << failed;
    // Whatever order the folder lists them in, the first went through and is not sent again.
    const Json retried = push(a);
    EXPECT_EQ(retried["uploaded"].size(), 2u) << retried.dump();
    EXPECT_EQ(retried["unchanged"].size(), 1u);
    EXPECT_EQ(retried["conflicts"], Json::array());
    EXPECT_EQ(push(a)["unchanged"].size(), 3u);

    struct Case {
        const char* method;
        const char* reply;
        std::string expected_start;
    };
    write_file(a / "alpha.yaml", collection("alpha edited"));
    const std::vector<Case> cases = {
        {"PUT", "502", "server returned 502 Bad Gateway"},
        {"PUT", "409bare", "bad conflict body: "},
        {"PUT", "badjson", "bad response: "},
        {"PUT", "404", "server returned 404 Not Found"},
        {"PUT", "drop", "request failed: "},
    };
    for (const Case& c : cases) {
        // The client sends again once when a kept connection closes unanswered; a second drop ends it.
        fault(c.method, "/documents/collection/alpha", c.reply, std::string(c.reply) == "drop" ? 2 : 1);
        const std::string text = error("sync_push", {{"workspaceDir", a.string()}});
        EXPECT_EQ(text.rfind("collection alpha was not sent: " + c.expected_start, 0), 0u) << c.reply << ": " << text;
    }
    fault("GET", "/documents", "badjson");
    EXPECT_EQ(error("sync_pull", {{"workspaceDir", a.string()}}).rfind("bad response: ", 0), 0u);
}

TEST_F(SyncIpc, NamesAndIdsWithSlashesAndBlanksStayInTheirSegments) {
    ASSERT_TRUE(cloud.running());
    connect();
    write_file(a / "a_b.yaml", collection("plain"));
    link(a, "ws 2/odd");
    EXPECT_EQ(push(a)["uploaded"], names({"a_b"}));
    EXPECT_EQ(requests().back()["url"], "/api/workspaces/ws%202%2Fodd/documents/collection/a_b");

    // Names that are not plain file stems are never written, wherever they would land; a
    // leading dot is a plain stem.
    const std::string doc = escaped(R"({"formatVersion":2,"name":"x"})");
    for (const char* name : {"x/y", "../evil", ".hidden"})
        control("/__put?ws=" + escaped("ws 2/odd") + "&kind=collection&name=" + escaped(name) + "&doc=" + doc);
    control("/__put?ws=" + escaped("ws 2/odd") + "&kind=chain&name=plain&doc=" + escaped("[1,2]"));
    control("/__put?ws=" + escaped("ws 2/odd") + "&kind=theme&name=plain&doc=" + escaped("{}"));
    link(b, "ws 2/odd");
    const Json pulled = pull(b);
    EXPECT_EQ(pulled["downloaded"], names({"a_b", ".hidden", "plain"}));
    EXPECT_EQ(pulled["unchanged"], Json::array());
    EXPECT_EQ(read_file(b / ".morvane" / "sync.yaml").find("theme/"), std::string::npos);
    ASSERT_EQ(pulled["skipped"].size(), 2u) << pulled.dump();
    EXPECT_EQ(pulled["skipped"][0]["name"], "x/y");
    EXPECT_FALSE(fs::exists(b / "x"));
    EXPECT_FALSE(fs::exists(b.parent_path() / "evil.yaml"));
    EXPECT_TRUE(fs::exists(b / ".hidden.yaml"));
    EXPECT_NE(error("sync_pull_document", doc_args(b, "collection", "../evil")).find("cannot be a file name"), std::string::npos);
    EXPECT_EQ(error("sync_pull_document", doc_args(b, "theme", "plain")), "sync does not know the document kind \"theme\"");

    // A root YAML file that is not a collection is never replaced by a remote collection; since
    // neither side can settle it, the pull names it with why instead of calling it a conflict.
    write_file(b / "compose.yaml", "services: {}\n");
    control("/__put?ws=" + escaped("ws 2/odd") + "&kind=collection&name=compose&doc=" + doc);
    const Json settled = pull(b);
    EXPECT_EQ(settled["conflicts"], Json::array());
    ASSERT_EQ(settled["skipped"].size(), 3u) << settled.dump();
    EXPECT_EQ(settled["skipped"][2]["name"], "compose");
    const std::string refusal = "cannot save over compose.yaml: ";
    EXPECT_TRUE(settled["skipped"][2]["reason"].get<std::string>().starts_with(refusal)) << settled.dump();
    const std::string taken = error("sync_pull_document", doc_args(b, "collection", "compose"));
    EXPECT_TRUE(taken.starts_with(refusal)) << taken;
    EXPECT_NE(taken.find("is not a collection"), std::string::npos) << taken;
    EXPECT_EQ(read_file(b / "compose.yaml"), "services: {}\n");
}

TEST_F(SyncIpc, TombstonesAndAnEmptyListingRemoveOnlyWhatWasDeleted) {
    ASSERT_TRUE(cloud.running());
    connect();
    write_file(a / "orders.yaml", collection("Orders"));
    write_file(a / "keep.yaml", collection("Keep"));
    link(a);
    push(a);
    control("/__tombstone?ws=ws-team&kind=collection&name=orders");
    EXPECT_EQ(pull(a)["removed"], names({"orders"}));
    EXPECT_FALSE(fs::exists(a / "orders.yaml"));
    EXPECT_EQ(result("sync_pull_document", doc_args(a, "collection", "orders")).dump(), R"({"action":"removed"})");

    // Linked to a workspace that lists nothing, the bound files stay and the pull says why.
    const std::string binding = read_file(a / ".morvane" / "sync.yaml");
    write_file(a / ".morvane" / "sync.yaml", "remoteWorkspaceId: ws-empty\n" + binding.substr(binding.find("remoteWorkspaceName")));
    const Json pulled = pull(a);
    EXPECT_EQ(pulled["removed"], Json::array());
    EXPECT_EQ(pulled["notice"], "the remote workspace lists no documents; nothing was removed");
    EXPECT_TRUE(fs::exists(a / "keep.yaml"));
    EXPECT_NE(read_file(a / ".morvane" / "sync.yaml").find("collection/keep"), std::string::npos);
}

TEST_F(SyncIpc, SettingsBackupIsVersionedAndLeavesCredentialsHome) {
    ASSERT_TRUE(cloud.running());
    connect();
    EXPECT_EQ(result("sync_settings_fetch"), nullptr);
    const Json doc = Json::parse(R"({"theme":"dark","defaultHeaders":{"Authorization":"Bearer t","X-Trace":"1"}})");
    EXPECT_EQ(result("sync_settings_backup", {{"doc", doc}}), 1);
    const Json fetched = result("sync_settings_fetch");
    EXPECT_EQ(fetched["version"], 1);
    EXPECT_EQ(fetched["doc"].dump(), R"({"theme":"dark","defaultHeaders":{"X-Trace":"1"}})");
    EXPECT_TRUE(fetched["updatedAt"].is_string());
    std::vector<std::string> keys;
    for (auto it = fetched.begin(); it != fetched.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "doc", "updatedAt"}));

    // A stale base is retried once with the service's version.
    fault("PUT", "/api/user/settings", "409:1");
    const std::size_t mark = requests().size();
    EXPECT_EQ(result("sync_settings_backup", {{"doc", 7}}), 2);
    const auto sent = requests(mark);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1]["body"], R"({"baseVersion":1,"doc":7})");
    fault("PUT", "/api/user/settings", "409:2", 2);
    EXPECT_EQ(error("sync_settings_backup", {{"doc", 8}}), "settings backup kept conflicting \u2014 try again");
    fault("PUT", "/api/user/settings", "404");
    EXPECT_EQ(error("sync_settings_backup", {{"doc", 8}}), "server returned 404 Not Found");
    fault("PUT", "/api/user/settings", "409bare");
    EXPECT_EQ(error("sync_settings_backup", {{"doc", 8}}).rfind("bad conflict body: ", 0), 0u);
    fault("GET", "/api/user/settings", "badjson");
    EXPECT_EQ(error("sync_settings_fetch").rfind("bad response: ", 0), 0u);
    EXPECT_EQ(error("sync_settings_backup"), "invalid args `doc` for command `sync_settings_backup`: "
                                             "command sync_settings_backup missing required key doc");
}

// A backup carries names of secrets, never their values: every header whose name or value holds
// a credential, wherever the document keeps headers (default headers flat or in their section,
// a provider's own as a map or a list), stays home unless it only refers to secrets by name, and
// a proxy URL keeps its user but not its password. What the service received is searched whole.
TEST_F(SyncIpc, ABackupCarriesNamesOfSecretsNeverTheirValues) {
    ASSERT_TRUE(cloud.running());
    connect();
    struct Header {
        const char* name;
        const char* value;
        bool kept;
    };
    const Header headers[] = {
        {"Authorization", "Bearer at-Q9z7Lk2mW4xP8", false},
        {"Authorization", "Basic YWxpY2U6czNjcmV0LXBhc3M=", false},
        {"Cookie", "sid=c00k1e-V4lue", false},
        {"X-Api-Key", "plainkey", false},
        {"X-Session", "s-41", false},
        {"X-Upstream", "Bearer up-H7d2Kq9Zr5", false},              // a scheme and its credential, any name
        {"X-Forwarded-Jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln", false},
        {"X-Client", "ghp_0123456789abcdefABCDEF0123456789abcd", false},  // a key of a well-known form
        {"X-Opaque", "N2k9Rq7Zx4Lm8Tp3Wv6Yb1", false},             // shaped as a token
        {"X-Digest", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b", false},
        {"Authorization", "Bearer {{secret.API_TOKEN}}", true},      // a reference names the secret
        {"X-Api-Key", "{{API_KEY}}", true},
        {"Accept", "application/vnd.github.v3+json", true},
        {"User-Agent", "Morvane-Tests/1.0", true},
        {"X-Trace", "1", true},
        {"X-Pass", "pw1", false},                                    // names read by their word parts
        {"X-Passphrase", "phrase one", false},
        {"X-User-Pin", "4711", false},
        {"X-Amz-Signature", "sig-1", false},
        {"X-Session-Id", "s-42", false},
        {"X-Upstream-Key", "AKIAIOSFODNN7BACKUP0", false},
        {"X-Passenger-Count", "2", true},                            // and names that only look alike
        {"X-Author", "Ann", true},
        {"X-Keyword", "cats", true},
        {"Authorization", "Bearer", true},                           // a scheme alone holds nothing
    };
    Json map = Json::object();
    Json list = Json::array();
    int n = 0;
    for (const Header& h : headers) {
        // Names repeat in the table; a number keeps each its own entry in the map.
        map[map.contains(h.name) ? fmt::format("{}-{}", h.name, n) : std::string(h.name)] = h.value;
        list.push_back({{"name", h.name}, {"value", h.value}, {"enabled", true}});
        ++n;
    }
    const Json doc = {{"theme", "dark"},
                      {"defaultHeaders", map},
                      {"sending", {{"defaultHeaders", map}}},
                      {"providers", {{"pets", {{"headers", list}, {"tokenUrl", "https://id.example/token"}}}}},
                      {"proxyUrl", "http://proxy-user:pr0xy-Pa55@127.0.0.1:3128/"},
                      {"corsDefaultOrigin", "https://hooks.test/x?token=bk-url-1&page=2&sig=bk-url-2"},
                      {"proxyPasswordRef", "PROXY_PASSWORD"},
                      {"secretStore", "keychain"}};
    const std::size_t before = requests().size();
    EXPECT_EQ(result("sync_settings_backup", {{"doc", doc}}), 1);
    std::string received;
    for (const Json& request : requests(before))
        if (request["body"].is_string()) received += request["body"].get<std::string>();
    const Json stored = result("sync_settings_fetch")["doc"];
    for (const Header& h : headers) {
        const std::string value = Json(h.value).dump();
        EXPECT_EQ(received.find(value) != std::string::npos, h.kept) << h.name << ": " << h.value;
        EXPECT_EQ(stored.dump().find(value) != std::string::npos, h.kept) << h.name << ": " << h.value;
    }
    EXPECT_EQ(received.find("pr0xy-Pa55"), std::string::npos);
    EXPECT_EQ(stored["corsDefaultOrigin"], "https://hooks.test/x?token=&page=2&sig=");
    EXPECT_EQ(stored["proxyUrl"], "http://proxy-user@127.0.0.1:3128/");
    EXPECT_EQ(stored["proxyPasswordRef"], "PROXY_PASSWORD");
    EXPECT_EQ(stored["secretStore"], "keychain");
    EXPECT_EQ(stored["providers"]["pets"]["tokenUrl"], "https://id.example/token");
    EXPECT_EQ(stored["providers"]["pets"]["headers"][0], Json({{"name", "Authorization"}, {"value", "Bearer {{secret.API_TOKEN}}"}, {"enabled", true}}));
}

TEST_F(SyncIpc, EveryPlainFileStemSyncsBothWaysAndOnlyUnsafeNamesAreSkipped) {
    ASSERT_TRUE(cloud.running());
    connect();
    const std::vector<std::string> plain = {"orders.prod", "my doc", "shop \xc3\xa9", ".team", "x-1_2",
                                            std::string(200, 'n')};
    for (const std::string& name : plain) write_file(a / (name + ".yaml"), collection("c"));
    // On disk, a name no other machine could take as it is.
    // Each says what to do, at every push.
    const std::map<std::string, std::string> refused_on_disk = {
        {" lead", "(it starts or ends with a blank); rename the file to a name that does not start or end with a blank"},
        {"trail ", "(it starts or ends with a blank); rename the file to a name that does not start or end with a blank"},
        {"tab\there", "(it holds a control character); rename the file to a name without tabs, line breaks or other "
                      "control characters"},
        {std::string(201, 'l'), "(it is longer than 200 bytes); rename the file to a name of 200 bytes at most"},
        {"back\\slash", "(it holds a '/' or '\\'); rename the file to a name without '/' or '\\'"},
    };
    for (const auto& [name, why] : refused_on_disk) write_file(a / (name + ".yaml"), collection("c"));
    link(a);
    for (int round = 0; round < 2; ++round) {
        const Json pushed = push(a);
        EXPECT_EQ(std::set<std::string>(pushed["uploaded"].begin(), pushed["uploaded"].end()),
                  round == 0 ? std::set<std::string>(plain.begin(), plain.end()) : std::set<std::string>())
            << pushed.dump();
        std::set<std::string> skipped;
        for (const Json& item : pushed["skipped"]) {
            const std::string name = item["name"];
            skipped.insert(name);
            ASSERT_TRUE(refused_on_disk.contains(name)) << item.dump();
            EXPECT_TRUE(item["reason"].get<std::string>().ends_with("cannot be a file name here " + refused_on_disk.at(name)))
                << item.dump();
        }
        EXPECT_EQ(skipped.size(), refused_on_disk.size()) << pushed.dump();
    }

    // From the service, of any kind: what is refused is reported and never fetched, and the rest
    // comes down whatever comes before it in the listing.
    struct Refused {
        std::string kind, name, why;
    };
    const std::vector<Refused> refused = {
        {"theme", "..", "it names a folder"},
        {"chain", ".", "it names a folder"},
        {"chain", "x/y", "it holds a '/' or '\\'"},
        {"collection", "a\\b", "it holds a '/' or '\\'"},
        {"chain", "bell\x07", "it holds a control character"},
        {"chain", "c1\xc2\x85", "it holds a control character"},
        {"route-matcher", " x", "it starts or ends with a blank"},
        {"chain", std::string(201, 'r'), "it is longer than 200 bytes"},
    };
    for (const Refused& r : refused)
        control("/__put?ws=ws-team&kind=" + r.kind + "&name=" + escaped(r.name) + "&doc=" + escaped(R"({"nodes":[]})"));
    control("/__put?ws=ws-team&kind=chain&name=" + escaped("flow v2") + "&doc=" + escaped(R"({"nodes":[]})"));
    link(b);
    const std::size_t mark = requests().size();
    const Json pulled = pull(b);
    std::vector<std::string> expected(plain);
    expected.push_back("flow v2");
    EXPECT_EQ(std::set<std::string>(pulled["downloaded"].begin(), pulled["downloaded"].end()),
              std::set<std::string>(expected.begin(), expected.end()))
        << pulled.dump();
    for (const std::string& name : plain) EXPECT_TRUE(fs::exists(b / (name + ".yaml"))) << name;
    EXPECT_TRUE(fs::exists(b / ".morvane" / "chains" / "flow v2.yaml"));
    ASSERT_EQ(pulled["skipped"].size(), refused.size()) << pulled.dump();
    for (std::size_t n = 0; n < refused.size(); ++n) {
        const Json& item = pulled["skipped"][n];
        EXPECT_EQ(item["kind"], refused[n].kind);
        EXPECT_EQ(item["name"], refused[n].name);
        const std::string reason = item["reason"];
        EXPECT_NE(reason.find("cannot be a file name here (" + refused[n].why + "); rename it where it was made to "),
                  std::string::npos)
            << reason;
    }
    // The listing plus one GET per plain name: nothing at a refused name's URL, which for ".."
    // would collapse onto the listing's own.
    EXPECT_EQ(requests(mark).size(), 1 + expected.size());
    EXPECT_EQ(push(b)["uploaded"], Json::array());
}

// A NUL ends a C path early: "victim\0" would name the file victim, "\0" the project folder.
TEST_F(SyncIpc, SingleDocumentCommandsRefuseNamesThatAreNoFileStem) {
    ASSERT_TRUE(cloud.running());
    connect();
    write_file(a / "victim.yaml", collection("victim"));
    link(a);
    const std::size_t mark = requests().size();
    for (const std::string& name : {std::string("victim\0", 7), std::string(1, '\0'), std::string(".."), std::string("a b ")}) {
        for (const char* command : {"sync_pull_document", "sync_overwrite_document", "sync_delete_remote_document"}) {
            const std::string text = error(command, doc_args(a, "collection", name));
            EXPECT_NE(text.find("cannot be a file name here"), std::string::npos) << command << ": " << text;
            EXPECT_EQ(text.find('\0'), std::string::npos);
        }
    }
    EXPECT_EQ(read_file(a / "victim.yaml"), collection("victim"));
    EXPECT_TRUE(fs::is_directory(a / ".morvane"));
    EXPECT_EQ(requests(mark).size(), 0u);
}

TEST_F(SyncIpc, AnEditMadeWhileThePullFetchesTheDocumentIsKept) {
    ASSERT_TRUE(cloud.running());
    connect();
    write_file(a / "orders.yaml", collection("Orders"));
    link(a);
    link(b);
    push(a);
    pull(b);
    write_file(a / "orders.yaml", collection("Orders from A"));
    EXPECT_EQ(push(a)["uploaded"], names({"orders"}));

    fault("GET", "/documents/collection/orders", "delay:1500");
    const std::size_t mark = requests().size();
    ipc.send("sync_pull", {{"workspaceDir", b.string()}});
    // The edit lands while the stand-in holds the document's GET.
    bool held = false;
    for (int i = 0; i < 100 && !held; ++i) {
        for (const Json& r : requests(mark)) held |= r["url"] == "/api/workspaces/ws-team/documents/collection/orders";
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(held);
    write_file(b / "orders.yaml", collection("Orders edited in B"));
    const Json answer = ipc.next();
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["result"]["downloaded"], Json::array());
    EXPECT_EQ(answer["result"]["conflicts"], Json::array({conflict("pull", "collection", "orders", 2)}));
    EXPECT_EQ(read_file(b / "orders.yaml"), collection("Orders edited in B"));
    // The edit is no "unchanged" for the next push either.
    EXPECT_EQ(push(b)["conflicts"], Json::array({conflict("push", "collection", "orders", 2)}));
}

TEST_F(SyncIpc, APullReplacesTheFileItCheckedAYmlOneIncluded) {
    ASSERT_TRUE(cloud.running());
    connect();
    write_file(a / "orders.yml", collection("Orders"));
    link(a);
    link(b);
    push(a);
    pull(b);
    write_file(b / "orders.yaml", collection("Orders from B"));
    EXPECT_EQ(push(b)["uploaded"], names({"orders"}));
    EXPECT_EQ(pull(a)["downloaded"], names({"orders"}));
    EXPECT_NE(read_file(a / "orders.yml").find("Orders from B"), std::string::npos);
    EXPECT_FALSE(fs::exists(a / "orders.yaml"));
    // No stale copy beside it goes back to the service over B's edit.
    const Json again = push(a);
    EXPECT_EQ(again["uploaded"], Json::array()) << again.dump();
    EXPECT_EQ(again["conflicts"], Json::array()) << again.dump();
}

TEST_F(SyncIpc, ADocumentTooDeepToReadIsSkippedAndTheRestArePulled) {
    ASSERT_TRUE(cloud.running());
    connect();
    std::string deep = "1";
    for (int i = 0; i < 200; ++i) deep = "[" + deep + "]";
    control("/__put?ws=ws-team&kind=chain&name=deep&doc=" + escaped(deep));
    control("/__put?ws=ws-team&kind=chain&name=after&doc=" + escaped(R"({"nodes":[]})"));
    link(b);
    const Json pulled = pull(b);
    EXPECT_EQ(pulled["downloaded"], names({"after"}));
    ASSERT_EQ(pulled["skipped"].size(), 1u) << pulled.dump();
    EXPECT_EQ(pulled["skipped"][0]["name"], "deep");
    EXPECT_TRUE(pulled["skipped"][0]["reason"].get<std::string>().starts_with("bad response: ")) << pulled.dump();
    EXPECT_FALSE(fs::exists(b / ".morvane" / "chains" / "deep.yaml"));
    // The listing itself failing still ends the pull.
    fault("GET", "/documents", "badjson");
    EXPECT_TRUE(error("sync_pull", {{"workspaceDir", b.string()}}).starts_with("bad response: "));
}

// Only the listing or the connection failing ends a pull: a document the service cannot give
// is named with why, and the ones after it still come down. One too large to take is not asked
// for again until the service lists another version; a failing one is tried at every pull.
TEST_F(SyncIpc, ADocumentTheServiceCannotGiveIsSkippedAndThePullGoesOn) {
    ASSERT_TRUE(cloud.running());
    connect();
    struct Case {
        const char* reply;  // the stand-in's fault, or "big": a chain larger than this app reads back
        std::string reason;
        bool asked_again;
        std::string reason_end;  // when set, `reason` starts the reason and this ends it
    };
    const std::vector<Case> cases = {
        {"huge", "the reply is larger than 67108864 bytes", false, ""},
        {"big", "cannot save .morvane/chains/first-big.yaml: it would be ", false,
         " bytes, more than the 16777216 bytes this app reads back of such a file"},
        {"404", "server returned 404 Not Found", true, ""},
        {"500", "500 Internal Server Error: boom", true, ""},
    };
    // Stored as another client would, through the API: too large for a control URL.
    const auto store_big = [&](const std::string& name) {
        const std::string body = Json{{"baseVersion", 0}, {"doc", {{"nodes", Json::array()}, {"note", std::string(17 << 20, 'x')}}}}.dump();
        CURL* easy = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer dev-standin");
        headers = curl_slist_append(headers, "Content-Type: application/json");
        const std::string url = cloud.origin() + "/api/workspaces/ws-team/documents/chain/" + name;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
        long status = 0;
        EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, 200);
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    };
    link(b);
    for (const Case& c : cases) {
        const std::string name = std::string("first-") + c.reply;
        const std::string url = "/api/workspaces/ws-team/documents/chain/" + name;
        const auto gets = [&](std::size_t from) {
            std::size_t count = 0;
            for (const Json& r : requests(from)) count += r["url"] == url;
            return count;
        };
        const bool big = std::string(c.reply) == "big";
        if (big) store_big(name);
        for (const std::string& n : {name, std::string("after-") + c.reply})
            if (!big || n != name) control("/__put?ws=ws-team&kind=chain&name=" + n + "&doc=" + escaped(R"({"nodes":[]})"));
        if (!big) fault("GET", "/documents/chain/" + name, c.reply);
        const Json pulled = pull(b);
        EXPECT_EQ(pulled["downloaded"], Json::array({"after-" + std::string(c.reply)})) << pulled.dump().substr(0, 2000);
        ASSERT_EQ(pulled["skipped"].size(), 1u) << pulled.dump().substr(0, 2000);
        EXPECT_EQ(pulled["skipped"][0]["name"], name);
        const std::string reason = pulled["skipped"][0]["reason"];
        if (c.reason_end.empty()) EXPECT_EQ(reason, c.reason) << c.reply;
        else EXPECT_TRUE(reason.starts_with(c.reason) && reason.ends_with(c.reason_end)) << reason;
        EXPECT_FALSE(fs::exists(b / ".morvane" / "chains" / (name + ".yaml")));
        EXPECT_TRUE(fs::exists(b / ".morvane" / "chains" / ("after-" + std::string(c.reply) + ".yaml"))) << c.reply;
        std::size_t mark = logged();
        const Json again = pull(b);
        EXPECT_EQ(gets(mark), c.asked_again ? 1u : 0u) << c.reply;
        if (c.asked_again) {
            // The service mended, the next pull writes it.
            EXPECT_EQ(again["downloaded"], names({name.c_str()})) << c.reply;
            continue;
        }
        EXPECT_EQ(again["downloaded"], Json::array()) << again.dump();
        EXPECT_EQ(again["skipped"], Json::array({{{"kind", "chain"}, {"name", name}, {"reason", reason}}}))
            << again.dump();
        // Another version is asked for.
        control("/__put?ws=ws-team&kind=chain&name=" + name + "&doc=" + escaped(R"({"nodes":["smaller"]})"));
        mark = logged();
        EXPECT_EQ(pull(b)["downloaded"], names({name.c_str()})) << c.reply;
        EXPECT_EQ(gets(mark), 1u);
        EXPECT_EQ(read_file(b / ".morvane" / "sync.yaml").find("tooLarge"), std::string::npos);
    }
    control("/__put?ws=ws-team&kind=chain&name=late&doc=" + escaped(R"({"nodes":[]})"));
    fault("GET", "/documents/chain/late", "drop", 2);
    EXPECT_TRUE(error("sync_pull", {{"workspaceDir", b.string()}}).starts_with("request failed: "));
}

// What a write killed before its rename leaves goes with the next sync of the project, of
// whichever kind; a file that only looks like one, or is none of sync's, stays.
// A collection may be larger than the other replies of the service ever are: what one folder
// pushed, another pulls, by the single-document command too.
TEST_F(SyncIpc, ACollectionLargerThanAnyOtherReplyIsPulledAsItWasPushed) {
    ASSERT_TRUE(cloud.running());
    connect();
    const std::string value((65 << 20), 'v');
    write_file(a / "large.yaml", collection("Large", "requests:\n  - name: big\n    method: GET\n    url: http://x\n    headers:\n      X-Big: " + value + "\n"));
    link(a);
    link(b);
    EXPECT_EQ(push(a)["uploaded"], names({"large"}));
    const Json pulled = pull(b);
    EXPECT_EQ(pulled["downloaded"], names({"large"})) << pulled.dump().substr(0, 2000);
    EXPECT_NE(read_file(b / "large.yaml").find(value), std::string::npos);
    fs::remove(b / "large.yaml");
    result("sync_pull_document", doc_args(b, "collection", "large"));
    EXPECT_NE(read_file(b / "large.yaml").find(value), std::string::npos);
}

TEST_F(SyncIpc, LeftoversOfKilledWritesGoWithTheNextSync) {
    ASSERT_TRUE(cloud.running());
    connect();
    write_file(a / "orders.yaml", collection("Orders"));
    link(a);
    EXPECT_EQ(push(a)["uploaded"], names({"orders"}));
    struct Leftover {
        std::string path;
        bool removed;
    };
    const std::vector<Leftover> files = {
        {"orders.yaml.tmp-Ab12Cd", true},
        {"gone.yaml.tmp-000000", true},
        {".morvane/chains/flow.yml.tmp-x1Y2z3", true},
        {".morvane/route-matchers/m.yaml.tmp-QQQQQQ", true},
        {".morvane/sync.yaml.tmp-k9k9k9", true},
        {"notes.txt.tmp-Ab12Cd", false},
        {"orders.yaml.tmp-Ab12C", false},
        {"orders.yaml.tmp-Ab12Cd7", false},
        {"orders.yaml.tmp-Ab_2Cd", false},
        {"orders.yaml.tmp-Ab12Cd.bak", false},
        {".yaml.tmp-Ab12Cd", true},
        {".morvane/settings.yaml.tmp-Ab12Cd", false},
        {".morvane/chains/old/flow.yaml.tmp-Ab12Cd", false},
        {".morvane/lib/x.yaml.tmp-Ab12Cd", false},
    };
    for (const char* command : {"sync_push", "sync_pull", "sync_pull_document"}) {
        for (const Leftover& f : files) write_file(a / f.path, "half");
        fs::create_directories(a / "dir.yaml.tmp-Ab12Cd");
        fs::create_symlink(a / "orders.yaml", a / "link.yaml.tmp-Ab12Cd");
        const Json args = std::string(command) == "sync_pull_document" ? doc_args(a, "collection", "orders")
                                                                       : Json{{"workspaceDir", a.string()}};
        result(command, args);
        for (const Leftover& f : files) EXPECT_EQ(fs::exists(a / f.path), !f.removed) << command << ": " << f.path;
        EXPECT_TRUE(fs::is_directory(a / "dir.yaml.tmp-Ab12Cd")) << command;
        EXPECT_TRUE(fs::is_symlink(a / "link.yaml.tmp-Ab12Cd")) << command;
        fs::remove(a / "dir.yaml.tmp-Ab12Cd");
        fs::remove(a / "link.yaml.tmp-Ab12Cd");
    }
    EXPECT_EQ(read_file(a / "orders.yaml"), collection("Orders"));
}

// A push killed while a request is under way: what the service acknowledged before is the base
// of the next push, so an edit of it is an upload, never a conflict with the user's own.
TEST_F(SyncIpc, WhatAKilledPushGotAcknowledgedIsTheBaseOfTheNext) {
    ASSERT_TRUE(cloud.running());
    connect();
    struct Case {
        const char* held;  // the request the push is killed in
        const char* path;
        int after;  // requests of that kind that are answered first
    };
    const std::vector<Case> cases = {
        {"PUT", "/documents/collection/", 1},
        {"DELETE", "/documents/collection/old", 0},
    };
    int round = 0;
    for (const Case& c : cases) {
        const fs::path folder = desktop::testing::scratch_dir("sync-crash");
        const std::string ws = "ws-crash-" + std::to_string(round++);
        write_file(folder / "old.yaml", collection("old"));
        link(folder, ws);
        EXPECT_EQ(push(folder)["uploaded"], names({"old"}));
        write_file(folder / "first.yaml", collection("first"));
        write_file(folder / "second.yaml", collection("second"));
        fs::remove(folder / "old.yaml");

        desktop::testing::IpcSession victim{"sync-ipc-victim", {{"MORVANE_TEST_CLOUD_URL", cloud.origin()}}};
        ASSERT_TRUE(victim.call("sync_connect", {{"deviceToken", "dev-standin"}}).contains("result"));
        fault(c.held, c.path, "delay:20000", 1, c.after);
        const std::size_t mark = requests().size();
        victim.send("sync_push", {{"workspaceDir", folder.string()}});
        std::vector<std::string> acknowledged;
        bool held = false;
        for (int i = 0; i < 500 && !held; ++i) {
            acknowledged.clear();
            std::size_t of_kind = 0;
            for (const Json& r : requests(mark)) {
                const std::string url = r["url"];
                if (r["method"] == "PUT") acknowledged.push_back(url.substr(url.rfind('/') + 1));
                of_kind += r["method"] == c.held && url.find(c.path) != std::string::npos;
            }
            held = of_kind > static_cast<std::size_t>(c.after);
            if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(held) << c.held;
        ::kill(victim.pid(), SIGKILL);
        int status = 0;
        ::waitpid(victim.pid(), &status, 0);
        // The upload the kill cut short is no acknowledged one.
        if (std::string(c.held) == "PUT") acknowledged.pop_back();
        ASSERT_FALSE(acknowledged.empty()) << c.held;

        for (const std::string& name : acknowledged)
            write_file(folder / (name + ".yaml"), collection(name + " edited after the crash"));
        const Json pushed = push(folder);
        EXPECT_EQ(pushed["conflicts"], Json::array()) << c.held << ": " << pushed.dump();
        const Json uploaded = pushed["uploaded"];
        for (const std::string& name : acknowledged)
            EXPECT_NE(std::find(uploaded.begin(), uploaded.end(), name), uploaded.end()) << c.held << ": " << name;
        EXPECT_EQ(pushed["deleted"], names({"old"})) << pushed.dump();
    }
}

TEST_F(SyncIpc, ADocumentKeptAsBothYamlAndYmlIsNamedNotSentTwice) {
    ASSERT_TRUE(cloud.running());
    connect();
    write_file(a / ".morvane" / "chains" / "flow.yaml", "nodes: [yaml]\n");
    write_file(a / ".morvane" / "chains" / "flow.yml", "nodes: [yml]\n");
    write_file(a / "orders.yaml", collection("Orders"));
    link(a);
    const std::string why = ".morvane/chains/flow.yaml and .morvane/chains/flow.yml are both here, and sync cannot "
                            "tell which is the document; keep one";
    for (int round = 0; round < 2; ++round) {
        const Json pushed = push(a);
        EXPECT_EQ(pushed["uploaded"], round == 0 ? names({"orders"}) : names({})) << pushed.dump();
        EXPECT_EQ(pushed["skipped"], Json::array({{{"kind", "chain"}, {"name", "flow"}, {"reason", why}}})) << pushed.dump();
    }
    control("/__put?ws=ws-team&kind=chain&name=flow&doc=" + escaped(R"({"nodes":["remote"]})"));
    const Json pulled = pull(a);
    EXPECT_EQ(pulled["skipped"], Json::array({{{"kind", "chain"}, {"name", "flow"}, {"reason", why}}})) << pulled.dump();
    EXPECT_EQ(read_file(a / ".morvane" / "chains" / "flow.yaml"), "nodes: [yaml]\n");
    EXPECT_EQ(read_file(a / ".morvane" / "chains" / "flow.yml"), "nodes: [yml]\n");
}

TEST_F(SyncIpc, TakingRemoteNeverReplacesADocumentThatDoesNotRead) {
    ASSERT_TRUE(cloud.running());
    connect();
    control("/__put?ws=ws-team&kind=chain&name=flow&doc=" + escaped(R"({"nodes":[]})"));
    link(b);
    const std::string markers = "<<<<<<< HEAD\nnodes: [a]\n=======\nnodes: [b]\n>>>>>>> other\n";
    const fs::path file = b / ".morvane" / "chains" / "flow.yaml";
    write_file(file, markers);
    const std::string refusal = "cannot save over .morvane/chains/flow.yaml: ";
    const Json pulled = pull(b);
    EXPECT_EQ(pulled["conflicts"], Json::array());
    ASSERT_EQ(pulled["skipped"].size(), 1u) << pulled.dump();
    EXPECT_TRUE(pulled["skipped"][0]["reason"].get<std::string>().starts_with(refusal)) << pulled.dump();
    const std::string taken = error("sync_pull_document", doc_args(b, "chain", "flow"));
    EXPECT_TRUE(taken.starts_with(refusal) && taken.ends_with("; fix or move the file first")) << taken;
    EXPECT_EQ(read_file(file), markers);
}

// Lost answers: whether the transport fails the call or not, a store that went through is no
// conflict, and one that did not is sent by the next push.
TEST_F(SyncIpc, ADroppedStoreIsSentAgainOrFoundStoredNeverAConflict) {
    ASSERT_TRUE(cloud.running());
    connect();
    link(a);
    for (const char* reply : {"drop", "dropafter"}) {
        const std::string name = std::string("doc-") + reply;
        write_file(a / (name + ".yaml"), collection(name));
        fault("PUT", "/documents/collection/" + name, reply);
        const Json first = ipc.call("sync_push", {{"workspaceDir", a.string()}});
        Json settled = first.contains("result") ? first["result"] : Json();
        if (!first.contains("result")) {
            const std::string text = first.value("error", "");
            EXPECT_TRUE(text.starts_with("collection " + name + " was not sent: request failed: ")) << reply << ": " << text;
            settled = push(a);
        }
        EXPECT_EQ(settled["conflicts"], Json::array()) << reply << ": " << settled.dump();
        const Json again = push(a);
        EXPECT_EQ(again["conflicts"], Json::array()) << reply;
        EXPECT_EQ(again["uploaded"], Json::array()) << reply;
    }
    link(b);
    EXPECT_EQ(pull(b)["downloaded"].size(), 2u);
}

TEST_F(SyncIpc, TwoProcessesPushingOneProjectTakeTurns) {
    ASSERT_TRUE(cloud.running());
    desktop::testing::IpcSession other{"sync-ipc-other", {{"MORVANE_TEST_CLOUD_URL", cloud.origin()}}};
    connect();
    ASSERT_TRUE(other.call("sync_connect", {{"deviceToken", "dev-standin"}}).contains("result"));
    for (int n = 0; n < 16; ++n) write_file(a / ("doc" + std::to_string(n) + ".yaml"), collection("doc" + std::to_string(n)));
    link(a);
    fault("PUT", "/documents/collection/doc", "delay:50", 32);
    ipc.send("sync_push", {{"workspaceDir", a.string()}});
    other.send("sync_push", {{"workspaceDir", a.string()}});
    const Json one = ipc.next();
    const Json two = other.next();
    ASSERT_TRUE(one.contains("result") && two.contains("result")) << one.dump() << " " << two.dump();
    EXPECT_EQ(one["result"]["conflicts"], Json::array());
    EXPECT_EQ(two["result"]["conflicts"], Json::array());
    EXPECT_EQ(one["result"]["uploaded"].size() + two["result"]["uploaded"].size(), 16u);
    const std::string binding = read_file(a / ".morvane" / "sync.yaml");
    for (int n = 0; n < 16; ++n)
        EXPECT_NE(binding.find("collection/doc" + std::to_string(n) + ":"), std::string::npos) << n;
    EXPECT_EQ(push(a)["unchanged"].size(), 16u);
}

TEST_F(SyncIpc, TheBindingIsNeverReadOrWrittenThroughALinkOut) {
    ASSERT_TRUE(cloud.running());
    connect();
    const fs::path outside = desktop::testing::scratch_dir("sync-outside");
    write_file(outside / "sync.yaml", "remoteWorkspaceId: elsewhere\n");
    fs::create_directories(a / ".morvane");
    fs::create_symlink(outside / "sync.yaml", a / ".morvane" / "sync.yaml");
    EXPECT_NE(error("sync_get_binding", {{"workspaceDir", a.string()}}).find("outside the project folder"), std::string::npos);
    EXPECT_NE(error("sync_bind_workspace", {{"workspaceDir", a.string()}, {"remoteWorkspaceId", "ws-team"}, {"remoteWorkspaceName", "Team"}})
                  .find("outside the project folder"),
              std::string::npos);
    EXPECT_EQ(read_file(outside / "sync.yaml"), "remoteWorkspaceId: elsewhere\n");
}

Json history_row(int n) {
    return {{"requestName", "r" + std::to_string(n)}, {"method", "GET"}, {"durationMs", n}, {"source", "direct"},
            {"occurredAt", "2026-01-01T00:00:00Z"}, {"responseBody", "never sent"}};
}

TEST_F(SyncIpc, HistoryUploadsGoInBatchesAndAnUnreadableRowSendsNothing) {
    ASSERT_TRUE(cloud.running());
    connect();
    Json rows = Json::array();
    for (int n = 0; n < 450; ++n) rows.push_back(history_row(n));
    rows[7]["status"] = 70000;  // the one row that cannot be mapped
    const std::string id = "ws 2/odd";
    const std::size_t mark = requests().size();
    const std::string refused = error("sync_push_request_history", {{"remoteWorkspaceId", id}, {"entries", rows}});
    EXPECT_EQ(refused.rfind("invalid args `entries` for command `sync_push_request_history`: ", 0), 0u) << refused;
    EXPECT_EQ(requests(mark).size(), 0u);
    rows.erase(7);
    std::vector<std::int64_t> answered;
    for (std::size_t from = 0; from < rows.size(); from += 200) {
        Json batch(rows.begin() + static_cast<long>(from), rows.begin() + static_cast<long>(std::min(rows.size(), from + 200)));
        answered.push_back(result("sync_push_request_history", {{"remoteWorkspaceId", id}, {"entries", batch}}).get<std::int64_t>());
    }
    EXPECT_EQ(answered, (std::vector<std::int64_t>{200, 200, 49}));
    const auto sent = requests(mark);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["url"], "/api/workspaces/ws%202%2Fodd/request-history");
    EXPECT_EQ(sent[0]["body"].get<std::string>().find("never sent"), std::string::npos);

    EXPECT_EQ(result("sync_push_chain_runs", {{"remoteWorkspaceId", "ws-team"}, {"runs", Json::array()}}), 0);
    EXPECT_EQ(requests().back()["body"], R"({"runs":[]})");
    const Json finding = {{"providerName", "p"}, {"method", "GET"}, {"path", "/x"}, {"status", -1}, {"kind", "k"}, {"occurredAt", "t"}};
    EXPECT_EQ(result("sync_push_contract_drift", {{"remoteWorkspaceId", "ws-team"}, {"findings", Json::array({finding})}}), 1);
    fault("POST", "/contract-drift", "500");
    EXPECT_EQ(error("sync_push_contract_drift", {{"remoteWorkspaceId", "ws-team"}, {"findings", Json::array()}}),
              "500 Internal Server Error: boom");
    fault("POST", "/chain-runs", "badjson");
    EXPECT_EQ(error("sync_push_chain_runs", {{"remoteWorkspaceId", "ws-team"}, {"runs", Json::array()}}).rfind("bad response: ", 0), 0u);
}

}  // namespace
}  // namespace morvane::desktop::commands::sync
