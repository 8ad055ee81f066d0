// newman is the oracle for the translated Postman tests: it runs a collection against the
// loopback server with its JSON reporter, our import translates the same collection, and each
// translated pm.test must pass or fail as it did under newman.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/import_postman.hpp"
#include "import/samples.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"
#include "support/test_server.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using engine::testing::TestServer;

using engine::import::testing::read_file;

// One request per case group; each pm.test holds one statement, so the n-th translated
// assertion of a request stands for its n-th test under newman.
const char* const collection = R"~({
  "info": {"name": "Oracle", "schema": "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},
  "item": [
    {"name": "Status", "request": {"method": "GET", "url": "{{base}}/status/201"},
     "event": [{"listen": "test", "script": {"exec": [
       "pm.test('201', function () { pm.response.to.have.status(201); });",
       "pm.test('not 200', function () { pm.response.to.have.status(200); });",
       "pm.test('code equals', function () { pm.expect(pm.response.code).to.equal(201); });",
       "pm.test('not 404', function () { pm.response.to.not.have.status(404); });",
       "pm.test('success', function () { pm.response.to.be.success; });",
       "pm.test('ok is 200 alone', function () { pm.response.to.be.ok; });",
       "pm.test('fast enough', function () { pm.expect(pm.response.responseTime).to.be.below(60000); });"
     ]}}]},
    {"name": "Missing", "request": {"method": "GET", "url": "{{base}}/status/404"},
     "event": [{"listen": "test", "script": {"exec": [
       "pm.test('ok fails', function () { pm.response.to.be.ok; });",
       "pm.test('code in list', function () { pm.expect(pm.response.code).to.be.oneOf([404, 410]); });"
     ]}}]},
    {"name": "Body", "request": {"method": "GET",
       "url": "{{base}}/reply?body={\"id\":7,\"name\":\"ab\",\"tags\":[\"x\",\"y\"],\"empty\":[]}&header=X-Id:42"},
     "event": [{"listen": "test", "script": {"exec": [
       "const json = pm.response.json();",
       "pm.test('id', function () { pm.expect(json.id).to.eql(7); });",
       "pm.test('name wrong', function () { pm.expect(json.name).to.eql('zz'); });",
       "pm.test('two tags', function () { pm.expect(json.tags).to.have.lengthOf(2); });",
       "pm.test('tag x', function () { pm.expect(json.tags).to.include('x'); });",
       "pm.test('tag z', function () { pm.expect(json.tags).to.include('z'); });",
       "pm.test('first tag', function () { pm.expect(json.tags[0]).to.equal('x'); });",
       "pm.test('name pattern', function () { pm.expect(json.name).to.match(/^a/); });",
       "pm.test('name pattern fails', function () { pm.expect(json.name).to.match(/^b/); });",
       "pm.test('id above', function () { pm.expect(json.id).to.be.above(10); });",
       "pm.test('id below', function () { pm.expect(json.id).to.be.below(10); });",
       "pm.test('name one of', function () { pm.expect(json.name).to.be.oneOf(['ab', 'cd']); });",
       "pm.test('not the name', function () { pm.expect(json.name).to.not.eql('ab'); });",
       "pm.test('empty', function () { pm.expect(json.empty).to.be.empty; });",
       "pm.test('header', function () { pm.response.to.have.header('X-Id'); });",
       "pm.test('header value', function () { pm.response.to.have.header('X-Id', '41'); });",
       "pm.test('header read', function () { pm.expect(pm.response.headers.get('X-Id')).to.eql('42'); });",
       "pm.test('no such header', function () { pm.expect(pm.response.headers.get('X-None')).to.exist; });"
     ]}}]}
  ]
})~";

TEST(NewmanOracle, TranslatedTestsPassAndFailAsUnderNewman) {
    TestServer server;
    testing::TestApp app;
    const fs::path scratch = testing::scratch_dir("newman-oracle");
    const fs::path peers = fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "tests" / "peers";
    std::ofstream(scratch / "oracle.json") << collection;
    const std::string run = "cd '" + peers.string() + "' && node_modules/.bin/newman run '" + (scratch / "oracle.json").string() +
                            "' --env-var 'base=" + server.origin() + "' -r json --reporter-json-export '" +
                            (scratch / "report.json").string() + "' > /dev/null 2>&1";
    // newman exits non-zero when a test fails, as some here do on purpose.
    (void)std::system(run.c_str());
    const Json report = Json::parse(read_file(scratch / "report.json"));

    auto imported = commands::import::import_postman_text(collection);
    ASSERT_TRUE(imported) << imported.error().message;
    ASSERT_EQ(imported->requests.size(), 3u);
    const Json& executions = report["run"]["executions"];
    ASSERT_EQ(executions.size(), 3u);
    std::size_t compared = 0;
    for (std::size_t r = 0; r < 3; ++r) {
        const schema::Request& request = imported->requests[r];
        ASSERT_TRUE(request.tests) << request.name;
        Json args = {{"method", std::string(schema::to_text(request.method))}, {"url", request.url},
                     {"query", request.query}, {"headers", request.headers}, {"envVariables", {{"base", server.origin()}}},
                     {"tests", schema::write_json(*request.tests)}};
        auto reply = app("send_request", args).reply;
        ASSERT_TRUE(reply.ok) << request.name << ": " << reply.error;
        const Json& ours = reply.value["tests"];
        const Json& theirs = executions[r]["assertions"];
        ASSERT_EQ(ours.size(), theirs.size()) << request.name << ": " << ours.dump();
        for (std::size_t i = 0; i < theirs.size(); ++i) {
            const bool passed_there = !theirs[i].contains("error");
            EXPECT_EQ(ours[i]["passed"].get<bool>(), passed_there)
                << request.name << " / " << theirs[i]["assertion"].get<std::string>() << ": " << ours[i].dump();
            ++compared;
        }
    }
    EXPECT_EQ(compared, 26u);
}

}  // namespace
}  // namespace morvane::desktop
