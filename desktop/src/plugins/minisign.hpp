#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/schema/result.hpp"

namespace morvane::desktop::plugins {

// Standard base64 (RFC 4648) with "=" fill; nothing when the text is not base64.
std::optional<std::string> decode_base64(std::string_view text);

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// A minisign public-key file: an untrusted-comment line, then the key line.
schema::Result<MinisignKey> parse_minisign_key(std::string_view file_text);

// Verifies a minisign signature file (legacy "Ed" or prehashed "ED", with its trusted comment's
// global signature) over `data`.
schema::Result<void> verify_minisign(const MinisignKey& key, std::string_view signature_file, std::string_view data);

// The trusted comment of a signature file by `key`, once its global signature verifies: what the
// signer said about the file, bound to this very signature. The file itself is not needed.
schema::Result<std::string> signed_comment(const MinisignKey& key, std::string_view signature_file);

}  // namespace morvane::desktop::plugins
