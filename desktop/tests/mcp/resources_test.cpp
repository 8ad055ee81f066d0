/*
 * Runs `resources/list` and `resources/read` requests through a real McpServer and checks both the
 * call sent to the page and the JSON-RPC answer. A request starts on the io thread, reaches the
 * emitter as a payload, and the emitter posts a canned reply to the Bridge under the same id. The
 * answer then returns to the blocked test thread through a future. A test therefore sets the
 * emitter's `result` or `error` before it asks, and reads `calls` afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "mcp/bridge.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "support/spawn.hpp"

namespace morvane::desktop::mcp {
namespace {

namespace asio = boost::asio;

// The page's side of a forwarded resource call: one canned reply, given after the call is out.
struct AnsweringEmitter final : CallEmitter {
    asio::io_context& io;
    Bridge& bridge;
    // Written by the test thread between requests and read on the io thread when the posted reply
    // runs. `ask` blocks until the answer is there, so the two do not overlap.
    std::optional<Json> result;
    std::optional<std::string> error;
    std::mutex mutex;
    std::vector<Json> calls;

    AnsweringEmitter(asio::io_context& io, Bridge& bridge) : io(io), bridge(bridge) {}
    Result<void> emit(const Json& payload) override {
        {
            std::lock_guard lock(mutex);
            calls.push_back(payload);
        }
        // Posted rather than called here, so that on the single io thread `emit` has returned
        // before the reply arrives. The id is copied out because `payload` is only a reference and
        // may be gone by then.
        asio::post(io, [this, id = payload["id"].get<std::string>()] { bridge.reply(id, result, error); });
        return {};
    }
    Result<void> emit_expired(const std::string&) override { return {}; }
};

// Member order matters: the thread starts running `io` in its own initializer, so `io` and the
// work guard must exist first. The emitter keeps references to `io` and `bridge`, so both precede
// it.
struct ResourcesTest : ::testing::Test {
    asio::io_context io;
    // Without the guard `io.run()` would return as soon as it found nothing queued, and later
    // requests would never run.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    Bridge bridge;
    Published published;
    std::shared_ptr<AnsweringEmitter> emitter = std::make_shared<AnsweringEmitter>(io, bridge);
    McpServer server{std::make_shared<ServerShared>(ServerShared{emitter, bridge, published})};

    // The join comes before any member is destroyed, since handlers on the thread use them;
    // destroying a joinable std::thread would also end the process.
    ~ResourcesTest() override {
        work.reset();
        io.stop();
        thread.join();
    }

    Json ask(const std::string& method, Json params = Json::object()) {
        Json message = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", std::move(params)}};
        auto answer = testing::spawn(io.get_executor(), server.handle(std::move(message), std::string("s1"))).get();
        // A request that gets no answer shows up as a null value.
        return answer.value_or(Json());
    }
};

TEST_F(ResourcesTest, TheListKeepsEntriesWithATextUriAndNothingElse) {
    emitter->result = Json::parse(R"({"resources":[
        {"uri":"morvane://skill","name":"Morvane skill","mimeType":"text/markdown","description":"d","size":3},
        {"name":"no uri"},
        {"uri":7},
        {"uri":"morvane://collection/My%20requests.yaml"}]})");
    const Json answer = ask("resources/list", Json::parse(R"({"cursor":"ignored"})"));
    EXPECT_EQ(answer["result"].dump(),
              R"({"resources":[{"uri":"morvane://skill","name":"Morvane skill","mimeType":"text/markdown","description":"d"},)"
              R"({"uri":"morvane://collection/My%20requests.yaml","name":"morvane://collection/My%20requests.yaml"}]})");
    // The client's cursor is not passed on: the page sees empty arguments.
    ASSERT_EQ(emitter->calls.size(), 1u);
    EXPECT_EQ(emitter->calls[0]["kind"], "resource.list");
    EXPECT_EQ(emitter->calls[0]["name"], "");
    EXPECT_EQ(emitter->calls[0]["args"].dump(), "{}");
}

TEST_F(ResourcesTest, AListReplyWithoutAnArrayIsEmptyAndAPageErrorIsInternal) {
    for (const char* reply : {R"({"resources":{}})", R"([1])", "null"}) {
        emitter->result = Json::parse(reply);
        EXPECT_EQ(ask("resources/list")["result"].dump(), R"({"resources":[]})") << reply;
    }
    // `result` still holds the null of the last round, so this also shows that an error wins over
    // a result.
    emitter->error = "no project is open in Morvane";
    EXPECT_EQ(ask("resources/list")["error"].dump(), R"({"code":-32603,"message":"no project is open in Morvane"})");
}

TEST_F(ResourcesTest, AReadAnswersOneTextItemForTheAskedUri) {
    struct Case {
        const char* reply;
        const char* contents;
    };
    // A MIME type that is not a string is left out, text that is not a string is written as JSON
    // (42 becomes "42"), and a reply that is no object gives empty text. The URI is the asked one,
    // still percent-encoded.
    const Case cases[] = {
        {R"({"mimeType":"application/yaml","text":"a: 1\n"})", R"([{"uri":"morvane://spec/p%201","mimeType":"application/yaml","text":"a: 1\n"}])"},
        {R"({"mimeType":3})", R"([{"uri":"morvane://spec/p%201","text":""}])"},
        {R"({"text":42})", R"([{"uri":"morvane://spec/p%201","text":"42"}])"},
        {R"({"text":{"b":[1,2]}})", R"([{"uri":"morvane://spec/p%201","text":"{\"b\":[1,2]}"}])"},
        {R"("just text")", R"([{"uri":"morvane://spec/p%201","text":""}])"},
    };
    for (const auto& c : cases) {
        emitter->result = Json::parse(c.reply);
        EXPECT_EQ(ask("resources/read", Json{{"uri", "morvane://spec/p%201"}})["result"]["contents"].dump(), c.contents) << c.reply;
    }
    EXPECT_EQ(emitter->calls.back()["kind"], "resource.read");
    EXPECT_EQ(emitter->calls.back()["args"].dump(), R"({"uri":"morvane://spec/p%201"})");
}

TEST_F(ResourcesTest, AFailedReadNamesItsUriAndAReadWithoutOneIsRefused) {
    emitter->error = "unknown resource: morvane://nope";
    EXPECT_EQ(ask("resources/read", Json{{"uri", "morvane://nope"}})["error"].dump(),
              R"({"code":-32002,"message":"unknown resource: morvane://nope","data":{"uri":"morvane://nope"}})");
    // An unchanged count shows that the bad URI is refused before anything is sent to the page.
    const auto before = emitter->calls.size();
    EXPECT_EQ(ask("resources/read", Json{{"uri", 3}})["error"]["code"], -32602);
    EXPECT_EQ(emitter->calls.size(), before);
}

}  // namespace
}  // namespace morvane::desktop::mcp
