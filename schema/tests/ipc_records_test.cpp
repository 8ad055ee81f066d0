/*
 * Checks how command arguments become records and how records are written as results.
 * read_record_arg needs its key to be present, while read_optional_record_arg takes a missing or
 * null key as no record. The payload is passed as a pointer, and a null pointer means that the
 * call carried bytes, which is a different case from a JSON null under the key. The error texts
 * are compared whole, with the command and key named in them.
 */
#include <gtest/gtest.h>

#include "morvane/schema/collection.hpp"
#include "morvane/schema/ipc_records.hpp"

using namespace morvane::schema;

namespace {

// Returns the written record or the error text, so one string comparison covers both outcomes.
template <class T>
std::string required(std::string_view command, std::string_view key, const Json* payload) {
    auto r = read_record_arg<T>(command, key, payload);
    return r ? write_record_result(*r) : r.error().message;
}

// The result has two layers: the outer one says whether reading failed, the inner one whether
// scripts were given. Both are checked before the double dereference.
std::string scripts(const Json* payload) {
    auto r = read_optional_record_arg<RequestScripts>("send_request", "scripts", payload);
    if (!r) return r.error().message;
    return *r ? write_record_result(**r) : "none";
}

}  // namespace

TEST(IpcRecords, ReadRequiredArgumentsWithTheirExactTexts) {
    const Json no_collection = {{"path", "a.yaml"}};
    const Json null_collection = {{"path", "a.yaml"}, {"collection", nullptr}};
    const Json requests_object = {{"requests", Json::object()}};
    // The first request is complete and the second lacks its url, so the error must come from a
    // later element; its text gives no position.
    const Json second_lacks_url =
        Json::parse(R"({"requests":[{"name":"a","method":"GET","url":"u"},{"name":"b","method":"GET"}]})");
    const Json empty_requests = {{"requests", Json::array()}};
    // A payload that is not an object gets the missing key message, not a type error.
    const Json not_an_object = Json::array({1});
    EXPECT_EQ(required<Collection>("write_collection", "collection", &no_collection),
              "invalid args `collection` for command `write_collection`: command write_collection missing required key "
              "collection");
    EXPECT_EQ(required<Collection>("write_collection", "collection", &null_collection),
              "invalid args `collection` for command `write_collection`: invalid type: null, expected struct Collection");
    EXPECT_EQ(required<Collection>("write_collection", "collection", nullptr),
              "invalid args `collection` for command `write_collection`: command write_collection expected a value for "
              "key collection but the IPC call used a bytes payload");
    EXPECT_EQ(required<Collection>("write_collection", "collection", &not_an_object),
              "invalid args `collection` for command `write_collection`: command write_collection missing required key "
              "collection");
    EXPECT_EQ(required<std::vector<Request>>("route_preview", "requests", &requests_object),
              "invalid args `requests` for command `route_preview`: invalid type: map, expected a sequence");
    EXPECT_EQ(required<std::vector<Request>>("route_preview", "requests", &second_lacks_url),
              "invalid args `requests` for command `route_preview`: missing field `url`");
    EXPECT_EQ(required<std::vector<Request>>("route_preview", "requests", &empty_requests), "[]");
}

TEST(IpcRecords, ReadTheOptionalScriptsArgument) {
    const Json absent = Json::object();
    const Json null_scripts = {{"scripts", nullptr}};
    // An empty object counts as given and is written back as {}, unlike the absent and null cases,
    // which give "none".
    const Json empty_scripts = {{"scripts", Json::object()}};
    const Json text_scripts = {{"scripts", "pre"}};
    EXPECT_EQ(scripts(&absent), "none");
    EXPECT_EQ(scripts(&null_scripts), "none");
    EXPECT_EQ(scripts(&empty_scripts), "{}");
    EXPECT_EQ(scripts(&text_scripts),
              "invalid args `scripts` for command `send_request`: invalid type: string \"pre\", expected struct "
              "RequestScripts");
    EXPECT_EQ(scripts(nullptr),
              "invalid args `scripts` for command `send_request`: command send_request expected a value for key "
              "scripts but the IPC call used a bytes payload");
}

TEST(IpcRecords, ACollectionResultReadsBackAsTheSameArgument) {
    Collection c;
    c.formatVersion = 2;
    c.name = "c";
    EXPECT_EQ(write_record_result(c), R"({"formatVersion":2,"name":"c"})");
    // Empty defaults and an empty tests list are present values, not absent ones, and the
    // comparison below fails if the trip through JSON loses that difference.
    c.defaults = RequestDefaults{};
    c.requests.push_back(Request{});
    c.requests[0].tests = std::vector<Assertion>{};
    const Json payload = {{"collection", Json::parse(write_record_result(c))}};
    auto back = read_record_arg<Collection>("write_collection", "collection", &payload);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == c);
    // Converting the record directly and calling write_json must give the same JSON value.
    EXPECT_EQ(Json(c), write_json(c));
}
