// newman is the oracle for the translated Postman tests: it runs a collection of one-test items
// against the loopback server with its JSON reporter, our import translates the same collection,
// and each item whose test translated must pass or fail as it did under newman. An item whose
// test did not translate must say so in the notes, never become a weaker assertion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "commands/import_postman.hpp"
#include "import/samples.hpp"
#include "morvane/engine/text.hpp"
#include "support/echo.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"
#include "support/test_server.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using engine::testing::TestServer;

using engine::import::testing::read_file;

enum class Reply { Created, Missing, Body, List };

struct Case {
    Reply reply;
    const char* statement;  // the test: a chai expectation inside pm.test, or a top-level line
};

// The body every Body item reads, with one header beside it.
const char* const body =
    R"({"id":7,"name":"ab","n":5,"s":"5","t":true,"ts":"true","z":0,"nul":null,"e":[],"eo":{},"es":"",)"
    R"("tags":["abc","def"],"nums":[1,2],"obj":{"a":1,"b":[1,2]},"f":1.5,"u":"a\u00e9\ud83d\ude00","lo":{"length":9}})";

const char* const list_body = R"([{"name":"a"},{"name":"bcd"}])";

const Case cases[] = {
    {Reply::Created, "pm.response.to.have.status(201)"},
    {Reply::Created, "pm.response.to.have.status(200)"},
    {Reply::Created, "pm.response.to.not.have.status(404)"},
    {Reply::Created, "pm.response.to.be.success"},
    {Reply::Created, "pm.response.to.be.ok"},
    {Reply::Missing, "pm.response.to.be.ok"},
    {Reply::Created, "pm.expect(pm.response.code).to.equal(201)"},
    {Reply::Created, "pm.expect(pm.response.code).to.eql('201')"},
    {Reply::Created, "pm.expect(pm.response.code).to.be.oneOf([200, 201])"},
    {Reply::Missing, "pm.expect(pm.response.code).to.be.oneOf([200, 201])"},
    {Reply::Created, "pm.expect(pm.response.code).to.be.above(200)"},
    {Reply::Created, "pm.expect(pm.response.code).to.be.below(200)"},
    {Reply::Created, "pm.expect(pm.response.responseTime).to.be.below(60000)"},
    {Reply::Created, "pm.expect(pm.response.status).to.equal(201)"},
    {Reply::Body, "pm.expect(json.id).to.eql(7)"},
    {Reply::Body, "pm.expect(json.id).to.eql('7')"},
    {Reply::Body, "pm.expect(json.n).to.equal(5)"},
    {Reply::Body, "pm.expect(json.s).to.equal(5)"},
    {Reply::Body, "pm.expect(json.s).to.equal('5')"},
    {Reply::Body, "pm.expect(json.t).to.eql(true)"},
    {Reply::Body, "pm.expect(json.t).to.eql('true')"},
    {Reply::Body, "pm.expect(json.ts).to.eql(true)"},
    {Reply::Body, "pm.expect(json.t).to.be.true"},
    {Reply::Body, "pm.expect(json.ts).to.be.true"},
    {Reply::Body, "pm.expect(json.z).to.be.false"},
    {Reply::Body, "pm.expect(json.nul).to.be.null"},
    {Reply::Body, "pm.expect(json.z).to.be.null"},
    {Reply::Body, "pm.expect(json.nul).to.not.be.null"},
    {Reply::Body, "pm.expect(json.missing).to.not.be.null"},
    {Reply::Body, "pm.expect(json.z).to.not.be.null"},
    {Reply::Body, "pm.expect(json.nul).to.exist"},
    {Reply::Body, "pm.expect(json.z).to.exist"},
    {Reply::Body, "pm.expect(json.es).to.exist"},
    {Reply::Body, "pm.expect(json.missing).to.exist"},
    {Reply::Body, "pm.expect(json.nul).to.be.ok"},
    {Reply::Body, "pm.expect(json.z).to.be.ok"},
    {Reply::Body, "pm.expect(json.es).to.be.ok"},
    {Reply::Body, "pm.expect(json.name).to.be.ok"},
    {Reply::Body, "pm.expect(json.e).to.be.ok"},
    {Reply::Body, "pm.expect(json.z).to.not.be.ok"},
    {Reply::Body, "pm.expect(json.missing).to.not.be.ok"},
    {Reply::Body, "pm.expect(json.missing).to.not.be.undefined"},
    {Reply::Body, "pm.expect(json.nul).to.not.be.undefined"},
    {Reply::Body, "pm.expect(json.missing).to.be.undefined"},
    {Reply::Body, "pm.expect(json.e).to.be.empty"},
    {Reply::Body, "pm.expect(json.eo).to.be.empty"},
    {Reply::Body, "pm.expect(json.es).to.be.empty"},
    {Reply::Body, "pm.expect(json.missing).to.be.empty"},
    {Reply::Body, "pm.expect(json.tags).to.be.empty"},
    {Reply::Body, "pm.expect(json.e).to.not.be.empty"},
    {Reply::Body, "pm.expect(json.tags).to.not.be.empty"},
    {Reply::Body, "pm.expect(json.name).to.not.be.empty"},
    {Reply::Body, "pm.expect(json.missing).to.not.be.empty"},
    {Reply::Body, "pm.expect(json.tags).to.include('abc')"},
    {Reply::Body, "pm.expect(json.tags).to.include('a')"},
    {Reply::Body, "pm.expect(json.name).to.include('a')"},
    {Reply::Body, "pm.expect(json.nums).to.include(2)"},
    {Reply::Body, "pm.expect(json.nums).to.include('2')"},
    {Reply::Body, "pm.expect(json.tags).to.not.include('a')"},
    {Reply::Body, "pm.expect(json.tags).to.not.include('abc')"},
    {Reply::Body, "pm.expect(json.name).to.not.include('z')"},
    {Reply::Body, "pm.expect(json.tags).to.have.lengthOf(2)"},
    {Reply::Body, "pm.expect(json.name).to.have.lengthOf(3)"},
    {Reply::Body, "pm.expect(json.s).to.have.lengthOf(1)"},
    {Reply::Body, "pm.expect(json.name).to.match(/^a/)"},
    {Reply::Body, "pm.expect(json.name).to.match(/^b/)"},
    {Reply::Body, "pm.expect(json.name).to.match('a')"},
    {Reply::Body, "expect(json.id).to.eql(7)"},
    {Reply::Body, "pm.expect(json.id).to.be.above(4)"},
    {Reply::Body, "pm.expect(json.s).to.be.above(4)"},
    {Reply::Body, "pm.expect(json.id).to.be.below(4)"},
    {Reply::Body, "pm.expect(json.f).to.be.above(1)"},
    {Reply::Body, "pm.expect(json.name).to.be.oneOf(['ab', 'cd'])"},
    {Reply::Body, "pm.expect(json.name).to.not.eql('ab')"},
    {Reply::Body, "pm.expect(json.name).to.not.eql('zz')"},
    {Reply::Body, "pm.expect(json.id).to.not.equal('7')"},
    {Reply::Body, "pm.expect(json.tags[0]).to.equal('abc')"},
    {Reply::Body, "pm.expect(json.obj.a).to.eql(1)"},
    {Reply::Body, "pm.expect(json.obj.b[1]).to.eql(2)"},
    // A list's or a text's length, as JavaScript counts it; an object's member of that name.
    {Reply::List, "pm.expect(json.length).to.eql(2)"},
    {Reply::List, "pm.expect(json.length).to.eql(3)"},
    {Reply::List, "pm.expect(json[1].name.length).to.be.above(2)"},
    {Reply::Body, "pm.expect(json.tags.length).to.equal(2)"},
    {Reply::Body, "pm.expect(json.tags[0].length).to.eql(3)"},
    {Reply::Body, "pm.expect(json.u.length).to.eql(4)"},
    {Reply::Body, "pm.expect(json.lo.length).to.eql(9)"},
    {Reply::Body, "pm.expect(json.obj.length).to.exist"},
    {Reply::Body, "pm.expect(json.length).to.be.undefined"},
    {Reply::Body, "pm.expect(json.n.length).to.exist"},
    {Reply::Body, "pm.expect(json.missing).to.eql(undefined)"},
    {Reply::Body, "pm.expect(json.nul).to.eql(null)"},
    {Reply::Body, "pm.response.to.have.header('X-Id')"},
    {Reply::Body, "pm.response.to.have.header('X-None')"},
    {Reply::Body, "pm.response.to.have.header('X-Id', '42')"},
    {Reply::Body, "pm.response.to.have.header('X-Id', '41')"},
    {Reply::Body, "pm.expect(pm.response.headers.get('X-Id')).to.eql('42')"},
    {Reply::Body, "pm.expect(pm.response.headers.get('X-Id')).to.eql(42)"},
    {Reply::Body, "pm.expect(pm.response.headers.get('X-None')).to.exist"},
    {Reply::Body, "pm.expect(pm.response.headers.get('X-Id')).to.exist"},
    {Reply::Body, "pm.expect(pm.response.headers.has('X-Id')).to.be.ok"},
    {Reply::Body, "pm.expect(pm.response.headers.has('X-None')).to.be.ok"},
    {Reply::Body, "pm.expect(pm.response.headers.has('X-None')).to.be.false"},
    {Reply::Body, "pm.expect(pm.response.headers.has('X-Id')).to.equal(false)"},
    {Reply::Body, "pm.expect(pm.response.headers.get('X-Id')).to.include('4')"},
    {Reply::Body, "pm.expect(pm.response.headers.get('X-Id')).to.be.oneOf(['42', '43'])"},
    {Reply::Body, "pm.expect(pm.response.headers.get('X-Id')).to.be.above(4)"},
    // Callbacks of every form: an arrow's expression is its one statement.
    {Reply::Created, "pm.test('t', () => pm.response.to.have.status(201));"},
    {Reply::Created, "pm.test('t', () => pm.response.to.have.status(200));"},
    {Reply::Created, "pm.test('t', () => { pm.response.to.have.status(201); });"},
    {Reply::Created, "pm.test('t', function() { pm.expect(pm.response.code).to.equal(404) });"},
    {Reply::Body, "pm.test('t', () => pm.expect(pm.response.json().obj).to.eql({a: 1, b: [1, 2]}));"},
    // The legacy form, a line of its own.
    {Reply::Created, "tests['code'] = responseCode.code === 201;"},
    {Reply::Created, "tests['code wrong'] = responseCode.code === 200;"},
    {Reply::Created, "tests['code loose'] = responseCode.code == 201;"},
    {Reply::Created, "tests['not 404'] = responseCode.code !== 404;"},
    {Reply::Created, "tests['fast'] = responseTime < 60000;"},
    {Reply::Created, "tests['slow'] = responseTime > 60000;"},
    {Reply::Body, "tests['header'] = postman.getResponseHeader('X-Id');"},
    {Reply::Body, "tests['no header'] = postman.getResponseHeader('X-None');"},
    {Reply::Body, "tests['header value'] = postman.getResponseHeader('X-Id') === '42';"},
    {Reply::Body, "tests['header value wrong'] = postman.getResponseHeader('X-Id') === '41';"},
    {Reply::Body, "tests['id'] = JSON.parse(responseBody).id === 7;"},
    {Reply::Body, "tests['id text'] = JSON.parse(responseBody).id === '7';"},
    {Reply::Body, "tests['name'] = JSON.parse(responseBody).name !== 'ab';"},
    {Reply::Body, "tests['has'] = responseBody.has('ab');"},
    {Reply::Body, "var data = JSON.parse(responseBody);\ntests['alias'] = data.obj.a === 1;"},
    {Reply::Body, "var data = JSON.parse(responseBody);\ntests['alias loose'] = data.s == 5;"},
};

// One item per case, each named by its place; chai lines run inside one pm.test.
schema::Json collection() {
    schema::Json items = schema::Json::array();
    std::size_t index = 0;
    for (const Case& c : cases) {
        const std::string url = c.reply == Reply::Created   ? "{{base}}/status/201"
                                : c.reply == Reply::Missing ? "{{base}}/status/404"
                                : c.reply == Reply::List    ? std::string("{{base}}/reply?body=") + list_body
                                                            : std::string("{{base}}/reply?body=") + body + "&header=X-Id:42";
        const std::string statement = c.statement;
        std::string script;
        if (statement.starts_with("tests[") || statement.starts_with("var ") || statement.starts_with("pm.test(")) script = statement;
        else if (c.reply == Reply::Body || c.reply == Reply::List) script = "pm.test('t', function () { const json = pm.response.json(); " + statement + "; });";
        else script = "pm.test('t', function () { " + statement + "; });";
        items.push_back({{"name", "case " + std::to_string(index++)},
                         {"request", {{"method", "GET"}, {"url", url}}},
                         {"event", {{{"listen", "test"}, {"script", {{"exec", {script}}}}}}}});
    }
    return {{"info", {{"name", "Oracle"}, {"schema", "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"}}},
            {"item", std::move(items)}};
}

// newman's JSON report of the collection `text`, run with `options` (its --env-var words).
Json newman_report(const fs::path& scratch, const std::string& text, const std::string& options) {
    const fs::path peers = fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "tests" / "peers";
    std::ofstream(scratch / "oracle.json", std::ios::trunc) << text;
    const std::string run = "cd '" + peers.string() + "' && node_modules/.bin/newman run '" + (scratch / "oracle.json").string() +
                            "' " + options + " -r json --reporter-json-export '" + (scratch / "report.json").string() +
                            "' > /dev/null 2>&1";
    // newman exits non-zero when a test fails, as many here do on purpose.
    (void)std::system(run.c_str());
    return Json::parse(read_file(scratch / "report.json"));
}

TEST(NewmanOracle, TranslatedTestsPassAndFailAsUnderNewman) {
    TestServer server;
    testing::TestApp app;
    const fs::path scratch = testing::scratch_dir("newman-oracle");
    const std::string text = collection().dump();
    const Json report = newman_report(scratch, text, "--env-var 'base=" + server.origin() + "'");
    const Json& executions = report["run"]["executions"];
    ASSERT_EQ(executions.size(), std::size(cases));

    auto imported = commands::import::import_postman_text(text);
    ASSERT_TRUE(imported) << imported.error().message;
    ASSERT_EQ(imported->requests.size(), std::size(cases));
    std::size_t compared = 0;
    std::size_t failing_there = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const schema::Request& request = imported->requests[i];
        const Json& theirs = executions[i]["assertions"];
        ASSERT_EQ(theirs.size(), 1u) << cases[i].statement;
        const bool passed_there = !theirs[0].contains("error");
        if (!request.tests) {
            // Not translated: the hook holds it and the notes say so.
            const bool noted = std::any_of(imported->skipped.begin(), imported->skipped.end(),
                                           [&](const std::string& note) { return note.starts_with(request.name + ": "); });
            EXPECT_TRUE(noted) << cases[i].statement;
            EXPECT_TRUE(request.scripts && request.scripts->post) << cases[i].statement;
            continue;
        }
        Json args = {{"method", "GET"}, {"url", request.url}, {"query", request.query}, {"headers", request.headers},
                     {"envVariables", {{"base", server.origin()}}}, {"tests", schema::write_json(*request.tests)}};
        auto reply = app("send_request", args).reply;
        ASSERT_TRUE(reply.ok) << cases[i].statement << ": " << reply.error;
        bool passed_here = true;
        for (const Json& result : reply.value["tests"]) passed_here = passed_here && result["passed"].get<bool>();
        EXPECT_EQ(passed_here, passed_there) << cases[i].statement << ": " << reply.value["tests"].dump();
        ++compared;
        if (!passed_there) ++failing_there;
    }
    EXPECT_GE(compared, 100u);
    EXPECT_GE(failing_there, 30u);
}

// The value of the header `name` (lower case) in what the echo route saw, or nothing.
std::optional<std::string> header_echoed(const std::string& echo, const std::string& name) {
    std::istringstream lines(echo.substr(0, echo.find("\n\n")));
    std::string line;
    while (std::getline(lines, line))
        if (engine::ascii_lowercase(line).starts_with(name + ": ")) return line.substr(name.size() + 2);
    return std::nullopt;
}

// A project folder that imports the collection newman ran, keeps its secrets as a user would,
// and sends each request to the same loopback server; `echoed` is what newman's run got back.
struct WireProject {
    TestServer server;
    testing::TestApp app;
    fs::path scratch;
    std::string project_id;

    explicit WireProject(const std::string& name)
        : scratch(testing::scratch_dir(name)), project_id(name + "-" + scratch.filename().string()) {
        testing::scratch_data_dir();  // the secrets file goes there
    }

    Json import() {
        auto imported = app("import_postman", {{"path", (scratch / "oracle.json").string()}, {"workspaceDir", scratch.string()},
                                               {"projectId", project_id}})
                            .reply;
        EXPECT_TRUE(imported.ok) << imported.error;
        for (const auto& [name, value] : imported.value["secrets"].items()) {
            auto set = app("secret_set", {{"projectId", project_id}, {"key", name}, {"value", value}, {"keychain", false}}).reply;
            EXPECT_TRUE(set.ok) << set.error;
        }
        return imported.value;
    }

    // What the echo route saw of `request` sent with `env`, or the send's error.
    std::string sent(const Json& request, const Json& env) {
        Json args = {{"method", request["method"]}, {"url", request["url"]}, {"query", request.value("query", Json::object())},
                     {"headers", request.value("headers", Json::object())}, {"envVariables", env},
                     {"workspaceDir", scratch.string()}, {"projectId", project_id}};
        if (request.contains("body")) args["body"] = request["body"];
        if (request.contains("auth")) {
            for (const auto& [key, arg] : {std::pair{"inline", "authInline"}, std::pair{"inject", "authInject"}})
                if (request["auth"].contains(key)) args[arg] = request["auth"][key];
        }
        auto reply = app("send_request", args).reply;
        return reply.ok ? reply.value["body"].get<std::string>() : "error: " + reply.error;
    }
};

std::string echoed(const Json& execution) {
    std::string text;
    for (const Json& byte : execution["response"]["stream"]["data"]) text += static_cast<char>(byte.get<int>());
    return text;
}

TEST(NewmanOracle, BearerAuthSendsTheAuthorizationNewmanSends) {
    WireProject project("newman-bearer");
    // A token that fills in empty sends no header; a cookie beside a token goes out with it.
    const struct {
        Json token;
        Json headers = Json::array();
    } cases[] = {{""}, {"{{token}}"}, {"tok-1"}, {nullptr}, {"{{empty}}"},
                 {"tok-3", Json::array({{{"key", "Cookie"}, {"value", "sid=ck-3"}}})},
                 {"{{empty}}", Json::array({{{"key", "Cookie"}, {"value", "sid=ck-4"}}})}};
    Json items = Json::array();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Json auth = {{"type", "bearer"}};
        if (!cases[i].token.is_null()) auth["bearer"] = {{{"key", "token"}, {"value", cases[i].token}, {"type", "string"}}};
        items.push_back({{"name", "case " + std::to_string(i)},
                         {"request", {{"method", "GET"}, {"url", "{{base}}/items/" + std::to_string(i)}, {"auth", auth},
                                      {"header", cases[i].headers}}}});
    }
    const Json collection = {
        {"info", {{"name", "Bearer"}, {"schema", "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"}}},
        {"item", items}};
    const std::string origin = project.server.origin();
    const Json env = {{"base", origin}, {"token", "tok-2"}, {"empty", ""}};
    const Json report = newman_report(project.scratch, collection.dump(),
                                      "--env-var 'base=" + origin + "' --env-var 'token=tok-2' --env-var 'empty='");
    const Json& executions = report["run"]["executions"];
    ASSERT_EQ(executions.size(), std::size(cases));
    const Json imported = project.import();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string theirs = echoed(executions[i]);
        const std::string ours = project.sent(imported["requests"][i], env);
        for (const char* header : {"authorization", "cookie"})
            EXPECT_EQ(header_echoed(ours, header), header_echoed(theirs, header)) << cases[i].token << ": " << ours;
    }
}

// The header names the item called `name` sets, at any depth of the collection.
Json collection_header_names(const Json& collection, const std::string& name) {
    Json names = Json::array();
    std::vector<const Json*> lists{&collection["item"]};
    while (!lists.empty()) {
        const Json* list = lists.back();
        lists.pop_back();
        for (const Json& entry : *list) {
            if (entry.contains("item")) lists.push_back(&entry["item"]);
            if (entry.value("name", "") != name || !entry["request"].contains("header")) continue;
            for (const Json& header : entry["request"]["header"]) names.push_back(header["key"]);
        }
    }
    return names;
}

// A value newman and the send each draw afresh, as one placeholder: a UUID, an ISO date-time
// (newman's with milliseconds) and a Unix time in seconds.
std::string drawn_values_as_placeholders(std::string text) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    static const std::regex iso("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}(:|%3A)[0-9]{2}(:|%3A)[0-9]{2}(\\.[0-9]{3})?Z");
    static const std::regex seconds("\\b1[0-9]{9}\\b");
    text = std::regex_replace(text, uuid, "UUID");
    text = std::regex_replace(text, iso, "ISO");
    return std::regex_replace(text, seconds, "SECONDS");
}

// Each request of a collection goes on the wire as newman sends it: its query bytes, its body or
// none (GET and HEAD bodies pruned unless protocolProfileBehavior keeps them, empty forms sent
// as no body), its Content-Type, its credentials once their secrets are stored, and Postman's
// dynamic variables drawn as the send's own.
TEST(NewmanOracle, RequestsGoOnTheWireAsNewmanSendsThem) {
    WireProject project("newman-wire");
    const Json keep = {{"disableBodyPruning", true}};
    const auto item = [](const std::string& name, const char* request, const Json& behavior = nullptr) {
        Json out = {{"name", name}, {"request", Json::parse(request)}};
        if (!behavior.is_null()) out["protocolProfileBehavior"] = behavior;
        return out;
    };
    Json items = Json::array({
        item("q1", R"({"url":"{{base}}/items/q1?Content-Type=application%2Fjson%3B%20charset%3Dutf-8"})"),
        item("q2", R"({"url":"{{base}}/items/q2?q=%F0%9F%8D%AA&r=x%2By&s=a+b"})"),
        item("q3", R"({"url":"{{base}}/items/q3?q=caf\u00e9 au lait&t=\"x\"&flag&e="})"),
        item("q4", R"({"url":{"raw":"{{base}}/items/q4?a=x%2Fy&b=c d","host":["{{base}}"],"path":["items","q4"],
                       "query":[{"key":"a","value":"x%2Fy"},{"key":"b","value":"c d"},{"key":"off","value":"1","disabled":true}]}})"),
        item("q5", R"({"url":"{{base}}/items/q5?id={{$guid}}&ts={{$timestamp}}&iso={{$isoTimestamp}}"})"),
        item("b1", R"({"url":"{{base}}/items/b1","body":{"mode":"raw","raw":"hello"}})"),
        item("b2", R"({"url":"{{base}}/items/b2","body":{"mode":"formdata","formdata":[{"key":"a","value":"1","type":"text"}]}})"),
        item("b3", R"({"url":"{{base}}/items/b3","body":{"mode":"raw","raw":"kept"}})", keep),
        item("b4", R"({"method":"POST","url":"{{base}}/items/b4","body":{"mode":"urlencoded","urlencoded":[]}})"),
        item("b5", R"({"method":"POST","url":"{{base}}/items/b5","body":{"mode":"urlencoded",
                       "urlencoded":[{"key":"a","value":"1","disabled":true}]}})"),
        item("b6", R"({"method":"POST","url":"{{base}}/items/b6","body":{"mode":"formdata","formdata":[]}})"),
        item("b7", R"({"method":"POST","url":"{{base}}/items/b7","body":{"mode":"urlencoded",
                       "urlencoded":[{"key":"a b","value":"c&d/\u00e9 +"},{"key":"n","value":"1"},{"key":"a b","value":"2"}]}})"),
        item("b8", R"({"method":"PUT","url":"{{base}}/items/b8","body":{"mode":"formdata","formdata":[{"key":"t","value":"v","type":"text"}]}})"),
        item("b9", R"({"method":"POST","url":"{{base}}/items/b9","body":{"mode":"raw","raw":"id={{$guid}}"}})"),
        item("c1", R"({"method":"POST","url":"{{base}}/items/c1?api_key=k3&x=1",
                       "header":[{"key":"X-Api-Key","value":"k1"},{"key":"Private-Token","value":"k2"}],
                       "body":{"mode":"urlencoded","urlencoded":[{"key":"password","value":"p&4"},{"key":"token","value":"t4"}]}})"),
        item("c2", R"({"method":"POST","url":"{{base}}/items/c2","body":{"mode":"raw",
                       "raw":"{\"password\": \"p5\", \"n\": {\"token\": \"t\\\"5\"}}","options":{"raw":{"language":"json"}}}})"),
        item("c3", R"({"method":"POST","url":"{{base}}/items/c3","body":{"mode":"formdata",
                       "formdata":[{"key":"user","value":"u","type":"text"},{"key":"token","value":"t6","type":"text"}]}})"),
        // Credentials by their name's word parts and by their shape, kept as secrets and still sent.
        item("c4", R"({"method":"POST","url":"{{base}}/items/c4?sig=s7&page=2&X-Amz-Signature=s8",
                       "header":[{"key":"X-Goog-Signature","value":"g7"},{"key":"X-User-Pin","value":"1234"},
                                 {"key":"X-Upstream","value":"Bearer u7"}],
                       "body":{"mode":"urlencoded","urlencoded":[{"key":"note","value":"Bearer b7"},
                               {"key":"authorization","value":"Bearer b8"},{"key":"author","value":"me"}]}})"),
        item("c5", R"({"method":"POST","url":"{{base}}/items/c5","body":{"mode":"formdata",
                       "formdata":[{"key":"auth","value":"Bearer b9","type":"text"},{"key":"passphrase","value":"ph 9","type":"text"}]}})"),
        // A HEAD keeps its body only when asked, and its reply brings none to echo it.
        item("h1", R"({"method":"HEAD","url":"{{base}}/items/h1","body":{"mode":"raw","raw":"ping"}})", keep),
        item("h2", R"({"method":"HEAD","url":"{{base}}/items/h2","body":{"mode":"raw","raw":"pruned"}})"),
        item("h3", R"({"method":"HEAD","url":"{{base}}/items/h3","body":{"mode":"urlencoded",
                       "urlencoded":[{"key":"a","value":"1"}]}})", keep),
        item("h4", R"({"method":"HEAD","url":"{{base}}/items/h4","body":{"mode":"formdata",
                       "formdata":[{"key":"a","value":"1","type":"text"}]}})", keep),
    });
    // A folder's protocolProfileBehavior holds for the requests inside it.
    items.push_back({{"name", "Kept"},
                     {"protocolProfileBehavior", keep},
                     {"item", Json::array({item("f1", R"({"url":"{{base}}/items/f1","body":{"mode":"raw","raw":"[1]",
                                                          "options":{"raw":{"language":"json"}}}})")})}});
    const Json collection = {
        {"info", {{"name", "Wire"}, {"schema", "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"}}},
        {"item", items}};
    const std::string origin = project.server.origin();
    const Json report = newman_report(project.scratch, collection.dump(), "--env-var 'base=" + origin + "'");
    const Json& executions = report["run"]["executions"];
    const Json imported = project.import();
    const Json& requests = imported["requests"];
    ASSERT_EQ(executions.size(), requests.size());
    ASSERT_EQ(requests.size(), items.size());
    // What the server saw of each, before the imports' sends come to the same paths.
    const auto path_of = [](const Json& request) { return request["url"].get<std::string>().substr(std::string("{{base}}").size()); };
    std::vector<std::string> seen_from_newman;
    for (const Json& request : requests) seen_from_newman.push_back(project.server.seen(path_of(request)));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string label = requests[i]["name"].get<std::string>();
        const auto theirs = testing::parse_echo(drawn_values_as_placeholders(seen_from_newman[i]));
        const std::string reply = project.sent(requests[i], {{"base", origin}});
        EXPECT_FALSE(reply.starts_with("error: ")) << label << ": " << reply;
        const auto ours = testing::parse_echo(drawn_values_as_placeholders(project.server.seen(path_of(requests[i]))));
        EXPECT_EQ(ours.method, theirs.method) << label;
        EXPECT_EQ(ours.target, theirs.target) << label;
        EXPECT_EQ(ours.body, theirs.body) << label;
        std::vector<std::string> compared{"content-type"};
        for (const Json& header : collection_header_names(collection, label)) compared.push_back(header.get<std::string>());
        for (const std::string& header : compared) {
            const std::string* mine = ours.header(header);
            const std::string* other = theirs.header(header);
            EXPECT_EQ(mine ? *mine : "(none)", other ? *other : "(none)") << label << ": " << header;
        }
    }
}

}  // namespace
}  // namespace morvane::desktop
