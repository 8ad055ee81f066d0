/*
 * Checks the Postman import at three levels: one request value through convert_request, a whole
 * collection text through import_postman_text, and the app's import_postman command, whose result
 * is also sent once to see what its hooks do. Most tests walk a table of inputs and compare the
 * answer together with the notes the import left in skipped, so a silent loss fails as well as a
 * wrong value. Credentials are followed from the collection into named secrets and the references
 * that read them. The last tests run sample collections from the shared test data, one against
 * recorded summaries and two against expectations written here.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/import_postman.hpp"
#include "import/samples.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"
#include "support/test_server.hpp"

namespace morvane::desktop::commands::import {
namespace {

namespace fs = std::filesystem;
using Json = schema::Json;
using Strings = std::vector<std::string>;

// The conversion of one "request" value as the answer writes it, with the notes it made.
struct Outcome {
    std::string request;  // JSON, "no url" or "rejected"
    Strings notes;
};

// Runs one conversion with a result of its own, so the notes returned belong to this call alone.
// An absent inherited auth is passed as a null pointer, not as a pointer to JSON null. The default
// name is why the expected notes in the tables begin with "R: ".
Outcome converted(const char* value, const char* inherited = nullptr, const char* name = "R") {
    PostmanImport result;
    const Json inherited_auth = inherited ? Json::parse(inherited) : Json();
    auto outcome = convert_request(Json::parse(value), name, inherited ? &inherited_auth : nullptr, result);
    // The label starts as one of the two outcomes without a request. A Converted outcome passes
    // through "rejected" here and is overwritten by the next line.
    std::string shown = std::holds_alternative<NoUrl>(outcome) ? "no url" : "rejected";
    if (auto* done = std::get_if<Converted>(&outcome)) shown = schema::write_json(done->request).dump();
    return {shown, result.skipped};
}

// Expected JSON in the compact form of the answer; other texts unchanged.
std::string normal(const char* expected) { return expected[0] == '{' ? Json::parse(expected).dump() : expected; }

using engine::import::testing::read_file;

// A row is either a bare URL string or a request object. A raw URL wins over host and path even
// when empty, so raw "" with a host gives "no url". A query list replaces the raw query: raw
// page=2 with entries page=5, a disabled limit, d=1, d=2, an empty key and a bare n becomes
// ?page=5&d=1&d=2&n. It stays in the URL because d repeats. A fragment is dropped when the query
// moves to the map and kept when there is no query.
TEST(PostmanConversion, UrlsMethodsHeadersAndNames) {
    // Without raw, the URL is put together from its parts: host strings are joined by dots, the
    // number 7 among them is skipped, and the path segment ":id" becomes {{id}}. Only a whole
    // segment counts as a path variable, so ":id.json" and a lone ":" stay. A method is trimmed
    // and upper-cased, a missing one is GET, and an empty one is rejected. For headers the last
    // enabled value wins: "X-A" 1 then " X-A " 2 gives 2, while "x-a" stays a header of its own.
    const struct {
        const char* value;
        // Either the request as JSON or one of the two plain words, which normal() passes through
        // because they don't start with a brace.
        const char* expected;
        // An empty list is an expectation too: the conversion must then leave no note.
        Strings notes;
    } cases[] = {
        {R"("{{base}}/a?b=1")", R"({"name":"R","protocol":"http","method":"GET","url":"{{base}}/a","query":{"b":"1"}})", {}},
        // A query map holds one value per name; a repeated one keeps the query, in order, in the URL.
        {R"({"url":{"raw":"h/p?status=available&status=pending&x=1&status=sold","host":["h"],"path":["p"],"query":[
            {"key":"status","value":"available"},{"key":"status","value":"pending"},{"key":"off","value":"1","disabled":true},
            {"key":"x","value":"1"},{"key":"status","value":"sold"}]}})",
         R"({"name":"R","protocol":"http","method":"GET","url":"h/p?status=available&status=pending&x=1&status=sold"})", {}},
        {R"("h/p?id=1&id=2&a")", R"({"name":"R","protocol":"http","method":"GET","url":"h/p?id=1&id=2&a"})", {}},
        {R"({"url":{"raw":"","host":["h"],"path":["p"]}})", "no url", {}},
        {R"({"url":"   "})", "no url", {}},
        {R"({"url":null})", "no url", {}},
        {R"({"url":5})", "no url", {}},
        {R"({"method":"GET"})", "no url", {}},
        {"[1]", "no url", {}},
        {R"({"url":"{{scheme}}://{{host}}"})", R"({"name":"R","protocol":"http","method":"GET","url":"{{scheme}}://{{host}}"})", {}},
        {R"({"url":{"protocol":"{{scheme}}","host":["{{sub}}","{{zone}}",7],"port":"8443","path":["items",":id"]}})",
         R"({"name":"R","protocol":"http","method":"GET","url":"{{scheme}}://{{sub}}.{{zone}}:8443/items/{{id}}"})", {}},
        {R"({"url":{"host":["h"],"port":8443,"path":"a/b"}})", R"({"name":"R","protocol":"http","method":"GET","url":"h/a/b"})", {}},
        {R"({"url":{"host":"h"}})", R"({"name":"R","protocol":"http","method":"GET","url":"h"})", {}},
        {R"({"url":{"raw":"{{base}}/items?page=2&page=3&&=x&flag"}})",
         R"({"name":"R","protocol":"http","method":"GET","url":"{{base}}/items?page=2&page=3&&=x&flag"})", {}},
        {R"({"url":{"raw":"{{base}}/items?page=2","query":[{"key":"page","value":"5"},{"key":"limit","value":"10","disabled":true},
                                                          {"key":"d","value":"1"},{"key":"d","value":"2"},{"key":"","value":"e"},{"key":"n"}]}})",
         R"({"name":"R","protocol":"http","method":"GET","url":"{{base}}/items?page=5&d=1&d=2&n"})", {}},
        // newman sends the query bytes as written: escapes stay single, and + is a space that the
        // send writes back as +.
        {R"({"url":"h/p?Content-Type=application%2Fjson%3B%20charset%3Dutf-8&q=%F0%9F%8D%AA"})",
         R"({"name":"R","protocol":"http","method":"GET","url":"h/p?Content-Type=application%2Fjson%3B%20charset%3Dutf-8&q=%F0%9F%8D%AA"})", {}},
        {R"({"url":"h/p?q=a+b"})", R"({"name":"R","protocol":"http","method":"GET","url":"h/p","query":{"q":"a b"}})", {}},
        {R"({"url":"{{base}}/a#frag"})", R"({"name":"R","protocol":"http","method":"GET","url":"{{base}}/a#frag"})", {}},
        {R"({"url":"{{base}}/a?x=1#frag"})", R"({"name":"R","protocol":"http","method":"GET","url":"{{base}}/a","query":{"x":"1"}})", {}},
        {R"({"url":"https://h/u/:userId/p/:post-id/:/:id.json/{{x}}/:caf\u00e9"})",
         R"({"name":"R","protocol":"http","method":"GET","url":"https://h/u/{{userId}}/p/{{post-id}}/:/:id.json/{{x}}/{{caf\u00e9}}"})", {}},
        {R"({"url":"/x","method":"patch "})", R"({"name":"R","protocol":"http","method":"PATCH","url":"/x"})", {}},
        {R"({"url":"/x","method":"TRACE"})", "rejected", {"R: unsupported HTTP method `TRACE`, request skipped."}},
        {R"({"url":"/x","method":""})", "rejected", {"R: unsupported HTTP method ``, request skipped."}},
        {R"({"url":"/x","header":[{"key":"X-A","value":"1"},{"key":" X-A ","value":"2"},{"key":"N","value":5},
                                  {"key":"D","value":"d","disabled":true},{"key":"  ","value":"e"},{"key":"x-a","value":"3"}]})",
         R"({"name":"R","protocol":"http","method":"GET","url":"/x","headers":{"X-A":"2","x-a":"3"}})", {}},
        // One that would end its line at the send is left out; a variable in a name stands for a token.
        {R"({"url":"/x","header":[{"key":"X-Bad","value":"a\r\nX-Injected: 1"},{"key":"Bad Name","value":"v"},
                                  {"key":"X-{{suffix}}","value":"{{v}}"}]})",
         R"({"name":"R","protocol":"http","method":"GET","url":"/x","headers":{"X-{{suffix}}":"{{v}}"}})",
         {"R: the value of the header X-Bad holds a line break or NUL, which is not valid HTTP, so it was left out",
          "R: the header name \"Bad Name\" is not valid HTTP, so it was left out"}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = converted(c.value);
        // Both sides are compared as dumped text, so the order of the keys counts as well as their
        // values.
        EXPECT_EQ(outcome.request, normal(c.expected)) << c.value;
        EXPECT_EQ(outcome.notes, c.notes) << c.value;
    }
}

// A request without a name gets its method and path. The origin is cut only where "://" marks it:
// "{{scheme}}://{{host}}/users/{{id}}" gives "/users/{{id}}", but "{{host}}/things/:id" keeps its
// leading variable. With no path after the origin, the whole URL is used.
TEST(PostmanConversion, UnnamedRequestsAreNamedByMethodAndPath) {
    const struct {
        const char* value;
        // Empty or only blanks counts as unnamed. "A / " is not blank and is kept, the same form
        // the folder test expects for an unnamed request inside folder F.
        const char* name;
        const char* expected;
    } cases[] = {
        {R"({"url":"{{scheme}}://{{host}}/users/{{id}}"})", "", "GET /users/{{id}}"},
        {R"({"url":"{{baseUrl}}/login","method":"POST"})", "  ", "POST {{baseUrl}}/login"},
        {R"({"url":"{{host}}/things/:id","method":"DELETE"})", "", "DELETE {{host}}/things/{{id}}"},
        {R"({"url":"https://h.test"})", "", "GET https://h.test"},
        {R"({"url":"/x"})", "A / ", "A / "},
    };
    for (const auto& c : cases) {
        const Outcome outcome = converted(c.value, nullptr, c.name);
        // Reading the name needs a converted request; the words "no url" and "rejected" are not
        // JSON and would fail to parse here.
        EXPECT_EQ(Json::parse(outcome.request)["name"], c.expected) << c.value;
    }
}

// For a raw body a Content-Type header wins over the language, and the language is matched without
// regard to case. An empty raw text means no body, while two blanks are a body. In a urlencoded
// form names and values are percent-encoded but variables are not: "a b" = "c&d" and x = {{token}}
// give a%20b=c%26d&x={{token}}. An entry with an empty name is kept there, and one whose name is a
// number is left out.
TEST(PostmanConversion, BodyModes) {
    // A form-data src may be a string or a list; a list without a string still leaves a file part,
    // just without a path, and an entry without a key is dropped. GraphQL variables are taken from
    // a string and trimmed, while an object there is left out, and a missing query becomes an
    // empty one.
    const struct {
        // The JSON text of the "body" value itself, so "null" stands for a body that is present
        // but null.
        const char* body;
        const char* header;  // a Content-Type header, or null
        const char* expected;  // the body, or the graphql block when the protocol turns to graphql
        Strings notes;
    } cases[] = {
        // Without a language Postman sends text, whatever the body looks like.
        {R"({"mode":"raw","raw":"\n\n[1]"})", nullptr, R"({"contentType":"text/plain","content":"\n\n[1]"})",
         {"R: the raw body looks like JSON but names no language, so it is sent as text/plain, as Postman sends it; set a "
          "Content-Type header to send JSON."}},
        {R"({"mode":"raw","raw":"<a/>"})", nullptr, R"({"contentType":"text/plain","content":"<a/>"})", {}},
        {R"({"mode":"raw","raw":"[1]","options":{"raw":{"language":"json"}}})", nullptr,
         R"({"contentType":"application/json","content":"[1]"})", {}},
        {R"({"mode":"raw","raw":"hello"})", nullptr, R"({"contentType":"text/plain","content":"hello"})", {}},
        {R"({"mode":"raw","raw":"  "})", nullptr, R"({"contentType":"text/plain","content":"  "})", {}},
        {R"({"mode":"raw","raw":"{}","options":{"raw":{"language":"JSON"}}})", "application/vnd.api+json",
         R"({"contentType":"application/vnd.api+json","content":"{}"})", {}},
        {R"({"mode":"raw","raw":"x","options":{"raw":{"language":"XML"}}})", nullptr,
         R"({"contentType":"application/xml","content":"x"})", {}},
        {R"({"mode":"raw","raw":"x","options":{"raw":{"language":"javascript"}}})", nullptr,
         R"({"contentType":"application/javascript","content":"x"})", {}},
        {R"({"mode":"raw","raw":"{ q }","options":{"raw":{"language":"graphql"}}})", nullptr,
         R"({"contentType":"application/json","content":"{ q }"})", {}},
        {R"({"mode":"raw","raw":""})", nullptr, "none", {}},
        {R"({"mode":"urlencoded","urlencoded":[{"key":"a b","value":"c&d"},{"key":"x","value":"{{token}}"},
             {"key":"off","value":"1","disabled":true},{"key":5,"value":"n"},{"key":"","value":"\u00e9"},{"key":"k"}]})",
         nullptr, R"({"contentType":"application/x-www-form-urlencoded","content":"a%20b=c%26d&x={{token}}&=%C3%A9&k="})", {}},
        // A form without an enabled pair, or a body switched off, sends nothing under newman.
        {R"({"mode":"urlencoded"})", nullptr, "none", {}},
        {R"({"mode":"urlencoded","urlencoded":[{"key":"a","value":"1","disabled":true}]})", nullptr, "none", {}},
        {R"({"mode":"formdata","formdata":[]})", nullptr, "none", {}},
        {R"({"mode":"raw","raw":"x","disabled":true})", nullptr, "none", {}},
        {R"({"mode":"formdata","formdata":[{"key":"t","type":"text"},{"key":"f","type":"file","src":["p/a.png"],
             "contentType":"image/png"},{"key":"g","type":"file","src":"p/b"},{"key":"h","type":"file","src":[5]},
             {"key":"off","value":"1","disabled":true},{"value":"nokey"}]})",
         nullptr,
         R"({"contentType":"multipart/form-data","content":"","kind":"multipart","parts":[
             {"name":"t","value":""},{"name":"f","kind":"file","filePath":"p/a.png","contentType":"image/png"},
             {"name":"g","kind":"file","filePath":"p/b"},{"name":"h","kind":"file"}]})", {}},
        {R"({"mode":"file","file":{"src":"p/data.bin"}})", nullptr,
         R"({"contentType":"application/octet-stream","content":"","kind":"file","filePath":"p/data.bin"})", {}},
        {R"({"mode":"file","file":{}})", "text/csv", R"({"contentType":"text/csv","content":"","kind":"file"})", {}},
        {R"({"mode":"graphql","graphql":{"query":"{ me { id } }","variables":"  {\"a\": 1}  "}})", nullptr,
         R"({"query":"{ me { id } }","variables":"{\"a\": 1}"})", {}},
        {R"({"mode":"graphql","graphql":{"variables":{"a":1}}})", nullptr, R"({"query":""})", {}},
        {R"({"mode":"binary"})", nullptr, "none", {"R: body mode `binary` is not supported, body dropped."}},
        {R"({"mode":5})", nullptr, "none", {}},
        {R"({})", nullptr, "none", {}},
        {"null", nullptr, "none", {}},
    };
    for (const auto& c : cases) {
        // The body is set in each row, including the null one, so the table tests what the value
        // holds and not a missing key.
        Json value = {{"url", "/x"}, {"method", "POST"}, {"body", Json::parse(c.body)}};
        // The outer braces make a list of one header object. Rows without a header get no "header"
        // key at all, which leaves the content type to the mode and the language.
        if (c.header) value["header"] = Json::array({{{"key", "Content-Type"}, {"value", c.header}}});
        const Outcome outcome = converted(value.dump().c_str());
        const Json request = Json::parse(outcome.request);
        const bool graphql = request["protocol"] == "graphql";
        // A request without a body reads as the JSON string "none", so the same comparison covers
        // bodies, graphql blocks and dropped bodies.
        const Json shown = graphql ? request["graphql"] : request.value("body", Json("none"));
        // Follows the rule of normal(), but compares JSON values: text that starts with a brace is
        // parsed, and "none" becomes a JSON string to match the default above.
        EXPECT_EQ(shown, c.expected[0] == '{' ? Json::parse(c.expected) : Json(c.expected)) << c.body;
        // Once the protocol is graphql, the request must have the graphql block and no body beside
        // it.
        EXPECT_EQ(graphql, request.contains("graphql") && !request.contains("body")) << c.body;
        EXPECT_EQ(outcome.notes, c.notes) << c.body;
    }
}

// A credential of the collection's own becomes a project secret that the request's inline auth
// reads; a {{variable}} stays where Postman sends it, a bearer one as the request's own placement.
TEST(PostmanConversion, AuthBecomesInlineAuthOrVariableHeaders) {
    // Stands for the auth a folder hands down. Its token is a variable, so it is placed in the
    // request and not stored as a secret. A missing, null or "inherit" auth takes it over, as does
    // a request that is only a URL string; "noauth" stops it.
    const char* folder_bearer = R"({"type":"bearer","bearer":[{"key":"token","value":"{{tok}}","type":"string"}]})";
    // Placed as the request's credential, so that one filling in empty is left out as newman leaves it.
    const char* placed = R"({"inject":{"target":"header","name":"Authorization","template":"Bearer {{tok}}"}})";
    // Builds the note made when a credential becomes a secret. The secret's name comes from the
    // scheme and a lower-cased detail: user Aladdin gives postman-basic-aladdin, an empty user
    // name gives postman-basic-user, and the key X-Api-Key gives postman-apikey-x-api-key.
    const auto kept = [](const char* what, const char* secret) {
        return Strings{std::string("R: the ") + what + " was kept as the project secret `" + secret +
                       "`, which the request's inline auth reads."};
    };
    // What the request already says wins over its auth: a header named "authorization" in lower
    // case suppresses the bearer token without a note, and k=url in the URL stays when an API key
    // would set k. Auth parameters are read both as a list of key/value entries and as a plain
    // object. Basic auth with a variable gets a note instead, because the user and password are
    // encoded together and the variable's value isn't known at import.
    const struct {
        const char* value;
        const char* inherited;
        // JSON null here and in the query means that the request must not have the key at all.
        Json headers;
        Json query;
        const char* auth;  // the auth reference, or nothing
        Strings notes;
    } cases[] = {
        {R"({"url":"/x"})", folder_bearer, nullptr, nullptr, placed, {}},
        {R"({"url":"/x","auth":null})", folder_bearer, nullptr, nullptr, placed, {}},
        {R"({"url":"/x","auth":{"type":"noauth"}})", folder_bearer, nullptr, nullptr, nullptr, {}},
        {R"({"url":"/x","auth":{"type":"inherit"}})", folder_bearer, nullptr, nullptr, placed, {}},
        {R"("/x")", folder_bearer, nullptr, nullptr, placed, {}},
        {R"({"url":"/x","auth":{"type":"bearer","bearer":{"token":"abc"}}})", nullptr, nullptr, nullptr,
         R"({"inline":{"scheme":"bearer","valueRef":"postman-bearer"}})", kept("bearer token", "postman-bearer")},
        {R"({"url":"/x","auth":{"type":"bearer","bearer":{"token":42}}})", nullptr, nullptr, nullptr,
         R"({"inline":{"scheme":"bearer","valueRef":"postman-bearer"}})", kept("bearer token", "postman-bearer")},
        {R"({"url":"/x","auth":{"type":"bearer","bearer":[{"key":"token","value":""}]}})", nullptr, nullptr, nullptr, nullptr,
         {"R: bearer auth had no token."}},
        {R"({"url":"/x","header":[{"key":"authorization","value":"mine"}],"auth":{"type":"bearer","bearer":{"token":"t"}}})",
         nullptr, {{"authorization", "mine"}}, nullptr, nullptr, {}},
        {R"({"url":"/x","auth":{"type":"basic","basic":[{"key":"username","value":"{{user}}"},{"key":"password","value":"p"}]}})",
         nullptr, nullptr, nullptr, nullptr,
         {"R: basic auth uses {{variables}} and can't be pre-encoded — set an Authorization header or an auth provider."}},
        {R"({"url":"/x","auth":{"type":"basic","basic":{"username":"Aladdin","password":"open sesame"}}})", nullptr, nullptr,
         nullptr, R"({"inline":{"scheme":"basic","username":"Aladdin","valueRef":"postman-basic-aladdin"}})",
         kept("basic auth password", "postman-basic-aladdin")},
        {R"({"url":"/x","auth":{"type":"basic","basic":[]}})", nullptr, nullptr, nullptr,
         R"({"inline":{"scheme":"basic","username":"","valueRef":"postman-basic-user"}})", kept("basic auth password", "postman-basic-user")},
        {R"({"url":"/x","auth":{"type":"apikey","apikey":{"key":"X-Api-Key","value":"v"}}})", nullptr, nullptr, nullptr,
         R"({"inline":{"scheme":"apiKey","placement":"header","name":"X-Api-Key","valueRef":"postman-apikey-x-api-key"}})",
         kept("API key", "postman-apikey-x-api-key")},
        {R"({"url":"/x","auth":{"type":"apikey","apikey":{"key":"X-Api-Key","value":"v","in":"query"}}})", nullptr, nullptr,
         nullptr, R"({"inline":{"scheme":"apiKey","placement":"query","name":"X-Api-Key","valueRef":"postman-apikey-x-api-key"}})",
         kept("API key", "postman-apikey-x-api-key")},
        {R"({"url":"/x","auth":{"type":"apikey","apikey":{"key":"k","value":"{{key}}","in":"query"}}})", nullptr, nullptr,
         {{"k", "{{key}}"}}, nullptr, {}},
        {R"({"url":"/x?k=url","auth":{"type":"apikey","apikey":{"key":"k","value":"auth","in":"query"}}})", nullptr, nullptr,
         {{"k", "url"}}, nullptr, {}},
        {R"({"url":"/x","auth":{"type":"apikey","apikey":{"value":"v"}}})", nullptr, nullptr, nullptr, nullptr,
         {"R: API key auth had no key name."}},
        {R"({"url":"/x","auth":{"type":"oauth2","oauth2":[]}})", nullptr, nullptr, nullptr, nullptr,
         {"R: `oauth2` auth is not supported — use an auth provider instead."}},
        {R"({"url":"/x","auth":{"bearer":{"token":"t"}}})", nullptr, nullptr, nullptr, nullptr, {}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = converted(c.value, c.inherited);
        const Json request = Json::parse(outcome.request);
        // The default is JSON null, so a missing key compares equal to the null in the table, and
        // an empty object would not.
        EXPECT_EQ(request.value("headers", Json()), c.headers) << c.value;
        EXPECT_EQ(request.value("query", Json()), c.query) << c.value;
        const Json auth = request.contains("auth") ? request["auth"] : Json();
        const Json expected_auth = c.auth ? Json::parse(c.auth) : Json();
        // Compares the whole auth value, so a row with no expected auth also fails if an
        // unexpected reference appears.
        EXPECT_EQ(auth, expected_auth) << c.value;
        EXPECT_EQ(outcome.notes, c.notes) << c.value;
    }
}

// An auth block's credential leaves the request only once the store has it; a refused one is
// sent as newman sends it, with a note.
TEST(PostmanImportText, AnAuthCredentialTheStoreRefusesIsSentAsWritten) {
    const struct {
        const char* auth;
        // The credential as placed straight into the request. Bearer and basic go to the
        // Authorization header with their scheme in front; the API key goes to the query under its
        // own name with the bare value.
        schema::AuthInject as_written;
        const char* what;
    } cases[] = {
        {R"({"type":"bearer","bearer":{"token":"tok-1"}})", {schema::InjectTarget::Header, "Authorization", "Bearer tok-1"},
         "bearer token"},
        {R"({"type":"basic","basic":{"username":"ann","password":"pw-1"}})",
         {schema::InjectTarget::Header, "Authorization", "Basic YW5uOnB3LTE="}, "basic auth password"},
        {R"({"type":"apikey","apikey":{"key":"k","value":"key-1","in":"query"}})", {schema::InjectTarget::Query, "k", "key-1"},
         "API key"},
    };
    for (const auto& c : cases) {
        int calls = 0;
        // A store that fails each time it is asked. It counts through a reference, so the test can
        // see how often the import tried.
        const engine::import::ImportSecrets::Keep refusing = [&](const std::string&, const std::string&) -> schema::Result<void> {
            ++calls;
            return schema::Error("disk full");
        };
        // The auth block is spliced in as the last member of the request. The closing text then
        // ends the request, the item, the item list and the document, in that order.
        auto result = import_postman_text(std::string(R"({"item":[{"name":"R","request":{"url":"https://a.test","auth":)") +
                                              c.auth + "}}]}",
                                          engine::import::ProjectFiles(), {}, refusing);
        ASSERT_TRUE(result) << c.auth;
        const schema::Request& request = result->requests.at(0);
        // Guards the reads below: both the auth and its placement must be there before either is
        // dereferenced.
        ASSERT_TRUE(request.auth && request.auth->inject) << c.auth;
        // Inline auth names a secret by reference. As the store refused it, such a reference would
        // have nothing to read.
        EXPECT_FALSE(request.auth->inlineAuth) << c.auth;
        EXPECT_EQ(*request.auth->inject, c.as_written) << c.auth;
        // One credential means one attempt; the import doesn't ask again after the refusal.
        EXPECT_EQ(calls, 1) << c.auth;
        // The store's own error text is carried into the note in brackets, so the user learns why
        // the credential is still in the request.
        EXPECT_EQ(result->skipped, Strings{std::string("R: the ") + c.what +
                                           " stays in the request as written: its secret could not be stored (disk full)."})
            << c.auth;
    }
}

// Folder names are joined with " / " in front of the request's name, so List in B in A is "A / B /
// List". A folder without a name, or with a blank one, is called "Folder". An entry with an item
// list is walked as a folder even when it has a request too, so "both" with an empty list gives
// nothing. When no request is left, the collected notes become part of the error instead of being
// lost.
TEST(PostmanImportText, WalksFoldersWithTheirAuthAndReportsFailures) {
    const struct {
        const char* what;
        const char* collection;
        Strings names;  // or the one error text
        // Compared only when the import succeeds; a failed import has just its message.
        Strings notes;
    } cases[] = {
        {"empty items", R"({"item":[]})", {"Postman collection contained no importable requests"}, {}},
        {"array document", "[]", {"Postman collection has no item array"}, {}},
        {"item object", R"({"item":{}})", {"Postman collection has no item array"}, {}},
        {"only a refused method", R"({"item":[{"name":"T","request":{"url":"/x","method":"TRACE"}}]})",
         {"Postman collection contained no importable requests: T: unsupported HTTP method `TRACE`, request skipped."}, {}},
        {"one refused method among others",
         R"({"item":[{"name":"L","request":{"url":"/l","method":"LINK"}},{"name":"A","request":"/a"}]})", {"A"},
         {"L: unsupported HTTP method `LINK`, request skipped."}},
        {"a v1 export", R"({"id":"1","name":"Old","order":["r"],"requests":[{"id":"r","url":"/a","method":"GET"}]})",
         {"Postman v1 collections are not supported; export the collection as v2.1"}, {}},
        {"a v1 schema", R"({"info":{"schema":"https://schema.getpostman.com/json/collection/v1.0.0/collection.json"}})",
         {"Postman v1 collections are not supported; export the collection as v2.1"}, {}},
        {"collection variables",
         R"({"variable":[{"key":"baseUrl","value":"x"},{"key":""},{"value":"k"},{"key":"token"}],"item":[{"name":"A","request":"/a"}]})",
         {"A"}, {"Collection variables were not imported: `baseUrl`, `token` — add them to an environment."}},
        {"collection scripts", R"({"event":[{"listen":"test"}],"item":[{"name":"A","request":"/a"}]})", {"A"},
         {"Collection-level pre-request/test scripts were not imported — re-create them once in the collection's "
          "Scripts defaults."}},
        {"empty collection scripts", R"({"event":[],"item":[{"name":"A","request":"/a"}]})", {"A"}, {}},
        {"folder scripts", R"({"item":[{"name":"F","event":[{"listen":"test"}],"item":[{"name":"A","request":"/a"}]}]})",
         {"F / A"},
         {"F: the folder's pre-request/test scripts were not imported — re-create them in the requests' scripts or the "
          "collection's Scripts defaults."}},
        {"a HEAD that keeps its body", R"({"item":[{"name":"H","protocolProfileBehavior":{"disableBodyPruning":true},
                 "request":{"method":"HEAD","url":"/h","body":{"mode":"raw","raw":"x"}}}]})",
         {"H"}, {}},
        {"dynamic variables without a counterpart",
         R"({"item":[{"name":"A","request":{"url":"/a?n={{$randomFirstName}}&id={{$guid}}","header":[{"key":"X","value":"{{$randomColor}}"}]}}]})",
         {"A"},
         {"A: {{$randomColor}}, {{$randomFirstName}} are Postman dynamic variables with no counterpart here, so they are sent "
          "as written."}},
        {"nesting and trimming",
         R"({"item":[{"name":"A","item":[{"name":"B","item":[{"name":"List","request":"/l"}]}]},
                     {"name":"  ","item":[{"name":"List","request":"/l"}]},{"item":[{"name":"x","request":"/x"}]},
                     {"name":"  List  ","request":"/l"},{"name":"F","item":[{"request":"/n"}]},
                     {"name":"both","item":[],"request":"/ignored"},{"name":"neither","item":null},
                     {"name":"no url","request":{"method":"GET"}}]})",
         {"A / B / List", "Folder / List", "Folder / x", "List", "F / "}, {"no url: could not be converted (no URL)."}},
    };
    for (const auto& c : cases) {
        auto result = import_postman_text(c.collection);
        if (!result) {
            // The error text is checked against the names column. A row that expects requests but
            // fails shows its error here, and a row that expects an error but succeeds fails at
            // the names comparison below.
            EXPECT_EQ(Strings{result.error().message}, c.names) << c.what;
            continue;
        }
        Strings names;
        for (const auto& request : result->requests) names.push_back(request.name);
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(result->skipped, c.notes) << c.what;
    }
    // Three requests at different distances from their auth: a takes the bearer token of F, b
    // takes the same one through I, which says "inherit", and c takes the collection's API key
    // because the null auth of G counts as having none.
    auto nested = import_postman_text(R"({"auth":{"type":"apikey","apikey":{"key":"K","value":"c"}},"item":[
        {"name":"F","auth":{"type":"bearer","bearer":{"token":"f"}},"item":[{"name":"a","request":{"url":"/a"}},
            {"name":"I","auth":{"type":"inherit"},"item":[{"name":"b","request":{"url":"/b"}}]}]},
        {"name":"G","auth":null,"item":[{"name":"c","request":"/c"}]}]})");
    ASSERT_TRUE(nested) << nested.error().message;
    // Stops before the indexed reads below if a request is missing.
    ASSERT_EQ(nested->requests.size(), 3u);
    // Gives the name of the secret a request reads, or an empty text. Requiring empty headers
    // makes a credential that was also written as a header show up as a failure.
    const auto reads = [&](std::size_t i) {
        const auto& request = nested->requests[i];
        return request.auth && request.auth->inlineAuth && request.headers.empty() ? request.auth->inlineAuth->valueRef : "";
    };
    EXPECT_EQ(reads(0), "postman-bearer");
    EXPECT_EQ(reads(1), "postman-bearer");
    EXPECT_EQ(reads(2), "postman-apikey-k");
    // Two secrets for three requests: a and b share the folder's token, which is stored once.
    EXPECT_EQ(nested->secrets.added(), (schema::TextMap{{"postman-apikey-k", "c"}, {"postman-bearer", "f"}}));
}

// Postman's dynamic variables that the send draws itself become its own, wherever they stand.
TEST(PostmanImportText, DynamicVariablesBecomeTheSendsOwn) {
    // Puts the variables in four places, the path, the query, a header and the body, because the
    // renaming has to reach each of them.
    auto result = import_postman_text(R"({"item":[{"name":"A","request":{"method":"POST",
        "url":"/a/{{$guid}}?ts={{$timestamp}}&r={{$randomInt}}",
        "header":[{"key":"X-Id","value":"{{$randomUUID}}"}],
        "body":{"mode":"raw","raw":"at {{$isoTimestamp}} {{ordinary}}"}}}]})");
    ASSERT_TRUE(result) << result.error().message;
    const schema::Request& request = result->requests.at(0);
    // The random integer's bounds are written out in the new form, while the timestamp keeps its
    // name. The query stays in the URL text here and is not moved to the query map.
    EXPECT_EQ(request.url, "/a/{{$uuid}}?ts={{$timestamp}}&r={{$randomInt 0 1000}}");
    EXPECT_EQ(request.headers.at("X-Id"), "{{$uuid}}");
    // The ISO form becomes an argument of the timestamp variable, and a variable without the
    // dollar sign is left as it stands.
    EXPECT_EQ(request.body->content, "at {{$timestamp iso}} {{ordinary}}");
    // front() is evaluated only when the check fails, and then the list has at least one note.
    EXPECT_TRUE(result->skipped.empty()) << result->skipped.front();
}

// Folders are bounded by their own count, not by the JSON reader's document depth: 120 folders
// read, and past 256 the deeper ones are left out with a note; past what 256 allow, none read.
TEST(PostmanImportText, DeepFoldersReadToTheFolderBound) {
    // Builds folders one inside the other with a request at the bottom, then a second request
    // beside the outermost folder. For depth 1 that is folder f holding "deep", followed by "top".
    // The second one shows whether the rest of the collection survives when the deep branch is
    // cut.
    const auto nested = [](int depth) {
        std::string text = R"({"item":[)";
        for (int i = 0; i < depth; ++i) text += R"({"name":"f","item":[)";
        text += R"({"name":"deep","request":"/d"})";
        for (int i = 0; i < depth; ++i) text += "]}";
        return text + R"(,{"name":"top","request":"/t"}]})";
    };
    // Each folder opens an object and a list, so 120 folders are 240 levels; the outer object, its
    // list and the request inside make 243 levels of JSON for a collection well within the folder
    // bound.
    auto shallow = import_postman_text(nested(120));
    ASSERT_TRUE(shallow) << shallow.error().message;
    EXPECT_EQ(shallow->requests.size(), 2u);
    EXPECT_TRUE(shallow->skipped.empty());
    // Four folders past the bound: "deep" is lost, but "top" is still imported and the import as a
    // whole succeeds.
    auto deep = import_postman_text(nested(260));
    ASSERT_TRUE(deep) << deep.error().message;
    ASSERT_EQ(deep->requests.size(), 1u);
    EXPECT_EQ(deep->requests[0].name, "top");
    // The cut branch is reported once, not once for each folder below the bound.
    ASSERT_EQ(deep->skipped.size(), 1u);
    // Only the end of the note is compared, so what comes before the last folder name isn't fixed
    // by this test.
    EXPECT_TRUE(deep->skipped[0].ends_with("f: folders nested deeper than 256 were not imported.")) << deep->skipped[0];
    // Here the whole text is refused with an error, so not even "top" is imported.
    auto hostile = import_postman_text(nested(2000));
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error().message, "the collection's folders nest too deeply: an import reads folders at most 256 deep");
}

TEST(PostmanImportText, ScriptsBecomeTestsHooksAndOutputs) {
    // The raw string needs the ~ delimiter because the script text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early. The exec values cover a list
    // of lines, a single string, a blank and a number.
    auto result = import_postman_text(R"~({"item":[{"name":"Login","request":"/login","event":[
        {"listen":"test","script":{"exec":["pm.response.to.have.status(200);","console.log('x');"]}},
        {"listen":"prerequest","script":{"exec":"pm.environment.set('t', Date.now())"}},
        {"listen":"test","script":{"exec":["const j = pm.response.json();","pm.environment.set('token', j.token);"]}},
        {"listen":"test","script":{"exec":"  "}},
        {"listen":"test","script":{"exec":5}}]},
      {"name":"Empty","request":"/e","event":[{"listen":"test","script":{"exec":[""]}}]},
      {"name":"None","request":"/n","event":[]}]})~");
    ASSERT_TRUE(result) << result.error().message;
    const auto& login = result->requests[0];
    ASSERT_TRUE(login.tests);
    // The status check is the only line of the test scripts that becomes an assertion, and its
    // expected value is written as text.
    EXPECT_EQ(schema::write_json(*login.tests).dump(), R"([{"source":"status","op":"eq","expected":"200"}])");
    ASSERT_TRUE(login.scripts);
    // The post hook holds just what was not translated. The status line became an assertion and
    // the token setter an extraction, so only console.log is left, without its semicolon. The
    // blank script and the one whose exec is a number add nothing, not even a header.
    EXPECT_EQ(login.scripts->post,
              "// Imported from Postman's test script and NOT translated.\n"
              "// `pm.*` does not exist in Morvane's runtime — rewrite this with the `mrv.*` standard\n"
              "// library (mrv.log / mrv.secret / mrv.env / mrv.vars / mrv.setVar / mrv.hmac / mrv.jwt / …),\n"
              "// then remove the comments. Until then this hook does nothing.\n"
              "// console.log('x')\n");
    // No part of this script was translated, so its single line is kept as a comment under the
    // header, which names the kind of script it came from.
    EXPECT_EQ(login.scripts->pre,
              "// Imported from Postman's prerequest script and NOT translated.\n"
              "// `pm.*` does not exist in Morvane's runtime — rewrite this with the `mrv.*` standard\n"
              "// library (mrv.log / mrv.secret / mrv.env / mrv.vars / mrv.setVar / mrv.hmac / mrv.jwt / …),\n"
              "// then remove the comments. Until then this hook does nothing.\n"
              "// pm.environment.set('t', Date.now())\n");
    // The wording tells the two cases apart: "part of" for the test script, where other lines were
    // translated, and "all of" for the pre-request one. The third note is needed because requests
    // that use {{t}} would otherwise find it unset without explanation.
    EXPECT_EQ(result->skipped,
              (Strings{"Login: part of the test script was not translatable and is commented out in the request's post hook.",
                       "Login: all of the prerequest script was not translatable and is commented out in the request's pre hook.",
                       "Login: the pre-request script sets {{t}} in code that is not translated, so nothing sets it until "
                       "its pre hook is ported."}));
    // A script with only an empty line must not create a scripts block, and likewise an empty
    // event list must not create tests.
    EXPECT_FALSE(result->requests[1].scripts);
    EXPECT_FALSE(result->requests[2].tests);
    // The import's outputs link the extraction to its request by name. The path is "token" because
    // j stands for the parsed response body and the script reads j.token.
    EXPECT_EQ(to_json(*result).at("outputs").dump(),
              R"([{"request":"Login","extractions":[{"var":"token","from":"body","path":"token"}]}])");
    // The stored value is the request's own too, so a send of it alone stores it as Postman's did.
    EXPECT_EQ(schema::write_json(login.scripts->extract).dump(), R"([{"var":"token","from":"body","path":"token"}])");
    // The count of two scripted requests covers Login and Empty: a blank script still counts,
    // while an empty event list does not. The two hooks are Login's pre and post.
    EXPECT_EQ(to_json(*result).at("translated").dump(),
              R"({"scriptedRequests":2,"assertions":1,"extractions":1,"hooks":2})");

    // Two scripts of one request that both end up in the post hook, the first without a "listen"
    // and the second with a name that is neither test nor prerequest.
    auto twice = import_postman_text(R"({"item":[{"name":"T","request":"/t","event":[
        {"script":{"exec":"// a"}},{"listen":"other","script":{"exec":"x\r\n\r\ny"}}]}]})");
    ASSERT_TRUE(twice);
    // The last line of the header each untranslated script gets. Searching from it shows exactly
    // where a script's own text begins.
    const std::string header_end = "// then remove the comments. Until then this hook does nothing.\n";
    const std::string& post = *twice->requests[0].scripts->post;
    // An event of another name is a test script; its name is the file's text and is not written.
    EXPECT_NE(post.find(header_end + "// // a\n\n// Imported from Postman's test script"), std::string::npos) << post;
    // The Windows line breaks are split cleanly and the empty line between x and y is dropped, so
    // each remaining line has its own comment mark.
    EXPECT_TRUE(post.ends_with(header_end + "// x\n// y\n")) << post;
    EXPECT_FALSE(twice->requests[0].scripts->pre);
}

// A line comment of JavaScript ends at any of its four line terminators: an untranslated line
// holding one must not run what follows it, on the send as in the hook's text.
// Each variable a pre-request script sets in code the import leaves in the hook is named, once,
// whatever scope the script sets it in; a name that is no literal cannot be named.
TEST(PostmanImportText, APreRequestScriptNamesTheVariablesItLeavesUnset) {
    // The long row sets nonce, sig, v and nonce again through four scopes and three kinds of
    // quotes; the note must list three names, in the order they first appear. When the name is
    // held in a constant, no variable is reported.
    const struct {
        const char* exec;
        const char* note;  // none: no note names a variable
    } cases[] = {
        {"pm.environment.set('ts', Date.now())", "sets {{ts}} in code that is not translated, so nothing sets it"},
        {"pm.collectionVariables.set(\"nonce\", uuid());\npm.globals.set('sig', h);\npm.variables.set(`v`, 1);"
         "\npm.environment.set('nonce', 2)",
         "sets {{nonce}}, {{sig}} and {{v}} in code that is not translated, so nothing sets them"},
        {"const k = 'x';\npm.environment.set(k, Date.now())", nullptr},
        {"console.log(1)", nullptr},
    };
    for (const auto& c : cases) {
        // The nested braces form a list with one event object, the shape a Postman item has.
        // Building it as JSON lets the dump escape the quotes and line breaks in the script.
        const Json item = {{"name", "Login"}, {"request", "/login"},
                           {"event", {{{"listen", "prerequest"}, {"script", {{"exec", c.exec}}}}}}};
        auto result = import_postman_text(Json{{"item", {item}}}.dump());
        ASSERT_TRUE(result) << result.error().message;
        // Other notes about the script may be present, so the one that names variables is found by
        // its double braces.
        const auto named = std::find_if(result->skipped.begin(), result->skipped.end(),
                                        [](const std::string& note) { return note.find("{{") != std::string::npos; });
        if (!c.note) {
            // The iterator is dereferenced only when this check fails, and then it points at a
            // note.
            EXPECT_EQ(named, result->skipped.end()) << c.exec << ": " << *named;
            continue;
        }
        ASSERT_NE(named, result->skipped.end()) << c.exec;
        // The whole note is compared, including "it" for one variable and "them" for several,
        // which the table row supplies.
        EXPECT_EQ(*named, std::string("Login: the pre-request script ") + c.note + " until its pre hook is ported.") << c.exec;
    }
}

// A credential a script writes as a literal is kept as a secret whether the line translates or
// waits in a hook: the request reads it, and neither the request nor a note holds it.
TEST(PostmanImportText, AScriptsCredentialLiteralsBecomeSecrets) {
    // Used both in the scripts and as the expected secret value, so the test can search the answer
    // for the very same text.
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln";
    // The secret's name is taken from what the literal is assigned to: the variable token, the
    // header Authorization, the constant apiKey in lower case. The header's value is stored whole,
    // with "Bearer " included, because the script's literal is replaced as one piece.
    const struct {
        const char* name;
        const char* listen;
        std::string exec;
        std::string value;  // empty: the literal is no credential and stays
        // A piece of the dumped answer, which is why quotes inside a hook appear here with their
        // JSON escapes.
        std::string reads;  // in the request as written
    } cases[] = {
        {"a translated expectation", "test", "pm.test('t', () => pm.expect(pm.response.json().token).to.eql('" + jwt + "'))",
         jwt, R"("path":"token","op":"same","expected":"\"{{postman-script-token}}\"")"},
        {"an untranslated setter beside a translated line", "test",
         "pm.response.to.have.status(200);\npm.environment.set(\"token\", \"" + jwt + "\");", jwt,
         R"(// pm.environment.set(\"token\", mrv.secret(\"postman-script-token\"))\n)"},
        {"a header a pre-request script adds", "prerequest",
         R"(pm.request.headers.add({key: "Authorization", value: "Bearer abc123def"}))", "Bearer abc123def",
         R"(value: mrv.secret(\"postman-script-authorization\")}))"},
        {"a constant", "prerequest", "const apiKey = \"sk_live_0123456789abcdef\";", "sk_live_0123456789abcdef",
         R"(// const apiKey = mrv.secret(\"postman-script-apikey\")\n)"},
        {"a collection variable by name", "prerequest", "pm.collectionVariables.set(\"client_secret\", \"c-s-1\")", "c-s-1",
         R"(pm.collectionVariables.set(\"client_secret\", mrv.secret(\"postman-script-client_secret\")))"},
        {"no credential", "prerequest", "pm.environment.set(\"page\", \"2\")", "",
         R"(// pm.environment.set(\"page\", \"2\")\n)"},
    };
    for (const auto& c : cases) {
        // The failure messages below print only the answer, so the trace is what tells which row
        // failed.
        SCOPED_TRACE(c.name);
        const Json item = {{"name", "Login"}, {"request", "/login"},
                           {"event", {{{"listen", c.listen}, {"script", {{"exec", c.exec}}}}}}};
        auto result = import_postman_text(Json{{"item", {item}}}.dump());
        ASSERT_TRUE(result) << result.error().message;
        Json answer = to_json(*result);
        // A copy, because the entry is erased from the answer on the next line.
        const Json secrets = answer["secrets"];
        // The secrets map is the one place where the value belongs. Left in, it would make the
        // search for the value below find it in each credential row.
        answer.erase("secrets");
        const std::string written = answer.dump();
        EXPECT_NE(written.find(c.reads), std::string::npos) << written;
        // The row without a credential has to leave the loop here: an empty text is found at
        // position 0 of any string, so the search below would fail for it.
        if (c.value.empty()) {
            EXPECT_TRUE(secrets.empty()) << secrets.dump();
            continue;
        }
        // The dump covers requests, hooks, notes and outputs together, so a copy of the credential
        // in any of them is caught.
        EXPECT_EQ(written.find(c.value), std::string::npos) << written;
        ASSERT_EQ(secrets.size(), 1u) << secrets.dump();
        // Only the value is checked, because the expected fragment above already fixes the name in
        // the rows that read it.
        EXPECT_EQ(secrets.begin().value(), c.value);
    }
}

// Imports a script in which a line terminator is followed by live code, then sends the request
// with the imported hook. Checking the hook's text alone would not be enough: what matters is that
// the script engine of the send also treats the second part as a comment.
TEST(PostmanImportCommand, NoLineTerminatorLetsAnUntranslatedLineRun) {
    testing::TestApp app;
    // The first server answers the request itself. The second is contacted only by the code after
    // the terminator, so a connection there means that code ran.
    engine::testing::TestServer server, marker;
    const fs::path folder = testing::scratch_dir("postman-lines");
    // Leaves two traces if it runs: a log entry and a call to the marker server. Dumping the
    // address as JSON gives it the quotes a JavaScript string needs.
    const std::string escaped = "mrv.log('escaped'), fetch(" + Json(marker.url("/hello")).dump() + ")";
    const struct {
        const char* name;
        std::string terminator;
    } terminators[] = {{"LF", "\n"}, {"CR", "\r"}, {"CRLF", "\r\n"}, {"U+2028", "\u2028"}, {"U+2029", "\u2029"}};
    for (const auto& t : terminators) {
        const Json event = {{"listen", "prerequest"}, {"script", {{"exec", "pm.sendRequest('x')" + t.terminator + escaped}}}};
        const Json collection = {{"item", {{{"name", "A"}, {"request", server.url("/hello")}, {"event", {event}}}}}};
        // The stream is a temporary, so the file is written and closed before the import reads it.
        // Truncating removes the script of the previous round, as the rounds share one file name.
        std::ofstream(folder / "c.json", std::ios::binary | std::ios::trunc) << collection.dump();
        auto imported = app("import_postman", {{"path", (folder / "c.json").string()}}).reply;
        ASSERT_TRUE(imported.ok) << imported.error;
        const Json& request = imported.value["requests"][0];
        const std::string pre = request["scripts"]["pre"];
        // The second part must have a comment mark of its own on a new line, whichever terminator
        // stood before it.
        EXPECT_TRUE(pre.ends_with("// " + escaped + "\n")) << t.name << ": " << pre;

        // The send takes its address and scripts straight from the import's answer, so the hook
        // that runs is the imported text unchanged.
        const Json send = {{"method", "get"}, {"url", request["url"]}, {"query", Json::object()},
                           {"headers", Json::object()}, {"envVariables", Json::object()}, {"scripts", request["scripts"]}};
        auto sent = app("send_request", send).reply;
        ASSERT_TRUE(sent.ok) << t.name << ": " << sent.error;
        // Shows that the request really went out, without which the two checks for traces would
        // pass for the wrong reason.
        EXPECT_EQ(sent.value["body"], "hello") << t.name;
        // No log entry means that the call to mrv.log after the terminator did not run.
        EXPECT_FALSE(sent.value.contains("scriptLogs")) << t.name << ": " << sent.value["scriptLogs"].dump();
    }
    // Checked once after the loop, so it covers the sends of all five terminators.
    EXPECT_EQ(marker.connections(), 0u);
}

TEST(PostmanImportCommand, AnswersTheWholeRecordOrTheReadError) {
    testing::TestApp app;
    const fs::path folder = testing::scratch_dir("postman");
    const fs::path file = folder / "c.json";
    // The file starts with a UTF-8 byte order mark, which the command has to skip before it parses
    // the JSON. The stream closes at the end of the statement, before the command opens the file.
    std::ofstream(file) << "\xEF\xBB\xBF" R"({"item":[{"name":"A","request":"/a"}]})";
    auto reply = app("import_postman", {{"path", file.string()}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    // Compared as exact text, which also fixes the order of the keys and that empty lists, zero
    // counters and an empty secrets map are written out instead of left off.
    EXPECT_EQ(reply.value.dump(),
              R"({"requests":[{"name":"A","protocol":"http","method":"GET","url":"/a"}],"skipped":[],"outputs":[],)"
              R"("translated":{"scriptedRequests":0,"assertions":0,"extractions":0,"hooks":0},"secrets":{}})");
    const fs::path missing = folder / "none.json";
    reply = app("import_postman", {{"path", missing.string()}}).reply;
    // The error gives the path as it was passed in, followed by the system's own reason.
    EXPECT_EQ(reply.error, "reading " + missing.string() + ": No such file or directory");
    std::ofstream(folder / "bad.json") << "{";
    reply = app("import_postman", {{"path", (folder / "bad.json").string()}}).reply;
    // Only the beginning is compared, because the rest is the JSON parser's wording.
    EXPECT_TRUE(reply.error.starts_with("invalid Postman JSON: ")) << reply.error;
}

using engine::import::testing::source_dir;

// What an import of one sample says: its request names, notes and counters, or its error.
Json summary(const fs::path& file) {
    auto result = import_postman_text(read_file(file));
    // A refused collection gives its message as a plain JSON string, so in the recorded file an
    // error is told apart from an imported sample by its type.
    if (!result) return result.error().message;
    Json out = to_json(*result);
    Json names = Json::array();
    for (const auto& request : out["requests"]) names.push_back(request["name"]);
    // Replaced only after the loop, which still reads the full requests from the same place.
    out["requests"] = names;
    // Keeps the names of the secrets and leaves out their values, so the recorded file shows which
    // credentials were found without repeating them.
    Json secrets = Json::array();
    for (const auto& [name, value] : out["secrets"].items()) secrets.push_back(name);
    out["secrets"] = secrets;
    return out;
}

// Every shared Postman collection, against the summary recorded for it; the whole answers of a
// few are checked in full beside it.
TEST(PostmanImportSamples, EveryCollectionGivesItsRecordedSummary) {
    const fs::path folder = source_dir() / ".." / "shared" / "testdata" / "postman";
    const Json expected = Json::parse(read_file(source_dir() / "desktop" / "tests" / "data" / "postman_samples.json"));
    std::size_t seen = 0;
    // The order in which the directory is read doesn't matter, since each summary is looked up by
    // its file name.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".postman_collection.json")) continue;
        ++seen;
        // A sample added to the folder without a recorded summary stops the test here, before the
        // lookup below would need the missing key.
        ASSERT_TRUE(expected.contains(name)) << name;
        EXPECT_EQ(summary(entry.path()), expected[name]) << name;
    }
    // Each file seen was found in the record, so equal counts mean that no recorded sample has
    // disappeared from the folder.
    EXPECT_EQ(seen, expected.size());
}

TEST(PostmanImportSamples, InheritedAuthReachesTheRequestsWithoutTheirOwn) {
    auto result = import_postman_text(
        read_file(source_dir() / ".." / "shared" / "testdata" / "postman" / "newman-inherited-entities.postman_collection.json"));
    ASSERT_TRUE(result) << result.error().message;
    for (const auto& request : result->requests) {
        // Under the digest folder nothing is carried; "Auth override" says noauth itself.
        const bool none = request.name.starts_with("Folder level stuff") || request.name == "Request level stuff / Auth" ||
                          request.name == "Auth override";
        // An inherited credential must arrive as a reference to a secret, so no request may have
        // it written as a header.
        EXPECT_EQ(request.headers, schema::TextMap{}) << request.name;
        // An empty text stands for a request that reads no secret, whether it has no auth at all
        // or one of another form.
        const std::string reads = request.auth && request.auth->inlineAuth ? request.auth->inlineAuth->valueRef : "";
        EXPECT_EQ(reads, none ? "" : "postman-basic-postman") << request.name;
    }
    // However many requests inherit the collection's auth, its password is stored as one secret.
    EXPECT_EQ(result->secrets.added(), (schema::TextMap{{"postman-basic-postman", "password"}}));
}

// Every body mode of a generated-code sample: the content type, the kind and what the body holds.
TEST(PostmanImportSamples, EveryBodyModeOfTheCodeGeneratorSample) {
    auto result = import_postman_text(
        read_file(source_dir() / ".." / "shared" / "testdata" / "postman" / "codegen-php-guzzle-sample.postman_collection.json"));
    ASSERT_TRUE(result) << result.error().message;
    // The rows fix the body's type and structure, not its text. A multipart body is counted by its
    // parts, and the others must have none.
    const struct {
        const char* name;
        const char* shape;  // "none", "graphql", or content type, kind and part count
    } cases[] = {
        {"POST form data with special characters Copy", "multipart/form-data multipart 6"},
        {"POST Raw Text", "application/x-www-form-urlencoded text 0"},
        {"POST urlencoded data with disabled entries", "application/x-www-form-urlencoded text 0"},
        {"POST json with raw", "application/json text 0"},
        {"POST javascript with raw", "application/javascript text 0"},
        {"POST text/xml with raw", "text/xml text 0"},
        {"PUT Request", "text/plain text 0"},
        {"POST binary file", "application/x-www-form-urlencoded file 0"},
        {"POST form data with file", "multipart/form-data multipart 1"},
        {"POST graphql body(json) with raw", "graphql"},
        {"POST empty Formdata", "none"},
        {"Resolve URL", "none"},
    };
    for (const auto& c : cases) {
        // Looks requests up by name, so the table doesn't depend on their order in the sample.
        // With a repeated name, the first one counts.
        const auto found = std::find_if(result->requests.begin(), result->requests.end(),
                                        [&](const schema::Request& r) { return r.name == c.name; });
        ASSERT_NE(found, result->requests.end()) << c.name;
        std::string shape = "none";
        // Graphql is reported only when the block is there and no body is beside it; a request
        // with both would show the body's shape and fail the row.
        if (found->protocol == schema::Protocol::Graphql && found->graphql && !found->body) shape = "graphql";
        else if (found->body)
            shape = fmt::format("{} {} {}", found->body->contentType,
                                found->body->kind ? schema::to_text(*found->body->kind) : "text", found->body->parts.size());
        EXPECT_EQ(shape, c.shape) << c.name;
    }
    // Used below without a check of its own: the same name is a row of the table above, and a
    // missing request would already have ended the test there.
    const auto urlencoded = std::find_if(result->requests.begin(), result->requests.end(), [](const schema::Request& r) {
        return r.name == "POST urlencoded data with disabled entries";
    });
    // Quotes in names and values are percent-encoded as well: 'a' in single quotes becomes
    // %27a%27. Only the start is compared, which leaves the later pairs open.
    EXPECT_TRUE(urlencoded->body->content.starts_with("1=%27a%27&2=%22b%22&%273%27=c")) << urlencoded->body->content;
}

}  // namespace
}  // namespace morvane::desktop::commands::import
