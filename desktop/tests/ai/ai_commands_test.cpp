/*
 * Checks the AI commands at two levels. The first tests call the prompt, mapping and schema
 * functions directly and compare their text or dumped JSON, so key order counts as well as
 * content. The later ones run the commands as a separate program against a local peer that plays
 * the AI service, and judge the JSON lines it prints. Those calls share nothing but a data folder,
 * so a key stored by one call is what the next one finds, and each test has to set the key before
 * it asks for anything that needs one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands/ai.hpp"
#include "support/ipc_session.hpp"
#include "support/peers.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop::commands::ai {
namespace {

namespace fs = std::filesystem;

// A context that is absent, empty or made up of spaces, tabs and line breaks leaves the question
// bare. The blanks only decide whether to wrap: the last case keeps its two leading and two
// trailing spaces inside the tags.
TEST(AiUserText, ContextIsWrappedOnlyWhenItHoldsMoreThanBlanks) {
    struct Case {
        std::optional<std::string> context;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "Q?"},
        {"", "Q?"},
        {" \n\t\n ", "Q?"},
        {"  paths: {}  ", "<openapi>\n  paths: {}  \n</openapi>\n\nQ?"},
    };
    for (const Case& c : cases) EXPECT_EQ(question_text(c.context, "Q?"), c.expected);
    // The instruction is appended untouched, so " make Ada " leaves two spaces after the colon,
    // and an empty one still gives the lead-in with its trailing space.
    EXPECT_EQ(draft_text(std::nullopt, " make Ada "), "Draft a request:  make Ada ");
    EXPECT_EQ(draft_text("x", ""), "<openapi>\nx\n</openapi>\n\nDraft a request: ");
    EXPECT_EQ(fill_text("POST", "{{baseUrl}}/users", std::nullopt, std::nullopt), "Endpoint: POST {{baseUrl}}/users");
    // A current body of blanks counts as no body: the paragraph asking to improve or replace it is
    // left out, just as for nullopt above.
    EXPECT_EQ(fill_text("POST", "/u", std::nullopt, " \n "), "Endpoint: POST /u");
    EXPECT_EQ(fill_text("PUT", "/u", "ctx", "{\"a\":1}"),
              "<openapi>\nctx\n</openapi>\n\nEndpoint: PUT /u\n\nThe user's current draft body (improve or replace):\n{\"a\":1}");
}

TEST(AiFoldPairs, LaterNamesWinAndMalformedPairsAreSkipped) {
    struct Case {
        const char* pairs;
        const char* expected;
    };
    // A pair counts only if it is an object whose name and value are both strings. An empty value
    // is still a value, so "ok" stays while "n" with the number 5 and "m" without a value go.
    // Input that is not an array, such as a lone pair object or null, folds to nothing.
    const std::vector<Case> cases = {
        {R"([{"name":"b","value":"1"},{"name":"a","value":"2"},{"name":"b","value":"3"}])", R"({"a":"2","b":"3"})"},
        {R"([{"name":"n","value":5},{"name":"m"},"x",null,{"value":"v"},{"name":"ok","value":""}])", R"({"ok":""})"},
        {R"({"name":"a","value":"b"})", "{}"},
        {"null", "{}"},
        {R"([{"name":"Z","value":"1"},{"name":"a","value":"2"},{"name":"_","value":"3"}])",
         R"({"Z":"1","_":"3","a":"2"})"},
    };
    // Json keeps keys in the order they are inserted, so the dump also shows the order fold_pairs
    // yields: by byte value, not as given. Z (0x5A) comes before _ (0x5F), which comes before a
    // (0x61).
    for (const Case& c : cases) {
        Json folded = Json::object();
        for (const auto& [name, value] : fold_pairs(Json::parse(c.pairs))) folded[name] = value;
        EXPECT_EQ(folded.dump(), c.expected) << c.pairs;
    }
}

TEST(AiMapping, ToolInputsBecomeRecordsWithDefaults) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // Each field falls back by itself: a name of 3 becomes the default name while the method and
    // URL beside it are kept. Input that is not an object, like [1], is taken as an empty one. The
    // method is put in upper case, a body that is plain text becomes null, and a body object
    // without a usable content type gets application/json. With nothing left out there is no
    // "dropped" key at all.
    const std::vector<Case> requests = {
        {"{}", R"({"name":"Drafted request","method":"GET","url":"","query":{},"headers":{},"body":null})"},
        {"[1]", R"({"name":"Drafted request","method":"GET","url":"","query":{},"headers":{},"body":null})"},
        {R"({"name":3,"method":"post","url":"/u","body":{"content":"{}"}})",
         R"({"name":"Drafted request","method":"POST","url":"/u","query":{},"headers":{},)"
         R"("body":{"contentType":"application/json","content":"{}"}})"},
        {R"({"method":"PATCH","body":"text","headers":[{"name":"B","value":"2"},{"name":"A","value":"1"}]})",
         R"({"name":"Drafted request","method":"PATCH","url":"","query":{},"headers":{"A":"1","B":"2"},"body":null})"},
        {R"({"body":{"contentType":"text/plain","content":7}})",
         R"({"name":"Drafted request","method":"GET","url":"","query":{},"headers":{},)"
         R"("body":{"contentType":"text/plain","content":""}})"},
    };
    for (const Case& c : requests) EXPECT_EQ(drafted_request(Json::parse(c.input)).dump(), c.expected) << c.input;
    // The URLs a tab can send stay; another scheme, or a line break, does not.
    for (const char* url : {"https://a.test/x", "HTTP://a.test", "localhost:8080/x", "/users", "{{baseUrl}}/a:b", "a.test"})
        EXPECT_EQ(drafted_request(Json{{"url", url}})["url"], url) << url;
    // A colon alone does not condemn a URL: localhost:8080/x and {{baseUrl}}/a:b pass above, while
    // these are refused for their scheme or their line break. The note quotes the URL as JSON, so
    // a line break shows there as an escape.
    for (const char* url : {"file:///etc/passwd", "JavaScript:alert(1)", "data:text/html,x", "http://a.test/\r\nX: 1"})
        EXPECT_EQ(drafted_request(Json{{"url", url}})["dropped"], Json::array({"the URL " + Json(url).dump()})) << url;
    // The notes follow the order of the header names, not of the input: the blank name comes
    // second in the array but is noted first, since a space sorts before B.
    EXPECT_EQ(drafted_request(Json::parse(R"({"headers":[{"name":"Bad\nName","value":"v"},{"name":" ","value":"v"}]})")).dump(),
              R"({"name":"Drafted request","method":"GET","url":"","query":{},"headers":{},"body":null,)"
              R"("dropped":["the header \" \"","the header \"Bad\\nName\""]})");
    // Unlike the body of a drafted request, which may be null, a drafted body is always an object
    // here: null input gives empty content under application/json.
    const std::vector<Case> bodies = {
        {"null", R"({"contentType":"application/json","content":""})"},
        {R"({"contentType":"application/xml","content":"<a/>"})", R"({"contentType":"application/xml","content":"<a/>"})"},
        {R"({"contentType":1,"content":"x"})", R"({"contentType":"application/json","content":"x"})"},
    };
    for (const Case& c : bodies) EXPECT_EQ(drafted_body(Json::parse(c.input)).dump(), c.expected) << c.input;
}

TEST(AiMapping, WhatCouldNotGoOnTheWireIsLeftOutWithANote) {
    // Blanks before a scheme, or a tab inside it, do not hide it: a browser reads past both.
    for (const char* url : {" javascript:alert(1)", "\tJAVASCRIPT:alert(1)", "java\tscript:alert(1)", "  file:///etc/passwd"}) {
        const Json drafted = drafted_request(Json{{"url", url}});
        EXPECT_EQ(drafted["url"], "") << url;
        EXPECT_EQ(drafted["dropped"], Json::array({"the URL " + Json(url).dump()})) << url;
    }
    // A space or a colon cannot stand in a header name, so the first two are dropped. A tab inside
    // a value is allowed, and X-Ok keeps its value unchanged.
    const Json headers = drafted_request(Json::parse(
        R"({"headers":[{"name":"X Bad","value":"v"},{"name":"Host:evil","value":"v"},{"name":"X-Ok","value":"a\tb"}]})"));
    EXPECT_EQ(headers["headers"], Json::parse(R"({"X-Ok":"a\tb"})"));
    EXPECT_EQ(headers["dropped"], Json::parse(R"(["the header \"Host:evil\"","the header \"X Bad\""])"));

    const Json type = {{"contentType", "application/json\r\nX-Injected: 1"}, {"content", "{}"}};
    // In this raw string \r\n is a backslash and a letter, twice, whereas the content type above
    // holds a real carriage return and line feed. The note must carry the escaped form.
    const Json note = Json::array({R"(the content type "application/json\r\nX-Injected: 1" (application/json is used))"});
    const Json request = drafted_request(Json{{"body", type}});
    EXPECT_EQ(request["body"]["contentType"], "application/json");
    EXPECT_EQ(request["dropped"], note);
    // The same bad type goes through drafted_body, which must use the same fallback and word its
    // note the same way as drafted_request.
    const Json body = drafted_body(type);
    EXPECT_EQ(body["contentType"], "application/json");
    EXPECT_EQ(body["dropped"], note);
}

TEST(AiSchemas, PropertiesAndKeysInTheirOrder) {
    // The item schema shared by query and headers. Both are asked for as arrays of name and value
    // pairs, the shape fold_pairs turns into an object.
    const std::string pair =
        R"({"type":"object","properties":{"name":{"type":"string"},"value":{"type":"string"}},)"
        R"("required":["name","value"],"additionalProperties":false})";
    // Each object in the schema refuses extra properties and lists all of its own as required, so
    // a request without a body is expressed by the "null" type of body, not by leaving the key
    // out.
    EXPECT_EQ(draft_request_schema().dump(),
              R"({"type":"object","properties":{"name":{"type":"string","description":"Short descriptive request name"},)"
              R"("method":{"type":"string","enum":["GET","HEAD","POST","PUT","PATCH","DELETE","OPTIONS"]},)"
              R"("url":{"type":"string","description":"Full URL, e.g. {{baseUrl}}/users/{{id}}"},)"
              R"("query":{"type":"array","items":)" + pair + R"(,"description":"Query parameters"},)"
              R"("headers":{"type":"array","items":)" + pair + R"(,"description":"Request headers"},)"
              R"("body":{"type":["object","null"],"description":"Request body, or null for none",)"
              R"("properties":{"contentType":{"type":"string"},"content":{"type":"string"}},)"
              R"("required":["contentType","content"],"additionalProperties":false}},)"
              R"("required":["name","method","url","query","headers","body"],"additionalProperties":false})");
    // The same two fields as the body above, here with descriptions and without the null choice:
    // filling a body has to produce one.
    EXPECT_EQ(fill_body_schema().dump(),
              R"({"type":"object","properties":{"contentType":{"type":"string","description":"Media type, e.g. application/json"},)"
              R"("content":{"type":"string","description":"The request body, serialized"}},)"
              R"("required":["contentType","content"],"additionalProperties":false})");
}

// The AI commands through morvane-ipc, one process per call over one data folder, against the stand-in.
struct AiIpc : ::testing::Test {
    // A new fixture, and so a new peer, is made for each test. The tests assert that it is running
    // first, because its origin goes into the command line of every call that names no other.
    engine::testing::NodePeer peer{"anthropic-standin.mjs"};
    // Serves as HOME and holds the data folder, which keeps the key these tests store out of the
    // user's own folders.
    fs::path scratch = desktop::testing::scratch_dir("ai-ipc");

    // Every output line of one call.
    std::vector<Json> call(const std::string& command, const Json& args, const std::string& origin = "") {
        // The program is looked for beside the running test executable, so both have to be built
        // into the same directory.
        const fs::path ipc = fs::read_symlink("/proc/self/exe").parent_path() / "morvane-ipc";
        const fs::path input = scratch / "args.json";
        // The arguments travel through a file on standard input, which spares the JSON from shell
        // quoting. The temporary stream closes at the end of this statement, so the file is
        // complete before the program starts.
        std::ofstream(input) << args.dump();
        // The variables are set for this one process only; the test's own environment stays as it
        // was. The command name goes in unquoted and so has to be one plain word.
        const std::string line = "HOME='" + scratch.string() + "' XDG_DATA_HOME='" + (scratch / "data").string() +
                                 "' MORVANE_TEST_ANTHROPIC_URL='" + (origin.empty() ? peer.origin() : origin) + "' '" +
                                 ipc.string() + "' " + command + " - < '" + input.string() + "'";
        std::vector<Json> lines;
        FILE* out = ::popen(line.c_str(), "r");
        if (!out) return lines;
        std::string text;
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
        ::pclose(out);
        // Takes one line per newline: for "{}\n{}\n" start goes 0, 3, 6 and then no newline is
        // found. Text after the last newline is not returned. A line that is not JSON becomes a
        // discarded value instead of throwing, so the comparison in the test fails rather than the
        // helper.
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(Json::parse(text.substr(start, end - start), nullptr, false));
        return lines;
    }

    // The last line is the command's result or error; channel messages come before it and are
    // skipped. When nothing was printed, the string returned matches no expected object and names
    // the reason in the failure output.
    Json answer(const std::string& command, const Json& args = Json::object()) {
        const auto lines = call(command, args);
        return lines.empty() ? Json("no output") : lines.back();
    }
};

// The steps build on each other through the stored key: absent, deleted without complaint though
// absent, stored, kept despite a blank value, used, deleted. Since each answer is compared whole,
// a key echoed in one would fail the test.
TEST_F(AiIpc, KeyCommandsTrimRefuseBlanksAndNeverAnswerTheKey) {
    ASSERT_TRUE(peer.running());
    EXPECT_EQ(answer("ai_key_present"), Json({{"result", false}}));
    EXPECT_EQ(answer("ai_key_delete"), Json({{"result", nullptr}}));
    EXPECT_EQ(answer("ai_key_set", {{"value", "  sk-standin \n"}}), Json({{"result", nullptr}}));
    EXPECT_EQ(answer("ai_key_present"), Json({{"result", true}}));
    EXPECT_EQ(answer("ai_key_set", {{"value", " \t\n"}}), Json({{"error", "API key is empty"}}));
    // The trimmed key is the one the stand-in accepts; the blank value left it in place.
    const auto asked = call("ai_ask", {{"model", "nousage"}, {"question", "q"}});
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), Json({{"result", nullptr}}));
    EXPECT_EQ(answer("ai_key_delete"), Json({{"result", nullptr}}));
    EXPECT_EQ(answer("ai_key_present"), Json({{"result", false}}));
}

TEST_F(AiIpc, ADamagedSecretsFileIsNeverOverwritten) {
    ASSERT_TRUE(peer.running());
    // A good key is stored first so that the secrets file exists and can then be damaged.
    ASSERT_EQ(answer("ai_key_set", {{"value", "sk-standin"}}), Json({{"result", nullptr}}));
    const fs::path file = scratch / "data" / "dev.morvane.app" / "secrets.enc";
    ASSERT_TRUE(fs::exists(file));
    const std::string damaged = "not what was written";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
    const Json refused = answer("ai_key_set", {{"value", "sk-new"}});
    ASSERT_TRUE(refused.contains("error")) << refused;
    // The refusal may say what went wrong, but it must not quote the key that was passed in.
    EXPECT_EQ(refused["error"].get<std::string>().find("sk-new"), std::string::npos);
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
    // A file that cannot be read counts as no key, not as an error of this command.
    EXPECT_EQ(answer("ai_key_present"), Json({{"result", false}}));
}

TEST_F(AiIpc, AskRelaysDeltasThenOneDoneOrOneError) {
    ASSERT_TRUE(peer.running());
    const std::string no_key = "No AI API key configured (Settings \u2192 AI)";
    // With the model and question empty too, the missing key is still what gets reported. It is
    // the only line: no error goes out on the channel first, unlike the failures further down that
    // come from the service.
    const auto keyless = call("ai_ask", {{"model", ""}, {"question", ""}});
    ASSERT_EQ(keyless.size(), 1u);
    EXPECT_EQ(keyless[0], Json({{"error", no_key}}));
    EXPECT_EQ(answer("ai_draft_request", {{"model", "tool"}, {"instruction", "x"}}), Json({{"error", no_key}}));

    ASSERT_EQ(answer("ai_key_set", {{"value", "sk-standin"}}), Json({{"result", nullptr}}));
    struct Case {
        std::string model;
        std::vector<Json> lines;
    };
    const auto delta = [](const char* text) { return Json({{"channel", {{"type", "delta"}, {"text", text}}}}); };
    // How the text is cut into deltas follows the transport's reads; what counts is the text and
    // where it stands among the other messages.
    const auto joined = [](const std::vector<Json>& lines) {
        // Merges a delta into the previous line only if that is a delta as well, so "a", "b",
        // done, result becomes "ab", done, result. A delta that came after done would stay
        // separate and show up as a mismatch.
        std::vector<Json> out;
        for (const Json& line : lines) {
            const bool text = line.contains("channel") && line["channel"].value("type", "") == "delta";
            if (text && !out.empty() && out.back().contains("channel") && out.back()["channel"].value("type", "") == "delta")
                out.back()["channel"]["text"] = out.back()["channel"]["text"].get<std::string>() + line["channel"]["text"].get<std::string>();
            else out.push_back(line);
        }
        return out;
    };
    const std::string unauthorized = "AI request failed (401 Unauthorized): invalid x-api-key";
    // The model name picks how the peer replies. A failure is told twice, as an error on the
    // channel and as the command's error, with the same text. Text that arrived before the failure
    // is still delivered, and a reply without usage counts as 0 output tokens.
    const std::vector<Case> cases = {
        {"chunks",
         {delta("Hello, Gr\u00fc\u00dfe \U0001F680 CRLF two "), Json({{"channel", {{"type", "done"}, {"output_tokens", 12}}}}),
          Json({{"result", nullptr}})}},
        {"nousage",
         {delta("ab"), Json({{"channel", {{"type", "done"}, {"output_tokens", 0}}}}), Json({{"result", nullptr}})}},
        {"error-event",
         {delta("partial "), Json({{"channel", {{"type", "error"}, {"message", "AI stream error: Overloaded"}}}}),
          Json({{"error", "AI stream error: Overloaded"}})}},
        {"status-401",
         {Json({{"channel", {{"type", "error"}, {"message", unauthorized}}}}), Json({{"error", unauthorized}})}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Json(joined(call("ai_ask", {{"model", c.model}, {"question", "q"}, {"context", " \n "}}))), Json(c.lines))
            << c.model;
    // The text of one read goes as one delta, not one per event: a hundred thousand small events
    // arrive as far fewer messages.
    const auto many = call("ai_ask", {{"model", "many:100000"}, {"question", "q"}});
    ASSERT_FALSE(many.empty());
    EXPECT_EQ(many.back(), Json({{"result", nullptr}}));
    // The bound is loose because the number of reads varies from run to run; one message per event
    // would give at least 100,000 lines.
    EXPECT_LT(many.size(), 20'000u);
    std::string text;
    for (const Json& line : joined(many))
        if (line.contains("channel") && line["channel"].value("type", "") == "delta") text = line["channel"]["text"];
    // Checks both ends of the joined text, so a lost beginning or tail is caught. Only 40
    // characters are printed on failure, as the whole text is very long.
    EXPECT_TRUE(text.starts_with("t0 t1 ") && text.ends_with(" t99999 ")) << text.substr(0, 40);
}

// Stopping a question mid-stream is the window's to show (one command at a time runs here):
// an id with no question in flight stops nothing, and one that ended is free again.
TEST_F(AiIpc, AQuestionsIdIsFreeOnceItEnds) {
    ASSERT_TRUE(peer.running());
    // All calls here go through one session object instead of the fixture's call(); of the
    // fixture, only the peer is used. The key therefore has to be set through this session.
    desktop::testing::IpcSession session{"ai-ask-cancel", {{"MORVANE_TEST_ANTHROPIC_URL", peer.origin()}}};
    ASSERT_EQ(session.call("ai_key_set", {{"value", "sk-standin"}}), Json({{"result", nullptr}}));
    EXPECT_EQ(session.call("ai_ask_cancel", {{"askId", "q1"}}), Json({{"result", false}}));
    // The second round reuses q1, so it would fail if the first had left the id taken.
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(session.call("ai_ask", {{"model", "nousage"}, {"question", "q"}, {"askId", "q1"}}), Json({{"result", nullptr}}));
    EXPECT_EQ(session.call("ai_ask_cancel", {{"askId", "q1"}}), Json({{"result", false}}));
}

// Follows a tool reply through the whole path, including the folding of its pairs into objects. In
// the unsafe draft the notes come in the order method, URL, header, and the parts that were
// acceptable are kept beside them.
TEST_F(AiIpc, DraftAndFillMapTheToolInput) {
    ASSERT_TRUE(peer.running());
    ASSERT_EQ(answer("ai_key_set", {{"value", "sk-standin"}}), Json({{"result", nullptr}}));
    EXPECT_EQ(answer("ai_draft_request", {{"model", "tool"}, {"instruction", "create a user named Ada"}}).dump(),
              R"({"result":{"name":"Create user","method":"POST","url":"{{baseUrl}}/users",)"
              R"("query":{"a":"2","b":"3"},"headers":{"X-Trace":"on"},)"
              R"("body":{"contentType":"application/json","content":"{\"name\":\"Ada\"}"}}})");
    // What the tool's schema does not allow never reaches a request tab, and the draft says so.
    EXPECT_EQ(answer("ai_draft_request", {{"model", "tool-unsafe"}, {"instruction", "trace it"}}).dump(),
              R"({"result":{"name":"Create user","method":"GET","url":"",)"
              R"("query":{"a":"2","b":"3"},"headers":{"X-Ok":"1"},)"
              R"("body":{"contentType":"application/json","content":"{\"name\":\"Ada\"}"},)"
              R"x("dropped":["the method \"TRACE\" (GET is used)","the URL \"javascript:alert(1)\"",)x"
              R"("the header \"X-Split\""]}})");
    // A null context is accepted like an absent one; the next call leaves it out altogether.
    EXPECT_EQ(answer("ai_fill_body", {{"model", "tool"}, {"method", "POST"}, {"url", "/users"}, {"context", nullptr}}),
              Json({{"result", {{"contentType", "application/json"}, {"content", "{\"email\":\"ada@example.test\"}"}}}}));
    EXPECT_EQ(answer("ai_fill_body", {{"model", "tool-none"}, {"method", "POST"}, {"url", "/users"}}),
              Json({{"error", "AI response contained no drafted request"}}));
    // The url argument is required. Only the presence of an error is checked, so its wording can
    // change freely.
    EXPECT_EQ(answer("ai_fill_body", {{"model", "tool"}, {"method", "POST"}}).contains("error"), true);
}

}  // namespace
}  // namespace morvane::desktop::commands::ai
