#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <curl/curl.h>

#include "ai/anthropic.hpp"
#include "support/peers.hpp"

namespace morvane::desktop::ai::anthropic {
namespace {

namespace asio = boost::asio;

// What a callback was handed, in order: texts, then the end as "#N".
struct Recorder {
    std::vector<std::string> events;
    StreamCallback callback() {
        return [this](const StreamEvent& event) {
            if (const auto* text = std::get_if<std::string>(&event)) events.push_back(*text);
            else events.push_back("#" + std::to_string(std::get<std::uint64_t>(event)));
        };
    }
};

// What a plain GET of `url` answers.
std::string fetched(const std::string& url) {
    std::string text;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &text);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return text;
}

// Runs one call until it ends, on one loop that lives as long as the process, as the runtime's
// do: the client keeps its transfer machinery per executor.
template <class T>
T run_to_end(asio::awaitable<T> work) {
    static asio::io_context& io = *new asio::io_context;
    io.restart();
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); }, asio::detached);
    io.run();
    return std::move(*out);
}

std::string outcome_text(const FrameOutcome& outcome) {
    if (const auto* count = std::get_if<std::uint64_t>(&outcome)) return "#" + std::to_string(*count);
    if (const auto* error = std::get_if<schema::Error>(&outcome)) return error->message;
    return "";
}

TEST(AnthropicFrame, ReadsDataLinesAndEventsByType) {
    struct Case {
        const char* frame;
        std::vector<std::string> texts;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"hi\"}}", {"hi"}, ""},
        {"data:{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"tight\"}}", {"tight"}, ""},
        {"data: {\"type\":\"content_block_delta\",\r\ndata: \"delta\":{\"text\":\"crlf\"}}\r", {"crlf"}, ""},
        {": comment\nid: 3\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"partial_json\":\"{\"}}", {}, ""},
        {"data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":42}}", {}, "#42"},
        {"data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":-1}}", {}, ""},
        {"data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":2.5}}", {}, ""},
        {"data: {\"type\":\"message_delta\"}", {}, ""},
        {"data: {\"type\":\"error\",\"error\":{\"message\":\"Overloaded\"}}", {}, "AI stream error: Overloaded"},
        {"data: {\"type\":\"error\",\"error\":{\"message\":7}}", {}, "AI stream error: unknown"},
        {"data: {\"type\":\"error\"}", {}, "AI stream error: unknown"},
        {"data: not json", {}, ""},
        {"data: [1]", {}, ""},
        {"data: {\"type\":5}", {}, ""},
        {"data: {\"type\":\"ping\"}", {}, ""},
        {"event: ping", {}, ""},
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        Recorder seen;
        EXPECT_EQ(outcome_text(handle_frame(c.frame, seen.callback())), c.outcome) << c.frame;
        EXPECT_EQ(seen.events, c.texts) << c.frame;
    }
}

TEST(AnthropicApiError, TakesTheMessageOrTheFirst300Characters) {
    const std::string long_text(1000, 'z');
    std::string accented;
    for (int i = 0; i < 400; ++i) accented += "\u00e9";
    std::string accented_300;
    for (int i = 0; i < 300; ++i) accented_300 += "\u00e9";
    struct Case {
        long status;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
         "AI request failed (401 Unauthorized): invalid x-api-key"},
        {500, long_text, "AI request failed (500 Internal Server Error): " + long_text.substr(0, 300)},
        {529, accented, "AI request failed (529 <unknown status code>): " + accented_300},
        {400, R"({"error":{"message":3}})", R"(AI request failed (400 Bad Request): {"error":{"message":3}})"},
        {429, "", "AI request failed (429 Too Many Requests): "},
        {404, "short", "AI request failed (404 Not Found): short"},
    };
    for (const Case& c : cases) EXPECT_EQ(api_error(c.status, c.body), c.expected) << c.status;
    // A service that echoes what it was sent gives back neither the key nor a bearer credential.
    EXPECT_EQ(api_error(401, R"({"error":{"message":"key sk-ant-4711 refused; Authorization: Bearer sk-ant-4711"}})",
                        "sk-ant-4711"),
              "AI request failed (401 Unauthorized): key ••• refused; Authorization: Bearer •••");
}

TEST(AnthropicBodies, KeysGoOutInTheirOrder) {
    EXPECT_EQ(stream_body("m1", "sys", "q \"1\""),
              R"({"model":"m1","max_tokens":8192,"stream":true,"system":"sys",)"
              R"("messages":[{"role":"user","content":"q \"1\""}]})");
    Json schema = Json::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    EXPECT_EQ(tool_body("m2", "sys", "u", "fill_body", "desc", schema),
              R"({"model":"m2","max_tokens":4096,"system":"sys","messages":[{"role":"user","content":"u"}],)"
              R"("tools":[{"name":"fill_body","description":"desc","strict":true,)"
              R"("input_schema":{"type":"object","additionalProperties":false}}],)"
              R"("tool_choice":{"type":"tool","name":"fill_body"}})");
}

// The client against the stand-in of the Messages API.
struct AnthropicClient : ::testing::Test {
    engine::testing::NodePeer peer{"anthropic-standin.mjs"};
    Transfers transfers;
    Endpoint endpoint{peer.origin(), {.connect = std::chrono::seconds(5),
                                      .stall = std::chrono::seconds(1),
                                      .event_stall = std::chrono::seconds(1)}};

    template <class T>
    T run(asio::awaitable<T> work) { return run_to_end(std::move(work)); }

    // The error text, or "" on success; the events land in `seen`.
    std::string stream(const std::string& model, Recorder& seen, const std::string& key = "sk-standin") {
        auto result = run(stream_chat(transfers, endpoint, key, model, "sys", "question", seen.callback()));
        return result ? "" : result.error().message;
    }

    std::string draft(const std::string& model, const std::string& key = "sk-standin") {
        auto result = run(draft_tool(transfers, endpoint, key, model, "sys", "user", "fill_body", "desc", Json::object()));
        return result ? result->dump() : result.error().message;
    }
};

TEST_F(AnthropicClient, StreamsDeltasAcrossChunksThenTheLastCount) {
    ASSERT_TRUE(peer.running());
    Recorder seen;
    EXPECT_EQ(stream("chunks", seen), "");
    const std::vector<std::string> expected = {"Hel", "lo, ", "Gr\u00fc\u00dfe \U0001F680 ", "CRLF ", "two ", "#12"};
    EXPECT_EQ(seen.events, expected);
}

TEST_F(AnthropicClient, StreamEndingsAndFailures) {
    ASSERT_TRUE(peer.running());
    struct Case {
        std::string model;
        std::vector<std::string> events;
        std::string error;  // a prefix
    };
    const std::vector<Case> cases = {
        {"nousage", {"a", "b", "#0"}, ""},
        {"error-event", {"partial "}, "AI stream error: Overloaded"},
        {"silent", {"then nothing"}, "AI stream failed: "},
        // Pings keep bytes coming; the content-event limit ends the stream with an error the panel shows.
        {"pings", {"then pings"}, "AI stream failed: the stream sent no content for 1 second"},
        // Deltas that add no text are no content either.
        {"empty-deltas", {"then empty"}, "AI stream failed: the stream sent no content for 1 second"},
        {"no-stop", {"cut ", "short"}, "AI stream failed: the answer stopped before it was complete"},
        {"json-200", {}, "the service did not answer with an event stream"},
        {"endless", {}, "AI stream failed: the reply is larger than 16777216 bytes"},
        {"unframed", {}, "AI stream failed: the reply is larger than 16777216 bytes"},
        {"huge-head", {}, "AI request failed: the response's headers are larger than 307200 bytes"},
        {"status-401", {}, "AI request failed (401 Unauthorized): invalid x-api-key"},
        {"status-500-text", {}, "AI request failed (500 Internal Server Error): \u00e9\u00e9"},
    };
    for (const Case& c : cases) {
        Recorder seen;
        const std::string error = stream(c.model, seen);
        EXPECT_TRUE(error.starts_with(c.error) && (error.empty() == c.error.empty())) << c.model << ": " << error;
        if (c.model == "empty-deltas") {
            EXPECT_GT(std::erase(seen.events, std::string()), 1u);
        }
        if (c.model == "endless") {
            EXPECT_FALSE(seen.events.empty());
            EXPECT_NE(seen.events.back().front(), '#');
        } else {
            EXPECT_EQ(seen.events, c.events) << c.model;
        }
    }
}

TEST_F(AnthropicClient, TheKeyIsSentAsAHeaderAndNeverInAnError) {
    ASSERT_TRUE(peer.running());
    Recorder seen;
    const std::string wrong = "sk-wrong-key-4711";
    const std::string error = stream("nousage", seen, wrong);
    EXPECT_EQ(error, "AI request failed (401 Unauthorized): invalid x-api-key");
    EXPECT_EQ(error.find(wrong), std::string::npos);
    EXPECT_TRUE(seen.events.empty());
    EXPECT_EQ(stream("nousage", seen, "sk-standin\r\nX-Injected: 1"),
              "AI request failed: the stored API key is not a valid header value");

    ASSERT_EQ(stream("nousage", seen), "");
    const Json last = Json::parse(fetched(peer.origin() + "/__last"));
    EXPECT_EQ(last["method"], "POST");
    EXPECT_EQ(last["headers"]["x-api-key"], "sk-standin");
    EXPECT_EQ(last["headers"]["anthropic-version"], "2023-06-01");
    EXPECT_EQ(last["headers"]["content-type"], "application/json");
    EXPECT_FALSE(last["headers"].contains("accept"));
    EXPECT_EQ(last["body"], stream_body("nousage", "sys", "question"));
}

TEST_F(AnthropicClient, ToolCallReplies) {
    ASSERT_TRUE(peer.running());
    struct Case {
        std::string model;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"tool", R"({"contentType":"application/json","content":"{\"email\":\"ada@example.test\"}"})"},
        {"tool-refusal", "The AI declined this request"},
        {"tool-none", "AI response contained no drafted request"},
        {"status-401", "AI request failed (401 Unauthorized): invalid x-api-key"},
    };
    for (const Case& c : cases) EXPECT_EQ(draft(c.model), c.expected) << c.model;
    EXPECT_TRUE(draft("tool-notjson").starts_with("AI response was not JSON: ")) << draft("tool-notjson");
}

TEST(AnthropicUnreachable, ASendFailureNamesTheClientError) {
    const std::uint16_t port = engine::testing::free_loopback_port();
    const Endpoint endpoint{"http://127.0.0.1:" + std::to_string(port), {.connect = std::chrono::seconds(5)}};
    Recorder seen;
    Transfers transfers;
    auto result = run_to_end(stream_chat(transfers, endpoint, "sk", "m", "s", "u", seen.callback()));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("AI request failed: ")) << result.error().message;
    EXPECT_TRUE(seen.events.empty());
}

}  // namespace
}  // namespace morvane::desktop::ai::anthropic

namespace morvane::desktop::ai::anthropic {
namespace {

// The stand-in speaks the protocol as the service does: the official client library reads its
// streams, tool replies and errors.
TEST(AnthropicStandin, TheOfficialClientLibraryReadsIt) {
    const std::string script = std::string(std::getenv("MORVANE_SOURCE_DIR")) + "/tests/peers/anthropic-standin.test.mjs";
    EXPECT_TRUE(engine::testing::run_command("node --test --test-reporter=dot '" + script + "' > /dev/null"));
}

}  // namespace
}  // namespace morvane::desktop::ai::anthropic
