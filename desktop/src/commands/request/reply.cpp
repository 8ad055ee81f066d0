#include "commands/request/reply.hpp"

#include <algorithm>
#include <memory>

#include <morvane/engine/base64.hpp>
#include <morvane/engine/text.hpp>

#include "morvane/schema/atomic_file.hpp"

namespace morvane::desktop::commands::request {

namespace {

// Bytes a padded base64 text decodes to.
std::size_t decoded_size(const std::string& base64) {
    std::size_t fill = base64.ends_with("==") ? 2 : base64.ends_with('=') ? 1 : 0;
    return base64.size() / 4 * 3 - fill;
}

schema::Json text_map(const schema::TextMap& map) {
    schema::Json out = schema::Json::object();
    for (const auto& [name, value] : map) out[name] = value;
    return out;
}

}  // namespace

SentRequest SentRequest::of(const schema::Request& request) {
    SentRequest sent{std::string(schema::to_text(request.method)), request.url, request.query, request.headers, {}};
    if (request.body) sent.body = SentBody{request.body->contentType, request.body->content};
    return sent;
}

SendResponse to_send_response(const engine::Engine& engine, engine::protocol::EngineResponse response,
                              const schema::Request& request, const schema::Environment& environment,
                              const schema::TextMap& secrets, std::vector<schema::DeclaredResponse> declared,
                              ResponseBodyStore& bodies,
                              const std::optional<std::string>& send_id) {
    SendResponse out;
    if (request.tests && !request.tests->empty()) {
        // The tests share the response rather than copying a body that may be large.
        auto shared = std::make_shared<engine::protocol::EngineResponse>(std::move(response));
        out.tests = engine.run_request_tests(*request.tests, shared, environment.variables, secrets, std::move(declared));
        response = std::move(*shared);
    }
    if (request.scripts && !request.scripts->extract.empty()) {
        // A value the reply lacks stays unset, as the script's own assignment would leave it; the
        // console says why.
        const engine::path::ParsedBody body(response.body);
        for (const schema::Extraction& extraction : request.scripts->extract) {
            auto value = engine::pipeline::extract_value(extraction, response, body);
            if (value) out.extracted.insert_or_assign(extraction.var, std::move(value).value());
            else response.script_logs.push_back({"test script", value.error().display()});
        }
    }
    if (response.body_bytes && response.body_bytes->size() <= max_base64_bytes)
        out.bodyBase64 = engine::base64(*response.body_bytes);
    if (send_id) {
        const std::string& kept = response.body_bytes ? *response.body_bytes : response.body;
        if (kept.size() > ResponseBodyStore::max_body_bytes) {
            bodies.forget(*send_id);
        } else if (response.body_bytes) {
            // The raw bytes reach the page only as base64, so the store takes them over.
            bodies.keep(*send_id, std::move(*response.body_bytes));
            out.savable = true;
        } else {
            bodies.keep_copy(*send_id, kept);
            out.savable = true;
        }
    }
    if (response.sent_request) out.sentRequest = SentRequest::of(*response.sent_request);
    out.status = response.status;
    out.headers = std::move(response.headers);
    out.body = std::move(response.body);
    out.bodyUtf8 = engine::is_valid_utf8(out.body);
    out.duration_ms = response.duration_ms;
    out.timings = response.timings;
    out.redirects = std::move(response.redirects);
    out.trailers = std::move(response.trailers);
    out.reauth = std::move(response.reauth);
    out.scriptLogs = std::move(response.script_logs);
    out.scriptVars = std::move(response.script_vars);
    return out;
}

schema::Json write_json(const SentRequest& sent) {
    schema::Json out = schema::Json::object();
    out["method"] = sent.method;
    out["url"] = sent.url;
    out["query"] = text_map(sent.query);
    out["headers"] = text_map(sent.headers);
    if (sent.body) out["body"] = schema::Json{{"contentType", sent.body->contentType}, {"content", sent.body->content}};
    else out["body"] = nullptr;
    return out;
}

schema::Json write_json(SendResponse response) {
    schema::Json out = schema::Json::object();
    // The object's entries are copied, not moved, when it grows (their keys are const): room for
    // every key up front keeps the body from being copied with them.
    out.get_ref<schema::Json::object_t&>().reserve(19);
    out["status"] = response.status;
    out["headers"] = text_map(response.headers);
    // The page shows the size and picks the body's views from these rather than scanning a text
    // of many megabytes before its first rows; a text that is not UTF-8 crosses altered, so the
    // page scans what it gets.
    const bool facts = response.bodyUtf8;
    const std::size_t size = response.bodyBase64 ? decoded_size(*response.bodyBase64) : response.body.size();
    const bool lossy = response.body.find("\xEF\xBF\xBD") != std::string::npos;
    out["body"] = std::move(response.body);
    if (facts) {
        out["bodySize"] = size;
        out["bodyLossy"] = lossy;
    }
    out["duration_ms"] = response.duration_ms;
    if (response.sentRequest) out["sentRequest"] = write_json(*response.sentRequest);
    schema::Json tests = schema::Json::array();
    for (const auto& result : response.tests) tests.push_back(engine::chain::write_json(result));
    out["tests"] = std::move(tests);
    if (response.bodyBase64) out["bodyBase64"] = std::move(*response.bodyBase64);
    out["savable"] = response.savable;
    if (response.timings) out["timings"] = engine::protocol::write_json(*response.timings);
    if (!response.redirects.empty()) out["redirects"] = engine::protocol::write_json(response.redirects);
    if (!response.trailers.empty()) out["trailers"] = text_map(response.trailers);
    if (response.reauth) out["reauth"] = engine::protocol::write_json(*response.reauth);
    if (!response.scriptLogs.empty()) {
        schema::Json logs = schema::Json::array();
        for (const auto& log : response.scriptLogs) logs.push_back({{"source", log.source}, {"message", log.message}});
        out["scriptLogs"] = std::move(logs);
    }
    if (!response.scriptVars.empty()) out["scriptVars"] = text_map(response.scriptVars);
    if (!response.extracted.empty()) out["extracted"] = text_map(response.extracted);
    return out;
}

Reply page_reply(SendResponse response) {
    const bool body = response.bodyUtf8;
    const bool base64 = response.bodyBase64.has_value();
    Reply reply = Reply::result(write_json(std::move(response)));
    if (body) reply.utf8_paths.push_back(schema::Json::array({"body"}));
    if (base64) reply.utf8_paths.push_back(schema::Json::array({"bodyBase64"}));
    return reply;
}

schema::Result<std::uint64_t> save_response_body(ResponseBodyStore& bodies, const std::string& send_id,
                                                 const std::string& path) {
    auto bytes = bodies.copy(send_id);
    if (!bytes)
        return schema::Error(
            "no response body is being held for this tab \u2014 it may have been too large to keep, or the response "
            "predates this app session");
    // A reader of the old file keeps it whole, and a link at the chosen name is not written through.
    if (auto direct = schema::no_link_on_the_way(path, path); !direct)
        return schema::Error::format("cannot write {}: {}", path, direct.error().message);
    if (auto written = schema::write_file_atomic(path, *bytes); !written) return written.error();
    return static_cast<std::uint64_t>(bytes->size());
}

}  // namespace morvane::desktop::commands::request
