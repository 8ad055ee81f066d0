#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/auth/outcome.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/auth_provider.hpp>

namespace morvane::engine::scripting {
class ScriptEngine;
}

namespace morvane::engine::auth {

// The resolver of "script" providers: each resolution reads the provider's script afresh and
// runs its `authenticate` in a sandbox of its own on the script engine's blocking pool, with
// that engine's limits and fetch client. Nothing is kept between resolutions.
class JsAuthResolver final : public AuthResolver {
public:
    explicit JsAuthResolver(std::shared_ptr<scripting::ScriptEngine> scripts);

    boost::asio::awaitable<EngineResult<AuthOutcome>> resolve(const schema::AuthProvider& provider,
                                                              const ResolveContext& context) override;

private:
    std::shared_ptr<scripting::ScriptEngine> scripts_;
};

namespace js {

// The sender a script or request provider resolves for: the one with the wanted id, else the
// provider's first; none when the provider has no senders.
const schema::AuthSender* chosen_sender(const schema::AuthProvider& provider, const std::optional<std::string>& wanted);

// The program a provider script runs in: one async function around the file's text that
// calls its `authenticate` and settles with the JSON text of what it returned.
std::string program_text(std::string_view script);

// The outcome the JSON text a script settled with stands for.
EngineResult<AuthOutcome> outcome_from_json(std::string_view text, std::string_view provider_name);

}  // namespace js

}  // namespace morvane::engine::auth
