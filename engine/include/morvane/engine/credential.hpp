#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::engine {

// The one rule of which values are credentials: every import, the settings backup and whatever
// hides sent values ask it, so none of them disagrees with another at the edges.

// A header, query, form, JSON or script name that stands for a password, token, key, session
// or signature, read by its word parts (split on punctuation, digits and camel case, so
// `X-Amz-Signature`, `apiKey` and `session_id` are, and `keyword`, `author` and `passenger`
// are not). A part that only describes a credential (`token_type`, `auth_url`, `key_id`) or
// counts something (`max_tokens`, `pageToken`) is no credential.
bool is_credential_name(std::string_view name);

// The lower-case word parts of a name, as `is_credential_name` reads them.
std::vector<std::string> name_parts(std::string_view name);

// Where a credential stands inside a value, as written, and which form it has (`authScheme`,
// `genericJwt`, `urlPassword`, `privateKey`, `awsAccessKey`, `githubToken`, ...).
struct CredentialSpan {
    std::size_t at = 0;
    std::size_t length = 0;
    std::string_view kind;
    friend bool operator==(const CredentialSpan&, const CredentialSpan&) = default;
};

// The credentials a value holds by their shape, whatever it is named, in order and apart: the
// credential after an authorization scheme word (`Bearer`, `Basic`, ..., a scheme alone holds
// none), a JWT, the password of a URL's user part, a PEM private key, an AWS access key id and
// keys of a well-known form (`ghp_…`, `sk_live_…`, `AIza…`). A `{{variable}}` is no credential.
std::vector<CredentialSpan> credential_spans(std::string_view value);

// The personal data a value holds by its shape, in order and apart: email addresses (`email`),
// numbers in the 3-2-4 form of a social security number (`ssnLike`) and card numbers that pass
// the Luhn check (`creditCardLike`); two that overlap (a number in an address) are one span over
// both, of the kind of the one that starts first. No credentials, so no import moves them, but whatever shows a value to
// a party or reuses it as an example hides them as it hides credentials.
std::vector<CredentialSpan> personal_spans(std::string_view value);

// Whether a name has an `auth` or `authorization` part: its value starts with a scheme word.
bool names_authorization(std::string_view name);

// Whether the whole value is only an authorization scheme word (`Bearer` with no token).
bool is_bare_scheme(std::string_view value);

// A word as mixed in letter case and digits as random text is (a media type or a product name
// changes class a few times, a key or a hex digest all along). It cannot tell a key from a
// random id, so only a writer that leaves a whole entry out when in doubt (the backup) asks it.
bool looks_random(std::string_view word);

}  // namespace morvane::engine
