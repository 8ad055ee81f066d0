/*
 * Turns a Postman test script into assertions and extractions by matching the text of each
 * statement against a fixed set of shapes; no JavaScript is run. `translate` goes through the
 * statements in order and remembers the variable last declared as the parsed response body, so
 * that later statements can read paths through it. The readers for test blocks, legacy tests,
 * assertions and extractions answer nullopt for a shape they do not know. Such a statement is kept
 * as source text, in some cases with a note, and a test block is translated whole or not at all.
 */
#include "commands/pm.hpp"

#include <algorithm>
#include <array>

#include "commands/pm_text.hpp"
#include "morvane/schema/json_text.hpp"

namespace morvane::desktop::commands::pm {

namespace {

using schema::AssertOp;
using schema::AssertSource;
using schema::Assertion;
using schema::ExtractSource;
using schema::Extraction;

Assertion assertion(AssertSource source, const std::optional<std::string>& path, AssertOp op,
                    std::optional<std::string> expected) {
    return Assertion{source, path, op, std::move(expected)};
}

// The literal between `prefix` and a final ")", as in pm.cookies.get('sid').
std::optional<std::string> literal_call(std::string_view text, std::string_view prefix) {
    // The length test keeps the subtraction below from wrapping when nothing follows the prefix.
    // For `pm.cookies.get('sid')` the prefix has 15 characters and the text 21, which leaves the 5
    // characters `'sid'` for `string_literal`; an argument that is no literal gives nullopt.
    if (!text.starts_with(prefix) || text.size() <= prefix.size() || !text.ends_with(')')) return std::nullopt;
    return string_literal(text.substr(prefix.size(), text.size() - prefix.size() - 1));
}

std::optional<std::string> header_literal(std::string_view text) {
    if (auto name = literal_call(text, "pm.response.headers.get(")) return name;
    return literal_call(text, "pm.response.headers.has(");
}

// The bracket that closes at depth zero, scanning from `from`. The subject of an expect call
// is cut without regard to backslashes; a call's arguments honour them, as `call_args` does.
std::optional<std::size_t> closing_bracket(std::string_view text, std::size_t from, bool escapes) {
    // `from` is the position after the opening bracket, so the bracket looked for is the one met
    // at depth zero. In `pm.expect(f(1)).to` with `from` 10, the bracket at 11 raises the depth,
    // the one at 13 lowers it and 14 is returned. The three kinds of bracket share one count, and
    // those inside quotes do not count.
    int depth = 0;
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (escapes && c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'' || c == '`') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth == 0) return i;
            --depth;
        }
    }
    return std::nullopt;
}

// Chai's match takes a regular expression; a string makes it throw, and the test fail.
std::optional<std::string> pattern_of(std::string_view argument) {
    argument = trim_unicode(argument);
    // Two characters at least, so that a lone `/` is not taken for both ends. A pattern with
    // flags, as in `/ok/i`, ends in a letter and is refused, since the flag would be lost.
    if (argument.size() < 2 || argument.front() != '/' || argument.back() != '/') return std::nullopt;
    return std::string(argument.substr(1, argument.size() - 2));
}

// Splits at commas and reads each piece with `expected_literal`; one piece that is no literal
// refuses the whole list. `[200, 201]` has the inner text `200, 201`: the comma at 3 ends the
// first piece, the second starts at 4, and the two are joined again as `200, 201`.
std::optional<std::string> list_of(std::string_view argument) {
    argument = trim_unicode(argument);
    if (argument.size() < 2 || argument.front() != '[' || argument.back() != ']') return std::nullopt;
    const std::string_view inner = argument.substr(1, argument.size() - 2);
    std::string joined;
    std::size_t start = 0;
    while (true) {
        const auto comma = inner.find(',', start);
        auto value = expected_literal(inner.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (!value) return std::nullopt;
        // `start > 0` covers a first item that is an empty text: `joined` is still empty then, but
        // the separator must be written.
        if (!joined.empty() || start > 0) joined += ", ";
        joined += *value;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return joined;
}

bool is_setter(std::string_view text) {
    return text.starts_with("pm.environment.set") || text.starts_with("pm.collectionVariables.set") ||
           text.starts_with("pm.globals.set");
}

// A test block: the assertions of its body, all or none; `reason` says why none.
std::optional<std::vector<Assertion>> test_block(std::string_view body, std::optional<std::string> alias,
                                                 std::string& reason) {
    std::vector<Assertion> found;
    for (const auto& statement : statements(body)) {
        const std::string_view trimmed = trim_unicode(statement);
        if (trimmed.starts_with("//")) continue;
        // `alias` is the block's own copy: a name declared here replaces the script's for the rest
        // of the block and is forgotten after it, like a local variable of the callback.
        if (auto name = json_alias(trimmed)) {
            alias = std::move(name);
            continue;
        }
        auto some = assertion_from(trimmed, alias);
        if (!some && trimmed.starts_with("expect(")) {
            // Postman's sandbox has no bare expect: the test fails there with a ReferenceError.
            reason = "`" + first_line(trimmed) + "` calls `expect`, which Postman does not define, so the test fails there";
            return std::nullopt;
        }
        // One statement that cannot be read drops the assertions already found, because a test
        // with only part of its checks could pass where the whole one fails.
        if (!some) {
            reason = "`" + first_line(trimmed) + "` is not a shape this translates";
            return std::nullopt;
        }
        found.insert(found.end(), some->begin(), some->end());
    }
    if (found.empty()) {
        reason = "no assertion found";
        return std::nullopt;
    }
    return found;
}

}  // namespace

// Recognizes a declaration that holds the parsed response body and answers its name: `const
// data=pm.response.json();` gives `data`. The value is compared as a whole, so a declaration that
// goes on to a field of the body is not an alias.
std::optional<std::string> json_alias(std::string_view statement) {
    std::string_view rest;
    for (std::string_view keyword : {"const ", "let ", "var "})
        if (statement.starts_with(keyword)) rest = statement.substr(keyword.size());
    if (rest.empty()) return std::nullopt;
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim_unicode(rest.substr(0, eq));
    if (name.empty()) return std::nullopt;
    for (std::size_t i = 0, length = 0; i < name.size(); i += length)
        if (!is_name_char(name, i, &length)) return std::nullopt;
    const std::string_view value = without_trailing_semicolons(rest.substr(eq + 1));
    for (std::string_view parse : {"pm.response.json()", "JSON.parse(responseBody)", "JSON.parse(pm.response.body)",
                                   "JSON.parse(pm.response.text())"})
        if (value == parse) return std::string(name);
    return std::nullopt;
}

// Gives the bare text of a literal, without quotes or type: `'a'` becomes `a`, and
// `pm.environment.get('id')` becomes the placeholder `{{id}}`. `list_of` joins such texts; where
// the type matters, `json_literal` is used instead.
std::optional<std::string> expected_literal(std::string_view text) {
    text = trim_unicode(text);
    if (auto literal = string_literal(text)) return literal;
    if (text == "true" || text == "false") return std::string(text);
    if (!text.empty() && text.find_first_not_of("0123456789-.") == std::string_view::npos) return std::string(text);
    for (std::string_view getter : {"pm.environment.get(", "pm.collectionVariables.get(", "pm.variables.get("})
        if (auto name = literal_call(text, getter)) return "{{" + *name + "}}";
    return std::nullopt;
}

// Gives a literal as JSON text, which keeps its type for the typed comparisons: `5` stays a
// number, while `'5'` becomes `"5"` with its quotes. A variable getter becomes a JSON string too,
// as in `"{{id}}"`.
std::optional<std::string> json_literal(std::string_view text) {
    text = trim_unicode(text);
    // With the `replace` handler, bytes that are not valid UTF-8 are written as a substitute
    // character; by default `dump` throws on them.
    const auto written = [](const schema::Json& value) { return value.dump(-1, ' ', false, schema::Json::error_handler_t::replace); };
    if (auto literal = string_literal(text)) return written(schema::Json(*literal));
    if (text == "true" || text == "false" || text == "null") return std::string(text);
    // The character test only picks candidates and the JSON parser decides: `1-2` passes the
    // first, fails the second and gives nullopt.
    if (!text.empty() && text.find_first_not_of("0123456789-.eE+") == std::string_view::npos) {
        const schema::Json number = schema::parse_json_or_discarded(text);
        if (number.is_number()) return written(number);
        return std::nullopt;
    }
    for (std::string_view getter : {"pm.environment.get(", "pm.collectionVariables.get(", "pm.variables.get("})
        if (auto name = literal_call(text, getter)) return written(schema::Json("{{" + *name + "}}"));
    return std::nullopt;
}

// Maps the argument of `pm.expect` to the source it reads, with a header name, cookie name or body
// path where the source needs one. The three plain figures have no path. A subject outside these
// shapes gives nullopt, which refuses the whole statement.
std::optional<std::pair<AssertSource, std::optional<std::string>>> subject_of(std::string_view text,
                                                                             const std::optional<std::string>& alias) {
    text = trim_unicode(text);
    // pm.response.status is the reason phrase ("OK"), which no source reads.
    if (text == "pm.response.code") return std::pair{AssertSource::Status, std::nullopt};
    if (text == "pm.response.responseTime") return std::pair{AssertSource::Duration, std::nullopt};
    if (text == "pm.response.responseSize") return std::pair{AssertSource::Size, std::nullopt};
    if (auto name = header_literal(text)) return std::pair{AssertSource::Header, std::move(name)};
    if (auto name = literal_call(text, "pm.cookies.get(")) return std::pair{AssertSource::Cookie, std::move(name)};
    if (auto path = body_path(text, alias)) return std::pair{AssertSource::Body, std::move(path)};
    return std::nullopt;
}

// Translates what follows `pm.expect(...)`, first as a property word that must equal the whole
// chain, then as a single call with its argument. Further chaining is refused, so
// `to.exist.and.be.ok` gives nullopt rather than just its first half.
std::optional<std::vector<Assertion>> chain_assertion(std::string_view chain, AssertSource source,
                                                      const std::optional<std::string>& path) {
    using Assertions = std::vector<Assertion>;
    while (chain.starts_with('.')) chain.remove_prefix(1);
    while (chain.ends_with(';')) chain.remove_suffix(1);
    chain = trim_unicode(chain);
    // Each of chai's property words as the typed check with its meaning: `exist` is neither null
    // nor undefined, `ok` is truthy, `empty` is an empty text, list or object (anything else,
    // a missing value included, fails).
    static constexpr struct {
        std::string_view word;
        AssertOp op;
        std::string_view expected;
    } words[] = {
        {"to.exist", AssertOp::Is, "present"},         {"to.be.ok", AssertOp::Is, "truthy"},
        {"to.not.be.ok", AssertOp::Is, "falsy"},       {"to.be.null", AssertOp::Same, "null"},
        {"to.not.be.null", AssertOp::NotSame, "null"}, {"to.be.undefined", AssertOp::Is, "absent"},
        {"to.not.be.undefined", AssertOp::Is, "defined"}, {"to.be.empty", AssertOp::Is, "empty"},
        {"to.not.be.empty", AssertOp::Is, "notEmpty"}, {"to.be.true", AssertOp::Same, "true"},
        {"to.be.false", AssertOp::Same, "false"},
    };
    for (const auto& word : words)
        if (chain == word.word) return Assertions{assertion(source, path, word.op, std::string(word.expected))};
    enum class Expected { Json, Pattern, Count, Number, List };
    static constexpr struct {
        std::string_view name;
        AssertOp op;
        Expected expected;
    } calls[] = {
        {"to.eql", AssertOp::Same, Expected::Json},         {"to.equal", AssertOp::Same, Expected::Json},
        {"to.deep.equal", AssertOp::Same, Expected::Json},  {"to.be.eql", AssertOp::Same, Expected::Json},
        {"to.be.equal", AssertOp::Same, Expected::Json},    {"to.not.eql", AssertOp::NotSame, Expected::Json},
        {"to.not.equal", AssertOp::NotSame, Expected::Json}, {"to.include", AssertOp::Has, Expected::Json},
        {"to.contain", AssertOp::Has, Expected::Json},      {"to.not.include", AssertOp::HasNot, Expected::Json},
        {"to.match", AssertOp::Matches, Expected::Pattern}, {"to.have.lengthOf", AssertOp::Length, Expected::Count},
        {"to.be.below", AssertOp::Lt, Expected::Number},    {"to.be.above", AssertOp::Gt, Expected::Number},
        {"to.be.oneOf", AssertOp::In, Expected::List},
    };
    const bool numeric_source = source == AssertSource::Status || source == AssertSource::Duration || source == AssertSource::Size;
    const bool text_source = source == AssertSource::Header || source == AssertSource::Cookie;
    // The first name that `call_args` accepts settles the result, be it an assertion or nullopt.
    // `to.equal(1).and.equal(2)` has 24 characters; the scan starts at 9, after `to.equal(`, and
    // finds the closing bracket at 10 instead of 23, so the chain is refused.
    for (const auto& call : calls) {
        auto args = call_args(chain, call.name);
        if (!args) continue;
        // to.equal(1).and.equal(2) ends in ")" too, but words follow the call's own bracket.
        if (closing_bracket(chain, call.name.size() + 1, true) != chain.size() - 1) return std::nullopt;
        if (args->empty()) return std::nullopt;
        // Chai takes a failure message as the second argument of these calls. It does not change
        // the check, so only the first argument is read.
        const std::string_view argument = args->front();
        switch (call.expected) {
        case Expected::Json: {
            auto expected = json_literal(argument);
            if (!expected) return std::nullopt;
            return Assertions{assertion(source, path, call.op, std::move(expected))};
        }
        case Expected::Pattern: {
            auto pattern = pattern_of(argument);
            if (!pattern) return std::nullopt;
            return Assertions{assertion(source, path, call.op, std::move(pattern))};
        }
        case Expected::Count: {
            auto count = status_number(argument);
            if (!count) return std::nullopt;
            return Assertions{assertion(source, path, call.op, std::move(count))};
        }
        case Expected::Number: {
            // chai compares numbers only: a text "5" is above nothing.
            auto bound = json_literal(argument);
            // A quoted `'5'` and a variable getter are both JSON strings in `bound`, so neither
            // passes as a number here.
            if (!bound || !schema::parse_json_or_discarded(*bound).is_number()) return std::nullopt;
            Assertions out;
            // `to.be.above(5)` on a body value gives two assertions: the value is a number, and it
            // is greater than 5. Status, duration and size are numbers already and get the second
            // one alone.
            if (!numeric_source) out.push_back(assertion(source, path, AssertOp::Is, "number"));
            out.push_back(assertion(source, path, call.op, std::move(bound)));
            return out;
        }
        case Expected::List: {
            // `in` compares text, which keeps oneOf's strict equality only where the value's
            // type is known: numbers from the response's figures, text from headers and cookies.
            auto list = list_of(argument);
            if (!list || (!numeric_source && !text_source)) return std::nullopt;
            const bool numbers = list->find_first_not_of("0123456789-., ") == std::string::npos;
            // Quotes are looked for in the argument because `list_of` has dropped them: `[200]`
            // and `['200']` both join as `200`. For a status the first is kept and the second
            // refused; for a header it is the other way round.
            const bool quoted = trim_unicode(argument).find_first_of("\"'") != std::string_view::npos;
            if (numeric_source ? (!numbers || quoted) : !quoted) return std::nullopt;
            return Assertions{assertion(source, path, call.op, std::move(list))};
        }
        }
    }
    return std::nullopt;
}

// Tries the `pm.response.to` shapes first, then `pm.expect`. Once a shape has matched, an argument
// it cannot read ends the search with nullopt, and the caller treats the statement as one it
// cannot translate.
std::optional<std::vector<Assertion>> assertion_from(std::string_view statement, const std::optional<std::string>& alias) {
    using Assertions = std::vector<Assertion>;
    const std::string_view s = without_trailing_semicolons(statement);
    for (const auto& [name, op] : {std::pair{std::string_view("pm.response.to.have.status"), AssertOp::Eq},
                                   std::pair{std::string_view("pm.response.to.not.have.status"), AssertOp::Ne}}) {
        if (auto args = call_args(s, name)) {
            if (args->empty()) return std::nullopt;
            auto status = status_number(args->front());
            if (!status) return std::nullopt;
            return Assertions{assertion(AssertSource::Status, std::nullopt, op, std::move(status))};
        }
    }
    // Postman's "ok" is the status 200 alone; "success" is any 2xx.
    if (s == "pm.response.to.be.ok") return Assertions{assertion(AssertSource::Status, std::nullopt, AssertOp::Eq, "200")};
    if (s == "pm.response.to.be.success")
        return Assertions{assertion(AssertSource::Status, std::nullopt, AssertOp::Between, "200..299")};
    if (auto args = call_args(s, "pm.response.to.have.header")) {
        if (args->empty()) return std::nullopt;
        auto name = string_literal(args->front());
        if (!name) return std::nullopt;
        // With a name alone the header only has to exist; with a second argument its value must
        // also equal that literal.
        if (args->size() == 1) return Assertions{assertion(AssertSource::Header, name, AssertOp::Exists, std::nullopt)};
        auto value = json_literal((*args)[1]);
        if (!value) return std::nullopt;
        return Assertions{assertion(AssertSource::Header, name, AssertOp::Same, std::move(value))};
    }
    std::size_t open = 0;
    if (s.starts_with("pm.expect(")) open = std::string_view("pm.expect(").size();
    else return std::nullopt;
    const auto close = closing_bracket(s, open, false);
    if (!close) return std::nullopt;
    // In `pm.expect(data.id).to.equal(5)` `open` is 10 and `close` 17, so the subject is `data.id`
    // and the chain, once its leading dot is gone, `to.equal(5)`. The subject picks the source,
    // the chain the operator and the expected value.
    const std::string_view subject_text = trim_unicode(s.substr(open, *close - open));
    std::string_view chain = trim_unicode(s.substr(*close + 1));
    while (chain.starts_with('.')) chain.remove_prefix(1);
    // headers.has() is a boolean: only whether the header is there can be said of it.
    if (auto name = literal_call(subject_text, "pm.response.headers.has(")) {
        // The forms are compared as written, so `to.equal( true )` with spaces is not among them.
        // Other chains end in nullopt here, because `subject_of` would take the call for the
        // header's value.
        const auto said = [&](std::initializer_list<std::string_view> forms) {
            return std::find(forms.begin(), forms.end(), without_trailing_semicolons(chain)) != forms.end();
        };
        if (said({"to.be.ok", "to.be.true", "to.equal(true)", "to.eql(true)"}))
            return Assertions{assertion(AssertSource::Header, name, AssertOp::Is, "defined")};
        if (said({"to.not.be.ok", "to.be.false", "to.equal(false)", "to.eql(false)"}))
            return Assertions{assertion(AssertSource::Header, name, AssertOp::Is, "absent")};
        return std::nullopt;
    }
    auto subject = subject_of(subject_text, alias);
    if (!subject) return std::nullopt;
    return chain_assertion(chain, subject->first, subject->second);
}

namespace {

// `left OP right` at the first comparison operator outside quotes and brackets.
std::optional<std::tuple<std::string_view, std::string_view, std::string_view>> comparison(std::string_view text) {
    // Quoted and bracketed parts are passed over, so that an operator inside an argument or an
    // index is not taken for the comparison. `responseCode.code === 200` splits into
    // `responseCode.code`, `===` and `200`. Left and right are views into `text` and live no
    // longer than it does.
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'' || c == '`') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (depth == 0) {
            // Longer operators stand before those they begin with: if `==` were tried ahead of
            // `===`, the right side would start with a stray `=`.
            for (std::string_view op : {"===", "!==", "==", "!=", "<=", ">=", "<", ">"}) {
                if (text.substr(i).starts_with(op))
                    return std::tuple{trim_unicode(text.substr(0, i)), op, trim_unicode(text.substr(i + op.size()))};
            }
            // A logical or conditional expression is more than one comparison. `!=` and `!==` have
            // matched above, so a `!` that gets here is a negation. An `&&` after the operator
            // ends up in the right part: `=== 200 && ok` leaves `200 && ok`, which `json_literal`
            // refuses.
            if (c == '&' || c == '|' || c == '?' || c == '!') return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

// Translates the older form `tests["name"] = expression`. The expression must be a header getter
// alone or one comparison with a literal on its right; `200 === responseCode.code` is refused, as
// its right side is no literal. The test's name has to be a literal too, but it is not kept.
std::optional<std::vector<Assertion>> legacy_test(std::string_view statement, const std::optional<std::string>& alias) {
    using Assertions = std::vector<Assertion>;
    std::string_view s = without_trailing_semicolons(statement);
    if (!s.starts_with("tests[")) return std::nullopt;
    const auto close = closing_bracket(s, std::string_view("tests[").size(), true);
    if (!close || !string_literal(s.substr(6, *close - 6))) return std::nullopt;
    std::string_view rest = trim_unicode(s.substr(*close + 1));
    if (!rest.starts_with('=') || rest.starts_with("==")) return std::nullopt;
    const std::string_view expression = trim_unicode(rest.substr(1));
    // Without a comparison the header's value itself decides the test, hence `truthy` and not a
    // check for presence.
    if (auto name = literal_call(expression, "postman.getResponseHeader("))
        return Assertions{assertion(AssertSource::Header, std::move(name), AssertOp::Is, "truthy")};
    const auto parts = comparison(expression);
    if (!parts) return std::nullopt;
    const auto [left, op, right] = *parts;
    auto value = json_literal(right);
    if (!value) return std::nullopt;
    const bool is_number = schema::parse_json_or_discarded(*value).is_number();
    const bool strict = op == "===" || op == "!==";
    const bool negated = op == "!==" || op == "!=";
    if (left == "responseCode.code") {
        // The code is a number, so == with a number means what === does.
        if (!is_number || (op != "===" && op != "==" && op != "!==" && op != "!=")) return std::nullopt;
        return Assertions{assertion(AssertSource::Status, std::nullopt, negated ? AssertOp::Ne : AssertOp::Eq, std::move(value))};
    }
    if (left == "responseTime") {
        static constexpr std::pair<std::string_view, AssertOp> order[] = {
            {"<", AssertOp::Lt}, {"<=", AssertOp::Lte}, {">", AssertOp::Gt}, {">=", AssertOp::Gte}};
        for (const auto& [word, assert_op] : order)
            if (op == word && is_number) return Assertions{assertion(AssertSource::Duration, std::nullopt, assert_op, std::move(value))};
        return std::nullopt;
    }
    // A loose == converts types; it is kept only where both sides are text anyway.
    if (!strict && !(op == "==" || op == "!=")) return std::nullopt;
    const AssertOp equality = negated ? AssertOp::NotSame : AssertOp::Same;
    if (auto name = literal_call(left, "postman.getResponseHeader(")) {
        if (!strict && !string_literal(right)) return std::nullopt;
        return Assertions{assertion(AssertSource::Header, std::move(name), equality, std::move(value))};
    }
    // A body value can have any JSON type, so a loose comparison with it has no equivalent among
    // the typed operators.
    if (!strict) return std::nullopt;
    std::string_view body = left;
    std::string parsed_alias;
    // A parse written inline is replaced by a made-up variable name, so that `body_path` can read
    // it like a declared one: `JSON.parse(responseBody).id` becomes `__legacy_body.id`, with
    // `__legacy_body` passed as the alias. A left side without such a parse is read with the
    // script's own alias.
    for (std::string_view parse : {"JSON.parse(responseBody)", "JSON.parse(pm.response.text())"}) {
        if (body.starts_with(parse)) {
            parsed_alias = "__legacy_body";
            body = body.substr(parse.size());
            break;
        }
    }
    std::optional<std::string> path;
    if (!parsed_alias.empty()) path = body_path(parsed_alias + std::string(body), parsed_alias);
    else path = body_path(body, alias);
    if (!path) return std::nullopt;
    return Assertions{assertion(AssertSource::Body, std::move(path), equality, std::move(value))};
}

// The arguments of a call that sets a variable, in the order Postman's scopes are tried.
std::optional<std::vector<std::string>> setter_args(std::string_view statement) {
    const std::string_view u = without_trailing_semicolons(trim_unicode(statement));
    std::optional<std::vector<std::string>> args;
    for (std::string_view name :
         {"pm.environment.set", "pm.collectionVariables.set", "pm.globals.set", "pm.variables.set"})
        if ((args = call_args(u, name))) break;
    // `args` is assigned on each pass of the loop, so it is nullopt here when no setter matched. A
    // setter must have exactly a name and a value.
    if (!args || args->size() != 2) return std::nullopt;
    return args;
}

// Reads `pm.environment.set('code', pm.response.code)` as the variable `code` taken from the
// status. The name must be a literal and the value a body path, a header or the status code; a
// fixed or computed value gives nullopt. `var` is moved from only in a branch that returns, so the
// tests after it still find it whole.
std::optional<Extraction> extraction_from(std::string_view statement, const std::optional<std::string>& alias) {
    const auto args = setter_args(statement);
    if (!args) return std::nullopt;
    auto var = string_literal(args->front());
    if (!var) return std::nullopt;
    const std::string_view value = trim_unicode((*args)[1]);
    if (auto path = body_path(value, alias)) return Extraction{std::move(*var), ExtractSource::Body, std::move(path)};
    if (auto name = header_literal(value)) return Extraction{std::move(*var), ExtractSource::Header, std::move(name)};
    if (value == "pm.response.code") return Extraction{std::move(*var), ExtractSource::Status, std::nullopt};
    return std::nullopt;
}

// The statements of a test's callback: `function () { … }` and `() => { … }` hold a block, and
// `() => expression` one statement.
std::optional<std::string_view> callback_body(std::string_view callback) {
    // The first `{` and the last `}` bound the block, so nested braces stay inside it.
    if (callback.starts_with("function")) {
        const auto open = callback.find('{');
        const auto close = callback.rfind('}');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
        return callback.substr(open + 1, close - open - 1);
    }
    const auto arrow = callback.find("=>");
    // With a brace or quote before it, the arrow found may lie inside a block or a text and not
    // belong to the callback itself, so the callback is refused.
    if (arrow == std::string_view::npos || callback.substr(0, arrow).find_first_of("{\"'`") != std::string_view::npos)
        return std::nullopt;
    const std::string_view body = trim_unicode(callback.substr(arrow + 2));
    if (!body.starts_with('{')) return body.empty() ? std::nullopt : std::optional(body);
    if (!body.ends_with('}')) return std::nullopt;
    return body.substr(1, body.size() - 2);
}

// Collects the names in the order they are first set, each once and whatever the value is, while
// `extraction_from` also needs a value from the response. A setter whose name is not a literal is
// left out.
std::vector<std::string> variables_set(const std::vector<std::string>& statements) {
    std::vector<std::string> names;
    for (const std::string& statement : statements) {
        const auto args = setter_args(statement);
        auto name = args ? string_literal(args->front()) : std::nullopt;
        if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(std::move(*name));
    }
    return names;
}

// Statements are taken in order because an alias serves only those after it, and a later
// declaration replaces it. The alias declarations themselves go into neither the results nor
// `untranslated`.
Translation translate(std::string_view script, std::string_view listen) {
    Translation out;
    std::optional<std::string> alias;
    for (const auto& statement : statements(script)) {
        const std::string_view t = trim_unicode(statement);
        if (t.starts_with("//")) {
            out.untranslated.push_back(statement);
            continue;
        }
        if (auto name = json_alias(t)) {
            alias = std::move(name);
            continue;
        }
        const std::string_view u = without_trailing_semicolons(t);
        // A `pm.test` whose callback cannot be read falls through to the readers below, which do
        // not know it either, and ends in `untranslated` without a note.
        if (auto args = call_args(u, "pm.test"); args && args->size() >= 2) {
            // `inner` is a view into the strings of `args`, which live until the end of the
            // enclosing `if` statement.
            if (const auto inner = callback_body(trim_unicode((*args)[1]))) {
                const std::string name = string_literal(args->front()).value_or(args->front());
                std::string reason;
                if (auto block = test_block(*inner, alias, reason)) {
                    out.assertions.insert(out.assertions.end(), block->begin(), block->end());
                } else {
                    out.notes.push_back("pm.test(\"" + name + "\"): " + reason);
                    out.untranslated.push_back(statement);
                }
                continue;
            }
        }
        if (t.starts_with("tests[")) {
            if (auto legacy = legacy_test(t, alias)) {
                out.assertions.insert(out.assertions.end(), legacy->begin(), legacy->end());
            } else {
                out.untranslated.push_back(statement);
                out.notes.push_back("`" + first_line(t) + "` is not a shape this translates");
            }
            continue;
        }
        if (auto some = assertion_from(t, alias)) {
            out.assertions.insert(out.assertions.end(), some->begin(), some->end());
        } else if (auto extraction = extraction_from(t, alias)) {
            out.extractions.push_back(std::move(*extraction));
        } else {
            out.untranslated.push_back(statement);
            // A setter gets a note because it looks like an extraction; other statements, such as
            // a `console.log`, are kept as text without one. `listen` is used only to begin the
            // note.
            if (is_setter(t))
                out.notes.push_back(std::string(listen) + ": `" + first_line(t) +
                                    "` does not read a value out of the response, so it is not an extraction");
        }
    }
    // When nothing could be translated, the script is handed back entire. The list built by the
    // loop lacks the alias declarations, which the other statements may need, and notes on single
    // statements say little once the whole script is kept.
    if (out.assertions.empty() && out.extractions.empty()) {
        out.untranslated = statements(script);
        out.notes.clear();
    }
    return out;
}

}  // namespace morvane::desktop::commands::pm
