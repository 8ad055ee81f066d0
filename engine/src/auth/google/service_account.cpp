/*
 * Reads a Google service account key file and signs RS256 JWTs with its private key through
 * OpenSSL. ServiceAccount::parse checks the file and keeps three of its fields as text.
 * custom_token builds a set of claims and hands them to sign_jwt, which decodes the PEM text,
 * loads the key, signs and frees the key again on each call. A malformed private key therefore
 * passes parse and is first reported when something is signed.
 */
#include <morvane/engine/auth/google/service_account.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <variant>

#include <morvane/engine/base64.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/schema/json_text.hpp>

#include "auth/auth_error.hpp"

namespace morvane::engine::auth {

namespace {

// JWTs use the URL-safe alphabet without padding: the bytes FB FF encode to "+/8=" and become
// "-_8".
std::string base64url(std::string_view bytes) {
    std::string out = base64(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// Strict standard base64: the RFC 4648 alphabet, canonical "=" padding.
schema::Result<std::string> decode_standard_base64(std::string_view text) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) {
        return schema::Error::format("the base64 text is {} characters long, not a multiple of 4", text.size());
    }
    // At most two "=" at the very end count as padding. One anywhere else stays in the text and is
    // refused below as an invalid character.
    std::size_t padding = 0;
    while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const std::size_t digit = alphabet.find(text[i]);
        if (digit == std::string_view::npos) {
            return schema::Error::format("invalid base64 character '{}' at offset {}", text[i], i);
        }
        // `buffer` is never masked: at most its low 12 bits are still needed, and older ones shift
        // out of the unsigned value harmlessly.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Bits left over after the last whole byte must be zero, so each byte string has just one
    // accepted spelling. "TQ==" gives 12 bits, of which 8 make "M" and the last 4 are 0000; "TR=="
    // leaves 0001 and is refused.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return schema::Error("the base64 text has trailing bits set");
    return out;
}

// Reports the oldest error in the thread's OpenSSL queue and empties the rest, so that leftovers
// do not turn up as the reason of a later, unrelated failure.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "the key was refused";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

// The reader's reason without the text it read last, which in a cut key file is the key itself.
std::string reason_only(std::string_view what) {
    constexpr std::string_view quoted = "; last read: '";
    const std::size_t from = what.find(quoted);
    if (from == std::string_view::npos) return std::string(what);
    std::string out(what.substr(0, from));
    // The search runs from the end because the quoted text may itself contain this marker, and
    // stopping at an earlier one would let part of the quote through. The +1 skips the closing
    // quote, so what is kept starts at "; expected ".
    if (const std::size_t expected = what.rfind("'; expected "); expected != std::string_view::npos && expected > from) {
        out += what.substr(expected + 1);
    }
    return out;
}

using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Gives the key, or the text of why there is none. d2i advances the pointer it is given, hence the
// separate `cursor`. The key built from `info` is independent of it, so `info` can be freed on
// return.
std::variant<PrivateKey, std::string> load_pkcs8_rsa(const std::string& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())), PKCS8_PRIV_KEY_INFO_free);
    if (!info) return openssl_error();
    PrivateKey key(EVP_PKCS82PKEY(info.get()), EVP_PKEY_free);
    if (!key) return openssl_error();
    // PKCS#8 can hold other key types too. They would load without complaint, but sign_jwt's
    // header promises RS256, so they are refused here.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::string("the key is not an RSA key");
    return key;
}

}  // namespace

EngineResult<ServiceAccount> ServiceAccount::parse(std::string_view key_file) {
    const auto invalid = [](std::string_view why) {
        return auth_error(fmt::format("service account JSON is invalid ({}) — paste the whole key file", why));
    };
    // The reader keeps the last of repeated keys, so the three fields are counted as it goes.
    std::optional<std::string> duplicate;
    std::set<std::string> seen;
    const auto check = [&](const std::string& name) {
        const bool field = name == "project_id" || name == "client_email" || name == "private_key";
        // Only the first repeated field is remembered, and names other than the three may repeat
        // freely.
        if (field && !seen.insert(name).second && !duplicate) duplicate = name;
    };
    auto parsed = schema::parse_json_text(key_file, "", check);
    // The parse error can quote the text around the fault, which may be private key material, so
    // it passes through reason_only before it is shown.
    if (!parsed) return invalid(reason_only(parsed.error().message));
    if (duplicate) return invalid(fmt::format("duplicate field `{}`", *duplicate));
    const schema::Json& document = *parsed;
    if (!document.is_object()) return invalid("the key file is not a JSON object");
    ServiceAccount account;
    // Each name is paired with a pointer to the member it fills, so the three fields get the same
    // checks. Empty strings pass this loop and are caught after it.
    for (const auto& [name, slot] : {std::pair{"project_id", &account.project_id},
                                     std::pair{"client_email", &account.client_email},
                                     std::pair{"private_key", &account.private_key}}) {
        const auto found = document.find(name);
        if (found == document.end()) return invalid(fmt::format("missing field `{}`", name));
        if (!found->is_string()) return invalid(fmt::format("field `{}` is not a string", name));
        *slot = found->get<std::string>();
    }
    if (account.project_id.empty() || account.client_email.empty() || account.private_key.empty()) {
        return auth_error("service account JSON is missing project_id / client_email / private_key");
    }
    return account;
}

// Builds header.claims.signature, each part base64url-encoded. The signature covers exactly the
// first two parts with the dot between them, so nothing may be added to `input` before signing is
// done.
EngineResult<std::string> ServiceAccount::sign_jwt(const nlohmann::ordered_json& claims) const {
    static constexpr std::string_view header = R"({"alg":"RS256","typ":"JWT"})";
    std::string input = base64url(header);
    input += '.';
    // dump() throws on invalid UTF-8 by default; with `replace` such bytes become U+FFFD and
    // signing goes on.
    input += base64url(claims.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));

    auto der = google::pem_to_der(private_key);
    if (!der) return auth_error(fmt::format("service account private_key is not valid PEM: {}", der.error().message));
    auto loaded = load_pkcs8_rsa(der.value());
    if (auto* why = std::get_if<std::string>(&loaded)) {
        return auth_error(fmt::format("service account private_key is not a PKCS#8 RSA key: {}", *why));
    }
    const PrivateKey& key = std::get<PrivateKey>(loaded);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    // The first EVP_DigestSign call has no output buffer and only reports the size needed, which
    // is 256 bytes for a 2048-bit key. The second call writes the signature. `data` points into
    // `input`, which must stay unchanged until then.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()) != 1) {
        return auth_error(fmt::format("JWT signing failed: {}", openssl_error()));
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data, input.size()) != 1) {
        return auth_error(fmt::format("JWT signing failed: {}", openssl_error()));
    }
    // The second call sets `length` to the bytes really written, which may be fewer than the size
    // first reported.
    signature.resize(length);
    input += '.';
    input += base64url(signature);
    return input;
}

// The token is valid for one hour from now: issued at 1700000000, it expires at 1700003600. The
// account is both issuer and subject, while the user goes in `uid`. `tenant_id` is left out
// entirely when no tenant is given.
EngineResult<std::string> ServiceAccount::custom_token(std::string_view uid, std::optional<std::string_view> tenant) const {
    const std::uint64_t now = google::unix_now();
    nlohmann::ordered_json claims;
    claims["iss"] = client_email;
    claims["sub"] = client_email;
    claims["aud"] = google::custom_token_audience;
    claims["iat"] = now;
    claims["exp"] = now + 3600;
    claims["uid"] = uid;
    if (tenant) claims["tenant_id"] = *tenant;
    return sign_jwt(claims);
}

namespace google {

// Joins the lines between the "-----" markers into one base64 text. CRLF endings, indentation and
// blank lines are tolerated, and a last line without a newline is still read. The marker's label
// is not examined; whether the bytes are a PKCS#8 RSA key is decided in load_pkcs8_rsa.
schema::Result<std::string> pem_to_der(std::string_view pem) {
    std::string body;
    while (!pem.empty()) {
        const std::size_t end = pem.find('\n');
        std::string_view line = pem.substr(0, end);
        pem = end == std::string_view::npos ? std::string_view() : pem.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.starts_with("-----")) continue;
        body += line;
    }
    return decode_standard_base64(body);
}

std::uint64_t unix_now() {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // A clock set before 1970 gives 0; casting the negative count would wrap to a huge timestamp.
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

}  // namespace google

}  // namespace morvane::engine::auth
