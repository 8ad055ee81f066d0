/*
 * Gives the secret tests their scratch folder, raw file access, a keychain in memory and a second
 * implementation of the sealed file format. The format is a 12-byte nonce, the AES-256-GCM text
 * and a 16-byte tag, and seal and open_sealed are each other's inverse for the same key.
 * MemoryKeychain hands out MemoryEntry objects that work on its shared password map and obey its
 * failure switches, so a test can change the behaviour of entries it already holds.
 */
#include "support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace morvane::desktop::commands::secrets::testing {
namespace fs = std::filesystem;

Scratch::Scratch() {
    std::string pattern = (fs::temp_directory_path() / "morvane-secrets-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself and creates the folder, so pattern holds the
    // real path only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

Scratch::~Scratch() {
    std::error_code ec;
    // The error_code form reports a failure without throwing, which a destructor must not do.
    fs::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file; tests that need
// the difference ask whether it exists.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Gives nothing if the key or file has an impossible size or the tag does not match. A 30-byte
// file, for example, has 30 - 28 = 2 bytes of text at offset 12 and its tag at offset 14.
std::optional<std::string> open_sealed(const std::string& key, const std::string& file) {
    // 28 is nonce plus tag. A shorter file would make the text length below negative.
    if (key.size() != 32 || file.size() < 28) return std::nullopt;
    auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    int body = static_cast<int>(file.size() - 28);
    std::string tag = file.substr(file.size() - 16);
    std::string plain(static_cast<size_t>(body), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, tail = 0;
    // The tag has to be set before the final step, since that is where GCM checks it. Until then
    // the bytes in plain are unverified, so they are returned only if every step succeeded.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), bytes) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + 12, body) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return plain;
}

// The key must be 32 bytes long, as the cipher reads that many from the pointer. The text is
// encrypted straight into its place behind the nonce; GCM adds no padding, so it keeps its length.
std::string seal(const std::string& key, const std::string& plaintext) {
    std::string file(12 + plaintext.size() + 16, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(file.data());
    RAND_bytes(nonce, 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce);
    EVP_EncryptUpdate(ctx, nonce + 12, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, nonce + 12 + len, &tail);
    // The tag exists only after the final step. It goes right behind the text, at 12 + len + tail.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, nonce + 12 + len + tail);
    EVP_CIPHER_CTX_free(ctx);
    return file;
}

namespace {

// Holds a reference to the keychain, which must therefore outlive the entry, and no password of
// its own: two entries with the same name see the same value.
class MemoryEntry : public KeychainEntry {
public:
    MemoryEntry(MemoryKeychain& keychain, std::pair<std::string, std::string> name)
        : keychain_(keychain), name_(std::move(name)) {}

    schema::Result<std::optional<std::string>> get_password() override {
        // Counted before the refusal, so a failed lookup counts too.
        ++keychain_.lookups;
        if (keychain_.refusal) return schema::Error(*keychain_.refusal);
        auto found = keychain_.passwords.find(name_);
        // A missing password is a success without a value; an error is kept for a keychain that
        // refuses.
        if (found == keychain_.passwords.end()) return std::optional<std::string>();
        return std::optional<std::string>(found->second);
    }
    schema::Result<void> set_password(std::string_view password) override {
        if (keychain_.refusal) return schema::Error(*keychain_.refusal);
        keychain_.passwords[name_] = std::string(password);
        return {};
    }
    schema::Result<void> delete_password() override {
        if (keychain_.refusal) return schema::Error(*keychain_.refusal);
        // Erasing a name that is not there does nothing, so deleting twice succeeds.
        keychain_.passwords.erase(name_);
        return {};
    }

private:
    MemoryKeychain& keychain_;
    std::pair<std::string, std::string> name_;
};

}  // namespace

schema::Result<std::unique_ptr<KeychainEntry>> MemoryKeychain::entry(std::string_view service,
                                                                    std::string_view account) {
    // Checked before absent, so with both set the keychain counts as unreachable. Only the absent
    // error starts with KEYCHAIN_UNAVAILABLE, which sets it apart from other failures.
    if (!reachable) return schema::Error("Could not connect: No such file or directory");
    if (absent) return schema::Error(fmt::format("{}: no Secret Service answers (no session bus)", KEYCHAIN_UNAVAILABLE));
    return std::unique_ptr<KeychainEntry>(
        std::make_unique<MemoryEntry>(*this, std::pair{std::string(service), std::string(account)}));
}

// Reads the map itself, so it neither counts as a lookup nor fails while the keychain refuses.
std::optional<std::string> MemoryKeychain::password(const std::string& project_id, const std::string& name) const {
    auto found = passwords.find({std::string(APP_IDENTIFIER) + ":" + project_id, name});
    if (found == passwords.end()) return std::nullopt;
    return found->second;
}

}  // namespace morvane::desktop::commands::secrets::testing
