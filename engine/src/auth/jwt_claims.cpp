/*
 * Reads the claims object from the middle part of a JWT. jwt_claims cuts out the payload, decodes
 * it from base64url and parses it as JSON; a failure in one of these steps gives nullopt. The
 * signature is not examined, so the result is what the token says of itself.
 */
#include <morvane/engine/auth/jwt_claims.hpp>

#include <cstdint>
#include <string>

#include <morvane/schema/json_text.hpp>

namespace morvane::engine::auth {

namespace {

std::optional<std::string> base64url_decode(std::string_view text) {
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // Four characters carry three bytes, and a remainder of 2 or 3 gives one or two more. One lone
    // character holds 6 bits, less than a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        const int value = sextet(c);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // "QQ" decodes to "A" with four zero bits left over; "QR" leaves 0001 and is refused.
    if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;  // stray bits in the last character
    return out;
}

}  // namespace

std::optional<schema::Json> jwt_claims(std::string_view token) {
    const std::size_t first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view payload = token.substr(first + 1);
    payload = payload.substr(0, payload.find('.'));
    while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
    const std::optional<std::string> decoded = base64url_decode(payload);
    if (!decoded) return std::nullopt;
    schema::Json value = schema::parse_json_or_discarded(*decoded);
    if (!value.is_object()) return std::nullopt;  // a parse failure is "discarded", no object either
    return value;
}

}  // namespace morvane::engine::auth
