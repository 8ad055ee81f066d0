#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "secrets/keychain.hpp"

namespace morvane::desktop::commands::secrets::testing {

// A folder of its own for one test, removed afterwards.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// The plaintext of a secrets file, decrypted here by the documented layout (nonce, ciphertext,
// tag) rather than by the store's own code; nothing when it does not verify.
std::optional<std::string> open_sealed(const std::string& key, const std::string& file);
// A secrets file sealing any plaintext, for contents the store itself would never write.
std::string seal(const std::string& key, const std::string& plaintext);

// An in-memory keychain that can be unreachable, absent from the desktop (as with no Secret
// Service on the bus), or refuse every password operation.
class MemoryKeychain : public Keychain {
public:
    std::map<std::pair<std::string, std::string>, std::string> passwords;  // (service, account)
    bool reachable = true;
    bool absent = false;
    std::optional<std::string> refusal;
    int lookups = 0;

    schema::Result<std::unique_ptr<KeychainEntry>> entry(std::string_view service,
                                                         std::string_view account) override;
    bool answers() override { return reachable && !absent; }
    std::optional<std::string> password(const std::string& project_id, const std::string& name) const;
};

}  // namespace morvane::desktop::commands::secrets::testing
