#pragma once

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include <morvane/engine/scripting/script_engine.hpp>

#include "support/run_send.hpp"

namespace morvane::engine::testing {

// A script engine on a test's own io_context, with limits short enough for tests.
struct ScriptFixture {
    boost::asio::io_context io;
    scripting::ScriptEngine engine;

    explicit ScriptFixture(scripting::ScriptLimits limits = {}) : engine(io.get_executor(), std::nullopt, limits) {}

    scripting::Evaluation evaluate(const std::string& source, scripting::ScriptBindings bindings = {}) {
        std::optional<scripting::Evaluation> out;
        run_send(io, engine.evaluate(source, "pre-request script", std::move(bindings)), out);
        return std::move(*out);
    }

    EngineResult<scripting::HookOutcome> hook(const std::string& script, scripting::ScriptBindings bindings = {},
                                              std::string phase = "pre") {
        std::optional<EngineResult<scripting::HookOutcome>> out;
        run_send(io, engine.run_request_hook(std::move(bindings), std::move(phase), script), out);
        return std::move(*out);
    }
};

inline scripting::ScriptLimits short_limits() {
    scripting::ScriptLimits limits;
    limits.time_limit = std::chrono::milliseconds(1000);
    limits.fetch_timeout = std::chrono::milliseconds(700);
    return limits;
}

}  // namespace morvane::engine::testing
