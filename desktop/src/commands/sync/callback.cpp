/*
 * Takes the token out of the request a browser sends at the end of a sign-in, and builds the small
 * page shown in reply. callback_token narrows the text step by step: the first line, its second
 * word as the target, the query after the first '?', then each '&' piece as key and value. Until
 * the token is copied on return, the pieces are views into the request, so that buffer has to
 * outlive the call.
 */
#include "commands/sync/callback.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace morvane::desktop::commands::sync {

using schema::Error;
using schema::Result;

Result<std::string> callback_token(std::string_view request, std::string_view expected_state) {
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> pieces;
    // "GET /cb?token=a&state=b HTTP/1.1" gives three pieces; a run of blanks gives no empty one.
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t start = line.find_first_not_of(" \t\r\f\v", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(line.find_first_of(" \t\r\f\v", start), line.size());
        pieces.push_back(line.substr(start, end - start));
        at = end;
    }
    const std::string_view target = pieces.size() > 1 ? pieces[1] : std::string_view();
    const std::size_t mark = target.find('?');
    const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    std::string_view token, state;
    bool has_state = false;
    // With `<=`, an empty query is read as one empty piece. For "token=a&state=b", 15 characters
    // long, `at` is 0, then 8, then 16, which ends the loop.
    for (std::size_t at = 0; at <= query.size();) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string_view piece = query.substr(at, end - at);
        const std::size_t equals = piece.find('=');
        const std::string_view key = piece.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        // A repeated key keeps its last value. Nothing is percent-decoded, so the state has to
        // match byte for byte.
        if (key == "token") token = value;
        if (key == "state") {
            state = value;
            has_state = true;
        }
        at = end + 1;
    }
    if (token.empty()) return Error("the console didn't return a token");
    if (!has_state || state != expected_state) return Error("sign-in could not be verified (state mismatch)");
    return std::string(token);
}

std::string callback_page(bool success) {
    const std::string_view heading = success ? "Signed in to Morvane \u2713" : "Sign-in failed";
    const std::string_view paragraph =
        success ? "You can close this tab and return to the app." : "Please return to the app and try again.";
    return fmt::format("<!doctype html><meta charset=utf-8><title>Morvane</title>"
                       "<body style=\"font-family:system-ui;text-align:center;padding:3rem\"><h2>{}</h2><p>{}</p></body>",
                       heading, paragraph);
}

}  // namespace morvane::desktop::commands::sync
