#include <morvane/engine/header_check.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <morvane/schema/json.hpp>

namespace morvane::engine {

namespace {

bool is_header_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool breaks_header_line(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Quoted, with its control characters escaped: the text may be anything a peer wrote.
std::string shown_in_header_text(std::string_view text) {
    return schema::Json(std::string(text)).dump(-1, ' ', false, schema::Json::error_handler_t::replace);
}

}  // namespace

bool is_http_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_header_char); }

std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
    if (!is_http_token(name)) return fmt::format("the header name {} is not valid HTTP", shown_in_header_text(name));
    if (breaks_header_line(value)) {
        return fmt::format("the value of the header {} holds a line break or NUL, which is not valid HTTP", name);
    }
    return std::nullopt;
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
    const std::size_t end = line.find_first_of(":;");
    if (end == std::string_view::npos) return header_problem(line, "");
    std::string_view value = line.substr(end + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return header_problem(line.substr(0, end), value);
}

}  // namespace morvane::engine
