#include "morvane/engine/import/secrets.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "morvane/engine/base64.hpp"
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

// A value that reads a variable ({{NAME}}, or $NAME in a shell command) holds no credential of
// its own: what it reads is the environment's.
bool holds_credential(std::string_view value, bool shell) {
    if (trim(value).empty() || value.find("{{") != std::string_view::npos) return false;
    if (!shell) return true;
    for (std::size_t at = value.find('$'); at != std::string_view::npos; at = value.find('$', at + 1)) {
        const std::size_t next = at + (at + 1 < value.size() && value[at + 1] == '{' ? 2 : 1);
        if (next < value.size() && (std::isalpha(static_cast<unsigned char>(value[next])) || value[next] == '_')) return false;
    }
    return true;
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

    // A value that must stay where it is reads its secret as a variable: the first one the inline
    // secret as {{token}}, each later one a secret of the inline auth's `secretRefs` by its name.
    void in_place(std::string& value, const std::string& what, const std::string& base) {
        const std::optional<std::string> kept = secrets.keep(base, value);
        if (!kept) return unkept(what);
        const std::string& secret = *kept;
        if (request.auth && request.auth->inlineAuth) {
            std::vector<std::string>& further = request.auth->inlineAuth->secretRefs;
            if (std::find(further.begin(), further.end(), secret) == further.end()) further.push_back(secret);
            value = "{{" + secret + "}}";
            notes.push_back(fmt::format("{} was kept as the project secret `{}`; the request reads it as {}", what, secret, value));
            return;
        }
        if (!request.auth) request.auth = schema::AuthRef{};
        request.auth->inlineAuth = schema::InlineAuth{};
        request.auth->inlineAuth->scheme = schema::InlineAuthScheme::ApiKey;
        request.auth->inlineAuth->valueRef = secret;
        // A placement the request has already puts its own credential, written with its variables.
        if (!request.auth->inject) request.auth->inject = schema::AuthInject{schema::InjectTarget::Variable, "", ""};
        value = "{{token}}";
        notes.push_back(fmt::format("{} was kept as the project secret `{}`; the request reads it as {{{{token}}}}", what, secret));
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
    static constexpr std::string_view words[] = {"password", "passwd", "secret", "token", "apikey", "api_key", "api-key"};
    const std::string lowered = ascii_lowercase(name);
    for (std::string_view word : words)
        if (lowered.find(word) != std::string::npos) return true;
    return lowered == "pass" || lowered == "pwd";
}

void move_credentials(schema::Request& request, std::string_view source, ImportSecrets& secrets,
                      std::vector<std::string>& notes) {
    CredentialMover mover{request, source, secrets, notes};
    const bool shell = source == "curl";
    if (auto header = credential_header(request.headers, "authorization"); header != request.headers.end() && holds_credential(header->second, shell)) {
        if (request.auth) {
            // A header the request sets wins over its auth's placement at the send, as it does in the source.
            mover.in_place(header->second, fmt::format("the `{}` header", header->first), fmt::format("{}-authorization", source));
        } else {
            mover.authorization(header);
        }
    }
    if (auto header = credential_header(request.headers, "cookie"); header != request.headers.end() && holds_credential(header->second, shell)) {
        mover.in_place(header->second, fmt::format("the `{}` header", header->first), fmt::format("{}-cookie", source));
    }
    if (request.body && request.body->kind == schema::BodyKind::Multipart) {
        for (schema::BodyPart& part : request.body->parts) {
            if (part.kind == schema::BodyPartKind::File || !part.value || !holds_credential(*part.value, shell) ||
                !is_credential_name(part.name))
                continue;
            mover.in_place(*part.value, fmt::format("the form field `{}`", part.name),
                           fmt::format("{}-field-{}", source, schema::slug(part.name)));
        }
    }
}

}  // namespace morvane::engine::import
