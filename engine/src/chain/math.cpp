/*
 * Evaluates arithmetic written as text and turns numbers back into text. eval_number tokenizes the
 * whole input first, then hands the tokens to Parser, whose expression, term and factor methods
 * call one another to give the operators their precedence while sharing one read position and one
 * depth counter. An empty optional means failure and is passed straight up to the caller.
 * format_number is the separate way back from double to text.
 */
#include "morvane/engine/chain/math.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <morvane/engine/text.hpp>

namespace morvane::engine::chain {

namespace {

struct Token {
    enum class Kind { Number, Plus, Minus, Times, Divide, Remainder, Open, Close };
    Kind kind;
    // Set only for Number tokens; the operators and parentheses leave it at 0.
    double value = 0;
};

// A run of digits and points converts as a whole decimal number: 12, 12.5, .5 and 5.
std::optional<double> convert_run(std::string_view run) {
    const std::size_t point = run.find('.');
    if (point != std::string_view::npos && run.find('.', point + 1) != std::string_view::npos) return std::nullopt;
    if (run == ".") return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
    // Both a value outside the range of double and characters left unread count as failure, so a
    // run is never converted in part.
    if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
    return value;
}

// Blank text gives an empty list rather than a failure, and eval_number turns that down. Letters
// are refused, so 1e5 fails at the e.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        if (is_ascii_digit(c) || c == '.') {
            std::size_t end = i;
            while (end < text.size() && (is_ascii_digit(text[end]) || text[end] == '.')) ++end;
            const auto value = convert_run(text.substr(i, end - i));
            if (!value) return std::nullopt;
            tokens.push_back({Token::Kind::Number, *value});
            i = end;
            continue;
        }
        Token::Kind kind;
        switch (c) {
        case '+': kind = Token::Kind::Plus; break;
        case '-': kind = Token::Kind::Minus; break;
        case '*': kind = Token::Kind::Times; break;
        case '/': kind = Token::Kind::Divide; break;
        case '%': kind = Token::Kind::Remainder; break;
        case '(': kind = Token::Kind::Open; break;
        case ')': kind = Token::Kind::Close; break;
        default: return std::nullopt;
        }
        tokens.push_back({kind});
        ++i;
    }
    return tokens;
}

// Recursive descent; the nesting of parentheses is bounded so a hostile expression cannot
// exhaust the stack.
class Parser {
public:
    explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

    // Folds from the left as it reads, so 10 - 4 - 3 becomes 6 - 3 = 3. Calling term for both
    // sides is what makes *, / and % bind tighter.
    std::optional<double> expression() {
        auto value = term();
        while (value && (peek(Token::Kind::Plus) || peek(Token::Kind::Minus))) {
            const bool plus = tokens_[next_++].kind == Token::Kind::Plus;
            const auto right = term();
            if (!right) return std::nullopt;
            value = plus ? *value + *right : *value - *right;
        }
        return value;
    }

    std::optional<double> term() {
        auto value = factor();
        while (value && (peek(Token::Kind::Times) || peek(Token::Kind::Divide) || peek(Token::Kind::Remainder))) {
            const Token::Kind op = tokens_[next_++].kind;
            const auto right = factor();
            if (!right) return std::nullopt;
            // A zero divisor is not a failure: 1/0 gives inf and 0/0 gives NaN. fmod takes the
            // sign of the left operand, so -7 % 3 is -1.
            if (op == Token::Kind::Times) value = *value * *right;
            else if (op == Token::Kind::Divide) value = *value / *right;
            else value = std::fmod(*value, *right);
        }
        return value;
    }

    // Reads a number, a negated factor or a parenthesized expression. Another token, a leading
    // plus included, leaves the value empty. The depth counts every factor still on the stack, so
    // a long run of minus signs is bounded just as parentheses are. Early failure returns skip the
    // decrement, which has no effect because a failure ends the whole parse.
    std::optional<double> factor() {
        if (next_ >= tokens_.size() || ++depth_ > max_depth) return std::nullopt;
        std::optional<double> value;
        const Token& token = tokens_[next_++];
        if (token.kind == Token::Kind::Number) {
            value = token.value;
        } else if (token.kind == Token::Kind::Minus) {
            if (const auto inner = factor()) value = -*inner;
        } else if (token.kind == Token::Kind::Open) {
            value = expression();
            if (!value || !peek(Token::Kind::Close)) return std::nullopt;
            ++next_;
        }
        --depth_;
        return value;
    }

    // Must be checked after expression(), which stops at the first token it cannot use: for "2 3"
    // it returns 2 with the 3 still unread.
    bool done() const { return next_ == tokens_.size(); }

private:
    static constexpr int max_depth = 256;

    bool peek(Token::Kind kind) const { return next_ < tokens_.size() && tokens_[next_].kind == kind; }

    // Held by reference, so the token list must outlive the parser.
    const std::vector<Token>& tokens_;
    std::size_t next_ = 0;
    int depth_ = 0;
};

}  // namespace

std::optional<double> eval_number(std::string_view expression) {
    const auto tokens = tokenize(expression);
    if (!tokens || tokens->empty()) return std::nullopt;
    Parser parser(*tokens);
    const auto value = parser.expression();
    if (!value || !parser.done()) return std::nullopt;
    return value;
}

std::string format_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Whole numbers print without a point: 4.0 becomes 4, and negative zero becomes 0. The bound
    // keeps the cast well inside the 64-bit range.
    if (std::fabs(value) < 1e15 && value == std::trunc(value)) return std::to_string(static_cast<std::int64_t>(value));
    // Fixed notation writes out every zero, so 1e300 takes 301 characters and 1e-300 takes 302.
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace morvane::engine::chain
