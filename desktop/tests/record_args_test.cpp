/*
 * Checks how the router turns JSON arguments into typed records and handler results back into
 * JSON. The fixture registers small handlers that return the record they were given, so a
 * successful answer shows what the reader kept and the writer emitted. A bad argument has to be
 * rejected before its handler runs, which the shared `runs` counter verifies at the end.
 */
#include <gtest/gtest.h>

#include "lib/shared_state.hpp"
#include "morvane/schema/collection.hpp"
#include "support/harness.hpp"

namespace morvane::desktop {
namespace {

using schema::Collection;
using schema::Request;
using schema::RequestScripts;
using testing::call;

// Commands that take records as their arguments and give them back as their results.
struct RecordArgsTest : ::testing::Test {
    StateStore store;
    testing::FakeApp app;
    Runtime runtime{1};
    CommandTable table;
    PluginRegistry plugins;
    // Empty until SetUp has registered the commands. Declared after the objects it is built from,
    // so it is destroyed before them.
    std::optional<IpcRouter> router;
    int runs = 0;

    void SetUp() override {
        // The handler ignores the string, but its key is still required, which the first case
        // depends on.
        table.sync("write_collection", [this](const std::string&, const Collection& collection) {
            ++runs;
            return collection;
        }, key<std::string>("path"), key<Collection>("collection"));
        table.sync("route_preview", [this](const std::string&, const std::vector<Request>& requests) {
            ++runs;
            return requests;
        }, key<std::string>("matcher"), key<std::vector<Request>>("requests"));
        table.sync("send_request", [this](const std::string&, const std::optional<RequestScripts>& scripts) {
            ++runs;
            // An absent record becomes JSON null, while a record with nothing set becomes an empty
            // object; two cases tell these apart.
            return scripts ? Json(*scripts) : Json();
        }, key<std::string>("url"), key<std::optional<RequestScripts>>("scripts"));
        router.emplace(table, plugins, PermissionTable::compiled(), DispatchEnv{store, app, runtime});
    }
    void TearDown() override { runtime.stop(); }

    // Gives the dumped value on success and the error text on failure, so one expected string
    // covers both outcomes.
    std::string answer(const std::string& command, const Json& args) {
        auto a = call(*router, command, args);
        return a.reply.ok ? a.reply.value.dump() : a.reply.error;
    }
};

// With no arguments at all, the error names `path`, the first key declared. An empty `requests`
// list is accepted but left out of the returned collection. A request may be an array of values or
// an object, and in the mixed list the missing `url` is that of the object.
TEST_F(RecordArgsTest, ReadsRecordArgumentsWithTheDocumentReaders) {
    struct Case {
        std::string command;
        Json args;
        std::string answer;
    } cases[] = {
        {"write_collection", Json::object(),
         "invalid args `path` for command `write_collection`: command write_collection missing required key path"},
        {"write_collection", {{"path", "c.yaml"}, {"collection", nullptr}},
         "invalid args `collection` for command `write_collection`: invalid type: null, expected struct Collection"},
        {"write_collection", {{"path", "c.yaml"}, {"collection", {{"formatVersion", 2}, {"name", "c"}, {"requests", Json::array()}}}},
         R"({"formatVersion":2,"name":"c"})"},
        {"route_preview", {{"matcher", "kong"}, {"requests", Json::array()}}, "[]"},
        {"route_preview", {{"matcher", "kong"}, {"requests", Json::array({Json::array({"a", "http", "GET", "u"}), {{"name", "b"}, {"method", "GET"}}})}},
         "invalid args `requests` for command `route_preview`: missing field `url`"},
        {"send_request", {{"url", "u"}, {"scripts", nullptr}}, "null"},
        {"send_request", {{"url", "u"}, {"scripts", Json::object()}}, "{}"},
        {"send_request", {{"url", "u"}, {"scripts", "x"}},
         "invalid args `scripts` for command `send_request`: invalid type: string \"x\", expected struct RequestScripts"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.command, c.args), c.answer) << c.args;
    // Four of the eight cases succeed: the valid collection, the empty request list, and null and
    // empty scripts. A higher count would mean that a handler ran on arguments that were refused.
    EXPECT_EQ(runs, 4);
}

}  // namespace
}  // namespace morvane::desktop
