/*
 * Supplies a script hook runner that runs nothing: each hook it is handed completes with a
 * NotImplemented error, delivered as the awaited result and not thrown, so callers handle it like
 * other failures.
 */
#include <morvane/engine/scripting/script_hooks.hpp>

namespace morvane::engine::scripting {

namespace {

class UnavailableScriptHooks final : public ScriptHookRunner {
public:
    boost::asio::awaitable<EngineResult<HookOutcome>> run_request_hook(ScriptBindings, std::string,
                                                                       std::string) override {
        co_return EngineError(EngineError::NotImplemented{"request scripts cannot run yet"});
    }
};

}  // namespace

std::shared_ptr<ScriptHookRunner> unavailable_script_hooks() { return std::make_shared<UnavailableScriptHooks>(); }

}  // namespace morvane::engine::scripting
