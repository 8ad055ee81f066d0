/*
 * Turns the auth written directly on a request into the variables and the placement that put its
 * credential there. resolve looks the credential up by name in `secrets`, stores it as the
 * variable `token`, and picks a placement whose template refers to {{token}}. Other secrets the
 * request names are added as variables under their own names. The placement and the error messages
 * thus hold names and templates, while secret values go only into the outcome's variables.
 */
#include <morvane/engine/auth/inline_auth.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include <morvane/engine/base64.hpp>
#include <morvane/engine/text.hpp>

#include "auth/auth_error.hpp"

namespace morvane::engine::auth::inline_auth {

namespace {

// Used for the credential and the further secrets alike; it repeats the name the request gave, so
// callers must be sure that this is not itself a credential.
EngineError missing_secret(std::string_view request_name, std::string_view name) {
    return auth_error(fmt::format("request '{}': inline auth needs secret '{}' — add it under Environments → Secrets "
                                  "and it will be supplied at send time",
                                  request_name, name));
}

}  // namespace

// Names are looked up exactly as written; trimming only decides whether one is blank. The first
// secret that cannot be found ends the call, so no partly filled result is returned.
EngineResult<InlineCredential> resolve(const schema::InlineAuth& auth, const schema::TextMap& secrets,
                                       std::string_view request_name) {
    // Each further secret fills {{name}} in this request; without it the send would carry the
    // literal {{name}}.
    const auto further_secrets = [&]() -> EngineResult<schema::TextMap> {
        // Blank names are skipped, and a name listed twice simply assigns the same value again.
        schema::TextMap further;
        for (const std::string& name : auth.secretRefs) {
            if (trim(name).empty()) continue;
            const auto found = secrets.find(name);
            if (found == secrets.end()) return missing_secret(request_name, name);
            further.insert_or_assign(name, found->second);
        }
        return further;
    };
    // Secrets the request reads by name and no credential of its own (an import's API-key header
    // or cookie): nothing is placed, and {{token}} stays the user's.
    const bool only_further = std::any_of(auth.secretRefs.begin(), auth.secretRefs.end(),
                                          [](const std::string& name) { return !trim(name).empty(); });
    if (trim(auth.valueRef).empty() && only_further) {
        auto further = further_secrets();
        if (!further) return std::move(further).error();
        InlineCredential credential;
        credential.outcome.vars = std::move(further).value();
        // Variable is the one target that validate_inject accepts without a name, so the empty
        // name and template are valid here.
        credential.inject = {schema::InjectTarget::Variable, "", ""};
        return credential;
    }
    if (trim(auth.valueRef).empty()) {
        return auth_error(fmt::format("request '{}' has inline auth with no `valueRef` — name the OS-keychain entry "
                                      "holding the credential (the value itself is never stored in a collection)",
                                      request_name));
    }
    const auto secret = secrets.find(auth.valueRef);
    if (secret == secrets.end()) {
        // A pasted credential is never repeated back: the error reaches toasts and history.
        const std::string_view ref = trim(auth.valueRef);
        // Runs only after the lookup failed, so a stored secret may well be called "team.key". An
        // unknown reference with a dot or inner whitespace, or longer than 64 characters, is taken
        // for a pasted value: a JWT, for instance, has two dots.
        if (ref.size() > 64 || ref.find_first_of(". \t\n") != std::string_view::npos) {
            return auth_error(fmt::format("request '{}': inline auth's secret name holds what looks like the credential "
                                          "itself — store it as a secret under Environments → Secrets and put its name "
                                          "there instead",
                                          request_name));
        }
        return missing_secret(request_name, auth.valueRef);
    }
    // Looked up before the scheme is handled, so a missing further secret is reported ahead of a
    // bad API key placement.
    auto further = further_secrets();
    if (!further) return std::move(further).error();
    InlineCredential credential;
    switch (auth.scheme) {
        case schema::InlineAuthScheme::Bearer:
            credential.outcome.vars["token"] = secret->second;
            credential.inject = {schema::InjectTarget::Header, "Authorization", "Bearer {{token}}"};
            break;
        case schema::InlineAuthScheme::Basic:
            // Basic auth joins the two with a colon before encoding: "ada" and "pw" give "ada:pw",
            // sent as "YWRhOnB3". Without a username the text starts with the colon.
            credential.outcome.vars["token"] = base64(fmt::format("{}:{}", auth.username.value_or(""), secret->second));
            credential.inject = {schema::InjectTarget::Header, "Authorization", "Basic {{token}}"};
            break;
        case schema::InlineAuthScheme::ApiKey: {
            const schema::InjectTarget placement = auth.placement.value_or(schema::InjectTarget::Header);
            // Without a placement the key goes in a header.
            if (placement == schema::InjectTarget::Body || placement == schema::InjectTarget::Variable) {
                return auth_error(fmt::format("request '{}': an inline API key can go in a header, query parameter or "
                                              "cookie — not `{}`. For a credential inside the body, use an auth "
                                              "provider with `inject.target: body`",
                                              request_name, schema::display_name(placement)));
            }
            // A missing or blank name falls back to X-API-Key, for a query parameter or cookie as
            // well as a header.
            const bool named = auth.name && !trim(*auth.name).empty();
            credential.outcome.vars["token"] = secret->second;
            credential.inject = {placement, named ? *auth.name : std::string("X-API-Key"), "{{token}}"};
            break;
        }
    }
    schema::TextMap further_vars = std::move(further).value();
    // merge keeps keys that are already there, so a further secret named "token" does not replace
    // the credential.
    credential.outcome.vars.merge(further_vars);
    return credential;
}

}  // namespace morvane::engine::auth::inline_auth
