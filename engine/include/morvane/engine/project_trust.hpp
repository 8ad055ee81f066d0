#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/auth_provider.hpp>

namespace morvane::engine {

// Whether the user trusts the code of the project in `workspace` on this machine. The answer
// comes from the app's data folder, never from the project or a command's arguments. `asked` is
// told of each refusal, so the window asks the user when code first tries to run, whenever it
// arrived in the folder.
struct ProjectTrust {
    std::function<bool(const std::filesystem::path& workspace)> trusted;
    std::function<void(const std::filesystem::path& workspace, const std::string& held)> asked;
};

// True when there is no project (the user's own text runs) or the user trusts it.
bool may_run(const ProjectTrust& trust, const std::optional<std::filesystem::path>& workspace);

// The refusal of `held` (what of the project would have run or been sent, in words) while the
// project may not run, said to `asked` too. No trust list at all trusts nothing.
std::optional<EngineError> held_until_trusted(const ProjectTrust& trust,
                                              const std::optional<std::filesystem::path>& workspace,
                                              const std::string& held);

// Whether any field of the provider names a secret (`clientSecretRef`, `passwordRef`, any `*Ref`
// or `*Refs`), wherever in its configuration: such a provider waits for trust whatever its
// `secretRefs` list says, since its token call would carry the secret to a host the project names.
bool names_a_secret(const schema::AuthProvider& provider);

}  // namespace morvane::engine
