/*
 * Runs scripts in QuickJS under limits on memory, time and log output, and gives them their host
 * functions. A runtime is made on its own Arena and armed with a ScriptRun, a context is made on
 * it, the functions are bound, and settle then drives the script's promise to an outcome. Fetch
 * answers arrive on other threads and go into a locked inbox; JS values are touched only on the
 * script's thread, which empties that inbox. Pending fetches must be abandoned while the context
 * still lives, because they hold JS functions.
 */
#include <morvane/engine/scripting/sandbox.hpp>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "scripting/fetch.hpp"
#include <morvane/engine/scripting/mrv_call.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/schema/json_text.hpp>

namespace morvane::engine::scripting {

namespace {

using schema::Json;

// Whether a runtime on this thread refused an allocation since it was last armed. When memory is
// too short even for the error object, QuickJS leaves null as the exception; this tells that apart
// from a script's own `throw null`. A runtime is used on one thread from creation to release.
thread_local bool allocation_refused = false;

// Free and not yet cut memory of a runtime is out of bounds to a sanitized build.
void set_usable(const void* at, std::size_t size, bool usable) {
#if defined(__SANITIZE_ADDRESS__)
    if (usable) ASAN_UNPOISON_MEMORY_REGION(at, size);
    else ASAN_POISON_MEMORY_REGION(at, size);
#else
    (void)at, (void)size, (void)usable;
#endif
}

// A runtime's memory. QuickJS makes and frees a few thousand small blocks for every context,
// which free lists of fixed sizes serve several times faster than malloc does; a runtime stays on
// one thread from creation to release, so the lists need no lock. Small blocks are cut from chunks
// the runtime holds until its last block (the runtime itself) is freed; larger ones are malloc's.
// The limit counts what the runtime holds: its chunks whole, and each large block.
class Arena {
public:
    // `released` is set should the arena go with a runtime that failed while being made.
    explicit Arena(bool* released) : released_(released) {}
    // The arena owns its chunks and blocks point into them, so it can be neither copied nor
    // assigned.
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        // Each chunk begins with a pointer to the one made before it. That link is read before the
        // chunk goes, and the chunk is made usable again because the memory returns to malloc.
        while (chunks_) {
            void* next = *static_cast<void**>(chunks_);
            set_usable(chunks_, chunk_bytes, true);
            std::free(chunks_);
            chunks_ = next;
        }
        if (released_) *released_ = true;
    }

    // The flag is a local of new_runtime and is gone when the arena ends later, so the pointer
    // must be dropped once the runtime exists.
    void made() { released_ = nullptr; }

    // Sizes are rounded up to 16 bytes, which picks the road: 20 becomes 32 and 1024 stays small,
    // while 1025 becomes 1040 and goes to malloc. The upper bound is tested on the size as asked,
    // before the rounded one is used.
    void* allocate(JSMallocState* state, std::size_t size) {
        const std::size_t need = round_up(size);
        Header* header = size > largest ? nullptr
                         : need <= largest_small ? small_block(state, need)
                                                 : large_block(state, need);
        if (!header) {
            allocation_refused = true;
            return nullptr;
        }
        // Counts live blocks; release ends the arena when this falls to zero.
        ++state->malloc_count;
        return header + 1;
    }

    // A large block is given back to malloc and taken off the count of bytes. A small one goes on
    // the free list of its size and changes no byte count, since its chunk was counted whole and
    // stays held.
    void release(JSMallocState* state, void* block) {
        Header* header = header_of(block);
        if (header->large) {
            state->malloc_size -= header->size + sizeof(Header);
            std::free(header);
        } else {
            // Sizes 16, 32 and so on up to 1024 map to lists 0, 1 and so on up to 63; a 32-byte
            // block goes to 32 / 16 - 1 = 1.
            void*& list = free_[header->size / grain - 1];
            *static_cast<void**>(block) = list;
            list = block;
            // Comes after the link is written into the block, which from here on is out of bounds
            // to a sanitized build.
            set_usable(block, header->size, false);
        }
        // The last block to go is the runtime itself, so the arena goes with it. Nothing of the
        // arena may be touched after this line.
        if (--state->malloc_count == 0) delete this;
    }

    // On failure the old block stays valid and unchanged, as realloc promises. A large block stays
    // large however far it shrinks; a small one keeps its place while the new size fits and
    // otherwise moves to a new block.
    void* resize(JSMallocState* state, void* block, std::size_t size) {
        Header* header = header_of(block);
        const std::size_t need = round_up(size);
        if (header->large) {
            // Only growth is held against the limit, so a script at its limit can still shrink
            // what it has.
            if (size > largest ||
                (need > header->size && state->malloc_size + (need - header->size) > state->malloc_limit)) {
                allocation_refused = true;
                return nullptr;
            }
            auto* moved = static_cast<Header*>(std::realloc(header, sizeof(Header) + need));
            if (!moved) {
                allocation_refused = true;
                return nullptr;
            }
            // realloc carried the header along, so moved->size is still the old size here and must
            // be used before it is overwritten. Growing from 2048 to 4096 adds 2048 to the count.
            state->malloc_size = state->malloc_size - moved->size + need;
            moved->size = need;
            return moved + 1;
        }
        if (need <= header->size) return block;
        void* moved = allocate(state, size);
        if (!moved) return nullptr;
        // Copies the whole old block, which is smaller than the new one. The new block is counted
        // before the old is released, so the count cannot touch zero in between.
        std::memcpy(moved, block, header->size);
        release(state, block);
        return moved;
    }

    // The rounded size, not the one asked for: 32 for a request of 20.
    static std::size_t usable(const void* block) { return header_of(block)->size; }

private:
    // Stands directly before each block. Being 16 bytes long and aligned to 16, it leaves the
    // block behind it aligned to 16 as well.
    struct alignas(16) Header {
        std::size_t size;  // usable bytes
        bool large;
    };
    static_assert(sizeof(Header) == 16);

    static constexpr std::size_t grain = 16;
    static constexpr std::size_t largest_small = 1024;
    static constexpr std::size_t chunk_bytes = 64 * 1024;
    static constexpr std::size_t largest = std::size_t(1) << 48;  // keeps the sums below from wrapping

    // Zero still gets 16 bytes: the block needs an address of its own and room for the free list's
    // link.
    static std::size_t round_up(std::size_t size) { return size == 0 ? grain : (size + grain - 1) / grain * grain; }
    static Header* header_of(const void* block) {
        return static_cast<Header*>(const_cast<void*>(block)) - 1;
    }

    // A freed block of the same size is taken first and needs no check of the limit, as its chunk
    // is already counted. Otherwise the block is cut from the newest chunk, or from a new one.
    Header* small_block(JSMallocState* state, std::size_t need) {
        if (void*& list = free_[need / grain - 1]) {
            void* block = list;
            // The link lies inside the freed block, so the block must be usable again before the
            // next line reads it. Its header was left readable and still holds the right size.
            set_usable(block, need, true);
            list = *static_cast<void**>(block);
            return header_of(block);
        }
        // Both pointers are null before the first chunk, which gives zero and so leads to malloc.
        // When a chunk's tail is too short for the request, the tail is left uncut.
        if (end_ - next_ < std::ptrdiff_t(sizeof(Header) + need)) {
            // The chunk is charged in full: with 1 MiB allowed and 1000 KiB held, a 16-byte
            // request that needs a new chunk is refused, since 1064 exceeds 1024.
            if (state->malloc_size + chunk_bytes > state->malloc_limit) return nullptr;
            auto* chunk = static_cast<char*>(std::malloc(chunk_bytes));
            if (!chunk) return nullptr;
            *reinterpret_cast<void**>(chunk) = chunks_;
            chunks_ = chunk;
            state->malloc_size += chunk_bytes;
            next_ = chunk + sizeof(Header);  // the link takes the first slot, keeping blocks aligned
            end_ = chunk + chunk_bytes;
            // Uncut memory stays out of bounds until a header and block are cut from it, so a
            // sanitized build notices a write past the last block.
            set_usable(next_, end_ - next_, false);
        }
        set_usable(next_, sizeof(Header) + need, true);
        auto* header = reinterpret_cast<Header*>(next_);
        next_ += sizeof(Header) + need;
        header->size = need;
        header->large = false;
        return header;
    }

    // The header is charged too: a request for 2000 bytes adds 2016. The check comes before
    // malloc, and a refusal leaves the counts as they were.
    static Header* large_block(JSMallocState* state, std::size_t need) {
        if (state->malloc_size + need + sizeof(Header) > state->malloc_limit) return nullptr;
        auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + need));
        if (!header) return nullptr;
        state->malloc_size += need + sizeof(Header);
        header->size = need;
        header->large = true;
        return header;
    }

    // Set while the runtime is being made and null afterwards.
    bool* released_;
    void* chunks_ = nullptr;
    // The uncut part of the newest chunk runs from here to end_.
    char* next_ = nullptr;
    char* end_ = nullptr;
    // One list for each multiple of 16 up to 1024. All blocks in a list have the same size, so the
    // first one fits.
    void* free_[largest_small / grain] = {};
};

void* limited_malloc(JSMallocState* state, std::size_t size) {
    return static_cast<Arena*>(state->opaque)->allocate(state, size);
}

// QuickJS also frees null, and that must not reach release, which would look for a header before
// it.
void limited_free(JSMallocState* state, void* block) {
    if (block) static_cast<Arena*>(state->opaque)->release(state, block);
}

// Covers the corners of realloc: without a block it allocates, with size zero it frees and returns
// null, which is no refusal then.
void* limited_realloc(JSMallocState* state, void* block, std::size_t size) {
    if (!block) return size == 0 ? nullptr : limited_malloc(state, size);
    if (size == 0) {
        limited_free(state, block);
        return nullptr;
    }
    return static_cast<Arena*>(state->opaque)->resize(state, block, size);
}

std::size_t usable_size(const void* block) { return Arena::usable(block); }

constexpr JSMallocFunctions limited_allocator{limited_malloc, limited_free, limited_realloc, usable_size};

// Holds only after bind_mrv_functions has put the run into the context; before that the pointer is
// not set.
ScriptRun& run_of(JSContext* ctx) { return *static_cast<ScriptRun*>(JS_GetContextOpaque(ctx)); }

// QuickJS asks this now and then while script code runs, and a non-zero answer ends the script
// with an error it cannot catch. A long host call is not interrupted, because no script code runs
// during it.
int interrupt_at_deadline(JSRuntime*, void* opaque) {
    const auto* run = static_cast<const ScriptRun*>(opaque);
    return run->expired() || run->cancelled() ? 1 : 0;
}

// The string form of an argument; empty when missing.
std::optional<std::string> text_argument(JSContext* ctx, int argc, JSValueConst* argv, int index) {
    // Nothing returned means that turning the value into a string threw, a script's own toString
    // perhaps. The exception is then pending and the caller must return JS_EXCEPTION.
    if (index >= argc) return std::string();
    std::size_t length = 0;
    const char* text = JS_ToCStringLen(ctx, &length, argv[index]);
    if (!text) return std::nullopt;
    // Copied with its length, so a zero character inside the text survives.
    std::string copy(text, length);
    JS_FreeCString(ctx, text);
    return copy;
}

std::optional<std::pair<std::string, std::string>> two_texts(JSContext* ctx, int argc, JSValueConst* argv) {
    auto first = text_argument(ctx, argc, argv, 0);
    if (!first) return std::nullopt;
    auto second = text_argument(ctx, argc, argv, 1);
    if (!second) return std::nullopt;
    return std::pair{std::move(*first), std::move(*second)};
}

// Errors of the operation come back inside the answer text; only turning the arguments into
// strings can throw here.
JSValue js_mrv_call(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    auto args = two_texts(ctx, argc, argv);
    if (!args) return JS_EXCEPTION;
    const std::string answer = mrv_call(args->first, args->second);
    return JS_NewStringLen(ctx, answer.data(), answer.size());
}

// A new Error of the context's own, so that a script sees what `new Error(message)` gives.
JSValue throw_error(JSContext* ctx, const std::string& message) {
    JSValue global = JS_GetGlobalObject(ctx);
    JSValue constructor = JS_GetPropertyStr(ctx, global, "Error");
    JS_FreeValue(ctx, global);
    JSValue text = JS_NewStringLen(ctx, message.data(), message.size());
    JSValue error = JS_CallConstructor(ctx, constructor, 1, &text);
    JS_FreeValue(ctx, text);
    JS_FreeValue(ctx, constructor);
    // Building the error failed, for want of memory for example. That exception is already pending
    // and stands in for the intended one.
    if (JS_IsException(error)) return error;
    return JS_Throw(ctx, error);
}

// How reading an argument went: the JSON road is taken for what it alone reads faithfully.
enum class Read { Done, JsonRoad, Threw };

// A member as JSON.stringify gives it, nothing when that gives nothing.
Read json_member(JSContext* ctx, JSValueConst value, std::optional<Json>& out) {
    std::size_t length = 0;
    if (JS_IsString(value)) {
        const char* text = JS_ToCStringLen(ctx, &length, value);
        if (!text) return Read::Threw;
        std::string copy(text, length);
        JS_FreeCString(ctx, text);
        // Lone surrogates come out as bytes the JSON parser refuses; let it say so.
        if (!is_valid_utf8(copy)) return Read::JsonRoad;
        out = Json(std::move(copy));
        return Read::Done;
    }
    // A function or symbol gives undefined here, not a string; out then stays empty and the member
    // is left out, as JSON.stringify would do.
    JSValue json = JS_JSONStringify(ctx, value, JS_UNDEFINED, JS_UNDEFINED);
    if (JS_IsException(json)) return Read::Threw;
    Read read = Read::Done;
    if (JS_IsString(json)) {
        const char* text = JS_ToCStringLen(ctx, &length, json);
        if (!text) {
            read = Read::Threw;
        } else {
            out = schema::parse_json_or_discarded(std::string_view(text, length));
            JS_FreeCString(ctx, text);
            if (out->is_discarded()) read = Read::JsonRoad;
        }
    }
    JS_FreeValue(ctx, json);
    return read;
}

// The arguments object's members read from the script's values, which spares writing and
// parsing them as one JSON text.
Read read_arguments(JSContext* ctx, JSValueConst args, Json& out) {
    // Arrays, functions and plain values are no set of named arguments. They go down the JSON
    // road, where the parser or the operation decides about them.
    if (!JS_IsObject(args) || JS_IsFunction(ctx, args)) return Read::JsonRoad;
    const int array = JS_IsArray(ctx, args);
    // Asking can itself throw, for a revoked proxy for instance, and the answer is then negative.
    if (array < 0) return Read::Threw;
    if (array) return Read::JsonRoad;
    JSPropertyEnum* names = nullptr;
    std::uint32_t count = 0;
    // The script's own enumerable string keys, the ones JSON.stringify visits too.
    if (JS_GetOwnPropertyNames(ctx, &names, &count, args, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) return Read::Threw;
    out = Json::object();
    Read read = Read::Done;
    for (std::uint32_t i = 0; i < count && read == Read::Done; ++i) {
        // May run a getter of the script, which may throw.
        JSValue value = JS_GetProperty(ctx, args, names[i].atom);
        if (JS_IsException(value)) {
            read = Read::Threw;
            break;
        }
        std::optional<Json> member;
        if (!JS_IsUndefined(value)) read = json_member(ctx, value, member);
        JS_FreeValue(ctx, value);
        if (read != Read::Done || !member) continue;
        const char* name = JS_AtomToCString(ctx, names[i].atom);
        if (!name) {
            read = Read::Threw;
            break;
        }
        out[name] = std::move(*member);
        JS_FreeCString(ctx, name);
    }
    // The atoms and their array belong to this function, so the loop above leaves by break or by
    // its condition and never returns early.
    for (std::uint32_t i = 0; i < count; ++i) JS_FreeAtom(ctx, names[i].atom);
    js_free(ctx, names);
    return read;
}

// What the library calls: the operation's value, or a thrown Error with its message, as
// __mrv_call's answer would give them.
JSValue js_mrv_op(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    auto op = text_argument(ctx, argc, argv, 0);
    if (!op) return JS_EXCEPTION;
    Json args = Json::object();
    const Read read = argc > 1 && !JS_IsUndefined(argv[1]) ? read_arguments(ctx, argv[1], args) : Read::Done;
    if (read == Read::Threw) return JS_EXCEPTION;
    schema::Result<Json> result = Json();
    if (read == Read::Done) {
        result = run_mrv_operation(*op, args);
    } else {
        // Starts over with the whole value as one text and lets mrv_call judge it. For a function
        // stringify gives undefined, whose text "undefined" is not JSON, so the script gets a "bad
        // arguments" error.
        JSValue json = JS_JSONStringify(ctx, argv[1], JS_UNDEFINED, JS_UNDEFINED);
        if (JS_IsException(json)) return json;
        auto text = text_argument(ctx, 1, &json, 0);
        JS_FreeValue(ctx, json);
        if (!text) return JS_EXCEPTION;
        Json answer = Json::parse(mrv_call(*op, *text));
        // Turns the text answer back into the Result the direct road gives, so both roads end in
        // the same code below.
        if (const auto error = answer.find("error"); error != answer.end()) result = schema::Error(error->get<std::string>());
        else result = std::move(answer["value"]);
    }
    if (!result) return throw_error(ctx, result.error().message);
    // A string goes over as it is, which saves writing it as JSON and parsing it again.
    if (result->is_string()) {
        const auto& text = result->get_ref<const std::string&>();
        return JS_NewStringLen(ctx, text.data(), text.size());
    }
    const std::string json = result->dump(-1, ' ', false, Json::error_handler_t::replace);
    // JS_ParseJSON needs a zero byte after the text, which c_str provides.
    return JS_ParseJSON(ctx, json.c_str(), json.size(), "<mrv>");
}

JSValue js_mrv_log(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    auto line = text_argument(ctx, argc, argv, 0);
    if (!line) return JS_EXCEPTION;
    run_of(ctx).log(*line);
    return JS_UNDEFINED;
}

JSValue js_fetch(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    auto args = two_texts(ctx, argc, argv);
    if (!args) return JS_EXCEPTION;
    JSValue resolving[2];
    // Gives the promise and, in resolving, its resolve and reject functions. Ownership of resolve
    // passes to the run, which frees it when the answer is delivered or the fetch is abandoned.
    JSValue promise = JS_NewPromiseCapability(ctx, resolving);
    if (JS_IsException(promise)) return promise;
    JS_FreeValue(ctx, resolving[1]);  // the answer carries failures; the promise never rejects
    run_of(ctx).start_fetch(ctx, std::move(args->first), std::move(args->second), resolving[0]);
    return promise;
}

JSValue js_performance_now(JSContext* ctx, JSValueConst, int, JSValueConst*) {
    // Set by the first call in the process and shared by later runs, so a script can rely on
    // differences between two readings, not on starting near zero.
    static const auto origin = std::chrono::steady_clock::now();
    const std::chrono::duration<double, std::milli> since = std::chrono::steady_clock::now() - origin;
    return JS_NewFloat64(ctx, since.count());
}

// Whether this run was refused memory: a wrapper's catch then receives null for the error that
// could not be built, and says why instead.
JSValue js_out_of_memory(JSContext* ctx, JSValueConst, int, JSValueConst*) {
    // The flag stays set until arm_runtime clears it, so it also tells of a refusal the script has
    // long since caught.
    return JS_NewBool(ctx, allocation_refused);
}

// Held strongly: a run is short and its runtime is dropped whole at the end.
constexpr const char* weak_ref_source = R"js((() => {
  const targets = new WeakMap();
  class WeakRef {
    constructor(target) {
      if (Object(target) !== target) throw new TypeError("WeakRef: invalid target");
      targets.set(this, target);
    }
    deref() { return targets.get(this); }
  }
  Object.defineProperty(globalThis, "WeakRef", { value: WeakRef, writable: true, configurable: true });
})();
)js";

// The template needs one {} for the exception's text. Setting the property takes over the function
// even when it fails, so nothing is freed here.
std::optional<EngineError> define(JSContext* ctx, JSValueConst global, const char* name, JSCFunction* fn, int length,
                                  std::string_view failure_template, ErrorKind kind) {
    JSValue function = JS_NewCFunction(ctx, fn, name, length);
    if (JS_IsException(function) || JS_SetPropertyStr(ctx, global, name, function) < 0)
        return failure(kind, fmt::format(fmt::runtime(failure_template), pending_exception_text(ctx)));
    return std::nullopt;
}

// Where the reactions of a settling promise leave their outcome: the runtime's opaque.
JSValue on_settled(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int rejected, JSValue*) {
    // settle points the runtime's opaque at its own local slot for as long as it runs. The number
    // given when the function was made, 0 or 1, says whether the promise was fulfilled or
    // rejected.
    auto& slot = *static_cast<std::optional<Settlement>*>(JS_GetRuntimeOpaque(JS_GetRuntime(ctx)));
    JSValueConst value = argc > 0 ? argv[0] : JS_UNDEFINED;
    // The first outcome stands.
    if (slot) return JS_UNDEFINED;
    using End = Settlement::End;
    // Just a fulfilled string counts as Text; another fulfilled value is NotText and carries its
    // string form, and a rejection carries the text of what was thrown.
    slot = Settlement{rejected ? End::Threw : JS_IsString(value) ? End::Text : End::NotText, exception_text(ctx, value)};
    return JS_UNDEFINED;
}

bool attach(JSContext* ctx, JSValueConst promise, std::optional<Settlement>& slot) {
    JSValue global = JS_GetGlobalObject(ctx);
    JSValue promise_ctor = JS_GetPropertyStr(ctx, global, "Promise");
    JS_FreeValue(ctx, global);
    // A failed check gives a negative number and counts as no promise.
    const bool is_promise = JS_IsInstanceOf(ctx, promise, promise_ctor) > 0;
    JS_FreeValue(ctx, promise_ctor);
    if (!is_promise) return false;
    JS_SetRuntimeOpaque(JS_GetRuntime(ctx), &slot);
    // One C function serves both reactions, told apart by the fourth argument: 0 when fulfilled, 1
    // when rejected.
    JSValue reactions[2] = {JS_NewCFunctionData(ctx, on_settled, 1, 0, 0, nullptr),
                            JS_NewCFunctionData(ctx, on_settled, 1, 1, 0, nullptr)};
    JSValue then = JS_GetPropertyStr(ctx, promise, "then");
    JSValue chained = JS_Call(ctx, then, promise, 2, reactions);
    const bool ok = !JS_IsException(chained);
    JS_FreeValue(ctx, chained);
    JS_FreeValue(ctx, then);
    JS_FreeValue(ctx, reactions[0]);
    JS_FreeValue(ctx, reactions[1]);
    return ok;
}

}  // namespace

// Takes the exception out of the context, which has none pending afterwards, so call it once per
// failure.
std::string pending_exception_text(JSContext* ctx) {
    JSValue exception = JS_GetException(ctx);
    std::string text = exception_text(ctx, exception);
    JS_FreeValue(ctx, exception);
    return text;
}

// Returns nothing when the value is no promise or its then could not be called. Otherwise it loops
// until there is an outcome: run the queued jobs, look for a result, look at clock and
// cancellation, wait for fetch answers.
std::optional<Settlement> settle(JSRuntime* runtime, JSContext* ctx, JSValueConst promise, ScriptRun& run) {
    std::optional<Settlement> settled;
    const bool attached = attach(ctx, promise, settled);
    if (!attached) {
        JS_SetRuntimeOpaque(runtime, nullptr);
        return std::nullopt;
    }
    // The runtime's opaque points at a local of this function, so it must be cleared on the way
    // out.
    const auto finish = [&](Settlement outcome) {
        JS_SetRuntimeOpaque(runtime, nullptr);
        return outcome;
    };
    for (;;) {
        for (;;) {
            JSContext* job_context = nullptr;
            // One job per call: 0 when the queue is empty, negative when the job threw in the
            // context it reports.
            const int ran = JS_ExecutePendingJob(runtime, &job_context);
            if (ran == 0) break;
            if (ran < 0) return finish({Settlement::End::Threw, pending_exception_text(job_context)});
        }
        // Looked at before the clock, so a result reached just as the time ran out still counts.
        if (settled) return finish(std::move(*settled));
        if (run.expired()) return finish({Settlement::End::TimedOut, {}});
        if (run.cancelled()) return finish({Settlement::End::Cancelled, {}});
        // Sleeps until an answer, a cancellation or the deadline. A promise that no fetch can
        // settle therefore waits here and ends as timed out.
        run.deliver_fetches(ctx);
    }
}

EngineError failure(ErrorKind kind, std::string message) {
    if (kind == ErrorKind::Auth) return EngineError(EngineError::Auth{std::move(message)});
    return EngineError(EngineError::Script{std::move(message)});
}

ScriptRun::ScriptRun(ScriptEngine* engine, ScriptLimits limits)
    : engine_(engine), limits_(limits), deadline_(Clock::now() + limits.time_limit), inbox_(std::make_shared<Inbox>()) {}

// Only stops the fetches. Their resolve functions cannot be freed without a context, so
// abandon_fetches has to come first; it empties the list, and no fetch is stopped twice.
ScriptRun::~ScriptRun() {
    for (auto& [id, pending] : pending_)
        if (pending.stop) pending.stop();
}

// The limit is shown in seconds, so 1500 ms reads "1.5s".
EngineError ScriptRun::time_limit_error(std::string_view label) const {
    const std::chrono::duration<double> limit = limits_.time_limit;
    return EngineError(EngineError::Script{fmt::format("{} exceeded the {}s time limit", label, limit.count())});
}

// Touches nothing but the locked inbox, so another thread may call it. The notification wakes a
// run that is waiting for a fetch.
void ScriptRun::cancel() {
    std::lock_guard lock(inbox_->mutex);
    inbox_->cancelled = true;
    inbox_->arrived.notify_all();
}

void ScriptRun::log(std::string_view line) {
    std::lock_guard lock(log_mutex_);
    // The first lines are kept; once the number is reached, later ones are dropped without an
    // error.
    if (lines_.size() >= limits_.log_lines) return;
    lines_.emplace_back(utf8_prefix(line, limits_.log_line_bytes));
}

std::vector<std::string> ScriptRun::lines() const {
    std::lock_guard lock(log_mutex_);
    return lines_;
}

void ScriptRun::start_fetch(JSContext*, std::string url, std::string options, JSValue resolve) {
    const std::uint64_t id = next_fetch_++;
    // Runs on another thread, perhaps after this run has ended. It therefore holds its own share
    // of the inbox and no pointer to the run or the context.
    auto deliver = [inbox = inbox_, id](FetchAnswer answer) {
        std::lock_guard lock(inbox->mutex);
        inbox->answers.emplace_back(id, std::move(answer));
        inbox->arrived.notify_all();
    };
    Pending& pending = pending_[id];
    pending.resolve = resolve;
    // Without an engine the failure goes into the inbox like any other answer, so the script sees
    // it the same way. No stop function is set then, which is why the callers of stop test for
    // one.
    if (!engine_) {
        deliver({R"({"__error":"fetch is not available here"})", {}});
        return;
    }
    pending.stop = host_fetch(*engine_, std::move(url), std::move(options), std::move(deliver));
}

// Waits if nothing has arrived, then hands each answer to its promise. False means the wait ended
// by deadline or cancellation with no answer.
bool ScriptRun::deliver_fetches(JSContext* ctx) {
    std::deque<std::pair<std::uint64_t, FetchAnswer>> answers;
    {
        std::unique_lock lock(inbox_->mutex);
        const auto ready = [&] { return !inbox_->answers.empty() || inbox_->cancelled; };
        if (!ready()) {
            // Told outside the inbox's lock, which answers take on the runtime's threads.
            lock.unlock();
            if (engine_) engine_->wait_began();
            lock.lock();
            inbox_->arrived.wait_until(lock, deadline_, ready);
            lock.unlock();
            if (engine_) engine_->wait_ended();
            lock.lock();
        }
        // Takes all answers at once and lets go of the lock, so the runtime's threads are not held
        // up while JS values are built.
        answers.swap(inbox_->answers);
    }
    for (auto& [id, answer] : answers) {
        const auto found = pending_.find(id);
        // No fetch with this number is waiting any more, so there is no promise to give the answer
        // to.
        if (found == pending_.end()) continue;
        // The pair [head, body]; the body's bytes go once the script holds them.
        JSValue pair = JS_NewArray(ctx);
        JS_SetPropertyUint32(ctx, pair, 0, JS_NewStringLen(ctx, answer.head.data(), answer.head.size()));
        JS_SetPropertyUint32(ctx, pair, 1, JS_NewStringLen(ctx, answer.body.data(), answer.body.size()));
        // clear() would keep the capacity; swapping with an empty string gives the memory back
        // before the next answer is handled.
        std::string().swap(answer.body);
        // Resolving only queues the script's reactions. They run as jobs in the next round of
        // settle.
        JSValue called = JS_Call(ctx, found->second.resolve, JS_UNDEFINED, 1, &pair);
        JS_FreeValue(ctx, called);
        JS_FreeValue(ctx, pair);
        JS_FreeValue(ctx, found->second.resolve);
        pending_.erase(found);
    }
    return !answers.empty();
}

// Must run while ctx is alive, as it frees the resolve functions the fetches hold. An answer that
// still arrives stays in the inbox.
void ScriptRun::abandon_fetches(JSContext* ctx) {
    for (auto& [id, pending] : pending_) {
        if (pending.stop) pending.stop();
        JS_FreeValue(ctx, pending.resolve);
    }
    pending_.clear();
}

JSRuntime* new_runtime() {
    bool released = false;
    auto* arena = new Arena(&released);
    JSRuntime* runtime = JS_NewRuntime2(&limited_allocator, arena);
    if (!runtime) {
        // Making the runtime can fail in two ways. If no block was ever handed out, the arena is
        // still here and must be deleted; if blocks were made and freed again, the count reached
        // zero and the arena has already deleted itself.
        if (!released) delete arena;  // gone with the runtime when that was made and freed again
        return nullptr;
    }
    arena->made();
    return runtime;
}

// Prepares a runtime, possibly made earlier, for one run. It clears the refusal flag left by
// earlier work on this thread and keeps a pointer to run in the interrupt handler, so run must
// live as long as scripts execute on this runtime.
void arm_runtime(JSRuntime* runtime, ScriptRun& run) {
    JS_UpdateStackTop(runtime);  // it may have been made higher up the stack
    allocation_refused = false;
    JS_SetMemoryLimit(runtime, run.limits().memory_bytes);
    run.start_clock();
    JS_SetInterruptHandler(runtime, interrupt_at_deadline, &run);
}

EngineResult<RuntimePtr> sandboxed_runtime(ScriptRun& run) {
    RuntimePtr runtime(new_runtime());
    if (!runtime) return EngineError(EngineError::Script{"starting JS runtime: out of memory"});
    arm_runtime(runtime.get(), run);
    return runtime;
}

// Uses a runtime of its own, with no deadline or memory limit set, and drops it at the end. An
// empty result means failure, which run_bytecode turns into an exception. The context is declared
// after the runtime so that it is freed before it.
std::vector<std::uint8_t> compile_to_bytecode(const std::string& source, const char* file) {
    std::vector<std::uint8_t> out;
    RuntimePtr runtime(new_runtime());
    ContextPtr context(runtime ? JS_NewContext(runtime.get()) : nullptr);
    if (!context) return out;
    JSContext* ctx = context.get();
    JSValue compiled = JS_Eval(ctx, source.c_str(), source.size(), file, JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
    std::size_t length = 0;
    std::uint8_t* written = JS_IsException(compiled) ? nullptr : JS_WriteObject(ctx, &length, compiled, JS_WRITE_OBJ_BYTECODE);
    if (written) out.assign(written, written + length);
    // The bytes were allocated through the context and go back the same way; null is let through
    // by limited_free.
    js_free(ctx, written);
    JS_FreeValue(ctx, compiled);
    return out;
}

// False means that an exception is pending in ctx, also for empty bytecode, so a caller can ask
// pending_exception_text for the reason.
bool run_bytecode(JSContext* ctx, const std::vector<std::uint8_t>& bytecode) {
    if (bytecode.empty()) {
        JS_ThrowInternalError(ctx, "host code did not compile");
        return false;
    }
    JSValue loaded = JS_ReadObject(ctx, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE);
    if (JS_IsException(loaded)) return false;
    JSValue ran = JS_EvalFunction(ctx, loaded);  // takes the function
    if (JS_IsException(ran)) return false;
    JS_FreeValue(ctx, ran);
    return true;
}

EngineResult<ContextPtr> sandboxed_context(JSRuntime* runtime) {
    ContextPtr context(JS_NewContext(runtime));
    if (!context) return EngineError(EngineError::Script{"starting JS context: out of memory"});
    JSContext* ctx = context.get();
    JSValue global = JS_GetGlobalObject(ctx);
    JSValue performance = JS_NewObject(ctx);
    // Setting a property takes over the value whether or not it succeeds, so of these objects only
    // global is freed below.
    bool ok = !JS_IsException(performance) &&
              JS_SetPropertyStr(ctx, performance, "now", JS_NewCFunction(ctx, js_performance_now, "now", 0)) >= 0 &&
              JS_SetPropertyStr(ctx, global, "performance", performance) >= 0 &&
              JS_SetPropertyStr(ctx, global, "__outOfMemory",
                                JS_NewCFunction(ctx, js_out_of_memory, "__outOfMemory", 0)) >= 0;
    JS_FreeValue(ctx, global);
    // Compiled once for the process; each context afterwards loads the bytecode, which spares
    // parsing the source again.
    static const std::vector<std::uint8_t> weak_ref = compile_to_bytecode(weak_ref_source, "<host>");
    if (ok) ok = run_bytecode(ctx, weak_ref);
    if (!ok) return EngineError(EngineError::Script{fmt::format("starting JS context: {}", pending_exception_text(ctx))});
    return context;
}

// Makes a global object out of a map of texts. A null map gives an empty object, so a script can
// read members of it without first testing that it exists.
std::optional<EngineError> set_string_object(JSContext* ctx, JSValueConst global, std::string_view name,
                                             const schema::TextMap* values, ErrorKind kind) {
    JSValue object = JS_NewObject(ctx);
    if (JS_IsException(object)) return failure(kind, fmt::format("building {}: {}", name, pending_exception_text(ctx)));
    if (values) {
        for (const auto& [key, value] : *values) {
            JSAtom atom = JS_NewAtomLen(ctx, key.data(), key.size());
            const int set = JS_SetProperty(ctx, object, atom, JS_NewStringLen(ctx, value.data(), value.size()));
            JS_FreeAtom(ctx, atom);
            if (set < 0) {
                // Until it is bound below, the object still belongs to this function. The binding
                // takes it over, even when it fails.
                JS_FreeValue(ctx, object);
                return failure(kind, fmt::format("building {}: {}", name, pending_exception_text(ctx)));
            }
        }
    }
    const std::string global_name(name);
    if (JS_SetPropertyStr(ctx, global, global_name.c_str(), object) < 0)
        return failure(kind, fmt::format("binding {}: {}", name, pending_exception_text(ctx)));
    return std::nullopt;
}

// The functions may be defined before a run is known, but __fetch and __mrv_log read the run from
// the context when called, so it has to be set by then.
std::optional<EngineError> define_mrv_functions(JSContext* ctx, JSValueConst global, ErrorKind kind) {
    if (auto failed = define(ctx, global, "__fetch", js_fetch, 2, "binding fetch: {}", kind)) return failed;
    if (auto failed = define(ctx, global, "__mrv_call", js_mrv_call, 2, "binding mrv: {}", kind)) return failed;
    if (auto failed = define(ctx, global, "__mrv_op", js_mrv_op, 2, "binding mrv: {}", kind)) return failed;
    return define(ctx, global, "__mrv_log", js_mrv_log, 1, "binding log: {}", kind);
}

// The context keeps a plain pointer, so run must outlive every script call made in it.
std::optional<EngineError> bind_mrv_functions(JSContext* ctx, JSValueConst global, ScriptRun& run, ErrorKind kind) {
    JS_SetContextOpaque(ctx, &run);
    return define_mrv_functions(ctx, global, kind);
}

std::string exception_text(JSContext* ctx, JSValueConst value) {
    // A script's own throw null gives the text "null" unless an allocation was refused since the
    // runtime was armed.
    if (JS_IsNull(value) && allocation_refused) return "out of memory";
    std::size_t length = 0;
    const char* text = JS_ToCStringLen(ctx, &length, value);
    if (!text) {
        // Turning the value into text threw in its turn. That second exception is dropped so that
        // it does not stay pending and surface in a later call.
        JS_FreeValue(ctx, JS_GetException(ctx));
        return "unknown error";
    }
    std::string copy(text, length);
    JS_FreeCString(ctx, text);
    return copy;
}

}  // namespace morvane::engine::scripting
