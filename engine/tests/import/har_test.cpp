/*
 * Feeds HAR text to parse_har and compares the requests it yields, or its error text, with
 * expected values. The table cases go through har_imported, which turns either outcome into one
 * Json value, so success and failure share a single comparison; har() wraps bare request objects
 * in the surrounding log and entries. The remaining tests call parse_har directly where they look
 * at notes, at single fields of a request or at recorded archives. Those archives are found
 * through samples(), so these tests need MORVANE_SOURCE_DIR set, or a working directory from which
 * the relative path leads to the files.
 */
#include "morvane/engine/import/har.hpp"

#include <gtest/gtest.h>

#include "import/samples.hpp"

using namespace morvane::engine::import;
using namespace morvane::engine::import::testing;
using morvane::schema::Json;

namespace {

// Yields an array of requests on success and a plain string with the display text on failure, so a
// wrong outcome shows up as a readable mismatch.
Json har_imported(std::string_view text) { return answer(parse_har(text)); }

// A HAR document around the given entries' requests.
std::string har(std::initializer_list<std::string_view> requests) {
    // The pieces are pasted in unescaped, so each argument has to be valid JSON by itself; a
    // malformed one spoils the whole document.
    std::string text = R"({"log":{"version":"1.2","entries":[)";
    bool first = true;
    for (std::string_view one : requests) {
        // JSON allows no trailing comma, so the separator goes before each entry but the first.
        if (!first) text += ',';
        // The date and the response are the same for each entry, which leaves the request as the
        // one thing that varies between cases.
        text += R"({"startedDateTime":"2024-01-01T00:00:00Z","request":)";
        text += one;
        text += R"(,"response":{"status":200}})";
        first = false;
    }
    return text + "]}}";
}

}  // namespace

TEST(HarImport, EntriesBecomeOneRequestPerShape) {
    // A query in the URL stays there as recorded, repeated names and unescaped characters
    // included, and queryString is then ignored. A URL without one takes its query from
    // queryString, where the first value of a name wins and nothing is decoded: a, b=3, b=4, c
    // without a value and d=%20 give a, b=3 and d=%20.
    const struct {
        const char* what;
        // Holds a whole document and not just the requests, so a case can pass what har() cannot
        // build, such as a top-level array or a log without entries.
        std::string text;
        const char* expected;  // JSON of the requests, or the error text
    } cases[] = {
        {"ids templated, first entry wins",
         har({R"({"method":"GET","url":"https://a.test/users/42","headers":[{"name":"X","value":"first"}]})",
             R"({"method":"GET","url":"https://a.test/users/43","headers":[{"name":"X","value":"second"}]})",
             R"({"method":"POST","url":"https://a.test/users/42"})"}),
         R"([{"name":"GET /users/{{id}}","protocol":"http","method":"GET","url":"https://a.test/users/{{id}}","headers":{"X":"first"}},
             {"name":"POST /users/{{id}}","protocol":"http","method":"POST","url":"https://a.test/users/{{id}}"}])"},
        {"uuid and digit segments",
         har({R"({"method":"GET","url":"https://a.test/o/123e4567-e89b-12d3-a456-426614174000/v2beta/2fa/12abc/2024"})"}),
         R"([{"name":"GET /o/{{id}}/v2beta/2fa/12abc/{{id}}","protocol":"http","method":"GET",
              "url":"https://a.test/o/{{id}}/v2beta/2fa/12abc/{{id}}"}])"},
        {"scheme and host only",
         har({R"({"method":"GET","url":"https://a.test?x=1"})",
             R"({"method":"HEAD","url":"https://b.test"})"}),
         R"([{"name":"GET https://a.test","protocol":"http","method":"GET","url":"https://a.test?x=1"},
             {"name":"HEAD https://b.test","protocol":"http","method":"HEAD","url":"https://b.test"}])"},
        {"a repeated name keeps the query as recorded, every value in order",
         har({R"({"method":"GET","url":"https://a.test/r/5?id=1&b=x&id=2&id=3#f","queryString":[{"name":"id","value":"1"}]})"}),
         R"([{"name":"GET /r/{{id}}","protocol":"http","method":"GET","url":"https://a.test/r/{{id}}?id=1&b=x&id=2&id=3"}])"},
        {"relative url",
         har({R"({"method":"DELETE","url":"/api/items/7"})"}),
         R"([{"name":"DELETE /api/items/{{id}}","protocol":"http","method":"DELETE","url":"/api/items/{{id}}"}])"},
        {"only OPTIONS", har({R"({"method":"OPTIONS","url":"https://a.test/x"})"}),
         "import failed: HAR contained no importable requests"},
        {"method names",
         har({R"({"method":"patch","url":"/a"})",
             R"({"method":"CONNECT","url":"/b"})",
             R"({"url":"/c"})",
             R"({"method":7,"url":"/d"})"}),
         R"([{"name":"PATCH /a","protocol":"http","method":"PATCH","url":"/a"},
             {"name":"GET /b","protocol":"http","method":"GET","url":"/b"},
             {"name":"GET /c","protocol":"http","method":"GET","url":"/c"},
             {"name":"GET /d","protocol":"http","method":"GET","url":"/d"}])"},
        {"headers: pseudo dropped, computed dropped, case kept, later wins",
         har({R"({"method":"GET","url":"/h","headers":[{"name":":authority","value":"a.test"},{"name":"cookie","value":"a"},
                 {"name":"Cookie","value":"b"},{"name":"Host","value":"a.test"},{"name":"content-length","value":"3"},
                 {"name":"X","value":"1"},{"name":"X","value":"2"},{"name":"Y"},{"name":"User-Agent","value":"ua"}]})"}),
         R"([{"name":"GET /h","protocol":"http","method":"GET","url":"/h",
              "headers":{"Cookie":"b","User-Agent":"ua","X":"2","cookie":"a"}}])"},
        {"the URL's query as the browser sent it, whatever queryString says",
         har({R"({"method":"GET","url":"/q?z=1&bare&p=a/b&e=%2F&a=1","queryString":[{"name":"a","value":"2"},{"name":"b","value":"3"}]})"}),
         R"([{"name":"GET /q","protocol":"http","method":"GET","url":"/q?z=1&bare&p=a/b&e=%2F&a=1"}])"},
        {"queryString alone, when the URL has no query",
         har({R"({"method":"GET","url":"/q","queryString":[{"name":"a","value":"2"},{"name":"b","value":"3"},
                 {"name":"b","value":"4"},{"name":"c"},{"name":"d","value":"%20"}]})"}),
         R"([{"name":"GET /q","protocol":"http","method":"GET","url":"/q","query":{"a":"2","b":"3","d":"%20"}}])"},
        {"post data",
         har({R"({"method":"POST","url":"/empty","postData":{"mimeType":"text/plain","text":""}})",
             R"({"method":"POST","url":"/json","postData":{"text":"{\"x\":1}"}})",
             R"({"method":"POST","url":"/blank-type","postData":{"mimeType":"","text":"a=1"}})",
             R"({"method":"POST","url":"/params","postData":{"mimeType":"application/x-www-form-urlencoded",
                   "params":[{"name":"a","value":"1"}]}})",
             R"({"method":"POST","url":"/typed","postData":{"mimeType":"text/csv","text":"a,b"}})"}),
         R"([{"name":"POST /empty","protocol":"http","method":"POST","url":"/empty"},
             {"name":"POST /json","protocol":"http","method":"POST","url":"/json",
              "body":{"contentType":"application/json","content":"{\"x\":1}"}},
             {"name":"POST /blank-type","protocol":"http","method":"POST","url":"/blank-type",
              "body":{"contentType":"application/x-www-form-urlencoded","content":"a=1"}},
             {"name":"POST /params","protocol":"http","method":"POST","url":"/params"},
             {"name":"POST /typed","protocol":"http","method":"POST","url":"/typed",
              "body":{"contentType":"text/csv","content":"a,b"}}])"},
        {"entries lacking a request or a text url are skipped",
         R"({"log":{"entries":[1,{},{"request":{"url":5}},{"request":{"method":"GET"}},{"request":{"url":"/ok"}}]}})",
         R"([{"name":"GET /ok","protocol":"http","method":"GET","url":"/ok"}])"},
        {"empty entries", R"({"log":{"entries":[]}})", "import failed: HAR contained no importable requests"},
        {"top-level array", "[]", "import failed: HAR has no log.entries array"},
        {"no log", R"({"entries":[]})", "import failed: HAR has no log.entries array"},
        {"entries not an array", R"({"log":{"entries":{}}})", "import failed: HAR has no log.entries array"},
        {"byte order mark", "\xEF\xBB\xBF" + har({R"({"url":"/bom"})"}),
         R"([{"name":"GET /bom","protocol":"http","method":"GET","url":"/bom"}])"},
    };
    // Headers treat a repeated name the other way round from queryString: X=1 then X=2 leaves 2,
    // and names differing in case, cookie and Cookie, both stay. A method that is absent, not text
    // or not known, such as CONNECT, falls back to GET, whereas an OPTIONS entry is left out. Body
    // text without a usable type has its type judged from the text: {"x":1} becomes
    // application/json and a=1 the form type. Empty text, or params without text, gives no body.
    for (const auto& c : cases) {
        // The first character decides how the expectation is read: a bracket means a JSON array to
        // parse, anything else is an error message to compare as a JSON string.
        const Json expected = c.expected[0] == '[' ? Json::parse(c.expected) : Json(c.expected);
        // The row's description goes into the failure message, as the loop carries on after a
        // mismatch.
        EXPECT_EQ(har_imported(c.text), expected) << c.what;
    }
}

// An archive that kept a multipart type but not its body: the send would name a boundary that
// nothing follows, so the header goes with the body, noted.
TEST(HarImport, AMultipartTypeWithoutItsBodyIsLeftOutWithANote) {
    std::vector<std::string> notes;
    // The first entry has params but no text. The second has a Content-Type with no post data at
    // all and must keep it, which shows that a missing body alone does not cost a request its
    // header.
    auto requests = parse_har(har({R"({"method":"POST","url":"https://a.test/up","headers":[
        {"name":"content-type","value":"multipart/form-data; boundary=----x"},{"name":"X","value":"1"}],
        "postData":{"mimeType":"multipart/form-data; boundary=----x","params":[{"name":"f","fileName":"a.png"}]}})",
                                   R"({"method":"POST","url":"https://a.test/json","headers":[
        {"name":"Content-Type","value":"application/json"}]})"}),
                              &notes);
    // Has to end the test on failure, because the lines below read through the result.
    ASSERT_TRUE(requests) << requests.error().display();
    EXPECT_EQ(requests->at(0).headers, (morvane::schema::TextMap{{"X", "1"}}));
    EXPECT_FALSE(requests->at(0).body);
    EXPECT_EQ(requests->at(1).headers, (morvane::schema::TextMap{{"Content-Type", "application/json"}}));
    // Comparing the whole list also proves that the second entry adds no note.
    EXPECT_EQ(notes, std::vector<std::string>{"POST /up: the archive holds no text of its multipart body, so the body and its "
                                              "`content-type` header were left out"});
}

TEST(HarImport, TextThatIsNotJsonSaysWhy) {
    for (const std::string text : {"", "{", "{\"log\":}", "not json"}) {
        auto requests = parse_har(text);
        ASSERT_FALSE(requests) << text;
        // Matches the prefix alone, so the parser's own wording after the colon is free to change.
        EXPECT_TRUE(requests.error().display().starts_with("import failed: invalid HAR JSON: ")) << requests.error().display();
    }
    // Nesting this deep must come back as an ordinary error and not exhaust the stack. The
    // brackets are also unclosed, so the full text compared below proves that the depth limit is
    // hit before the end of the input is.
    std::string deep(5000, '[');
    auto requests = parse_har(deep);
    ASSERT_FALSE(requests);
    EXPECT_EQ(requests.error().display(), "import failed: invalid HAR JSON: recursion limit exceeded");
}

TEST(HarImport, RecordedArchives) {
    const struct {
        const char* file;
        // The lists are compared whole, so a lost, additional or reordered request fails the row.
        std::vector<std::string> names;
    } cases[] = {
        {"chrome-with-bom.har", {"POST /metrics"}},
        {"chrome-urlencoded-login.har", {"POST /login.php", "GET /my_messages.php"}},
        {"safari-multipart-formdata.har", {"POST /article/formdata/post/user"}},
        {"charles-proxy-4.6.har", {"GET /"}},
        {"firefox-111.har",
         {"GET /", "GET /logo-navbar.png", "GET /screenshot.png", "GET /mitmweb.png", "GET /sponsors/proxyman.png",
          "GET /sponsors/netograph.svg", "GET /polyfills.js", "GET /clipboard.min.js", "GET /snapshots.js",
          "GET /github-btn.html", "GET /snapshots.mitmproxy.org",
          "GET /data/github-stats.json", "GET /favicon.ico"}},
    };
    for (const auto& c : cases) {
        // A file that cannot be opened reads as empty text, which is invalid JSON, so a wrong
        // samples directory fails at the next line and not as an empty list of names.
        auto requests = parse_har(read_file(samples("har") / c.file));
        ASSERT_TRUE(requests) << c.file << ": " << requests.error().display();
        std::vector<std::string> names;
        for (const auto& request : *requests) {
            names.push_back(request.name);
            for (const auto& [header, value] : request.headers) {
                // Compares the exact spelling; the lower-case content-length is covered by the
                // header case in EntriesBecomeOneRequestPerShape.
                EXPECT_NE(header, "Host") << c.file;
                EXPECT_NE(header, "Content-Length") << c.file;
            }
        }
        EXPECT_EQ(names, c.names) << c.file;
    }
}

TEST(HarImport, RecordedBodiesAndQueriesKeepTheirText) {
    auto login = parse_har(read_file(samples("har") / "chrome-urlencoded-login.har"));
    ASSERT_TRUE(login);
    // The body is optional, so its presence must be settled before the lines below reach into it.
    ASSERT_TRUE(login->front().body);
    EXPECT_EQ(login->front().body->content, "redir=1&login=testuser&password=tesy");
    EXPECT_EQ(login->front().body->contentType, "application/x-www-form-urlencoded");
    // The importer leaves the kind unset and describes the body by its content type alone.
    EXPECT_FALSE(login->front().body->kind);

    auto safari = parse_har(read_file(samples("har") / "safari-multipart-formdata.har"));
    ASSERT_TRUE(safari);
    ASSERT_TRUE(safari->front().body);
    // The multipart type survives here because the archive holds the body's text too. The boundary
    // belongs to the recording, so the check stops before it.
    EXPECT_TRUE(safari->front().body->contentType.starts_with("multipart/form-data; boundary="));
    // Guards the line ends as well: multipart parts are separated by CRLF, and turning those into
    // a bare LF would make the content shorter.
    EXPECT_EQ(safari->front().body->content.size(), 238u);

    auto charles = parse_har(read_file(samples("har") / "charles-proxy-4.6.har"));
    ASSERT_TRUE(charles);
    // The query is a single pair whose name and value are both empty. It stays in the URL, and the
    // query map stays empty because the URL already holds the pair.
    EXPECT_EQ(charles->front().url, "https://mitmproxy.org/?=");
    EXPECT_TRUE(charles->front().query.empty());

    auto firefox = parse_har(read_file(samples("har") / "firefox-111.har"));
    ASSERT_TRUE(firefox);
    // Order, a "/" unescaped and an empty value, as the browser sent them.
    EXPECT_EQ(firefox->at(9).url, "https://mitmproxy.org/github-btn.html?user=mhils&type=sponsor&size=large");
    // Positions 9 and 10 follow the name order that RecordedArchives expects of this file, so
    // dropping or merging an earlier entry shifts both.
    EXPECT_EQ(firefox->at(10).url, "https://s3-us-west-2.amazonaws.com/snapshots.mitmproxy.org?delimiter=/&prefix=");
    EXPECT_TRUE(firefox->at(10).query.empty());
}
