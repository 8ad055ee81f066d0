/*
 * Pins down how Postman test scripts become assertions and extractions, from the scanner up. The
 * scanning tests cover cutting a script into statements, arguments, literals and body paths; the
 * grammar tests feed single statements to the functions that recognise one shape each; the last
 * test runs whole scripts through translate. The tests are tables of input and exact result, where
 * "none" or nullopt means the text is not recognised. Many rows exist to hold that refusal, so a
 * looser match shows up as a failure here.
 */
#include <gtest/gtest.h>

#include "commands/pm.hpp"
#include "morvane/schema/assertion.hpp"
#include "morvane/schema/json.hpp"

namespace morvane::desktop::commands::pm {
namespace {

using Json = schema::Json;
using Strings = std::vector<std::string>;

// One assertion as compact JSON, several as a list, or "none".
std::string shown(const std::optional<std::vector<schema::Assertion>>& assertions) {
    // Kept apart from an empty list, which would print as [], so a table row can't confuse "not
    // recognised" with "recognised but nothing in it".
    if (!assertions) return "none";
    // Written without the list brackets, as nearly all rows expect a single assertion.
    if (assertions->size() == 1) return schema::write_json(assertions->front()).dump();
    Json list = Json::array();
    for (const auto& assertion : *assertions) list.push_back(schema::write_json(assertion));
    return list.dump();
}
// Chosen over the function above by the type of the optional, so both grammar tables can compare
// plain text.
std::string shown(const std::optional<schema::Extraction>& extraction) {
    return extraction ? schema::write_json(*extraction).dump() : "none";
}

TEST(PmScanning, StatementsSplitOutsideQuotesBracketsAndComments) {
    const struct {
        const char* script;
        // Pieces come back trimmed and without their separator, "\r" included, and blank ones are
        // dropped, so " ;;" gives an empty list.
        Strings expected;
    } cases[] = {
        {"a; b\nc", {"a", "b", "c"}},
        {"pm.test('x', function () {\n  a;\n  b;\n});", {"pm.test('x', function () {\n  a;\n  b;\n})"}},
        {"x = 'http://h/a;b'; y", {"x = 'http://h/a;b'", "y"}},
        {"// one\na // two\nb", {"// one", "a // two", "b"}},
        {"f(a, // note; still inside\nb)", {"f(a, // note; still inside\nb)"}},
        {"'open; to the end\nmore", {"'open; to the end\nmore"}},
        {"a) ; b\n(c); d", {"a) ; b\n(c); d"}},
        {" ;;\n\n ; ", {}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"s = \"q\\\"; r\"; t", {"s = \"q\\\"; r\"", "t"}},
        {"/* a; */ b", {"/* a", "*/ b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(statements(c.script), c.expected) << c.script;
}

// The bracket has to follow the name directly and be closed: "f (a)", "f(a" and "pm.tests(a)" for
// pm.test are no calls. Commas inside quotes, brackets or function bodies don't split.
TEST(PmScanning, CallArgsSplitsTopLevelCommas) {
    const struct {
        const char* text;
        const char* name;
        // nullopt says the text is no call of that name, while an empty list is a call without
        // arguments. An argument left out beside a comma is kept as an empty string, so "f(a,)"
        // has two and a count of arguments can't mistake it for "f(a)".
        std::optional<Strings> expected;
    } cases[] = {
        {"pm.test('a, b', function () { f(1, 2); })", "pm.test", Strings{"'a, b'", "function () { f(1, 2); }"}},
        {"f()", "f", Strings{}},
        {"f(   )", "f", Strings{}},
        {"f(a,)", "f", Strings{"a", ""}},
        {"f(,a)", "f", Strings{"", "a"}},
        {"f([1, 2], {a: 1, b: 2}, 'it\\'s, ok')", "f", Strings{"[1, 2]", "{a: 1, b: 2}", "'it\\'s, ok'"}},
        {"f (a)", "f", std::nullopt},
        {"pm.tests(a)", "pm.test", std::nullopt},
        {"f(a", "f", std::nullopt},
        {"f", "f", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(call_args(c.text, c.name), c.expected) << c.text;
}

TEST(PmScanning, StringLiteralUndoesOnlyQuoteEscapes) {
    const struct {
        const char* text;
        // Only a backslash before a quote is undone. Others, as in \n or \\, come through as the
        // two characters typed.
        std::optional<std::string> expected;
    } cases[] = {
        {"'a'", "a"},       {" \"b\" ", "b"},           {"`c`", "c"},
        {"''", ""},         {"'", std::nullopt},        {"'a\"", std::nullopt},
        {"x", std::nullopt}, {R"('it\'s')", "it's"},     {R"("say \"hi\"")", "say \"hi\""},
        {R"('a\n\\b')", R"(a\n\\b)"}, {R"('ends\')", R"(ends\)"}, {"'a' + 'b'", "a' + 'b"},
    };
    for (const auto& c : cases) EXPECT_EQ(string_literal(c.text), c.expected) << c.text;
}

// Turns an accessor chain on the parsed body into a dotted path: data.items[0].name becomes
// items.0.name. The root alone gives no path, and a name that merely begins with the alias, like
// database, is not the alias.
TEST(PmScanning, BodyPathReadsAccessorChains) {
    const std::optional<std::string> data = "data";
    const struct {
        const char* text;
        // The variable that holds the parsed body, if the script made one. Without it data.id
        // means nothing, while pm.response.json() is understood either way.
        std::optional<std::string> alias;
        // An index is read as a number and written back plainly, so [007] and [+7] both become 7.
        // Negative ones, variables and 4294967296, one past the largest 32-bit unsigned value, are
        // refused.
        std::optional<std::string> expected;
    } cases[] = {
        {"pm.response.json().data", std::nullopt, "data"},
        {"pm.response.json()", data, std::nullopt},
        {"data", data, std::nullopt},
        {"database.id", data, std::nullopt},
        {"data.id", data, "id"},
        {"data[-1]", data, std::nullopt},
        {"data[i]", data, std::nullopt},
        {"data. id", data, std::nullopt},
        {"data.items[0].name", data, "items.0.name"},
        {"data['a b'][2]", data, "a b.2"},
        {"data[007][+7]", data, "7.7"},
        {"data[4294967296]", data, std::nullopt},
        {"data.items.length", data, "items.length"},
        {"data.caf\xC3\xA9", data, "caf\xC3\xA9"},
        {"data[0", data, std::nullopt},
        {"data.id", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(body_path(c.text, c.alias), c.expected) << c.text;
}

TEST(PmScanning, FirstLineCutsAtEightyBytesOnACharacterBoundary) {
    EXPECT_EQ(first_line("  a(1);\r\nb"), "a(1);");
    // Exactly at the limit, so it has to come back whole; one byte more and the text is cut and
    // marked. The ellipsis is added on top of the 80 bytes.
    const std::string eighty(80, 'x');
    EXPECT_EQ(first_line(eighty), eighty);
    EXPECT_EQ(first_line(eighty + "y"), eighty + "…");
    // The two-byte é would take bytes 80 and 81. A cut at 80 would leave half of it, which is
    // invalid UTF-8, so the cut moves back to 79.
    EXPECT_EQ(first_line(std::string(79, 'x') + "\xC3\xA9z"), std::string(79, 'x') + "…");
}

// Recognises const, let or var, one name, and a right side that parses the response body. The
// keyword has to be a word of its own, so "constant = ..." is refused, and pm.response.text()
// counts only inside JSON.parse.
TEST(PmGrammar, AliasesNameTheParsedBody) {
    const struct {
        const char* statement;
        // The bare name, which the other functions then take as their alias. Trailing semicolons
        // are ignored, but a trailing comment makes the statement unrecognised.
        std::optional<std::string> expected;
    } cases[] = {
        {"const json = pm.response.json();", "json"},
        {"let d=JSON.parse(responseBody)", "d"},
        {"var $b = JSON.parse(pm.response.text());;", "$b"},
        {"var r = JSON.parse(pm.response.body)", "r"},
        {"const data = pm.response.json() // parse", std::nullopt},
        {"const a b = pm.response.json()", std::nullopt},
        {"const = pm.response.json()", std::nullopt},
        {"constant = pm.response.json()", std::nullopt},
        {"const x = pm.response.text()", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_alias(c.statement), c.expected) << c.statement;
}

// A statement has to match a shape from end to end: a chained .and, a trailing comment or a regex
// flag turns it down, because a partial match would check something other than the script did.
TEST(PmGrammar, AssertionsFromStatements) {
    // Passed for every row, so json.a reads the body while database.id stays unknown.
    const std::optional<std::string> json = "json";
    const struct {
        const char* statement;
        // Compared as text, so the order of the keys counts too. For "same" the expected value is
        // itself JSON: 201 and "\"201\"" keep number and string apart. A variable read by
        // pm.environment.get('id') turns into the quoted template {{id}}. A body value compared
        // with above gives two assertions, the first requiring a number, since the value could be
        // of another type; duration and size need only one.
        const char* expected;
    } cases[] = {
        {"pm.response.to.have.status(200)", R"({"source":"status","op":"eq","expected":"200"})"},
        {"pm.response.to.have.status(+0201);", R"({"source":"status","op":"eq","expected":"201"})"},
        {"pm.response.to.have.status('OK')", "none"},
        {"pm.response.to.have.status(65536)", "none"},
        {"pm.response.to.have.status()", "none"},
        {"pm.response.to.not.have.status(404)", R"({"source":"status","op":"ne","expected":"404"})"},
        {"pm.response.to.be.success", R"({"source":"status","op":"between","expected":"200..299"})"},
        {"pm.response.to.be.ok;", R"({"source":"status","op":"eq","expected":"200"})"},
        {"pm.response.to.have.header('Content-Type')", R"({"source":"header","path":"Content-Type","op":"exists"})"},
        {"pm.response.to.have.header('Content-Type', 'application/json')",
         R"({"source":"header","path":"Content-Type","op":"same","expected":"\"application/json\""})"},
        {"pm.response.to.have.header(name)", "none"},
        {"pm.expect(pm.response.code).to.equal(201)", R"({"source":"status","op":"same","expected":"201"})"},
        {"pm.expect(pm.response.code).to.eql('201')", R"({"source":"status","op":"same","expected":"\"201\""})"},
        // The reason phrase, which no source reads.
        {"pm.expect(pm.response.status).to.equal(200, 'status')", "none"},
        {"pm.expect(pm.response.responseTime).to.be.below(500)", R"({"source":"duration","op":"lt","expected":"500"})"},
        {"pm.expect(pm.response.responseSize).to.be.above(1)", R"({"source":"size","op":"gt","expected":"1"})"},
        {"pm.expect(pm.response.headers.get('X-Id')).to.exist", R"({"source":"header","path":"X-Id","op":"is","expected":"present"})"},
        {"pm.expect(pm.response.headers.has('X')).to.be.ok", R"({"source":"header","path":"X","op":"is","expected":"defined"})"},
        {"pm.expect(pm.response.headers.has('X')).to.be.false", R"({"source":"header","path":"X","op":"is","expected":"absent"})"},
        {"pm.expect(pm.response.headers.has('X')).to.equal(false)", R"({"source":"header","path":"X","op":"is","expected":"absent"})"},
        {"pm.expect(pm.response.headers.has('X')).to.eql(1)", "none"},
        {"pm.expect(pm.cookies.get('sid')).to.not.be.empty", R"({"source":"cookie","path":"sid","op":"is","expected":"notEmpty"})"},
        {"pm.expect(pm.response.json().data[0].id).to.eql(pm.environment.get('id'))",
         R"({"source":"body","path":"data.0.id","op":"same","expected":"\"{{id}}\""})"},
        {"pm.expect(json.a).to.be.ok", R"({"source":"body","path":"a","op":"is","expected":"truthy"})"},
        {"pm.expect(json.a).to.not.be.null", R"({"source":"body","path":"a","op":"notSame","expected":"null"})"},
        {"pm.expect(json.a).to.be.true", R"({"source":"body","path":"a","op":"same","expected":"true"})"},
        {"pm.expect(json.a).to.not.be.undefined", R"({"source":"body","path":"a","op":"is","expected":"defined"})"},
        {"pm.expect(json.n).to.be.above(4)",
         R"([{"source":"body","path":"n","op":"is","expected":"number"},{"source":"body","path":"n","op":"gt","expected":"4"}])"},
        {"pm.expect(json.n).to.be.above('4')", "none"},
        {"pm.expect(pm.response.code).to.be.oneOf([200, 201])", R"({"source":"status","op":"in","expected":"200, 201"})"},
        {"pm.expect(pm.response.code).to.be.oneOf(['200'])", "none"},
        {"pm.expect(pm.response.headers.get('X')).to.be.oneOf(['a', 'b'])",
         R"({"source":"header","path":"X","op":"in","expected":"a, b"})"},
        // Postman's sandbox defines no bare expect: the test fails there.
        {"expect(json.items).to.have.lengthOf(3)", "none"},
        {"pm.expect(json.name).to.match(/^ab+c$/)", R"({"source":"body","path":"name","op":"matches","expected":"^ab+c$"})"},
        {"pm.expect(json.name).to.match(/x/i)", "none"},
        {"pm.expect(json.name).to.match(/x+/)", R"({"source":"body","path":"name","op":"matches","expected":"x+"})"},
        // Chai's match throws on a string.
        {"pm.expect(json.name).to.match('x+')", "none"},
        // A body value's type is not known here, and `in` compares text.
        {"pm.expect(json.state).to.be.oneOf(['open', 'closed'])", "none"},
        {"pm.expect(json.n).to.be.oneOf([1, 2,])", "none"},
        {"pm.expect(json.n).to.be.oneOf([])", "none"},
        {"pm.expect(json.n).to.be.oneOf(['a,b'])", "none"},
        {"pm.expect(json.n).to.equal(null)", R"({"source":"body","path":"n","op":"same","expected":"null"})"},
        {"pm.expect(json.n).to.equal(-1)", R"({"source":"body","path":"n","op":"same","expected":"-1"})"},
        {"pm.expect(json.n).to.equal(.5)", "none"},
        {R"(pm.expect(json.n).to.equal('it\'s'))", R"({"source":"body","path":"n","op":"same","expected":"\"it's\""})"},
        {"pm.expect(json.n).to.equal(1).and.equal(2)", "none"},
        {"pm.expect(json.n).to.equal('a').and.equal('b')", "none"},
        {"pm.expect(json.n) .to.eql(true)", R"({"source":"body","path":"n","op":"same","expected":"true"})"},
        {"pm.expect(json.n).to. eql(1)", "none"},
        {"pm.expect(json.tags).to.include(pm.collectionVariables.get('t'))",
         R"({"source":"body","path":"tags","op":"has","expected":"\"{{t}}\""})"},
        {"pm.expect(json.tags).to.not.include('a')", R"({"source":"body","path":"tags","op":"hasNot","expected":"\"a\""})"},
        {"pm.expect(json.tags).to.not.include(pm.globals.get('t'))", "none"},
        {"pm.expect(json.x).to.be.empty", R"({"source":"body","path":"x","op":"is","expected":"empty"})"},
        {"pm.expect(json.x).to.not.eql('y')", R"({"source":"body","path":"x","op":"notSame","expected":"\"y\""})"},
        {"pm.expect(pm.response.json()).to.eql({})", "none"},
        {"pm.expect(json).to.exist", "none"},
        {"pm.expect(pm.response.text()).to.include('a')", "none"},
        {"pm.expect(database.id).to.exist", "none"},
        {"pm.response.to.have.status(200) // ok", "none"},
        {R"(pm.expect(pm.response.headers.get("a\"b")).to.exist)", "none"},
        {"pm.expect(json.n).to.be.at.least(1)", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(assertion_from(c.statement, json)), c.expected) << c.statement;
}

// The older form, tests["name"] = condition. The name has to be a literal and the condition a
// single comparison or header lookup, so one joined with && is left alone.
TEST(PmGrammar, LegacyTestsAssignments) {
    const std::optional<std::string> data = "data";
    const struct {
        const char* statement;
        // Loose == is taken for the status code, but not for a body value or a header, where
        // JavaScript would convert types before comparing and "same" would not. A status compared
        // by === with the string '200' is refused as well, since a number never equals it.
        const char* expected;
    } cases[] = {
        {R"(tests["ok"] = responseCode.code === 200;)", R"({"source":"status","op":"eq","expected":"200"})"},
        {R"(tests['ok'] = responseCode.code == 201)", R"({"source":"status","op":"eq","expected":"201"})"},
        {R"(tests["not 404"] = responseCode.code !== 404)", R"({"source":"status","op":"ne","expected":"404"})"},
        {R"(tests["code text"] = responseCode.code === '200')", "none"},
        {R"(tests["fast"] = responseTime < 200)", R"({"source":"duration","op":"lt","expected":"200"})"},
        {R"(tests["slow"] = responseTime >= 5)", R"({"source":"duration","op":"gte","expected":"5"})"},
        {R"(tests["type"] = postman.getResponseHeader("Content-Type"))",
         R"({"source":"header","path":"Content-Type","op":"is","expected":"truthy"})"},
        {R"(tests["type"] = postman.getResponseHeader("Content-Type") === "text/plain")",
         R"({"source":"header","path":"Content-Type","op":"same","expected":"\"text/plain\""})"},
        {R"(tests["type"] = postman.getResponseHeader("X") == 5)", "none"},
        {R"(tests["id"] = JSON.parse(responseBody).id === 7)", R"({"source":"body","path":"id","op":"same","expected":"7"})"},
        {R"(tests["name"] = data.user.name !== "x")", R"({"source":"body","path":"user.name","op":"notSame","expected":"\"x\""})"},
        {R"(tests["loose"] = data.id == 7)", "none"},
        {R"(tests["has"] = responseBody.has("ok"))", "none"},
        {R"(tests["both"] = responseCode.code === 200 && responseTime < 5)", "none"},
        {R"(tests[name] = responseCode.code === 200)", "none"},
        {R"(tests["x"] == responseCode.code)", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(legacy_test(c.statement, data)), c.expected) << c.statement;
}

// A set call becomes an extraction when it has exactly two arguments, a literal name and a value
// read from the response. The four scopes used here give the same result, as the scope is not part
// of it.
TEST(PmGrammar, ExtractionsFromSetCalls) {
    const std::optional<std::string> json = "json";
    const struct {
        const char* statement;
        // The body needs a path, so storing all of json gives none, and neither does the response
        // time. headers.has('X') is stored as the header itself, just as get would be.
        const char* expected;
    } cases[] = {
        {"pm.environment.set('token', json.access_token);", R"({"var":"token","from":"body","path":"access_token"})"},
        {"pm.collectionVariables.set('rid', pm.response.headers.get('X-Request-Id'))",
         R"({"var":"rid","from":"header","path":"X-Request-Id"})"},
        {"pm.variables.set('h', pm.response.headers.has('X'))", R"({"var":"h","from":"header","path":"X"})"},
        {"pm.globals.set('code', pm.response.code)", R"({"var":"code","from":"status"})"},
        {"pm.globals.set('text', pm.response.status)", "none"},
        {"pm.environment.set(\"id\", pm.response.json().items[1].id)", R"({"var":"id","from":"body","path":"items.1.id"})"},
        {"pm.environment.set('a')", "none"},
        {"pm.environment.set(name, json.a)", "none"},
        {"pm.environment.set('t', Date.now())", "none"},
        {"pm.environment.set('t', pm.response.responseTime)", "none"},
        {"pm.environment.set('t', json)", "none"},
        {"pm.environment.set('a', json.a, 'extra')", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(extraction_from(c.statement, json)), c.expected) << c.statement;
}

// Shows what translate does with the parts it can't express. A pm.test block is all or nothing:
// one unknown statement, or no assertion at all, sends the whole block to the untranslated list,
// and assertions already found in it don't count.
TEST(PmTranslation, ScriptsSplitIntoTranslatedAndLeftOver) {
    const struct {
        const char* what;
        const char* script;
        // In the "mixed" row the 1 stands for the statement before the block; the status check
        // inside the block is left out, as it still runs with the untranslated text.
        size_t assertions;
        size_t extractions;
        // The exact source of each piece left over. An alias line is dropped from it once
        // something has been translated, but kept when nothing was, so an untouched script stays
        // complete.
        Strings untranslated;
        // Given only for some leftovers, and only if something was translated: console.log and
        // pm.variables.set leave none.
        Strings notes;
    } cases[] = {
        {"status and log", "pm.response.to.have.status(200);\nconsole.log('x');", 1, 0, {"console.log('x')"}, {}},
        {"only comments", "// a\n// b", 0, 0, {"// a", "// b"}, {}},
        {"only an alias", "const data = pm.response.json()", 0, 0, {"const data = pm.response.json()"}, {}},
        {"alias used, not kept",
         "const data = pm.response.json();\npm.environment.set('id', data.id);\npm.environment.set('t', Date.now())", 0, 1,
         {"pm.environment.set('t', Date.now())"},
         {"test: `pm.environment.set('t', Date.now())` does not read a value out of the response, so it is not an "
          "extraction"}},
        {"nothing translated drops the notes", "pm.environment.set('t', Date.now())", 0, 0,
         {"pm.environment.set('t', Date.now())"}, {}},
        {"variables.set gets no note", "pm.response.to.be.ok; pm.variables.set('t', 1)", 1, 0,
         {"pm.variables.set('t', 1)"}, {}},
        {"a test block translates whole",
         "pm.test('ok', function () {\n  const j = pm.response.json();\n  pm.expect(j.a).to.eql(1);\n  // note\n  "
         "pm.response.to.have.status(200);\n});",
         2, 0, {}, {}},
        {"a failing block falls whole into the hook",
         "pm.response.to.be.ok;\npm.test('mixed', () => {\n  pm.response.to.have.status(200);\n  foo();\n});", 1, 0,
         {"pm.test('mixed', () => {\n  pm.response.to.have.status(200);\n  foo();\n})"},
         {"pm.test(\"mixed\"): `foo()` is not a shape this translates"}},
        {"an empty block",
         "pm.response.to.be.ok;\npm.test(name, function () { const j = pm.response.json(); // x\n })", 1, 0,
         {"pm.test(name, function () { const j = pm.response.json(); // x\n })"}, {"pm.test(\"name\"): no assertion found"}},
        {"an arrow's expression is its one statement", "pm.test('a', () => pm.response.to.have.status(200))", 1, 0, {}, {}},
        {"the block's alias stays in the block",
         "pm.test('a', function () { const b = pm.response.json(); pm.expect(b.x).to.exist; });\n"
         "pm.response.to.be.ok;\npm.expect(b.y).to.exist",
         2, 0, {"pm.expect(b.y).to.exist"}, {}},
    };
    for (const auto& c : cases) {
        // "test" is the label that starts the notes on statements outside a block; those on a
        // block start with its pm.test name instead.
        const Translation t = translate(c.script, "test");
        // Only the number is compared here, since the grammar tests above already fix the content
        // of each assertion.
        EXPECT_EQ(t.assertions.size(), c.assertions) << c.what;
        EXPECT_EQ(t.extractions.size(), c.extractions) << c.what;
        EXPECT_EQ(t.untranslated, c.untranslated) << c.what;
        EXPECT_EQ(t.notes, c.notes) << c.what;
    }
}

}  // namespace
}  // namespace morvane::desktop::commands::pm
