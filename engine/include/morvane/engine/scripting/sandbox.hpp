#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quickjs.h>

#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/scripting/script_engine.hpp>
#include <morvane/schema/text_map.hpp>

// The QuickJS pieces of one evaluation, for code that wraps and reads its scripts itself.
namespace morvane::engine::scripting {

// The error variant a binder reports with: scripts fail as Script, auth scripts as Auth.
enum class ErrorKind { Script, Auth };
EngineError failure(ErrorKind kind, std::string message);

// What a fetch hands the script: the head as JSON text ({status, headers}, or {"__error"}) and
// the body apart from it, so the reply is never copied into an escaped JSON text and parsed
// out again.
struct FetchAnswer {
    std::string head;
    std::string body;
};

// What an evaluation shares with the host operations it starts. Fetch answers arrive from
// the shared runtime's threads; everything else is touched on the evaluation's thread only.
class ScriptRun {
public:
    using Clock = std::chrono::steady_clock;

    ScriptRun(ScriptEngine* engine, ScriptLimits limits);
    ~ScriptRun();
    ScriptRun(const ScriptRun&) = delete;
    ScriptRun& operator=(const ScriptRun&) = delete;

    const ScriptLimits& limits() const { return limits_; }
    Clock::time_point deadline() const { return deadline_; }
    void start_clock() { deadline_ = Clock::now() + limits_.time_limit; }
    bool expired() const { return Clock::now() >= deadline_; }
    // How a run that reached its deadline fails, whatever the engine was doing when it was stopped.
    EngineError time_limit_error(std::string_view label) const;

    void cancel();
    bool cancelled() const { return inbox_->cancelled.load(); }

    // Keeps at most the limit's lines, each cut on a UTF-8 boundary.
    void log(std::string_view line);
    std::vector<std::string> lines() const;

    // Starts a fetch whose answer resolves `resolve` on this run's thread.
    void start_fetch(JSContext* ctx, std::string url, std::string options, JSValue resolve);
    bool fetches_pending() const { return !pending_.empty(); }
    // Waits until a fetch answers, the run is cancelled or the deadline passes, then resolves
    // the answered promises. False when nothing arrived.
    bool deliver_fetches(JSContext* ctx);
    // Drops the unanswered promises and stops their fetches.
    void abandon_fetches(JSContext* ctx);

private:
    struct Inbox {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<std::pair<std::uint64_t, FetchAnswer>> answers;
        std::atomic<bool> cancelled{false};
    };
    struct Pending {
        JSValue resolve;
        std::function<void()> stop;
    };

    ScriptEngine* engine_;
    ScriptLimits limits_;
    Clock::time_point deadline_;
    mutable std::mutex log_mutex_;
    std::vector<std::string> lines_;
    std::shared_ptr<Inbox> inbox_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t next_fetch_ = 0;
};

struct RuntimeDeleter {
    void operator()(JSRuntime* runtime) const { JS_FreeRuntime(runtime); }
};
struct ContextDeleter {
    void operator()(JSContext* context) const { JS_FreeContext(context); }
};
using RuntimePtr = std::unique_ptr<JSRuntime, RuntimeDeleter>;
using ContextPtr = std::unique_ptr<JSContext, ContextDeleter>;

// A runtime whose allocator notes a refused allocation, so an exception left as null when memory
// ran out reads "out of memory".
JSRuntime* new_runtime();
// Gives a runtime the run's memory limit and an interrupt at its deadline (or on cancel), and
// starts the run's clock. The run outlives the runtime.
void arm_runtime(JSRuntime* runtime, ScriptRun& run);
// A new runtime armed so.
EngineResult<RuntimePtr> sandboxed_runtime(ScriptRun& run);

// `source` compiled to global-script bytecode in a runtime of its own on the calling thread;
// empty when it does not compile. Loading bytecode skips the parse a context would repeat.
std::vector<std::uint8_t> compile_to_bytecode(const std::string& source, const char* file);
// Runs bytecode from `compile_to_bytecode` in the context; false with the exception pending.
bool run_bytecode(JSContext* ctx, const std::vector<std::uint8_t>& bytecode);

// A context with the full standard set plus the host's `performance.now()` and `WeakRef`.
EngineResult<ContextPtr> sandboxed_context(JSRuntime* runtime);

// Sets `name` on the global object to an object of string properties in key order.
std::optional<EngineError> set_string_object(JSContext* ctx, JSValueConst global, std::string_view name,
                                             const schema::TextMap* values, ErrorKind kind);

// Registers __fetch, __mrv_call, __mrv_op and __mrv_log; the context's opaque must be `run`.
std::optional<EngineError> bind_mrv_functions(JSContext* ctx, JSValueConst global, ScriptRun& run, ErrorKind kind);
// The same functions ahead of a run: they reach the run through the context's opaque, which
// must be set before a script calls them.
std::optional<EngineError> define_mrv_functions(JSContext* ctx, JSValueConst global, ErrorKind kind);

// The text of a thrown value: its string form.
std::string exception_text(JSContext* ctx, JSValueConst value);
// The string form of the context's pending exception, which it clears.
std::string pending_exception_text(JSContext* ctx);

// How the promise of an evaluation ended.
struct Settlement {
    enum class End { Text, Threw, NotText, TimedOut, Cancelled };
    End end = End::Threw;
    std::string text;  // the settled text, or the string form of what was thrown or settled
};

// Drives `promise` on the run's thread until it settles, the run's deadline passes or the run
// is cancelled: runs the pending jobs and waits for fetch answers in between. None when
// `promise` is no promise.
std::optional<Settlement> settle(JSRuntime* runtime, JSContext* ctx, JSValueConst promise, ScriptRun& run);

}  // namespace morvane::engine::scripting
