#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/protocol/response.hpp>
#include <morvane/engine/scripting/script_hooks.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::transport {
class BoundedHttp;
struct Limits;
}

namespace morvane::engine::scripting {

class ScriptRun;

// Construction parameters so tests can run the time limits in a second.
struct ScriptLimits {
    std::size_t memory_bytes = 64 * 1024 * 1024;
    std::chrono::milliseconds time_limit{30'000};
    std::size_t log_lines = 500;
    std::size_t log_line_bytes = 4096;
    std::chrono::milliseconds fetch_timeout{20'000};
};

// The envelope text or why there is none, and the lines logged either way.
struct Evaluation {
    EngineResult<std::string> outcome;
    std::vector<std::string> logs;
};

struct Envelope {
    schema::Json out;
    schema::TextMap vars;  // from "set"
};

// The two library pieces every wrapper places in front of the user's code.
extern const std::string_view FETCH_SHIM;
extern const std::string_view PRELUDE;
// The part of PRELUDE that reads the bindings (`__env`, `__vars`, `__request`, `__response`).
extern const std::string_view LIBRARY_BINDINGS;

std::string hook_wrapper(std::string_view source);
std::string node_wrapper(std::string_view source);

// A script error whose positions count the user's own lines, as `wrapper` placed `source`:
// the wrapper's own stack frames are left out.
EngineError in_user_lines(EngineError error, std::string (*wrapper)(std::string_view), std::string_view source);

EngineResult<Envelope> parse_envelope(std::string_view text, std::string_view label);
std::optional<std::string> scalarize(const schema::Json& value);
schema::TextMap json_to_vars(schema::Json value, std::string_view name);
EngineError with_logs(EngineError error, const std::vector<std::string>& logs);
std::vector<protocol::ScriptLog> label_logs(std::string_view source, std::vector<std::string> lines);

// Runs scripts in a fresh QuickJS runtime each. Every evaluation stays on one thread of the
// blocking pool from runtime creation to release, since QuickJS checks its stack against the
// thread that made the runtime; fetches go out on the shared runtime. A run that waits (for a
// fetch, or a promise nothing will settle) keeps its thread, so while any wait the engine
// serves queued runs on threads of its own, one per waiting run, at most `max_stand_ins`.
class ScriptEngine final : public ScriptHookRunner {
public:
    static constexpr std::size_t max_stand_ins = 32;

    // Without a blocking pool the engine keeps a small one of its own.
    ScriptEngine(boost::asio::any_io_executor runtime, std::optional<boost::asio::any_io_executor> blocking,
                 ScriptLimits limits = {});
    ~ScriptEngine() override;

    boost::asio::awaitable<Evaluation> evaluate(std::string source, std::string label, ScriptBindings bindings);
    boost::asio::awaitable<EngineResult<HookOutcome>> run_request_hook(ScriptBindings bindings, std::string phase,
                                                                       std::string script) override;
    // Runs `work` on a thread of the blocking pool with a fresh run of this engine's limits,
    // for callers that build their sandbox themselves; cancelling the awaiting coroutine
    // cancels the run. The run's log lines come back with the outcome.
    boost::asio::awaitable<Evaluation> run_sandboxed(std::function<EngineResult<std::string>(ScriptRun&)> work);

    const ScriptLimits& limits() const { return limits_; }
    boost::asio::any_io_executor runtime_executor() const { return runtime_; }
    // The one client of script fetches, built on first use, and the limits of each fetch: the
    // fetch time-out as the total, and a reply no larger than the script's memory can take.
    transport::BoundedHttp& fetch_client();
    transport::Limits fetch_limits() const;
    // A run's thread is about to wait, or has stopped waiting.
    void wait_began();
    void wait_ended();

private:
    struct OwnPool;
    class Handoff;
    boost::asio::any_io_executor runtime_;
    std::unique_ptr<OwnPool> own_pool_;
    boost::asio::any_io_executor blocking_;
    std::shared_ptr<Handoff> handoff_;  // shared with the pool threads that wait on it
    ScriptLimits limits_;
    std::once_flag fetch_once_;
    std::shared_ptr<transport::BoundedHttp> fetch_client_;
};

}  // namespace morvane::engine::scripting
