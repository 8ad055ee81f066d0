#include "commands/pm.hpp"

#include <array>

#include "commands/pm_text.hpp"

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

std::optional<std::string> pattern_of(std::string_view argument) {
    if (auto literal = string_literal(argument)) return literal;
    argument = trim_unicode(argument);
    if (argument.size() < 2 || argument.front() != '/' || argument.back() != '/') return std::nullopt;
    return std::string(argument.substr(1, argument.size() - 2));
}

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
        if (auto name = json_alias(trimmed)) {
            alias = std::move(name);
            continue;
        }
        auto one = assertion_from(trimmed, alias);
        if (!one) {
            reason = "`" + first_line(trimmed) + "` is not a shape this translates";
            return std::nullopt;
        }
        found.push_back(std::move(*one));
    }
    if (found.empty()) {
        reason = "no assertion found";
        return std::nullopt;
    }
    return found;
}

}  // namespace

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

std::optional<std::string> expected_literal(std::string_view text) {
    text = trim_unicode(text);
    if (auto literal = string_literal(text)) return literal;
    if (text == "true" || text == "false") return std::string(text);
    if (!text.empty() && text.find_first_not_of("0123456789-.") == std::string_view::npos) return std::string(text);
    for (std::string_view getter : {"pm.environment.get(", "pm.collectionVariables.get(", "pm.variables.get("})
        if (auto name = literal_call(text, getter)) return "{{" + *name + "}}";
    return std::nullopt;
}

std::optional<std::pair<AssertSource, std::optional<std::string>>> subject_of(std::string_view text,
                                                                             const std::optional<std::string>& alias) {
    text = trim_unicode(text);
    if (text == "pm.response.code" || text == "pm.response.status") return std::pair{AssertSource::Status, std::nullopt};
    if (text == "pm.response.responseTime") return std::pair{AssertSource::Duration, std::nullopt};
    if (text == "pm.response.responseSize") return std::pair{AssertSource::Size, std::nullopt};
    if (auto name = header_literal(text)) return std::pair{AssertSource::Header, std::move(name)};
    if (auto name = literal_call(text, "pm.cookies.get(")) return std::pair{AssertSource::Cookie, std::move(name)};
    if (auto path = body_path(text, alias)) return std::pair{AssertSource::Body, std::move(path)};
    return std::nullopt;
}

std::optional<Assertion> chain_assertion(std::string_view chain, AssertSource source,
                                         const std::optional<std::string>& path) {
    while (chain.starts_with('.')) chain.remove_prefix(1);
    while (chain.ends_with(';')) chain.remove_suffix(1);
    chain = trim_unicode(chain);
    static constexpr std::array<std::pair<std::string_view, AssertOp>, 6> words{{
        {"to.exist", AssertOp::Exists},
        {"to.be.ok", AssertOp::Exists},
        {"to.not.be.null", AssertOp::Exists},
        {"to.not.be.undefined", AssertOp::Exists},
        {"to.not.be.empty", AssertOp::Exists},
        {"to.be.empty", AssertOp::IsEmpty},
    }};
    for (const auto& [word, op] : words)
        if (chain == word) return assertion(source, path, op, std::nullopt);
    enum class Expected { Value, Pattern, List };
    static constexpr struct {
        std::string_view name;
        AssertOp op;
        Expected expected;
    } calls[] = {
        {"to.eql", AssertOp::Eq, Expected::Value},           {"to.equal", AssertOp::Eq, Expected::Value},
        {"to.deep.equal", AssertOp::Eq, Expected::Value},    {"to.be.eql", AssertOp::Eq, Expected::Value},
        {"to.be.equal", AssertOp::Eq, Expected::Value},      {"to.not.eql", AssertOp::Ne, Expected::Value},
        {"to.not.equal", AssertOp::Ne, Expected::Value},     {"to.include", AssertOp::Contains, Expected::Value},
        {"to.contain", AssertOp::Contains, Expected::Value}, {"to.not.include", AssertOp::NotContains, Expected::Value},
        {"to.match", AssertOp::Matches, Expected::Pattern},  {"to.have.lengthOf", AssertOp::Length, Expected::Value},
        {"to.be.below", AssertOp::Lt, Expected::Value},      {"to.be.above", AssertOp::Gt, Expected::Value},
        {"to.be.oneOf", AssertOp::In, Expected::List},
    };
    for (const auto& call : calls) {
        auto args = call_args(chain, call.name);
        if (!args) continue;
        // to.equal(1).and.equal(2) ends in ")" too, but words follow the call's own bracket.
        if (closing_bracket(chain, call.name.size() + 1, true) != chain.size() - 1) return std::nullopt;
        if (args->empty()) return std::nullopt;
        std::optional<std::string> expected = call.expected == Expected::Value     ? expected_literal(args->front())
                                              : call.expected == Expected::Pattern ? pattern_of(args->front())
                                                                                   : list_of(args->front());
        if (!expected) return std::nullopt;
        return assertion(source, path, call.op, std::move(expected));
    }
    return std::nullopt;
}

std::optional<Assertion> assertion_from(std::string_view statement, const std::optional<std::string>& alias) {
    const std::string_view s = without_trailing_semicolons(statement);
    for (const auto& [name, op] : {std::pair{std::string_view("pm.response.to.have.status"), AssertOp::Eq},
                                   std::pair{std::string_view("pm.response.to.not.have.status"), AssertOp::Ne}}) {
        if (auto args = call_args(s, name)) {
            if (args->empty()) return std::nullopt;
            auto status = status_number(args->front());
            if (!status) return std::nullopt;
            return assertion(AssertSource::Status, std::nullopt, op, std::move(status));
        }
    }
    // Postman's "ok" is the status 200 alone; "success" is any 2xx.
    if (s == "pm.response.to.be.ok") return assertion(AssertSource::Status, std::nullopt, AssertOp::Eq, "200");
    if (s == "pm.response.to.be.success")
        return assertion(AssertSource::Status, std::nullopt, AssertOp::Between, "200..299");
    if (auto args = call_args(s, "pm.response.to.have.header")) {
        if (args->empty()) return std::nullopt;
        auto name = string_literal(args->front());
        if (!name) return std::nullopt;
        if (args->size() == 1) return assertion(AssertSource::Header, name, AssertOp::Exists, std::nullopt);
        auto value = expected_literal((*args)[1]);
        if (!value) return std::nullopt;
        return assertion(AssertSource::Header, name, AssertOp::Eq, std::move(value));
    }
    std::size_t open = 0;
    if (s.starts_with("pm.expect(")) open = std::string_view("pm.expect(").size();
    else if (s.starts_with("expect(")) open = std::string_view("expect(").size();
    else return std::nullopt;
    const auto close = closing_bracket(s, open, false);
    if (!close) return std::nullopt;
    auto subject = subject_of(s.substr(open, *close - open), alias);
    if (!subject) return std::nullopt;
    return chain_assertion(trim_unicode(s.substr(*close + 1)), subject->first, subject->second);
}

std::optional<Extraction> extraction_from(std::string_view statement, const std::optional<std::string>& alias) {
    const std::string_view u = without_trailing_semicolons(statement);
    std::optional<std::vector<std::string>> args;
    for (std::string_view name :
         {"pm.environment.set", "pm.collectionVariables.set", "pm.globals.set", "pm.variables.set"})
        if ((args = call_args(u, name))) break;
    if (!args || args->size() != 2) return std::nullopt;
    auto var = string_literal(args->front());
    if (!var) return std::nullopt;
    const std::string_view value = trim_unicode((*args)[1]);
    if (auto path = body_path(value, alias)) return Extraction{std::move(*var), ExtractSource::Body, std::move(path)};
    if (auto name = header_literal(value)) return Extraction{std::move(*var), ExtractSource::Header, std::move(name)};
    if (value == "pm.response.code" || value == "pm.response.status")
        return Extraction{std::move(*var), ExtractSource::Status, std::nullopt};
    return std::nullopt;
}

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
        if (auto args = call_args(u, "pm.test"); args && args->size() >= 2) {
            const std::string_view second = trim_unicode((*args)[1]);
            const auto brace = second.find('{');
            const auto last = second.rfind('}');
            if (brace != std::string_view::npos && last != std::string_view::npos && last > brace) {
                const std::string name = string_literal(args->front()).value_or(args->front());
                std::string reason;
                if (auto block = test_block(second.substr(brace + 1, last - brace - 1), alias, reason)) {
                    out.assertions.insert(out.assertions.end(), block->begin(), block->end());
                } else {
                    out.notes.push_back("pm.test(\"" + name + "\"): " + reason);
                    out.untranslated.push_back(statement);
                }
                continue;
            }
        }
        if (auto one = assertion_from(t, alias)) {
            out.assertions.push_back(std::move(*one));
        } else if (auto extraction = extraction_from(t, alias)) {
            out.extractions.push_back(std::move(*extraction));
        } else {
            out.untranslated.push_back(statement);
            if (is_setter(t))
                out.notes.push_back(std::string(listen) + ": `" + first_line(t) +
                                    "` does not read a value out of the response, so it is not an extraction");
        }
    }
    if (out.assertions.empty() && out.extractions.empty()) {
        out.untranslated = statements(script);
        out.notes.clear();
    }
    return out;
}

}  // namespace morvane::desktop::commands::pm
