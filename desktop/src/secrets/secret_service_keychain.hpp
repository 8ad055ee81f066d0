#pragma once

#include "secrets/keychain.hpp"

namespace morvane::desktop::commands::secrets {

// The desktop's Secret Service over D-Bus, through libsecret. Calls block the calling thread.
class SecretServiceKeychain : public Keychain {
public:
    schema::Result<std::unique_ptr<KeychainEntry>> entry(std::string_view service,
                                                         std::string_view account) override;
    bool answers() override;
};

}  // namespace morvane::desktop::commands::secrets
