/*
 * Turns a Postman v2 collection into requests, with notes on whatever could not be carried over.
 * import_postman_text parses the text and walk_items descends its folders, handing the nearest
 * enclosing auth and body setting down. convert_request sets a request's headers before its body
 * and auth, which both look at them; walk_items then maps dynamic variables, moves credentials
 * into secrets and has the scripts translated. These steps share one PostmanImport that gathers
 * requests, notes, secrets and counts, and to_json writes it out. Pointers taken along the way
 * lead into the parsed document, which has to stay alive and unchanged.
 */
#include "commands/import_postman.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "commands/import_file.hpp"
#include "commands/pm.hpp"
#include "commands/pm_text.hpp"
#include "morvane/engine/base64.hpp"
#include "morvane/engine/header_check.hpp"
#include "morvane/engine/import/helpers.hpp"
#include "morvane/engine/import/secrets.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/json_text.hpp"
#include "morvane/schema/slug.hpp"

namespace morvane::desktop::commands::import {

namespace {

using schema::Json;
using pm::trim_unicode;

// Folders below this are not read, with a note.
inline constexpr std::size_t max_folder_depth = 256;
// A folder takes two levels of JSON (its object and its item list), and a request a few more:
// the reader of collection files allows what the folder bound lets through, and no more.
inline constexpr unsigned max_collection_nesting = 2 * max_folder_depth + 16;

// Null stands alike for a missing key, a value that is not a string and a container that is not an
// object, so callers can read malformed collections without checking types first.
const std::string* text_at(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Unlike text_at this returns a value of whatever type, JSON null included, so callers still have
// to test what they got before using it.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Only the boolean true disables an entry: a "disabled" holding "true" as text, or 1, leaves it
// enabled.
bool disabled(const Json& entry) {
    const Json* flag = member(entry, "disabled");
    return flag && flag->is_boolean() && flag->get<bool>();
}

// Bytes outside a to z pass unchanged whatever the locale, so a multi-byte character is never
// altered.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Postman writes the host and path either as one string, taken whole here, or as a list of parts:
// ["api", "test"] with '.' gives "api.test". A missing key gives an empty string, which
// convert_request reads as nothing to add.
std::string assemble_url(const Json& url, const char* key, char separator) {
    const Json* value = member(url, key);
    if (!value) return {};
    if (value->is_string()) return value->get<std::string>();
    std::string out;
    if (value->is_array()) {
        // A flag rather than out.empty(), so that an empty first part still gets its separator:
        // ["", "a"] with '/' gives "/a". Parts that are not text are passed over without leaving a
        // separator behind.
        bool first = true;
        for (const Json& part : *value) {
            if (!part.is_string()) continue;
            if (!first) out += separator;
            out += part.get_ref<const std::string&>();
            first = false;
        }
    }
    return out;
}

// The first match wins, and a header present with an empty value still counts as found.
std::optional<std::string> header_content_type(const schema::TextMap& headers) {
    for (const auto& [name, value] : headers)
        if (engine::equals_ignoring_ascii_case(name, "content-type")) return value;
    return std::nullopt;
}

// Nothing is parsed: the first character after the white space decides, so incomplete JSON counts
// too.
bool looks_like_json(std::string_view raw) {
    const std::string_view text = trim_unicode(raw);
    return !text.empty() && (text.front() == '{' || text.front() == '[');
}

// The content type Postman sends a raw body with: a raw body with no language goes as text.
std::string raw_content_type(const schema::TextMap& headers, const Json& body, std::string_view raw) {
    // A Content-Type the request sets itself goes before everything the body says, which is why
    // the headers have to be complete by now.
    if (auto type = header_content_type(headers)) return *type;
    const Json* options = member(body, "options");
    const Json* raw_options = options ? member(*options, "raw") : nullptr;
    const std::string* language = raw_options ? text_at(*raw_options, "language") : nullptr;
    if (!language) return "text/plain";
    {
        static constexpr std::pair<std::string_view, std::string_view> types[] = {
            {"json", "application/json"}, {"xml", "application/xml"},   {"html", "text/html"},
            {"text", "text/plain"},       {"javascript", "application/javascript"},
        };
        // Lowercased so that a language written "JSON" finds its row.
        const std::string lowered = engine::ascii_lowercase(*language);
        for (const auto& [name, type] : types)
            if (lowered == name) return std::string(type);
    }
    // Reached only for a language that the table does not list. The first character of the text
    // then decides, so "<a/>" under such a language gives application/xml.
    const std::string_view text = trim_unicode(raw);
    if (looks_like_json(text)) return "application/json";
    if (!text.empty() && text.front() == '<') return "application/xml";
    return "text/plain";
}

// A file the collection names, kept when it stays inside the project, else left out with a note.
std::optional<std::string> placed_file(const std::string& path, const schema::Request& request,
                                       const engine::import::ProjectFiles& files, PostmanImport& result) {
    // An empty path is simply no file and gets no note; a path outside the project gives the same
    // nullopt but leaves a note under the request's name.
    if (path.empty()) return std::nullopt;
    auto inside = files.place(path);
    if (!inside) result.skipped.push_back(request.name + ": " + engine::import::ProjectFiles::outside_note(path));
    return inside;
}

// Needs request.headers filled in, because the raw and file modes take their content type from
// there. A missing mode counts as "none", and a disabled body is dropped without a note. The
// graphql mode sets no body at all but switches the request's protocol.
void apply_body(const Json& body, schema::Request& request, PostmanImport& result,
                const engine::import::ProjectFiles& files) {
    const std::string* mode_text = text_at(body, "mode");
    const std::string mode = mode_text ? *mode_text : "none";
    if (disabled(body)) return;
    if (mode == "raw") {
        const std::string* raw = text_at(body, "raw");
        // An empty raw text leaves the request without a body, so no content type is invented for
        // it.
        if (raw && !raw->empty()) {
            request.body = schema::Body::text(raw_content_type(request.headers, body, *raw), *raw);
            if (request.body->contentType == "text/plain" && looks_like_json(*raw))
                result.skipped.push_back(request.name +
                                         ": the raw body looks like JSON but names no language, so it is sent as "
                                         "text/plain, as Postman sends it; set a Content-Type header to send JSON.");
        }
    } else if (mode == "urlencoded") {
        // newman writes the pairs of one key together, where the key first stands.
        std::vector<std::pair<std::string, std::vector<std::string>>> pairs;
        // The pairs a=1, b=2, a=3 are gathered as a with [1, 3] and b with [2], which the loop
        // below writes as "a=1&a=3&b=2".
        if (const Json* entries = member(body, "urlencoded"); entries && entries->is_array()) {
            for (const Json& entry : *entries) {
                const std::string* key = text_at(entry, "key");
                if (disabled(entry) || !key) continue;
                const std::string* value = text_at(entry, "value");
                auto same = std::find_if(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == *key; });
                // The insertion may move the vector's storage, so `same` is taken anew from its
                // result; the old end iterator would no longer be valid.
                if (same == pairs.end()) same = pairs.insert(pairs.end(), {*key, {}});
                // A key without a text value is still sent, with an empty one: "key=".
                same->second.push_back(value ? *value : std::string());
            }
        }
        // An empty `form` reliably marks the first pair, because every pair written adds at least
        // its "=".
        std::string form;
        for (const auto& [key, values] : pairs)
            for (const std::string& value : values) form += (form.empty() ? "" : "&") + form_encode(key) + "=" + form_encode(value);
        // newman sends no body, and so no Content-Type, for a form without an enabled pair.
        if (!pairs.empty()) request.body = schema::Body::text("application/x-www-form-urlencoded", std::move(form));
    } else if (mode == "formdata") {
        schema::Body multipart{"multipart/form-data", "", schema::BodyKind::Multipart, {}, std::nullopt};
        if (const Json* entries = member(body, "formdata"); entries && entries->is_array()) {
            for (const Json& entry : *entries) {
                const std::string* key = text_at(entry, "key");
                if (disabled(entry) || !key) continue;
                schema::BodyPart part;
                part.name = *key;
                if (const std::string* type = text_at(entry, "contentType")) part.contentType = *type;
                const std::string* kind = text_at(entry, "type");
                if (kind && *kind == "file") {
                    part.kind = schema::BodyPartKind::File;
                    std::optional<std::string> src_path;
                    // "src" may be one path or a list of them. From a list the first path is
                    // taken, as a part has room for one file.
                    if (const Json* src = member(entry, "src")) {
                        if (src->is_string()) src_path = src->get<std::string>();
                        else if (src->is_array() && !src->empty() && src->front().is_string())
                            src_path = src->front().get<std::string>();
                    }
                    if (src_path && !src_path->empty()) {
                        // A refused file drops its part alone and the rest of the form goes on. A
                        // file part that names no path at all is kept, with filePath unset.
                        part.filePath = placed_file(*src_path, request, files, result);
                        if (!part.filePath) continue;
                    }
                } else {
                    const std::string* value = text_at(entry, "value");
                    part.value = value ? *value : std::string();
                }
                multipart.parts.push_back(std::move(part));
            }
        }
        // When every entry was disabled, unnamed or refused, the request gets no body rather than
        // an empty multipart one.
        if (!multipart.parts.empty()) request.body = std::move(multipart);
    } else if (mode == "file") {
        schema::Body file{header_content_type(request.headers).value_or("application/octet-stream"), "",
                          schema::BodyKind::File, {}, std::nullopt};
        // A missing or refused path leaves filePath unset, yet the body below is still set, so the
        // request stays a file upload with its content type.
        if (const Json* source = member(body, "file"))
            if (const std::string* src = text_at(*source, "src")) file.filePath = placed_file(*src, request, files, result);
        request.body = std::move(file);
    } else if (mode == "graphql") {
        // The body's "graphql" object may be missing; the request then becomes a GraphQL one with
        // an empty query.
        const Json* call = member(body, "graphql");
        schema::GraphqlCall graphql;
        if (call && call->is_object()) {
            if (const std::string* query = text_at(*call, "query")) graphql.query = *query;
            if (const std::string* variables = text_at(*call, "variables")) {
                // Variables are taken as text. Blank ones stay unset, which tells "no variables"
                // apart from a text that would have to parse as JSON.
                const std::string_view trimmed = trim_unicode(*variables);
                if (!trimmed.empty()) graphql.variables = std::string(trimmed);
            }
        }
        // Overrides the Http that convert_request set just before it called apply_body.
        request.protocol = schema::Protocol::Graphql;
        request.graphql = std::move(graphql);
    } else if (mode != "none") {
        result.skipped.push_back(request.name + ": body mode `" + mode + "` is not supported, body dropped.");
    }
}

// Header names compare without regard to case, so "authorization" blocks a second "Authorization".
// The value does not matter: an empty header counts as set.
bool sets_header(const schema::TextMap& headers, std::string_view name) {
    for (const auto& [existing, _] : headers)
        if (engine::equals_ignoring_ascii_case(existing, name)) return true;
    return false;
}

// The request's own credential, its value kept as a project secret. A header the request sets
// itself wins, as it does under Postman.
// A value the store refuses stays as Postman sends it, `as_written`, with a note: it never leaves
// the request before it is kept elsewhere.
void keep_as_inline(schema::Request& request, schema::InlineAuth auth, const std::string& value, const std::string& base,
                const char* what, schema::AuthInject as_written, PostmanImport& result) {
    // keep() stores the value at once or refuses it. The request must not lose the written
    // credential before the outcome is known, so nothing in it is changed until the two branches
    // below.
    const auto kept = result.secrets.keep(base, value);
    if (!kept) {
        result.skipped.push_back(fmt::format("{}: the {} stays in the request as written: its secret could not be stored ({}).",
                                             request.name, what, result.secrets.refusal()));
        request.auth = schema::AuthRef{};
        request.auth->inject = std::move(as_written);
        return;
    }
    // The name that keep() returned is what the auth must read, as `base` is just the wish for
    // one.
    auth.valueRef = *kept;
    result.skipped.push_back(fmt::format("{}: the {} was kept as the project secret `{}`, which the request's inline auth reads.",
                                         request.name, what, auth.valueRef));
    request.auth = schema::AuthRef{};
    request.auth->inlineAuth = std::move(auth);
}

// A value written as {{variable}} holds no credential of its own and stays where Postman puts it.
bool reads_variable(std::string_view value) { return value.find("{{") != std::string_view::npos; }

// Adds the credential of one auth object, the request's own or an inherited one. It has to run
// after the headers are set, and before `query` is moved into the request, since an API key may go
// into either. A missing type counts as "noauth". Where the credential is incomplete or the
// request already sets it, the function returns and leaves request.auth unset.
void apply_auth(const Json& auth, schema::Request& request, schema::TextMap& query, PostmanImport& result) {
    const std::string* type_text = text_at(auth, "type");
    const std::string type = type_text ? *type_text : "noauth";
    const std::string& name = request.name;
    if (type == "noauth") return;
    if (type == "bearer") {
        const auto token = auth_param(auth, "bearer", "token");
        if (!token || token->empty()) {
            result.skipped.push_back(name + ": bearer auth had no token.");
            return;
        }
        // The request's own header wins without a note, as nothing is lost that Postman would have
        // sent.
        if (sets_header(request.headers, "Authorization")) return;
        if (reads_variable(*token)) {
            // Placed as the request's credential, not a header of its own: one whose variables
            // fill in empty is left out, as newman leaves it.
            request.auth = schema::AuthRef{};
            request.auth->inject = schema::AuthInject{schema::InjectTarget::Header, "Authorization", "Bearer " + *token};
            return;
        }
        keep_as_inline(request, schema::InlineAuth{schema::InlineAuthScheme::Bearer, {}, {}, {}, {}, {}}, *token, "postman-bearer",
                   "bearer token", schema::AuthInject{schema::InjectTarget::Header, "Authorization", "Bearer " + *token}, result);
    } else if (type == "basic") {
        const std::string user = auth_param(auth, "basic", "username").value_or("");
        const std::string password = auth_param(auth, "basic", "password").value_or("");
        // Base64 would hide the braces: "{{user}}:{{pass}}" encoded holds no {{ }} for the send to
        // fill, so the credential is not built at all.
        if (reads_variable(user) || reads_variable(password)) {
            result.skipped.push_back(name +
                                     ": basic auth uses {{variables}} and can't be pre-encoded — set an Authorization "
                                     "header or an auth provider.");
            return;
        }
        if (sets_header(request.headers, "Authorization")) return;
        // The user name stays readable in the inline auth and the password alone becomes a secret,
        // named after the user so that several accounts get distinct names; an empty user gives
        // the base "postman-basic-user". The written form is for a refusing store: user ann with
        // password pw gives "Basic YW5uOnB3".
        keep_as_inline(request, schema::InlineAuth{schema::InlineAuthScheme::Basic, {}, {}, user, {}, {}}, password,
                   "postman-basic-" + engine::ascii_lowercase(schema::slug(user.empty() ? "user" : user)), "basic auth password",
                   schema::AuthInject{schema::InjectTarget::Header, "Authorization", "Basic " + engine::base64(user + ":" + password)},
                   result);
    } else if (type == "apikey") {
        const std::string key = auth_param(auth, "apikey", "key").value_or("");
        const std::string value = auth_param(auth, "apikey", "value").value_or("");
        if (key.empty()) {
            result.skipped.push_back(name + ": API key auth had no key name.");
            return;
        }
        // Any "in" other than "query", a missing one included, puts the key into a header.
        const bool in_query = auth_param(auth, "apikey", "in") == "query";
        // A key the request already sets wins. Query names have to match exactly, while header
        // names match in any case.
        if (in_query ? query.contains(key) : sets_header(request.headers, key)) return;
        // An empty value or one that reads a variable is no credential to store, so it goes in as
        // a plain query pair or header. The check above has made sure that the name is still free
        // there.
        if (value.empty() || reads_variable(value)) {
            if (in_query) query.emplace(key, value);
            else request.headers.emplace(key, value);
            return;
        }
        const auto placement = in_query ? schema::InjectTarget::Query : schema::InjectTarget::Header;
        keep_as_inline(request, schema::InlineAuth{schema::InlineAuthScheme::ApiKey, placement, key, {}, {}, {}}, value,
                   "postman-apikey-" + engine::ascii_lowercase(schema::slug(key)), "API key",
                   schema::AuthInject{placement, key, value}, result);
    } else {
        result.skipped.push_back(name + ": `" + type + "` auth is not supported — use an auth provider instead.");
    }
}

// An auth object that replaces the enclosing one. "inherit" says in words what an absent
// object says, so it takes the nearest enclosing folder's or the collection's auth.
bool own_auth(const Json* auth) {
    // A JSON null counts as absent. An object of type "noauth", or with no type, does replace the
    // enclosing auth, and apply_auth then adds nothing: that is how a request opts out of its
    // folder's credential.
    if (!auth || auth->is_null()) return false;
    const std::string* type = text_at(*auth, "type");
    return !type || *type != "inherit";
}

// Builds the text of a hook in which every line is a comment, so that the untranslated code is
// there to read but cannot run. A fixed heading comes first, then each statement line by line.
std::string hook_text(std::string_view listen, const std::vector<std::string>& untranslated) {
    // The event's own name is the file's text too: only the two names the hooks stand for are written.
    const std::string_view phase = listen == "prerequest" ? "prerequest" : "test";
    std::string text = "// Imported from Postman's " + std::string(phase) + " script and NOT translated.\n";
    text += "// `pm.*` does not exist in Morvane's runtime — rewrite this with the `mrv.*` standard\n";
    text += "// library (mrv.log / mrv.secret / mrv.env / mrv.vars / mrv.setVar / mrv.hmac / mrv.jwt / …),\n";
    text += "// then remove the comments. Until then this hook does nothing.\n";
    // A line comment ends at any of the four line terminators of JavaScript (LF, CR, U+2028,
    // U+2029), so each of them starts a commented line here, or the rest would run.
    static constexpr std::string_view line_separator = "\xE2\x80\xA8", paragraph_separator = "\xE2\x80\xA9";
    for (const auto& statement : untranslated) {
        std::string_view rest = statement;
        while (!rest.empty()) {
            // `end` stops at the first terminator and `width` says how many bytes it takes: 1 for
            // LF or CR, 2 for CR LF, 3 for the two Unicode separators in UTF-8. Counting a
            // separator as 1 would leave its last two bytes at the start of the next line.
            std::size_t end = 0, width = 1;
            for (; end < rest.size(); ++end) {
                if (rest[end] == '\n' || rest[end] == '\r') break;
                const std::string_view at = rest.substr(end, 3);
                if (at == line_separator || at == paragraph_separator) {
                    width = 3;
                    break;
                }
            }
            // CR LF is one break: "a\r\nb" becomes two commented lines, not three with an empty
            // one between.
            if (end + 1 < rest.size() && rest[end] == '\r' && rest[end + 1] == '\n') width = 2;
            text += "// ";
            text += rest.substr(0, end);
            text += '\n';
            // No terminator was found, so this was the statement's last line and there is nothing
            // left to remove.
            if (end >= rest.size()) break;
            rest.remove_prefix(end + width);
        }
    }
    return text;
}

// A v1 export: its requests in a flat "requests" list and its folders in "folders", or its
// schema naming v1.
bool is_version_1(const Json& document) {
    // Asked only once the document has turned out to have no item list, to choose between two
    // refusals; it does not decide whether a collection is read.
    if (const Json* requests = member(document, "requests"); requests && requests->is_array()) return true;
    const Json* info = member(document, "info");
    const std::string* schema_url = info ? text_at(*info, "schema") : nullptr;
    return schema_url && schema_url->find("/v1.") != std::string::npos;
}

// Collection variables have no place in a request; the note names them for an environment.
std::optional<std::string> variables_note(const Json& document) {
    const Json* variables = member(document, "variable");
    if (!variables || !variables->is_array()) return std::nullopt;
    std::string names;
    for (const Json& variable : *variables) {
        const std::string* key = text_at(variable, "key");
        if (!key || key->empty()) continue;
        // Two variables a and b read "`a`, `b`". The values are left out of the note; a list with
        // no named variable gives no note.
        names += (names.empty() ? "`" : ", `") + *key + "`";
    }
    if (names.empty()) return std::nullopt;
    return "Collection variables were not imported: " + names + " — add them to an environment.";
}

// Whether newman sends the body of a GET or HEAD: the nearest `protocolProfileBehavior` that
// says so, the item's own, then its folders' and the collection's.
bool keeps_body_of_get(const Json& item, bool inherited) {
    // Only a boolean counts as an answer, and false counts as much as true: an item that says
    // false overrides a folder that says true.
    const Json* behavior = member(item, "protocolProfileBehavior");
    const Json* flag = behavior ? member(*behavior, "disableBodyPruning") : nullptr;
    return flag && flag->is_boolean() ? flag->get<bool>() : inherited;
}

// Any non-empty event list counts, even one whose scripts are blank, because the folder note asks
// no more than that.
bool has_scripts(const Json& item) {
    const Json* events = member(item, "event");
    return events && events->is_array() && !events->empty();
}

// Postman's dynamic variables that the send draws as its own; any other is sent as written.
void map_dynamic_variables(std::string& text, std::set<std::string>& unknown) {
    static constexpr std::pair<std::string_view, std::string_view> ours[] = {
        {"$guid", "$uuid"},
        {"$randomUUID", "$uuid"},
        {"$timestamp", "$timestamp"},
        {"$isoTimestamp", "$timestamp iso"},
        {"$randomInt", "$randomInt 0 1000"},
    };
    // For "{{$guid}}" the name is the "$guid" between the braces and becomes "$uuid". The search
    // goes on from inside the braces, past the "{{" just handled, so a replacement is not found a
    // second time. Names must match exactly: "{{$guid }}" with a space is unknown.
    for (std::size_t at = text.find("{{$"); at != std::string::npos; at = text.find("{{$", at + 2)) {
        const std::size_t close = text.find("}}", at + 3);
        if (close == std::string::npos) return;
        const std::string name = text.substr(at + 2, close - at - 2);
        const auto found = std::find_if(std::begin(ours), std::end(ours), [&](const auto& pair) { return pair.first == name; });
        if (found == std::end(ours)) {
            // The text stays as written and the name goes into a set, so one used several times is
            // reported once.
            unknown.insert(name);
            continue;
        }
        text.replace(at + 2, name.size(), found->second);
    }
}

void map_dynamic_variables(schema::Request& request, PostmanImport& result) {
    std::set<std::string> unknown;
    // All texts of the request share one `unknown` set, which yields a single note. Query and
    // header values are mapped, their names are not.
    const auto map = [&](std::string& text) { map_dynamic_variables(text, unknown); };
    map(request.url);
    for (auto& [name, value] : request.query) map(value);
    for (auto& [name, value] : request.headers) map(value);
    if (request.body) {
        map(request.body->content);
        for (schema::BodyPart& part : request.body->parts)
            if (part.value) map(*part.value);
    }
    if (request.graphql) {
        map(request.graphql->query);
        if (request.graphql->variables) map(*request.graphql->variables);
    }
    // An inject template is the one place where auth still holds a variable, such as "Bearer
    // {{$guid}}"; a credential kept as a secret has left the request by now.
    if (request.auth && request.auth->inject) map(request.auth->inject->templateText);
    if (unknown.empty()) return;
    std::string names;
    for (const auto& name : unknown) names += (names.empty() ? "{{" : ", {{") + name + "}}";
    result.skipped.push_back(request.name + ": " + names +
                             (unknown.size() == 1 ? " is a Postman dynamic variable with no counterpart here, so it is"
                                                  : " are Postman dynamic variables with no counterpart here, so they are") +
                             " sent as written.");
}

// Visits the items in document order and calls itself for folders. `folders` is the path of names
// down to the current level, shared by the whole walk and restored after each folder. `inherited`
// is the nearest enclosing auth, null when there is none, and `keep_get_bodies` the nearest
// setting for GET bodies.
void walk_items(const Json& items, std::vector<std::string>& folders, const Json* inherited, bool keep_get_bodies,
                PostmanImport& result, const engine::import::ProjectFiles& files) {
    for (const Json& item : items) {
        const std::string* name_text = text_at(item, "name");
        const std::string name(trim_unicode(name_text ? std::string_view(*name_text) : std::string_view()));
        // An "item" list makes the entry a folder, even if it has a "request" as well.
        if (const Json* children = member(item, "item"); children && children->is_array()) {
            // The size is the number of folders already open, so 256 nested ones are read and the
            // next is left out with everything in it. The walk goes on with its siblings.
            if (folders.size() >= max_folder_depth) {
                std::string path;
                for (const auto& folder : folders) path += folder + " / ";
                result.skipped.push_back(fmt::format("{}{}: folders nested deeper than {} were not imported.", path,
                                                     name.empty() ? "Folder" : name, max_folder_depth));
                continue;
            }
            const Json* auth = member(item, "auth");
            folders.push_back(name.empty() ? "Folder" : name);
            if (has_scripts(item)) {
                std::string path;
                for (const auto& folder : folders) path += (path.empty() ? "" : " / ") + folder;
                result.skipped.push_back(path +
                                         ": the folder's pre-request/test scripts were not imported — re-create them in "
                                         "the requests' scripts or the collection's Scripts defaults.");
            }
            // A folder's own auth and body setting apply to what is below it alone: they are
            // passed as arguments, so its siblings still see the outer ones.
            walk_items(*children, folders, own_auth(auth) ? auth : inherited, keeps_body_of_get(item, keep_get_bodies), result,
                       files);
            // Pairs with the push_back above; without it the next sibling would carry this
            // folder's name in its path.
            folders.pop_back();
            continue;
        }
        const Json* request_value = member(item, "request");
        // An entry that is neither folder nor request is passed over without a note.
        if (!request_value) continue;
        std::string full_name;
        for (const auto& folder : folders) full_name += folder + " / ";
        full_name += name;
        auto outcome = convert_request(*request_value, full_name, inherited, result, files);
        // A missing URL is noted here, while a rejected request has had its note from
        // convert_request, so that outcome needs no branch.
        if (std::holds_alternative<NoUrl>(outcome)) {
            result.skipped.push_back(full_name + ": could not be converted (no URL).");
        } else if (auto* converted = std::get_if<Converted>(&outcome)) {
            schema::Request& request = converted->request;
            const bool without_body = request.method == schema::HttpMethod::Get || request.method == schema::HttpMethod::Head;
            // This needs both the converted method and the item, which convert_request does not
            // see. Dropping the body before the variables are mapped also keeps the notes free of
            // variables from a body that is not sent.
            if (without_body && request.body && !keeps_body_of_get(item, keep_get_bodies)) {
                request.body.reset();
                result.skipped.push_back(fmt::format(
                    "{}: newman sends no body with a {} unless protocolProfileBehavior.disableBodyPruning is set, so the "
                    "body was left out.",
                    request.name, schema::to_text(request.method)));
            }
            map_dynamic_variables(request, result);
            std::vector<std::string> moved;
            // Catches credentials written straight into the request, which apply_auth did not
            // handle because they were not in an auth object.
            engine::import::move_credentials(converted->request, "postman", result.secrets, moved);
            for (const auto& note : moved) result.skipped.push_back(converted->request.name + ": " + note + ".");
            // Runs last on the request and is given the item, because the events stand beside the
            // "request" object and not in it.
            apply_scripts(item, converted->request, result);
            result.requests.push_back(std::move(converted->request));
        }
    }
}

}  // namespace

std::pair<std::string, schema::TextMap> split_query(std::string_view url) {
    url = trim_unicode(url);
    schema::TextMap query;
    const auto mark = url.find('?');
    // With no '?' the text is returned trimmed but otherwise whole, a fragment included.
    if (mark == std::string_view::npos) return {std::string(url), std::move(query)};
    std::string_view text = url.substr(mark + 1);
    text = text.substr(0, text.find('#'));
    engine::import::for_each_query_pair(text, [&](std::string_view key, std::string_view value) {
        if (!key.empty()) query.try_emplace(std::string(key), std::string(value));
    });
    return {std::string(url.substr(0, mark)), std::move(query)};
}

std::string templatize_path_vars(std::string_view url) {
    const auto scheme = url.find("://");
    // The path starts at the first slash after "://", or at the first slash of all when there is
    // no scheme. What comes before is copied untouched, so the colon of a port such as "h:8080" is
    // never taken for a variable.
    const auto start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (start == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start));
    std::string_view rest = url.substr(start);
    // `rest` begins with the slash itself, so the first segment is empty and gets no separator;
    // each later one is written with the slash that the split removed.
    bool first = true;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (!first) out += '/';
        first = false;
        bool variable = segment.size() > 1 && segment.front() == ':';
        // A segment is a variable only if every character after the colon fits a name.
        // is_name_char reports the width of the character, so the index moves by whole characters.
        // One misfit such as '$' leaves the segment as written, and so does a lone ":".
        for (std::size_t i = 1, length = 0; variable && i < segment.size(); i += length) {
            const char c = segment[i];
            length = 1;
            variable = c == '-' || c == '_' || (c != '$' && pm::is_name_char(segment, i, &length));
        }
        if (variable) out += "{{" + std::string(segment.substr(1)) + "}}";
        else out += segment;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

// newman's encoding of a form: a space is %20, never "+". Variable braces stay as they are, to
// be filled in at the send.
std::string form_encode(std::string_view text) {
    std::string out = engine::form_escape(text, "-._~{}");
    // Relies on form_escape having written a plus sign of the text as %2B, so that each + still
    // there stands for a space.
    engine::replace_all(out, "+", "%20");
    return out;
}

// Settings come in two shapes, a list of key and value entries (collection format v2.1) or a plain
// object (v2.0), and both are read here. In a list the first entry with the key decides, even if
// it has no value.
std::optional<std::string> auth_param(const Json& auth, const char* type, const char* setting) {
    const Json* settings = member(auth, type);
    if (!settings) return std::nullopt;
    const Json* candidate = nullptr;
    if (settings->is_array()) {
        for (const Json& entry : *settings) {
            const std::string* key = text_at(entry, "key");
            if (key && *key == setting) {
                candidate = member(entry, "value");
                break;
            }
        }
    } else if (settings->is_object()) {
        candidate = member(*settings, setting);
    }
    if (!candidate || candidate->is_null()) return std::nullopt;
    if (candidate->is_string()) return candidate->get<std::string>();
    // A number or boolean is given as its JSON text, so a token written as 42 becomes "42". The
    // error handler replaces invalid UTF-8, where the default would throw.
    return candidate->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Gives NoUrl when there is nothing to send to, Rejected when it has already noted why, and
// Converted with the finished request otherwise. `name` is the full folder path, used in notes and
// as the request's name.
ConversionOutcome convert_request(const Json& value, const std::string& name, const Json* inherited,
                                  PostmanImport& result, const engine::import::ProjectFiles& files) {
    std::string url_text;
    const Json* url_object = nullptr;
    // A request may be just its URL as a string. The lookups of method, headers, body and auth
    // below then find nothing, which makes it a plain GET under the inherited auth.
    if (value.is_string()) {
        url_text = value.get<std::string>();
    } else if (value.is_object()) {
        const Json* url = member(value, "url");
        if (!url) return NoUrl{};
        if (url->is_string()) {
            url_text = url->get<std::string>();
        } else if (url->is_object()) {
            url_object = url;
            if (const std::string* raw = text_at(*url, "raw")) {
                url_text = *raw;
            } else {
                if (const std::string* protocol = text_at(*url, "protocol"); protocol && !protocol->empty())
                    url_text += *protocol + "://";
                url_text += assemble_url(*url, "host", '.');
                if (const std::string* port = text_at(*url, "port"); port && !port->empty()) url_text += ":" + *port;
                if (const std::string path = assemble_url(*url, "path", '/'); !path.empty()) url_text += "/" + path;
            }
        } else {
            return NoUrl{};
        }
    } else {
        return NoUrl{};
    }
    auto [base, parsed] = split_query(url_text);
    // The query as newman sends it, pairs in order and escapes as written: from the "query" array
    // when there is one, else from the URL text.
    std::optional<std::string> written;
    // A "query" list replaces what the raw URL says, even when all its entries are disabled:
    // `base` has lost its query by now, so a pair switched off in the list does not come back from
    // the text.
    if (const Json* entries = url_object ? member(*url_object, "query") : nullptr; entries && entries->is_array()) {
        for (const Json& entry : *entries) {
            const std::string* key = text_at(entry, "key");
            if (disabled(entry) || !key || key->empty()) continue;
            const std::string* entry_value = text_at(entry, "value");
            // A pair without a value keeps that form: a with value 1 and b with none give "a=1&b",
            // not "a=1&b=".
            written = (written ? *written + "&" : "") + *key + (entry_value ? "=" + *entry_value : "");
        }
    } else if (!parsed.empty()) {
        // Reads the URL text again instead of using `parsed`, because that map has lost repeated
        // names and the original order. Its only use here is to tell whether there is a query.
        const std::string_view text = trim_unicode(url_text).substr(trim_unicode(url_text).find('?') + 1);
        written = std::string(text.substr(0, text.find('#')));
    }
    std::string url = templatize_path_vars(base);
    // A text that is nothing but a query, such as "?a=1", has no address left either.
    if (url.empty()) return NoUrl{};
    // The map holds a query only where the send encodes it back to the same bytes; any other
    // stays in the URL as written, as newman sends it.
    schema::TextMap query;
    if (written) std::tie(url, query) = engine::import::placed_query(url + "?" + *written);

    const std::string* method_text = value.is_object() ? text_at(value, "method") : nullptr;
    const std::string method_raw = method_text ? *method_text : "GET";
    // " post " is read as POST; the note for an unknown method still quotes it as the collection
    // wrote it.
    const std::string method_name = ascii_upper(trim_unicode(method_raw));
    std::optional<schema::HttpMethod> method;
    for (auto candidate : {schema::HttpMethod::Get, schema::HttpMethod::Head, schema::HttpMethod::Post,
                           schema::HttpMethod::Put, schema::HttpMethod::Patch, schema::HttpMethod::Delete,
                           schema::HttpMethod::Options})
        if (schema::to_text(candidate) == method_name) method = candidate;
    if (!method) {
        result.skipped.push_back(name + ": unsupported HTTP method `" + method_raw + "`, request skipped.");
        // Leaves before the body and auth are read, so a skipped request adds no file notes and
        // stores no secret.
        return Rejected{};
    }

    schema::Request request;
    if (const Json* headers = member(value, "header"); headers && headers->is_array()) {
        for (const Json& entry : *headers) {
            const std::string* key = text_at(entry, "key");
            const std::string* header_value = text_at(entry, "value");
            // An entry without a text value is left out, unlike a form pair, which is sent empty.
            if (disabled(entry) || !key || !header_value) continue;
            const std::string_view trimmed = trim_unicode(*key);
            if (trimmed.empty()) continue;
            if (auto problem = engine::written_header_problem(trimmed, *header_value)) {
                result.skipped.push_back(name + ": " + engine::left_out_header_note(*problem));
                continue;
            }
            // A name repeated in the same spelling keeps its last value.
            request.headers[std::string(trimmed)] = *header_value;
        }
    }
    if (!trim_unicode(name).empty()) {
        request.name = name;
    } else {
        std::string_view path = url;
        if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
            if (const auto slash = path.find('/', scheme + 3); slash != std::string_view::npos) path = path.substr(slash);
        }
        // A name is written into the project and the notes: a key in the path is not.
        request.name = std::string(schema::to_text(*method)) + " " + engine::import::credentials_masked(path);
    }
    // Set before the body is read, because a graphql body changes it.
    request.protocol = schema::Protocol::Http;
    request.method = *method;
    request.url = std::move(url);
    if (const Json* body = member(value, "body"); body && !body->is_null()) apply_body(*body, request, result, files);
    const Json* own = member(value, "auth");
    // The request's own auth comes first; "inherit", null or no auth at all falls back to what
    // walk_items passed down.
    const Json* auth = own_auth(own) ? own : inherited;
    if (auth) apply_auth(*auth, request, query, result);
    // Moved in only now, because apply_auth may have added an API key to it.
    request.query = std::move(query);
    return Converted{std::move(request)};
}

// Translates an item's scripts into assertions and extractions, and puts what cannot be
// translated, commented out, into the request's pre or post hook. The results of all events are
// gathered first and written to the request at the end, so two scripts of the same kind end in one
// hook.
void apply_scripts(const Json& item, schema::Request& request, PostmanImport& result) {
    const Json* events = member(item, "event");
    if (!events || !events->is_array() || events->empty()) return;
    // Counts every request that has events, even if all its scripts turn out blank.
    ++result.translated.scriptedRequests;
    std::vector<schema::Assertion> assertions;
    std::vector<schema::Extraction> extractions;
    std::string pre;
    std::string post;
    for (const Json& event : *events) {
        const std::string* listen_text = text_at(event, "listen");
        // An event that does not say what it listens to is taken as a test, and so goes to the
        // post hook.
        const std::string listen = listen_text ? *listen_text : "test";
        const Json* script = member(event, "script");
        const Json* exec = script ? member(*script, "exec") : nullptr;
        if (!exec) continue;
        std::string text;
        // The script text is one string or a list of lines, which are joined with line feeds;
        // entries of the list that are not text are left out.
        if (exec->is_string()) {
            text = exec->get<std::string>();
        } else if (exec->is_array()) {
            bool first = true;
            for (const Json& line : *exec) {
                if (!line.is_string()) continue;
                if (!first) text += '\n';
                text += line.get_ref<const std::string&>();
                first = false;
            }
        } else {
            continue;
        }
        if (trim_unicode(text).empty()) continue;
        const bool is_pre = listen == "prerequest";
        // Before it is translated, so that no test, hook or note of it holds a credential.
        std::vector<std::string> moved;
        const std::vector<std::string> kept = engine::import::move_script_credentials(
            text, "postman", is_pre ? "the pre-request script" : "the test script", result.secrets, moved);
        for (const auto& note : moved) result.skipped.push_back(request.name + ": " + note + ".");
        pm::Translation translation = pm::translate(text, listen);
        // The moved credentials are known by their names in `kept`; the statements are rewritten
        // with these after the translation, which had to see the text before that change.
        for (std::string& statement : translation.untranslated) statement = engine::import::script_reads_secrets(statement, kept);
        // Decides between "part" and "all" in the note below: one assertion or extraction is
        // enough for "part".
        const bool yielded = !translation.assertions.empty() || !translation.extractions.empty();
        assertions.insert(assertions.end(), translation.assertions.begin(), translation.assertions.end());
        extractions.insert(extractions.end(), translation.extractions.begin(), translation.extractions.end());
        for (const auto& note : translation.notes) result.skipped.push_back(request.name + ": " + note);
        // A fully translated script leaves no hook, so it is not counted as one either.
        if (translation.untranslated.empty()) continue;
        ++result.translated.hooks;
        result.skipped.push_back(request.name + ": " + (yielded ? "part" : "all") + " of the " + listen +
                                 " script was not translatable and is commented out in the request's " +
                                 (is_pre ? "pre" : "post") + " hook.");
        // What a later request reads of them is set by code only, which waits in the hook.
        if (const auto set = pm::variables_set(translation.untranslated); is_pre && !set.empty()) {
            std::string names;
            // Three names read "{{a}}, {{b}} and {{c}}", two read "{{a}} and {{b}}".
            for (std::size_t i = 0; i < set.size(); ++i)
                names += (i == 0 ? "" : i + 1 == set.size() ? " and " : ", ") + ("{{" + set[i] + "}}");
            result.skipped.push_back(fmt::format("{}: the pre-request script sets {} in code that is not translated, so "
                                                 "nothing sets {} until its pre hook is ported.",
                                                 request.name, names, set.size() == 1 ? "it" : "them"));
        }
        // Several scripts for the same side are appended to one hook, with an empty line between
        // them.
        std::string& side = is_pre ? pre : post;
        if (!side.empty()) side += '\n';
        side += hook_text(listen, translation.untranslated);
    }
    // Counted before the lists are moved away below, which would leave their sizes at zero.
    result.translated.assertions += assertions.size();
    result.translated.extractions += extractions.size();
    if (!assertions.empty()) request.tests = std::move(assertions);
    // Extractions alone are reason enough for a scripts object, even with both hooks empty.
    if (!pre.empty() || !post.empty() || !extractions.empty()) {
        schema::RequestScripts scripts;
        if (!pre.empty()) scripts.pre = std::move(pre);
        if (!post.empty()) scripts.post = std::move(post);
        // So a send of the request alone stores the values as its script did.
        scripts.extract = extractions;
        request.scripts = std::move(scripts);
    }
    // Takes over the list last, once the request has its own copy.
    if (!extractions.empty()) result.outputs.push_back(RequestOutputs{request.name, std::move(extractions)});
}

// Parses, checks and converts a whole collection. `held` and `keep` go into the ImportSecrets of
// the result and are called during the walk, so what they refer to must still exist. It succeeds
// only if at least one request came through.
schema::Result<PostmanImport> import_postman_text(std::string_view text, const engine::import::ProjectFiles& files,
                                                  const engine::import::ImportSecrets::Held& held,
                                                  const engine::import::ImportSecrets::Keep& keep) {
    auto parsed = schema::parse_json_text(text, "", max_collection_nesting);
    // Recognised by the parser's own message, which has to stay in step with this text. The
    // nesting limit is 2 * 256 + 16 = 528 levels, so folders far too deep fail here, while those
    // slightly too deep get a note from walk_items.
    if (!parsed && parsed.error().message == "recursion limit exceeded")
        return schema::Error(fmt::format("the collection's folders nest too deeply: an import reads folders at most {} deep",
                                         max_folder_depth));
    if (!parsed) return schema::Error("invalid Postman JSON: " + parsed.error().message);
    const Json& document = *parsed;
    const Json* items = member(document, "item");
    if (!items || !items->is_array()) {
        if (is_version_1(document)) return schema::Error("Postman v1 collections are not supported; export the collection as v2.1");
        return schema::Error("Postman collection has no item array");
    }
    PostmanImport result;
    // Has to be in place before the walk, since every credential taken from a request goes through
    // it.
    result.secrets = engine::import::ImportSecrets(held, keep);
    if (auto note = variables_note(document)) result.skipped.push_back(std::move(*note));
    if (const Json* events = member(document, "event"); events && events->is_array() && !events->empty())
        result.skipped.push_back(
            "Collection-level pre-request/test scripts were not imported — re-create them once in the collection's "
            "Scripts defaults.");
    const Json* auth = member(document, "auth");
    std::vector<std::string> folders;
    // The collection's auth and body setting are the outermost ones, used where no folder or
    // request has its own. Without a setting, GET and HEAD bodies are dropped.
    walk_items(*items, folders, auth && !auth->is_null() ? auth : nullptr, keeps_body_of_get(document, false), result, files);
    // A separate pass after the walk, so that the expectations of an early request are also
    // checked against secrets that a later one brought in.
    for (schema::Request& request : result.requests) engine::import::expectations_read_secrets(request, result.secrets);
    if (result.requests.empty()) {
        // The notes say why each request was left out; without them the refusal names no reason.
        std::string reasons;
        for (const auto& note : result.skipped) reasons += (reasons.empty() ? ": " : " ") + note;
        return schema::Error("Postman collection contained no importable requests" + reasons);
    }
    return result;
}

// A failed read is returned as it is, because read_import_file has already put the path into the
// message.
schema::Result<PostmanImport> import_postman(const std::string& path, const engine::import::ProjectFiles& files,
                                             const engine::import::ImportSecrets::Held& held,
                                             const engine::import::ImportSecrets::Keep& keep) {
    auto text = read_import_file(path);
    if (!text) return std::move(text).error();
    return import_postman_text(*text, files, held, keep);
}

// The "skipped" list and the "secrets" object are the two members that Keeper::answer goes on to
// edit. "outputs" repeats each request's extractions under its name, for a reader that needs them
// without opening the requests.
Json to_json(const PostmanImport& result) {
    Json requests = Json::array();
    for (const auto& request : result.requests) requests.push_back(schema::write_json(request));
    Json outputs = Json::array();
    for (const auto& output : result.outputs) {
        Json extractions = Json::array();
        for (const auto& extraction : output.extractions) extractions.push_back(schema::write_json(extraction));
        outputs.push_back(Json{{"request", output.request}, {"extractions", std::move(extractions)}});
    }
    return Json{{"requests", std::move(requests)},
                {"skipped", result.skipped},
                {"outputs", std::move(outputs)},
                {"translated",
                 Json{{"scriptedRequests", result.translated.scriptedRequests},
                      {"assertions", result.translated.assertions},
                      {"extractions", result.translated.extractions},
                      {"hooks", result.translated.hooks}}},
                {"secrets", result.secrets.added()}};
}

}  // namespace morvane::desktop::commands::import
