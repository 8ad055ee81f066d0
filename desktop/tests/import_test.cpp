#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "secrets/store.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using schema::TextMap;

struct ImportCommandsTest : ::testing::Test {
    testing::TestApp app;
    fs::path folder = testing::scratch_dir("import");

    std::string write(const std::string& name, const std::string& text) {
        const fs::path path = folder / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // The answer of `command` for `input` (a curl text, or a file's text), imported into a new
    // project folder of its own, `project`.
    morvane::desktop::Reply import_into(const fs::path& project, const char* command, const std::string& input) {
        fs::create_directories(project);
        Json args = {{"workspaceDir", project.string()}};
        if (std::string_view(command) == "import_curl") args["input"] = input;
        else args["path"] = write(project.filename().string() + ".json", input);
        return app(command, args).reply;
    }

    // The import's requests saved into `project` as the page saves them, then the names of the
    // project's files that hold `value`.
    std::vector<std::string> saved_files_holding(const fs::path& project, const Json& requests, const std::string& value) {
        Json collection = {{"formatVersion", 1}, {"name", "imported"}, {"requests", requests}};
        auto saved = app("write_collection", {{"workspaceDir", project.string()}, {"name", "requests.yaml"}, {"collection", collection}}).reply;
        EXPECT_TRUE(saved.ok) << saved.error;
        std::vector<std::string> holding;
        for (const auto& entry : fs::recursive_directory_iterator(project)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find(value) != std::string::npos) holding.push_back(entry.path().filename().string());
        }
        return holding;
    }
};

TEST_F(ImportCommandsTest, CurlAnswersTheRequestsAsTheRequestWriterWritesThem) {
    auto reply = app("import_curl", {{"input", "curl -XPOST 'https://api.test/items?a=1' -H 'X-K: v' -d '{}'\ncurl https://api.test"}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, Json::parse(R"({"requests":[
        {"name":"POST /items","protocol":"http","method":"POST","url":"https://api.test/items","query":{"a":"1"},
         "headers":{"X-K":"v"},"body":{"contentType":"application/x-www-form-urlencoded","content":"{}"}},
        {"name":"GET https://api.test","protocol":"http","method":"GET","url":"https://api.test"}],
        "skipped":["POST /items: the data looks like JSON, but without a Content-Type header curl sends it as application/x-www-form-urlencoded, and so does the request"],"secrets":{},"variables":[]})"));
}

TEST_F(ImportCommandsTest, CurlAnswersNotesAndTheCredentialsBySecretName) {
    auto reply = app("import_curl", {{"input", "curl -u ann:pw -x http://proxy:3128 https://a.test\n"
                                               "curl --oauth2-bearer tok -b jar.txt https://b.test/x"}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["requests"][0]["auth"], Json::parse(R"({"inline":{"scheme":"basic","username":"ann","valueRef":"curl-basic-ann"}})"));
    EXPECT_EQ(reply.value["requests"][1]["auth"], Json::parse(R"({"inline":{"scheme":"bearer","valueRef":"curl-bearer"}})"));
    EXPECT_EQ(reply.value["secrets"], Json::parse(R"({"curl-basic-ann":"pw","curl-bearer":"tok"})"));
    EXPECT_EQ(reply.value["skipped"], Json::parse(R"([
        "GET https://a.test: `-x http://proxy:3128` is not carried into the request",
        "GET /x: `-b jar.txt` reads cookies from a file, which an import does not carry; it was left out"])"));
}

// A later import never answers a name the project holds under another value: storing its
// secret would change what the earlier request sends.
TEST_F(ImportCommandsTest, CurlSecretNamesNeverReplaceAProjectSecret) {
    testing::scratch_data_dir();
    const std::string project = "import-secrets-" + folder.filename().string();
    auto import = [&](const std::string& input) {
        auto reply = app("import_curl", {{"input", input}, {"projectId", project}}).reply;
        EXPECT_TRUE(reply.ok) << reply.error;
        for (const auto& [name, value] : reply.value["secrets"].items()) {
            auto set = app("secret_set", {{"projectId", project}, {"key", name}, {"value", value}, {"keychain", false}}).reply;
            EXPECT_TRUE(set.ok) << set.error;
        }
        return reply.value;
    };
    const struct {
        const char* input;
        const char* basic;   // the secret the first request's inline auth reads
        const char* bearer;  // the second request's
        const char* stored;  // what the import answers to store
    } steps[] = {
        {"curl -u alice:first-pass https://a.test\ncurl --oauth2-bearer t1 https://a.test", "curl-basic-alice", "curl-bearer",
         R"({"curl-basic-alice":"first-pass","curl-bearer":"t1"})"},
        {"curl -u alice:second-pass https://a.test\ncurl --oauth2-bearer t2 https://a.test", "curl-basic-alice-2",
         "curl-bearer-2", R"({"curl-basic-alice-2":"second-pass","curl-bearer-2":"t2"})"},
        {"curl -u alice:first-pass https://a.test\ncurl --oauth2-bearer t2 https://a.test", "curl-basic-alice",
         "curl-bearer-2", "{}"},
        {"curl -u alice:third-pass https://a.test\ncurl -u alice:third-pass https://b.test", "curl-basic-alice-3",
         "curl-basic-alice-3", R"({"curl-basic-alice-3":"third-pass"})"},
    };
    for (const auto& step : steps) {
        const Json answer = import(step.input);
        EXPECT_EQ(answer["requests"][0]["auth"]["inline"]["valueRef"], step.basic) << step.input;
        EXPECT_EQ(answer["requests"][1]["auth"]["inline"]["valueRef"], step.bearer) << step.input;
        EXPECT_EQ(answer["secrets"], Json::parse(step.stored)) << step.input;
    }
}

// Given the store, an import keeps each credential itself before the value leaves its request,
// and answers the names it kept instead of the values.
TEST_F(ImportCommandsTest, AnImportGivenTheStoreKeepsEachCredentialBeforeItLeavesTheRequest) {
    testing::scratch_data_dir();
    const std::string project = "import-keeps-" + folder.filename().string();
    const std::string har = write("keeps.har", R"({"log":{"entries":[{"request":{"method":"GET","url":"https://a.test/x",)"
                                               R"("headers":[{"name":"Authorization","value":"Bearer har-keep-1"}]}}]}})");
    const struct {
        const char* command;
        Json args;
        std::vector<std::string> kept;
        TextMap values;
    } cases[] = {
        {"import_curl", {{"input", "curl -b 'sid=keep-ck-1' -u ann:keep-pw-1 https://a.test"}},
         {"curl-basic-ann", "curl-cookie"}, {{"curl-basic-ann", "keep-pw-1"}, {"curl-cookie", "sid=keep-ck-1"}}},
        {"import_har", {{"path", har}}, {"har-bearer"}, {{"har-bearer", "har-keep-1"}}},
    };
    for (const auto& c : cases) {
        Json args = c.args;
        args["projectId"] = project;
        args["keychain"] = false;
        auto reply = app(c.command, args).reply;
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value["secrets"], Json::object()) << c.command;
        auto kept = reply.value["keptSecrets"].get<std::vector<std::string>>();
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, c.kept) << c.command;
        std::vector<std::string> names;
        for (const auto& [name, value] : c.values) names.push_back(name);
        EXPECT_EQ(commands::secrets::read_secrets(commands::secrets::process_store(), project, names), c.values);
        for (const auto& [name, value] : c.values)
            EXPECT_EQ(reply.value["requests"].dump().find(value), std::string::npos) << reply.value.dump();
    }
}

// What the page saves of an import holds no credential: each is a project secret the request
// names, and the notes say where it went.
TEST_F(ImportCommandsTest, ImportsWriteNoCredentialIntoTheProject) {
    const auto har = [](const std::string& headers, const std::string& post = "") {
        return R"({"log":{"entries":[{"request":{"method":"POST","url":"https://a.test/x","headers":[)" + headers + "]" +
               post + "}}]}}";
    };
    const auto postman = [](const std::string& request) { return R"({"item":[{"name":"R","request":)" + request + "}]}"; };
    const struct {
        const char* command;
        std::string input;
        const char* credential;  // the value no project file may hold
        const char* secret;      // the secret whose value holds it
        const char* reads;       // where the request reads it: its inline scheme, or the field that holds {{secret}}
        // A second credential of the same request: its value, its secret, and the field that reads it as {{secret}}.
        const char* also = nullptr;
        const char* also_secret = nullptr;
        const char* also_at = nullptr;
    } cases[] = {
        {"import_curl", "curl -H 'Authorization: Bearer c-tok-1' https://a.test", "c-tok-1", "curl-bearer", "bearer"},
        {"import_curl", "curl -H 'authorization: Basic dTE6cC1zZWNyZXQtMQ==' https://a.test", "p-secret-1",
         "curl-basic-u1", "basic"},
        {"import_curl", "curl -H 'Authorization: Token t-9' https://a.test", "t-9", "curl-authorization", "apiKey"},
        {"import_curl", "curl https://bob:url-pass-1@a.test/x", "url-pass-1", "curl-basic-bob", "basic"},
        {"import_curl", "curl -b 'sid=cookie-1; theme=dark' https://a.test", "cookie-1", "curl-cookie", "/headers/Cookie"},
        {"import_curl", "curl -F user=u -F password=form-pass-1 https://a.test", "form-pass-1", "curl-field-password",
         "/body/parts/1/value"},
        {"import_har", har(R"({"name":"Authorization","value":"Bearer har-tok-1"})"), "har-tok-1", "har-bearer", "bearer"},
        {"import_har", har(R"({"name":"cookie","value":"session=har-cookie-1"})"), "har-cookie-1", "har-cookie", "/headers/cookie"},
        {"import_postman", postman(R"({"url":"https://a.test","auth":{"type":"bearer","bearer":{"token":"pm-tok-1"}}})"),
         "pm-tok-1", "postman-bearer", "bearer"},
        {"import_postman",
         postman(R"({"url":"https://a.test","auth":{"type":"basic","basic":{"username":"ann","password":"pm-pass-1"}}})"),
         "pm-pass-1", "postman-basic-ann", "basic"},
        {"import_postman",
         postman(R"({"url":"https://a.test","auth":{"type":"apikey","apikey":{"key":"X-Key","value":"pm-key-1","in":"query"}}})"),
         "pm-key-1", "postman-apikey-x-key", "apiKey"},
        {"import_postman",
         postman(R"({"url":"https://a.test","header":[{"key":"Authorization","value":"Bearer pm-tok-2"}]})"), "pm-tok-2",
         "postman-bearer", "bearer"},
        {"import_curl", "curl -b 'session=ck-2' https://alice:pw-2@a.test", "pw-2", "curl-basic-alice", "basic", "ck-2",
         "curl-cookie", "/headers/Cookie"},
        {"import_curl", "curl -b 'sid=ck-3' -F user=u -F password=fp-3 https://a.test", "ck-3", "curl-cookie",
         "/headers/Cookie", "fp-3", "curl-field-password", "/body/parts/1/value"},
        {"import_har",
         har(R"({"name":"Authorization","value":"Bearer har-tok-2"},{"name":"Cookie","value":"sid=har-ck-2"})"),
         "har-tok-2", "har-bearer", "bearer", "har-ck-2", "har-cookie", "/headers/Cookie"},
        {"import_postman",
         postman(R"({"url":"https://a.test","header":[{"key":"Authorization","value":"Token pm-tok-3"}],)"
                 R"("auth":{"type":"apikey","apikey":{"key":"k","value":"pm-key-3","in":"query"}}})"),
         "pm-key-3", "postman-apikey-k", "apiKey", "pm-tok-3", "postman-authorization", "/headers/Authorization"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path project = folder / ("project-" + std::to_string(n++));
        auto reply = import_into(project, c.command, c.input);
        ASSERT_TRUE(reply.ok) << c.input << ": " << reply.error;
        ASSERT_EQ(reply.value["secrets"].size(), c.also ? 2u : 1u) << reply.value.dump();
        EXPECT_NE(reply.value["secrets"].value(c.secret, "").find(c.credential), std::string::npos) << reply.value.dump();
        const Json& request = reply.value["requests"][0];
        // Each credential that stays where it stands reads a secret of its own by its name, never
        // the shared {{token}}, which a variable of the user's may hold.
        Json refs = Json::array();
        if (c.reads[0] == '/') {
            EXPECT_EQ(request.value(Json::json_pointer(c.reads), ""), std::string("{{") + c.secret + "}}") << request.dump();
            EXPECT_FALSE(request["auth"].contains("inject")) << request.dump();
            EXPECT_EQ(request["auth"]["inline"]["valueRef"], "") << c.input;
            refs.push_back(c.secret);
        } else {
            EXPECT_EQ(request["auth"]["inline"]["scheme"], c.reads) << request.dump();
            EXPECT_EQ(request["auth"]["inline"]["valueRef"], c.secret) << c.input;
        }
        if (c.also) {
            EXPECT_NE(reply.value["secrets"].value(c.also_secret, "").find(c.also), std::string::npos) << reply.value.dump();
            EXPECT_EQ(request.value(Json::json_pointer(c.also_at), ""), std::string("{{") + c.also_secret + "}}")
                << request.dump();
            refs.push_back(c.also_secret);
        }
        EXPECT_EQ(request["auth"]["inline"].value("secretRefs", Json::array()), refs) << request.dump();
        const auto noted = [&](const char* secret) {
            return std::any_of(reply.value["skipped"].begin(), reply.value["skipped"].end(), [&](const Json& note) {
                return note.get<std::string>().find(std::string("`") + secret + "`") != std::string::npos;
            });
        };
        EXPECT_TRUE(noted(c.secret)) << reply.value["skipped"].dump();
        if (c.also) {
            EXPECT_TRUE(noted(c.also_secret)) << reply.value["skipped"].dump();
        }

        for (const char* value : {c.credential, c.also ? c.also : c.credential})
            EXPECT_EQ(saved_files_holding(project, reply.value["requests"], value), std::vector<std::string>{}) << c.input;
    }
}

// Every place a credential stands in a request, through each of the three importers, however
// many one request carries: each value becomes a secret of its own that the request reads, and
// no file of the project holds it once the requests are saved.
TEST_F(ImportCommandsTest, EveryCredentialOfEveryImportBecomesASecretTheRequestReads) {
    const auto har = [](const std::string& request) { return R"({"log":{"entries":[{"request":)" + request + "}]}}"; };
    const auto postman = [](const std::string& request) { return R"({"item":[{"name":"R","request":)" + request + "}]}"; };
    const struct {
        const char* command;
        std::string input;
        std::vector<std::string> credentials;
    } cases[] = {
        {"import_curl",
         "curl https://a.test -H 'X-Api-Key: ck1' -H 'X-TYPESENSE-API-KEY: ck2' -H 'X-Auth-Token: ck3' -H 'Private-Token: ck4'",
         {"ck1", "ck2", "ck3", "ck4"}},
        {"import_curl", "curl 'https://a.test/x?api_key=ck5&q=1' -b 'sid=ck6' -u bob:ck7", {"ck5", "ck6", "ck7"}},
        {"import_curl", "curl 'https://a.test/x?access_token=ck8&q=1&q=2' -d 'user=u&password=ck9' -d 'client_secret=ck10'",
         {"ck8", "ck9", "ck10"}},
        {"import_curl", R"(curl https://a.test -H 'Content-Type: application/json' -d '{"password":"ck11","n":[{"token":"ck12"}]}')",
         {"ck11", "ck12"}},
        {"import_curl", "curl https://a.test --data-urlencode 'SipAuthPassword=ck13' -H 'Authorization: Bearer ck14'",
         {"ck13", "ck14"}},
        {"import_curl", "curl https://a.test -F token=ck15 -F user=u -F api_key=ck16", {"ck15", "ck16"}},
        {"import_postman",
         postman(R"({"method":"POST","url":{"raw":"https://a.test/x?api_key=pk1","host":["a","test"],"path":["x"],
                     "query":[{"key":"api_key","value":"pk1"}]},
                     "header":[{"key":"X-Api-Key","value":"pk2"},{"key":"Cookie","value":"sid=pk3"}],
                     "auth":{"type":"bearer","bearer":{"token":"pk4"}},
                     "body":{"mode":"urlencoded","urlencoded":[{"key":"password","value":"pk5"},{"key":"u","value":"n"}]}})"),
         {"pk1", "pk2", "pk3", "pk4", "pk5"}},
        {"import_postman",
         postman(R"({"method":"POST","url":"https://a.test","body":{"mode":"raw","raw":"{\"user\":{\"password\":\"pk6\"},\"apiKey\":\"pk7\"}",
                     "options":{"raw":{"language":"json"}}}})"),
         {"pk6", "pk7"}},
        {"import_postman",
         postman(R"({"method":"POST","url":"https://a.test","body":{"mode":"formdata","formdata":[
                     {"key":"token","value":"pk8","type":"text"},{"key":"secret","value":"pk9","type":"text"}]}})"),
         {"pk8", "pk9"}},
        {"import_har",
         har(R"({"method":"POST","url":"https://a.test/x?api_key=hk1&q=1",
                 "queryString":[{"name":"api_key","value":"hk1"},{"name":"q","value":"1"}],
                 "headers":[{"name":"X-Auth-Token","value":"hk2"},{"name":"cookie","value":"s=hk3"},
                            {"name":"Authorization","value":"Bearer hk4"}],
                 "postData":{"mimeType":"application/x-www-form-urlencoded","text":"user=u&password=hk5"}})"),
         {"hk1", "hk2", "hk3", "hk4", "hk5"}},
        {"import_har",
         har(R"({"method":"POST","url":"https://a.test/j","headers":[],
                 "postData":{"mimeType":"application/json","text":"{\"token\": \"hk6\", \"n\": 1}"}})"),
         {"hk6"}},
        {"import_har",
         har(R"({"method":"POST","url":"https://a.test/m","headers":[],
                 "postData":{"mimeType":"multipart/form-data; boundary=XyZ",
                             "text":"--XyZ\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nhk7\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nfile text\r\n--XyZ--\r\n"}})"),
         {"hk7"}},
        // Names read by their word parts, beside names that only look alike.
        {"import_curl",
         "curl 'https://a.test/s3?X-Amz-Signature=cn1&X-Amz-Credential=cn2&sig=cn3&signature=cn4&key=cn5&page=2"
         "&keyword=kw&email=ann@a.test&id=42' -H 'X-Auth-Key: cn6' -H 'Ocp-Apim-Subscription-Key: cn7' "
         "-H 'X-Functions-Key: cn8' -H 'Proxy-Authorization: Bearer cn9' -H 'X-Session-Id: cn10' -H 'X-Author: Ann' "
         "-H 'X-Passenger-Count: 2'",
         {"cn1", "cn2", "cn3", "cn4", "cn5", "cn6", "cn7", "cn8", "cn9", "cn10"}},
        {"import_curl",
         "curl https://a.test -d 'private_key=cn11&jwt=cn12&passphrase=cn13&session_id=cn14&otp=cn15&author=me"
         "&passenger=2&token_type=bearer' -H 'X-Pass: cn16' -H 'X-Passphrase: cn17' -H 'X-User-Pin: cn18'",
         {"cn11", "cn12", "cn13", "cn14", "cn15", "cn16", "cn17", "cn18"}},
        // Values by their shape, whatever they are named; an empty token is none.
        {"import_curl",
         "curl https://a.test -H 'X-Upstream: Bearer cv1' -F 'authorization=Bearer cv2' -F 'note=Basic Y3YzOnB3' "
         "-F 'auth=Bearer cv4' -F 'subject=Bearer of news'",
         {"cv1", "cv2", "Y3YzOnB3", "cv4"}},
        {"import_curl",
         R"(curl https://a.test -H 'Content-Type: application/json' -d '{"assertion":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJjdjUifQ.c2ln",)"
         R"("hook":"https://u:cv6@hook.test/x","aws":"AKIAIOSFODNN7CV7XYZ0","pem":"-----BEGIN PRIVATE KEY-----
MIIcv8
-----END PRIVATE KEY-----",)"
         R"("user":"ann@a.test","page":3}')",
         {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJjdjUifQ.c2ln", "cv6", "AKIAIOSFODNN7CV7XYZ0", "MIIcv8"}},
        {"import_curl", "curl https://a.test -H 'Authorization: Bearer' -d 'auth=Bearer'", {}},
        // Two header names that differ in case only are one secret, once per value.
        {"import_curl", "curl https://a.test -H 'X-Token: cd1' -H 'x-token: cd1' -d 'token=cd1'", {"cd1"}},
        {"import_postman", postman(R"({"url":"http://alice:pm-url-1@a.test/get"})"), {"pm-url-1"}},
        {"import_postman",
         postman(R"({"method":"POST","url":"https://a.test/s?sig=pn1&page=2","header":[{"key":"X-Goog-Signature","value":"pn2"},
                     {"key":"X-Amz-Security-Token","value":"pn3"},{"key":"X-Author","value":"Ann"}],
                     "body":{"mode":"urlencoded","urlencoded":[{"key":"note","value":"Bearer pn4"},{"key":"keyword","value":"k"}]}})"),
         {"pn1", "pn2", "pn3", "pn4"}},
        {"import_har",
         har(R"({"method":"POST","url":"https://a.test/h?sig=hn1&page=3&bare&p=a/b",
                 "headers":[{"name":"X-Amz-Security-Token","value":"hn2"},{"name":"Authorization","value":"Bearer"},
                            {"name":"X-Forwarded-Jwt","value":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJobjMifQ.c2ln"}],
                 "postData":{"mimeType":"application/x-www-form-urlencoded","text":"authorization=Bearer%20hn4&author=me"}})"),
         {"hn1", "hn2", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJobjMifQ.c2ln", "hn4"}},
        // A test that expects a kept credential reads its secret.
        {"import_postman",
         R"({"item":[{"name":"R","event":[{"listen":"test","script":{"exec":["pm.test(\"t\", function () {",
             "  pm.expect(pm.response.json().token).to.eql(\"pe-1\");","});"]}}],
             "request":{"url":"https://a.test","header":[{"key":"X-Token","value":"pe-1"}]}}]})",
         {"pe-1"}},
        // A key in the path of a request named after its URL: the name does not hold it either.
        {"import_curl", "curl https://a.test/v1/sk_live_0123456789abcdef/x", {"sk_live_0123456789abcdef"}},
        {"import_har", har(R"({"method":"GET","url":"https://a.test/k/sk_live_0123456789abcdeh","headers":[]})"),
         {"sk_live_0123456789abcdeh"}},
        {"import_postman", R"({"item":[{"name":"","request":{"url":"https://a.test/k/sk_live_0123456789abcdeg"}}]})",
         {"sk_live_0123456789abcdeg"}},
        // A script's literals, translated or left in its hook, read their secrets as a hook does.
        {"import_postman",
         R"~({"item":[{"name":"R","request":"https://a.test","event":[{"listen":"prerequest","script":{"exec":[
             "pm.environment.set(\"token\", \"ps-1\");","const apiKey = 'ps-2';"]}},
             {"listen":"test","script":{"exec":"pm.test('t', () => pm.expect(pm.response.json().jwt).to.eql('ps-3'))"}}]}]})~",
         {"ps-1", "ps-2", "ps-3"}},
        // The user's own {{token}} stays theirs: the API key beside it reads a secret by its name.
        {"import_postman",
         postman(R"({"url":"https://a.test","header":[{"key":"X-Api-Key","value":"pk10"}],
                     "auth":{"type":"bearer","bearer":{"token":"{{token}}"}}})"),
         {"pk10"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path project = folder / ("every-" + std::to_string(n++));
        auto reply = import_into(project, c.command, c.input);
        ASSERT_TRUE(reply.ok) << c.input << ": " << reply.error;
        const Json& secrets = reply.value["secrets"];
        ASSERT_EQ(reply.value["requests"].size(), 1u) << c.input;
        const Json& request = reply.value["requests"][0];
        const std::string written = request.dump();
        const Json inline_auth = request.value(Json::json_pointer("/auth/inline"), Json::object());
        for (const std::string& credential : c.credentials) {
            // Its own secret: the value, or a cookie's pair around it.
            std::string name;
            for (const auto& [key, value] : secrets.items())
                if (value.get<std::string>().find(credential) != std::string::npos) name = key;
            ASSERT_FALSE(name.empty()) << c.input << ": " << credential << " in " << secrets.dump();
            // The request reads it: as its inline secret, or by name as one of the further ones.
            const Json further = inline_auth.value("secretRefs", Json::array());
            const bool reads = inline_auth.value("valueRef", "") == name ||
                               (std::find(further.begin(), further.end(), name) != further.end() &&
                                written.find("{{" + name + "}}") != std::string::npos) ||
                               written.find(R"(mrv.secret(\")" + name + R"(\"))") != std::string::npos ||
                               written.find(R"("expected":"\"{{)" + name + R"(}}\"")") != std::string::npos;
            EXPECT_TRUE(reads) << c.input << ": " << name << " in " << written;
            EXPECT_EQ(written.find(credential), std::string::npos) << c.input << ": " << written;
            EXPECT_EQ(reply.value["skipped"].dump().find(credential), std::string::npos) << c.input << ": " << reply.value["skipped"];
            EXPECT_EQ(saved_files_holding(project, reply.value["requests"], credential), std::vector<std::string>{}) << c.input;
        }
        EXPECT_EQ(secrets.size(), c.credentials.size()) << c.input << ": " << secrets.dump();
        // No credential reads the shared {{token}}: only what the source wrote itself does.
        const auto tokens = [](const std::string& text) {
            std::size_t count = 0;
            for (auto at = text.find("{{token}}"); at != std::string::npos; at = text.find("{{token}}", at + 1)) ++count;
            return count;
        };
        EXPECT_EQ(tokens(written), tokens(c.input)) << c.input << ": " << written;
    }
}

TEST_F(ImportCommandsTest, FailuresArriveAsTheirDisplayText) {
    const fs::path missing = folder / "missing.har";
    const fs::path huge = folder / "huge.json";
    std::ofstream(huge).close();
    fs::resize_file(huge, (std::uintmax_t{64} << 20) + 1);  // sparse: no disk is used
    const std::string not_utf8 = write("latin1.har", "{\"log\":{\"entries\":[]}}\xE9");
    const struct {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"import_curl", {{"input", "  "}}, "import failed: no curl command found"},
        {"import_curl", {{"input", "curl -X GET"}}, "import failed: no URL found in curl command"},
        {"import_har", {{"path", missing.string()}},
         "reading " + missing.string() + ": No such file or directory"},
        {"import_har", {{"path", not_utf8}}, "reading " + not_utf8 + ": stream did not contain valid UTF-8"},
        {"import_har", {{"path", write("empty.har", R"({"log":{"entries":[]}})")}},
         "import failed: HAR contained no importable requests"},
        {"import_har", {{"path", write("list.har", "[]")}}, "import failed: HAR has no log.entries array"},
        {"import_har", {{"path", folder.string()}}, "reading " + folder.string() + ": " + folder.string() + " is not a regular file"},
        {"import_har", {{"path", huge.string()}},
         "reading " + huge.string() + ": " + huge.string() + " is larger than 64 MiB, the largest import"},
        {"import_postman", {{"path", huge.string()}},
         "reading " + huge.string() + ": " + huge.string() + " is larger than 64 MiB, the largest import"},
    };
    for (const auto& c : cases) {
        auto reply = app(c.command, c.args).reply;
        ASSERT_FALSE(reply.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(reply.error, c.error) << c.command;
    }
    auto reply = app("import_har", {{"path", write("bad.har", "{")}}).reply;
    ASSERT_FALSE(reply.ok);
    EXPECT_TRUE(reply.error.starts_with("import failed: invalid HAR JSON: ")) << reply.error;
}

TEST_F(ImportCommandsTest, HarReadsTheFileWithItsByteOrderMark) {
    const std::string path = write("capture.har", "\xEF\xBB\xBF" R"({"log":{"entries":[
        {"request":{"method":"GET","url":"https://a.test/users/7?x=1","headers":[{"name":"Host","value":"a.test"},
          {"name":"Accept","value":"*/*"}]}}]}})");
    auto reply = app("import_har", {{"path", path}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, Json::parse(R"({"requests":[{"name":"GET /users/{{id}}","protocol":"http","method":"GET",
        "url":"https://a.test/users/{{id}}?x=1","headers":{"Accept":"*/*"}}],"skipped":[],"secrets":{}})"));
}

// An imported file is a party the user does not control: it keeps no path that leads out of
// the project (absolute, "..", or through a link), and paths inside stay, relative.
TEST_F(ImportCommandsTest, ImportsKeepNoPathOutsideTheProject) {
    const fs::path project = folder / "project";
    const fs::path outside = folder / "outside";
    fs::create_directories(project / "data");
    fs::create_directories(outside);
    std::ofstream(project / "data" / "in.txt") << "inside";
    std::ofstream(outside / "secret.txt") << "secret";
    fs::create_directory_symlink(outside, project / "out");
    const std::string secret = (outside / "secret.txt").string();
    const std::string inside = (project / "data" / "in.txt").string();

    auto curl = app("import_curl", {{"workspaceDir", project.string()},
                                    {"input", "curl https://a.test/f -F 'a=@" + secret + "' -F b=@data/in.txt -F 'c=@" + inside +
                                                  "' -F d=@out/secret.txt -F 'e=<../outside/secret.txt'\n"
                                                  "curl https://a.test/d --data-binary @../outside/secret.txt\n"
                                                  "curl https://a.test/t/ -T " + secret}}).reply;
    ASSERT_TRUE(curl.ok) << curl.error;
    EXPECT_EQ(curl.value["requests"][0]["body"]["parts"], Json::parse(R"([
        {"name":"b","kind":"file","filePath":"data/in.txt","contentType":"text/plain"},
        {"name":"c","kind":"file","filePath":"data/in.txt","contentType":"text/plain"}])"));
    EXPECT_FALSE(curl.value["requests"][1].contains("body"));
    EXPECT_FALSE(curl.value["requests"][2].contains("body"));
    EXPECT_EQ(curl.value["skipped"], Json({
        "POST /f: file " + secret + " is outside the project and was left out",
        "POST /f: file out/secret.txt is outside the project and was left out",
        "POST /f: file ../outside/secret.txt is outside the project and was left out",
        "POST /d: file ../outside/secret.txt is outside the project and was left out",
        "PUT /t/secret.txt: file " + secret + " is outside the project and was left out"}));

    const std::string collection = write("outside.json", R"({"item":[
        {"name":"Form","request":{"method":"POST","url":"https://a.test/f","body":{"mode":"formdata","formdata":[
          {"key":"a","type":"file","src":"../../x"},{"key":"b","type":"file","src":")" + inside + R"("},
          {"key":"c","type":"file","src":["out/secret.txt"]}]}}},
        {"name":"File","request":{"method":"PUT","url":"https://a.test/u","body":{"mode":"file","file":{"src":")" + secret + R"("}}}}]})");
    auto postman = app("import_postman", {{"path", collection}, {"workspaceDir", project.string()}}).reply;
    ASSERT_TRUE(postman.ok) << postman.error;
    EXPECT_EQ(postman.value["requests"][0]["body"]["parts"], Json::parse(R"([{"name":"b","kind":"file","filePath":"data/in.txt"}])"));
    EXPECT_FALSE(postman.value["requests"][1]["body"].contains("filePath"));
    EXPECT_EQ(postman.value["skipped"], Json({
        "Form: file ../../x is outside the project and was left out",
        "Form: file out/secret.txt is outside the project and was left out",
        "File: file " + secret + " is outside the project and was left out"}));
}

// With no Secret Service on the bus, an import meant for the keychain keeps its credentials in the
// encrypted file and says so once, however many it keeps; Settings is told the file is in use.
struct NoSecretServiceImport : ImportCommandsTest {
    void SetUp() override {
        const char* asked = std::getenv("MORVANE_TEST_NO_SECRET_SERVICE");
        if (asked == nullptr || std::string(asked) != "1") GTEST_SKIP() << "runs with no session bus";
    }
};

TEST_F(NoSecretServiceImport, CredentialsMeantForTheKeychainAreKeptInTheFileAndSaidOnce) {
    testing::scratch_data_dir();
    const std::string project = "import-no-keychain-" + folder.filename().string();
    auto reply = app("import_curl", {{"input", "curl -b 'sid=nk-ck-1' -H 'Authorization: Bearer nk-tok-1' https://a.test"},
                                     {"projectId", project}, {"keychain", true}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    auto kept = reply.value["keptSecrets"].get<std::vector<std::string>>();
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"curl-bearer", "curl-cookie"}));
    const std::string said = "The keychain is not available on this desktop: the credentials were kept in the encrypted file.";
    EXPECT_EQ(std::count(reply.value["skipped"].begin(), reply.value["skipped"].end(), Json(said)), 1) << reply.value.dump();
    commands::secrets::Store restarted(commands::secrets::DATA_DIR, commands::secrets::process_store().keychain);
    EXPECT_EQ(commands::secrets::read_secrets(restarted, project, {"curl-bearer", "curl-cookie"}),
              (TextMap{{"curl-bearer", "nk-tok-1"}, {"curl-cookie", "sid=nk-ck-1"}}));
    EXPECT_EQ(app("secret_store", Json::object()).reply.value, "encrypted");
}

}  // namespace
}  // namespace morvane::desktop
