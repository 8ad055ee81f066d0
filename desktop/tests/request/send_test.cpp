#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "mcp/bridge.hpp"
#include "support/harness.hpp"
#include "support/peers.hpp"
#include "support/scratch.hpp"
#include "support/spawn.hpp"
#include "support/test_server.hpp"

namespace morvane::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using engine::testing::TestServer;

Json get(const std::string& url) {
    return Json{{"method", "get"}, {"url", url}, {"query", Json::object()}, {"headers", Json::object()},
                {"envVariables", Json::object()}};
}

struct SendCommandsTest : ::testing::Test {
    TestServer server;
    testing::TestApp app;

    // The project's database with the run history table an agent's send writes its row to.
    std::string history_db(const fs::path& project) {
        const std::string db = "sqlite:" + (project / "morvane.db").string();
        EXPECT_TRUE(app("plugin:sql|load", {{"db", db}}).reply.ok);
        EXPECT_TRUE(app("plugin:sql|execute", {{"db", db}, {"query", R"(CREATE TABLE run_history (id INTEGER PRIMARY KEY AUTOINCREMENT,
        ts INTEGER NOT NULL, name TEXT NOT NULL, method TEXT NOT NULL, url TEXT NOT NULL, status INTEGER NOT NULL,
        duration_ms INTEGER NOT NULL, body_snippet TEXT NOT NULL, protocol TEXT, source TEXT, source_detail TEXT,
        request_bytes INTEGER, response_bytes INTEGER, error TEXT, cloud_synced INTEGER NOT NULL DEFAULT 0,
        request_json TEXT, tests_json TEXT, script_logs_json TEXT, redacted INTEGER NOT NULL DEFAULT 0))"}}).reply.ok);
        return db;
    }

    Reply send(Json args) { return app("send_request", std::move(args)).reply; }

    // Sends in the background, and cancels once the send has registered.
    Reply send_and_cancel(Json args, const std::string& send_id) {
        args["sendId"] = send_id;
        auto pending = std::async(std::launch::async, [&] { return send(args); });
        bool fired = false;
        for (int i = 0; i < 250 && !fired; ++i) {
            fired = app("cancel_send", {{"sendId", send_id}}).reply.value == true;
            if (!fired) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(fired) << "the send never registered";
        return pending.get();
    }
};

TEST_F(SendCommandsTest, TheSmallestCallSendsAndAnswersTheWholeReply) {
    auto reply = send(get(server.url("/hello")));
    ASSERT_TRUE(reply.ok) << reply.error;
    const Json& r = reply.value;
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["body"], "hello");
    EXPECT_EQ(r["tests"], Json::array());
    EXPECT_FALSE(r["savable"]);
    EXPECT_TRUE(r.contains("timings")) << r.dump();
    EXPECT_FALSE(r.contains("redirects"));
    EXPECT_FALSE(r.contains("bodyBase64")) << "a UTF-8 body crosses as text only";
    ASSERT_TRUE(r.contains("sentRequest"));
    EXPECT_EQ(r["sentRequest"]["method"], "GET");
    EXPECT_EQ(r["sentRequest"]["body"], nullptr);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "headers", "body", "bodySize", "bodyLossy", "duration_ms",
                                              "sentRequest", "tests", "savable", "timings"}));
}

TEST_F(SendCommandsTest, RedirectsBodiesAndVariablesReachTheReply) {
    auto redirected = send(get(server.url("/redirect/2")));
    ASSERT_TRUE(redirected.ok) << redirected.error;
    EXPECT_EQ(redirected.value["body"], "redirected");
    EXPECT_EQ(redirected.value["redirects"].size(), 2u);

    Json post = get(server.url("/echo"));
    post["method"] = "Post";
    post["headers"] = {{"X-Greeting", "{{greeting}}"}};
    post["envVariables"] = {{"greeting", "hi"}};
    post["body"] = {{"contentType", "application/json"}, {"content", "{\"a\":1}"}, {"fromANewerPage", true}};
    auto echoed = send(post);
    ASSERT_TRUE(echoed.ok) << echoed.error;
    const std::string body = echoed.value["body"];
    EXPECT_NE(body.find("POST /echo"), std::string::npos) << body;
    EXPECT_NE(body.find("hi"), std::string::npos) << body;
    EXPECT_NE(body.find("{\"a\":1}"), std::string::npos) << body;
    EXPECT_EQ(echoed.value["sentRequest"]["body"], (Json{{"contentType", "application/json"}, {"content", "{\"a\":1}"}}));

    auto bytes = send(get(server.url("/bytes?hex=ff00fe")));
    ASSERT_TRUE(bytes.ok) << bytes.error;
    EXPECT_EQ(bytes.value["bodyBase64"], "/wD+");
}

TEST_F(SendCommandsTest, AProjectFileEditedBetweenTwoSendsIsSeenByTheSecond) {
    const fs::path workspace = testing::scratch_dir("send-project");
    const fs::path file = workspace / ".morvane" / "route-matchers" / "edge.yaml";
    fs::create_directories(file.parent_path());
    auto matcher = [&](const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; };
    auto routed = [](const char* path) {
        return fmt::format("name: edge\nkind: kong\nconfig: \"services:\\n- name: s\\n  url: http://x/api\\n"
                           "  routes:\\n  - paths: [{}]\\n\"\n", path);
    };
    Json args = get(server.url("/api"));
    args["workspaceDir"] = workspace.string();
    args["routeMatcher"] = "edge";
    args["routeGatewayUrl"] = server.origin();
    auto path_sent = [&] {
        auto reply = send(args);
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.value["sentRequest"]["url"].get<std::string>().substr(server.origin().size());
    };

    matcher(routed("/hello"));
    EXPECT_EQ(path_sent(), "/hello");
    matcher(routed("/items"));
    EXPECT_EQ(path_sent(), "/items");
    matcher("name: [edge\n");
    EXPECT_EQ(path_sent(), "/api") << "a matcher file that does not read is left out, as a missing matcher";
}

// The page takes the body's size and whether it holds a replacement character from the reply;
// the hand-over to the page takes the body, and the base64 of bytes that are not UTF-8, as checked.
TEST_F(SendCommandsTest, TheReplySaysHowLargeItsBodyIsAndWhetherItWasReplaced) {
    struct Case {
        std::string hex;
        std::size_t size;
        bool lossy;
        std::vector<Json> checked;
    };
    const Json body = Json::array({"body"});
    const Json base64 = Json::array({"bodyBase64"});
    for (const Case& c : {Case{"68c3a9", 3, false, {body}}, Case{"efbfbd61", 4, true, {body}},
                          Case{"ff00fe", 3, true, {body, base64}}, Case{"", 0, false, {body}}}) {
        auto reply = send(get(server.url("/bytes?hex=" + c.hex)));
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value["bodySize"], c.size) << c.hex;
        EXPECT_EQ(reply.value["bodyLossy"], c.lossy) << c.hex;
        EXPECT_EQ(reply.utf8_paths, c.checked) << c.hex;
    }
}

TEST_F(SendCommandsTest, BadArgumentsAndMethodsFailBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        Json args;
        std::string error;
    };
    Json no_url = get(server.url("/hello"));
    no_url.erase("url");
    Json two_bad = get(server.url("/hello"));
    two_bad["query"] = {{"n", 1}};
    two_bad["sendId"] = 7;
    Json bad_method = get(server.url("/hello"));
    bad_method["method"] = " propfind";
    const Case cases[] = {
        {"missing url", no_url, "invalid args `url` for command `send_request`: command send_request missing required key url"},
        {"first bad key wins", two_bad, "invalid args `query` for command `send_request`: "},
        {"method", bad_method, "unsupported method:  PROPFIND"},
    };
    for (const auto& c : cases) {
        auto reply = send(c.args);
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_TRUE(reply.error.starts_with(c.error)) << c.name << ": " << reply.error;
    }
    EXPECT_EQ(server.connections(), 0u);
}

// An auth error names the saved request the send came from, or "ad-hoc" for one never saved.
TEST_F(SendCommandsTest, AnAuthErrorNamesTheSavedRequestItCameFrom) {
    for (const auto& [name, named] : {std::pair<Json, std::string>{"Get order", "Get order"}, {nullptr, "ad-hoc"}}) {
        Json args = get(server.url("/hello"));
        args["authInline"] = {{"scheme", "bearer"}, {"valueRef", "absent-secret"}};
        args["projectId"] = "auth-error-names";
        if (!name.is_null()) args["requestName"] = name;
        auto reply = send(args);
        ASSERT_FALSE(reply.ok);
        EXPECT_TRUE(reply.error.starts_with(
            fmt::format("auth failed: request '{}': inline auth needs secret 'absent-secret'", named)))
            << reply.error;
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(SendCommandsTest, CancellingASlowSendEndsItWithCancelled) {
    auto reply = send_and_cancel(get(server.url("/slow?chunks=50&delay_ms=200")), "");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "cancelled");
    EXPECT_EQ(app("cancel_send", {{"sendId", ""}}).reply.value, false) << "the entry is gone";

    // The id is free again for the next send.
    Json again = get(server.url("/hello"));
    again["sendId"] = "";
    EXPECT_TRUE(send(again).ok);
    EXPECT_EQ(app("cancel_send", {{"sendId", "never-sent"}}).reply.value, false);
}

TEST_F(SendCommandsTest, KeptBodiesAreBoundedAndSavedAsSent) {
    constexpr std::size_t thirty_mib = 30u * 1024 * 1024;
    for (const char* id : {"a", "b", "c"}) {
        Json args = get(server.url("/large?bytes=" + std::to_string(thirty_mib)));
        args["sendId"] = id;
        auto reply = send(args);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_TRUE(reply.value["savable"]);
    }
    const fs::path folder = testing::scratch_dir("saved");
    auto oldest = app("save_response_body", {{"sendId", "a"}, {"path", (folder / "a.bin").string()}}).reply;
    EXPECT_FALSE(oldest.ok);
    EXPECT_EQ(oldest.error, "no response body is being held for this tab \u2014 it may have been too large to keep, or "
                            "the response predates this app session");

    const std::string missing = (folder / "no-such" / "c.bin").string();
    auto nowhere = app("save_response_body", {{"sendId", "c"}, {"path", missing}}).reply;
    EXPECT_EQ(nowhere.error, "cannot write " + missing + ": No such file or directory");
    // A link at the chosen name is not written through; an existing file is replaced whole, so
    // another name of it keeps the old bytes.
    std::ofstream(folder / "elsewhere.bin") << "kept";
    fs::create_symlink(folder / "elsewhere.bin", folder / "linked.bin");
    const std::string linked = (folder / "linked.bin").string();
    auto through = app("save_response_body", {{"sendId", "c"}, {"path", linked}}).reply;
    EXPECT_EQ(through.error, "cannot write " + linked + ": " + linked + " is a symbolic link; Morvane does not write through it");
    std::ofstream(folder / "c.bin") << "old";
    fs::create_hard_link(folder / "c.bin", folder / "c-old.bin");
    auto saved = app("save_response_body", {{"sendId", "c"}, {"path", (folder / "c.bin").string()}}).reply;
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.value, thirty_mib);
    EXPECT_EQ(fs::file_size(folder / "c.bin"), thirty_mib);
    EXPECT_EQ(fs::file_size(folder / "c-old.bin"), 3u);
    EXPECT_EQ(fs::file_size(folder / "elsewhere.bin"), 4u);
    std::ifstream in(folder / "c.bin", std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), 64);
    EXPECT_EQ(head, TestServer::large_body(64));
}

TEST_F(SendCommandsTest, TestsAreAnsweredOnePerTestInOrder) {
    Json args = get(server.url("/hello"));
    args["tests"] = Json::array({{{"source", "status"}, {"op", "eq"}, {"expected", "200"}},
                                 {{"source", "header"}, {"path", "content-type"}, {"op", "exists"}}});
    auto reply = send(args);
    ASSERT_TRUE(reply.ok) << reply.error;
    ASSERT_EQ(reply.value["tests"].size(), 2u);
    std::vector<std::string> keys;
    for (auto it = reply.value["tests"][0].begin(); it != reply.value["tests"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"label", "passed", "actual", "expected", "message"}));

    args["tests"] = Json::array({{{"source", "nowhere"}, {"op", "eq"}}});
    EXPECT_TRUE(send(args).error.starts_with("invalid args `tests` for command `send_request`: ")) << "bad tests";
}

TEST_F(SendCommandsTest, CookiesAreListedDeletedAndCleared) {
    ASSERT_TRUE(send(get(server.url("/set-cookie?c=a%3D1&c=b%3D2%3B%20Path%3D%2Fx"))).ok);
    auto listed = app("cookies_list").reply;
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 2u) << listed.value.dump();
    Json a;
    for (const auto& cookie : listed.value)
        if (cookie["name"] == "a") a = cookie;
    EXPECT_EQ(a["expires"], nullptr);
    const Json wrong_path = {{"domain", a["domain"]}, {"path", "/elsewhere"}, {"name", "a"}};
    EXPECT_EQ(app("cookie_delete", wrong_path).reply.value, false);
    EXPECT_EQ(app("cookie_delete", {{"domain", a["domain"]}, {"path", a["path"]}, {"name", "a"}}).reply.value, true);
    EXPECT_EQ(app("cookies_list").reply.value.size(), 1u);
    EXPECT_EQ(app("cookies_clear").reply.value, nullptr);
    EXPECT_EQ(app("cookies_list").reply.value, Json::array());
}

TEST_F(SendCommandsTest, SendOptionsReplaceTheGlobalLayerWhole) {
    const Json options = {{"timeoutMs", 5000}, {"insecure", false}, {"followRedirects", true}, {"maxRedirects", 3},
                          {"maxResponseBytes", 0}, {"cookies", true}};
    ASSERT_TRUE(app("set_send_options", options).reply.ok);
    auto global = app("effective_settings").reply.value;
    EXPECT_EQ(global["timeoutMs"], (Json{{"value", 5000}, {"source", "global"}}));
    EXPECT_EQ(global["httpVersion"]["value"], "auto");
    EXPECT_TRUE(global["strictVariables"]) << "absent means on";
    EXPECT_FALSE(global.contains("proxy"));

    Json incomplete = options;
    incomplete.erase("timeoutMs");
    incomplete["strictVariables"] = false;
    EXPECT_TRUE(app("set_send_options", incomplete).reply.error.starts_with("invalid args `timeoutMs`"));
    EXPECT_TRUE(app("effective_settings").reply.value["strictVariables"]) << "a refused call changes nothing";

    auto layered = app("effective_settings",
                       {{"settings", {{"timeoutMs", 10}}},
                        {"layers", {{"collection", {{"timeoutMs", 20}, {"maxRedirects", 1}}}, {"collectionName", "Shop"}}}})
                       .reply;
    ASSERT_TRUE(layered.ok) << layered.error;
    EXPECT_EQ(layered.value["timeoutMs"], (Json{{"value", 10}, {"source", "request"}}));
    EXPECT_EQ(layered.value["maxRedirects"], (Json{{"value", 1}, {"source", "collection"}, {"name", "Shop"}}));

    // Strict variables now refuse an unknown placeholder.
    auto strict = send(get(server.url("/hello?x={{missing}}")));
    EXPECT_FALSE(strict.ok);
    EXPECT_NE(strict.error.find("unresolved variable {{missing}}"), std::string::npos) << strict.error;
}

// An agent reads the settings with the proxy's user part marked, however the URL spells it; the
// user's own window reads the URL as set.
TEST_F(SendCommandsTest, AnAgentReadsTheProxyWithoutItsUserPart) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://bob:hunter2@proxy.test:3128/x", "http://•••@proxy.test:3128/x"},
        {"http://bob:p@ss@proxy.test:3128", "http://•••@proxy.test:3128"},
        {"socks5h://tok@proxy.test:1080", "socks5h://•••@proxy.test:1080"},
        {"http://proxy.test:3128", "http://proxy.test:3128"},
    };
    for (const auto& [url, shown] : cases) {
        SCOPED_TRACE(url);
        const Json settings = {{"proxy", {{"url", url}}}};
        auto agent = app("effective_settings", {{"settings", settings}, {"hideProxyUser", true}}).reply;
        ASSERT_TRUE(agent.ok) << agent.error;
        EXPECT_EQ(agent.value["proxy"]["value"]["url"], shown);
        EXPECT_EQ(app("effective_settings", {{"settings", settings}}).reply.value["proxy"]["value"]["url"], url);
    }
}

// An agent's send answers without any credential it carried, wherever the peer echoed it: its
// credential headers, the jar's cookies and the project's secrets the send read; the user's own
// send answers what the peer said.
TEST_F(SendCommandsTest, AnAgentsSendAnswersWithoutTheCredentialsItCarried) {
    const fs::path project = testing::scratch_dir("hidden-reply");
    testing::scratch_data_dir();
    const std::string project_id = "hidden-reply-" + project.filename().string();
    ASSERT_TRUE(app("secret_set", {{"projectId", project_id}, {"key", "tenant"}, {"value", "tenant-9Kq2Lz"}, {"keychain", false}}).reply.ok);
    ASSERT_TRUE(send(get(server.url("/set-cookie?c=sid%3Ds1d-77QxLm"))).ok);
    Json echo = get(server.url("/echo"));
    echo["headers"] = {{"Authorization", "Bearer t0k-en9f8e"}, {"X-Tenant", "{{tenant}}"}};
    echo["authInline"] = {{"scheme", "bearer"}, {"valueRef", ""}, {"secretRefs", {"tenant"}}};
    echo["workspaceDir"] = project.string();
    echo["projectId"] = project_id;
    const std::vector<std::string> carried = {"t0k-en9f8e", "s1d-77QxLm", "tenant-9Kq2Lz"};

    auto own = send(echo);
    ASSERT_TRUE(own.ok) << own.error;
    for (const std::string& value : carried)
        EXPECT_NE(own.value["body"].get<std::string>().find(value), std::string::npos) << value << " reaches the user";

    echo["hideSentCredentials"] = true;
    auto hidden = send(echo);
    ASSERT_TRUE(hidden.ok) << hidden.error;
    ASSERT_NE(hidden.value["body"].get<std::string>().find("GET /echo"), std::string::npos) << hidden.value.dump();
    const std::string text = hidden.value.dump();
    for (const std::string& value : carried) EXPECT_EQ(text.find(value), std::string::npos) << value << ": " << text;
    EXPECT_TRUE(hidden.utf8_paths.empty()) << "a body rewritten after its check is scanned again on its way to the page";

    // The history row it writes itself holds none of them either, in any column, and its id comes
    // with the reply; a database it cannot write costs the row, never the reply.
    const std::string db = history_db(project);
    // A password that only the request names, as a login's body does, is hidden from the reply,
    // with a row or without, and from the row.
    const std::string password = "pa55-w0rd-Qx7";
    echo["method"] = "post";
    echo["body"] = {{"contentType", "application/json"}, {"content", Json{{"password", password}}.dump()}};
    auto rowless = send(echo);
    ASSERT_TRUE(rowless.ok) << rowless.error;
    EXPECT_NE(rowless.value["body"].get<std::string>().find("password"), std::string::npos) << rowless.value.dump();
    EXPECT_EQ(rowless.value.dump().find(password), std::string::npos) << rowless.value.dump();
    const Json request = {{"method", "POST"}, {"url", echo["url"]}, {"headers", {{"Authorization", "Bearer t0k-en9f8e"}}},
                          {"body", echo["body"]}};
    echo["historyRow"] = {{"db", db}, {"name", "Echo"}, {"method", "POST"}, {"url", echo["url"]}, {"protocol", "http"},
                          {"source", "mcp"}, {"sourceDetail", R"({"client":"agent"})"}, {"requestJson", request.dump()},
                          {"keepBody", true}};
    auto recorded = send(echo);
    ASSERT_TRUE(recorded.ok) << recorded.error;
    ASSERT_TRUE(recorded.value["runId"].is_number_integer()) << recorded.value.dump();
    EXPECT_NE(recorded.value["body"].get<std::string>().find("password"), std::string::npos) << recorded.value.dump();
    EXPECT_EQ(recorded.value.dump().find(password), std::string::npos) << recorded.value.dump();
    auto rows = app("plugin:sql|select", {{"db", db}, {"query", "SELECT * FROM run_history WHERE id = $1"},
                                          {"values", {recorded.value["runId"]}}}).reply;
    ASSERT_TRUE(rows.ok && rows.value.size() == 1) << rows.error << rows.value.dump();
    const Json& row = rows.value[0];
    EXPECT_EQ(row["status"], 200);
    EXPECT_EQ(row["source"], "mcp");
    EXPECT_EQ(row["source_detail"], R"({"client":"agent"})");
    EXPECT_EQ(row["redacted"], 1);
    EXPECT_NE(row["body_snippet"].get<std::string>().find("POST /echo"), std::string::npos) << row.dump();
    EXPECT_NE(row["request_json"].get<std::string>().find("Authorization"), std::string::npos) << row.dump();
    for (const std::string& value : carried) EXPECT_EQ(row.dump().find(value), std::string::npos) << value << ": " << row.dump();
    EXPECT_EQ(row.dump().find(password), std::string::npos) << row.dump();
    // The row keeps the page's copy of the request, which need not name what the send resolved.
    Json partial = echo;
    partial["historyRow"]["requestJson"] = Json{{"method", "POST"}, {"url", echo["url"]}}.dump();
    auto unnamed = send(partial);
    ASSERT_TRUE(unnamed.ok) << unnamed.error;
    ASSERT_TRUE(unnamed.value["runId"].is_number_integer()) << unnamed.value.dump();
    EXPECT_EQ(unnamed.value.dump().find(password), std::string::npos) << unnamed.value.dump();
    auto partial_rows = app("plugin:sql|select", {{"db", db}, {"query", "SELECT * FROM run_history WHERE id = $1"},
                                                  {"values", {unnamed.value["runId"]}}}).reply;
    ASSERT_TRUE(partial_rows.ok && partial_rows.value.size() == 1) << partial_rows.error;
    EXPECT_EQ(partial_rows.value.dump().find(password), std::string::npos) << partial_rows.value.dump();

    echo["historyRow"]["db"] = "sqlite:" + (project / "never-opened.db").string();
    auto unkept = send(echo);
    ASSERT_TRUE(unkept.ok) << unkept.error;
    EXPECT_FALSE(unkept.value.contains("runId"));
    EXPECT_TRUE(unkept.value["historyError"].get<std::string>().find("is not loaded") != std::string::npos) << unkept.value.dump();
    EXPECT_EQ(unkept.value["status"], 200);
}

// Takes the calls the bridge forwards; the test answers them or leaves them to the send.
struct CallIds final : mcp::CallEmitter {
    std::mutex mutex;
    std::vector<std::string> ids;
    schema::Result<void> emit(const Json& payload) override {
        std::lock_guard lock(mutex);
        ids.push_back(payload["id"].get<std::string>());
        return {};
    }
    schema::Result<void> emit_expired(const std::string&) override { return {}; }
    // The id of the n-th call, once it is out.
    std::string id_of(std::size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex);
                if (ids.size() > n) return ids[n];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "no call was forwarded";
        return {};
    }
};

TEST_F(SendCommandsTest, AnAgentsSendAnswersItsCallItselfOnlyWhenTheResultNeedsNoShaping) {
    const fs::path project = testing::scratch_dir("agent-answer");
    const std::string db = history_db(project);
    mcp::Bridge& bridge = *app.app->state().find<mcp::Bridge>();
    // Where the MCP server waits for the answers; a case that stops early leaves none waiting.
    struct AgentSide {
        explicit AgentSide(mcp::Bridge& b) : bridge(b) {}
        mcp::Bridge& bridge;
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread{[this] { io.run(); }};
        ~AgentSide() {
            bridge.fail_all("the test ended");
            work.reset();
            thread.join();
        }
    } agent_side(bridge);
    CallIds emitter;
    const Json row = {{"db", db}, {"name", "Agent"}, {"method", "GET"}, {"url", "u"}, {"protocol", "http"},
                      {"source", "mcp"}, {"keepBody", true}};
    const Json tests = Json::array({{{"source", "status"}, {"op", "eq"}, {"expected", "200"}}});
    struct Case {
        const char* what;
        std::string path;
        std::uint64_t cap;
        bool with_row;
        bool with_tests;
        bool answered;
        bool row_kept = true;
    };
    const std::vector<Case> cases = {
        {"a body as long as the cap", "/hello", 5, true, false, true},
        {"a body past the cap, which the page cuts", "/hello", 4, true, false, false},
        {"a body within the cap in the page's units but not in bytes", "/bytes?hex=c3a9", 1, true, false, false},
        {"test results, which the page sums up", "/hello", 100, true, true, false},
        {"no row of its own, whose id the page has yet to learn", "/hello", 100, false, false, false},
        {"an echo of the credential it carried", "/echo", 4096, true, false, true},
        {"a row that could not be written, which the agent waits for all the same", "/hello", 100, true, false, true, false},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        const mcp::CallOrigin origin{"agent", std::nullopt, std::nullopt};
        auto waiting = testing::spawn(agent_side.io.get_executor(), bridge.call(emitter, origin, "tool", "send_request", {}));
        const std::string id = emitter.id_of(n);
        Json args = get(server.url(c.path));
        args["headers"] = {{"Authorization", "Bearer t0k-en9f8e"}};
        args["hideSentCredentials"] = true;
        args["agentReply"] = {{"id", id}, {"bodyCap", c.cap}};
        if (c.with_row) args["historyRow"] = row;
        if (!c.row_kept) args["historyRow"]["db"] = "sqlite:" + (project / "never-opened.db").string();
        if (c.with_tests) args["tests"] = tests;
        auto reply = send(args);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value.contains("agentAnswered"), c.answered) << reply.value.dump();
        if (!c.answered) {
            EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "answered twice";
            bridge.reply(id, Json(nullptr), std::nullopt);
            EXPECT_TRUE(waiting.get());
            continue;
        }
        auto answer = waiting.get();
        ASSERT_TRUE(answer) << answer.error().message;
        // What the page would answer: the reply's status, time, row and body, without the credential.
        EXPECT_EQ(*answer, (Json{{"status", 200}, {"durationMs", reply.value["duration_ms"]}, {"runId", reply.value["runId"]},
                                 {"body", reply.value["body"]}, {"bodyTruncated", false}}));
        EXPECT_EQ(answer->at("runId").is_number_integer(), c.row_kept) << answer->dump();
        EXPECT_EQ(answer->dump().find("t0k-en9f8e"), std::string::npos) << answer->dump();
    }
}

TEST(SendPeers, GraphqlAndMcpSendsGoThroughTheirHandlers) {
    engine::testing::NodePeer graphql{"graphql-server.mjs"};
    engine::testing::NodePeer mcp{"mcp-server.mjs"};
    ASSERT_TRUE(graphql.running() && mcp.running());
    testing::TestApp app;
    const Json common = {{"headers", Json::object()}, {"envVariables", {{"who", "ada"}}}};

    Json query = common;
    query["target"] = graphql.origin() + "/graphql";
    query["query"] = "query($n: String!) { greet(name: $n, times: 2) }";
    query["variables"] = R"({"n": "{{who}}"})";
    auto answered = app("send_graphql", query).reply;
    ASSERT_TRUE(answered.ok) << answered.error;
    EXPECT_EQ(Json::parse(answered.value["body"].get<std::string>())["data"]["greet"], "hello ada, hello ada");
    EXPECT_EQ(answered.value["sentRequest"]["method"], "POST");

    query["variables"] = "{not json";
    EXPECT_TRUE(app("send_graphql", query).reply.error.starts_with("GraphQL failed: invalid variables JSON: "));

    Json call = common;
    call["target"] = mcp.origin() + "/mcp";
    call["tool"] = "echo";
    call["arguments"] = R"({"text": "{{who}}", "times": 2})";
    call["sendId"] = "mcp-tab";
    auto called = app("send_mcp", call).reply;
    ASSERT_TRUE(called.ok) << called.error;
    EXPECT_EQ(Json::parse(called.value["body"].get<std::string>())["content"][0]["text"], "ada x2");
    EXPECT_TRUE(called.value["savable"]);

    call["arguments"] = Json::object();
    EXPECT_TRUE(app("send_mcp", call).reply.error.starts_with("invalid args `arguments` for command `send_mcp`"));
}

// What the request's own test script stores comes back as values of the reply; one the reply
// lacks is left unset and the console says why.
TEST_F(SendCommandsTest, ARequestAloneStoresWhatItsTestScriptStores) {
    // WHAT THE SCRIPT STORES | THE REPLY | STORED | CONSOLE LINES
    const struct {
        const char* what;
        Json extract;
        std::string path;
        Json stored;
        std::size_t logs;
    } cases[] = {
        {"a body field and a header", Json::array({{{"var", "token"}, {"from", "body"}, {"path", "token"}},
                                                   {{"var", "trace"}, {"from", "header"}, {"path", "X-Trace"}}}),
         R"(/reply?body={"token":"t-1"}&header=X-Trace:abc)", {{"token", "t-1"}, {"trace", "abc"}}, 0},
        {"a field the reply lacks", Json::array({{{"var", "token"}, {"from", "body"}, {"path", "token"}},
                                                 {{"var", "code"}, {"from", "status"}}}),
         R"(/reply?body={"other":1})", {{"code", "200"}}, 1},
        {"nothing", Json::array(), "/hello", nullptr, 0},
    };
    for (const auto& c : cases) {
        Json args = get(server.url(c.path));
        args["scripts"] = {{"extract", c.extract}};
        const auto reply = send(args);
        ASSERT_TRUE(reply.ok) << c.what << ": " << reply.error;
        EXPECT_EQ(reply.value.value("extracted", Json()), c.stored) << c.what;
        EXPECT_EQ(reply.value.value("scriptLogs", Json::array()).size(), c.logs) << c.what << ": " << reply.value.dump();
    }
}

}  // namespace
}  // namespace morvane::desktop
