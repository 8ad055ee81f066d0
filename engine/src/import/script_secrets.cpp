#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "credential_values.hpp"
#include "morvane/engine/credential.hpp"
#include "morvane/engine/import/secrets.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/slug.hpp"

namespace morvane::engine::import {

namespace {

// A script read as JavaScript's tokens, as far as naming its literals needs: no script runs.
enum class TokenKind {
    Word,     // a name, keyword, number or regular expression
    Mark,     // punctuation, an operator
    Text,     // a whole quoted literal, a template without substitutions too
    Piece,    // the text of a template between its substitutions
    Comment,
};

struct ScriptToken {
    TokenKind kind = TokenKind::Mark;
    std::size_t at = 0;  // Text: from its opening quote; Piece: its text only
    std::size_t length = 0;
    char quote = 0;
    bool closed = true;
};

bool is_word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

bool is_operator_byte(char c) { return std::string_view("=!<>+-*%&|^?~").find(c) != std::string_view::npos; }

class ScriptTokens {
public:
    explicit ScriptTokens(std::string_view script) : s_(script) { read(); }

    std::vector<ScriptToken> all;

    std::string_view text(const ScriptToken& token) const { return s_.substr(token.at, token.length); }

    // The characters between the quotes of a Text, or a Piece's.
    std::string_view inner(const ScriptToken& token) const {
        if (token.kind == TokenKind::Piece) return text(token);
        return s_.substr(token.at + 1, token.length - 1 - (token.closed ? 1 : 0));
    }

private:
    void push(TokenKind kind, std::size_t at, std::size_t end, char quote = 0, bool closed = true) {
        all.push_back({kind, at, end - at, quote, closed});
    }

    // Whether a "/" here starts a regular expression rather than divides.
    bool regex_may_start() const {
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->kind == TokenKind::Comment) continue;
            const std::string_view last = text(*it);
            if (it->kind == TokenKind::Mark) return last != ")" && last != "]";
            if (it->kind == TokenKind::Word)
                return last == "return" || last == "typeof" || last == "case" || last == "in" || last == "of" ||
                       last == "delete" || last == "void" || last == "throw" || last == "new";
            return false;
        }
        return true;
    }

    // A template's text from `from` to its end or its next substitution.
    std::size_t template_text(std::size_t from, bool opened_here) {
        std::size_t i = from;
        while (i < s_.size() && s_[i] != '`' && !(s_[i] == '$' && i + 1 < s_.size() && s_[i + 1] == '{'))
            i += s_[i] == '\\' ? 2 : 1;
        i = std::min(i, s_.size());
        const bool ends = i < s_.size() && s_[i] == '`';
        if (opened_here && (ends || i == s_.size())) {
            push(TokenKind::Text, from - 1, ends ? i + 1 : i, '`', ends);
            return ends ? i + 1 : i;
        }
        push(TokenKind::Piece, from, i, '`');
        if (i == s_.size()) return i;
        if (ends) return i + 1;
        substitutions_.push_back(0);
        return i + 2;
    }

    void read() {
        std::size_t i = 0;
        const std::size_t n = s_.size();
        while (i < n) {
            const char c = s_[i];
            const char next = i + 1 < n ? s_[i + 1] : '\0';
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++i;
            } else if (c == '/' && next == '/') {
                const std::size_t end = std::min(s_.find('\n', i), n);
                push(TokenKind::Comment, i, end);
                i = end;
            } else if (c == '/' && next == '*') {
                const std::size_t close = s_.find("*/", i + 2);
                const std::size_t end = close == std::string_view::npos ? n : close + 2;
                push(TokenKind::Comment, i, end);
                i = end;
            } else if (c == '/' && i >= no_regex_before_ && regex_may_start()) {
                std::size_t j = i + 1;
                bool in_class = false;
                while (j < n && s_[j] != '\n' && (in_class || s_[j] != '/')) {
                    if (s_[j] == '\\') ++j;
                    else if (s_[j] == '[') in_class = true;
                    else if (s_[j] == ']') in_class = false;
                    ++j;
                }
                if (j >= n || s_[j] != '/') {
                    // No regular expression, nor one that starts later on the line: each character is read once.
                    no_regex_before_ = j;
                    push(TokenKind::Mark, i, i + 1);
                    ++i;
                    continue;
                }
                ++j;
                while (j < n && is_word_byte(s_[j])) ++j;
                push(TokenKind::Word, i, j);
                i = j;
            } else if (c == '"' || c == '\'') {
                std::size_t j = i + 1;
                while (j < n && s_[j] != c && s_[j] != '\n') j += s_[j] == '\\' ? 2 : 1;
                const bool closed = j < n && s_[j] == c;
                const std::size_t end = closed ? j + 1 : std::min(j, n);
                push(TokenKind::Text, i, end, c, closed);
                i = end;
            } else if (c == '`') {
                i = template_text(i + 1, true);
            } else if (c == '{' || c == '}') {
                if (c == '}' && !substitutions_.empty() && substitutions_.back() == 0) {
                    substitutions_.pop_back();
                    i = template_text(i + 1, false);
                    continue;
                }
                if (!substitutions_.empty()) substitutions_.back() += c == '{' ? 1 : -1;
                push(TokenKind::Mark, i, i + 1);
                ++i;
            } else if (is_word_byte(c)) {
                std::size_t j = i;
                while (j < n && is_word_byte(s_[j])) ++j;
                push(TokenKind::Word, i, j);
                i = j;
            } else if (is_operator_byte(c)) {
                std::size_t j = i;
                while (j < n && is_operator_byte(s_[j])) ++j;
                push(TokenKind::Mark, i, j);
                i = j;
            } else {
                push(TokenKind::Mark, i, i + 1);
                ++i;
            }
        }
    }

    std::string_view s_;
    std::size_t no_regex_before_ = 0;
    std::vector<std::int64_t> substitutions_;  // the brace depth inside each open substitution
};

// A lone surrogate stands for no character.
void append_code_point(std::string& out, std::uint32_t code) {
    append_utf8(out, code >= 0xD800 && code <= 0xDFFF ? 0xFFFD : code);
}

std::optional<std::uint32_t> hex_code(std::string_view digits) {
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    std::uint32_t value = 0;
    for (char d : digits) {
        const int v = d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
        if (v < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(v);
    }
    return value <= 0x10FFFF ? std::optional(value) : std::nullopt;
}

// The text a literal's characters stand for, its escapes read as JavaScript reads them.
std::string literal_value(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        const char e = raw[++i];
        const auto hex = [&](std::size_t digits) -> std::optional<std::uint32_t> {
            if (i + digits >= raw.size()) return std::nullopt;
            auto value = hex_code(raw.substr(i + 1, digits));
            if (value) i += digits;
            return value;
        };
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case '0': out += '\0'; break;
            case '\n': break;
            case '\r':
                if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
                break;
            case 'x':
                if (auto value = hex(2)) append_code_point(out, *value);
                else out += e;
                break;
            case 'u': {
                if (i + 1 < raw.size() && raw[i + 1] == '{') {
                    const auto close = raw.find('}', i + 2);
                    auto value = close == std::string_view::npos ? std::nullopt : hex_code(raw.substr(i + 2, close - i - 2));
                    if (value) {
                        append_code_point(out, *value);
                        i = close;
                        break;
                    }
                    out += e;
                    break;
                }
                auto value = hex(4);
                if (!value) {
                    out += e;
                    break;
                }
                // A surrogate pair is one character.
                if (*value >= 0xD800 && *value <= 0xDBFF && raw.substr(i + 1, 2) == "\\u") {
                    if (auto low = hex_code(raw.substr(i + 3, 4)); low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        value = 0x10000 + ((*value - 0xD800) << 10) + (*low - 0xDC00);
                        i += 6;
                    }
                }
                append_code_point(out, *value);
                break;
            }
            default: out += e;
        }
    }
    return out;
}

// `text` as the characters of a literal quoted by `quote`.
std::string literal_text(std::string_view text, char quote) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' || c == quote) out += '\\';
        if (quote != '`' && c == '\n') out += "\\n";
        else if (quote != '`' && c == '\r') out += "\\r";
        else if (c == '\0') out += "\\x00";
        else if (quote == '`' && c == '$' && i + 1 < text.size() && text[i + 1] == '{') out += "\\$";
        else out += c;
    }
    return out;
}

// What names a literal: the credential's name, or that the literal is itself a name.
struct LiteralNaming {
    std::string name;
    bool is_label = false;
};

// The tokens of a script without its comments, with each bracket's partner and each token's
// innermost open brace, and for each object the `key` of a `{key, value}` pair.
class ScriptReading {
public:
    explicit ScriptReading(const ScriptTokens& tokens) : tokens_(tokens) {
        for (std::size_t i = 0; i < tokens.all.size(); ++i)
            if (tokens.all[i].kind != TokenKind::Comment) code_.push_back(i);
        partner_.assign(code_.size(), npos);
        owner_.assign(code_.size(), npos);
        std::vector<std::size_t> open;
        for (std::size_t j = 0; j < code_.size(); ++j) {
            owner_[j] = open.empty() || !is(open.back(), "{") ? npos : open.back();
            if (is(j, "(") || is(j, "[") || is(j, "{")) {
                open.push_back(j);
            } else if (is(j, ")") || is(j, "]") || is(j, "}")) {
                if (open.empty()) continue;
                const std::string_view opener = mark(open.back());
                const std::string_view closer = mark(j);
                if ((opener == "(") != (closer == ")") || (opener == "[") != (closer == "]")) continue;
                partner_[j] = open.back();
                partner_[open.back()] = j;
                open.pop_back();
            } else if (const auto property = property_name(j)) {
                Object& object = objects_[owner_[j]];
                const std::string lowered = ascii_lowercase(*property);
                if (lowered == "value") object.has_value = true;
                if ((lowered == "key" || lowered == "name") && !object.key && j + 2 < code_.size() && kind(j + 2) == TokenKind::Text)
                    object.key = value(j + 2);
            }
        }
    }

    std::size_t size() const { return code_.size(); }
    const ScriptToken& token(std::size_t j) const { return tokens_.all[code_[j]]; }
    TokenKind kind(std::size_t j) const { return token(j).kind; }
    std::string value(std::size_t j) const { return literal_value(tokens_.inner(token(j))); }

    LiteralNaming naming(std::size_t k) const {
        if (k == 0) return {};
        std::size_t p = k - 1;
        // An alternative (`a || "v"`, `a ?? "v"`, `c ? "v" : "w"`) is a whole value of what the
        // expression is assigned to, as a literal alone is.
        const bool alternative = is(p, "||") || is(p, "??") || is(p, "?") || is_ternary_colon(p);
        // Only a literal that is the whole value is named: one inside an expression ("a" in b,
        // "a" + b) is a part of something else.
        if (k + 1 < code_.size() && !is(k + 1, ",") && !is(k + 1, ";") && !is(k + 1, ")") && !is(k + 1, "}") &&
            !is(k + 1, "]") && !(alternative && is_ternary_colon(k + 1)))
            return {};
        if (alternative) {
            p = expression_start(p);
            if (p == npos) return {};
        }
        if (is(p, ":") && p > 0) {
            if (const auto property = property_name(p - 1); property && owner_[k] != npos) {
                const auto found = objects_.find(owner_[k]);
                const std::string lowered = ascii_lowercase(*property);
                if (found != objects_.end()) {
                    if (lowered == "value" && found->second.key) return {*found->second.key};
                    if ((lowered == "key" || lowered == "name") && found->second.has_value) return {{}, true};
                }
                return {*property};
            }
            return {};
        }
        if (is_assignment(p) && p > 0) {
            if (kind(p - 1) == TokenKind::Word) return {std::string(tokens_.text(token(p - 1)))};
            if (is(p - 1, "]") && partner_[p - 1] != npos && partner_[p - 1] + 2 == p - 1 && kind(p - 2) == TokenKind::Text)
                return {value(p - 2)};
            return {};
        }
        if (is(p, ",") && p >= 2 && kind(p - 1) == TokenKind::Text && is(p - 2, "(")) return {value(p - 1)};
        if (is(p, "(")) return {compared_subject(p)};
        return {};
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static constexpr std::size_t unknown = npos - 1;

    struct Object {
        std::optional<std::string> key;
        bool has_value = false;
    };

    std::string_view mark(std::size_t j) const { return kind(j) == TokenKind::Mark ? tokens_.text(token(j)) : std::string_view(); }
    bool is(std::size_t j, std::string_view text) const { return j < code_.size() && mark(j) == text; }

    // `=`, or an assignment that keeps a value set before (`||=`, `??=`): what follows is the value.
    bool is_assignment(std::size_t j) const { return is(j, "=") || is(j, "||=") || is(j, "?\?="); }

    bool is_ternary_colon(std::size_t j) const { return is(j, ":") && !(j > 0 && property_name(j - 1)); }

    // The token before the expression that operator `j` stands in: an assignment, a property's
    // `:`, a `,` or an opening bracket. None when the expression follows a keyword, or another
    // statement with no `;` between them: its value is nobody's.
    std::size_t expression_start(std::size_t j) const {
        static constexpr std::array<std::string_view, 22> keywords = {
            "return", "throw", "case",  "const",  "let",   "var",        "if",    "else",  "while",  "for",    "do",
            "switch", "typeof", "void", "delete", "await", "new",        "yield", "in",    "of",     "export", "instanceof"};
        // The walk from an operator goes on as the walk from the operator before it would: each
        // operator passed keeps where it ends, so a long chain (`a || b || … || "v"`) is walked once.
        if (expression_starts_.empty()) expression_starts_.assign(code_.size(), unknown);
        std::vector<std::size_t> passed{j};
        const auto ends_at = [&](std::size_t start) {
            for (std::size_t one : passed) expression_starts_[one] = start;
            return start;
        };
        bool operand_after = false;  // the token after `j` starts a name or a literal
        while (j-- > 0) {
            if (kind(j) == TokenKind::Word || kind(j) == TokenKind::Text) {
                if (operand_after) return ends_at(npos);
                if (kind(j) == TokenKind::Word && std::find(keywords.begin(), keywords.end(), tokens_.text(token(j))) != keywords.end())
                    return ends_at(npos);
                operand_after = true;
            } else if (is(j, ")") || is(j, "]") || is(j, "}")) {
                if (operand_after || partner_[j] == npos) return ends_at(npos);
                j = partner_[j];
            } else if (is_assignment(j) || is(j, ",") || is(j, "(") || is(j, "[") || is(j, "{") ||
                       (is(j, ":") && !is_ternary_colon(j))) {
                return ends_at(j);
            } else if (is(j, ";") || is(j, "=>") || (mark(j).ends_with('=') && mark(j) != "==" && mark(j) != "===" &&
                                                      mark(j) != "!=" && mark(j) != "!==" && mark(j) != "<=" && mark(j) != ">=")) {
                return ends_at(npos);
            } else if (expression_starts_[j] != unknown) {
                return ends_at(expression_starts_[j]);
            } else {
                passed.push_back(j);
                operand_after = false;
            }
        }
        return ends_at(npos);
    }

    // The name of a property `name:` that token `j` starts inside an object.
    std::optional<std::string> property_name(std::size_t j) const {
        if (j == 0 || j + 1 >= code_.size() || !is(j + 1, ":") || owner_[j] == npos) return std::nullopt;
        if (!is(j - 1, "{") && !is(j - 1, ",")) return std::nullopt;
        if (kind(j) == TokenKind::Word) return std::string(tokens_.text(token(j)));
        if (kind(j) == TokenKind::Text) return value(j);
        return std::nullopt;
    }

    // For a literal compared with `expect(subject)` by a matcher chain (`.to.eql(`), the last
    // name of the subject: `body.token`, `headers.get("X-Api-Key")`.
    std::string compared_subject(std::size_t open) const {
        std::size_t q = open;
        if (q == 0 || kind(q - 1) != TokenKind::Word) return {};
        --q;
        while (q >= 2 && is(q - 1, ".")) {
            if (kind(q - 2) == TokenKind::Word) {
                q -= 2;
                continue;
            }
            const std::size_t close = q - 2;
            if (!is(close, ")") || partner_[close] == npos) return {};
            const std::size_t start = partner_[close];
            if (start == 0 || kind(start - 1) != TokenKind::Word || tokens_.text(token(start - 1)) != "expect") return {};
            for (std::size_t j = close; j-- > start + 1;) {
                if (kind(j) == TokenKind::Word) return std::string(tokens_.text(token(j)));
                if (kind(j) == TokenKind::Text) return value(j);
                if (kind(j) != TokenKind::Mark) return {};
            }
            return {};
        }
        return {};
    }

    const ScriptTokens& tokens_;
    std::vector<std::size_t> code_;
    std::vector<std::size_t> partner_;
    std::vector<std::size_t> owner_;
    std::map<std::size_t, Object> objects_;
    mutable std::vector<std::size_t> expression_starts_;  // by operator, once walked
};

// The name of a "Name: value" line and where its value starts.
std::optional<std::pair<std::string, std::size_t>> header_line(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' || text[end] == '_')) ++end;
    if (end == 0 || end >= text.size() || text[end] != ':') return std::nullopt;
    std::size_t value = end + 1;
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
    return std::pair{std::string(text.substr(0, end)), value};
}

struct ScriptEdit {
    std::size_t at = 0;
    std::size_t length = 0;
    std::string text;
};

std::string with_edits(std::string_view text, std::vector<ScriptEdit> edits) {
    std::sort(edits.begin(), edits.end(), [](const ScriptEdit& a, const ScriptEdit& b) { return a.at < b.at; });
    std::string out;
    std::size_t from = 0;
    for (const ScriptEdit& edit : edits) {
        out.append(text.substr(from, edit.at - from));
        out += edit.text;
        from = edit.at + edit.length;
    }
    out.append(text.substr(from));
    return out;
}

// The secret references of `move_script_credentials`, `{{name}}` with a name of `names`, in order.
struct SecretReference {
    std::size_t at = 0;
    std::size_t length = 0;
    std::string name;
};

std::vector<SecretReference> references(std::string_view text, const std::set<std::string, std::less<>>& names) {
    std::vector<SecretReference> found;
    // One past each miss: "{{{name}}" holds its reference one character on.
    for (std::size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at + 1)) {
        const std::size_t close = text.find("}}", at + 2);
        if (close == std::string_view::npos) break;
        const std::string_view name = text.substr(at + 2, close - at - 2);
        if (!names.contains(name)) continue;
        found.push_back({at, close + 2 - at, std::string(name)});
        at = close;
    }
    return found;
}

std::string secret_call(std::string_view name) { return fmt::format("mrv.secret(\"{}\")", name); }

// The credentials of a literal that holds a JSON text or a form (a body, a URL's query, a token
// request's `grant_type=…&password=…`), by the names of its members and pairs as a request's own
// body is read; none for other text.
std::vector<detail::Found> member_credentials(std::string_view value) {
    const std::string_view text = trim(value);
    if ((text.starts_with('{') && !text.starts_with("{{")) || text.starts_with('[')) return detail::json_credentials(value);
    if (value.find('=') == std::string_view::npos || value.find_first_of(" \t\r\n") != std::string_view::npos) return {};
    std::size_t from = 0;
    std::size_t end = value.size();
    // A URL, or a path: its query, up to the fragment.
    if (const std::size_t query = value.find('?');
        query != std::string_view::npos && value.substr(0, query).find('=') == std::string_view::npos) {
        from = query + 1;
        end = std::min(value.find('#', from), value.size());
    }
    std::vector<detail::Found> found = detail::form_credentials(value.substr(from, end - from));
    for (detail::Found& one : found) one.at += from;
    return found;
}

// The members' credentials, and each one `shapes` holds where no member read stands: both in
// order and apart.
std::vector<detail::Found> with_shapes_between(std::vector<detail::Found> members, const std::vector<detail::Found>& shapes) {
    std::vector<detail::Found> out;
    std::size_t m = 0;
    for (const detail::Found& shape : shapes) {
        while (m < members.size() && members[m].at + members[m].length <= shape.at) out.push_back(std::move(members[m++]));
        if (m < members.size() && members[m].at < shape.at + shape.length) continue;
        out.push_back(shape);
    }
    for (; m < members.size(); ++m) out.push_back(std::move(members[m]));
    return out;
}

}  // namespace

std::vector<std::string> move_script_credentials(std::string& script, std::string_view source, std::string_view what,
                                                 ImportSecrets& secrets, std::vector<std::string>& notes) {
    const ScriptTokens tokens(script);
    const ScriptReading reading(tokens);
    std::vector<std::string> used;
    std::unordered_set<std::string> in_use;
    std::vector<ScriptEdit> edits;
    // A value the script repeats is noted once.
    std::set<std::string, std::less<>> noted;
    const auto note = [&](std::string text) {
        if (noted.insert(text).second) notes.push_back(std::move(text));
    };
    // Each credential of `value` kept, in its place `{{secret}}`; the value with them, or none.
    const auto kept_in = [&](std::string value, const std::vector<detail::Found>& found) -> std::optional<std::string> {
        std::vector<ScriptEdit> inside;
        for (const detail::Found& one : found) {
            // A name that has a credential's shape is no name to file a secret under.
            const std::string name = credential_spans(one.name).empty() ? one.name : std::string();
            const std::string base = name.empty() ? fmt::format("{}-script", source)
                                                  : fmt::format("{}-script-{}", source, ascii_lowercase(schema::slug(name)));
            const std::string thing = name.empty() ? fmt::format("a credential in {}", what)
                                                   : fmt::format("the `{}` of {}", name, what);
            const auto secret = secrets.keep(base, value.substr(one.at, one.length));
            if (!secret) {
                note(fmt::format("{} stays in the script as written: its secret could not be stored ({})", thing,
                                 secrets.refusal()));
                continue;
            }
            if (in_use.insert(*secret).second) used.push_back(*secret);
            note(fmt::format("{} was kept as the project secret `{}`, which the script reads", thing, *secret));
            inside.push_back({one.at, one.length, "{{" + *secret + "}}"});
        }
        if (inside.empty()) return std::nullopt;
        return with_edits(value, std::move(inside));
    };
    for (std::size_t j = 0; j < reading.size(); ++j) {
        const ScriptToken& token = reading.token(j);
        if (token.kind != TokenKind::Text && token.kind != TokenKind::Piece) continue;
        LiteralNaming naming = token.kind == TokenKind::Text ? reading.naming(j) : LiteralNaming{};
        const std::string value = reading.value(j);
        std::string_view named = value;
        std::size_t offset = 0;
        // A header written as one line ("X-Api-Key: k"), as the header lists take it too.
        if (token.kind == TokenKind::Text && naming.name.empty() && !naming.is_label) {
            if (const auto line = header_line(value); line && is_credential_name(line->first)) {
                naming.name = line->first;
                offset = line->second;
                named.remove_prefix(offset);
            }
        }
        std::vector<detail::Found> found;
        detail::value_credentials(naming.is_label ? std::string_view() : std::string_view(naming.name), named, offset, found);
        // A value the literal's name leaves unnamed may hold members that name their own.
        if (token.kind == TokenKind::Text && !naming.is_label && offset == 0 && !is_credential_name(naming.name))
            if (std::vector<detail::Found> members = member_credentials(value); !members.empty())
                found = with_shapes_between(std::move(members), found);
        if (found.empty()) continue;
        const auto replaced = kept_in(value, found);
        if (!replaced) continue;
        const std::string_view inner = tokens.inner(token);
        edits.push_back({static_cast<std::size_t>(inner.data() - script.data()), inner.size(), literal_text(*replaced, token.quote)});
    }
    for (const ScriptToken& token : tokens.all) {
        if (token.kind != TokenKind::Comment) continue;
        std::vector<detail::Found> found;
        for (const CredentialSpan& span : credential_spans(tokens.text(token))) found.push_back({span.at, span.length, {}});
        if (found.empty()) continue;
        if (auto replaced = kept_in(std::string(tokens.text(token)), found))
            edits.push_back({token.at, token.length, std::move(*replaced)});
    }
    if (!edits.empty()) script = with_edits(script, std::move(edits));
    return used;
}

std::string script_reads_secrets(std::string_view script, const std::vector<std::string>& names) {
    if (names.empty()) return std::string(script);
    const std::set<std::string, std::less<>> known(names.begin(), names.end());
    const ScriptTokens tokens(script);
    std::vector<ScriptEdit> edits;
    for (const ScriptToken& token : tokens.all) {
        const std::string_view inner = token.kind == TokenKind::Comment ? tokens.text(token)
                                       : token.kind == TokenKind::Text || token.kind == TokenKind::Piece ? tokens.inner(token)
                                                                                                : std::string_view();
        const std::vector<SecretReference> found = references(inner, known);
        if (found.empty()) continue;
        const std::size_t inner_at = static_cast<std::size_t>(inner.data() - script.data());
        if (token.kind == TokenKind::Comment || token.quote == '`') {
            const std::string_view wrap = token.kind == TokenKind::Comment ? "{}" : "${{{}}}";
            for (const SecretReference& one : found)
                edits.push_back({inner_at + one.at, one.length, fmt::format(fmt::runtime(wrap), secret_call(one.name))});
            continue;
        }
        // A quoted literal ends where the call stands and starts again after it.
        if (!token.closed) continue;
        std::vector<std::string> parts;
        std::size_t from = 0;
        for (const SecretReference& one : found) {
            if (one.at > from) parts.push_back(fmt::format("{0}{1}{0}", token.quote, inner.substr(from, one.at - from)));
            parts.push_back(secret_call(one.name));
            from = one.at + one.length;
        }
        if (from < inner.size()) parts.push_back(fmt::format("{0}{1}{0}", token.quote, inner.substr(from)));
        std::string sum;
        for (const std::string& part : parts) sum += (sum.empty() ? "" : " + ") + part;
        edits.push_back({token.at, token.length, parts.size() == 1 ? sum : "(" + sum + ")"});
    }
    return with_edits(script, std::move(edits));
}

}  // namespace morvane::engine::import
