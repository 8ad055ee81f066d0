#include <morvane/engine/scripting/script_engine.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <morvane/engine/redactor.hpp>
#include <morvane/engine/transport/bounded_http.hpp>
#include <morvane/engine/scripting/sandbox.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::scripting {

namespace asio = boost::asio;

namespace {

EngineError script_error(std::string message) { return EngineError(EngineError::Script{std::move(message)}); }

std::optional<EngineError> bind_script_globals(JSContext* ctx, JSValueConst global, const ScriptBindings& bindings,
                                               ScriptRun& run) {
    if (auto failed = set_string_object(ctx, global, "__vars", &bindings.variables, ErrorKind::Script)) return failed;
    if (auto failed = set_string_object(ctx, global, "__env", &bindings.environment, ErrorKind::Script)) return failed;
    const schema::TextMap* secrets = bindings.secrets ? &*bindings.secrets : nullptr;
    if (auto failed = set_string_object(ctx, global, "__secrets", secrets, ErrorKind::Script)) return failed;
    const auto bind_text = [&](const char* name, const std::optional<std::string>& text,
                               std::string_view what) -> std::optional<EngineError> {
        if (!text) return std::nullopt;
        if (JS_SetPropertyStr(ctx, global, name, JS_NewStringLen(ctx, text->data(), text->size())) < 0) {
            JSValue exception = JS_GetException(ctx);
            std::string reason = exception_text(ctx, exception);
            JS_FreeValue(ctx, exception);
            return script_error(fmt::format("binding {}: {}", what, reason));
        }
        return std::nullopt;
    };
    if (auto failed = bind_text("__request", bindings.request_json, "request")) return failed;
    if (auto failed = bind_text("__response", bindings.response_json, "response")) return failed;
    JS_SetContextOpaque(ctx, &run);  // how the library's functions, defined ahead, find this run
    return std::nullopt;
}

// The library compiled once to bytecode. A sandbox loads it while it is made, ahead of its
// run, when no bindings exist yet; the run then hands the library its bindings.
const std::vector<std::uint8_t>& library_bytecode() {
    static const std::vector<std::uint8_t> bytecode =
        compile_to_bytecode(fmt::format("{}\n{}\n", FETCH_SHIM, PRELUDE), "<mrv>");
    return bytecode;
}

// What the library read of the bindings when it loaded, as a function a run calls once they
// are there.
const std::vector<std::uint8_t>& library_bindings_bytecode() {
    static const std::vector<std::uint8_t> bytecode =
        compile_to_bytecode(fmt::format("(function () {{\n{}}})\n", LIBRARY_BINDINGS), "<mrv>");
    return bytecode;
}

// The completion value of bytecode from `compile_to_bytecode`.
JSValue bytecode_value(JSContext* ctx, const std::vector<std::uint8_t>& bytecode) {
    JSValue loaded = JS_ReadObject(ctx, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE);
    if (JS_IsException(loaded)) return loaded;
    return JS_EvalFunction(ctx, loaded);  // takes the function
}

// Compiled scripts by their text: sends repeat the same few hooks, and compiling one costs
// more than loading its bytecode. What is kept is the text's compiled form, nothing of a run.
class CompiledScripts {
public:
    using Bytecode = std::shared_ptr<const std::vector<std::uint8_t>>;

    Bytecode find(const std::string& source) {
        std::lock_guard lock(mutex_);
        const auto found = compiled_.find(source);
        return found == compiled_.end() ? nullptr : found->second;
    }

    Bytecode keep(const std::string& source, std::vector<std::uint8_t> bytecode) {
        auto kept = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytecode));
        std::lock_guard lock(mutex_);
        if (compiled_.size() >= capacity) compiled_.clear();
        compiled_.insert_or_assign(source, kept);
        return kept;
    }

private:
    static constexpr std::size_t capacity = 64;
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> compiled_;
};

CompiledScripts& compiled_scripts() {
    static CompiledScripts scripts;
    return scripts;
}

// A value of a sandbox's context, released with it.
class HeldValue {
public:
    HeldValue() = default;
    HeldValue(JSContext* ctx, JSValue value) : ctx_(ctx), value_(value) {}
    HeldValue(HeldValue&& other) noexcept
        : ctx_(std::exchange(other.ctx_, nullptr)), value_(std::exchange(other.value_, JS_UNDEFINED)) {}
    HeldValue& operator=(HeldValue&& other) noexcept {
        std::swap(ctx_, other.ctx_);
        std::swap(value_, other.value_);
        return *this;
    }
    ~HeldValue() {
        if (ctx_) JS_FreeValue(ctx_, value_);
    }

    JSValueConst get() const { return value_; }
    JSValue take() {
        ctx_ = nullptr;
        return std::exchange(value_, JS_UNDEFINED);
    }

private:
    JSContext* ctx_ = nullptr;
    JSValue value_ = JS_UNDEFINED;
};

// A runtime and context, with the library loaded, for one evaluation. Each serves exactly one
// run, so nothing a script leaves behind reaches another; the next one is made ahead, and the
// used one released, on the pool thread after the answer is on its way, as both cost more
// than a short script. Made ahead too: the library's functions, the function that hands it
// the bindings, and the last script this thread ran, loaded from its compiled form but not run.
struct Sandbox {
    RuntimePtr runtime;
    ContextPtr context;  // freed before its runtime
    // Declared after the context, so freed before it.
    HeldValue bind_library;
    HeldValue script;
    CompiledScripts::Bytecode script_bytecode;  // what `script` was loaded from
};

// The compiled form of the last script run on this thread, which the next sandbox loads ahead.
thread_local CompiledScripts::Bytecode last_script;

// Runs `source` as a global script, from its kept bytecode when there is one.
JSValue run_source(Sandbox& sandbox, const std::string& source) {
    JSContext* ctx = sandbox.context.get();
    const auto bytecode = compiled_scripts().find(source);
    if (bytecode && bytecode == sandbox.script_bytecode) return JS_EvalFunction(ctx, sandbox.script.take());
    if (bytecode) {
        last_script = bytecode;
        JSValue function = JS_ReadObject(ctx, bytecode->data(), bytecode->size(), JS_READ_OBJ_BYTECODE);
        if (JS_IsException(function)) return function;
        return JS_EvalFunction(ctx, function);
    }
    JSValue function =
        JS_Eval(ctx, source.c_str(), source.size(), "<script>", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
    if (JS_IsException(function)) return function;
    std::size_t length = 0;
    if (std::uint8_t* written = JS_WriteObject(ctx, &length, function, JS_WRITE_OBJ_BYTECODE)) {
        last_script = compiled_scripts().keep(source, std::vector<std::uint8_t>(written, written + length));
        js_free(ctx, written);
    }
    return JS_EvalFunction(ctx, function);  // takes the function
}

class Evaluator {
public:
    Evaluator(ScriptRun& run, std::string_view label) : run_(run), label_(label) {}

    EngineResult<std::string> evaluate(Sandbox& sandbox, const std::string& source, const ScriptBindings& bindings) {
        JSRuntime* rt = sandbox.runtime.get();
        JSContext* ctx = sandbox.context.get();
        JSValue global = JS_GetGlobalObject(ctx);
        auto bound = bind_script_globals(ctx, global, bindings, run_);
        JS_FreeValue(ctx, global);
        if (bound) return std::move(*bound);

        JSValue library_bound = JS_Call(ctx, sandbox.bind_library.get(), JS_UNDEFINED, 0, nullptr);
        if (JS_IsException(library_bound)) return caught(ctx);
        JS_FreeValue(ctx, library_bound);

        JSValue completion = run_source(sandbox, source);
        if (JS_IsException(completion)) return caught(ctx);
        std::optional<Settlement> settled = settle(rt, ctx, completion, run_);
        JS_FreeValue(ctx, completion);
        if (!settled) return timed_out_or(script_error("the script did not produce a promise"));
        switch (settled->end) {
            // A stop inside a promise job can surface as another error the wrapper's catch turns into text.
            case Settlement::End::Text: return run_.expired() ? EngineResult<std::string>(time_limit()) : std::move(settled->text);
            case Settlement::End::Threw: return timed_out_or(script_error(std::move(settled->text)));
            case Settlement::End::NotText:
                return script_error(fmt::format("{} did not return a text: {}", label_, settled->text));
            case Settlement::End::TimedOut: return time_limit();
            case Settlement::End::Cancelled: break;
        }
        return script_error(fmt::format("{} was cancelled", label_));
    }

private:
    // A script that does not compile throws before the wrapper's catch can add the stack, which
    // holds the only position the engine gives for it.
    EngineResult<std::string> caught(JSContext* ctx) {
        JSValue exception = JS_GetException(ctx);
        std::string text = exception_text(ctx, exception);
        if (JS_IsError(ctx, exception)) {
            JSValue stack = JS_GetPropertyStr(ctx, exception, "stack");
            if (JS_IsString(stack)) {
                if (const char* lines = JS_ToCString(ctx, stack)) {
                    if (*lines != '\0') text.append(1, '\n').append(lines);
                    JS_FreeCString(ctx, lines);
                }
            }
            JS_FreeValue(ctx, stack);
        }
        JS_FreeValue(ctx, exception);
        return timed_out_or(script_error(std::move(text)));
    }

    // An interrupted script fails with the engine's interruption; report it as the time limit.
    EngineError timed_out_or(EngineError error) const { return run_.expired() ? time_limit() : std::move(error); }

    EngineError time_limit() const { return run_.time_limit_error(label_); }

    ScriptRun& run_;
    std::string_view label_;
};

EngineResult<Sandbox> new_sandbox() {
    Sandbox made;
    made.runtime.reset(new_runtime());
    if (!made.runtime) return script_error("starting JS runtime: out of memory");
    auto context = sandboxed_context(made.runtime.get());
    if (!context) return std::move(context).error();
    made.context = std::move(context).value();
    JSContext* ctx = made.context.get();
    const auto library_failed = [ctx] {
        return script_error(fmt::format("loading the mrv library failed: {}", pending_exception_text(ctx)));
    };
    JSValue global = JS_GetGlobalObject(ctx);
    auto defined = define_mrv_functions(ctx, global, ErrorKind::Script);
    JS_FreeValue(ctx, global);
    if (defined) return std::move(*defined);
    if (!run_bytecode(ctx, library_bytecode())) return library_failed();
    made.bind_library = HeldValue(ctx, bytecode_value(ctx, library_bindings_bytecode()));
    if (JS_IsException(made.bind_library.get())) return library_failed();
    if (last_script) {
        JSValue script = JS_ReadObject(ctx, last_script->data(), last_script->size(), JS_READ_OBJ_BYTECODE);
        if (JS_IsException(script)) {
            JS_FreeValue(ctx, JS_GetException(ctx));
        } else {
            made.script = HeldValue(ctx, script);
            made.script_bytecode = last_script;
        }
    }
    return made;
}

// Runtimes stay on the thread that made them.
thread_local std::optional<Sandbox> spare_sandbox;
thread_local std::optional<Sandbox> used_sandbox;

EngineResult<Sandbox> take_sandbox(ScriptRun& run) {
    std::optional<Sandbox> taken;
    taken.swap(spare_sandbox);
    if (!taken) {
        auto made = new_sandbox();
        if (!made) return std::move(made).error();
        taken = std::move(made).value();
    }
    arm_runtime(taken->runtime.get(), run);
    return std::move(*taken);
}

// After an answer went out: the used sandbox goes, and the next one is made.
void renew_sandboxes() {
    used_sandbox.reset();
    if (spare_sandbox) return;
    if (auto made = new_sandbox()) spare_sandbox = std::move(made).value();
}

EngineResult<std::string> run_evaluation(ScriptRun& run, const std::string& source, std::string_view label,
                                         const ScriptBindings& bindings) {
    auto sandbox = take_sandbox(run);
    if (!sandbox) return std::move(sandbox).error();
    Evaluator evaluator(run, label);
    EngineResult<std::string> outcome = evaluator.evaluate(sandbox.value(), source, bindings);
    run.abandon_fetches(sandbox->context.get());
    used_sandbox = std::move(sandbox).value();
    return outcome;
}

// A spinning thread's hint to the processor that it waits.
void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A script may log or throw what it was given: the secret values it was bound leave masked.
std::vector<std::string> secret_values(const ScriptBindings& bindings) {
    std::vector<std::string> values;
    if (bindings.secrets) {
        for (const auto& [name, value] : *bindings.secrets) values.push_back(value);
    }
    return values;
}

EngineError without_secret_values(EngineError error, const std::vector<std::string>& secrets) {
    if (secrets.empty()) return error;
    EngineError::Variant variant = error.variant();
    std::visit(
        [&](auto& kind) {
            if constexpr (requires { kind.message.assign(""); }) {
                kind.message = without_sent_values(kind.message, secrets);
            }
        },
        variant);
    return EngineError(std::move(variant));
}

Evaluation without_secret_values(Evaluation done, const std::vector<std::string>& secrets) {
    if (secrets.empty()) return done;
    for (std::string& line : done.logs) line = without_sent_values(line, secrets);
    if (!done.outcome) done.outcome = without_secret_values(std::move(done.outcome).error(), secrets);
    return done;
}

}  // namespace

struct ScriptEngine::OwnPool {
    asio::thread_pool pool{2};
};

// A pool thread that has answered stays a moment, spinning, for the next evaluation: a hooked
// send follows another within a hundred microseconds or so, and waking a sleeping pool thread
// costs a good part of a short script. Evaluations wait in a queue of their own, taken by the
// first thread free for one; whenever more are queued than threads wait for them, the pool is
// asked for another thread, so none waits longer than it would have in the pool's queue.
class ScriptEngine::Handoff : public std::enable_shared_from_this<Handoff> {
public:
    class Job {
    public:
        virtual ~Job() = default;
        virtual void run() = 0;
    };

    explicit Handoff(asio::any_io_executor pool) : pool_(std::move(pool)) {}

    void submit(std::unique_ptr<Job> job) {
        bool recruit = false;
        bool stand_in = false;
        {
            std::lock_guard lock(mutex_);
            queued_.push_back(std::move(job));
            queued_count_.store(queued_.size(), std::memory_order_release);
            recruit = queued_.size() > waiting_;
            stand_in = recruit && may_stand_in();
        }
        if (stand_in) {
            start_stand_in();
        } else if (recruit) {
            asio::post(pool_, [self = shared_from_this()] { self->serve(); });
        }
    }

    // A waiting run holds its thread, which may be one the pool's queue needs: a queued run
    // that no thread lingers for gets a stand-in.
    void wait_began() {
        bool stand_in = false;
        {
            std::lock_guard lock(mutex_);
            ++blocked_;
            stand_in = queued_.size() > waiting_ && may_stand_in();
        }
        if (stand_in) start_stand_in();
    }

    void wait_ended() {
        std::lock_guard lock(mutex_);
        --blocked_;
    }

private:
    // Long enough to span the send between two hooked sends on a busy machine; short enough
    // that a lone send's wait costs nothing anyone would notice.
    static constexpr std::chrono::microseconds linger_time{300};

    // One stand-in for each waiting run, up to the bound; under the lock.
    bool may_stand_in() {
        if (stand_ins_ >= std::min(blocked_, max_stand_ins)) return false;
        ++stand_ins_;
        return true;
    }

    // Serves the queue until it stays empty for a moment, then ends: stand-ins are for waits.
    void start_stand_in() {
        std::thread([self = shared_from_this()] {
            self->serve();
            std::lock_guard lock(self->mutex_);
            --self->stand_ins_;
        }).detach();
    }

    // A pool thread's turn: queued evaluations, then a moment's wait for more.
    void serve() {
        std::unique_ptr<Job> job;
        {
            std::lock_guard lock(mutex_);
            job = pop();
        }
        while (job) {
            job->run();
            renew_sandboxes();
            job = linger();
        }
    }

    std::unique_ptr<Job> pop() {
        if (queued_.empty()) return nullptr;
        std::unique_ptr<Job> job = std::move(queued_.front());
        queued_.pop_front();
        queued_count_.store(queued_.size(), std::memory_order_release);
        return job;
    }

    std::unique_ptr<Job> linger() {
        {
            std::lock_guard lock(mutex_);
            if (auto job = pop()) return job;
            ++waiting_;
        }
        const auto until = std::chrono::steady_clock::now() + linger_time;
        for (unsigned spins = 0;; ++spins) {
            const bool last = std::chrono::steady_clock::now() >= until;
            if (last || queued_count_.load(std::memory_order_acquire) > 0) {
                std::lock_guard lock(mutex_);
                auto job = pop();
                if (job || last) {
                    --waiting_;
                    return job;
                }
            }
            // Mostly a pause, now and then the processor for anyone else who wants it.
            if (spins % 16 == 15) std::this_thread::yield();
            else relax();
        }
    }

    asio::any_io_executor pool_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Job>> queued_;
    std::size_t waiting_ = 0;  // threads lingering for a job
    std::size_t blocked_ = 0;  // runs waiting on their threads
    std::size_t stand_ins_ = 0;
    std::atomic<std::size_t> queued_count_ = 0;
};

ScriptEngine::ScriptEngine(asio::any_io_executor runtime, std::optional<asio::any_io_executor> blocking,
                           ScriptLimits limits)
    : runtime_(std::move(runtime)), limits_(limits) {
    if (blocking) {
        blocking_ = std::move(*blocking);
    } else {
        own_pool_ = std::make_unique<OwnPool>();
        blocking_ = own_pool_->pool.get_executor();
    }
    handoff_ = std::make_shared<Handoff>(blocking_);
}

ScriptEngine::~ScriptEngine() = default;

void ScriptEngine::wait_began() { handoff_->wait_began(); }
void ScriptEngine::wait_ended() { handoff_->wait_ended(); }

transport::BoundedHttp& ScriptEngine::fetch_client() {
    std::call_once(fetch_once_, [this] { fetch_client_ = std::make_shared<transport::BoundedHttp>(); });
    return *fetch_client_;
}

transport::Limits ScriptEngine::fetch_limits() const {
    return {.total = limits_.fetch_timeout, .reply_bytes = limits_.memory_bytes};
}

asio::awaitable<Evaluation> ScriptEngine::evaluate(std::string source, std::string label, ScriptBindings bindings) {
    const std::vector<std::string> secrets = secret_values(bindings);
    std::function<EngineResult<std::string>(ScriptRun&)> work =
        [source = std::move(source), label = std::move(label), bindings = std::move(bindings)](ScriptRun& run) {
            return run_evaluation(run, source, label, bindings);
        };
    Evaluation done = co_await run_sandboxed(std::move(work));
    co_return without_secret_values(std::move(done), secrets);
}

asio::awaitable<Evaluation> ScriptEngine::run_sandboxed(std::function<EngineResult<std::string>(ScriptRun&)> work) {
    auto run = std::make_shared<ScriptRun>(this, limits_);
    auto initiate = [handoff = handoff_, run](auto handler, std::function<EngineResult<std::string>(ScriptRun&)> work) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([run](asio::cancellation_type) { run->cancel(); });
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto answer = [handler = std::move(handler), work = std::move(work), home, run]() mutable {
            EngineResult<std::string> outcome = work(*run);
            Evaluation done{std::move(outcome), run->lines()};
            // Nothing that reaches the runtime stays on this thread once the answer is on its way:
            // its owner may stop and destroy the runtime as soon as the answer has run, while this
            // job is still to be freed. The work the runtime keeps goes with the answer.
            work = nullptr;
            run.reset();
            const auto to = asio::prefer(home, asio::execution::outstanding_work.untracked);
            asio::dispatch(to, [handler = std::move(handler), done = std::move(done), home = std::move(home)]() mutable {
                std::move(handler)(std::move(done));
            });
        };
        struct Answer final : Handoff::Job {
            explicit Answer(decltype(answer) f) : send(std::move(f)) {}
            void run() override { send(); }
            decltype(answer) send;
        };
        handoff->submit(std::make_unique<Answer>(std::move(answer)));
    };
    Evaluation done = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Evaluation)>(
        initiate, asio::use_awaitable, std::move(work));
    co_return done;
}

asio::awaitable<EngineResult<HookOutcome>> ScriptEngine::run_request_hook(ScriptBindings bindings, std::string phase,
                                                                          std::string script) {
    std::string label = fmt::format("{}-request script", phase);
    std::string wrapped = hook_wrapper(script);
    const std::vector<std::string> secrets = secret_values(bindings);
    Evaluation evaluation = co_await evaluate(std::move(wrapped), label, std::move(bindings));
    if (!evaluation.outcome) {
        co_return with_logs(in_user_lines(std::move(evaluation.outcome).error(), &hook_wrapper, script), evaluation.logs);
    }
    auto envelope = parse_envelope(evaluation.outcome.value(), label);
    if (!envelope) {
        // The hook's own catch turns a thrown error into the envelope's.
        co_return without_secret_values(
            with_logs(in_user_lines(std::move(envelope).error(), &hook_wrapper, script), evaluation.logs), secrets);
    }
    HookOutcome outcome;
    outcome.logs = std::move(evaluation.logs);
    outcome.variables = std::move(envelope->vars);
    if (envelope->out.is_object()) {
        for (const auto& [name, value] : envelope->out.items())
            if (auto text = scalarize(value)) outcome.variables[name] = std::move(*text);
    }
    co_return outcome;
}

}  // namespace morvane::engine::scripting
