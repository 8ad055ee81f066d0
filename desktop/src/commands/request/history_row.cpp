/*
 * Builds the values for the run-history insert out of a send's reply and the page's description of
 * the row. The list from history_row_hidden has to be made first, from the untouched reply;
 * history_row_values then expects a reply already stripped by that list and strips the row's URL
 * and request itself. Its array follows the order of the statement's placeholders.
 */
#include "commands/request/history_row.hpp"

#include <cmath>

#include "commands/sent_credentials.hpp"

namespace morvane::desktop::commands::request {

using schema::Json;

// Eighteen columns take sixteen placeholders, as cloud_synced and redacted are literals; from
// request_json on, the placeholder number therefore runs one behind the column's position. A
// change to the columns has to be matched in the array history_row_values returns.
const std::string_view insert_run_statement =
    "INSERT INTO run_history (ts, name, method, url, status, duration_ms, body_snippet, protocol, source, "
    "source_detail, request_bytes, response_bytes, error, cloud_synced, request_json, tests_json, script_logs_json, "
    "redacted) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, 0, $14, $15, $16, 1)";

namespace {

// The page reads the redactor's reach and the snippet in UTF-16 units and code points.
constexpr std::size_t hidden_body_units = 16'000;
// A code point takes at most two UTF-16 units, so the two limits agree at the extreme: 2,000 plain
// letters use 2,000 units, and 2,000 emoji use all 4,000.
constexpr std::size_t snippet_units = 4'000;
constexpr std::size_t snippet_points = 2'000;

// The lead byte's high bits give the length: 0xE2 matches the third test and gives 3. A stray
// continuation byte such as 0x80 matches none and counts as 1, so a scan still moves forward.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// The longest whole-character prefix within `units` UTF-16 units and `points` code points.
std::string_view utf16_prefix(std::string_view text, std::size_t units, std::size_t points = SIZE_MAX) {
    std::size_t at = 0, used = 0, counted = 0;
    while (at < text.size() && counted < points) {
        // The cap at the remaining bytes keeps a sequence broken off at the end of the text from
        // running past it.
        const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
        // Four-byte sequences lie beyond U+FFFF and need a surrogate pair in UTF-16. With 2 units
        // allowed, "a" followed by an emoji gives just "a", since the pair would reach 3.
        const std::size_t width = length == 4 ? 2 : 1;
        if (used + width > units) break;
        used += width;
        at += length;
        ++counted;
    }
    return text.substr(0, at);
}

// Numbers as the page's JSON writes them: a whole number without a fraction.
void whole_numbers(Json& value) {
    // 200.0 becomes 200, while 1.5 stays as it is. The finite and range tests come before the
    // cast, which is undefined for a double that does not fit the integer type.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) value = static_cast<std::int64_t>(d);
    } else if (value.is_array() || value.is_object()) {
        for (Json& child : value) whole_numbers(child);
    }
}

// Takes its own copy, so the rewriting of numbers does not reach the caller's value.
std::string page_json(Json value) {
    whole_numbers(value);
    return value.dump();
}

// Treats a missing field, a null one and a parent that is not an object alike. The pointer leads
// into `object` and is good only while that lives unchanged.
const Json* present(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Parsing with exceptions off gives a discarded value for malformed text; it is turned into null,
// so the row is still built, without a request.
Json request_of(const HistoryRowInput& row) {
    Json request = nullptr;
    if (row.requestJson) request = Json::parse(*row.requestJson, nullptr, false);
    return request.is_discarded() ? Json(nullptr) : request;
}

}  // namespace

std::vector<std::string> history_row_hidden(const Json& reply, const HistoryRowInput& row, const Json& sent_request,
                                            const std::vector<std::string>& secrets) {
    // The request as sent names what went out; the page's copy is what the row keeps.
    const Json kept = request_of(row);
    return sent_credentials::values_to_hide(reply, secrets, {&sent_request, &kept});
}

Json history_row_values(const Json& reply, const HistoryRowInput& row, const std::vector<std::string>& hidden_values,
                        std::int64_t ts) {
    // The reply's own texts are hidden already; the row adds its URL and its request.
    Json texts =
        sent_credentials::without_values(Json{{"url", row.url}, {"request", request_of(row)}}, hidden_values);
    const Json* body = present(reply, "body");
    // Without keepBody, or when the body is not text, the snippet ends up as an empty string, not
    // null.
    texts["body"] = row.keepBody && body && body->is_string() ? std::string(utf16_prefix(body->get_ref<const std::string&>(), hidden_body_units))
                                                            : std::string();
    const Json* tests = present(reply, "tests");
    texts["tests"] = tests && tests->is_array() && !tests->empty() ? *tests : Json(nullptr);
    const Json* logs = present(reply, "scriptLogs");
    texts["scriptLogs"] = logs && logs->is_array() ? *logs : Json::array();

    const auto text_of = [&](const char* name) {
        const Json* found = present(texts, name);
        return found && found->is_string() ? found->get<std::string>() : std::string();
    };
    const std::string kept_body = text_of("body");
    const Json* kept_request = present(texts, "request");
    const Json* kept_tests = present(texts, "tests");
    const Json* kept_logs = present(texts, "scriptLogs");
    const auto optional_text = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
    // Read from the reply, not from `texts`; a missing or non-numeric field is stored as 0.
    const auto number = [&](const char* name) {
        const Json* found = present(reply, name);
        return found && found->is_number() ? *found : Json(0);
    };
    // Entries stand for $1 to $16 in order. The three bare nulls fill $11 to $13: request_bytes,
    // response_bytes and error. Empty tests and logs are stored as null, not as "[]".
    return Json::array({
        ts,
        row.name,
        row.method,
        text_of("url"),
        number("status"),
        number("duration_ms"),
        std::string(utf16_prefix(kept_body, snippet_units, snippet_points)),
        optional_text(row.protocol),
        optional_text(row.source),
        optional_text(row.sourceDetail),
        nullptr,
        nullptr,
        nullptr,
        kept_request ? Json(page_json(*kept_request)) : Json(nullptr),
        kept_tests && kept_tests->is_array() ? Json(page_json(*kept_tests)) : Json(nullptr),
        kept_logs && kept_logs->is_array() && !kept_logs->empty() ? Json(page_json(*kept_logs)) : Json(nullptr),
    });
}

}  // namespace morvane::desktop::commands::request
