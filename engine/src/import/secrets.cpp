#include "morvane/engine/import/secrets.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "morvane/engine/base64.hpp"
#include "morvane/engine/import/helpers.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/slug.hpp"

namespace morvane::engine::import {

namespace {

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

// A value that reads a variable ({{NAME}}) holds no credential of its own: what it reads is the
// environment's.
bool holds_credential(std::string_view value) {
    return !trim(value).empty() && value.find("{{") == std::string_view::npos;
}

// One credential inside a longer text: where its value stands as written, and the name it is
// filed under.
struct Found {
    std::size_t at = 0;
    std::size_t length = 0;
    std::string name;
};

// A form or query name as the receiving side reads it: "+" a space, %XX a byte.
std::string form_name(std::string_view text) {
    std::string name(text);
    std::replace(name.begin(), name.end(), '+', ' ');
    return percent_decode_bytes(name);
}

// The pairs of `a=1&b=2` whose name stands for a credential.
std::vector<Found> form_credentials(std::string_view text) {
    std::vector<Found> found;
    for_each_query_pair(text, [&](std::string_view name, std::string_view value) {
        const std::string decoded = form_name(name);
        if (is_credential_name(decoded) && holds_credential(value))
            found.push_back({static_cast<std::size_t>(value.data() - text.data()), value.size(), decoded});
    });
    return found;
}

// The members at any depth of a JSON text whose name stands for a credential and whose value
// is a string: its characters between the quotes, escapes as written. A number is a setting
// ("max_tokens": 1024) far more often than a credential, so it stays. The text is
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
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        const std::size_t close = string_end(i);
        const std::string_view name = text.substr(i + 1, close - i - 1);
        std::size_t next = skip_blanks(close + 1);
        i = close;
        if (next >= text.size() || text[next] != ':' || !is_credential_name(name)) continue;
        next = skip_blanks(next + 1);
        if (next >= text.size()) break;
        if (text[next] == '"') {
            const std::size_t end = string_end(next);
            const std::string_view value = text.substr(next + 1, end - next - 1);
            if (holds_credential(value)) found.push_back({next + 1, value.size(), std::string(name)});
            i = end;
        }
    }
    return found;
}

// The text fields of a multipart text whose name stands for a credential; a part that names a
// file is its file's content, not a field.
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
        if (!is_credential_name(name) || !holds_credential(value)) continue;
        found.push_back({static_cast<std::size_t>(value.data() - text.data()), value.size(), name});
    }
    return found;
}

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

    // Each found value of `text` in turn, the rest of the text byte for byte as it was.
    void in_text(std::string& text, const std::vector<Found>& found, std::string_view what, std::string_view kind) {
        std::string out;
        std::size_t from = 0;
        for (const Found& one : found) {
            std::string value = text.substr(one.at, one.length);
            in_place(value, fmt::format(fmt::runtime(what), one.name),
                     fmt::format("{}-{}-{}", source, kind, schema::slug(one.name)));
            out.append(text, from, one.at - from);
            out += value;
            from = one.at + one.length;
        }
        if (found.empty()) return;
        out.append(text, from);
        text = std::move(out);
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
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
        if (const auto mine = added_.find(name); mine != added_.end()) {
            if (mine->second == value) return name;
            continue;
        }
        const std::optional<std::string> kept = held_ ? held_(name) : std::nullopt;
        if (kept && *kept == value) return name;
        if (kept) continue;
        added_.emplace(name, value);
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
        added_.erase(taken);
        return std::nullopt;
    }
    stored_.insert(name);
    return name;
}

schema::TextMap ImportSecrets::added() const {
    schema::TextMap pending;
    for (const auto& [name, value] : added_)
        if (stored_.count(name) == 0) pending.emplace(name, value);
    return pending;
}

bool is_credential_name(std::string_view name) {
    static constexpr std::string_view words[] = {"password", "passwd", "secret", "token", "apikey", "api_key", "api-key",
                                                 "access_key", "access-key", "accesskey", "credential"};
    const std::string lowered = ascii_lowercase(name);
    for (std::string_view word : words)
        if (lowered.find(word) != std::string::npos) return true;
    return lowered == "pass" || lowered == "pwd";
}

void move_credentials(schema::Request& request, std::string_view source, ImportSecrets& secrets,
                      std::vector<std::string>& notes) {
    CredentialMover mover{request, source, secrets, notes};
    if (auto header = credential_header(request.headers, "authorization"); header != request.headers.end() && holds_credential(header->second)) {
        if (request.auth) {
            // A header the request sets wins over its auth's placement at the send, as it does in the source.
            mover.in_place(header->second, fmt::format("the `{}` header", header->first), fmt::format("{}-authorization", source));
        } else {
            mover.authorization(header);
        }
    }
    for (auto& [name, value] : request.headers) {
        const bool cookie = equals_ignoring_ascii_case(name, "cookie");
        if ((!cookie && !is_credential_name(name)) || equals_ignoring_ascii_case(name, "authorization") || !holds_credential(value))
            continue;
        mover.in_place(value, fmt::format("the `{}` header", name),
                       cookie ? fmt::format("{}-cookie", source) : fmt::format("{}-header-{}", source, ascii_lowercase(schema::slug(name))));
    }
    for (auto& [name, value] : request.query) {
        if (!is_credential_name(name) || !holds_credential(value)) continue;
        mover.in_place(value, fmt::format("the query parameter `{}`", name), fmt::format("{}-query-{}", source, schema::slug(name)));
    }
    // A query kept in the URL as written: its values are replaced where they stand.
    if (const auto mark = request.url.find('?'); mark != std::string::npos) {
        const std::size_t end = std::min(request.url.size(), request.url.find('#', mark));
        std::string written = request.url.substr(mark + 1, end - mark - 1);
        mover.in_text(written, form_credentials(written), "the query parameter `{}`", "query");
        request.url.replace(mark + 1, end - mark - 1, written);
    }
    if (!request.body) return;
    schema::Body& body = *request.body;
    if (body.kind == schema::BodyKind::Multipart) {
        for (schema::BodyPart& part : body.parts) {
            if (part.kind == schema::BodyPartKind::File || !part.value || !holds_credential(*part.value) ||
                !is_credential_name(part.name))
                continue;
            mover.in_place(*part.value, fmt::format("the form field `{}`", part.name),
                           fmt::format("{}-field-{}", source, schema::slug(part.name)));
        }
        return;
    }
    if (body.kind && body.kind != schema::BodyKind::Text) return;
    const std::string type = ascii_lowercase(body.contentType);
    if (type.starts_with("application/x-www-form-urlencoded"))
        mover.in_text(body.content, form_credentials(body.content), "the form field `{}`", "field");
    else if (type.starts_with("multipart/"))
        mover.in_text(body.content, multipart_credentials(body.content, body.contentType), "the form field `{}`", "field");
    else if (type.find("json") != std::string::npos)
        mover.in_text(body.content, json_credentials(body.content), "the JSON member `{}`", "field");
}

}  // namespace morvane::engine::import
