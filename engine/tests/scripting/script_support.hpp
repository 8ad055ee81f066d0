#pragma once

#include <optional>
#include <string>
#include <vector>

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

// Statements that stay inside one native call for minutes or more: regular expressions that
// backtrack without end, and array methods walking array-likes of enormous length. A fetch of a
// server that never answers is the host's own such call; each test adds it with its server.
inline const std::vector<std::string>& runaway_native_calls() {
    static const std::vector<std::string> calls = {
        "/^(a+)+$/.test('a'.repeat(40) + 'b');",
        "/(x+x+)+y/.exec('x'.repeat(60));",
        "('a'.repeat(40) + '!').match(/^(\\w+\\s?)*$/);",
        "'a'.repeat(60).replace(/(a|aa)+c/g, '');",
        "'a'.repeat(60).split(/(a*)*b/);",
        "new RegExp('^(([a-z])+.)+[A-Z]([a-z])+$').test('a'.repeat(60) + '!');",
        "Array.prototype.indexOf.call({ length: 2 ** 53 - 1 }, 1);",
        "Array.prototype.lastIndexOf.call({ length: 2 ** 53 - 1 }, 1);",
        "Array.prototype.join.call({ length: 2 ** 32 - 1 }, '');",
        "new Array(2 ** 32 - 1).includes(1);",
    };
    return calls;
}

}  // namespace morvane::engine::testing
