#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>

#include "morvane/schema/result.hpp"
#include "morvane/schema/text_map.hpp"
#include "secrets/data_dir.hpp"

namespace morvane::desktop::commands::secrets {

inline constexpr std::string_view KEY_FILE = "secrets.key";
inline constexpr std::string_view ENC_FILE = "secrets.enc";
inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;

using FileKey = std::array<unsigned char, KEY_BYTES>;

// The decrypted content of secrets.enc. Never fails: a folder that is not set, a missing or
// unreadable file, a missing key and a file that does not decrypt all read as the empty map.
// Never makes a key.
schema::TextMap load_enc_map(const DataDir& dir);

// The file key. A new one is made only while no secrets.enc exists: with an encrypted file in
// place, a missing or damaged key is a failure, since a new key could never open that file.
schema::Result<FileKey> enc_key(const DataDir& dir);

// One write cycle under the process-wide write lock: load the map, let `change` edit it, and
// save it when `change` answers true. A secrets.enc that exists but cannot be decrypted is
// never replaced: the cycle fails with a message naming the file and the way out.
schema::Result<void> change_enc_map(const DataDir& dir, const std::function<bool(schema::TextMap&)>& change);

}  // namespace morvane::desktop::commands::secrets
