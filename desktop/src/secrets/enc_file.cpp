/*
 * Keeps a map of secret texts in one file sealed with AES-256-GCM, with the key in a second file
 * beside it. Loading reads both files, decrypts and parses, and gives an empty map if any step
 * fails. Changing does the same under a process-wide lock but reports each failure, lets the
 * caller edit the map, then seals it and replaces the whole file. A new key is made only while no
 * secrets file exists, since an existing file could not be opened with it.
 */
#include "secrets/enc_file.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/json_text.hpp"
#include "morvane/schema/named_file.hpp"

namespace morvane::desktop::commands::secrets {
namespace fs = std::filesystem;
using schema::Error;
using schema::Result;
using schema::TextMap;

namespace {

const Error NOT_INITIALIZED("app data dir not initialized");

// Keeps secret material from lingering in freed memory.
struct Wiped {
    std::string bytes;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
    // freed. Declaring the destructor also removes the implicit move, so returning a Wiped copies
    // it and each copy wipes itself.
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string openssl_reason() {
    // Takes the oldest entry of this thread's error queue; the rest are cleared below so that a
    // later failure does not report them.
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown cipher error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// The whole file, nothing when it does not exist, or "cannot read {}: {}". A FIFO or a device
// planted in the data folder must not hold the reader, nor a huge file be read whole.
Result<std::optional<std::string>> read_whole(const fs::path& path) {
    auto content = schema::read_named_file_if_present(path, schema::max_document_file_bytes);
    if (!content) return Error::format("cannot read {}: {}", path.string(), content.error().message);
    return content;
}

Result<void> random_bytes(unsigned char* out, size_t count) {
    if (RAND_bytes(out, static_cast<int>(count)) != 1)
        return Error::format("cannot take random bytes: {}", openssl_reason());
    return {};
}

// An unreadable key file is an Error and not one of these states. The two bad states stay apart so
// that the message can say which one was met.
enum class KeyState { present, missing, wrong_length };

struct KeyRead {
    KeyState state = KeyState::missing;
    FileKey key{};
};

// The key is all zeros unless the state is present, so callers must test the state before using
// it.
Result<KeyRead> read_key(const fs::path& dir) {
    auto content = read_whole(dir / KEY_FILE);
    if (!content) return std::move(content).error();
    KeyRead read;
    if (!content->has_value()) return read;
    Wiped bytes{std::move(**content)};
    if (bytes.bytes.size() != KEY_BYTES) {
        read.state = KeyState::wrong_length;
        return read;
    }
    read.state = KeyState::present;
    std::memcpy(read.key.data(), bytes.bytes.data(), KEY_BYTES);
    return read;
}

// Replaces whatever key file is there, so the caller must first make sure that no secrets file
// depends on it. The key is returned only once it is on disk; otherwise secrets could be sealed
// with a key that is then lost.
Result<FileKey> make_key(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::format("cannot create {}: {}", dir.string(), ec.message());
    FileKey key{};
    if (auto made = random_bytes(key.data(), key.size()); !made) return made.error();
    std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto written = schema::write_file_atomic(dir / KEY_FILE, bytes, 0600); !written) return written.error();
    return key;
}

// Nothing when the bytes are not a secrets file sealed with this key.
std::optional<Wiped> decrypt(const FileKey& key, std::string_view file) {
    // The lower bound keeps the unsigned subtraction below from wrapping, and the upper one keeps
    // the length within the int that OpenSSL takes.
    if (file.size() < NONCE_BYTES + TAG_BYTES || file.size() - NONCE_BYTES > INT_MAX) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(file.data());
    const auto* cipher = nonce + NONCE_BYTES;
    // The file is nonce, ciphertext, tag. With a 12-byte nonce and a 16-byte tag, for instance, a
    // 100-byte file holds 72 bytes of ciphertext.
    int cipher_len = static_cast<int>(file.size() - NONCE_BYTES - TAG_BYTES);
    std::string tag(file.substr(file.size() - TAG_BYTES));

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return std::nullopt;
    // GCM output is as long as its input, so this buffer is large enough.
    Wiped plain{std::string(static_cast<size_t>(cipher_len), '\0')};
    auto* out = reinterpret_cast<unsigned char*>(plain.bytes.data());
    int len = 0, tail = 0;
    // The tag is checked only by the final call. Until that returns 1 the output is unverified,
    // and on failure it is wiped and not returned.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx, out, &len, cipher, cipher_len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, out + len, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // A wrong key is an expected outcome here; its queue entry would otherwise turn up as the
    // reason for some later error.
    ERR_clear_error();
    if (!ok) return std::nullopt;
    plain.bytes.resize(static_cast<size_t>(len + tail));
    return plain;
}

// All or nothing: {"a":"x","b":1} gives no map, because skipping "b" would lose it at the next
// write.
std::optional<TextMap> parse_map(const std::string& plaintext) {
    // Parsing into a std::map keeps the later of two equal keys.
    auto doc = schema::parse_json_or_discarded(plaintext);
    if (!doc.is_object()) return std::nullopt;
    TextMap map;
    for (auto& [key, value] : doc.items()) {
        if (!value.is_string()) return std::nullopt;
        map[key] = value.get<std::string>();
    }
    return map;
}

// Compact JSON with members in byte order of their keys, so one map always gives one text.
Result<Wiped> serialise(const TextMap& map, const fs::path& enc) {
    Wiped text{"{"};
    try {
        for (const auto& [key, value] : map) {
            // A size above 1 means that a member already follows the opening brace.
            if (text.bytes.size() > 1) text.bytes += ',';
            text.bytes += nlohmann::json(key).dump();
            text.bytes += ':';
            // The quoted copy holds the secret too, so it is wiped after each round.
            Wiped quoted{nlohmann::json(value).dump()};
            text.bytes += quoted.bytes;
        }
    } catch (const nlohmann::json::exception&) {
        return Error::format("cannot write {}: a secret name or value is not UTF-8 text", enc.string());
    }
    text.bytes += '}';
    return text;
}

Result<std::string> encrypt(const FileKey& key, const std::string& plaintext) {
    // Keeps the sealed file, nonce and tag included, within the length that decrypt accepts.
    if (plaintext.size() > static_cast<size_t>(INT_MAX) - NONCE_BYTES - TAG_BYTES)
        return Error("encrypt: the secrets are too large to encrypt");
    std::string file(NONCE_BYTES + plaintext.size() + TAG_BYTES, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(file.data());
    // Each call needs a fresh nonce: repeating one under the same key breaks GCM's protection.
    if (auto made = random_bytes(nonce, NONCE_BYTES); !made) return made.error();
    auto* out = nonce + NONCE_BYTES;

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return Error::format("encrypt: {}", openssl_reason());
    int len = 0, tail = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                                static_cast<int>(plaintext.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out + len, &tail) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, out + len + tail) == 1;
    // The tag can be fetched only after the final call, and lands right behind the ciphertext.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Error::format("encrypt: {}", openssl_reason());
    return file;
}

// The answer wherever going on would overwrite or orphan an existing secrets file.
Error undecryptable(const fs::path& dir, std::string_view reason) {
    auto enc = (dir / ENC_FILE).string();
    return Error::format(
        "cannot write {}: the file cannot be decrypted ({}), so it was left unchanged. Put back the "
        "secrets.key it was saved with, or move {} away to start an empty secrets file (the secrets in "
        "it are then lost).",
        enc, reason, enc);
}

std::mutex& write_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

// An empty map may mean no secrets or an unreadable file, so it must not serve as the base for a
// write; change_enc_map tells the two apart.
TextMap load_enc_map(const DataDir& data_dir) {
    const fs::path* dir = data_dir.get();
    if (dir == nullptr) return {};
    auto file = read_whole(*dir / ENC_FILE);
    if (!file || !file->has_value()) return {};
    Wiped bytes{std::move(**file)};
    auto key = read_key(*dir);
    if (!key || key->state != KeyState::present) return {};
    auto plain = decrypt(key->key, bytes.bytes);
    if (!plain) return {};
    return parse_map(plain->bytes).value_or(TextMap{});
}

// Does not take write_lock: change_enc_map calls it with that lock held, and std::mutex cannot be
// locked twice by one thread.
Result<FileKey> enc_key(const DataDir& data_dir) {
    const fs::path* dir = data_dir.get();
    if (dir == nullptr) return NOT_INITIALIZED;
    auto key = read_key(*dir);
    if (!key) return std::move(key).error();
    if (key->state == KeyState::present) return key->key;
    std::error_code ec;
    // Links are not followed, so a dangling one counts as a file. A failed status query is not
    // not_found either, so in doubt no new key is made.
    if (fs::symlink_status(*dir / ENC_FILE, ec).type() != fs::file_type::not_found)
        return undecryptable(*dir, key->state == KeyState::missing ? "secrets.key is missing"
                                                                   : "secrets.key does not hold a 32-byte key");
    return make_key(*dir);
}

// `change` runs with the lock held and must not call this function again. When it returns false
// nothing is sealed or written, and the result is still success.
Result<void> change_enc_map(const DataDir& data_dir, const std::function<bool(TextMap&)>& change) {
    std::lock_guard lock(write_lock());
    const fs::path* dir = data_dir.get();
    if (dir == nullptr) return NOT_INITIALIZED;
    const fs::path enc = *dir / ENC_FILE;

    auto file = read_whole(enc);
    if (!file) return std::move(file).error();
    TextMap map;
    FileKey key{};
    if (!file->has_value()) {
        auto made = enc_key(data_dir);
        if (!made) return std::move(made).error();
        key = *made;
    } else {
        // With a file present the key is only read, never made, and each failure returns before
        // anything is written.
        Wiped bytes{std::move(**file)};
        auto read = read_key(*dir);
        if (!read) return std::move(read).error();
        if (read->state == KeyState::missing) return undecryptable(*dir, "secrets.key is missing");
        if (read->state == KeyState::wrong_length)
            return undecryptable(*dir, "secrets.key does not hold a 32-byte key");
        key = read->key;
        auto plain = decrypt(key, bytes.bytes);
        if (!plain) return undecryptable(*dir, "it is damaged or was saved with another key");
        auto parsed = parse_map(plain->bytes);
        if (!parsed) return undecryptable(*dir, "its content is not a JSON object of texts");
        map = std::move(*parsed);
    }
    // Wipes the key on each return from here on; it is declared after the key, so it runs while
    // the key still exists.
    struct WipeKey {
        FileKey& key;
        ~WipeKey() { OPENSSL_cleanse(key.data(), key.size()); }
    } wipe_key{key};

    if (!change(map)) return {};
    auto text = serialise(map, enc);
    if (!text) return std::move(text).error();
    auto sealed = encrypt(key, text->bytes);
    if (!sealed) return std::move(sealed).error();
    // The old file stays until this point, so a failure to serialise or encrypt leaves it as it
    // was.
    return schema::write_file_atomic(enc, *sealed, 0600);
}

}  // namespace morvane::desktop::commands::secrets
