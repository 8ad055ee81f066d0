/*
 * Carries out the AI commands of the page: asking a question, drafting a request, filling a body,
 * and keeping the API key. A question streams its answer to the page through a channel, while the
 * other two force a tool call and return its input as a record. That input is taken as untrusted
 * shape: missing or wrongly typed fields get defaults, and refused values are listed under
 * "dropped". The calls fetch the key first and end with an error when there is none. The endpoint
 * setting is the one state held here; running questions are kept in the caller's registry.
 */
#include "commands/ai.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <morvane/engine/header_check.hpp>
#include <morvane/engine/text.hpp>

#include "lib/args.hpp"
#include "lib/command_table.hpp"
#include "lib/page_backlog.hpp"
#include "lib/test_origin.hpp"
#include "secrets/store.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::ai {

namespace anthropic = desktop::ai::anthropic;
using schema::Error;
using schema::Result;

namespace {

constexpr std::string_view no_key = "No AI API key configured (Settings → AI)";

constexpr std::string_view ask_prompt =
    "You are Morvane's API assistant inside a request-testing desktop app for backend developers. Answer questions "
    "about the API described by the provided OpenAPI excerpt. Be concise and concrete: name endpoints as `METHOD "
    "/path`, mention required parameters and auth schemes when relevant, and use short Markdown. If the excerpt "
    "doesn't cover the question, say so rather than guessing.";

// The doubled braces reach the model as written, since this text is passed on directly. Run
// through fmt, "{{token}}" would come out as "{token}".
constexpr std::string_view draft_prompt =
    "You draft a single HTTP request inside Morvane, a request-testing app. Use the provided OpenAPI excerpt for the "
    "correct path, method, parameters, and body shape. Use {{var}} placeholders for environment values (e.g. "
    "{{baseUrl}} as the URL origin, {{token}} for credentials) instead of inventing concrete hosts or secrets. Give "
    "the request a short descriptive name.";

constexpr std::string_view fill_prompt =
    "You produce a single request body for one endpoint inside Morvane, a request-testing app. Use the provided "
    "OpenAPI excerpt for the correct body shape and media type. Fill every field with a realistic, plausible sample "
    "value (a valid-looking email, a UUID, an ISO-8601 date, a real-sounding name, sensible numbers) \u2014 never the "
    "literal word \"string\" or 0. Use {{var}} placeholders only for credentials/secrets (e.g. {{token}}), not for "
    "ordinary data. Return the body exactly as it should be sent.";

// The calls hold a reference to this setting while they are suspended, so it has to live as long
// as the program. It has no lock, so the test origin belongs in place before the first call.
anthropic::Endpoint& endpoint_setting() {
    static anthropic::Endpoint setting;
    return setting;
}

bool present(const std::optional<std::string>& text) {
    return text && !engine::trim(*text).empty();
}

// A context that is absent or blank adds no empty <openapi> block; the text then goes out
// unchanged.
std::string wrapped(const std::optional<std::string>& context, const std::string& text) {
    if (!present(context)) return text;
    return "<openapi>\n" + *context + "\n</openapi>\n\n" + text;
}

// The key is fetched again for each call and not cached here, so a newly set key counts from the
// next call on.
Result<std::string> api_key() {
    auto key = secrets::app_secret_get(secrets::DATA_DIR, api_key_secret);
    if (!key) return Error(std::string(no_key));
    return std::move(*key);
}

Json string_schema() { return Json{{"type", "string"}}; }

// The object is closed: names outside properties are not allowed. The callers list all their
// properties as required, so a new property has to be added to both lists.
Json object_schema(Json properties, Json required) {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
    return schema;
}

Json pair_schema() {
    Json properties = Json::object();
    properties["name"] = string_schema();
    properties["value"] = string_schema();
    return object_schema(std::move(properties), Json::array({"name", "value"}));
}

Json described(Json schema, std::string_view description) {
    schema["description"] = std::string(description);
    return schema;
}

// A closed object cannot hold names that are unknown beforehand, so queries and headers are asked
// for as lists of name/value objects. fold_pairs turns such a list back into a map.
Json pairs_schema(std::string_view description) {
    Json schema = Json::object();
    schema["type"] = "array";
    schema["items"] = pair_schema();
    schema["description"] = std::string(description);
    return schema;
}

// The pointer leads into the given object and holds only while that object lives unchanged. A
// value that is no object, a missing key and a value of another type all give null instead of
// throwing.
const std::string* string_at(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

// The fallback stands in for a missing or wrongly typed field, not for an empty one: {"name": ""}
// keeps its empty name.
std::string string_or(const Json& object, std::string_view key, std::string_view fallback) {
    const std::string* text = string_at(object, key);
    return text ? *text : std::string(fallback);
}

constexpr std::string_view default_content_type = "application/json";

// A content type that would end its header line is left out for the default, and said so.
Json body_record(const Json& input, Json& dropped) {
    Json body = Json::object();
    std::string type = string_or(input, "contentType", default_content_type);
    if (engine::content_type_problem("the body", type)) {
        // The replace handler writes U+FFFD for bytes that are not UTF-8; the default handler
        // would throw and lose the whole draft over a note.
        dropped.push_back(fmt::format("the content type {} ({} is used)",
                                      Json(type).dump(-1, ' ', false, Json::error_handler_t::replace),
                                      default_content_type));
        type = default_content_type;
    }
    body["contentType"] = std::move(type);
    // The content is expected as serialized text. A JSON object in its place counts as missing and
    // gives an empty body.
    body["content"] = string_or(input, "content", "");
    return body;
}

Json map_json(const std::map<std::string, std::string>& map) {
    Json out = Json::object();
    for (const auto& [name, value] : map) out[name] = value;
    return out;
}

}  // namespace

const anthropic::Endpoint& endpoint() { return endpoint_setting(); }

void apply_test_endpoint() {
    if (auto origin = loopback_test_origin("MORVANE_TEST_ANTHROPIC_URL")) endpoint_setting().origin = std::move(*origin);
}

std::string question_text(const std::optional<std::string>& context, const std::string& question) {
    return wrapped(context, question);
}

std::string draft_text(const std::optional<std::string>& context, const std::string& instruction) {
    return wrapped(context, "Draft a request: " + instruction);
}

// The current body follows the closing </openapi> tag and the endpoint line, so it is not mistaken
// for part of the excerpt. For POST and "{{baseUrl}}/users" without context or body, the text is
// just "Endpoint: POST {{baseUrl}}/users".
std::string fill_text(const std::string& method, const std::string& url, const std::optional<std::string>& context,
                      const std::optional<std::string>& current_body) {
    std::string text = wrapped(context, "Endpoint: " + method + " " + url);
    if (present(current_body)) text += "\n\nThe user's current draft body (improve or replace):\n" + *current_body;
    return text;
}

// The schema offers these names and drafted_request accepts the same ones, so both change
// together. The count must match the list: a larger one would leave empty entries, and an empty
// method would then pass as listed.
constexpr std::array<std::string_view, 7> draft_methods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

Json draft_request_schema() {
    Json method = Json::object();
    method["type"] = "string";
    method["enum"] = Json::array();
    for (std::string_view name : draft_methods) method["enum"].push_back(std::string(name));
    Json body_properties = Json::object();
    body_properties["contentType"] = string_schema();
    body_properties["content"] = string_schema();
    Json body = Json::object();
    // The body stays a required field, so a request without one is said with an explicit null,
    // which drafted_request passes on as null.
    body["type"] = Json::array({"object", "null"});
    body["description"] = "Request body, or null for none";
    body["properties"] = std::move(body_properties);
    body["required"] = Json::array({"contentType", "content"});
    body["additionalProperties"] = false;
    Json properties = Json::object();
    properties["name"] = described(string_schema(), "Short descriptive request name");
    properties["method"] = std::move(method);
    properties["url"] = described(string_schema(), "Full URL, e.g. {{baseUrl}}/users/{{id}}");
    properties["query"] = pairs_schema("Query parameters");
    properties["headers"] = pairs_schema("Request headers");
    properties["body"] = std::move(body);
    return object_schema(std::move(properties),
                         Json::array({"name", "method", "url", "query", "headers", "body"}));
}

Json fill_body_schema() {
    Json properties = Json::object();
    properties["contentType"] = described(string_schema(), "Media type, e.g. application/json");
    properties["content"] = described(string_schema(), "The request body, serialized");
    return object_schema(std::move(properties), Json::array({"contentType", "content"}));
}

// The pairs come out sorted by name, not in the order of the list. Names compare byte by byte, so
// "Accept" and "accept" stay two entries. A pair such as {"name": "page", "value": 2} is skipped
// because its value is not a string.
std::map<std::string, std::string> fold_pairs(const Json& value) {
    std::map<std::string, std::string> out;
    if (!value.is_array()) return out;
    for (const Json& pair : value) {
        const std::string* name = string_at(pair, "name");
        const std::string* text = string_at(pair, "value");
        if (name && text) out[*name] = *text;
    }
    return out;
}

namespace {

// A tab passes, as it may stand inside a header value. The cast matters where char is signed: the
// bytes of non-ASCII UTF-8 text would be negative there and count as below 0x20.
bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7f;
    });
}

// A URL the request tab can send: a template, a path, a host, or http and https; a scheme such
// as javascript: or file: is none of these. The scheme is read as a browser reads it: past
// leading blanks and controls, with tabs and line breaks inside taken out.
bool sendable_url(std::string_view written) {
    // A line break or another control character refuses the URL outright. Of the characters taken
    // out below, only a tab can still be there.
    if (has_control(written)) return false;
    while (!written.empty() && static_cast<unsigned char>(written.front()) <= 0x20) written.remove_prefix(1);
    std::string url;
    for (char c : written)
        if (c != '\t' && c != '\n' && c != '\r') url += c;
    // Measures the run of characters that a scheme may hold; it is a scheme only when a colon ends
    // the run.
    std::size_t end = 0;
    const auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    while (end < url.size() && scheme_char(url[end])) ++end;
    // "{{baseUrl}}/users" and "/users" stop at once with end 0, and "example.com/a:b" stops at the
    // slash, so none of them has a scheme. An empty URL passes here too.
    if (end == 0 || end == url.size() || url[end] != ':') return true;
    // "localhost:8080/x" names a host and its port.
    if (end + 1 < url.size() && url[end + 1] >= '0' && url[end + 1] <= '9') return true;
    // Lowercasing lets "HTTPS:" through as https. "java\tscript:x" has lost its tab by now, is
    // read as "javascript" and is refused.
    const std::string scheme = engine::ascii_lowercase(url.substr(0, end));
    return scheme == "http" || scheme == "https";
}

// A text from the model as it is shown in a note: quoted, control characters escaped.
std::string shown(const std::string& text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Builds the page's record field by field, so names the model made up are not carried over.
// Refused values are replaced or left out, and a note on each goes into "dropped" for the page to
// show.
Json drafted_request(const Json& input) {
    const Json none = Json::object();
    // Both choices are const lvalues, so this binds a reference without a copy. The empty object
    // must be a named local to outlive it; with it, input that is no object yields a draft of
    // defaults.
    const Json& in = input.is_object() ? input : none;
    Json dropped = Json::array();
    Json out = Json::object();
    out["name"] = string_or(in, "name", "Drafted request");
    // The model may write a method in any case; one outside the tool's list is not sent.
    std::string method(engine::trim(string_or(in, "method", "GET")));
    for (char& c : method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // " post " has become "POST" by now and is listed. "TRACE" is not, so the draft uses GET and
    // carries a note.
    const bool listed = std::find(draft_methods.begin(), draft_methods.end(), method) != draft_methods.end();
    if (!listed) dropped.push_back(fmt::format("the method {} (GET is used)", shown(method)));
    out["method"] = listed ? method : "GET";
    const std::string url = string_or(in, "url", "");
    const bool url_kept = sendable_url(url);
    if (!url_kept) dropped.push_back(fmt::format("the URL {}", shown(url)));
    // The field stays in the record when the URL is refused, as an empty text.
    out["url"] = url_kept ? url : "";
    // Indexing a const object with a missing key is not allowed, hence the contains test. The null
    // given instead folds to an empty map.
    out["query"] = map_json(fold_pairs(in.contains("query") ? in["query"] : Json()));
    Json headers = Json::object();
    // fold_pairs returns copies of the strings, so the loop does not depend on the temporary JSON
    // value passed to it.
    for (const auto& [name, value] : fold_pairs(in.contains("headers") ? in["headers"] : Json())) {
        // A line break would end the header and write another; a name must be a token.
        if (engine::header_problem(name, value) || has_control(value))
            dropped.push_back(fmt::format("the header {}", shown(name)));
        else headers[name] = value;
    }
    out["headers"] = std::move(headers);
    const auto body = in.find("body");
    // Anything but an object, null included, means no body. body_record may add a note, so this
    // has to run before "dropped" is looked at.
    out["body"] = body != in.end() && body->is_object() ? body_record(*body, dropped) : Json(nullptr);
    // The field exists only when something was refused; a draft taken over whole has no "dropped"
    // at all.
    if (!dropped.empty()) out["dropped"] = std::move(dropped);
    return out;
}

// Input that is no object gives the default content type and an empty content, as body_record
// finds no fields in it.
Json drafted_body(const Json& input) {
    Json dropped = Json::array();
    Json body = body_record(input, dropped);
    if (!dropped.empty()) body["dropped"] = std::move(dropped);
    return body;
}

namespace {

// Deltas waiting for the page at most, each the text of one transport read: few enough that the
// page runs them between two of its frames.
constexpr std::size_t ask_backlog = 64;

// Questions share the sends' registry of cancel signals, under ids of their own.
std::optional<std::string> ask_key(const std::optional<std::string>& ask_id) {
    // The prefix keeps a question apart from a send with the same id: "7" becomes "ai-ask:7". A
    // question without an id gets no key, so ai_ask_cancel cannot name it.
    if (!ask_id) return std::nullopt;
    return "ai-ask:" + *ask_id;
}

}  // namespace

// An id is given here, so ask_key has a value and may be dereferenced.
bool ai_ask_cancel(request::SendRegistry& asks, const std::string& ask_id) { return asks.cancel(*ask_key(ask_id)); }

// The texts are taken by value because the coroutine goes on after its caller's arguments may be
// gone. The transfers and the registry are references and must outlive the call. The callbacks
// below capture this frame's locals, which stay alive while the stream is awaited.
boost::asio::awaitable<Result<Json>> ai_ask(anthropic_client& transfers, request::SendRegistry& asks, std::string model,
                                            std::string question, std::optional<std::string> context,
                                            std::optional<std::string> ask_id, Channel on_event) {
    auto key = api_key();
    if (!key) co_return key.error();
    // Set by the first refused message; later ones are then not tried.
    bool page_gone = false;
    const auto send = [&](const Json& message) {
        if (!page_gone && !on_event.send(message)) page_gone = true;
    };
    // The text of one transport read goes to the page as one delta: a delta each is a script the
    // page runs, and thousands of them in a row keep its window from answering.
    std::string pending;
    // Sends the gathered text as one delta and leaves pending empty. Three events "He", "l" and
    // "lo" from one read become a single delta "Hello". With nothing gathered it sends nothing, so
    // it can be called at any point.
    const auto hand_on = [&] {
        if (pending.empty()) return;
        Json message = Json::object();
        message.get_ref<Json::object_t&>().reserve(2);
        message["type"] = "delta";
        message["text"] = std::move(pending);
        // A moved-from string holds an unspecified value; clearing it makes sure that old text is
        // not sent twice.
        pending.clear();
        send(message);
    };
    // The stream runs under the question's key, which is what lets ai_ask_cancel find and stop it
    // from another command.
    auto streamed = co_await request::registered(asks, ask_key(ask_id), anthropic::stream_chat(
        transfers, endpoint(), std::move(*key), std::move(model), std::string(ask_prompt), question_text(context, question),
        [&](const anthropic::StreamEvent& event) {
            if (const auto* text = std::get_if<std::string>(&event)) {
                pending += *text;
                return;
            }
            // Text gathered since the last hand-on must go first, or the page would get "done"
            // before the end of the answer.
            hand_on();
            Json message = Json::object();
            message["type"] = "done";
            message["output_tokens"] = std::get<std::uint64_t>(event);
            send(message);
        },
        [&]() -> boost::asio::awaitable<void> {
            // Runs after the events of one transport read, so this is where the gathered text
            // becomes a delta, before the wait for the page.
            hand_on();
            // A service faster than the page waits in its transport, not in the page's queue.
            (void)co_await page_caught_up(on_event, ask_backlog);
        }));
    // A stream that fails or is cancelled between reads can leave text behind. It goes out ahead
    // of the error, so the page keeps what had arrived; after a normal end this usually finds
    // nothing.
    hand_on();
    if (!streamed) {
        // The failure is told twice: as a message in the channel, in order after the deltas, and
        // as the result of the command.
        Json message = Json::object();
        message["type"] = "error";
        message["message"] = streamed.error().message;
        send(message);
        co_return streamed.error();
    }
    // The answer has already gone through the channel, so success returns null.
    co_return Json(nullptr);
}

// Without a key it ends before any call is made. The schema tells the model what to give, but the
// reply is not relied on to follow it: drafted_request applies its own checks and defaults.
boost::asio::awaitable<Result<Json>> ai_draft_request(anthropic_client& transfers, std::string model, std::string instruction,
                                                      std::optional<std::string> context) {
    auto key = api_key();
    if (!key) co_return key.error();
    auto input = co_await anthropic::draft_tool(transfers, endpoint(), std::move(*key), std::move(model),
                                                std::string(draft_prompt), draft_text(context, instruction),
                                                "draft_request", "Produce the drafted HTTP request for the user's goal.",
                                                draft_request_schema());
    if (!input) co_return input.error();
    co_return drafted_request(*input);
}

// The method, the URL and the current body only shape the text for the model; the result holds the
// body alone. The caller has to join it to its request.
boost::asio::awaitable<Result<Json>> ai_fill_body(anthropic_client& transfers, std::string model, std::string method, std::string url,
                                                  std::optional<std::string> context,
                                                  std::optional<std::string> current_body) {
    auto key = api_key();
    if (!key) co_return key.error();
    auto input = co_await anthropic::draft_tool(transfers, endpoint(), std::move(*key), std::move(model),
                                                std::string(fill_prompt), fill_text(method, url, context, current_body),
                                                "fill_body", "Produce the realistic request body for this endpoint.",
                                                fill_body_schema());
    if (!input) co_return input.error();
    co_return drafted_body(*input);
}

// Blanks around the key are cut before it is stored, so " abc \n" is kept as "abc". A blank value
// is an error and leaves the stored key as it was; removing it is up to ai_key_delete.
Result<void> ai_key_set(const std::string& value) {
    const std::string_view key = engine::trim(value);
    if (key.empty()) return Error("API key is empty");
    return secrets::app_secret_set(secrets::DATA_DIR, api_key_secret, key);
}

// Tells the page only whether a key is stored. None of the commands registered below returns the
// key itself.
bool ai_key_present() { return secrets::app_secret_get(secrets::DATA_DIR, api_key_secret).has_value(); }

Result<void> ai_key_delete() { return secrets::app_secret_delete(secrets::DATA_DIR, api_key_secret); }

// Ties the page's command names to the functions above. The sources after a function fill its
// parameters in order, so they must follow its signature: "model" and "question" are both strings,
// and swapping them would still compile. The quoted keys are the names the page sends, such as
// "askId" for ask_id, and have to change together with the page. Coroutines go in with async,
// plain functions with sync.
void register_commands(CommandTable& table) {
    using std::optional;
    using std::string;
    table.async("ai_ask", ai_ask, state<anthropic_client>, state<request::SendRegistry>, key<string>("model"),
                key<string>("question"), key<optional<string>>("context"), key<optional<string>>("askId"), on_event);
    table.sync("ai_ask_cancel", ai_ask_cancel, state<request::SendRegistry>, key<string>("askId"));
    table.async("ai_draft_request", ai_draft_request, state<anthropic_client>, key<string>("model"), key<string>("instruction"),
                key<optional<string>>("context"));
    table.async("ai_fill_body", ai_fill_body, state<anthropic_client>, key<string>("model"), key<string>("method"), key<string>("url"),
                key<optional<string>>("context"), key<optional<string>>("currentBody"));
    table.sync("ai_key_set", ai_key_set, key<string>("value"));
    table.sync("ai_key_present", ai_key_present);
    table.sync("ai_key_delete", ai_key_delete);
}

}  // namespace morvane::desktop::commands::ai
