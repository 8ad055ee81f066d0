#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/sync/binding.hpp"
#include "commands/sync/client.hpp"
#include "commands/sync/documents.hpp"
#include "commands/sync/settings_backup.hpp"
#include "commands/sync/signin.hpp"
#include "commands/sync/siphash.hpp"
#include "commands/sync/uploads.hpp"
#include "support/child_peak.hpp"
#include "support/scratch.hpp"
#include "sync/files.hpp"

namespace morvane::desktop::commands::sync {
namespace {

namespace fs = std::filesystem;

using desktop::testing::write_file;
using desktop::testing::read_file;

constexpr const char* orders_yaml = "formatVersion: 2\nname: Orders\n";

TEST(SyncFingerprint, DigestOfTheLengthPrefixedCompactText) {
    // The one published value of the stored format: the JSON text "abc", quotes included.
    EXPECT_EQ(fingerprint(Json("abc")), "cc3afa7abd2c4ad2");
    // Neither the bare letters nor the text without its length prefix give it.
    EXPECT_NE(fmt::format("{:016x}", siphash13_zero_key("\"abc\"")), "cc3afa7abd2c4ad2");
    EXPECT_NE(fingerprint(Json::parse(R"(["abc"])")), "cc3afa7abd2c4ad2");
    const std::vector<std::pair<const char*, const char*>> differ = {
        {R"({"a":1,"b":2})", R"({"b":2,"a":1})"},
        {R"({"a":1})", R"({"a":1.0})"},
        {R"("a/b")", R"("a\/b")"},  // same text once parsed: must be equal, checked below
    };
    EXPECT_NE(fingerprint(Json::parse(differ[0].first)), fingerprint(Json::parse(differ[0].second)));
    EXPECT_NE(fingerprint(Json::parse(differ[1].first)), fingerprint(Json::parse(differ[1].second)));
    EXPECT_EQ(fingerprint(Json::parse(differ[2].first)), fingerprint(Json::parse(differ[2].second)));
    const std::vector<std::pair<const char*, const char*>> texts = {
        {R"({"b":[1,2.0,null,true],"a":"é/\u0001\n"})", "{\"b\":[1,2.0,null,true],\"a\":\"\xc3\xa9/\\u0001\\n\"}"},
        {R"(1e300)", "1e+300"},
    };
    for (const auto& [json, compact] : texts) EXPECT_EQ(compact_json(Json::parse(json)), compact) << json;
    // A text that is not UTF-8, as a value or a key, deep in the document or not, is not written.
    for (const Json& faulty : {Json("caf\xe9"), Json{{"a", {1, {{"b", "\xff"}}}}}, Json{{"k\xc3", 1}}})
        EXPECT_EQ(compact_json(faulty), "") << faulty.dump(-1, ' ', false, Json::error_handler_t::replace);
    for (const char* json : {"{}", "[]", "0", R"({"k":"v"})"})
        EXPECT_EQ(fingerprint(Json::parse(json)).size(), 16u) << json;
}

TEST(SyncFingerprint, CoreMatchesTheSipHashReferenceVectors) {
    // SipHash-2-4, key 00..0f, messages 00, 00 01, … from the reference implementation.
    std::array<std::uint8_t, 16> key{};
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
    const std::vector<std::uint64_t> expected = {0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL,
                                                 0x85676696d7fb7e2dULL};
    std::string message;
    for (std::size_t n = 0; n < expected.size(); ++n) {
        EXPECT_EQ(siphash(message, key, 2, 4), expected[n]) << n;
        message += static_cast<char>(n);
    }
    std::string fifteen;
    for (int i = 0; i < 15; ++i) fifteen += static_cast<char>(i);
    EXPECT_EQ(siphash(fifteen, key, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(SyncClient, ErrorTextsAndEncoding) {
    struct Case {
        long status;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {401, "whatever", "not signed in (the device token was rejected \u2014 reconnect)"},
        {403, "{\"a\":1}", "this token has no active organization in the cloud"},
        {404, "  missing \n", "404 Not Found: missing"},
        {502, "", "server returned 502 Bad Gateway"},
        {499, " \t", "server returned 499 <unknown status code>"},
        {500, "boom", "500 Internal Server Error: boom"},
    };
    for (const Case& c : cases) EXPECT_EQ(http_error({c.status, c.body, ""}), c.expected) << c.status;
    EXPECT_EQ(urlencode("a b/c~d"), "a%20b%2Fc~d");
    EXPECT_EQ(urlencode("\xc3\xa9-._"), "%C3%A9-._");
    EXPECT_EQ(sign_in_url("https://c.test", 43210, "00ff"),
              "https://c.test/device?redirect=http%3A%2F%2F127.0.0.1%3A43210%2Fcallback&state=00ff");
    auto state = random_state();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->size(), 32u);
    EXPECT_EQ(state->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SyncSignIn, CallbackRequestsGiveTheTokenOrTheRefusal) {
    const std::string mismatch = "sign-in could not be verified (state mismatch)";
    const std::string no_token = "the console didn't return a token";
    struct Case {
        std::string request;
        std::string expected;  // the token, or the error text
        bool ok;
    };
    const std::vector<Case> cases = {
        {"GET /callback?token=T&state=S HTTP/1.1\r\nHost: x\r\n\r\n", "T", true},
        {"GET /?token=T&state=S HTTP/1.1\r\n", "T", true},
        {"POST   /anything?state=S&token=a%2Bb  HTTP/1.1\n", "a%2Bb", true},
        {"GET /callback?token=1&token=2&state=S HTTP/1.1\r\n", "2", true},
        {"GET /callback?token=T&state=X HTTP/1.1\r\n", mismatch, false},
        {"GET /callback?token=T HTTP/1.1\r\n", mismatch, false},
        {"GET /callback?state=S HTTP/1.1\r\n", no_token, false},
        {"GET /callback?token=&state=S HTTP/1.1\r\n", no_token, false},
        {"GET /callback?token&state=S HTTP/1.1\r\n", no_token, false},
        {"", no_token, false},
    };
    for (const Case& c : cases) {
        auto token = callback_token(c.request, "S");
        EXPECT_EQ(token.ok(), c.ok) << c.request;
        EXPECT_EQ(token.ok() ? *token : token.error().message, c.expected) << c.request;
    }
    EXPECT_EQ(callback_page(true).size(), 216u);
    EXPECT_EQ(callback_page(false).size(), 200u);
}

int loopback_listener(unsigned& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

int connect_to(unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

TEST(SyncSignIn, ASilentLocalConnectionHoldsNeitherTheWaitNorItsCancel) {
    login_cancelled().store(false);
    unsigned port = 0;
    const int listener = loopback_listener(port);
    auto waited = std::async(std::launch::async, [&] { return wait_for_callback(listener, "S", std::chrono::seconds(60)); });
    const int silent = connect_to(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cancelled_at = std::chrono::steady_clock::now();
    sync_login_cancel();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(2));
    EXPECT_EQ(waited.get().error().message, "sign-in canceled");
    ::close(silent);

    // A cancel ends a wait with no connection at all, and a past deadline ends it by itself.
    login_cancelled().store(false);
    const int second = loopback_listener(port);
    auto idle = std::async(std::launch::async, [&] { return wait_for_callback(second, "S", std::chrono::seconds(60)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sync_login_cancel();
    EXPECT_EQ(idle.get().error().message, "sign-in canceled");
    login_cancelled().store(false);
    EXPECT_EQ(wait_for_callback(loopback_listener(port), "S", std::chrono::seconds(0)).error().message,
              "sign-in timed out \u2014 please try again");
}

// Connects and sends `request`; the descriptor stays open.
int caller(unsigned port, const std::string& request) {
    const int fd = connect_to(port);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

std::string answer_of(int fd) {
    std::string text;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0) break;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(SyncSignIn, StrayConnectionsBeforeTheCallbackDoNotEndTheSignIn) {
    struct Case {
        std::string callback;
        bool ok;
        std::string expected;  // the token or the error text
    };
    const Case cases[] = {
        {"GET /callback?token=T&state=S HTTP/1.1\r\nHost: x\r\n\r\n", true, "T"},
        // The right state without a token is the console's refusal, and ends the wait.
        {"GET /callback?state=S HTTP/1.1\r\n\r\n", false, "the console didn't return a token"},
    };
    for (const Case& c : cases) {
        login_cancelled().store(false);
        unsigned port = 0;
        const int listener = loopback_listener(port);
        auto waited = std::async(std::launch::async, [&] { return wait_for_callback(listener, "S", std::chrono::seconds(30)); });
        const int silent = connect_to(port);
        const int half = caller(port, "GET /callback?token=T&st");
        const int bare = caller(port, "GET /callback HTTP/1.1\r\n\r\n");
        const int other = caller(port, "GET /favicon.ico? HTTP/1.1\r\n\r\n");
        for (int fd : {bare, other}) {
            EXPECT_NE(answer_of(fd).find("Sign-in failed"), std::string::npos);
            ::close(fd);
        }
        const int real = caller(port, c.callback);
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto token = waited.get();
        EXPECT_EQ(token.ok(), c.ok) << c.callback;
        EXPECT_EQ(token.ok() ? *token : token.error().message, c.expected) << c.callback;
        EXPECT_NE(answer_of(real).find(c.ok ? "Signed in to Morvane" : "Sign-in failed"), std::string::npos);
        for (int fd : {silent, half, real}) ::close(fd);
    }
}

struct SyncFolder : ::testing::Test {
    fs::path dir = desktop::testing::scratch_dir("sync-files");
    std::string ws = dir.string();
};

TEST_F(SyncFolder, LocalDocumentsListKindsAndSkipWhatDoesNotRead) {
    write_file(dir / "orders.yaml", orders_yaml);
    write_file(dir / "orders.yml", "formatVersion: 2\nname: Orders again\n");
    write_file(dir / "build.yaml", "steps: [compile]\n");  // not a collection
    write_file(dir / "UPPER.YAML", orders_yaml);
    write_file(dir / "nested" / "inner.yaml", orders_yaml);
    write_file(dir / ".morvane" / "sync.yaml", "remoteWorkspaceId: w\n");
    write_file(dir / ".morvane" / "chains" / "flow.yaml", "- step\n- other\n");
    write_file(dir / ".morvane" / "chains" / "broken.yaml", "a: [\n");
    write_file(dir / ".morvane" / "auth" / ".team.yml", "kind: bearer\n");
    auto docs = local_documents(ws);
    ASSERT_TRUE(docs.ok()) << docs.error().message;
    std::multiset<std::string> keys;
    for (const LocalDoc& d : *docs) keys.insert(doc_key(d.kind, d.name));
    EXPECT_EQ(keys, (std::multiset<std::string>{"collection/orders", "collection/orders", "chain/flow",
                                                "auth-provider/.team"}));
    auto on_disk = on_disk_keys(ws);
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(*on_disk, (std::set<std::string>{"collection/orders", "collection/build", "chain/flow", "chain/broken",
                                               "auth-provider/.team"}));
    EXPECT_EQ(local_fingerprint(ws, "chain", "broken"), "unparseable");
    EXPECT_EQ(local_fingerprint(ws, "chain", "missing"), std::nullopt);
    EXPECT_EQ(local_fingerprint(ws, "nope", "flow"), std::nullopt);
    // A collection's value does not depend on its layout.
    const auto before = local_fingerprint(ws, "collection", "orders");
    write_file(dir / "orders.yaml", "# comment\nname:   Orders\nformatVersion: 2\n");
    EXPECT_EQ(local_fingerprint(ws, "collection", "orders"), before);
}

TEST_F(SyncFolder, WritingAndRemovingRefuseWhatCouldLandElsewhere) {
    const Json chain = Json::parse(R"({"name":"flow","nodes":[]})");
    EXPECT_EQ(write_document_file(ws, "chain", "flow", chain).value(), true);
    EXPECT_TRUE(fs::exists(dir / ".morvane" / "chains" / "flow.yaml"));
    EXPECT_EQ(write_document_file(ws, "theme", "flow", chain).value(), false);
    for (const char* name : {"../escape", "a/b", "..", " a", "", "a\\b"})
        EXPECT_FALSE(write_document_file(ws, "chain", name, chain).ok()) << name;
    EXPECT_FALSE(fs::exists(dir / ".morvane" / "escape.yaml"));

    const Json collection = Json::parse(R"({"formatVersion":2,"name":"Build"})");
    write_file(dir / "build.yaml", "steps: [compile]\n");
    auto refused = write_document_file(ws, "collection", "build", collection);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("is not a collection"), std::string::npos);
    EXPECT_EQ(read_file(dir / "build.yaml"), "steps: [compile]\n");
    EXPECT_TRUE(write_document_file(ws, "collection", "orders", collection).value());
    auto newer = write_document_file(ws, "collection", "orders", Json::parse(R"({"formatVersion":3,"name":"N"})"));
    ASSERT_FALSE(newer.ok());
    EXPECT_NE(newer.error().message.find("refusing to save"), std::string::npos);
    auto unknown = write_document_file(ws, "collection", "other", Json::parse(R"({"name":"N"})"));
    EXPECT_NE(unknown.error().message.find("invalid remote collection: "), std::string::npos);

    write_file(dir / "orders.yml", orders_yaml);
    EXPECT_EQ(remove_document_file(ws, "collection", "orders").value(), true);
    EXPECT_FALSE(fs::exists(dir / "orders.yaml"));
    EXPECT_FALSE(fs::exists(dir / "orders.yml"));
    EXPECT_EQ(remove_document_file(ws, "collection", "orders").value(), false);
    EXPECT_FALSE(remove_document_file(ws, "collection", "../build").ok());
    EXPECT_TRUE(fs::exists(dir / "build.yaml"));
}

// The user's save landing in the last moment before the pull's copy replaces the file, as an
// editor saves: in place, or by a rename of its own.
TEST_F(SyncFolder, APullsReplacementNeverTakesOutAnEditSavedJustBeforeIt) {
    const fs::path file = dir / "orders.yaml";
    const std::string edit = "formatVersion: 2\nname: Edited\n";
    const Json remote = Json::parse(R"({"formatVersion":2,"name":"Remote"})");
    struct Case {
        const char* name;
        bool file_before;
        std::function<void()> save;
        Replaced answer;
        std::optional<std::string> left;  // the file's text afterwards, none when there is none
    };
    const auto remote_text = [&] { return read_file(file).find("Remote") != std::string::npos ? "remote" : read_file(file); };
    const std::vector<Case> cases = {
        {"no edit", true, {}, Replaced::written, "remote"},
        {"no file, no edit", false, {}, Replaced::written, "remote"},
        {"saved in place", true, [&] { write_file(file, edit); }, Replaced::changed, edit},
        {"saved by a rename", true,
         [&] {
             write_file(dir / "editor-save", edit);
             fs::rename(dir / "editor-save", file);
         },
         Replaced::changed, edit},
        {"created meanwhile", false, [&] { write_file(file, edit); }, Replaced::changed, edit},
        {"removed meanwhile", true, [&] { fs::remove(file); }, Replaced::changed, std::nullopt},
    };
    for (const Case& c : cases) {
        fs::remove(file);
        if (c.file_before) write_file(file, orders_yaml);
        const auto expected = local_fingerprint(ws, "collection", "orders");
        auto replaced = replace_document_file(ws, "collection", "orders", remote, expected, c.save);
        ASSERT_TRUE(replaced.ok()) << c.name << ": " << replaced.error().message;
        EXPECT_EQ(*replaced, c.answer) << c.name;
        if (c.left) EXPECT_EQ(remote_text(), *c.left) << c.name;
        else EXPECT_FALSE(fs::exists(file)) << c.name;
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path().filename().string());
        EXPECT_EQ(entries, std::vector<std::string>(c.left ? 1 : 0, "orders.yaml")) << c.name;
    }
}

// Killed with its copy written beside the document and not yet put in place, a pull leaves that
// copy; the next sync's sweep takes it, and the document is as it was.
TEST_F(SyncFolder, APullKilledBeforeItsReplacementLeavesOnlyWhatTheNextSyncRemoves) {
    write_file(dir / "orders.yaml", orders_yaml);
    const auto child = engine::testing::run_in_child(ws, [](const std::string& folder) {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        const Json remote = Json::parse(R"({"formatVersion":2,"name":"Remote"})");
        const auto expected = local_fingerprint(folder, "collection", "orders");
        (void)replace_document_file(folder, "collection", "orders", remote, expected, [] { ::raise(SIGKILL); });
        return 1;
    });
    EXPECT_FALSE(child.exited) << "the child was not killed";
    const auto entries = [&] {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
        return out;
    };
    const std::set<std::string> left = entries();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left.begin()->starts_with("orders.yaml") && std::next(left.begin())->starts_with("orders.yaml.tmp-"));
    remove_sync_leftovers(ws);
    EXPECT_EQ(entries(), std::set<std::string>{"orders.yaml"});
    EXPECT_EQ(read_file(dir / "orders.yaml"), orders_yaml);
}

TEST_F(SyncFolder, BindingReadsTheEarlierFormAndWritesSortedRecords) {
    EXPECT_EQ(read_binding(ws).value(), std::nullopt);
    write_file(dir / ".morvane" / "sync.yaml",
          "remoteWorkspaceId: w1\nextra: 1\ncollections:\n  Orders: {version: 3, hash: old}\n  Solo: {version: 1}\n"
          "documents:\n  collection/Orders: {version: 5, hash: new}\n");
    auto binding = read_binding(ws);
    ASSERT_TRUE(binding.ok()) << binding.error().message;
    ASSERT_TRUE(binding->has_value());
    EXPECT_EQ((*binding)->documents.at("collection/Orders"), (SyncedState{5, "new"}));
    EXPECT_EQ((*binding)->documents.at("collection/Solo"), (SyncedState{1, ""}));
    (*binding)->documents["a/z"] = {2, "h"};
    ASSERT_TRUE(write_binding(ws, **binding).ok());
    const std::string text = read_file(dir / ".morvane" / "sync.yaml");
    EXPECT_EQ(text.find("collections"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_LT(text.find("a/z"), text.find("collection/Orders"));
    EXPECT_LT(text.find("remoteWorkspaceName"), text.find("baseUrl"));

    write_file(dir / ".morvane" / "sync.yaml", "remoteWorkspaceName: n\n");
    auto missing = read_binding(ws);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("remoteWorkspaceId"), std::string::npos);
    EXPECT_EQ(missing.error().message.rfind("invalid ", 0), 0u);
    write_file(dir / ".morvane" / "sync.yaml", "remoteWorkspaceId: w\ndocuments:\n  k: {hash: h}\n");
    EXPECT_FALSE(read_binding(ws).ok());
}

TEST(SyncSettingsBackup, CredentialHeadersStayHome) {
    const Json doc = Json::parse(
        R"({"theme":"dark","defaultHeaders":{"Authorization":"Bearer t","X-Trace":"1","x-api-key":"k","Cookie":"c",)"
        R"("Proxy-Authorization":"p","X-Apikey":"k2"},"settings":{"defaultHeaders":{"authorization":"a","Accept":"*/*"}}})");
    EXPECT_EQ(without_secrets(doc).dump(),
              R"({"theme":"dark","defaultHeaders":{"X-Trace":"1"},"settings":{"defaultHeaders":{"Accept":"*/*"}}})");
    EXPECT_EQ(without_secrets(Json::parse("[1]")).dump(), "[1]");
}

TEST(SyncUploads, RecordsAreWrittenWithEveryKeyInTableOrder) {
    auto minimal = written_history(Json::parse(
        R"([{"occurredAt":"t","source":"direct","durationMs":3,"method":"GET","requestName":"r","body":"secret"}])"));
    ASSERT_TRUE(minimal.ok()) << minimal.error().message;
    EXPECT_EQ(minimal->dump(),
              R"([{"requestName":"r","method":"GET","protocol":"","host":"","url":"","status":null,"durationMs":3,)"
              R"("source":"direct","sourceDetail":null,"error":null,"requestBytes":null,"responseBytes":null,"occurredAt":"t"}])");
    auto detail = written_history(Json::parse(
        R"([{"requestName":"r","method":"GET","durationMs":0,"source":"s","occurredAt":"t","status":65535,)"
        R"("sourceDetail":{"z":1,"a":[{"y":2,"b":3}]}}])"));
    ASSERT_TRUE(detail.ok());
    EXPECT_EQ((*detail)[0]["sourceDetail"].dump(), R"({"z":1,"a":[{"y":2,"b":3}]})");
    const std::string base = R"("requestName":"r","method":"GET","source":"s","occurredAt":"t")";
    for (const char* bad : {R"("durationMs":1,"status":70000)", R"("durationMs":-1)", R"("durationMs":1.5)",
                                   R"("durationMs":1,"requestBytes":4294967296)", R"("durationMs":1,"protocol":null)"})
        EXPECT_FALSE(written_history(Json::parse("[{" + base + "," + std::string(bad) + "}]")).ok()) << bad;
    EXPECT_NE(written_history(Json::parse(R"([{"method":"GET"}])")).error().message.find("missing field `requestName`"),
              std::string::npos);

    auto runs = written_chain_runs(Json::parse(
        R"([{"chainName":"c","success":true,"durationMs":2,"occurredAt":"t"},)"
        R"({"chainName":"d","success":false,"durationMs":2,"occurredAt":"t","nodes":[{"id":"n","kind":"request","durationMs":1}]}])"));
    ASSERT_TRUE(runs.ok()) << runs.error().message;
    EXPECT_EQ(runs->dump(),
              R"([{"chainName":"c","success":true,"durationMs":2,"error":null,"nodes":[],"occurredAt":"t"},)"
              R"({"chainName":"d","success":false,"durationMs":2,"error":null,"nodes":[{"id":"n","kind":"request",)"
              R"("durationMs":1,"retried":false,"skipped":false,"error":null}],"occurredAt":"t"}])");
    auto drift = written_findings(Json::parse(
        R"([{"providerName":"p","method":"GET","path":"/x","status":-1,"kind":"missing","occurredAt":"t"}])"));
    ASSERT_TRUE(drift.ok());
    EXPECT_EQ(drift->dump(), R"([{"providerName":"p","method":"GET","path":"/x","status":-1,"kind":"missing",)"
                             R"("fieldPath":null,"expected":null,"actual":null,"occurredAt":"t"}])");
}

}  // namespace
}  // namespace morvane::desktop::commands::sync
