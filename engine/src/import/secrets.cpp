#include "morvane/engine/import/secrets.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "credential_values.hpp"
#include "morvane/engine/base64.hpp"
#include "morvane/engine/credential.hpp"
#include "morvane/engine/import/helpers.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/json_text.hpp"
#include "morvane/schema/slug.hpp"

namespace morvane::engine::import {

namespace detail {

bool holds_credential(std::string_view value) {
    return !trim(value).empty() && value.find("{{") == std::string_view::npos;
}

// All of a value when its name is a credential's, else each credential its shape shows. A
// scheme word alone holds none.
void value_credentials(std::string_view name, std::string_view value, std::size_t offset, std::vector<Found>& found) {
    if (!holds_credential(value)) return;
    const bool named = is_credential_name(name);
    if (is_bare_scheme(value) && (!named || names_authorization(name))) return;
    if (named) {
        found.push_back({offset, value.size(), std::string(name)});
        return;
    }
    for (const CredentialSpan& span : credential_spans(value))
        found.push_back({offset + span.at, span.length, std::string(name)});
}

namespace {

// A form or query name as the receiving side reads it: "+" a space, %XX a byte.
std::string form_name(std::string_view text) {
    std::string name(text);
    std::replace(name.begin(), name.end(), '+', ' ');
    return percent_decode_bytes(name);
}

}  // namespace

// The credentials of `a=1&b=2`, by name or by the shape of the decoded value; an encoded
// value is taken whole, since its shape shows only once decoded.
std::vector<Found> form_credentials(std::string_view text) {
    std::vector<Found> found;
    for_each_query_pair(text, [&](std::string_view name, std::string_view value) {
        const std::string decoded = form_name(name);
        const std::size_t at = static_cast<std::size_t>(value.data() - text.data());
        const std::string plain = form_name(value);
        if (plain == value) return value_credentials(decoded, value, at, found);
        std::vector<Found> inside;
        value_credentials(decoded, plain, 0, inside);
        if (!inside.empty()) found.push_back({at, value.size(), decoded});
    });
    return found;
}

// The members at any depth of a JSON text whose string value is a credential, by its member's
// name or its shape: its characters between the quotes, escapes as written. A number is a
// setting ("max_tokens": 1024) far more often than a credential, so it stays. The text is
// scanned, not parsed, so that the rest of it stays byte for byte, and a body holding
// {{variables}} is read too.
std::vector<Found> json_credentials(std::string_view text) {
    std::vector<Found> found;
    const auto string_end = [&](std::size_t open) {
        std::size_t i = open + 1;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        return std::min(i, text.size());
    };
    const auto skip_blanks = [&](std::size_t i) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
        return i;
    };
    std::string_view member;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        const std::size_t close = string_end(i);
        const std::string_view string = text.substr(i + 1, close - i - 1);
        const std::size_t next = skip_blanks(close + 1);
        if (next < text.size() && text[next] == ':') {
            member = string;
        } else {
            // A value, or an element of an array: named by the member that holds it.
            value_credentials(member, string, i + 1, found);
        }
        i = close;
    }
    return found;
}

}  // namespace detail

namespace {

using detail::form_credentials;
using detail::Found;
using detail::holds_credential;
using detail::json_credentials;
using detail::value_credentials;

// Standard Base64 back to bytes, or nothing unless the text is exactly what `base64` writes.
std::optional<std::string> base64_bytes(std::string_view text) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto at = alphabet.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    if (base64(bytes) != text) return std::nullopt;
    return bytes;
}

// A header's secret name: its name folded, so `X-Token` and `x-token` read one secret.
std::string header_base(std::string_view source, std::string_view name) {
    if (equals_ignoring_ascii_case(name, "cookie")) return fmt::format("{}-cookie", source);
    return fmt::format("{}-header-{}", source, ascii_lowercase(schema::slug(name)));
}

// The text fields of a multipart text that are credentials; a part that names a file is its
// file's content, not a field.
std::vector<Found> multipart_credentials(std::string_view text, std::string_view content_type) {
    std::vector<Found> found;
    const auto mark = ascii_lowercase(content_type).find("boundary=");
    if (mark == std::string::npos) return found;
    std::string_view boundary = content_type.substr(mark + 9);
    boundary = boundary.substr(0, boundary.find(';'));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty()) return found;
    const std::string delimiter = "--" + std::string(boundary);
    for (std::size_t at = text.find(delimiter); at != std::string_view::npos;) {
        const std::size_t start = at + delimiter.size();
        const std::size_t next = text.find(delimiter, start);
        const std::string_view part = text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        at = next;
        std::size_t head_end = part.find("\r\n\r\n");
        std::size_t gap = 4;
        if (head_end == std::string_view::npos) head_end = part.find("\n\n"), gap = 2;
        if (head_end == std::string_view::npos) continue;
        const std::string head = ascii_lowercase(part.substr(0, head_end));
        const auto name_at = head.find("name=\"");
        if (name_at == std::string::npos || head.find("filename=") != std::string::npos) continue;
        const auto name_end = head.find('"', name_at + 6);
        if (name_end == std::string::npos) continue;
        const std::string name(part.substr(name_at + 6, name_end - name_at - 6));
        std::string_view value = part.substr(head_end + gap);
        if (value.ends_with("\r\n")) value.remove_suffix(2);
        else if (value.ends_with('\n')) value.remove_suffix(1);
        value_credentials(name, value, static_cast<std::size_t>(value.data() - text.data()), found);
    }
    return found;
}

}  // namespace

std::string credentials_masked(std::string_view text) {
    std::vector<Found> found = form_credentials(text);
    for (const CredentialSpan& span : credential_spans(text)) found.push_back({span.at, span.length, {}});
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.at < b.at; });
    std::string out;
    std::size_t from = 0;
    for (const Found& one : found) {
        // Spans the two readings both found overlap: each byte is masked once.
        if (one.at + one.length <= from) continue;
        const std::size_t start = std::max(one.at, from);
        out.append(text.substr(from, start - from));
        if (start == one.at) out += "•••";
        from = one.at + one.length;
    }
    out.append(text.substr(from));
    return out;
}

namespace {

schema::TextMap::iterator credential_header(schema::TextMap& headers, std::string_view name) {
    for (auto it = headers.begin(); it != headers.end(); ++it)
        if (equals_ignoring_ascii_case(it->first, name)) return it;
    return headers.end();
}

void give_inline_auth(schema::Request& request, schema::InlineAuth auth) {
    request.auth = schema::AuthRef{};
    request.auth->inlineAuth = std::move(auth);
}

struct CredentialMover {
    schema::Request& request;
    std::string_view source;
    ImportSecrets& secrets;
    std::vector<std::string>& notes;

    void authorization(schema::TextMap::iterator header) {
        const std::string name = header->first;
        const std::string value(trim(header->second));
        const auto space = value.find(' ');
        const std::string_view scheme = std::string_view(value).substr(0, space);
        const std::string rest = space == std::string::npos ? "" : std::string(trim(std::string_view(value).substr(space)));
        schema::InlineAuth auth;
        std::optional<std::string> decoded;
        if (equals_ignoring_ascii_case(scheme, "basic")) decoded = base64_bytes(rest);
        std::optional<std::string> kept;
        if (equals_ignoring_ascii_case(scheme, "bearer") && !rest.empty()) {
            auth.scheme = schema::InlineAuthScheme::Bearer;
            kept = secrets.keep(fmt::format("{}-bearer", source), rest);
        } else if (decoded && decoded->find(':') != std::string::npos && is_valid_utf8(*decoded)) {
            const auto colon = decoded->find(':');
            const std::string user = decoded->substr(0, colon);
            auth.scheme = schema::InlineAuthScheme::Basic;
            auth.username = user;
            kept = secrets.keep(fmt::format("{}-basic-{}", source, schema::slug(user.empty() ? "user" : user)),
                                decoded->substr(colon + 1));
        } else {
            auth.scheme = schema::InlineAuthScheme::ApiKey;
            auth.name = name;
            kept = secrets.keep(fmt::format("{}-{}", source, ascii_lowercase(schema::slug(name))), value);
        }
        if (!kept) return unkept(fmt::format("the `{}` header", name));
        request.headers.erase(header);
        auth.valueRef = *kept;
        notes.push_back(fmt::format("the `{}` header became the request's inline auth, its credential kept as the project "
                                    "secret `{}`",
                                    name, auth.valueRef));
        give_inline_auth(request, std::move(auth));
    }

    // A value that must stay where it is reads its own secret as the variable {{name}}, listed in
    // the inline auth's `secretRefs`; a request with no credential of its own gets an inline auth
    // that only lists them, so {{token}} stays whatever the user's variables say.
    void in_place(std::string& value, const std::string& what, const std::string& base) {
        const std::optional<std::string> kept = secrets.keep(base, value);
        if (!kept) return unkept(what);
        const std::string& secret = *kept;
        if (!request.auth) request.auth = schema::AuthRef{};
        if (!request.auth->inlineAuth) {
            request.auth->inlineAuth = schema::InlineAuth{};
            request.auth->inlineAuth->scheme = schema::InlineAuthScheme::ApiKey;
        }
        std::vector<std::string>& further = request.auth->inlineAuth->secretRefs;
        if (std::find(further.begin(), further.end(), secret) == further.end()) further.push_back(secret);
        value = "{{" + secret + "}}";
        notes.push_back(fmt::format("{} was kept as the project secret `{}`; the request reads it as {}", what, secret, value));
    }

    // Each found value of `text` in turn, the rest of the text byte for byte as it was; each is
    // kept under `base` of its name.
    template <typename Base>
    void in_text_as(std::string& text, const std::vector<Found>& found, std::string_view what, const Base& base) {
        std::string out;
        std::size_t from = 0;
        for (const Found& one : found) {
            std::string value = text.substr(one.at, one.length);
            in_place(value, fmt::format(fmt::runtime(what), one.name), base(one.name));
            out.append(text, from, one.at - from);
            out += value;
            from = one.at + one.length;
        }
        if (found.empty()) return;
        out.append(text, from);
        text = std::move(out);
    }

    void in_text(std::string& text, const std::vector<Found>& found, std::string_view what, std::string_view kind) {
        in_text_as(text, found, what, [&](const std::string& name) { return fmt::format("{}-{}-{}", source, kind, schema::slug(name)); });
    }

    // A URL's user:password@ is the credential the source sends as Basic auth: with no auth of its
    // own the request gets it as inline auth; else the password reads its secret where it stands.
    void url_user(std::string& url) {
        const auto scheme = url.find("://");
        if (scheme == std::string::npos) return;
        const std::size_t start = scheme + 3;
        const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
        const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
        if (at == std::string::npos || at < start) return;
        const std::size_t colon = url.find(':', start);
        if (colon == std::string::npos || colon > at) return;
        std::string password = url.substr(colon + 1, at - colon - 1);
        if (!holds_credential(password)) return;
        if (request.auth) {
            in_place(password, "the password of the URL", fmt::format("{}-url-password", source));
            url.replace(colon + 1, at - colon - 1, password);
            return;
        }
        const std::string user = percent_decode_bytes(url.substr(start, colon - start));
        const std::optional<std::string> kept =
            secrets.keep(fmt::format("{}-basic-{}", source, schema::slug(user.empty() ? "user" : user)), percent_decode_bytes(password));
        if (!kept) return unkept("the password of the URL");
        url.erase(start, at + 1 - start);
        schema::InlineAuth auth;
        auth.scheme = schema::InlineAuthScheme::Basic;
        auth.username = user;
        auth.valueRef = *kept;
        notes.push_back(fmt::format("the user and password of the URL became the request's inline auth, the password kept "
                                    "as the project secret `{}`",
                                    auth.valueRef));
        give_inline_auth(request, std::move(auth));
    }

    // A credential the store refused stays where it was written: a value never leaves a request
    // before it is kept elsewhere.
    void unkept(const std::string& what) {
        notes.push_back(fmt::format("{} stays in the request as written: its secret could not be stored ({})", what,
                                    secrets.refusal()));
    }
};

}  // namespace

std::string ImportSecrets::name_for(const std::string& base, const std::string& value) {
    // One secret per value, whatever names it stood under.
    if (const auto same = name_of(value)) return *same;
    Base& names = bases_[base];
    if (const auto held = names.held.find(value); held != names.held.end()) return held->second;
    for (;; ++names.next) {
        const int number = names.next;
        std::string name = number == 1 ? base : fmt::format("{}-{}", base, number);
        // A name of this import holds another value: the same one was found by `name_of`.
        if (added_.contains(name)) continue;
        if (const std::optional<std::string> kept = held_ ? held_(name) : std::nullopt) {
            names.held.emplace(*kept, name);
            if (*kept != value) continue;
            ++names.next;
            return name;
        }
        ++names.next;
        names_.emplace(value, name);
        added_.emplace(name, Taken{value, base, number});
        return name;
    }
}

std::optional<std::string> ImportSecrets::keep(const std::string& base, const std::string& value) {
    std::string name = name_for(base, value);
    if (!keep_) return name;
    // Only a name taken for this value now is new; one the project holds, or one stored earlier
    // in this import, holds it already.
    const auto taken = added_.find(name);
    if (taken == added_.end() || stored_.count(name) > 0) return name;
    if (auto stored = keep_(name, value); !stored) {
        refusal_ = stored.error().message;
        // The name is free again for the next value.
        Base& names = bases_[taken->second.base];
        names.next = std::min(names.next, taken->second.number);
        names_.erase(taken->second.value);
        added_.erase(taken);
        return std::nullopt;
    }
    stored_.insert(name);
    return name;
}

std::optional<std::string> ImportSecrets::name_of(const std::string& value) const {
    if (const auto found = names_.find(value); found != names_.end()) return found->second;
    return std::nullopt;
}

schema::TextMap ImportSecrets::added() const {
    schema::TextMap pending;
    for (const auto& [name, taken] : added_)
        if (stored_.count(name) == 0) pending.emplace(name, taken.value);
    return pending;
}

void move_credentials(schema::Request& request, std::string_view source, ImportSecrets& secrets,
                      std::vector<std::string>& notes) {
    CredentialMover mover{request, source, secrets, notes};
    mover.url_user(request.url);
    auto header = credential_header(request.headers, "authorization");
    if (header != request.headers.end() && (!holds_credential(header->second) || is_bare_scheme(header->second)))
        header = request.headers.end();
    // Named before it may leave the map: the header the inline auth took is not read again.
    const std::string inline_header = header == request.headers.end() ? "" : header->first;
    if (header != request.headers.end()) {
        if (request.auth) {
            // A header the request sets wins over its auth's placement at the send, as it does in the source.
            mover.in_place(header->second, fmt::format("the `{}` header", header->first), fmt::format("{}-authorization", source));
        } else {
            mover.authorization(header);
        }
    }
    for (auto& [name, value] : request.headers) {
        if (name == inline_header) continue;
        std::vector<Found> found;
        value_credentials(name, value, 0, found);
        mover.in_text_as(value, found, "the `{}` header", [&](const std::string& named) { return header_base(source, named); });
    }
    for (auto& [name, value] : request.query) {
        std::vector<Found> found;
        value_credentials(name, value, 0, found);
        mover.in_text(value, found, "the query parameter `{}`", "query");
    }
    const std::size_t mark = std::min(request.url.find('?'), request.url.size());
    // A credential in the path (a JWT, a key) reads its secret where it stands.
    std::string path = request.url.substr(0, mark);
    std::vector<Found> in_path;
    value_credentials("", path, 0, in_path);
    for (Found& one : in_path) one.name = "path";
    mover.in_text(path, in_path, "a credential in the URL's {}", "url");
    request.url.replace(0, mark, path);
    // A query kept in the URL as written: its values are replaced where they stand.
    if (const auto query = request.url.find('?'); query != std::string::npos) {
        const std::size_t end = std::min(request.url.size(), request.url.find('#', query));
        std::string written = request.url.substr(query + 1, end - query - 1);
        mover.in_text(written, form_credentials(written), "the query parameter `{}`", "query");
        request.url.replace(query + 1, end - query - 1, written);
    }
    if (!request.body) return;
    schema::Body& body = *request.body;
    if (body.kind == schema::BodyKind::Multipart) {
        for (schema::BodyPart& part : body.parts) {
            if (part.kind == schema::BodyPartKind::File || !part.value) continue;
            std::vector<Found> found;
            value_credentials(part.name, *part.value, 0, found);
            mover.in_text(*part.value, found, "the form field `{}`", "field");
        }
        return;
    }
    if (body.kind && body.kind != schema::BodyKind::Text) return;
    const std::string type = ascii_lowercase(body.contentType);
    if (type.starts_with("application/x-www-form-urlencoded")) {
        mover.in_text(body.content, form_credentials(body.content), "the form field `{}`", "field");
    } else if (type.starts_with("multipart/")) {
        mover.in_text(body.content, multipart_credentials(body.content, body.contentType), "the form field `{}`", "field");
    } else if (type.find("json") != std::string::npos) {
        mover.in_text(body.content, json_credentials(body.content), "the JSON member `{}`", "field");
    } else {
        std::vector<Found> found;
        for (const CredentialSpan& span : credential_spans(body.content)) found.push_back({span.at, span.length, "body"});
        mover.in_text(body.content, found, "a credential in the {}", "field");
    }
}

void expectations_read_secrets(schema::Request& request, const ImportSecrets& secrets) {
    if (!request.tests) return;
    for (schema::Assertion& assertion : *request.tests) {
        if (!assertion.expected) continue;
        const auto literal = schema::parse_json_text(*assertion.expected, "");
        if (!literal || !literal->is_string()) continue;
        if (const auto name = secrets.name_of(literal->get<std::string>()))
            assertion.expected = schema::Json("{{" + *name + "}}").dump();
    }
}

}  // namespace morvane::engine::import
