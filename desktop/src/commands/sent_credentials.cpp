/*
 * Finds the credentials that an exchange sent or received and hides them in the JSON that is
 * passed on, and reports where credentials stand in given texts. credential_values collects
 * candidates by name from headers, query, URL and body, and by shape from any text. values_to_hide
 * adds secrets the caller knows, and without_values then applies the list to every string in the
 * value. Hiding goes by text and not by place, so a token found in a header is also hidden where a
 * body echoes it. Every collected value passes through `add`, which decides what is worth hiding.
 */
#include "commands/sent_credentials.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include <morvane/engine/engine.hpp>
#include <morvane/engine/import/secrets.hpp>
#include <morvane/engine/redactor.hpp>
#include <morvane/engine/run_on.hpp>
#include <morvane/engine/text.hpp>

#include <morvane/engine/credential.hpp>
#include <morvane/schema/json_text.hpp>

#include "commands/request/prepare.hpp"
#include "lib/command_table.hpp"
#include "lib/runtime.hpp"

namespace morvane::desktop::commands::sent_credentials {
namespace {

using schema::Json;

// Counted in bytes after trimming. A shorter value such as "abc" would otherwise be hidden inside
// every unrelated string that happens to contain it.
constexpr std::size_t shortest_value = 4;

// Keeps the list free of duplicates and in order of discovery, so callers may offer the same value
// from several sources. A value that begins with two opening braces, such as {{token}}, is skipped
// whole, whatever its length.
void add(std::vector<std::string>& values, std::string_view value) {
    value = engine::trim(value);
    if (value.size() < shortest_value || value.starts_with("{{")) return;
    if (std::find(values.begin(), values.end(), value) == values.end()) values.emplace_back(value);
}

// Each `name=value` of a Cookie header ("; " apart) or of Set-Cookie lines (", " apart, as the
// reply's header map joins them; a cookie's value holds neither).
void add_cookie_values(std::vector<std::string>& values, std::string_view text, char apart) {
    // When no separator is left, `end` is the text's size and `at` becomes size + 1, which ends
    // the loop. The `<=` allows one last empty piece after a trailing separator; it has no equals
    // sign and adds nothing.
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find(apart, at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view pair = engine::trim(text.substr(at, end - at));
        // Cuts the attributes off a Set-Cookie piece: "sid=abcd; Path=/" becomes "sid=abcd".
        if (apart == ',') pair = pair.substr(0, pair.find(';'));
        const std::size_t equals = pair.find('=');
        // A date attribute holds a comma and so is split in the middle; its rest, like other
        // pieces without an equals sign, is dropped here. So is a piece whose name contains a
        // space. Only the first equals sign divides name from value, so "sid=ab==" keeps "ab==".
        if (equals != std::string_view::npos && pair.substr(0, equals).find(' ') == std::string_view::npos)
            add(values, pair.substr(equals + 1));
        at = end + 1;
    }
}

// One header can yield several values, because its parts may turn up elsewhere on their own.
// "Bearer abcd1234" gives the whole text and also "abcd1234", so the bare token is found in a body
// as well.
void add_header(std::vector<std::string>& values, const std::string& name, const std::string& value) {
    const std::string lowered = engine::ascii_lowercase(name);
    // There is no return here, unlike for Set-Cookie: the whole Cookie header is added below in
    // addition to its single values.
    if (lowered == "cookie") add_cookie_values(values, value, ';');
    if (lowered == "set-cookie") {
        add_cookie_values(values, value, ',');
        return;
    }
    add(values, value);
    const std::string_view trimmed = engine::trim(value);
    const std::size_t space = trimmed.find(' ');
    if (space != std::string_view::npos) {
        const std::string scheme = engine::ascii_lowercase(trimmed.substr(0, space));
        // Only these schemes have their remainder added separately. For other text with a space in
        // it, the value counts as a whole.
        if (scheme == "bearer" || scheme == "basic" || scheme == "digest" || scheme == "token")
            add(values, trimmed.substr(space + 1));
    }
}

// Which names carry a credential: the one rule's, and those a request's auth puts its credential under.
struct CredentialNames {
    // Entries must be lower case already, since the lookup lowers only the name it is asked about.
    std::vector<std::string> own;
    bool operator()(std::string_view name) const {
        return engine::is_credential_name(name) ||
               std::find(own.begin(), own.end(), engine::ascii_lowercase(name)) != own.end();
    }
};

// Answers null for a missing member and also when `object` is no object, so lookups can be chained
// without a type check at each step. The pointer refers into `object` and is valid only while that
// is alive and unchanged.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Headers or query members as a map, `[name, value]` pairs or `{name|key, value}` entries.
void each_member(const Json& members, const std::function<void(const std::string&, const std::string&)>& visit) {
    if (members.is_object()) {
        for (const auto& [name, value] : members.items())
            if (value.is_string()) visit(name, value.get_ref<const std::string&>());
    } else if (members.is_array()) {
        for (const Json& entry : members) {
            // A pair handled here is not visited twice, because `member` answers null for an array
            // and the lookups below then find nothing.
            if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string())
                visit(entry[0].get_ref<const std::string&>(), entry[1].get_ref<const std::string&>());
            const Json* value = member(entry, "value");
            const Json* name = member(entry, "name");
            // `key` is consulted only when there is no `name` member at all.
            if (!name) name = member(entry, "key");
            if (name && value && name->is_string() && value->is_string())
                visit(name->get_ref<const std::string&>(), value->get_ref<const std::string&>());
        }
    }
}

// Takes the pointer straight from `member`, so an absent member needs no check by the caller.
// Values go through add_header, which also splits off schemes and cookies.
void add_members(std::vector<std::string>& values, const Json* members, const CredentialNames& credential) {
    if (!members) return;
    each_member(*members, [&](const std::string& name, const std::string& value) {
        if (credential(name)) add_header(values, name, value);
    });
}

void add_url(std::vector<std::string>& values, const Json* url, const CredentialNames& credential) {
    if (!url || !url->is_string()) return;
    // Text that is no valid URI reference, for example one with braces still in it, is passed over
    // without an error. The parameters come out percent-decoded, so "ab%2Fcd" is collected as
    // "ab/cd".
    if (auto parsed = boost::urls::parse_uri_reference(url->get_ref<const std::string&>())) {
        // A parameter without an equals sign, as in "?token", has no value and is skipped.
        for (const auto& param : parsed->params())
            if (param.has_value && credential(param.key)) add(values, param.value);
    }
}

// The credential members of a JSON value, at any depth (the reader bounds it).
void add_named(std::vector<std::string>& values, const Json& node, const CredentialNames& credential) {
    // A string under a credential name is taken, and everything else is searched further. Array
    // elements have no name of their own, so only objects within an array can contribute. Strings,
    // numbers and null match neither branch and end the recursion.
    if (node.is_object()) {
        for (const auto& [name, value] : node.items()) {
            if (value.is_string() && credential(name)) add_header(values, name, value.get_ref<const std::string&>());
            else add_named(values, value, credential);
        }
    } else if (node.is_array()) {
        for (const Json& child : node) add_named(values, child, credential);
    }
}

// A login's body sends its password as a header sends a token: the credential members of a JSON
// or form body count as sent.
void add_body(std::vector<std::string>& values, const Json* body, const CredentialNames& credential) {
    const Json* content = body ? member(*body, "content") : nullptr;
    if (!content || !content->is_string()) return;
    const std::string& text = content->get_ref<const std::string&>();
    // JSON is tried first, and text that parses is never read as a form. {"password":"hunter22"}
    // takes this path, while "user=ann&password=hunter22" is not JSON and goes on to the query
    // parser.
    if (const Json parsed = schema::parse_json_or_discarded(text); !parsed.is_discarded()) {
        add_named(values, parsed, credential);
        return;
    }
    if (auto params = boost::urls::parse_query(text)) {
        for (const auto& param : *params)
            if (param.has_value && credential(param.key)) add(values, param.value);
    }
}

// Credentials by their shape (a scheme and token, a JWT, a URL's password, a key), whatever names them.
void add_shapes(std::vector<std::string>& values, const Json& node) {
    // Span positions are byte offsets into this string, so they can be used directly for the
    // substring. Object names are not examined, only the values below them.
    if (node.is_string()) {
        const std::string& text = node.get_ref<const std::string&>();
        for (const engine::CredentialSpan& span : engine::credential_spans(text)) add(values, std::string_view{text}.substr(span.at, span.length));
    } else if (node.is_array() || node.is_object()) {
        for (const Json& child : node) add_shapes(values, child);
    }
}

// Rewrites the strings in place at every depth. Object names stay as they are, so the shape of the
// value does not change.
void hide_strings(Json& value, const std::vector<std::string>& values) {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        text = engine::without_sent_values(text, values);
    } else if (value.is_array() || value.is_object()) {
        for (Json& child : value) hide_strings(child, values);
    }
}

// Works in two passes: the first gathers the names from every request's auth, the second collects
// values. With a single pass, a name declared by a later request would be missed in an earlier
// one. A response that is no object yields an empty list, whatever the requests hold.
std::vector<std::string> credential_values(const Json& response, const std::vector<const Json*>& requests) {
    std::vector<std::string> values;
    if (!response.is_object()) return values;
    CredentialNames credential;
    // The names every request's auth fills count for all of them and for what went out.
    for (const Json* request : requests)
        if (const Json* auth = request ? member(*request, "auth") : nullptr)
            for (const char* part : {"inline", "inject"})
                if (const Json* found = member(*auth, part))
                    if (const Json* name = member(*found, "name"); name && name->is_string() && !name->get_ref<const std::string&>().empty())
                        credential.own.push_back(engine::ascii_lowercase(name->get_ref<const std::string&>()));
    for (const Json* request : requests) {
        // Callers may pass a null pointer for a response without a request, and the name pass
        // above allows for that too.
        if (!request || request->is_null()) continue;
        add_members(values, member(*request, "headers"), credential);
        add_members(values, member(*request, "query"), credential);
        add_url(values, member(*request, "url"), credential);
        add_body(values, member(*request, "body"), credential);
        // Scans the whole request again by shape, to catch credentials under names that say
        // nothing. Repeats of values found by name are dropped in `add`.
        add_shapes(values, *request);
    }
    if (const Json* error = member(response, "error")) add_shapes(values, *error);
    if (const Json* sent = member(response, "sentRequest")) {
        add_members(values, member(*sent, "headers"), credential);
        add_members(values, member(*sent, "query"), credential);
        add_url(values, member(*sent, "url"), credential);
        if (const Json* url = member(*sent, "url")) add_shapes(values, *url);
    }
    // Of the reply's own headers only Set-Cookie is read here, as it hands out a credential. Its
    // name is compared in lower case because header names are not case-sensitive.
    if (const Json* headers = member(response, "headers"); headers && headers->is_object())
        for (const auto& [name, value] : headers->items())
            if (value.is_string() && engine::ascii_lowercase(name) == "set-cookie")
                add_header(values, name, value.get_ref<const std::string&>());
    return values;
}

}  // namespace

std::vector<std::string> sent_credential_values(const Json& response) {
    return credential_values(response, {member(response, "request")});
}

std::vector<std::string> values_to_hide(const Json& response, const std::vector<std::string>& secrets,
                                        const std::vector<const Json*>& requests) {
    // The response's own request is used only when no requests are given; a caller that passes
    // some must include that one if it should count.
    std::vector<std::string> values =
        credential_values(response, requests.empty() ? std::vector{member(response, "request")} : requests);
    // Known secrets obey the same rules as found ones: trimmed, at least four bytes long and
    // listed once.
    for (const std::string& secret : secrets) add(values, secret);
    return values;
}

Json without_values(Json value, const std::vector<std::string>& values) {
    // Base64 text does not show the values in readable form, so a text search could not find them
    // in it. The member is removed even when there is nothing to hide.
    if (value.is_object()) value.erase("bodyBase64");
    if (!values.empty()) hide_strings(value, values);
    return value;
}

Json without_sent_credentials(Json response, const std::vector<std::string>& secrets) {
    // The list is built in its own statement, before `response` is moved. Inside one call the
    // order of evaluating the arguments would not be fixed, and the list could be read from an
    // emptied value.
    const std::vector<std::string> values = values_to_hide(response, secrets);
    return without_values(std::move(response), values);
}

// Names come back exactly as spelled, in order of first appearance. Only identical spellings count
// as duplicates, so "Token" and "token" are both kept if both qualify.
std::vector<std::string> credential_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names)
        if (engine::is_credential_name(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    return out;
}

namespace {

// UTF-16 code units of the UTF-8 text before `at`: a four-byte sequence is a surrogate pair.
std::size_t utf16_units(std::string_view text, std::size_t at) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Continuation bytes add nothing, so each character is counted at its first byte. For
        // "a😀b" with `at` 5, the letter gives 1, the lead byte 0xF0 gives 2 and the three bytes
        // after it give 0, so the result is 3.
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace

// "spans" and "random" hold one entry per text, in the order of `texts`, so a caller can match
// them by index. "names" is independent of both.
Json credential_spans(const std::vector<std::string>& texts, const std::vector<std::string>& names) {
    Json spans = Json::array();
    Json random = Json::array();
    for (const std::string& text : texts) {
        // Only this judgement uses the trimmed text. The spans are taken from the text as given,
        // so that their positions fit what the caller holds.
        random.push_back(engine::looks_random(engine::trim(text)));
        std::vector<engine::CredentialSpan> found = engine::credential_spans(text);
        // Personal data inside a credential is the credential's.
        for (const engine::CredentialSpan& personal : engine::personal_spans(text)) {
            // Two half-open ranges overlap when each starts before the other ends. Against a
            // credential at 4 to 10, personal data at 8 to 12 is dropped, while data starting at
            // 10 is kept. `found` grows in this loop, so personal spans are also checked against
            // those already added.
            const bool inside = std::any_of(found.begin(), found.end(), [&](const engine::CredentialSpan& span) {
                return personal.at < span.at + span.length && span.at < personal.at + personal.length;
            });
            if (!inside) found.push_back(personal);
        }
        // Personal spans were appended after the credentials, so the list has to be put back into
        // text order.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
        Json out = Json::array();
        for (const engine::CredentialSpan& span : found) {
            // The length is the difference of two converted positions, because a byte length would
            // be wrong for text outside ASCII. In "é abcd" the span of "abcd" starts at byte 3 and
            // ends at 7, which become units 2 and 6, so the length is 4.
            const std::size_t at = utf16_units(text, span.at);
            out.push_back({{"at", at}, {"length", utf16_units(text, span.at + span.length) - at}, {"kind", span.kind}});
        }
        spans.push_back(std::move(out));
    }
    return {{"spans", std::move(spans)}, {"random", std::move(random)}, {"names", credential_names(names)}};
}

namespace {

// The jar's cookies count as sent: the engine adds them to a send past what its reply records.
// A large reply takes longer than a frame to read through, so the work leaves the main thread.
boost::asio::awaitable<Json> hide_sent_credentials(const engine::Engine& engine, Json response,
                                                   std::optional<std::string> workspace_dir,
                                                   std::optional<std::string> project_id,
                                                   std::optional<std::string> provider, Runtime& runtime) {
    std::vector<std::string> secrets;
    for (engine::protocol::CookieInfo& cookie : engine.cookies()) secrets.push_back(std::move(cookie.value));
    // The lambda captures by reference. This holds because the coroutine's frame keeps the
    // parameters and `secrets` alive while it waits for the result.
    co_return co_await engine::run_on(runtime.blocking(), [&] {
        // Without a provider, only the cookies and what the response itself shows are hidden.
        if (provider) {
            // The provider's secrets as a send through it reads them, by the one rule every send asks.
            schema::Request through;
            // Only the provider's name is filled in, and the rest of the request stays at its
            // defaults.
            through.auth = schema::AuthRef{*provider, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
            const auto providers = request::load_auth_and_routes(workspace_dir).providers;
            for (auto& [name, value] : request::request_secrets(engine, through, {}, providers, workspace_dir, project_id))
                secrets.push_back(std::move(value));
        }
        return without_sent_credentials(std::move(response), secrets);
    });
}

}  // namespace

void register_commands(CommandTable& table) {
    // The descriptors follow the order of the coroutine's parameters, with the runtime last. The
    // JSON key for `provider` is "providerName".
    table.async("hide_sent_credentials", hide_sent_credentials, state<engine::Engine>, key<Json>("response"),
                key<std::optional<std::string>>("workspaceDir"), key<std::optional<std::string>>("projectId"),
                key<std::optional<std::string>>("providerName"), runtime_handle);
    table.sync("credential_names", credential_names, key<std::vector<std::string>>("names"));
    table.sync(
        "credential_spans",
        [](const std::vector<std::string>& texts, const std::optional<std::vector<std::string>>& names) {
            // Leaving out `names` has the same effect as passing an empty list: the answer's
            // "names" is then empty.
            return credential_spans(texts, names.value_or(std::vector<std::string>{}));
        },
        key<std::vector<std::string>>("texts"), key<std::optional<std::vector<std::string>>>("names"));
}

}  // namespace morvane::desktop::commands::sent_credentials
