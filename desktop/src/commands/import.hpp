#pragma once

#include <optional>
#include <string>

#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::import {

// The requests of pasted curl command lines, for the page to save or open, with the notes about
// what they do not carry and the credentials their inline auth reads, by secret name. Files the
// commands name are kept only inside the project folder `workspace_dir`. A credential gets a
// secret name the project `project_id` does not hold under another value.
//
// With `keychain` given, the import stores each credential in the project's secrets itself (the
// keychain when true, the encrypted file where none answers or when false) before it takes the
// value out of its request, and answers the names under "keptSecrets" (and, when the keychain was
// chosen, the store they went to under "secretStore"); a value the store refuses stays in its
// request. Without it, "secrets" lists the values for the caller to store.
schema::Result<schema::Json> import_curl(const std::string& input, const std::optional<std::string>& workspace_dir,
                                         const std::optional<std::string>& project_id = std::nullopt,
                                         std::optional<bool> keychain = std::nullopt);

// The requests of the HTTP Archive at `path`, a file the user picked, with their notes and the
// credentials their headers carried, kept as for a curl import.
schema::Result<schema::Json> import_har(const std::string& path, const std::optional<std::string>& project_id = std::nullopt,
                                        std::optional<bool> keychain = std::nullopt);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::import
