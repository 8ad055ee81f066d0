/*
 * Turns the text of a HAR archive into a list of requests, one for each distinct method and
 * templated URL. Each entry of `log.entries` runs through URL, query, duplicate check, headers and
 * body in that order, and an entry without a usable request is skipped rather than failing the
 * import. The name is made from the templated URL before that string is moved into the request.
 * Headers and bodies that are left out become notes, which reach the caller only on success.
 */
#include "morvane/engine/import/har.hpp"

#include <set>
#include <string>
#include <utility>

#include "morvane/engine/header_check.hpp"
#include "morvane/engine/import/helpers.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/json_text.hpp"

namespace morvane::engine::import {

namespace {

using schema::Json;

// Null for a non-object, a missing key and a value that is not a string alike, so callers need one
// check. The pointer leads into the parsed document and is good only while that lives.
const Json* text_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

// The origin stays as recorded; only the path is templated.
std::string templated_url(const std::string& base) {
    const auto scheme = base.find("://");
    if (scheme == std::string::npos) return templatize_path(base);
    const auto slash = base.find('/', scheme + 3);
    if (slash == std::string::npos) return base;
    return base.substr(0, slash) + templatize_path(std::string_view(base).substr(slash));
}

// Headers a later edit of the request would make wrong, so the send computes them afresh.
bool is_computed_header(std::string_view name) {
    return equals_ignoring_ascii_case(name, "content-length") || equals_ignoring_ascii_case(name, "host");
}

}  // namespace

EngineResult<std::vector<schema::Request>> parse_har(std::string_view text, std::vector<std::string>* notes) {
    auto parsed = schema::parse_json_text(text, "");
    if (!parsed) return EngineError(EngineError::Import{"invalid HAR JSON: " + parsed.error().message});
    const Json& root = *parsed;
    const Json* entries = nullptr;
    if (root.is_object()) {
        const auto log = root.find("log");
        if (log != root.end() && log->is_object()) {
            const auto found = log->find("entries");
            if (found != log->end() && found->is_array()) entries = &*found;
        }
    }
    // Only a missing or misplaced array fails here; an empty one gets as far as the check after
    // the loop.
    if (!entries) return EngineError(EngineError::Import{"HAR has no log.entries array"});

    std::vector<schema::Request> requests;
    std::vector<std::string> left_out;
    // Holds method and templated URL without the query, so "/users/1" and "/users/2?x=1" under one
    // method are one request and the first recorded wins.
    std::set<std::string> seen;
    for (const Json& entry : *entries) {
        if (!entry.is_object()) continue;
        const auto found = entry.find("request");
        if (found == entry.end()) continue;
        const Json& har_request = *found;
        const Json* url = text_member(har_request, "url");
        if (!url) continue;

        // A missing or unknown method is imported as GET.
        schema::HttpMethod method = schema::HttpMethod::Get;
        if (const Json* name = text_member(har_request, "method"))
            method = parse_method(name->get_ref<const std::string&>()).value_or(schema::HttpMethod::Get);
        if (method == schema::HttpMethod::Options) continue;

        // The query stays as the browser sent it: its order, a name without "=", its escapes.
        std::string_view recorded = url->get_ref<const std::string&>();
        // The fragment goes first, so a "?" inside it is not taken for the start of a query.
        // Without a "#" the npos length keeps the whole text.
        recorded = recorded.substr(0, recorded.find('#'));
        const auto mark = recorded.find('?');
        const std::string base(recorded.substr(0, mark));
        schema::TextMap query;
        // The list is read only when the URL has no "?"; with both, the same parameters would
        // stand in the URL and in `query`. A repeated name keeps its first value.
        if (const auto list = har_request.find("queryString"); mark == std::string_view::npos && list != har_request.end() && list->is_array()) {
            for (const Json& pair : *list) {
                const Json* name = text_member(pair, "name");
                const Json* value = text_member(pair, "value");
                if (name && value) query.try_emplace(name->get<std::string>(), value->get<std::string>());
            }
        }
        std::string templated = templated_url(base);
        std::string key(schema::to_text(method));
        key += ' ';
        key += templated;
        // Checked before the headers and body are read, so a duplicate adds no notes.
        if (!seen.insert(std::move(key)).second) continue;

        schema::Request request;
        request.method = method;
        request.name = request_name(method, templated);
        // The recorded query is appended untouched: "/users/42?b&a=%20" becomes
        // "/users/{{id}}?b&a=%20".
        request.url = mark == std::string_view::npos ? std::move(templated) : templated + std::string(recorded.substr(mark));
        request.query = std::move(query);
        if (const auto list = har_request.find("headers"); list != har_request.end() && list->is_array()) {
            for (const Json& pair : *list) {
                const Json* name = text_member(pair, "name");
                const Json* value = text_member(pair, "value");
                if (!name || !value) continue;
                const auto& header = name->get_ref<const std::string&>();
                // Names that start with ":" are HTTP/2 pudo-headers such as ":authority", which
                // carry parts of the request line and are no real fields.
                if (header.starts_with(':') || is_computed_header(header)) continue;
                // A header that cannot be written costs only itself: it is noted and the rest of
                // the request is still imported.
                if (auto problem = written_header_problem(header, value->get_ref<const std::string&>())) {
                    left_out.push_back(request.name + ": " + left_out_header_note(*problem));
                    continue;
                }
                request.headers[header] = value->get<std::string>();
            }
        }
        const auto post = har_request.find("postData");
        const Json* body = post != har_request.end() && post->is_object() ? text_member(*post, "text") : nullptr;
        // A missing `postData`, one without text and an empty text all count as no body.
        if (!body || body->get_ref<const std::string&>().empty()) {
            // A multipart type without its body names a boundary nothing follows.
            for (auto it = request.headers.begin(); it != request.headers.end(); ++it) {
                if (!equals_ignoring_ascii_case(it->first, "content-type") ||
                    !ascii_lowercase(it->second).starts_with("multipart/"))
                    continue;
                left_out.push_back(request.name + ": the archive holds no text of its multipart body, so the body and its `" +
                                it->first + "` header were left out");
                // The note above reads the entry, so it has to come before the erase. The erase
                // ends the life of `it`, so the loop must stop here.
                request.headers.erase(it);
                break;
            }
        }
        if (post != har_request.end() && post->is_object()) {
            if (body && !body->get_ref<const std::string&>().empty()) {
                const Json* mime = text_member(*post, "mimeType");
                const std::string& content = body->get_ref<const std::string&>();
                // The recorded type wins; when it is missing or empty, the type is guessed from
                // the first character of the content.
                std::string content_type = mime && !mime->get_ref<const std::string&>().empty()
                                               ? mime->get<std::string>()
                                               : default_content_type(content);
                request.body = schema::Body::text(std::move(content_type), content);
            }
        }
        requests.push_back(std::move(request));
    }
    if (requests.empty()) return EngineError(EngineError::Import{"HAR contained no importable requests"});
    // Replaces what the caller's list held. On an error return the list is left as it was.
    if (notes) *notes = std::move(left_out);
    return requests;
}

}  // namespace morvane::engine::import
