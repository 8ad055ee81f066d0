/*
 * Expands the curl globs of one URL into the list of URLs they stand for, or answers why the URL
 * is refused. One pass cuts the URL into pieces, each a list of choices: literal text is a piece
 * with a single choice, a brace set or bracket range a piece with one or more. The pieces are then
 * combined like the wheels of a counter, so their order is the order of the text. A size limit is
 * worked out first and holds for a single range as well as for the whole product, which keeps a
 * short URL from filling memory.
 */
#include "curl_globs.hpp"

#include <charconv>

#include <fmt/format.h>

namespace morvane::engine::import::detail {

namespace {

using Choices = std::vector<std::string>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves `at` past the digits only on success. An empty stretch, a sign or a number too large for
// unsigned long gives nothing and leaves `at` where it was.
std::optional<unsigned long> number_at(std::string_view text, std::size_t& at) {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() + at) return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

// `[a-z]`, `[1-10]`, `[001-100:5]` between the brackets; nothing when it is no range.
std::optional<Choices> range(std::string_view inside, std::size_t most) {
    Choices out;
    std::size_t at = 0;
    std::string_view body = inside;
    unsigned long step = 1;
    if (const auto colon = inside.find(':'); colon != std::string_view::npos) {
        std::size_t from = colon + 1;
        const auto parsed = number_at(inside, from);
        // A step of 0 would never advance, and text left after the step, as in `1-9:2x`, makes the
        // whole range invalid.
        if (!parsed || *parsed == 0 || from != inside.size()) return std::nullopt;
        step = *parsed;
        body = inside.substr(0, colon);
    }
    // Two non-digits around the dash mean letters. A mix such as `a-5` falls through to the number
    // path, where number_at refuses it.
    if (body.size() == 3 && body[1] == '-' && !is_digit(body[0]) && !is_digit(body[2])) {
        const char first = body[0], last = body[2];
        const bool lower = first >= 'a' && last <= 'z', upper = first >= 'A' && last <= 'Z';
        if ((!lower && !upper) || first > last) return std::nullopt;
        for (unsigned c = static_cast<unsigned char>(first); c <= static_cast<unsigned char>(last); c += static_cast<unsigned>(step)) {
            out.emplace_back(1, static_cast<char>(c));
            if (out.size() > most) return out;
        }
        return out;
    }
    const auto first = number_at(body, at);
    // `at` started at 0, so it now equals the count of digits in the first number, leading zeros
    // included.
    const std::size_t width = at;
    if (!first || at >= body.size() || body[at] != '-') return std::nullopt;
    ++at;
    const auto last = number_at(body, at);
    if (!last || at != body.size() || *first > *last) return std::nullopt;
    // A leading zero pads every number to the width of the first.
    const bool padded = width > 1 && body[0] == '0';
    for (unsigned long n = *first; n <= *last; n += step) {
        std::string text = std::to_string(n);
        // `[008-10]` has width 3 and gives 008, 009, 010.
        if (padded && text.size() < width) text.insert(0, width - text.size(), '0');
        out.push_back(std::move(text));
        // One entry beyond `most` is enough for expand_globs to refuse the product, so a huge
        // range stops early. Comparing the distance left with the step, before adding it, keeps
        // `n` from wrapping near the top of unsigned long: `1-10:4` stops at 9, as 10 - 9 < 4.
        if (out.size() > most || *last - n < step) break;
    }
    return out;
}

}  // namespace

Globbed expand_globs(std::string_view url) {
    // A bound that grows with the command: real documentation lines stay far below it.
    const std::size_t most = std::max<std::size_t>(100, url.size() * 8);
    std::vector<Choices> pieces;
    std::string literal;
    const auto flush = [&] {
        // An empty literal still becomes a piece with one empty choice, which leaves the product
        // unchanged.
        pieces.push_back({std::move(literal)});
        literal.clear();
    };
    bool globbed = false;
    const std::size_t host = url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3;
    for (std::size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        // The backslash is dropped only before a brace or bracket; before anything else it stays
        // in the URL.
        if (c == '\\' && i + 1 < url.size() && std::string_view("{}[]").find(url[i + 1]) != std::string_view::npos) {
            literal += url[++i];
        } else if (c == '{' && i + 1 < url.size() && url[i + 1] == '{') {
            // A variable the shell would have expanded, as the import writes it.
            const std::size_t close = url.find("}}", i + 2);
            const std::size_t end = close == std::string_view::npos ? url.size() : close + 2;
            literal.append(url.substr(i, end - i));
            // The loop's own increment then lands on the first character after the variable.
            i = end - 1;
        } else if (c == '{') {
            const std::size_t close = url.find('}', i + 1);
            if (close == std::string_view::npos) return {{}, "a URL of the command has a `{` that nothing closes, so curl refuses it unless given -g"};
            const std::string_view inside = url.substr(i + 1, close - i - 1);
            if (inside.find_first_of("{[") != std::string_view::npos)
                return {{}, "a URL of the command nests globs, which curl refuses unless given -g"};
            flush();
            Choices set;
            for (std::size_t from = 0;;) {
                const std::size_t comma = inside.find(',', from);
                // Empty members count: `{a,,b}` has three choices and `{}` has one, so no piece is
                // ever without a choice.
                set.emplace_back(inside.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
                if (comma == std::string_view::npos) break;
                from = comma + 1;
            }
            pieces.push_back(std::move(set));
            globbed = true;
            i = close;
        } else if (c == '[') {
            const std::size_t close = url.find(']', i + 1);
            if (close == std::string_view::npos) return {{}, "a URL of the command has a `[` that nothing closes, so curl refuses it unless given -g"};
            const std::string_view inside = url.substr(i + 1, close - i - 1);
            // An IPv6 address is the host, as curl reads it.
            const bool address = (i == host || (i > 0 && url[i - 1] == '@')) && inside.find(':') != std::string_view::npos;
            if (address) {
                literal.append(url.substr(i, close - i + 1));
                i = close;
                continue;
            }
            auto choices = range(inside, most);
            // The brackets' text is not quoted: a URL may carry a credential there.
            if (!choices) return {{}, "a URL of the command has brackets that hold no range curl reads, so curl refuses it unless given -g"};
            flush();
            pieces.push_back(std::move(*choices));
            globbed = true;
            i = close;
        } else {
            literal += c;
        }
    }
    flush();
    // Without a glob nothing was flushed before the end, so the one piece holds the whole URL with
    // its escapes resolved.
    if (!globbed) return {{std::move(pieces.front().front())}, std::nullopt};
    std::size_t total = 1;
    for (const Choices& piece : pieces) {
        // `total` is at most `most` before each multiplication and is checked right after, so it
        // stays small however many globs follow.
        total *= piece.size();
        if (total > most)
            return {{}, fmt::format("the globs of a URL of the command make more than {} requests, so none was imported; "
                                    "narrow its ranges, or give -g to send it as written",
                                    most)};
    }
    // The last glob changes fastest, as curl walks them.
    Globbed out;
    out.urls.reserve(total);
    std::vector<std::size_t> at(pieces.size(), 0);
    for (std::size_t n = 0; n < total; ++n) {
        std::string one;
        for (std::size_t k = 0; k < pieces.size(); ++k) one += pieces[k][at[k]];
        out.urls.push_back(std::move(one));
        // Advances the last piece and carries leftwards when one runs out: `{a,b}[1-2]` gives a1,
        // a2, b1, b2. Single-choice pieces wrap at once and pass the carry on.
        for (std::size_t k = pieces.size(); k-- > 0;) {
            if (++at[k] < pieces[k].size()) break;
            at[k] = 0;
        }
    }
    return out;
}

}  // namespace morvane::engine::import::detail
