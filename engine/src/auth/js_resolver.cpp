/*
 * Turns a provider's script into an AuthOutcome by running it in a QuickJS sandbox. resolve reads
 * the script, wraps it into one program and hands that, with copies of the environment, config and
 * secrets, to the script engine as a work function. Inside it, run_script builds the runtime and
 * context, evaluate binds the inputs as globals and waits for the program's promise, and the JSON
 * text this settles with comes back to resolve. outcome_from_json then maps the text to variables
 * and an expiry.
 */
#include <morvane/engine/auth/js_resolver.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <morvane/engine/scripting/sandbox.hpp>
#include <morvane/engine/scripting/script_engine.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/json_text.hpp>
#include <morvane/schema/named_file.hpp>
#include <morvane/schema/project_file.hpp>

#include "auth/auth_error.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using scripting::ErrorKind;
using scripting::ScriptRun;
using scripting::Settlement;

namespace {

EngineError script_error_of(std::string description) {
    return auth_error(fmt::format("auth script error: {}", description));
}

constexpr std::string_view head_lines = R"js(
(async () => {
  const env = globalThis.__env;
  const config = globalThis.__config;
  // The selected request sender, or null when the provider has no senders.
  const sender = globalThis.__sender ?? null;
  // The organization/tenant the token is wanted for (`auth.org` on the request), or null.
  const org = globalThis.__org ?? null;
  const secret = (n) => {
    const v = globalThis.__secrets[n];
    if (v === undefined || v === null) throw new Error("missing secret: " + n);
    return v;
  };
)js";

// Calls the script's authenticate and closes the function opened in head_lines. The result is
// stringified here so that a single string crosses back to C++. A script returning undefined or
// null yields "{}", which outcome_from_json then rejects for lacking a token.
constexpr std::string_view tail_lines = R"js(
  if (typeof authenticate !== "function") {
    throw new Error("auth script must define: async function authenticate({ env, config, secret, fetch, sender, org })");
  }
  const out = await authenticate({ env, config, secret, fetch, sender, org });
  return JSON.stringify(out ?? {});
})()
)js";

// Copies of what one resolution hands its sandbox, which runs on another thread.
struct ScriptInputs {
    std::string program;
    schema::TextMap env;
    schema::TextMap config;
    schema::TextMap secrets;
    std::optional<schema::AuthSender> sender;
    std::optional<std::string> org;
};

EngineResult<std::string> read_script(const fs::path& path) {
    auto read = schema::read_named_file(path, schema::max_document_file_bytes);
    if (!read) return auth_error(fmt::format("reading auth script {}: {}", path.string(), read.error().message));
    std::string text = std::move(*read);
    if (!is_valid_utf8(text)) {
        return auth_error(fmt::format("reading auth script {}: stream did not contain valid UTF-8", path.string()));
    }
    return text;
}

// JS_SetPropertyStr takes ownership of the new string whether or not it succeeds, so there is
// nothing to free here. On false the caller reports the exception pending in the context.
bool set_text(JSContext* ctx, JSValueConst object, const char* name, const std::string& value) {
    return JS_SetPropertyStr(ctx, object, name, JS_NewStringLen(ctx, value.data(), value.size())) >= 0;
}

std::optional<EngineError> bind_sender(JSContext* ctx, JSValueConst global, const schema::AuthSender& sender) {
    const auto building = [ctx] {
        return auth_error(fmt::format("building sender: {}", scripting::pending_exception_text(ctx)));
    };
    JSValue object = JS_NewObject(ctx);
    if (JS_IsException(object)) return building();
    bool filled = set_text(ctx, object, "id", sender.id) && set_text(ctx, object, "label", sender.label) &&
                  set_text(ctx, object, "tenant", sender.tenant);
    if (filled && sender.secretRef) filled = set_text(ctx, object, "secretRef", *sender.secretRef);
    if (!filled) {
        JS_FreeValue(ctx, object);
        return building();
    }
    if (auto failed = scripting::set_string_object(ctx, object, "vars", &sender.vars, ErrorKind::Auth)) {
        JS_FreeValue(ctx, object);
        return failed;
    }
    // Ownership of object passes on here even when the call fails, so unlike the earlier error
    // paths this one must not free it.
    if (JS_SetPropertyStr(ctx, global, "__sender", object) < 0) {
        return auth_error(fmt::format("binding sender: {}", scripting::pending_exception_text(ctx)));
    }
    return std::nullopt;
}

std::optional<EngineError> bind_globals(JSContext* ctx, JSValueConst global, ScriptRun& run,
                                        const ScriptInputs& inputs) {
    if (auto failed = scripting::set_string_object(ctx, global, "__env", &inputs.env, ErrorKind::Auth)) return failed;
    if (auto failed = scripting::set_string_object(ctx, global, "__config", &inputs.config, ErrorKind::Auth))
        return failed;
    if (auto failed = scripting::set_string_object(ctx, global, "__secrets", &inputs.secrets, ErrorKind::Auth))
        return failed;
    if (inputs.sender) {
        if (auto failed = bind_sender(ctx, global, *inputs.sender)) return failed;
    }
    if (inputs.org && !set_text(ctx, global, "__org", *inputs.org)) {
        return auth_error(fmt::format("binding org: {}", scripting::pending_exception_text(ctx)));
    }
    return scripting::bind_mrv_functions(ctx, global, run, ErrorKind::Auth);
}

EngineResult<std::string> evaluate(JSRuntime* runtime, JSContext* ctx, ScriptRun& run, const ScriptInputs& inputs) {
    JSValue global = JS_GetGlobalObject(ctx);
    auto bound = bind_globals(ctx, global, run, inputs);
    // Released before bound is looked at, so that the failing path drops the reference too;
    // QuickJS expects such references to be gone when the runtime is freed.
    JS_FreeValue(ctx, global);
    if (bound) return std::move(*bound);

    // Global evaluation gives the value of the last expression, here the promise of the
    // immediately called async function. QuickJS wants a terminating zero after the input, which
    // c_str provides and size does not count.
    JSValue completion =
        JS_Eval(ctx, inputs.program.c_str(), inputs.program.size(), "<auth script>", JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(completion)) return script_error_of(scripting::pending_exception_text(ctx));
    // An empty result is reported as no promise. Otherwise text is the returned JSON for Text, and
    // the error description for Threw and NotText.
    std::optional<Settlement> settled = scripting::settle(runtime, ctx, completion, run);
    JS_FreeValue(ctx, completion);
    if (!settled) return script_error_of("the auth script did not produce a promise");
    switch (settled->end) {
        case Settlement::End::Text: return std::move(settled->text);
        case Settlement::End::Threw:
        case Settlement::End::NotText: return script_error_of(std::move(settled->text));
        case Settlement::End::TimedOut: return run.time_limit_error("auth script");
        case Settlement::End::Cancelled: break;
    }
    return script_error_of("the auth script was cancelled");
}

EngineResult<std::string> run_script(ScriptRun& run, const ScriptInputs& inputs) {
    auto runtime = scripting::sandboxed_runtime(run);
    if (!runtime) return auth_error(runtime.error().display());
    auto context = scripting::sandboxed_context(runtime->get());
    if (!context) {
        // A Script error is reduced to its bare message because auth_error wraps it again; other
        // kinds keep their display text.
        const auto* script = context.error().get_if<EngineError::Script>();
        return auth_error(script ? script->message : context.error().display());
    }
    EngineResult<std::string> outcome = evaluate(runtime->get(), context->get(), run, inputs);
    // A script stopped inside a native call fails with the engine's interruption, or with whatever
    // the script's own code made of it.
    if (run.expired()) outcome = run.time_limit_error("auth script");
    // The teardown order is fixed: fetches are abandoned while the context still exists, then the
    // context goes, then the runtime, since QuickJS needs contexts freed before their runtime.
    run.abandon_fetches(context->get());
    context->reset();
    runtime->reset();
    return outcome;
}

}  // namespace

namespace js {

// Returns a pointer into provider.senders, or null when that is empty. With senders a and b,
// wanting b gives b, while wanting nothing or an unknown id such as c gives a, the first.
const schema::AuthSender* chosen_sender(const schema::AuthProvider& provider, const std::optional<std::string>& wanted) {
    if (provider.senders.empty()) return nullptr;
    if (wanted) {
        for (const schema::AuthSender& sender : provider.senders)
            if (sender.id == *wanted) return &sender;
    }
    return &provider.senders.front();
}

// The script is an argument and not part of the format string, so its braces are copied as they
// stand. The shim and prelude come after the opening of the function and before the script, which
// puts their definitions in its scope.
std::string program_text(std::string_view script) {
    return fmt::format("{}{}\n{}\n\n{}\n{}", head_lines, scripting::FETCH_SHIM, scripting::PRELUDE, script, tail_lines);
}

// Strings are kept as they are, booleans become "true" or "false", and numbers become their JSON
// text, so 12 gives "12". Null, arrays and objects are skipped, yet their names still go into
// keys: a null token fails with token among the keys reported.
EngineResult<AuthOutcome> outcome_from_json(std::string_view text, std::string_view provider_name) {
    schema::Json value;
    auto parsed = schema::parse_json_text(text, "");
    if (!parsed) return auth_error(fmt::format("auth script returned non-JSON: {}", parsed.error().message));
    value = std::move(*parsed);
    if (!value.is_object()) return auth_error(fmt::format("auth provider '{}' must return an object", provider_name));
    AuthOutcome outcome;
    std::optional<std::uint64_t> lifetime;
    std::vector<std::string> keys;
    for (const auto& [name, member] : value.items()) {
        keys.push_back(name);
        // A numeric expiresIn does not become a variable: 3600 sets the lifetime, while 3600.5 and
        // -1 are passed over and leave it empty. The string "3600" fails this test and is stored
        // as an ordinary variable.
        if (name == "expiresIn" && member.is_number()) {
            // Only a whole, non-negative count of seconds is a lifetime; nlohmann reads
            // fractions and exponent forms as floating point.
            if (member.is_number_unsigned()) lifetime = member.get<std::uint64_t>();
            continue;
        }
        if (member.is_string()) {
            outcome.vars[name] = member.get<std::string>();
        } else if (member.is_boolean()) {
            outcome.vars[name] = member.get<bool>() ? "true" : "false";
        } else if (member.is_number()) {
            outcome.vars[name] = member.dump();
        }
    }
    if (!outcome.vars.contains("token")) {
        return auth_error(fmt::format("auth provider '{}' must return a `token` (got keys: {})", provider_name,
                                      fmt::join(keys, ", ")));
    }
    outcome.expires_at = expiry_from_seconds(lifetime);
    return outcome;
}

}  // namespace js

JsAuthResolver::JsAuthResolver(std::shared_ptr<scripting::ScriptEngine> scripts) : scripts_(std::move(scripts)) {}

asio::awaitable<EngineResult<AuthOutcome>> JsAuthResolver::resolve(const schema::AuthProvider& provider,
                                                                  const ResolveContext& context) {
    if (!provider.script) co_return auth_error(fmt::format("provider '{}' has no script", provider.name));
    // The provider comes from the project's documents, so it is downloaded code: the engine runs it
    // only once the user trusts the project (or for a send with no project folder), and asks before
    // it gets here. Its script is read inside the project only, or a file it names elsewhere would
    // come back in the error text of the script it fails as.
    auto placed = schema::project_file(fs::path(context.workspace), *provider.script);
    if (!placed) co_return auth_error(fmt::format("reading auth script: {}", placed.error().message));
    auto text = read_script(placed->path);
    if (!text) co_return std::move(text).error();

    // The initializers follow the field order of ScriptInputs. The env, config and secrets fields
    // share one type, so swapping two of them would still compile.
    ScriptInputs inputs{js::program_text(text.value()), context.env.variables, provider.config, context.secrets,
                        std::nullopt, context.org};
    if (const schema::AuthSender* sender = js::chosen_sender(provider, context.sender)) inputs.sender = *sender;
    std::function<EngineResult<std::string>(ScriptRun&)> work = [inputs = std::move(inputs)](ScriptRun& run) {
        return run_script(run, inputs);
    };
    scripting::Evaluation done = co_await scripts_->run_sandboxed(std::move(work));
    if (!done.outcome) {
        EngineError error = std::move(done.outcome).error();
        // Without log lines the error is returned with its kind unchanged. With lines a and b it
        // becomes an auth error whose text ends in "(log: a | b)".
        if (done.logs.empty()) co_return error;
        co_return auth_error(fmt::format("{} (log: {})", error.display(), fmt::join(done.logs, " | ")));
    }
    co_return js::outcome_from_json(done.outcome.value(), provider.name);
}

}  // namespace morvane::engine::auth
