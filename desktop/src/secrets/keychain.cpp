/*
 * Builds the service name a project's secrets are filed under, and recognises an absent keychain
 * by how the error message begins.
 */
#include "secrets/keychain.hpp"

#include <fmt/format.h>

namespace morvane::desktop::commands::secrets {

schema::Result<std::unique_ptr<KeychainEntry>> keychain_entry(Keychain& keychain, std::string_view project_id,
                                                              std::string_view name) {
    // Project p1 gives the service dev.morvane.app:p1.
    return keychain.entry(fmt::format("{}:{}", APP_IDENTIFIER, project_id), name);
}

bool keychain_unavailable(const schema::Error& error) { return error.message.starts_with(KEYCHAIN_UNAVAILABLE); }

}  // namespace morvane::desktop::commands::secrets
