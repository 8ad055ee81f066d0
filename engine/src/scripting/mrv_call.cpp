/*
 * Runs the named operations a script asks its host for: HMAC, SHA-256, base64 in two alphabets,
 * and reading and signing JWTs. An operation's name and JSON arguments go to run_mrv_operation,
 * whose helpers turn arguments into bytes with material, compute through OpenSSL and turn the
 * bytes back into text. Failures travel upwards as a Result; mrv_call wraps the same path for
 * callers that hold JSON text and answers with either a value or an error. What outlives a call is
 * OpenSSL's: HMAC contexts per thread and one SHA-256 handle for the process.
 */
#include <morvane/engine/scripting/mrv_call.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <morvane/engine/text.hpp>
#include <morvane/schema/json_text.hpp>

namespace morvane::engine::scripting {

namespace {

using schema::Error;
using schema::Json;
using schema::Result;

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bytes that are not UTF-8 become replacement characters here; with the strict handler dump would
// throw on them.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
// Puts a caller's name into an error message as a JSON string, so quotes and control characters in
// it come out escaped.
std::string json_quoted(std::string_view text) { return compact(Json(std::string(text))); }

// Three bytes make 24 bits, read as four 6-bit digits. A single byte left over, such as "M" (77),
// gives the digits 19 and 16, so "TQ", with "==" added when padding is asked for.
std::string to_base64(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                                std::uint8_t(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
    }
    // Zero, one or two bytes are left; the missing low bits count as zero, which is what
    // from_base64 later insists on.
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (rest == 2) out += alphabet[(n >> 6) & 63];
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

// One alphabet, padding either required and canonical or refused; non-zero unused bits refused.
std::optional<std::string> from_base64(std::string_view text, std::string_view alphabet, bool padded) {
    std::size_t padding = 0;
    if (padded) {
        // Padded text comes in whole groups of four. At most two "=" are taken off the end; a
        // third stays in the text and fails the alphabet lookup below.
        if (text.size() % 4 != 0) return std::nullopt;
        while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') ++padding;
        text.remove_suffix(padding);
    }
    // One digit beyond a full group carries 6 bits, too few for a byte, so no encoder produces
    // such a length.
    if (text.size() % 4 == 1) return std::nullopt;
    if (padded && padding != (4 - text.size() % 4) % 4) return std::nullopt;
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto digit = alphabet.find(c);
        if (digit == std::string_view::npos) return std::nullopt;
        // Old bits are shifted out at the top of the unsigned buffer, which is harmless: no more
        // than the low 12 bits are still to be read at this point.
        buffer = (buffer << 6) | std::uint32_t(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((buffer >> bits) & 0xff);
        }
    }
    // "TQ==" leaves 4 unused bits, all zero, and decodes to "M". "TR==" would give the same byte
    // but leaves 0001 behind, so it is refused and each byte string keeps a single spelling per
    // alphabet and padding style.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // The cast matters where char is signed: a byte from 0x80 up would otherwise give a
        // negative index.
        out += digits[std::uint8_t(c) >> 4];
        out += digits[std::uint8_t(c) & 15];
    }
    return out;
}

// Null when args is no object or lacks the name. A member that is present but JSON null still
// gives a pointer, so callers that care test is_null themselves. The pointer looks into args and
// is good only while args lives unchanged.
const Json* member(const Json& args, std::string_view name) {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(std::string(name));
    return it == args.end() ? nullptr : &*it;
}

// A value of another type counts as missing: an algorithm of 5 gives the fallback, not an error.
std::string text_or(const Json* value, std::string fallback) {
    return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

// Touches A to Z alone, so the result does not depend on the locale and the bytes of UTF-8
// characters pass through.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// Takes the oldest error in this thread's OpenSSL queue and empties the rest, so that a later
// failure does not report a leftover of this one. Call it right after the call that failed.
std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

// The values index both contexts_ and the names in MacContexts::get, so the order here and there
// must stay the same.
enum class Digest { Sha256, Sha384, Sha512 };

// Fetching an algorithm costs several times hashing a short text, so each thread keeps one
// context per digest and gives it the key anew for every MAC.
class MacContexts {
public:
    // A failed fetch leaves mac_ null; get then returns null and hmac reports the failure.
    MacContexts() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {}
    ~MacContexts() {
        // Slots no MAC has used yet are null, which the free function ignores.
        for (EVP_MAC_CTX* ctx : contexts_) EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac_);
    }
    // A copy would free the same OpenSSL objects a second time.
    MacContexts(const MacContexts&) = delete;
    MacContexts& operator=(const MacContexts&) = delete;

    // Makes the digest's context on first use and hands out the same one afterwards. The context
    // stays owned by this object. After a failure the slot is null again, so the next call makes
    // another attempt.
    EVP_MAC_CTX* get(Digest digest) {
        EVP_MAC_CTX*& ctx = contexts_[std::size_t(digest)];
        if (ctx || !mac_) return ctx;
        static constexpr std::array<const char*, 3> names = {"SHA256", "SHA384", "SHA512"};
        ctx = EVP_MAC_CTX_new(mac_);
        // A size of 0 lets OpenSSL measure the name itself. The digest stays set in the context,
        // which is why hmac passes no parameters when it gives the key.
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(names[std::size_t(digest)]), 0),
            OSSL_PARAM_construct_end()};
        if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
            EVP_MAC_CTX_free(ctx);
            ctx = nullptr;
        }
        return ctx;
    }

private:
    EVP_MAC* mac_;
    std::array<EVP_MAC_CTX*, 3> contexts_{};
};

// Returns the raw MAC: 32, 48 or 64 bytes for the three digests. The context is this thread's own,
// so no lock is needed, and EVP_MAC_init starts it afresh even if an earlier call stopped halfway.
Result<std::string> hmac(Digest digest, std::string_view key, std::string_view data) {
    thread_local MacContexts contexts;
    EVP_MAC_CTX* ctx = contexts.get(digest);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    std::size_t length = 0;
    // A key pointer even for the empty key: without one the context would keep the last key.
    static const unsigned char empty = 0;
    const auto* key_bytes = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
    if (!ctx || EVP_MAC_init(ctx, key_bytes, key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(ctx, mac.data(), &length, mac.size()) != 1)
        return Error::format("HMAC failed: {}", openssl_reason());
    return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

Result<std::string> sha256(std::string_view data) {
    // Fetched once, by whichever thread comes first, and shared from then on; it is kept until the
    // process ends.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!md || EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr) != 1)
        return Error::format("SHA-256 failed: {}", openssl_reason());
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// The limit itself is still accepted: 16384 bits sign, 16385 do not.
constexpr int max_rsa_key_bits = 16384;

// Reads the DER bytes as PKCS#8, checks that the key is RSA and not too long, then signs the
// SHA-256 of input with OpenSSL's default RSA padding, PKCS#1 v1.5, which is what RS256 means. The
// result is the raw signature; op_jwt_sign encodes it.
Result<std::string> rs256(const std::string& der, std::string_view input) {
    // The d2i function moves the pointer it is given past what it read, so it gets this copy.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, long(der.size())), PKCS8_PRIV_KEY_INFO_free);
    if (!info) return Error::format("mrv.jwt.sign: not a PKCS#8 RSA key: {}", openssl_reason());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKCS82PKEY(info.get()), EVP_PKEY_free);
    if (!key) return Error::format("mrv.jwt.sign: not a PKCS#8 RSA key: {}", openssl_reason());
    // PKCS#8 wraps other kinds of key as well, an EC key for instance, and those parse without
    // error up to here.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return Error("mrv.jwt.sign: not a PKCS#8 RSA key: the key is not an RSA key");
    // Signing takes the cube of the key's length: a key a script brings of 64k bits signs for
    // minutes inside one call its time limit cannot stop. No signing key in use is that long.
    if (const int bits = EVP_PKEY_get_bits(key.get()); bits > max_rsa_key_bits)
        return Error::format("mrv.jwt.sign: the RSA key has {} bits, more than the {} this signs with", bits,
                             max_rsa_key_bits);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    // With no output buffer EVP_DigestSign only tells how much room the signature needs, 256 bytes
    // for a 2048-bit key; the second call below does the signing.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
        return Error::format("mrv.jwt.sign: signing failed: {}", openssl_reason());
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
        return Error::format("mrv.jwt.sign: signing failed: {}", openssl_reason());
    // The first length was an upper bound, the second call set the real one.
    signature.resize(length);
    return signature;
}

// A missing algorithm means sha256, a missing key or data means empty bytes, a missing encoding
// means hex. Key and data are read before the algorithm is judged, so their errors are reported
// first.
Result<Json> op_hmac(const Json& args) {
    const std::string algorithm = text_or(member(args, "algorithm"), "sha256");
    auto key = material(member(args, "key"), "key");
    if (!key) return std::move(key).error();
    auto data = material(member(args, "data"), "data");
    if (!data) return std::move(data).error();
    const std::string lowered = ascii_lower(algorithm);
    // The last branch is spelt as an optional so that it shares a type with nullopt; the other
    // branches then convert to it.
    std::optional<Digest> digest = lowered == "sha256" ? Digest::Sha256
                                   : lowered == "sha384" ? Digest::Sha384
                                   : lowered == "sha512" ? std::optional(Digest::Sha512)
                                                         : std::nullopt;
    if (!digest) return Error::format("mrv.hmac: unsupported algorithm {} (sha256, sha384, sha512)", json_quoted(lowered));
    auto mac = hmac(*digest, *key, *data);
    if (!mac) return std::move(mac).error();
    auto encoded = encode(*mac, member(args, "encoding"));
    if (!encoded) return std::move(encoded).error();
    return Json(*encoded);
}

// Missing data hashes as the empty string. The 32 digest bytes come back as 64 hex digits unless
// another encoding is named.
Result<Json> op_sha256(const Json& args) {
    auto data = material(member(args, "data"), "data");
    if (!data) return std::move(data).error();
    auto digest = sha256(*data);
    if (!digest) return std::move(digest).error();
    auto encoded = encode(*digest, member(args, "encoding"));
    if (!encoded) return std::move(encoded).error();
    return Json(*encoded);
}

// The bytes fb ff give "+/8=" in the standard form and "-_8" in the url form, which carries no
// padding.
Result<Json> op_base64_encode(const Json& args, bool url) {
    auto data = material(member(args, "data"), "data");
    if (!data) return std::move(data).error();
    return Json(url ? to_base64(*data, url_alphabet, false) : to_base64(*data, standard_alphabet, true));
}

// Both decode operations accept either alphabet, padded or not; op serves only to name the caller
// in messages. The bytes must be UTF-8 because the answer is a JSON string. Missing data decodes
// to an empty string.
Result<Json> op_base64_decode(const Json& args, std::string_view op) {
    const auto bytes = decode_base64(text_or(member(args, "data"), ""));
    if (!bytes) return Error::format("mrv.{}: not valid base64", op);
    if (!is_valid_utf8(*bytes)) return Error::format("mrv.{}: the decoded bytes are not UTF-8 text", op);
    return Json(*bytes);
}

// Reads the claims out of the middle segment. The header and the signature are not looked at, so a
// result says nothing about whether the token was signed by anyone.
Result<Json> op_jwt_decode(const Json& args) {
    // The token is copied because the string text_or returns is gone after this statement.
    const std::string token(trim(text_or(member(args, "token"), "")));
    const auto first_dot = token.find('.');
    if (first_dot == std::string::npos)
        return Error("mrv.jwt.decode: not a JWT (expected three dot-separated segments)");
    const auto second_dot = token.find('.', first_dot + 1);
    // In "aa.bb.cc" the dots are at 2 and 5, so 5 - 2 - 1 = 2 characters are taken. Without a
    // second dot the payload runs to the end of the token.
    const std::string payload = token.substr(first_dot + 1, second_dot == std::string::npos
                                                                ? std::string::npos
                                                                : second_dot - first_dot - 1);
    if (payload.empty()) return Error("mrv.jwt.decode: not a JWT (expected three dot-separated segments)");
    const auto bytes = decode_base64(payload);
    if (!bytes) return Error("mrv.jwt.decode: payload is not base64url");
    auto claims = schema::parse_json_text(*bytes, "");
    if (!claims) return Error::format("mrv.jwt.decode: payload is not JSON: {}", claims.error().message);
    return claims;
}

// Builds claims and header first, then signs their encoded text with the method alg names: hmac
// for the HS family, rs256 for RS256. Payload and header are copied, so the caller's arguments
// stay as they were.
Result<Json> op_jwt_sign(const Json& args) {
    const Json* options = member(args, "options");
    // Options of another type, a string for example, count as none, which means HS256 and no
    // expiry.
    if (options && !options->is_object()) options = nullptr;
    // A misspelt option would otherwise be dropped in silence: `{algorithm: "RS256"}` signed HS256.
    if (options) {
        for (const auto& option : options->items()) {
            const std::string& name = option.key();
            if (name != "alg" && name != "expiresIn" && name != "header") {
                return Error::format("mrv.jwt.sign: unknown option {} (alg, expiresIn, header)", json_quoted(name));
            }
        }
    }
    // The upper-case form is used for choosing the method and is also what the header will say, so
    // "hs256" signs as HS256.
    const std::string alg = ascii_upper(options ? text_or(member(*options, "alg"), "HS256") : "HS256");

    const Json* payload = member(args, "payload");
    Json claims = Json::object();
    if (payload && payload->is_object()) {
        claims = *payload;
    } else if (payload && !payload->is_null()) {
        // Missing and null payloads give empty claims; arrays, strings and numbers end here.
        return Error("mrv.jwt.sign: the payload must be an object");
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t now = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    // An iat in the payload is kept, but the expiry is still counted from the clock: with iat 100,
    // a clock at 1000 and expiresIn 60, exp becomes 1060.
    if (!claims.contains("iat")) claims["iat"] = now;
    if (const Json* expires = options ? member(*options, "expiresIn") : nullptr) {
        // Stays empty for anything but a whole number of seconds from zero up: 60 and 60.0 count,
        // while -5, 1.5 and "1h" leave exp as the payload had it. Unsigned is asked first because
        // is_number_integer is true for unsigned values too.
        std::optional<std::int64_t> seconds;
        if (expires->is_number_unsigned()) seconds = std::int64_t(expires->get<std::uint64_t>());
        else if (expires->is_number_integer() && expires->get<std::int64_t>() >= 0) seconds = expires->get<std::int64_t>();
        else if (expires->is_number_float()) {
            const double value = expires->get<double>();
            if (value >= 0 && value == double(std::int64_t(value))) seconds = std::int64_t(value);
        }
        if (seconds) claims["exp"] = now + *seconds;  // in place when the payload has one
    }
    const Json* given_header = options ? member(*options, "header") : nullptr;
    Json header = given_header && given_header->is_object() ? *given_header : Json::object();
    // Set after the caller's header is copied, so an alg given there cannot disagree with the
    // method that signs. A typ given there is kept.
    header["alg"] = alg;
    if (!header.contains("typ")) header["typ"] = "JWT";

    // The signature covers exactly these characters, and the same string goes into the token at
    // the end; writing the JSON a second time could differ from what was signed.
    const std::string input = to_base64(compact(header), url_alphabet, false) + "." +
                              to_base64(compact(claims), url_alphabet, false);
    std::string signature;
    if (alg == "HS256" || alg == "HS384" || alg == "HS512") {
        auto key = material(member(args, "key"), "key");
        if (!key) return std::move(key).error();
        // material gives empty bytes for a missing key, so this catches a missing key as well as
        // an empty one. op_hmac, by contrast, takes an empty key.
        if (key->empty()) return Error("mrv.jwt.sign: a shared-secret algorithm needs a key");
        // A private or public key used as a shared secret signs with text anyone holding the
        // public half can read.
        const std::size_t start = key->find_first_not_of(" \t\r\n");
        if (start != std::string::npos && key->compare(start, 10, "-----BEGIN") == 0) {
            return Error::format("mrv.jwt.sign: {} needs a shared secret, not a PEM key (RS256 signs with a private key)",
                                 alg);
        }
        const Digest digest = alg == "HS256" ? Digest::Sha256 : alg == "HS384" ? Digest::Sha384 : Digest::Sha512;
        auto mac = hmac(digest, *key, input);
        if (!mac) return std::move(mac).error();
        signature = std::move(mac).value();
    } else if (alg == "RS256") {
        const Json* key = member(args, "key");
        // The {hex} and {base64} forms that material reads are not accepted for this key.
        if (!key || !key->is_string()) return Error("mrv.jwt.sign: RS256 needs a PKCS#8 PEM private key as a string");
        const auto der = pem_to_der(key->get<std::string>());
        if (!der) return Error("mrv.jwt.sign: the key is not valid PEM");
        auto signed_input = rs256(*der, input);
        if (!signed_input) return std::move(signed_input).error();
        signature = std::move(signed_input).value();
    } else {
        return Error::format("mrv.jwt.sign: unsupported alg {} (HS256, HS384, HS512, RS256)", json_quoted(alg));
    }
    return Json(input + "." + to_base64(signature, url_alphabet, false));
}

}  // namespace

// Names match exactly, case included. The script binding in sandbox.cpp calls this directly with
// arguments already read, and mrv_call reaches it with parsed text.
Result<Json> run_mrv_operation(std::string_view op, const Json& args) {
    if (op == "hmac") return op_hmac(args);
    if (op == "sha256") return op_sha256(args);
    if (op == "base64.encode") return op_base64_encode(args, false);
    if (op == "base64url.encode") return op_base64_encode(args, true);
    if (op == "base64.decode" || op == "base64url.decode") return op_base64_decode(args, op);
    if (op == "jwt.decode") return op_jwt_decode(args);
    if (op == "jwt.sign") return op_jwt_sign(args);
    return Error::format("mrv: unknown function {}", json_quoted(op));
}

namespace {

std::string mrv_error_answer(std::string message) {
    Json answer = Json::object();
    answer["error"] = std::move(message);
    return compact(answer);
}

}  // namespace

// Text in, text out: base64.encode with {"data":"M"} gives {"value":"TQ=="}. A failure comes back
// as {"error": message} in the same way, so the caller tells the two apart by the member present.
// Arguments are parsed before the name is looked at.
std::string mrv_call(std::string_view op, std::string_view args_json) {
    Json args;
    auto parsed = schema::parse_json_text(args_json, "");
    if (!parsed) return mrv_error_answer(fmt::format("bad arguments: {}", parsed.error().message));
    args = std::move(*parsed);
    auto result = run_mrv_operation(op, args);
    if (!result) return mrv_error_answer(std::move(result).error().message);
    Json answer = Json::object();
    answer["value"] = std::move(result).value();
    return compact(answer);
}

// Turns an argument into bytes. Missing or null gives none, a string gives its UTF-8 bytes, an
// object must say hex or base64, and other values give their compact JSON, so 42 becomes "42".
// When an object has both as strings, hex wins.
Result<std::string> material(const Json* value, std::string_view name) {
    if (!value || value->is_null()) return std::string();
    if (value->is_string()) return value->get<std::string>();
    if (value->is_object()) {
        if (const Json* hex = member(*value, "hex"); hex && hex->is_string()) {
            auto bytes = decode_hex(hex->get<std::string>());
            if (!bytes) return Error::format("{}: not valid hex", name);
            return std::move(*bytes);
        }
        if (const Json* b64 = member(*value, "base64"); b64 && b64->is_string()) {
            auto bytes = decode_base64(b64->get<std::string>());
            if (!bytes) return Error::format("{}: not valid base64", name);
            return std::move(*bytes);
        }
        return Error::format("{}: expected a string, {{hex: \u2026}} or {{base64: \u2026}}", name);
    }
    return compact(*value);
}

// Hex unless a string says otherwise. Names are compared as written: "HEX" is refused, though
// op_hmac accepts its algorithm in either case.
Result<std::string> encode(std::string_view bytes, const Json* encoding) {
    if (!encoding || !encoding->is_string()) return to_hex(bytes);
    const std::string name = encoding->get<std::string>();
    if (name == "hex") return to_hex(bytes);
    if (name == "base64") return to_base64(bytes, standard_alphabet, true);
    if (name == "base64url") return to_base64(bytes, url_alphabet, false);
    return Error::format("unsupported encoding {} (hex, base64, base64url)", json_quoted(name));
}

// Tries the four strict forms in turn. "TQ" fails as padded text and passes as unpadded; "-_8"
// passes only the last. The order cannot change the result, since text valid in both alphabets
// uses just the digits they share. Text mixing "+" with "-" fails all four.
std::optional<std::string> decode_base64(std::string_view text) {
    text = trim(text);
    for (const auto& [alphabet, padded] : {std::pair{standard_alphabet, true}, std::pair{standard_alphabet, false},
                                           std::pair{url_alphabet, true}, std::pair{url_alphabet, false}}) {
        if (auto bytes = from_base64(text, alphabet, padded)) return bytes;
    }
    return std::nullopt;
}

// Two digits make a byte, high one first: "4d" is 4 * 16 + 13 = 77. Empty text gives empty bytes,
// not a failure, and a "0x" prefix is refused since x is no digit.
std::optional<std::string> decode_hex(std::string_view text) {
    text = trim(text);
    if (text.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += char(high * 16 + low);
    }
    return out;
}

// Joins the lines between the markers and decodes them as padded standard base64. The label in the
// markers is not examined; rs256 finds out what the bytes are. Header lines such as "Proc-Type:
// ..." make the decoding fail, because ":" is not in the alphabet.
std::optional<std::string> pem_to_der(std::string_view text) {
    std::string body;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        // Without a further newline the rest becomes empty, which ends the loop after this line.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.starts_with("-----")) continue;
        body += line;
    }
    return from_base64(body, standard_alphabet, true);
}

}  // namespace morvane::engine::scripting
