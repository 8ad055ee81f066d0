/*
 * Applies one named text operation to an input string and returns the result as a new string,
 * holding no state between calls. The entry point compares the operation name against a fixed list
 * and hands the work to the Base64 and case helpers here or to the path helpers. Failures are not
 * reported: undecodable Base64 or a selection without a result gives an empty string, and an
 * unknown operation returns the input unchanged.
 */
#include "morvane/engine/chain/transform.hpp"

#include <array>
#include <optional>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "morvane/engine/path/chars.hpp"
#include "morvane/engine/path/select.hpp"
#include "morvane/engine/text.hpp"

namespace morvane::engine::chain {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t chunk = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            // The unsigned cast keeps bytes from 0x80 up from sign-extending over the rest of the
            // chunk.
            chunk = (chunk << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // n input bytes fill n + 1 characters, so the single byte "A" becomes "QQ==".
            out.push_back(k <= n ? alphabet[(chunk >> (18 - 6 * k)) & 0x3F] : '=');
        }
    }
    return out;
}

// Canonical standard Base64 only: padded to a multiple of four, unused bits zero.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::array<int, 256> value{};
    value.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t padding = 0;
        // Padding counts only in the last group; an '=' anywhere else has no table value and fails
        // the lookup below.
        if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t chunk = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int v = 0;
            if (k < 4 - padding) {
                v = value[static_cast<unsigned char>(text[i + k])];
                if (v < 0) return std::nullopt;
            }
            chunk = (chunk << 6) | static_cast<std::uint32_t>(v);
        }
        // "QUI=" gives 0x414200 and passes as "AB"; "QUJ=" gives 0x414240, whose low byte is not
        // zero, and is refused.
        if ((padding == 1 && (chunk & 0xFF) != 0) || (padding == 2 && (chunk & 0xFFFF) != 0)) return std::nullopt;
        for (std::size_t k = 0; k < 3 - padding; ++k) out.push_back(static_cast<char>((chunk >> (16 - 8 * k)) & 0xFF));
    }
    return out;
}

// The full Unicode mapping (ß gives SS), in the root locale so the user's locale cannot
// change the result.
std::string change_case(std::string_view input, bool upper) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<int32_t>(input.size())));
    if (upper) text.toUpper(icu::Locale::getRoot());
    else text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string transform(std::string_view op, std::string_view input, const schema::TextMap& config) {
    if (op == "trim") return std::string(path::trim_unicode(input));
    if (op == "length") return std::to_string(path::decode_utf8(input).size());
    if (op == "uppercase") return change_case(input, true);
    if (op == "lowercase") return change_case(input, false);
    if (op == "base64encode") return base64_encode(input);
    if (op == "base64decode") {
        const auto decoded = base64_decode(path::trim_unicode(input));
        return decoded && is_valid_utf8(*decoded) ? *decoded : std::string();
    }
    if (op == "jsonpath") {
        const auto found = config.find("path");
        const path::Selection selection = path::select_from_body(input, found == config.end() ? "" : found->second);
        // The pointer is null when the selection holds another alternative, so it is tested before
        // the optional inside it.
        const auto* selected = std::get_if<std::optional<path::Selected>>(&selection);
        return selected && *selected ? (*selected)->text : std::string();
    }
    return std::string(input);
}

}  // namespace morvane::engine::chain
