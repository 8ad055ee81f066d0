#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/schema/result.hpp"

namespace morvane::desktop::commands::secrets {

// The application identifier, the first part of every keychain service name.
inline constexpr std::string_view APP_IDENTIFIER = "dev.morvane.app";

// The opening words of every error that means no keychain answers on this desktop; the page
// knows them too.
inline constexpr std::string_view KEYCHAIN_UNAVAILABLE = "the keychain is not available on this desktop";

// One generic password of the keychain, named by service and account.
class KeychainEntry {
public:
    virtual ~KeychainEntry() = default;
    // The stored password, or nothing when there is no entry.
    virtual schema::Result<std::optional<std::string>> get_password() = 0;
    // Replaces any earlier password.
    virtual schema::Result<void> set_password(std::string_view password) = 0;
    // A missing entry is success.
    virtual schema::Result<void> delete_password() = 0;
};

class Keychain {
public:
    virtual ~Keychain() = default;
    // Names the entry without touching its password; fails when the keychain cannot be reached.
    virtual schema::Result<std::unique_ptr<KeychainEntry>> entry(std::string_view service,
                                                                 std::string_view account) = 0;
    // Whether a keychain answers on this desktop now, asked without touching any entry.
    virtual bool answers() = 0;
};

// An error that says no keychain answers, as opposed to one that refused a call.
bool keychain_unavailable(const schema::Error& error);

// Service: the application identifier, ":" and the project id; account: the secret name.
schema::Result<std::unique_ptr<KeychainEntry>> keychain_entry(Keychain& keychain, std::string_view project_id,
                                                              std::string_view name);

}  // namespace morvane::desktop::commands::secrets
