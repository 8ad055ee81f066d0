// Debian's curl is the oracle for the curl importer: each command, pointed at the loopback echo
// route, must send what the imported request sends through `send_request`.
//
// The one normalisation: headers each client adds of its own accord are not compared unless the
// command names them (Host, User-Agent, Accept, Accept-Encoding, Content-Length, Expect,
// Connection, and the Content-Type of a body the command gives none), and a multipart boundary
// is each client's own random text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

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
using testing::Echo;
using testing::parse_echo;

std::string content_type_of(const Echo& echo) {
    const std::string* type = echo.header("content-type");
    return type ? *type : "(none)";
}

struct CurlOracle : ::testing::Test {
    TestServer server;
    testing::TestApp app;
    fs::path project = testing::scratch_dir("curl-oracle");
    std::string project_id = "curl-oracle-" + project.filename().string();

    void SetUp() override {
        testing::scratch_data_dir();  // the secrets file goes there
        const std::pair<const char*, std::string> files[] = {
            {"lines.txt", "hello world&x\nsecond line\r\n"},
            {"one.txt", "just=one line"},
            {"payload.json", "{\"from\": \"file\"}"},
            {"up.bin", std::string("\x01\x02 binary\0\n", 11)},
            {"photo.png", "not really a png"},
            {"headers.txt", "X-From-File: 1\r\nX-Second:  two \n\nX-Third:3\n"},
        };
        for (const auto& [name, content] : files) std::ofstream(project / name, std::ios::binary) << content;
    }

    // The shell's variables, which bash expands into the command and the import reads from the
    // environment: where bash leaves one alone, its value shows the import did not use it.
    const Json shell_variables = {{"TOKEN", "tok-env"}, {"CHANNEL", "chan-env"}, {"VIDEOLAYOUT", "grid"}, {"PART", "items"}};

    // What curl sends for `command`, run by bash in the project folder.
    Echo by_curl(const std::string& command) {
        std::ofstream script(project / "command.sh", std::ios::binary | std::ios::trunc);
        for (const auto& [name, value] : shell_variables.items()) script << "export " << name << "='" << value.get<std::string>() << "'\n";
        script << command << " -s --no-include -o echo.out\n";
        script.close();
        const std::string run = "cd '" + project.string() + "' && rm -f echo.out && bash command.sh 2>/dev/null";
        EXPECT_EQ(std::system(run.c_str()), 0) << command;
        return parse_echo(read_file(project / "echo.out"));
    }

    // The import of `command`, the one request of it sent through `send_request`.
    std::pair<Echo, schema::Json> by_import(const std::string& command) {
        auto [reply, request] = sent_import(command);
        if (!reply.is_object()) return {};
        return {parse_echo(reply["body"].get<std::string>()), request};
    }

    // The reply to the one request of the import of `command`, and that request.
    std::pair<schema::Json, schema::Json> sent_import(const std::string& command) {
        auto imported = app("import_curl", {{"input", command}, {"workspaceDir", project.string()}, {"projectId", project_id}}).reply;
        EXPECT_TRUE(imported.ok) << imported.error;
        if (!imported.ok) return {};
        const Json& requests = imported.value["requests"];
        EXPECT_EQ(requests.size(), 1u) << command;
        for (const auto& [name, value] : imported.value["secrets"].items()) {
            auto set = app("secret_set", {{"projectId", project_id}, {"key", name}, {"value", value}, {"keychain", false}}).reply;
            EXPECT_TRUE(set.ok) << set.error;
        }
        const Json& request = requests.at(0);
        Json args = {{"method", request["method"]},           {"url", request["url"]},
                     {"query", request.value("query", Json::object())},
                     {"headers", request.value("headers", Json::object())},
                     {"envVariables", shell_variables},       {"workspaceDir", project.string()},
                     {"projectId", project_id}};
        if (request.contains("body")) args["body"] = request["body"];
        if (request.contains("auth")) {
            args["authInline"] = request["auth"]["inline"];
            if (request["auth"].contains("inject")) args["authInject"] = request["auth"]["inject"];
        }
        auto reply = app("send_request", args).reply;
        EXPECT_TRUE(reply.ok) << command << ": " << reply.error;
        if (!reply.ok) return {};
        return {reply.value, request};
    }

    // What `request`, an import's answer that reads no secret, sends.
    Echo send_plain(const Json& request) {
        Json args = {{"method", request["method"]}, {"url", request["url"]}, {"query", request.value("query", Json::object())},
                     {"headers", request.value("headers", Json::object())}, {"envVariables", Json::object()},
                     {"workspaceDir", project.string()}};
        if (request.contains("body")) args["body"] = request["body"];
        auto reply = app("send_request", args).reply;
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? parse_echo(reply.value["body"].get<std::string>()) : Echo{};
    }

    void expect_same(const std::string& label, const Echo& curl, const Echo& ours, const Json& request) {
        EXPECT_EQ(ours.method, curl.method) << label;
        EXPECT_EQ(ours.target, curl.target) << label;
        EXPECT_EQ(ours.body, curl.body) << label;
        std::set<std::string> own{"host", "user-agent", "accept", "accept-encoding", "content-length", "expect",
                                  "connection", "content-type"};
        if (const auto named = request.find("headers"); named != request.end())
            for (const auto& [header, value] : named->items()) own.erase(engine::ascii_lowercase(header));
        auto compare = [&](const Echo& from, const Echo& to, const char* missing) {
            for (const auto& [header, value] : from.headers) {
                if (own.contains(engine::ascii_lowercase(header))) continue;
                const std::string* other = to.header(header);
                ASSERT_NE(other, nullptr) << label << ": " << header << missing;
                EXPECT_EQ(*other, value) << label << ": " << header;
            }
        };
        compare(curl, ours, " is not sent by the import");
        compare(ours, curl, " is sent by the import alone");
    }
};

// Every supported shape of option, and lines as browsers copy them. `curl` is the line Debian's
// curl runs when it differs from the imported one (a cmd.exe line, run as its bash twin).
TEST_F(CurlOracle, CommandLinesSendWhatCurlSends) {
    const struct {
        const char* command;
        const char* curl = nullptr;
    } cases[] = {
        {"curl URL"},
        {"curl -X POST URL"},
        {"curl -XPUT URL -d 'a=1'"},
        {"curl -X DELETE URL"},
        {"curl -X PATCH URL -H 'Content-Type: application/json' -d '{\"a\":1}'"},
        {"curl --request PATCH URL --data x"},
        {"curl URL -X GET -d x"},
        {"curl --url URL -H 'a: b'"},
        {"curl -s -k -L -m 5 --connect-timeout 3 --retry 2 URL"},
        {"curl -sSL -XPOST URL -d q"},
        {"curl URL -H 'X-A: 1' -H 'X-B: two words'"},
        {"curl URL -H 'X-A: 1' -H 'X-A:'"},
        {"curl URL -H 'X-Empty;'"},
        {"curl URL -H 'X-Colon: a:b:c' -H 'x-case: Mixed'"},
        {"curl URL -A 'agent/1' -e 'http://ref.test/'"},
        {"curl URL -b 'a=1' -b 'b=2'"},
        {"curl URL -H 'Cookie: z=9' -b a=1"},
        {"curl URL -H @headers.txt"},
        {"curl URL -d 'a=1' -d 'b=2'"},
        {"curl URL --data-raw '@notafile'"},
        {"curl URL --data-ascii 'x=y'"},
        {"curl URL -d @lines.txt"},
        {"curl URL -d @one.txt"},
        {"curl URL --data-binary @lines.txt"},
        {"curl URL --data-binary @lines.txt -H 'Content-Type: text/plain'"},
        {"curl URL -d a=1 --data-binary @lines.txt"},
        {"curl URL -d a=1 -d @lines.txt"},
        {"curl URL --data-urlencode 'a b'"},
        {"curl URL --data-urlencode 'n=\xC3\xA9 & *~'"},
        {"curl URL --data-urlencode '=x=y'"},
        {"curl URL --data-urlencode 'f@lines.txt'"},
        {"curl URL --data-urlencode '@one.txt'"},
        {"curl URL -G -d 'a=1' -d 'b=2'"},
        {"curl 'URL?x=1' -G --data-urlencode 'q=a b'"},
        {"curl 'URL?z=1' -G -d 'a=1'"},
        // -G writes the escapes of its data in lower case, the URL's own as they stand.
        {"curl 'URL?q=%C3%A9' -G --data-urlencode 'n%AB=\xC3\xA9/?' -d 'r=%2F%zz%4G'"},
        {"curl URL --data-urlencode 'n=\xC3\xA9/?' -G"},
        {"curl URL --json '{\"a\":1}'"},
        {"curl URL --json '{\"a\":1}' --json '[2]'"},
        {"curl URL -d x=1 --json '{}'"},
        {"curl URL --json @payload.json"},
        {"curl URL --json '{}' -H 'Accept: text/plain'"},
        {"curl URL -T up.bin"},
        {"curl URL/ -T up.bin"},
        {"curl URL -T up.bin -X POST"},
        {"curl URL --upload-file one.txt -H 'Content-Type: text/plain'"},
        {"curl URL -F a=1 -F b=2"},
        {"curl URL -F 'a=hi;type=text/plain'"},
        {"curl URL -F 'f=@up.bin'"},
        {"curl URL -F 'f=@photo.png'"},
        {"curl URL -F 'f=@lines.txt;type=text/x;filename=n.txt'"},
        {"curl URL -F 'q=\"s\\\"t;u\";type=a/b'"},
        {"curl URL -F 'p=v;junk'"},
        {"curl URL --form-string 'a=@literal;type=x'"},
        {"curl URL -F 'c=<lines.txt'"},
        {"curl URL -F 'f=@\"one.txt\"'"},
        {"curl URL -F a=1 -X PUT"},
        {"curl 'URL?id=1&id=2'"},
        {"curl 'URL?b=2&a=1'"},
        {"curl 'URL?a=1&b=2'"},
        {"curl 'URL?pretty'"},
        {"curl 'URL?q=%20x&r=%7e'"},
        {"curl 'URL?q=a+b'"},
        {"curl 'URL?x=1#frag'"},
        {"curl -u user:pass URL"},
        {"curl -u 'user:p@ss:w\xC3\xB6rd' URL"},
        {"curl -u 'user:' URL"},
        {"curl --oauth2-bearer tok123 URL"},
        {"curl -u a:b -H 'Authorization: Bearer z' URL"},
        {"curl -H 'Authorization: Basic dXNlcjpwYXNz' URL"},
        {"curl -H 'authorization: Token abc' URL"},
        {"curl 'USERINFO_URL?a=1'"},
        {"curl -u ann:pw 'USERINFO_URL'"},
        {"curl URL -F user=u -F password=pw"},
        // Two credentials of one request: curl sends both.
        {"curl -u alice:pw URL -b 'session=abc'"},
        {"curl -H 'Authorization: Bearer t2' -b 'sid=s2' URL"},
        {"curl -b 'sid=s3' URL -F user=u -F password=p3"},
        {"curl \\\n  -X PUT \\\n  URL \\\n  -d 'multi line'"},
        // Every credential of a request, however many: each is sent as curl sends it.
        {"curl URL -H 'X-Api-Key: k1' -H 'Private-Token: k2' -H 'X-TYPESENSE-API-KEY: k3'"},
        {"curl 'URL?api_key=k4&x=1'"},
        {"curl 'URL?api_key=k%2F5&x=1&x=2'"},
        {"curl URL -d 'user=u&password=p%266' -d 'token=t6'"},
        {"curl URL -H 'Content-Type: application/json' -d '{\"password\": \"p7\", \"n\": {\"token\":\"t\\\"7\"}, \"pin\": 1234}'"},
        {"curl URL --data-urlencode 'SipAuthPassword=a b&c'"},
        {"curl URL -H 'X-Auth-Token: k8' -b 'sid=s8' -u bob:pw8 -F token=t8"},
        // Credentials by their name's word parts and by their shape: kept as secrets, still sent.
        {"curl 'URL?X-Amz-Signature=w1&sig=w2&key=w3&page=2&keyword=kw' -H 'X-Auth-Key: w4' "
         "-H 'Proxy-Authorization: Bearer w5' -H 'X-User-Pin: w6' -H 'X-Upstream: Bearer w7'"},
        {"curl URL -d 'private_key=w8&jwt=w9&auth=Bearer%20w10&note=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ3In0.c2ln&passenger=2'"},
        {"curl URL -F 'authorization=Bearer w11' -F passphrase=w12 -F author=me"},
        {"curl URL -H 'Content-Type: application/json' "
         "-d '{\"assertion\":\"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ3In0.c2ln\",\"aws\":\"AKIAIOSFODNN7WIRE0XY\",\"email\":\"a@b.test\"}'"},
        {"curl URL -H 'Authorization: Bearer'"},
        // Only what bash expands reads a variable: unquoted or in double quotes, never in single quotes.
        {"curl URL -H \"X-V: $TOKEN\" -H 'X-S: ${CHANNEL}' -H X-U:${TOKEN}"},
        {"curl URL --data-urlencode \"VideoLayout=$VIDEOLAYOUT\" --data-urlencode 'Raw=$VIDEOLAYOUT'"},
        {"curl \"URL/$PART?c=${CHANNEL}\" -d 'x=$TOKEN' -d \"y=\\$TOKEN\""},
        // Chromium's "Copy as cURL (bash)".
        {"curl 'URL' \\\n  -H 'accept: application/json' \\\n  -H 'content-type: application/json' \\\n"
         "  -b 'sid=abc; theme=dark' \\\n"
         "  --data-raw $'{\"name\":\"O\\'Brien\",\"note\":\"a\\nb\\tc\",\"city\":\"Z\\u00fcrich\",\"s\":\"\\\\\\\\\"}' \\\n"
         "  --compressed"},
        {"curl 'URL?page=2&sort=-date' \\\n  -H 'accept: */*' \\\n  -H 'x-note: caf\xC3\xA9' \\\n"
         "  -H $'x-quote: it\\'s'"},
        {"curl 'URL' \\\n  -X 'PUT' \\\n  --data-raw $'line1\\r\\nline2 \\x41\\101'"},
        // Chromium's "Copy as cURL (cmd)".
        {"curl ^\"URL^\" ^\n  -H ^\"accept: application/json^\" ^\n  -H ^\"content-type: application/json^\" ^\n"
         "  --data-raw ^\"^{^\\^\"name^\\^\":^\\^\"O'Brien^\\^\",^\\^\"n^\\^\":1^}^\" ^\n  --compressed",
         "curl 'URL' -H 'accept: application/json' -H 'content-type: application/json' "
         "--data-raw '{\"name\":\"O'\\''Brien\",\"n\":1}' --compressed"},
        {"curl ^\"URL?a=1^&b=2^\" ^\n  -H ^\"x-y: z^\"", "curl 'URL?a=1&b=2' -H 'x-y: z'"},
        {"curl ^\"URL^\" ^\n  --data-raw ^\"p=100%^25 off^&line=a^\n\nb^\"",
         "curl 'URL' --data-raw $'p=100%25 off&line=a\\nb'"},
    };
    const std::string url = server.url("/items/x");
    int compared = 0;
    for (const auto& c : cases) {
        std::string command = c.command;
        std::string for_curl = c.curl ? c.curl : c.command;
        const std::string with_user = "http://bob:p%40ss%3Aw@" + url.substr(url.find("://") + 3);
        for (std::string* text : {&command, &for_curl}) {
            engine::replace_all(*text, "USERINFO_URL", with_user);
            engine::replace_all(*text, "URL", url);
        }
        const Echo curl = by_curl(for_curl);
        const auto [ours, request] = by_import(command);
        expect_same(command, curl, ours, request);
        ++compared;
    }
    EXPECT_GE(compared, 60);
}

// The content type of a body no header types is compared too: curl sends data as a form,
// however it looks, and the file of -T with no Content-Type at all.
TEST_F(CurlOracle, UntypedBodiesGoWithTheTypeCurlGivesThemOrNone) {
    for (const char* line : {"curl URL -d '{\"a\":1}'", "curl URL --data-raw ' [1]'", "curl URL -d a=1", "curl URL -d @one.txt",
                             "curl URL --data-binary @payload.json", "curl URL -d @lines.txt", "curl URL -T up.bin",
                             "curl URL --upload-file one.txt", "curl URL -T up.bin -X POST", "curl URL -T up.bin -X PATCH"}) {
        std::string command = line;
        engine::replace_all(command, "URL", server.url("/items/x"));
        const Echo curl = by_curl(command);
        const Echo ours = by_import(command).first;
        EXPECT_EQ(ours.body, curl.body) << command;
        EXPECT_EQ(content_type_of(ours), content_type_of(curl)) << command;
    }
}

// A HEAD with data goes with its body, as curl sends it, to a route whose HEAD reply announces
// nothing (curl would wait for any body it announced). The send ends at the reply's head, also
// where the head announces a body it does not bring.
TEST_F(CurlOracle, AHeadWithDataSendsWhatCurlSends) {
    for (const char* line : {"curl -X HEAD URL -d 'a=1'", "curl -X HEAD URL --data-binary @lines.txt",
                             "curl -X HEAD URL -H 'Content-Type: text/plain' -d x", "curl -X HEAD URL -T up.bin",
                             "curl -X HEAD URL -F a=1"}) {
        std::string command = line;
        engine::replace_all(command, "URL", server.url("/status/200"));
        (void)by_curl(command);
        const Echo curl = parse_echo(server.seen("/status/200"));
        const auto [reply, request] = sent_import(command);
        const Echo ours = parse_echo(server.seen("/status/200"));
        expect_same(command, curl, ours, request);
        EXPECT_EQ(content_type_of(ours), content_type_of(curl)) << command;
        EXPECT_EQ(reply.value("status", 0), 200) << command;

        engine::replace_all(command, "/status/200", "/items/head");
        const auto [announced, again] = sent_import(command);
        EXPECT_EQ(announced.value("status", 0), 200) << command;
        EXPECT_EQ(announced.value("body", "?"), "") << command;
        EXPECT_TRUE(announced.contains("headers") && announced["headers"].contains("content-length")) << announced.dump();
        EXPECT_EQ(parse_echo(server.seen("/items/head")).body, curl.body) << command;
    }
}

// Each URL of one command is a request of its own, sent with the command's options; a -T goes
// with the URL it stands before, as curl pairs them.
TEST_F(CurlOracle, EveryUrlOfACommandIsSentAsCurlSendsIt) {
    for (const char* line : {"curl URL/a URL/b -d a=1 -H 'X-A: 1'", "curl -T one.txt URL/a/ URL/b -H 'Content-Type: text/plain'",
                             "curl --url URL/a URL/b -G -d q=1"}) {
        std::string command = line;
        engine::replace_all(command, "URL", server.url("/items"));
        std::ofstream script(project / "command.sh", std::ios::binary | std::ios::trunc);
        script << command << " -s --no-include -o first.out -o second.out\n";
        script.close();
        const std::string run = "cd '" + project.string() + "' && rm -f first.out second.out && bash command.sh 2>/dev/null";
        ASSERT_EQ(std::system(run.c_str()), 0) << command;
        auto imported = app("import_curl", {{"input", command}, {"workspaceDir", project.string()}}).reply;
        ASSERT_TRUE(imported.ok) << imported.error;
        const Json& requests = imported.value["requests"];
        ASSERT_EQ(requests.size(), 2u) << requests.dump();
        for (std::size_t i = 0; i < 2; ++i) {
            const Echo curl = parse_echo(read_file(project / (i == 0 ? "first.out" : "second.out")));
            const Json& request = requests[i];
            expect_same(command, curl, send_plain(request), request);
        }
    }
}

// A URL's globs make the requests curl makes of it, in its order: curl names each reply's file
// by the glob's choice.
TEST_F(CurlOracle, AGlobbedUrlIsSentAsCurlSendsEachOfItsUrls) {
    const struct {
        const char* line;
        std::vector<std::string> choices;
    } cases[] = {
        {"curl 'URL/{b,a}' -H 'X-A: 1'", {"b", "a"}},
        {"curl 'URL/p[1-3]' -d x=1", {"1", "2", "3"}},
    };
    for (const auto& c : cases) {
        std::string command = c.line;
        engine::replace_all(command, "URL", server.url("/items"));
        std::ofstream script(project / "command.sh", std::ios::binary | std::ios::trunc);
        script << command << " -s --no-include -o 'glob_#1.out'\n";
        script.close();
        const std::string run = "cd '" + project.string() + "' && rm -f glob_*.out && bash command.sh 2>/dev/null";
        ASSERT_EQ(std::system(run.c_str()), 0) << command;
        auto imported = app("import_curl", {{"input", command}, {"workspaceDir", project.string()}}).reply;
        ASSERT_TRUE(imported.ok) << imported.error;
        const Json& requests = imported.value["requests"];
        ASSERT_EQ(requests.size(), c.choices.size()) << requests.dump();
        for (std::size_t i = 0; i < c.choices.size(); ++i) {
            const Echo curl = parse_echo(read_file(project / ("glob_" + c.choices[i] + ".out")));
            const Json& request = requests[i];
            expect_same(command, curl, send_plain(request), request);
        }
    }
}

// Commands whose sending needs what no import carries: files and standard input, shell
// expansion, credentials, cookie files, proxies, compression, protocol upgrades, ranges and
// methods outside the seven a request can hold.
bool sample_applies(const std::string& text) {
    // Only loopback: a sample that names another host is never sent.
    if (text.find("localhost:28139") == std::string::npos || text.find("https://localhost") != std::string::npos)
        return false;
    static const char* const outside[] = {
        "<", "$", "`", "@", " -T", "--upload-file", " -F", "--form", " -u", "--user", " -U", " -b", "--cookie", " -x",
        "--proxy", "--cert", "--compressed", "--json", "--url-query", "--next", "--http2", "--digest", "--oauth2",
        "--trace", " -I", "--head", "--data-urlencode", "--range", "-X wHat"};
    for (const char* piece : outside)
        if (text.find(piece) != std::string::npos) return false;
    return true;
}

TEST_F(CurlOracle, SampleCommandsSendWhatTheirImportsSend) {
    const fs::path samples = fs::path(std::getenv("MORVANE_SOURCE_DIR")) / ".." / "shared" / "testdata" / "curl";
    const std::string target = server.origin().substr(server.origin().find("://") + 3) + "/items/x";
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(samples)) {
        std::string text = read_file(entry.path());
        if (!sample_applies(text)) continue;
        // Every sample names one local origin; both sides are pointed at the echo route instead.
        engine::replace_all(text, "localhost:28139", target);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        const std::string name = entry.path().filename().string();
        const Echo curl = by_curl(text);
        const auto [ours, request] = by_import(text);
        expect_same(name, curl, ours, request);
        ++compared;
    }
    EXPECT_GE(compared, 30);
}

}  // namespace
}  // namespace morvane::desktop
