#include "morvane/engine/import/curl.hpp"

#include <set>

#include <gtest/gtest.h>

#include "import/samples.hpp"

using namespace morvane::engine::import;
using namespace morvane::engine::import::testing;
using morvane::schema::Json;
namespace fs = std::filesystem;

namespace {

Json imported(std::string_view text) { return answer(parse_curl(text)); }

}  // namespace

TEST(CurlWords, QuotesAndBackslashesReadAsTheShellReadsThem) {
    using Words = std::vector<std::string>;
    const std::string sep(command_separator);
    const struct {
        const char* text;
        Words expected;
    } cases[] = {
        {R"("a\"b")", {"a\"b"}},
        {R"("a\nb")", {"a\\nb"}},
        {R"("\$x \\ \`")", {"$x \\ `"}},
        {R"('a\"b\\')", {"a\\\"b\\\\"}},
        {R"(a\ b)", {"a b"}},
        {R"(a\nb)", {"anb"}},
        {R"("a"'b'c)", {"abc"}},
        {"'' \"\" x", {"", "", "x"}},
        {"a \\\nb", {"a", "b"}},
        {"a\\\r\nb", {"ab"}},
        {"a \\\r\n  b", {"a", "b"}},
        {"a\\\rb", {"ab"}},
        {"a\\", {"a"}},
        {"\"a\\", {"a"}},
        {"'open to the end", {"open to the end"}},
        {"\"line\\\nbreak\" \"a\\\r\nb\" \"c\\\rd\"", {"linebreak", "ab", "c\\\rd"}},
        {"x\xC2\xA0y\xE2\x80\x83z\xC2\x85w", {"x", "y", "z", "w"}},
        {"a\tb\vc\fd\re\nf", {"a", "b", "c", "d", "e", "f"}},
        // The shell ends a command at ;, |, || and && outside quotes.
        {"# not a comment; a|b && c||d 'e;f|g' \\; x&y", {"#", "not", "a", "comment", sep, "a", sep, "b", sep, "c", sep, "d",
                                                         "e;f|g", ";", "x&y"}},
        // bash's $'…', as browsers copy a command for bash.
        {R"($'x\ny')", {"x\ny"}},
        {R"($'O\'Brien \"q\" \\ \t\r' $'\x41\101\u00e9\U0001F600\cA\z\x')",
         {"O'Brien \"q\" \\ \t\r", "AA\xC3\xA9\xF0\x9F\x98\x80\x01\\z\\x"}},
        {R"(a$'b'"c"$"d")", {"abcd"}},
        // A NUL an escape makes ends what the $'…' gives.
        {R"($'a\x00b'c $'\0x' $'\u0000y\'z' d)", {"ac", "", "", "d"}},
        // \c takes the next character whole, an escaped quote included.
        {R"($'\c?' $'\c\\x' $'\c\'' y)", {"\x7F", "\x1Cx", "\x1C'", "y"}},
        // cmd.exe's "^", as browsers copy a command for cmd.
        {"curl ^\"http://h/a?b=1^&c=2^\" ^\n  -H ^\"x: ^\\^\"q^\\^\"^\"", {"curl", "http://h/a?b=1&c=2", "-H", "x: \"q\""}},
        {"curl ^\"a^\n\nb %^PATH%^\"", {"curl", "a\nb %PATH%"}},
        {"curl \"x y\" a\\\\\"b c\"\r\ncurl ^\"z^\"", {"curl", "x y", "a\\b c", "curl", "z"}},
        // A variable the shell expands reads ours; what it leaves alone stays as written.
        {R"('$A' "$B/x" $C ${D:-x}y \$E "\$F" $1 $ '${G}' a$env:TOKEN "${H}")",
         {"$A", "{{B}}/x", "{{C}}", "{{D}}y", "$E", "$F", "$1", "$", "${G}", "a{{TOKEN}}", "{{H}}"}},
        {"curl ^\"x %TOKEN% %E2%82^\"", {"curl", "x {{TOKEN}} %E2%82"}},
        {"caf\xC3\xA9 \xE4\xBF\x9D", {"caf\xC3\xA9", "\xE4\xBF\x9D"}},
        {"  \\\n  ", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(curl_words(c.text), c.expected) << c.text;
}

TEST(CurlImport, CommandsBecomeRequests) {
    const struct {
        const char* text;
        const char* expected;  // JSON of the requests, or the error text
    } cases[] = {
        {"curl '{{baseUrl}}/users?id=7&sort=asc'",
         R"([{"name":"GET {{baseUrl}}/users","protocol":"http","method":"GET","url":"{{baseUrl}}/users",
             "query":{"id":"7","sort":"asc"}}])"},
        {"curl https://api.test", R"([{"name":"GET https://api.test","protocol":"http","method":"GET","url":"https://api.test"}])"},
        {"curl https://api.test/a#top", R"([{"name":"GET /a","protocol":"http","method":"GET","url":"https://api.test/a"}])"},
        {"curl x -d 'a=1' -d 'b=2'",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"application/x-www-form-urlencoded","content":"a=1&b=2"}}])"},
        // curl sends data as a form unless a header says otherwise, JSON-looking data too.
        {"curl x -d '  {\"a\":1}'",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"application/x-www-form-urlencoded","content":"  {\"a\":1}"}}])"},
        {"curl x -H 'Content-Type: text/plain' -d x",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x","headers":{"Content-Type":"text/plain"},
             "body":{"contentType":"text/plain","content":"x"}}])"},
        {"curl x -H 'content-type: b/b' -H 'Content-Type: a/a' -d x",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "headers":{"Content-Type":"a/a","content-type":"b/b"},"body":{"contentType":"a/a","content":"x"}}])"},
        // curl posts an empty text too.
        {"curl x -d ''", R"([{"name":"POST x","protocol":"http","method":"POST","url":"x"}])"},
        {"curl x -G -d ''", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x"}])"},
        {"curl x -X GET -d x",
         R"([{"name":"GET x","protocol":"http","method":"GET","url":"x",
             "body":{"contentType":"application/x-www-form-urlencoded","content":"x"}}])"},
        {"curl x -X FOO -d x",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"application/x-www-form-urlencoded","content":"x"}}])"},
        {"curl -X PUT -X nothing x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x"}])"},
        {"curl 'x?q=9' -G -d q=1 -d r=2", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x?q=9&q=1&r=2"}])"},
        {"curl 'x?b=2' -G -d a=1", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x?b=2&a=1"}])"},
        {"curl 'x?a=1' -G -d b=%20", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x?a=1&b=%20"}])"},
        {"curl 'x?a=1' -G -d b=+", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x","query":{"a":"1","b":" "}}])"},
        {"curl 'x?pretty'", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x?pretty"}])"},
        {"curl 'x?id=1&id=2#top'", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x?id=1&id=2"}])"},
        // A file of data goes as curl sends any data, as a form, unless the command types it.
        {"curl x -d @payload.json",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"application/x-www-form-urlencoded","content":"","kind":"file","filePath":"payload.json"}}])"},
        {"curl x --json @payload.json",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x","headers":{"Accept":"application/json"},
             "body":{"contentType":"application/json","content":"","kind":"file","filePath":"payload.json"}}])"},
        {"curl x --json '{\"a\":1}' --json '[2]' -H 'accept: */*'",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x","headers":{"accept":"*/*"},
             "body":{"contentType":"application/json","content":"{\"a\":1}[2]"}}])"},
        {"curl x --data-urlencode 'a b' --data-urlencode '=c&d' --data-urlencode 'n=\xC3\xA9*~'",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"application/x-www-form-urlencoded","content":"a+b&c%26d&n=%C3%A9%2A~"}}])"},
        {"curl -T up.bin x/", R"([{"name":"PUT x/up.bin","protocol":"http","method":"PUT","url":"x/up.bin",
             "body":{"contentType":"","content":"","kind":"file","filePath":"up.bin","noContentType":true}}])"},
        {"curl -T up.bin x -H 'content-type: text/csv'", R"([{"name":"PUT x","protocol":"http","method":"PUT","url":"x",
             "headers":{"content-type":"text/csv"},"body":{"contentType":"text/csv","content":"","kind":"file","filePath":"up.bin"}}])"},
        {"curl -T dir/up.bin http://h -X POST", R"([{"name":"POST /up.bin","protocol":"http","method":"POST","url":"http://h/up.bin",
             "body":{"contentType":"","content":"","kind":"file","filePath":"dir/up.bin","noContentType":true}}])"},
        {"curl a -d x=1 --next b -H 'k: v'",
         R"([{"name":"POST a","protocol":"http","method":"POST","url":"a",
              "body":{"contentType":"application/x-www-form-urlencoded","content":"x=1"}},
             {"name":"GET b","protocol":"http","method":"GET","url":"b","headers":{"k":"v"}}])"},
        {"curl x --form-string 'a=@b;type=c' -F 'q=\"s\\\"t;u\";type=a/b' -F 'p=v;junk;x=y'",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"multipart/form-data","content":"","kind":"multipart","parts":[
               {"name":"a","value":"@b;type=c"},{"name":"q","value":"s\"t;u","contentType":"a/b"},{"name":"p","value":"v"}]}}])"},
        {"curl x -F f=@photo.PNG",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"multipart/form-data","content":"","kind":"multipart","parts":[
               {"name":"f","kind":"file","filePath":"photo.PNG","contentType":"image/png"}]}}])"},
        {"curl -u user:pw --oauth2-bearer t x",
         R"([{"name":"GET x","protocol":"http","method":"GET","url":"x",
             "auth":{"inline":{"scheme":"basic","username":"user","valueRef":"curl-basic-user"}}}])"},
        {"curl --oauth2-bearer t x",
         R"([{"name":"GET x","protocol":"http","method":"GET","url":"x","auth":{"inline":{"scheme":"bearer","valueRef":"curl-bearer"}}}])"},
        // The header is what curl sends, and its credential leaves the document as -u's does.
        {"curl -u a:b -H 'Authorization: Bearer z' x",
         R"([{"name":"GET x","protocol":"http","method":"GET","url":"x","auth":{"inline":{"scheme":"bearer","valueRef":"curl-bearer"}}}])"},
        {"curl 'https://bob:p%40ss@h.test/a?x=1'",
         R"([{"name":"GET /a","protocol":"http","method":"GET","url":"https://h.test/a","query":{"x":"1"},
             "auth":{"inline":{"scheme":"basic","username":"bob","valueRef":"curl-basic-bob"}}}])"},
        {"curl -u ann:pw https://bob:x@h.test",
         R"([{"name":"GET https://h.test","protocol":"http","method":"GET","url":"https://h.test",
             "auth":{"inline":{"scheme":"basic","username":"ann","valueRef":"curl-basic-ann"}}}])"},
        // Shell variables are never a secret's value: the user name reads ours, the password names its secret.
        {"curl -u \"${USER}:${PASS}\" x",
         R"([{"name":"GET x","protocol":"http","method":"GET","url":"x",
             "auth":{"inline":{"scheme":"basic","username":"{{USER}}","valueRef":"PASS"}}}])"},
        {"curl -u \"$U-x:pre$P\" x",
         R"([{"name":"GET x","protocol":"http","method":"GET","url":"x",
             "auth":{"inline":{"scheme":"basic","username":"{{U}}-x","valueRef":"curl-basic-U-x"}}}])"},
        // Single quotes keep a "$" from the shell: it is part of the credential.
        {"curl -u '$U:pre$P' x",
         R"([{"name":"GET x","protocol":"http","method":"GET","url":"x",
             "auth":{"inline":{"scheme":"basic","username":"$U","valueRef":"curl-basic--U"}}}])"},
        {"curl -x http://proxy:3128 --preproxy socks5://p x",
         R"([{"name":"GET x","protocol":"http","method":"GET","url":"x"}])"},
        {"curl x --data-binary @payload.json",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"application/x-www-form-urlencoded","content":"","kind":"file","filePath":"payload.json"}}])"},
        // Two files are joined into one text, which needs the project to read them from.
        {"curl x -H 'content-type: text/csv' --data-binary @a.csv --data-binary @b.csv",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x","headers":{"content-type":"text/csv"}}])"},
        {R"(curl x -F 'file=@uploads/a.png;type=image/png;filename="b.png"' -F 'note=hi;type=text/plain' -F novalue)",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"multipart/form-data","content":"","kind":"multipart","parts":[
               {"name":"file","kind":"file","filePath":"uploads/a.png","contentType":"image/png","fileName":"b.png"},
               {"name":"note","value":"hi","contentType":"text/plain"}]}}])"},
        {"curl x -F ' f =@ a.txt ; TYPE = t/t ; junk ; FileName=\"\"\"n\"' ",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"multipart/form-data","content":"","kind":"multipart","parts":[
               {"name":"f","kind":"file","filePath":"a.txt","contentType":"t/t","fileName":""}]}}])"},
        {"curl x -d a=1 -F b=2 --data-binary @f",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"multipart/form-data","content":"","kind":"multipart","parts":[
               {"name":"b","value":"2"}]}}])"},
        // Every URL of a command is a request of its own, with the command's options.
        {"curl -u user pass x", R"([{"name":"GET pass","protocol":"http","method":"GET","url":"pass",
             "auth":{"inline":{"scheme":"basic","username":"user","valueRef":"curl-basic-user"}}},
             {"name":"GET x","protocol":"http","method":"GET","url":"x",
             "auth":{"inline":{"scheme":"basic","username":"user","valueRef":"curl-basic-user"}}}])"},
        {"curl -d a=1 x y", R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"application/x-www-form-urlencoded","content":"a=1"}},
             {"name":"POST y","protocol":"http","method":"POST","url":"y",
             "body":{"contentType":"application/x-www-form-urlencoded","content":"a=1"}}])"},
        {"curl -u user:pw --max-time 5 x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x",
             "auth":{"inline":{"scheme":"basic","username":"user","valueRef":"curl-basic-user"}}}])"},
        // curl's own --retry reads a number.
        {"curl --retry 3 {{baseUrl}}/x", R"([{"name":"GET {{baseUrl}}/x","protocol":"http","method":"GET","url":"{{baseUrl}}/x"}])"},
        {"curl --request=POST x", R"([{"name":"POST x","protocol":"http","method":"POST","url":"x"}])"},
        {"curl -X POST x", R"([{"name":"POST x","protocol":"http","method":"POST","url":"x"}])"},
        // Glued and grouped short options, as curl reads them.
        {"curl -XPOST x", R"([{"name":"POST x","protocol":"http","method":"POST","url":"x"}])"},
        {"curl -sSL -XPATCH x", R"([{"name":"PATCH x","protocol":"http","method":"PATCH","url":"x"}])"},
        {"curl -sXDELETE x", R"([{"name":"DELETE x","protocol":"http","method":"DELETE","url":"x"}])"},
        {"curl -sX PUT x", R"([{"name":"PUT x","protocol":"http","method":"PUT","url":"x"}])"},
        {"curl -d@file x",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"application/x-www-form-urlencoded","content":"","kind":"file","filePath":"file"}}])"},
        {"curl --data-raw @file x",
         R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"application/x-www-form-urlencoded","content":"@file"}}])"},
        {"curl -H'X-A: b=c' x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x","headers":{"X-A":"b=c"}}])"},
        {"curl -d=x y",
         R"([{"name":"POST y","protocol":"http","method":"POST","url":"y",
             "body":{"contentType":"application/x-www-form-urlencoded","content":"=x"}}])"},
        {"curl -I x", R"([{"name":"HEAD x","protocol":"http","method":"HEAD","url":"x"}])"},
        {"curl --head x", R"([{"name":"HEAD x","protocol":"http","method":"HEAD","url":"x"}])"},
        {"curl -sI x", R"([{"name":"HEAD x","protocol":"http","method":"HEAD","url":"x"}])"},
        {"curl -I -X GET x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x"}])"},
        // Long options abbreviate as in curl; an ambiguous or unknown one reads no value.
        {"curl --sil x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x"}])"},
        {"curl --user-a Agent x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x","headers":{"User-Agent":"Agent"}}])"},
        {"curl --HEADER 'a: 1' x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x","headers":{"a":"1"}}])"},
        {"curl --re x y", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x"},{"name":"GET y","protocol":"http","method":"GET","url":"y"}])"},
        {"curl --no-location --frobnicate x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x"}])"},
        {"curl --json '{}' x", R"([{"name":"POST x","protocol":"http","method":"POST","url":"x","headers":{"Accept":"application/json"},
             "body":{"contentType":"application/json","content":"{}"}}])"},
        {"curl -b a=1 -b b=2 x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x","headers":{"Cookie":"{{curl-cookie}}"},
             "auth":{"inline":{"scheme":"apiKey","valueRef":"","secretRefs":["curl-cookie"]}}}])"},
        {"curl -b jar.txt x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x"}])"},
        {"curl -H 'cookie: z' -b a=1 x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x","headers":{"cookie":"{{curl-cookie}}"},
             "auth":{"inline":{"scheme":"apiKey","valueRef":"","secretRefs":["curl-cookie"]}}}])"},
        {"curl -A one -A two -e r1 --referer r2 x",
         R"([{"name":"GET x","protocol":"http","method":"GET","url":"x","headers":{"Referer":"r2","User-Agent":"two"}}])"},
        {"curl -H 'a: 1' -H ' a :  2 ' -H novalue -H 'b:' x",
         R"([{"name":"GET x","protocol":"http","method":"GET","url":"x","headers":{"a":"2"}}])"},
        {"curl -H 'a: 1' -H 'a:' -H 'e;' x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x","headers":{"a":"1","e":""}}])"},
        {"curl a && curl b",
         R"([{"name":"GET a","protocol":"http","method":"GET","url":"a"},{"name":"GET b","protocol":"http","method":"GET","url":"b"}])"},
        {"curl a\ncurl -X DELETE b",
         R"([{"name":"GET a","protocol":"http","method":"GET","url":"a"},{"name":"DELETE b","protocol":"http","method":"DELETE","url":"b"}])"},
        {"curl \\\n  -X PUT \\\r\n  x", R"([{"name":"PUT x","protocol":"http","method":"PUT","url":"x"}])"},
        {"$ curl {{baseUrl}}/x", R"([{"name":"GET {{baseUrl}}/x","protocol":"http","method":"GET","url":"{{baseUrl}}/x"}])"},
        {"$curl x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x"}])"},
        {"CURL.EXE {{baseUrl}}/x", R"([{"name":"GET {{baseUrl}}/x","protocol":"http","method":"GET","url":"{{baseUrl}}/x"}])"},
        {"-X DELETE {{baseUrl}}/items/3",
         R"([{"name":"DELETE {{baseUrl}}/items/3","protocol":"http","method":"DELETE","url":"{{baseUrl}}/items/3"}])"},
        {"curl {{baseUrl}}/a --url", "import failed: no URL found in curl command"},
        {"curl --url", "import failed: no URL found in curl command"},
        {"curl --url= x", R"([{"name":"GET /","protocol":"http","method":"GET","url":""},{"name":"GET x","protocol":"http","method":"GET","url":"x"}])"},
        {"curl first --url second third", R"([{"name":"GET first","protocol":"http","method":"GET","url":"first"},
             {"name":"GET second","protocol":"http","method":"GET","url":"second"},{"name":"GET third","protocol":"http","method":"GET","url":"third"}])"},
        {"curl --url a && curl", R"([{"name":"GET a","protocol":"http","method":"GET","url":"a"}])"},
        {"curl '?x=1'", R"([{"name":"GET /","protocol":"http","method":"GET","url":"?x=1","query":{"x":"1"}}])"},
        {"curl -X", "import failed: no URL found in curl command"},
        {"curl -H", "import failed: no URL found in curl command"},
        {"curl -H -X x", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x"}])"},
        {"curl - ; x | y", "import failed: no URL found in curl command"},
        // What follows a pipe or a separator is another program's, never curl's options.
        {"curl x -d a | gzip -dc", R"([{"name":"POST x","protocol":"http","method":"POST","url":"x",
             "body":{"contentType":"application/x-www-form-urlencoded","content":"a"}}])"},
        {"curl -s x | sed -e 's/a/b/' && echo done", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x"}])"},
        {"curl x;", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x"}])"},
        {"curl x|jq .", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x"}])"},
        {"curl 'x?a=1;b|c'", R"([{"name":"GET x","protocol":"http","method":"GET","url":"x?a=1;b|c"}])"},
        {"curl a || curl -I b", R"([{"name":"GET a","protocol":"http","method":"GET","url":"a"},
             {"name":"HEAD b","protocol":"http","method":"HEAD","url":"b"}])"},
        {"", "import failed: no curl command found"},
        {" \t\n \\\n ", "import failed: no curl command found"},
        {"curl", "import failed: no URL found in curl command"},
    };
    for (const auto& c : cases) {
        const Json expected = c.expected[0] == '[' ? Json::parse(c.expected) : Json(c.expected);
        EXPECT_EQ(imported(c.text), expected) << c.text;
    }
}

// Each command line of the shared curl samples, as the expectations file records it.
// The notes reach a toast and an agent: what an option cannot carry is named, its password not.
TEST(CurlImport, NotesNameWhatIsLeftOutWithoutItsPasswords) {
    auto imported = parse_curl(
        "curl -x http://u:s3cret@proxy:3128 --preproxy socks5://proxy2 -U bob:hunter2 -E cert.pem:pem-pw "
        "--socks5 ann:pw5@s:1080 --proxy-user=carl --url-query 'page=2&api_key=k-1' --request-target /x/sk_live_0123456789abcdef x");
    ASSERT_TRUE(imported) << imported.error().display();
    const std::vector<std::string> expected = {
        "GET x: `-x http://•••@proxy:3128` is not carried into the request",
        "GET x: `--preproxy socks5://proxy2` is not carried into the request",
        "GET x: `-U bob:•••` is not carried into the request",
        "GET x: `-E cert.pem:•••` is not carried into the request",
        "GET x: `--socks5 •••@s:1080` is not carried into the request",
        "GET x: `--proxy-user carl` is not carried into the request",
        "GET x: `--url-query page=2&api_key=•••` is not carried into the request",
        "GET x: `--request-target /x/•••` is not carried into the request",
    };
    EXPECT_EQ(imported->notes, expected);
}

// The answer names each shell variable the requests read, once, in the order first met; what
// bash leaves alone is no variable.
TEST(CurlImport, TheAnswerNamesTheShellVariablesBashExpands) {
    auto imported = parse_curl("curl \"$HOST/a\" -H 'X-T: ${CHANNEL}' -H \"X-U: ${USER:-me}$HOST\" -d \\$HOME -u \"$U:$P\"");
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->variables, (std::vector<std::string>{"HOST", "USER", "U", "P"}));
}

// Where the request cannot send what curl would, or curl would send nothing, the notes say so.
TEST(CurlImport, NotesSayWhereCurlWouldDoOtherwise) {
    const struct {
        const char* text;
        std::vector<std::string> notes;
    } cases[] = {
        {"curl --XPOST x -d a",
         {"POST x: `--XPOST` is not an option curl knows, so curl refuses the command; the request was read without it"}},
        {"curl --no-progress-meter --compr x", {}},
        // A variable bash expands reads ours (the answer lists it); one it would form-encode says so.
        {"curl x --data-binary @\"$batch_file\"", {}},
        {"curl x --data-urlencode \"VideoLayout=$VIDEOLAYOUT\"",
         {"POST x: `--data-urlencode VideoLayout={{VIDEOLAYOUT}}` reads a variable, which the request sends as the "
          "environment holds it, where curl sends the shell's value form-encoded"}},
        {"curl -T up.bin x", {}},
        {"curl x -d '{\"a\":1}'",
         {"POST x: the data looks like JSON, but without a Content-Type header curl sends it as "
          "application/x-www-form-urlencoded, and so does the request"}},
        {"curl x -H 'Content-Type: application/json' -d '{}'", {}},
    };
    for (const auto& c : cases) {
        auto imported = parse_curl(c.text);
        ASSERT_TRUE(imported) << c.text;
        EXPECT_EQ(imported->notes, c.notes) << c.text;
    }
}

TEST(CurlImport, SampleCommandLines) {
    const fs::path folder = samples("curl");
    const Json expected = Json::parse(read_file(source_dir() / "engine" / "tests" / "data" / "import" / "curl.json"));
    std::set<std::string> seen;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        seen.insert(name);
        ASSERT_TRUE(expected.contains(name)) << name;
        EXPECT_EQ(imported(read_file(entry.path())), expected[name]) << name;
    }
    EXPECT_EQ(seen.size(), 108u);
    EXPECT_EQ(expected.size(), seen.size());
}

// A URL's `{a,b}` sets and `[1-3]` ranges are expanded as curl expands them, a request each, or
// the command is refused as curl refuses it; -g sends the URL as written. A documentation
// line's placeholders are named, and a backslash with spaces after it continues the line.
TEST(CurlImport, GlobsPlaceholdersAndContinuationsReadAsTheAuthorMeantThem) {
    using Texts = std::vector<std::string>;
    const struct {
        const char* text;
        Texts urls;   // of the requests, in order; empty when the import fails
        Texts notes;  // or the error
    } cases[] = {
        {"curl 'https://a.test/{one,two}/x'", {"https://a.test/one/x", "https://a.test/two/x"}, {}},
        {"curl 'https://a.test/p[1-3]'", {"https://a.test/p1", "https://a.test/p2", "https://a.test/p3"}, {}},
        {"curl 'https://{a,b}.test/[08-10:2]'",
         {"https://a.test/08", "https://a.test/10", "https://b.test/08", "https://b.test/10"}, {}},
        {"curl 'https://a.test/[a-c]'", {"https://a.test/a", "https://a.test/b", "https://a.test/c"}, {}},
        {"curl -g 'https://a.test/{one,two}'", {"https://a.test/{one,two}"}, {}},
        {"curl --globoff 'https://a.test/x?a[]=1'", {"https://a.test/x?a[]=1"}, {}},
        {R"(curl 'https://a.test/\{x\}')", {"https://a.test/{x}"}, {}},
        {"curl 'http://[::1]:8080/x'", {"http://[::1]:8080/x"}, {}},
        {"curl https://a.test/$ID", {"https://a.test/{{ID}}"}, {}},
        {"curl 'https://a.test/x?a[]=1'", {},
         {"import failed: a URL of the command has brackets that hold no range curl reads, so curl refuses it unless given -g"}},
        {"curl 'https://a.test/{one'", {},
         {"import failed: a URL of the command has a `{` that nothing closes, so curl refuses it unless given -g"}},
        {"curl 'https://a.test/[1-1000000]'", {},
         {"import failed: the globs of a URL of the command make more than 208 requests, so none was imported; narrow its "
          "ranges, or give -g to send it as written"}},
        {"curl https://a.test/ok 'https://a.test/{x'", {"https://a.test/ok"},
         {"a URL of the command has a `{` that nothing closes, so curl refuses it unless given -g"}},
        {"curl 'https://a.test/v1/<PROJECT_ID>/items' -H 'X-Api-Key: \u2039your key\u203a'",
         {"https://a.test/v1/<PROJECT_ID>/items"},
         {"GET /v1/<PROJECT_ID>/items: `<PROJECT_ID>` looks like a placeholder of the documentation the command was "
          "copied from: replace it with its value before sending",
          "GET /v1/<PROJECT_ID>/items: `\u2039your key\u203a` looks like a placeholder of the documentation the command "
          "was copied from: replace it with its value before sending",
          "GET /v1/<PROJECT_ID>/items: the `X-Api-Key` header was kept as the project secret `curl-header-x-api-key`; the "
          "request reads it as {{curl-header-x-api-key}}"}},
        {"curl https://a.test -H 'Content-Type: text/xml' -d '<a>1</a>'", {"https://a.test"}, {}},
        {"curl https://a.test/x \\  \n  -H 'X-A: 1'", {"https://a.test/x"}, {}},
        {"curl https://a.test/x \\ \t", {"https://a.test/x"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = parse_curl(c.text);
        if (c.urls.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(Texts{result.error().display()}, c.notes);
            continue;
        }
        ASSERT_TRUE(result) << result.error().display();
        Texts urls;
        for (const auto& request : result->requests) urls.push_back(request.url);
        EXPECT_EQ(urls, c.urls);
        EXPECT_EQ(result->notes, c.notes);
    }
}
