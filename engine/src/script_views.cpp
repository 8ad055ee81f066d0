/*
 * Prepares what scripts work with: requests and responses as compact JSON text, and the choice of
 * which pre and post scripts apply to a request.
 */
#include <morvane/engine/script_views.hpp>

#include <morvane/schema/record.hpp>

namespace morvane::engine {

namespace {

schema::Json text_object(const schema::TextMap& map) {
    schema::Json out = schema::Json::object();
    for (const auto& [key, value] : map) out[key] = value;
    return out;
}

// The replace handler swaps invalid UTF-8 for a replacement character; the default handler would
// throw on such a body.
std::string compact(const schema::Json& json) { return json.dump(-1, ' ', false, schema::Json::error_handler_t::replace); }

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// The request's own script wins as soon as it is set, even when blank. A blank one therefore
// switches the inherited script off, because the blank test comes after the choice.
std::optional<std::string> pick(const std::optional<std::string>& own, const std::optional<std::string>& inherited) {
    const std::optional<std::string>& taken = own ? own : inherited;
    if (!taken || blank(*taken)) return std::nullopt;
    return taken;
}

}  // namespace

std::string request_json(const schema::Request& request) {
    schema::Json out = schema::Json::object();
    out["name"] = request.name;
    out["protocol"] = schema::write_json(request.protocol);
    out["method"] = schema::write_json(request.method);
    out["url"] = request.url;
    out["query"] = text_object(request.query);
    out["headers"] = text_object(request.headers);
    // A request without a body gives empty strings, so both keys are there either way.
    out["body"] = request.body ? request.body->content : std::string();
    out["contentType"] = request.body ? request.body->contentType : std::string();
    return compact(out);
}

std::string response_json(const protocol::EngineResponse& response) {
    schema::Json out = schema::Json::object();
    out["status"] = response.status;
    out["headers"] = text_object(response.headers);
    out["body"] = response.body;
    out["durationMs"] = response.duration_ms;
    return compact(out);
}

EffectiveScripts effective_scripts(const schema::Request& request, const settings::SendLayers& layers) {
    // A named empty value lets the conditionals below yield references to existing optionals.
    static const std::optional<std::string> none;
    const auto& own = request.scripts;
    const auto& inherited = layers.scripts;
    return {pick(own ? own->pre : none, inherited ? inherited->pre : none),
            pick(own ? own->post : none, inherited ? inherited->post : none)};
}

}  // namespace morvane::engine
