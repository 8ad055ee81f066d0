/*
 * Finds credentials and personal data in text, and judges from a name alone whether it stands for
 * a credential. Names are split into lower-case words that are looked up in word lists, with the
 * neighbouring words able to overrule a match. Values go through independent scanners that append
 * byte ranges to one vector, which is then sorted and made free of overlaps. For credentials an
 * overlapping range is dropped, for personal data it is merged into the one before it. Nothing is
 * kept between calls.
 */
#include "morvane/engine/credential.hpp"

#include <algorithm>
#include <array>

#include "morvane/engine/text.hpp"

namespace morvane::engine {

namespace {

// Plain ASCII ranges, unlike std::islower and its kin, which depend on the locale and are
// undefined for negative char values.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_alnum(char c) { return is_lower(c) || is_upper(c) || is_ascii_digit(c); }
// Bytes past ASCII belong to the word they stand in.
bool is_word_byte(char c) { return is_alnum(c) || static_cast<unsigned char>(c) >= 0x80; }
bool is_url_safe(char c) { return is_alnum(c) || c == '_' || c == '-'; }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

template <std::size_t N>
bool among(std::string_view word, const std::array<std::string_view, N>& words) {
    // Compares whole words with their case, so callers lower the word first.
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The words a credential is named by, on their own or as the last word of a run written
// together (`accesstoken`, `clientsecret`).
constexpr std::array<std::string_view, 39> family = {
    "key",       "keys",       "token",      "tokens",     "secret",     "secrets",     "password",   "passwords",
    "passwd",    "pwd",        "pass",       "passphrase", "pin",        "otp",         "totp",       "hotp",
    "signature", "signatures", "sig",        "session",    "sid",        "jwt",         "credential", "credentials",
    "auth",      "authorization", "cookie",  "cookies",    "apikey",     "accesskey",   "privatekey", "passkey",
    "sessionid", "sessid",     "jsessionid", "phpsessid",  "authtoken",  "apitoken",    "passcode"};
// Heads long enough to end a run written together without false alarms.
constexpr std::array<std::string_view, 12> long_heads = {"token",     "tokens",     "secret",     "secrets",
                                                         "password",  "passwd",     "passphrase", "signature",
                                                         "credential", "credentials", "cookie",    "jwt"};
// "key" ends a run only behind a word that makes it a credential: `monkey` and `hotkey` are not.
constexpr std::array<std::string_view, 22> key_owners = {
    "api",  "auth",    "access",  "secret",     "private", "subscription", "master", "signing",
    "hmac", "license", "app",     "client",     "encryption", "functions", "function", "x",
    "xapi", "session", "security", "account",   "service",  "consumer"};
// A word in front that makes the next one no credential: a cursor, a count, a lookup key.
constexpr std::array<std::string_view, 23> not_after = {
    "page",    "next",   "prev",    "previous",  "continuation", "cursor", "sync",   "resume",
    "max",     "min",    "num",     "total",     "idempotency",  "sort",   "partition", "primary",
    "foreign", "cache",  "public",  "websocket", "socket",       "routing", "object"};
// A word behind that describes the credential rather than holding it.
constexpr std::array<std::string_view, 55> descriptors = {
    "type",    "types",   "url",     "uri",       "endpoint",  "method",   "methods", "mode",     "scheme",
    "kind",    "name",    "names",   "format",    "length",    "len",      "expiry",  "expires",  "expiration",
    "exp",     "ttl",     "lifetime", "count",    "hint",      "header",   "location", "policy",  "required",
    "enabled", "version", "algorithm", "alg",     "provider",  "strategy", "style",   "date",     "time",
    "at",      "in",      "path",    "file",      "field",     "label",    "prefix",  "size",     "timeout",
    "id",      "ref",     "refs",    "reference", "store",     "storage",  "source",  "var",      "variable",
    "env"};

bool family_word(std::string_view part) {
    if (among(part, family)) return true;
    // A word equal to a head is already in `family`, so only longer words are of interest:
    // `refreshtoken` ends in `token` and counts.
    for (std::string_view head : long_heads)
        if (part.size() > head.size() && part.ends_with(head)) return true;
    // Cuts off the three letters of "key" and looks up what is left: `signingkey` leaves
    // `signing`, which is an owner, while `turkey` leaves `tur`, which is not.
    if (part.size() > 3 && part.ends_with("key") && among(part.substr(0, part.size() - 3), key_owners)) return true;
    return false;
}

// Words that name a credential as the last word of a name, and only lead to one when the next
// word is its value: `auth_code` and `session_id` are credentials, `auth_user` and
// `pass_through` are not.
constexpr std::array<std::string_view, 8> weak = {"auth", "authorization", "session", "sid", "cookie", "cookies", "pass", "pin"};
constexpr std::array<std::string_view, 5> weak_values = {"id", "code", "value", "string", "data"};

// A session's id is the session; any other credential's id only names it.
bool describes(std::string_view head, std::string_view next) {
    // For weak words the test is turned round: an unknown next word dismisses them, and only a
    // value word or another credential word lets them stand, as in `cookie_secret`.
    if (among(head, weak)) return !among(next, weak_values) && !family_word(next);
    if (next == "id") return head != "session" && head != "sid" && head != "cookie";
    // For the other words an unknown next word changes nothing: `token_type` is dismissed here,
    // `token_backup` is not.
    return among(next, descriptors);
}

constexpr std::array<std::string_view, 8> token_schemes = {"bearer", "basic", "token", "apikey",
                                                           "sso-key", "negotiate", "ntlm", "dpop"};
constexpr std::array<std::string_view, 6> parameter_schemes = {"digest", "oauth", "hawk", "aws4-hmac-sha256", "hmac",
                                                               "mac"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether `text` is padded Base64 of "user:password": "Basic plan" is prose.
bool is_basic_credential(std::string_view text) {
    // Decodes six bits at a time and stops at the first byte that is ':'. For "YTpi" the values 24
    // and 19 give 'a', and adding 41 gives ':', so the answer is true at the third character.
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.empty() || text.size() % 4 != 0) return false;
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') return false;  // padding, with no ':' before it
        const auto at = alphabet.find(text[i]);
        if (at == std::string_view::npos) return false;
        // Old bits are shifted out at the top, which is well defined for an unsigned value; only
        // the newest bits, eight at a time, are ever read.
        buffer = (buffer << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (((buffer >> bits) & 0xFF) == ':') return true;
        }
    }
    return false;
}

// Reads the value as a scheme word, white space and a credential. The scheme must be the first
// word of the whole value, so a header quoted in the middle of a sentence is not matched here.
void scheme_credential(std::string_view value, std::vector<CredentialSpan>& found) {
    std::size_t start = 0;
    while (start < value.size() && is_space(value[start])) ++start;
    std::size_t end = start;
    while (end < value.size() && !is_space(value[end])) ++end;
    std::string scheme;
    for (char c : value.substr(start, end - start)) scheme += lower(c);
    const bool single = among(scheme, token_schemes);
    if (!single && !among(scheme, parameter_schemes)) return;
    std::size_t rest = end;
    while (rest < value.size() && is_space(value[rest])) ++rest;
    std::size_t last = value.size();
    while (last > rest && is_space(value[last - 1])) --last;
    // A scheme with nothing behind it holds no credential.
    if (rest >= last) return;
    const std::string_view credential = value.substr(rest, last - rest);
    // One word after a token scheme, parameters after the others: "Bearer of news" is prose.
    if (single && std::any_of(credential.begin(), credential.end(), is_space)) return;
    if (!single && credential.find('=') == std::string_view::npos) return;
    if (scheme == "basic" && !is_basic_credential(credential)) return;
    // The span leaves out the scheme and the white space around the credential: "Bearer abc" gives
    // position 7 and length 3.
    found.push_back({rest, credential.size(), "authScheme"});
}

// Keeps a prefix from matching in the middle of a longer word: the "sk-" in "task-list" has an 'a'
// in front and is passed over.
bool boundary_before(std::string_view text, std::size_t at) { return at == 0 || !is_url_safe(text[at - 1]); }

std::size_t url_safe_run(std::string_view text, std::size_t from) {
    while (from < text.size() && is_url_safe(text[from])) ++from;
    return from;
}

void jwts(std::string_view text, std::vector<CredentialSpan>& found) {
    // A JWT's header is JSON that starts with `{"`, and in Base64 that start reads "eyJ".
    for (std::size_t at = text.find("eyJ"); at != std::string_view::npos; at = text.find("eyJ", at + 1)) {
        if (!boundary_before(text, at)) continue;
        std::size_t end = url_safe_run(text, at);
        if (end >= text.size() || text[end] != '.') continue;
        const std::size_t second = end + 1;
        end = url_safe_run(text, second);
        // The second part needs at least one character. The third may be empty, as it is in an
        // unsigned token.
        if (end == second || end >= text.size() || text[end] != '.') continue;
        end = url_safe_run(text, end + 1);
        // A JWE has two parts more.
        for (int more = 0; more < 2 && end < text.size() && text[end] == '.'; ++more) end = url_safe_run(text, end + 1);
        // Another dot after five parts means a longer dotted text, so the match is given up.
        if (end < text.size() && text[end] == '.') continue;
        found.push_back({at, end - at, "genericJwt"});
        // The loop adds one, so the search goes on right behind the token and does not look inside
        // it.
        at = end - 1;
    }
}

void aws_key_ids(std::string_view text, std::vector<CredentialSpan>& found) {
    // Written as a sum because `text.size() - 20` would wrap round to a huge number for a shorter
    // text.
    for (std::size_t at = 0; at + 20 <= text.size(); ++at) {
        const std::string_view head = text.substr(at, 4);
        // Only a letter or digit in front rules a match out, which is looser than boundary_before:
        // an id behind '_' or '-' is still found.
        if ((head != "AKIA" && head != "ASIA") || (at > 0 && is_alnum(text[at - 1]))) continue;
        std::size_t end = at + 4;
        while (end < text.size() && (is_upper(text[end]) || is_ascii_digit(text[end]))) ++end;
        // The length must be exact, four characters of prefix and 16 more. A longer run of
        // capitals and digits is refused whole, not cut to 20.
        if (end - at != 20 || (end < text.size() && is_alnum(text[end]))) continue;
        found.push_back({at, 20, "awsAccessKey"});
        at = end - 1;
    }
}

struct KeyForm {
    std::string_view prefix;
    std::size_t at_least;  // characters after the prefix
    std::string_view kind;
};
constexpr std::array<KeyForm, 17> key_forms = {{{"ghp_", 30, "githubToken"},
                                                {"gho_", 30, "githubToken"},
                                                {"ghs_", 30, "githubToken"},
                                                {"ghu_", 30, "githubToken"},
                                                {"ghr_", 30, "githubToken"},
                                                {"github_pat_", 20, "githubToken"},
                                                {"glpat-", 16, "gitlabToken"},
                                                {"xoxa-", 10, "slackToken"},
                                                {"xoxb-", 10, "slackToken"},
                                                {"xoxp-", 10, "slackToken"},
                                                {"xoxr-", 10, "slackToken"},
                                                {"xoxs-", 10, "slackToken"},
                                                {"sk_live_", 10, "stripeKey"},
                                                {"sk_test_", 10, "stripeKey"},
                                                {"rk_live_", 10, "stripeKey"},
                                                {"sk-", 20, "openaiKey"},
                                                {"AIza", 30, "googleKey"}}};

void well_known_keys(std::string_view text, std::vector<CredentialSpan>& found) {
    for (const KeyForm& form : key_forms) {
        // Goes on one byte after each hit and each form searches the whole text, so spans may
        // overlap here; credential_spans sorts that out.
        for (std::size_t at = text.find(form.prefix); at != std::string_view::npos; at = text.find(form.prefix, at + 1)) {
            if (!boundary_before(text, at)) continue;
            const std::size_t end = url_safe_run(text, at + form.prefix.size());
            // The prefix is not counted: with "ghp_" and a minimum of 30, the shortest match is 34
            // characters long.
            if (end - at - form.prefix.size() < form.at_least) continue;
            found.push_back({at, end - at, form.kind});
        }
    }
}

void url_passwords(std::string_view text, std::vector<CredentialSpan>& found) {
    for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 3)) {
        std::size_t scheme = mark;
        // Walks back from "://" over the characters a URL scheme may hold, to find where it
        // starts.
        while (scheme > 0 && (is_alnum(text[scheme - 1]) || text[scheme - 1] == '+' || text[scheme - 1] == '.' ||
                              text[scheme - 1] == '-'))
            --scheme;
        // A scheme has to begin with a letter. The first test comes first because with an empty
        // scheme there is no character of it to look at.
        if (scheme == mark || !(is_lower(text[scheme]) || is_upper(text[scheme]))) continue;
        const std::size_t start = mark + 3;
        std::size_t end = start;
        while (end < text.size() && std::string_view("/?#\"'<>\\ \t\r\n").find(text[end]) == std::string_view::npos) ++end;
        const std::size_t at = text.substr(0, end).rfind('@');
        if (at == std::string_view::npos || at < start) continue;
        const std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos || colon >= at || colon + 1 == at) continue;
        found.push_back({colon + 1, at - colon - 1, "urlPassword"});
    }
}

void private_keys(std::string_view text, std::vector<CredentialSpan>& found) {
    constexpr std::string_view begin = "-----BEGIN ";
    for (std::size_t at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at + 1)) {
        const std::size_t label_end = text.find("-----", at + begin.size());
        // No dashes follow at all, so no later header could be complete either and the search can
        // end.
        if (label_end == std::string_view::npos) break;
        const std::string_view label = text.substr(at + begin.size(), label_end - at - begin.size());
        // Takes in labels such as "RSA PRIVATE KEY" and passes over certificates and public keys.
        // A line break in the label means the dashes found belong to some later line.
        if (!label.ends_with("PRIVATE KEY") || label.find('\n') != std::string_view::npos) continue;
        const std::string end_marker = "-----END " + std::string(label) + "-----";
        const std::size_t close = text.find(end_marker, label_end);
        // When the end marker is missing, as in a text cut short, everything to the end counts as
        // the key.
        const std::size_t end = close == std::string_view::npos ? text.size() : close + end_marker.size();
        found.push_back({at, end - at, "privateKey"});
        at = end - 1;
    }
}

bool is_email_local(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '+' || c == '-'; }
bool is_email_domain(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; }

void emails(std::string_view text, std::vector<CredentialSpan>& found) {
    std::size_t taken = 0;
    for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        std::size_t start = at;
        while (start > taken && is_email_local(text[start - 1])) --start;
        while (start < at && !is_alnum(text[start]) && text[start] != '_') ++start;
        // Dots and dashes at the end of the domain are given back after the run is read, so the
        // full stop of a sentence stays outside the span.
        std::size_t end = at + 1;
        while (end < text.size() && is_email_domain(text[end])) ++end;
        while (end > at + 1 && !is_alnum(text[end - 1]) && text[end - 1] != '_') --end;
        const std::string_view domain = text.substr(at + 1, end - at - 1);
        const std::size_t dot = domain.find('.');
        // The domain needs a dot that is not its first character: "root@localhost" is not taken
        // for an address.
        if (start == at || dot == std::string_view::npos || dot == 0) continue;
        found.push_back({start, end - start, "email"});
        taken = end;
        at = end - 1;
    }
}

// Expects digits only, as '0' is subtracted from each character. From the right, every second
// digit is doubled, and 9 is taken off a result above 9: 7 becomes 14 and then 5. "18" gives 8 + 2
// = 10 and passes.
bool luhn(std::string_view digits) {
    int sum = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        int d = digits[digits.size() - 1 - i] - '0';
        if (i % 2 == 1 && (d *= 2) > 9) d -= 9;
        sum += d;
    }
    return sum % 10 == 0;
}

// Digit runs apart from letters and digits: a social security number's 3-2-4 form, and 13 to 19
// digits with single spaces or dashes between them that pass the Luhn check, as card numbers do.
void numbers(std::string_view text, std::vector<CredentialSpan>& found) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!is_ascii_digit(text[at]) || (at > 0 && (is_alnum(text[at - 1]) || text[at - 1] == '_'))) continue;
        std::string digits;
        std::size_t end = at;
        while (end < text.size() && is_ascii_digit(text[end])) {
            digits += text[end++];
            // Steps over a separator only when a digit follows, so a run never ends in one, and
            // two in a row end it.
            if (end + 1 < text.size() && (text[end] == ' ' || text[end] == '-') && is_ascii_digit(text[end + 1])) ++end;
        }
        const bool apart = end == text.size() || !(is_alnum(text[end]) || text[end] == '_');
        const std::string_view run = text.substr(at, end - at);
        // Eleven characters with nine digits leave room for exactly two separators, which the
        // tests fix at positions 3 and 6.
        if (apart && run.size() == 11 && run[3] == '-' && run[6] == '-' && digits.size() == 9)
            found.push_back({at, run.size(), "ssnLike"});
        else if (apart && digits.size() >= 13 && digits.size() <= 19 && luhn(digits))
            found.push_back({at, run.size(), "creditCardLike"});
        // Skips the whole run even when it matched nothing, so no shorter number is picked out of
        // a longer one. At least one digit was read, so this never steps back.
        at = end - 1;
    }
}

}  // namespace

// Splits at bytes that are not part of a word, between digits and other characters, and at
// capitals that start a word: "oauth2Token" gives "oauth", "2", "token". Empty parts are never
// returned.
std::vector<std::string> name_parts(std::string_view name) {
    std::vector<std::string> parts;
    std::string part;
    const auto close = [&] {
        if (!part.empty()) parts.push_back(std::move(part));
        // A string that was moved from may hold anything, so it is cleared before it is filled
        // again.
        part.clear();
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!is_word_byte(c)) {
            close();
            continue;
        }
        if (!part.empty()) {
            // A part in progress means the byte before was added to it, so `i` is at least 1 here.
            const char before = name[i - 1];
            const bool digit_edge = is_ascii_digit(c) != is_ascii_digit(before);
            const bool camel = is_upper(c) && is_lower(before);
            // The last capital of a run starts the next word: "APIKey" is "API" "Key".
            const bool acronym_end = is_upper(c) && is_upper(before) && i + 1 < name.size() && is_lower(name[i + 1]);
            if (digit_edge || camel || acronym_end) close();
        }
        part += lower(c);
    }
    close();
    return parts;
}

bool is_credential_name(std::string_view name) {
    const std::vector<std::string> parts = name_parts(name);
    // One word that stands is enough, and a dismissed one only passes the question on: in
    // "pageTokenSecret", "token" is dropped because of "page", but "secret" then makes the name a
    // credential.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!family_word(parts[i])) continue;
        if (i > 0 && among(parts[i - 1], not_after)) continue;
        // A session id stands alone (`sid`, `X-Sid`); behind another word it names a record
        // (`AccountSid`, `MessageSid`).
        if (parts[i] == "sid" && i > 0 && parts[i - 1] != "x") continue;
        if (i + 1 < parts.size() && describes(parts[i], parts[i + 1])) continue;
        return true;
    }
    return false;
}

std::vector<CredentialSpan> credential_spans(std::string_view value) {
    std::vector<CredentialSpan> found;
    scheme_credential(value, found);
    jwts(value, found);
    aws_key_ids(value, found);
    well_known_keys(value, found);
    url_passwords(value, found);
    private_keys(value, found);
    // Of two forms found at one place, the named one (a JWT after "Bearer") tells the span's kind.
    std::sort(found.begin(), found.end(), [](const CredentialSpan& a, const CredentialSpan& b) {
        // The earliest start comes first and then the longest span, so the loop below meets the
        // widest match at a place before narrower ones.
        if (a.at != b.at) return a.at < b.at;
        if (a.length != b.length) return a.length > b.length;
        return a.kind != "authScheme" && b.kind == "authScheme";
    });
    std::vector<CredentialSpan> apart;
    for (const CredentialSpan& span : found) {
        // Drops a span holding a placeholder, as in "Bearer {{token}}". This comes before the
        // overlap test, so a dropped span cannot displace another one.
        if (value.substr(span.at, span.length).find("{{") != std::string_view::npos) continue;
        if (!apart.empty() && span.at < apart.back().at + apart.back().length) continue;
        apart.push_back(span);
    }
    return apart;
}

std::vector<CredentialSpan> personal_spans(std::string_view value) {
    std::vector<CredentialSpan> found;
    emails(value, found);
    numbers(value, found);
    std::sort(found.begin(), found.end(), [](const CredentialSpan& a, const CredentialSpan& b) {
        return a.at != b.at ? a.at < b.at : a.length > b.length;
    });
    // A number read inside an address, or one an address starts inside, is masked with it: one
    // span over both, so that whatever masks them covers each byte once and leaves none out.
    std::vector<CredentialSpan> apart;
    for (const CredentialSpan& span : found) {
        if (!apart.empty() && span.at < apart.back().at + apart.back().length) {
            CredentialSpan& last = apart.back();
            // Takes the larger end, since a span lying inside the last one must not shorten it.
            // Spans 0 to 10 and 8 to 15 become 0 to 15, with the kind of the first.
            last.length = std::max(last.at + last.length, span.at + span.length) - last.at;
            continue;
        }
        apart.push_back(span);
    }
    return apart;
}

bool names_authorization(std::string_view name) {
    const std::vector<std::string> parts = name_parts(name);
    // A match anywhere in the name counts, and only as a whole word: "X-Auth-User" matches,
    // "author" does not.
    return std::any_of(parts.begin(), parts.end(), [](const std::string& part) { return part == "auth" || part == "authorization"; });
}

// Tells a scheme name standing alone, such as "Bearer", from one with a credential behind it,
// which scheme_credential handles.
bool is_bare_scheme(std::string_view value) {
    const std::string_view word = trim(value);
    if (word.empty() || std::any_of(word.begin(), word.end(), is_space)) return false;
    std::string scheme;
    for (char c : word) scheme += lower(c);
    return among(scheme, token_schemes) || among(scheme, parameter_schemes);
}

bool looks_random(std::string_view word) {
    constexpr std::size_t min_length = 16;
    if (word.size() < min_length) return false;
    int last = -1;
    std::size_t changes = 0;
    for (char c : word) {
        const int kind = is_ascii_digit(c) ? 0 : is_upper(c) ? 1 : is_lower(c) ? 2 : -1;
        if (kind < 0) {
            // These symbols are allowed but are no kind of their own: `last` stays as it is across
            // them. Any other byte, a space included, rules the word out.
            if (std::string_view("+/=_-.~:").find(c) == std::string_view::npos) return false;
            continue;
        }
        if (last >= 0 && kind != last) ++changes;
        last = kind;
    }
    // Asks for at least one change between digits, capitals and small letters per four characters.
    // "configuration2024" has 17 characters and one change, and 4 is below 17, so it does not look
    // random.
    return changes * 4 >= word.size();
}

}  // namespace morvane::engine
