/*
 * Lets a caller run a request script without depending on the script engine: bindings go in, and
 * an awaited result brings back logs and set variables, or an error.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::scripting {

// What a request script sees.
struct ScriptBindings {
    std::optional<std::string> request_json;
    std::optional<std::string> response_json;
    schema::TextMap variables;
    schema::TextMap environment;
    // Optional, so having no secrets map stays distinct from having an empty one.
    std::optional<schema::TextMap> secrets;
};

struct HookOutcome {
    std::vector<std::string> logs;
    schema::TextMap variables;  // the variables the script set
};

// Runs the "pre" and "post" request scripts.
class ScriptHookRunner {
public:
    virtual ~ScriptHookRunner() = default;
    // Parameters are taken by value because the coroutine starts only when awaited and may outlive
    // the caller's own strings.
    virtual boost::asio::awaitable<EngineResult<HookOutcome>> run_request_hook(ScriptBindings bindings,
                                                                               std::string phase,
                                                                               std::string script) = 0;
};

}  // namespace morvane::engine::scripting
