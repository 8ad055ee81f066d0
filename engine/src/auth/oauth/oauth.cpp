/*
 * Turns an OAuth provider's configuration into a token. resolve first builds a Resolved from
 * discovery, substituted settings and secrets, then goes by grant: client credentials run through
 * exchange, the other grants need a refresh token and run through refresh. Both post a form to the
 * token endpoint, read the outcome from the reply and remember its refresh token and scope under a
 * key of provider and sender. The endpoint cache and the refresh store live in the shared Impl,
 * each under its own mutex, released before the coroutine suspends. Reply bodies quoted in errors
 * pass through the redaction helpers first.
 */
#include <morvane/engine/auth/oauth.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <strings.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/rand.h>

#include <morvane/engine/base64.hpp>
#include <morvane/engine/redactor.hpp>
#include <morvane/schema/json_text.hpp>
#include <morvane/engine/substitute.hpp>

#include "auth/auth_error.hpp"
#include "auth/oauth/state.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::oauth {

namespace asio = boost::asio;
using schema::Json;

// A value that is no object, a missing key and a member of another type all give nothing, so
// callers treat a wrongly typed member just like an absent one.
std::optional<std::string> json_string(const Json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::uint64_t> json_count(const Json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(key);
    if (found == value.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    // Signed integers count when they are not negative. A negative number, a fraction or a number
    // written as a string, such as "3600", gives nothing.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return std::nullopt;
}

namespace {

// Counted in bytes, not characters; see the cut in quote_reply.
constexpr std::size_t quote_limit = 500;

// Not "code": a service's error code says what went wrong, and an authorization code a call
// sent is hidden as one of the values it was handed.
bool sensitive_key(std::string_view key) {
    // Lower-cased and searched for the words anywhere inside, so "accessToken", "client_secret"
    // and "id_token" all match, and so does "token_type".
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::string_view word : {"token", "secret", "password", "assertion"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

bool key_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }

bool base64url_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }

// Credentials recognised by their shape wherever they stand: the credential after "Bearer " (in
// any letter case) and every JWT ("eyJ…" in three base64url parts).
std::string without_credentials(std::string text) {
    static constexpr std::string_view hidden = "•••";
    auto token68 = [](unsigned char c) {
        return base64url_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        // A credential has to begin where a word begins; the "eyJ" in "keyJar" is left alone.
        if (at > 0 && key_char(static_cast<unsigned char>(text[at - 1]))) continue;
        std::size_t from = at;
        if (text.size() - at > 7 && strncasecmp(text.c_str() + at, "bearer ", 7) == 0) {
            // Moves past the word and its spaces, so only what follows is hidden: "Bearer abc"
            // becomes "Bearer •••". For a JWT from stays equal to at, which is how the test below
            // tells the two apart.
            from = at + 7;
            while (from < text.size() && text[from] == ' ') ++from;
        } else if (text.compare(at, 3, "eyJ") != 0) {
            continue;
        }
        std::size_t to = from;
        std::size_t dots = 0;
        while (to < text.size() && token68(static_cast<unsigned char>(text[to]))) dots += text[to++] == '.';
        // A JWT needs exactly two dots: "eyJa.b.c" is hidden, "eyJa.b" stays. A credential after
        // "Bearer " may have any number of dots but not be empty.
        if (to == from || (from == at && dots != 2)) continue;
        text.replace(from, to - from, hidden);
        // The text has changed length, so the scan resumes from the end of the marker, not of the
        // old credential; the loop's own increment supplies the last step.
        at = from + hidden.size() - 1;
    }
    return text;
}

// Replaces the values after sensitive keys, as a JSON member ("key": "value") or a form pair
// (key=value), wherever they appear in the text.
std::string redact(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // Copies whatever is not the first character of a key. Keys are then read whole, so the
        // sensitive words are looked for in the full name and not in a tail of it.
        if (!key_char(static_cast<unsigned char>(text[i])) ||
            (i > 0 && key_char(static_cast<unsigned char>(text[i - 1])))) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && key_char(static_cast<unsigned char>(text[end]))) ++end;
        const std::string_view key = text.substr(i, end - i);
        out.append(key);
        i = end;
        if (!sensitive_key(key)) continue;
        // Looks ahead with j while i stays put, so a key that turns out to have no separator loses
        // nothing: in "token expired" the scan finds "e" after the space and the text is copied as
        // it was.
        std::size_t j = i;
        if (j < text.size() && text[j] == '"') ++j;
        while (j < text.size() && text[j] == ' ') ++j;
        if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
        const bool form = text[j] == '=';
        ++j;
        while (j < text.size() && text[j] == ' ') ++j;
        out.append(text.substr(i, j - i));
        if (!form && j < text.size() && text[j] == '"') {
            // A backslash skips the character after it, so an escaped quote does not end the
            // value. That step can run past the end, hence the clamp below; a string that is cut
            // short is hidden up to the end of the text.
            std::size_t close = j + 1;
            while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
            out += "\"•••\"";
            i = std::min(close + 1, text.size());
        } else if (!form && j < text.size() && (text[j] == '{' || text[j] == '[')) {
            i = j;  // a nested value: its own keys are looked at
        } else if (!form && j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '-' ||
                                                text.compare(j, 4, "true") == 0 || text.compare(j, 5, "false") == 0 ||
                                                text.compare(j, 4, "null") == 0)) {
            i = j;  // a JSON number, boolean or null, as a status code is: no credential is one
        } else {
            // Bare words and form values end at the next delimiter. A form value lands here
            // whatever it begins with, digits included: "token=123&x=1" becomes "token=•••&x=1".
            std::size_t stop = j;
            while (stop < text.size() && std::string_view("&,}] \r\n\"").find(text[stop]) == std::string_view::npos) {
                ++stop;
            }
            out += "•••";
            i = stop;
        }
    }
    return out;
}

// Lists names without their values, so an error can show the shape of a token reply; a reply that
// is no object gives an empty list.
std::string key_names(const Json& reply) {
    std::string names;
    if (!reply.is_object()) return names;
    for (const auto& [key, value] : reply.items()) names += (names.empty() ? "" : ", ") + key;
    return names;
}

// The mask keeps the low four bits, so callers pass the shifted byte for the first digit and the
// byte itself for the second: 0xE9 gives "E" and "9".
char hex_digit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

// Stricter than form_component: everything but letters and digits is escaped, and a space becomes
// "%20" rather than "+".
std::string percent_all(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex_digit(c >> 4);
            out += hex_digit(c);
        }
    }
    return out;
}

// With the default set "a b&c*" becomes "a+b%26c*". Bytes are escaped one at a time, so a
// multi-byte character turns into several escapes.
std::string form_component(std::string_view text, std::string_view kept = "*-._") {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex_digit(c >> 4);
            out += hex_digit(c);
        }
    }
    return out;
}

// A client id or secret inside a Basic credential: form-urlencoded, with "~" kept as well, so a
// value of unreserved characters goes out exactly as written.
std::string client_component(std::string_view text) { return form_component(text, "*-._~"); }

}  // namespace

std::string quote_reply(std::string_view body) {
    // Redaction comes before the cut. The other way round, a JWT cut in the middle could lose a
    // dot and no longer be recognised.
    std::string text = without_credentials(redact(body));
    if (text.size() <= quote_limit) return text;
    // text[cut] is the first byte to go. If it continues a character, the cut moves back to where
    // that character starts: with a three-byte character at 499 to 501 it becomes 499. The
    // ellipsis is added on top of the limit.
    std::size_t cut = quote_limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
    text.resize(cut);
    return text + "…";
}

std::string quote_reply(std::string_view body, const std::vector<std::string>& secrets) {
    // Known values are taken out first, while they still stand whole; the rules by key and by
    // shape and the cut come after.
    return quote_reply(without_sent_values(body, secrets));
}

std::string without_secrets(std::string_view text, const std::vector<std::string>& values) {
    // For short texts such as an error code: there is no length limit, and values are not hidden
    // by the key in front of them.
    return without_credentials(without_sent_values(text, values));
}

EngineResult<schema::OAuthConfig> oauth_config(const schema::AuthProvider& provider) {
    if (!provider.oauth) {
        return auth_error(fmt::format(
            "OAuth provider '{}' has no `oauth` configuration (grant, clientId, issuer/tokenUrl)", provider.name));
    }
    return *provider.oauth;
}

EngineResult<std::string> token_endpoint(const Resolved& resolved, const schema::AuthProvider& provider) {
    if (resolved.endpoints.token_url) return *resolved.endpoints.token_url;
    return auth_error(fmt::format(
        "OAuth provider '{}' has no token endpoint — set config.oauth.issuer for discovery, or config.oauth.tokenUrl "
        "explicitly",
        provider.name));
}

void push_common(Form& form, const Resolved& resolved) {
    // The client id goes into the form for every kind of client authentication, so under Basic it
    // is sent both here and in the header. Scope and audience are left out when unset, not sent
    // empty.
    form.emplace_back("client_id", resolved.client_id);
    if (resolved.scope) form.emplace_back("scope", *resolved.scope);
    if (resolved.audience) form.emplace_back("audience", *resolved.audience);
    for (const auto& [name, value] : resolved.extra_params) form.emplace_back(name, value);
}

EngineResult<AuthOutcome> outcome_from_token_response(const Json& reply, std::string_view token_field,
                                                      std::string_view provider) {
    // A string_view need not end in a null character, which json_string's key must.
    const std::string field(token_field);
    const std::optional<std::string> token = json_string(reply, field.c_str());
    if (!token) {
        // Only the names of the reply's members are quoted, since their values may be tokens.
        return auth_error(fmt::format("OAuth provider '{}': no `{}` in the token response (fields: {})", provider,
                                      token_field, quote_reply(key_names(reply))));
    }
    AuthOutcome outcome;
    outcome.vars.insert_or_assign("token", *token);
    if (auto id = json_string(reply, "id_token")) outcome.vars.insert_or_assign("idToken", *id);
    if (auto type = json_string(reply, "token_type")) outcome.vars.insert_or_assign("tokenType", *type);
    outcome.expires_at = expiry_from_seconds(json_count(reply, "expires_in"));
    return outcome;
}

std::string refresh_key(std::string_view provider, const std::optional<std::string>& sender) {
    std::string key(provider);
    // The null character keeps the two parts apart: without it provider "ab" with sender "c" and
    // provider "a" with sender "bc" would share an entry. No sender and an empty sender give the
    // same key.
    key += '\0';
    if (sender) key += *sender;
    return key;
}

// Drops the padding and swaps the two characters that mean something else in a URL: the bytes FB
// FF are "+/8=" in base64 and "-_8" here.
std::string base64url(std::string_view bytes) {
    std::string text = base64(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

std::string random_token(std::size_t bytes) {
    // The argument counts random bytes, not characters of the result: 32 bytes come out as 43
    // characters. It must fit in an int for the call below.
    std::string raw(bytes, '\0');
    // A failing random source leaves no safe token to hand out.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) std::abort();
    return base64url(raw);
}

// "cb" becomes "/cb" and an empty path becomes "/".
std::string normalize_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    return "/" + std::string(path);
}

std::string form_encode(const Form& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Pairs keep their order and empty values keep their "=": ("a", "b c") and ("d", "") give
        // "a=b+c&d=".
        if (!out.empty()) out += '&';
        out += form_component(name);
        out += '=';
        out += form_component(value);
    }
    return out;
}

std::string with_query(std::string_view base, const Form& pairs) {
    auto parsed = boost::urls::parse_absolute_uri(base);
    if (!parsed) {
        parsed = boost::urls::parse_uri(base);  // an absolute URL with a fragment
    }
    if (!parsed) {
        // A base that does not parse as a URI is extended as plain text, with "&" if it already
        // holds a "?" and "?" otherwise. Pairs are escaped in full here, so a space goes out as
        // "%20", not "+".
        std::string out(base);
        out += base.find('?') != std::string_view::npos ? '&' : '?';
        bool first = true;
        for (const auto& [name, value] : pairs) {
            if (!first) out += '&';
            first = false;
            out += percent_all(name) + "=" + percent_all(value);
        }
        return out;
    }
    // An owning copy, as the parsed view only points into base. The new pairs go behind the
    // existing query and in front of a fragment: a base ending in "?x=1#f" with the pair y=2 ends
    // in "?x=1&y=2#f".
    boost::urls::url url(*parsed);
    std::string query = url.has_query() ? std::string(url.encoded_query()) : std::string();
    const std::string added = form_encode(pairs);
    if (!added.empty()) query += (query.empty() ? "" : "&") + added;
    url.set_encoded_query(query);
    const std::string scheme(url.scheme());
    // An http address with no path gets "/", so the query does not follow the host directly; other
    // schemes keep their empty path.
    if ((scheme == "http" || scheme == "https") && url.encoded_path().empty()) url.set_encoded_path("/");
    return std::string(url.buffer());
}

// Without its trailing slashes an issuer has one cache entry however it was written, and the
// discovery path appended to it does not start with a double slash.
std::string issuer_key(std::string_view issuer) {
    while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
    return std::string(issuer);
}

std::optional<OidcUser> user_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto first_of = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
        // The order of the keys is their priority, and an empty string counts as absent: an empty
        // "sub" with "id" set to "7" gives "7". A numeric id is passed over, as json_string
        // accepts strings alone.
        for (const char* key : keys) {
            if (auto text = json_string(value, key); text && !text->empty()) return text;
        }
        return std::nullopt;
    };
    const std::optional<std::string> id = first_of({"sub", "id", "user_id"});
    if (!id) return std::nullopt;
    OidcUser user;
    user.id = *id;
    // The label falls back to the id, so it is not empty; without an id there is no user at all.
    user.label = first_of({"email", "preferred_username", "username", "userName", "name"}).value_or(*id);
    user.tenant = first_of({"org_id", "organization", "tenant", "tid"});
    return user;
}

OAuthAuthResolver::OAuthAuthResolver(OAuthOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

OAuthAuthResolver::~OAuthAuthResolver() { clear(); }

asio::awaitable<EngineResult<Endpoints>> OAuthAuthResolver::endpoints_for(std::string issuer) {
    // Holds the state across the request, in case the resolver is destroyed while it is under way.
    const std::shared_ptr<Impl> impl = impl_;
    const std::string key = issuer_key(issuer);
    {
        // The lock covers the lookup and not the request. Two coroutines that both miss will both
        // fetch the document, and the later one overwrites the entry.
        std::lock_guard lock(impl->endpoints_mutex);
        if (auto hit = impl->endpoints.find(key); hit != impl->endpoints.end()) co_return hit->second;
    }
    const std::string url = fmt::format("{}/.well-known/openid-configuration", key);
    HttpRequest request;
    request.url = url;
    auto sent = co_await impl->http.send(std::move(request));
    if (auto* failed = std::get_if<std::string>(&sent)) {
        co_return auth_error(fmt::format("OIDC discovery failed for {}: {}", url, *failed));
    }
    const HttpReply& reply = std::get<HttpReply>(sent);
    if (reply.status < 200 || reply.status > 299) {
        co_return auth_error(fmt::format(
            "OIDC discovery at {} returned {} — check the issuer, or set the endpoints explicitly (authorizationUrl / "
            "tokenUrl)",
            url, status_text(reply.status)));
    }
    auto parsed = schema::parse_json_text(reply.body, "");
    if (!parsed) {
        co_return auth_error(fmt::format("OIDC discovery document at {} was not JSON: {}", url, parsed.error().message));
    }
    const Json document = std::move(*parsed);
    // Endpoints the document does not name stay unset, which is no error here; token_endpoint
    // complains when the one it needs is missing.
    Endpoints found;
    found.authorization_url = json_string(document, "authorization_endpoint");
    found.token_url = json_string(document, "token_endpoint");
    found.device_authorization_url = json_string(document, "device_authorization_endpoint");
    found.userinfo_url = json_string(document, "userinfo_endpoint");
    {
        // Reached on success alone, so a failed discovery leaves no entry and the next call tries
        // again.
        std::lock_guard lock(impl->endpoints_mutex);
        impl->endpoints.insert_or_assign(key, found);
    }
    co_return found;
}

asio::awaitable<EngineResult<Resolved>> OAuthAuthResolver::resolve_config(const schema::AuthProvider& provider,
                                                                          const schema::OAuthConfig& config,
                                                                          const ResolveContext& context) {
    const schema::TextMap& vars = context.env.variables;
    Resolved resolved;
    if (config.issuer) {
        std::string issuer = substitute(*config.issuer, vars);
        // An issuer that substitutes to nothing is treated as not configured: there is no
        // discovery, and the endpoints must come from the settings below.
        if (!issuer.empty()) {
            auto discovered = co_await endpoints_for(std::move(issuer));
            if (!discovered) co_return std::move(discovered).error();
            resolved.endpoints = *discovered;
        }
    }
    // Runs after discovery so that a configured address replaces the discovered one. If its text
    // substitutes to nothing, the discovered one stays.
    const auto take = [&](const std::optional<std::string>& configured, std::optional<std::string>& endpoint) {
        if (!configured) return;
        std::string value = substitute(*configured, vars);
        if (!value.empty()) endpoint = std::move(value);
    };
    take(config.authorizationUrl, resolved.endpoints.authorization_url);
    take(config.tokenUrl, resolved.endpoints.token_url);
    take(config.deviceAuthorizationUrl, resolved.endpoints.device_authorization_url);
    take(config.userinfoUrl, resolved.endpoints.userinfo_url);

    // The default follows the secret: Basic when one is configured, None otherwise. An explicit
    // clientAuth wins over both, but a secret that is referenced and not found is an error
    // whatever clientAuth says.
    schema::OAuthClientAuth default_auth = schema::OAuthClientAuth::None;
    if (config.clientSecretRef) {
        const auto secret = context.secrets.find(*config.clientSecretRef);
        if (secret == context.secrets.end()) {
            co_return auth_error(fmt::format("OAuth provider '{}' needs secret '{}' (client secret)", provider.name,
                                             *config.clientSecretRef));
        }
        resolved.client_secret = secret->second;
        default_auth = schema::OAuthClientAuth::Basic;
    }
    resolved.client_auth = config.clientAuth.value_or(default_auth);
    resolved.provider = provider.name;
    resolved.client_id = substitute(config.clientId, vars);
    // Scopes are joined with spaces, "a" and "b" giving "a b". An empty list leaves the scope
    // unset, and push_common then sends none.
    std::string scope;
    for (const std::string& s : config.scopes) scope += (scope.empty() ? "" : " ") + s;
    if (!scope.empty()) resolved.scope = std::move(scope);
    if (config.audience) {
        std::string audience = substitute(*config.audience, vars);
        if (!audience.empty()) resolved.audience = std::move(audience);
    }
    for (const auto& [name, value] : config.extraParams) resolved.extra_params.insert_or_assign(name, substitute(value, vars));
    if (config.tokenField && !config.tokenField->empty()) resolved.token_field = *config.tokenField;
    co_return resolved;
}

namespace {

// What post_raw found out. The refusal travels beside the error text because refresh decides by
// the bare code; post_form passes on the reply alone.
struct PostReply {
    EngineResult<Json> reply;
    std::string refusal = {};  // the OAuth `error` of a 4xx answer
};

// The state, address and form are held by value, but resolved and label are not copied: the caller
// must keep both alive until the awaited result is there.
asio::awaitable<PostReply> post_raw(std::shared_ptr<OAuthAuthResolver::Impl> impl, std::string url,
                                    const Resolved& resolved, Form form, std::string_view label) {
    // A service may echo the request in its error: what this one carries stays out of the text.
    std::vector<std::string> carried;
    if (resolved.client_secret) carried.push_back(*resolved.client_secret);
    for (const auto& [name, value] : form) {
        if (sensitive_key(name) || name == "code" || name == "code_verifier" || name == "device_code")
            carried.push_back(value);
    }
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    switch (resolved.client_auth) {
        case schema::OAuthClientAuth::Basic:
            // Id and secret are encoded separately before they are joined, so the ":" between them
            // is the only bare one: id "a:b" with secret "c" is "a%3Ab:c" before base64. A missing
            // secret counts as an empty one.
            request.headers.push_back(
                "Authorization: Basic " + base64(client_component(resolved.client_id) + ":" +
                                                 client_component(resolved.client_secret.value_or(""))));
            break;
        case schema::OAuthClientAuth::Post:
            // Added after the list of carried values was made, which is why that list takes the
            // secret from resolved and not from the form.
            if (resolved.client_secret) form.emplace_back("client_secret", *resolved.client_secret);
            break;
        case schema::OAuthClientAuth::None: break;
    }
    request.headers.push_back("content-type: application/x-www-form-urlencoded");
    request.headers.push_back("Accept:");  // the client's own default is not sent either
    request.body = form_encode(form);
    auto sent = co_await impl->http.send(std::move(request));
    if (auto* failed = std::get_if<std::string>(&sent)) {
        co_return PostReply{auth_error(fmt::format("OAuth provider '{}': {} request to {} failed: {}",
                                                   resolved.provider, label, url, *failed))};
    }
    const HttpReply& reply = std::get<HttpReply>(sent);
    // Parsed before the status is looked at, because an error answer may explain itself in JSON
    // too. A body that does not parse becomes null, which the success path reports below.
    auto parsed = schema::parse_json_text(reply.body, "");
    const Json value = parsed ? std::move(*parsed) : Json(nullptr);
    // The description falls back to the whole body when the service gave none. The error code is
    // handed on as the refusal for a 4xx alone, so a server fault can neither trigger the scope
    // retry in refresh nor end a refresh token.
    if (reply.status < 200 || reply.status > 299) {
        const std::string error = without_secrets(json_string(value, "error").value_or(""), carried);
        const std::string description = json_string(value, "error_description").value_or(reply.body);
        co_return PostReply{auth_error(fmt::format("OAuth provider '{}': {} endpoint returned {} {}: {}",
                                                   resolved.provider, label, status_text(reply.status), error,
                                                   quote_reply(description, carried))),
                            reply.status >= 400 && reply.status <= 499 ? error : std::string()};
    }
    if (value.is_null()) {
        co_return PostReply{auth_error(fmt::format("OAuth provider '{}': the {} endpoint's response was not JSON: {}",
                                                   resolved.provider, label, quote_reply(reply.body, carried)))};
    }
    co_return PostReply{value};
}

}  // namespace

asio::awaitable<EngineResult<Json>> OAuthAuthResolver::post_form(std::string url, const Resolved& resolved, Form form,
                                                                 std::string_view label) {
    auto posted = co_await post_raw(impl_, std::move(url), resolved, std::move(form), label);
    co_return std::move(posted.reply);
}

asio::awaitable<EngineResult<Json>> OAuthAuthResolver::get_json(std::string url, std::string token,
                                                                std::string_view label) {
    const std::shared_ptr<Impl> impl = impl_;
    HttpRequest request;
    request.url = url;
    request.headers.push_back("authorization: Bearer " + token);
    request.headers.push_back("accept: application/json");
    auto sent = co_await impl->http.send(std::move(request));
    if (auto* failed = std::get_if<std::string>(&sent)) {
        co_return auth_error(fmt::format("OAuth {} request to {} failed: {}", label, url, *failed));
    }
    const HttpReply& reply = std::get<HttpReply>(sent);
    if (reply.status < 200 || reply.status > 299) {
        // The bearer token is named as a sent value, so a service that echoes it does not get it
        // into the message.
        co_return auth_error(fmt::format("OAuth {} at {} returned {}: {}", label, url, status_text(reply.status),
                                         quote_reply(reply.body, {token})));
    }
    auto parsed = schema::parse_json_text(reply.body, "");
    if (!parsed) co_return auth_error(fmt::format("OAuth {} response was not JSON: {}", label, parsed.error().message));
    co_return std::move(*parsed);
}

asio::awaitable<EngineResult<AuthOutcome>> OAuthAuthResolver::exchange(const Resolved& resolved,
                                                                       const schema::AuthProvider& provider,
                                                                       std::optional<std::string> sender, Form form) {
    auto url = token_endpoint(resolved, provider);
    if (!url) co_return std::move(url).error();
    auto reply = co_await post_form(*url, resolved, std::move(form), "token");
    if (!reply) co_return std::move(reply).error();
    auto outcome = outcome_from_token_response(*reply, resolved.token_field, provider.name);
    // Remembered once the reply has proved to hold a token; a reply without one leaves the stored
    // refresh token and scope as they were.
    if (outcome) remember_refresh(provider.name, sender, *reply);
    co_return outcome;
}

asio::awaitable<EngineResult<AuthOutcome>> OAuthAuthResolver::refresh(const Resolved& resolved,
                                                                      const schema::AuthProvider& provider,
                                                                      std::optional<std::string> sender,
                                                                      std::string token) {
    auto url = token_endpoint(resolved, provider);
    if (!url) co_return std::move(url).error();
    // A refresh may ask for no scope beyond the one granted; a grant narrower than was asked for
    // says so in its reply.
    Resolved asked = resolved;
    {
        std::lock_guard lock(impl_->refresh_mutex);
        const auto found = impl_->refresh_tokens.find(refresh_key(provider.name, sender));
        if (found != impl_->refresh_tokens.end() && found->second.granted_scope) asked.scope = found->second.granted_scope;
    }
    // Builds a fresh form for each attempt, as post_raw consumes the one it gets. The lambda is no
    // coroutine itself: it returns post_raw's awaitable, which refers to the argument, so asked
    // must not change until that has been awaited.
    auto post = [&](const Resolved& with) {
        Form form{{"grant_type", "refresh_token"}, {"refresh_token", token}};
        push_common(form, with);
        return post_raw(impl_, *url, with, std::move(form), "token");
    };
    auto posted = co_await post(asked);
    // One retry at most, and only if a scope was sent; without one the second request would be the
    // same as the first.
    if (!posted.reply && posted.refusal == "invalid_scope" && asked.scope) {
        // A scope left out means the one granted, whatever the server narrowed it to unsaid.
        asked.scope.reset();
        posted = co_await post(asked);
    }
    if (!posted.reply) {
        // Only the endpoint saying the grant itself is no good ends the refresh token; a refused
        // scope or client, a network fault, a server fault or a garbled reply says nothing about it.
        if (posted.refusal == "invalid_grant") {
            std::lock_guard lock(impl_->refresh_mutex);
            // From here stored_refresh finds nothing: a refresh_token grant goes back to its
            // configured secret, and the interactive grants ask for a new sign-in.
            impl_->refresh_tokens.erase(refresh_key(provider.name, sender));
        }
        co_return std::move(posted.reply).error();
    }
    auto outcome = outcome_from_token_response(*posted.reply, resolved.token_field, provider.name);
    if (outcome) remember_refresh(provider.name, sender, *posted.reply);
    co_return outcome;
}

std::optional<std::string> OAuthAuthResolver::stored_refresh(std::string_view provider,
                                                             const std::optional<std::string>& sender) {
    // The token is copied out under the lock, so the caller's string stays valid when another
    // coroutine replaces or erases the entry.
    std::lock_guard lock(impl_->refresh_mutex);
    const auto found = impl_->refresh_tokens.find(refresh_key(provider, sender));
    if (found == impl_->refresh_tokens.end()) return std::nullopt;
    return found->second.token;
}

void OAuthAuthResolver::remember_refresh(std::string_view provider, const std::optional<std::string>& sender,
                                         const Json& reply) {
    const std::optional<std::string> token = json_string(reply, "refresh_token");
    const std::optional<std::string> scope = json_string(reply, "scope");
    // Held from the lookup to the update, because found is used for both and another thread could
    // otherwise remove the entry in between.
    std::lock_guard lock(impl_->refresh_mutex);
    const std::string key = refresh_key(provider, sender);
    const auto found = impl_->refresh_tokens.find(key);
    // A reply that names no scope was granted what it asked for: the scope known so far.
    std::optional<std::string> granted = scope;
    if (!granted && found != impl_->refresh_tokens.end()) granted = found->second.granted_scope;
    if (token) {
        // The new token replaces the old one and takes the scope along: with "a b" stored and a
        // reply that brings a token but no scope, the new entry still says "a b". With neither a
        // token nor an entry there is nothing to store.
        impl_->refresh_tokens.insert_or_assign(key, Impl::StoredRefresh{*token, std::move(granted)});
    } else if (found != impl_->refresh_tokens.end()) {
        found->second.granted_scope = std::move(granted);  // a refresh without a new token keeps the old one
    }
}

asio::awaitable<EngineResult<AuthOutcome>> OAuthAuthResolver::resolve(const schema::AuthProvider& provider,
                                                                      const schema::OAuthConfig& config,
                                                                      const ResolveContext& context) {
    auto resolved = co_await resolve_config(provider, config, context);
    if (!resolved) co_return std::move(resolved).error();
    switch (config.grant) {
        case schema::OAuthGrant::ClientCredentials: {
            Form form{{"grant_type", "client_credentials"}};
            push_common(form, *resolved);
            co_return co_await exchange(*resolved, provider, context.sender, std::move(form));
        }
        case schema::OAuthGrant::RefreshToken: {
            // The remembered token comes before the configured one, since an earlier reply may
            // have replaced the configured one with a newer token. The secret serves as the
            // starting point when nothing is stored.
            std::optional<std::string> token = stored_refresh(provider.name, context.sender);
            if (!token && config.refreshTokenRef) {
                if (auto found = context.secrets.find(*config.refreshTokenRef); found != context.secrets.end()) {
                    token = found->second;
                }
            }
            if (!token) {
                co_return auth_error(fmt::format(
                    "OAuth provider '{}' uses the refresh_token grant but no refresh token is available — set "
                    "config.oauth.refreshTokenRef to a keychain entry holding one",
                    provider.name));
            }
            co_return co_await refresh(*resolved, provider, context.sender, std::move(*token));
        }
        case schema::OAuthGrant::AuthorizationCode:
        case schema::OAuthGrant::DeviceCode: {
            // Neither interactive grant prompts from here. Both live on the refresh token an
            // earlier sign-in left for this provider and sender, and without one the caller is
            // told which sign-in to start.
            std::optional<std::string> token = stored_refresh(provider.name, context.sender);
            if (!token) {
                const bool browser = config.grant == schema::OAuthGrant::AuthorizationCode;
                co_return auth_error(fmt::format(
                    "OAuth provider '{}' needs an interactive sign-in first — {}. Once signed in, the refresh token "
                    "keeps this provider working without another prompt",
                    provider.name,
                    browser ? "start a browser sign-in (the host opens the URL from begin_authorization)"
                            : "start a device sign-in (begin_device_authorization prints a code to enter)"));
            }
            co_return co_await refresh(*resolved, provider, context.sender, std::move(*token));
        }
    }
    // Each case above returns, so this is reached only by a grant value that has no case.
    co_return auth_error(fmt::format("OAuth provider '{}' has a grant this build does not know", provider.name));
}

}  // namespace morvane::engine::auth::oauth
