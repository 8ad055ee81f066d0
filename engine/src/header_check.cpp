/*
 * Checks header names, header values and content types for characters that HTTP does not allow
 * there. Each check returns nothing when the text passes, or a sentence describing the first
 * problem found. Names must be tokens, and values must be free of CR, LF and NUL; the checks for
 * whole requests, raw header lines and names with variables all build on these two tests.
 */
#include <morvane/engine/header_check.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <morvane/schema/json.hpp>

namespace morvane::engine {

namespace {

// Plain ranges keep the locale out and avoid std::isalnum, which is undefined for a negative char.
bool is_header_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The explicit length 3 keeps the NUL in the set; a view built from the literal alone would end
// before it.
bool breaks_header_line(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Quoted, with its control characters escaped: the text may be anything a peer wrote.
std::string shown_in_header_text(std::string_view text) {
    // The replace handler substitutes invalid UTF-8, where the default one would throw.
    return schema::Json(std::string(text)).dump(-1, ' ', false, schema::Json::error_handler_t::replace);
}

}  // namespace

// all_of is true for an empty range, so empty text needs its own test.
bool is_http_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_header_char); }

namespace {

std::string name_problem(std::string_view name) {
    return fmt::format("the header name {} is not valid HTTP", shown_in_header_text(name));
}

// Callers check the name first, so it holds no line break or NUL and can go in unquoted.
std::string value_problem(std::string_view name) {
    return fmt::format("the value of the header {} holds a line break or NUL, which is not valid HTTP", name);
}

}  // namespace

std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
    if (!is_http_token(name)) return name_problem(name);
    if (breaks_header_line(value)) return value_problem(name);
    return std::nullopt;
}

namespace {

// The name with each {{variable}} as one token character.
std::string filled_for_check(std::string_view name) {
    std::string filled;
    for (std::size_t from = 0;;) {
        const std::size_t open = name.find("{{", from);
        const std::size_t close = open == std::string_view::npos ? open : name.find("}}", open + 2);
        // An unclosed "{{", or one with a line break or NUL before its "}}", is kept as it stands.
        // Since '{' is no token character, such a name then fails. "X-{{a}}-{{b}}" becomes "X-x-x"
        // and passes.
        if (close == std::string_view::npos || breaks_header_line(name.substr(open, close - open))) {
            filled += name.substr(from);
            return filled;
        }
        filled += name.substr(from, open - from);
        filled += 'x';
        from = close + 2;
    }
}

}  // namespace

// Variables are not filled in here, so what they later bring into the name or value is not
// covered.
std::optional<std::string> written_header_problem(std::string_view name, std::string_view value) {
    if (!is_http_token(filled_for_check(name))) return name_problem(name);
    if (breaks_header_line(value)) return value_problem(name);
    return std::nullopt;
}

std::string left_out_header_note(std::string_view problem) {
    return fmt::format("{}, so it was left out", problem);
}

std::optional<std::string> content_type_problem(std::string_view what, std::string_view type) {
    if (!breaks_header_line(type)) return std::nullopt;
    return fmt::format("the content type of {} holds a line break or NUL, which is not valid HTTP", what);
}

std::optional<std::string> request_header_problem(const schema::Request& request) {
    for (const auto& [name, value] : request.headers) {
        if (auto problem = header_problem(name, value)) return problem;
    }
    if (!request.body) return std::nullopt;
    if (auto problem = content_type_problem("the body", request.body->contentType)) return problem;
    for (const schema::BodyPart& part : request.body->parts) {
        if (!part.contentType) continue;
        if (auto problem = content_type_problem(fmt::format("the part {}", shown_in_header_text(part.name)), *part.contentType))
            return problem;
    }
    return std::nullopt;
}

std::optional<std::string> header_line_problem(std::string_view line) {
    // Either ':' or ';' ends the name: "X-A: b" gives "X-A" and "b", and "X-A;" an empty value. A
    // space before the colon stays in the name and makes it fail.
    const std::size_t end = line.find_first_of(":;");
    if (end == std::string_view::npos) return header_problem(line, "");
    std::string_view value = line.substr(end + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return header_problem(line.substr(0, end), value);
}

}  // namespace morvane::engine
