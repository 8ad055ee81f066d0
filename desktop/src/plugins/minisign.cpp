/*
 * Checks minisign signatures on updates with OpenSSL's Ed25519 and BLAKE2b-512. parse_minisign_key
 * turns the key file into the MinisignKey that both checks take. signed_comment validates the
 * layout of the signature file, its key id and the global signature over the comment;
 * verify_minisign runs it first and relies on those checks before it verifies the signature over
 * the data itself.
 */
#include "plugins/minisign.hpp"

#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace morvane::desktop::plugins {

using schema::Error;
using schema::Result;

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The file's lines without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
    // line end adds no empty line.
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == text.npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, std::string_view signature, std::string_view data) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest type is null because Ed25519 hashes the message itself, so the whole message goes
    // in with one call. A key or context that could not be made counts as a failed verification.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
    return std::string(reinterpret_cast<char*>(digest), size);
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    // Only fill at the very end is stripped; an "=" left anywhere else has no value and fails the
    // decoding.
    std::size_t fill = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text.substr(0, text.size() - fill)) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        // Six bits come in per character and a byte goes out once eight are held. For "TQ==", 19
        // and then 16 give 1232 in 12 bits; shifting right by 4 leaves 77, "M", and the last 4
        // bits are dropped.
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xFF);
        }
    }
    return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix)) return Error("the update key is not a minisign public key");
    auto raw = decode_base64(lines[1]);
    // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the public key.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return Error("the update key is not a minisign public key");
    MinisignKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), key.public_key.begin());
    return key;
}

Result<void> verify_minisign(const MinisignKey& key, std::string_view signature_file, std::string_view data) {
    auto comment = signed_comment(key, signature_file);
    if (!comment) return std::move(comment).error();
    const Error bad("The update's signature does not verify against Morvane's update key.");
    auto lines = lines_of(signature_file);
    // signed_comment has already found four lines and a 74-byte decoding here, so the index and
    // the dereferences below hold only because it ran first.
    auto sig = decode_base64(lines[1]);
    std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    std::string_view signature = std::string_view(*sig).substr(10);
    std::optional<std::string> message;
    // For "ED" the signature covers the BLAKE2b-512 digest, for "Ed" the data itself; a failed
    // hash leaves `message` empty and is refused below.
    if (algorithm == "ED") message = blake2b512(data);
    else if (algorithm == "Ed") message = std::string(data);
    if (!message || !ed25519_verify(key.public_key, signature, *message)) return bad;
    return {};
}

Result<std::string> signed_comment(const MinisignKey& key, std::string_view signature_file) {
    const Error bad("The update's signature does not verify against Morvane's update key.");
    auto lines = lines_of(signature_file);
    if (lines.empty() || signature_file.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return Error("The update carries no signature.");
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) return bad;
    auto sig = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // 74 bytes: algorithm 2, key id 8, signature 64. The global signature is a bare 64.
    if (!sig || sig->size() != 74 || !global || global->size() != 64) return bad;
    std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    // Compared as bytes: a key id byte from 0x80 up is negative as a char.
    auto same_byte = [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); };
    // The id match only gives a wrong key its own message; the proof is the verification further
    // down.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2, same_byte))
        return Error("The update was signed with a key other than Morvane's update key.");
    std::string_view signature = std::string_view(*sig).substr(10);
    if (algorithm != "ED" && algorithm != "Ed") return bad;

    // The trusted comment is signed together with the signature, so it cannot be swapped.
    const std::string comment(lines[2].substr(trusted_prefix.size()));
    if (!ed25519_verify(key.public_key, *global, std::string(signature) + comment)) return bad;
    return comment;
}

}  // namespace morvane::desktop::plugins
