/*
 * Builds the JavaScript text around user scripts and turns what they return into engine values.
 * hook_wrapper and node_wrapper put a source inside an async function that catches its errors and
 * returns a JSON envelope, which parse_envelope reads. in_user_lines maps positions in error text
 * back to the user's own lines. FETCH_SHIM must run before PRELUDE, which uses fetch, and both
 * before a wrapped script.
 */
#include <morvane/engine/scripting/script_engine.hpp>
#include <morvane/schema/json_text.hpp>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace morvane::engine::scripting {

using schema::Json;

// __fetch resolves to a JSON head and the body as text. The body is already complete by then, so
// text() and json() can be called repeatedly. A 404 answer sets ok to false; only __error throws.
const std::string_view FETCH_SHIM = R"js(const fetch = async (url, init) => {
  const [head, body] = await __fetch(String(url), JSON.stringify(init || {}));
  const answer = JSON.parse(head);
  if (answer.__error) throw new Error("fetch failed: " + answer.__error);
  return {
    status: answer.status,
    ok: answer.status >= 200 && answer.status < 300,
    headers: answer.headers,
    text: async () => body,
    json: async () => JSON.parse(body),
  };
};)js";

namespace {

// The library itself; the bindings it reads follow it in PRELUDE.
constexpr std::string_view prelude_library = R"js(globalThis.__set = {};
const __mrvFmt = (v) => {
  if (typeof v === "string") return v;
  if (v instanceof Error) return String(v);
  try { return JSON.stringify(v); } catch (e) { return String(v); }
};
const __mrvCall = (op, args) => __mrv_op(op, args);
const mrv = {
  fetch,
  env: globalThis.__env || {},
  vars: globalThis.__vars || {},
  secret(name) {
    const value = (globalThis.__secrets || {})[name];
    if (value === undefined || value === null) throw new Error("missing secret: " + name);
    return value;
  },
  setVar(name, value) { globalThis.__set[String(name)] = __mrvFmt(value); },
  log(...args) { __mrv_log(args.map(__mrvFmt).join(" ")); },
  hmac: (algorithm, key, data, encoding) => __mrvCall("hmac", { algorithm, key, data, encoding }),
  sha256: (data, encoding) => __mrvCall("sha256", { data, encoding }),
  base64: {
    encode: (data) => __mrvCall("base64.encode", { data }),
    decode: (data) => __mrvCall("base64.decode", { data }),
  },
  base64url: {
    encode: (data) => __mrvCall("base64url.encode", { data }),
    decode: (data) => __mrvCall("base64url.decode", { data }),
  },
  jwt: {
    decode: (token) => __mrvCall("jwt.decode", { token }),
    sign: (payload, key, options) => __mrvCall("jwt.sign", { payload, key, options }),
  },
};
)js";

}  // namespace

// Assigns onto the existing mrv object, so this text can run again after the globals change
// without redeclaring mrv. Where __request or __response is missing, that property of mrv is left
// as it was.
const std::string_view LIBRARY_BINDINGS = R"js(mrv.env = globalThis.__env || {};
mrv.vars = globalThis.__vars || {};
if (globalThis.__request) mrv.request = JSON.parse(globalThis.__request);
if (globalThis.__response) {
  const response = JSON.parse(globalThis.__response);
  response.json = () => JSON.parse(response.body);
  mrv.response = response;
}
)js";

namespace {
// Must stay above PRELUDE, which views this string's buffer: globals in one source file are
// initialised in order of definition.
const std::string prelude = fmt::format("{}{}", prelude_library, LIBRARY_BINDINGS);
}  // namespace

const std::string_view PRELUDE = prelude;

namespace {

// Closes the try block the wrappers open and relies on their __out and __error. An undefined __out
// is written as null, since JSON.stringify would otherwise drop the key.
constexpr std::string_view catch_and_return = R"js(} catch (e) {
  __error = e === null && __outOfMemory() ? "out of memory" : String(e) + (e && e.stack ? "\n" + e.stack : "");
}
return JSON.stringify({ ok: __error === null, error: __error, out: __out === undefined ? null : __out, set: globalThis.__set });
})()
)js";

// The library (FETCH_SHIM and PRELUDE) is not part of the text: the engine runs it as a script of
// its own, compiled once, and its global declarations are in scope here.
std::string wrap(std::string_view body) {
    // fmt reads only the format string for braces, so those in body and catch_and_return pass
    // through untouched.
    return fmt::format("\n(async () => {{\nconst vars = globalThis.__vars;\nconst env = globalThis.__env;\n{}{}", body,
                       catch_and_return);
}

}  // namespace

// The source becomes the body of an inner async function, so its return value lands in __out. The
// newline after it keeps a trailing // comment from swallowing the closing brackets.
std::string hook_wrapper(std::string_view source) {
    return wrap(fmt::format("\nlet __out = null;\nlet __error = null;\ntry {{\n__out = await (async () => {{\n{}\n}})();\n",
                            source));
}

// The source sits directly in the try block, so the run function it declares is in scope for the
// check and the call. typeof does not throw on an undeclared name, so the explanatory error is
// reached.
std::string node_wrapper(std::string_view source) {
    return wrap(fmt::format(
        "\nconst ctx = {{ env, fetch, mrv }};\nlet __out = null;\nlet __error = null;\ntry {{\n{}\n"
        "if (typeof run !== \"function\") throw new Error(\"script node must define: async function run(vars, ctx)\");\n"
        "__out = await run(vars, ctx);\n",
        source));
}

namespace {

// The engine names the evaluated text so; positions follow as ":line".
constexpr std::string_view script_name = "<script>:";

bool is_frame(std::string_view line) {
    const std::size_t text = line.find_first_not_of(' ');
    return text != std::string_view::npos && line.substr(text).starts_with("at ");
}

}  // namespace

// Errors that are not Script errors, or that carry no position, come back unchanged. wrapper and
// source must be the ones the failing script was built from, or the lines come out wrong.
EngineError in_user_lines(EngineError error, std::string (*wrapper)(std::string_view), std::string_view source) {
    const auto* script = error.get_if<EngineError::Script>();
    if (!script || script->message.find(script_name) == std::string::npos) return error;
    const std::string marked = wrapper("\x01");
    const auto first = static_cast<std::size_t>(std::count(marked.begin(), marked.begin() + marked.find('\x01'), '\n')) + 1;
    const auto count = static_cast<std::size_t>(std::count(source.begin(), source.end(), '\n')) + 1;
    std::string out;
    std::string_view rest = script->message;
    while (true) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        std::string rewritten;
        bool outside = false;
        for (std::size_t at = 0;;) {
            const std::size_t mark = line.find(script_name, at);
            rewritten += line.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at);
            if (mark == std::string_view::npos) break;
            const std::size_t digits = mark + script_name.size();
            std::size_t number = 0;
            const auto [stop, failed] = std::from_chars(line.data() + digits, line.data() + line.size(), number);
            at = static_cast<std::size_t>(stop - line.data());
            // Numbers outside the source stay as written. With no digits after the name, stop
            // equals the start of the number, so only the name is copied and the scan still moves
            // on.
            if (failed != std::errc() || number < first || number >= first + count) {
                outside = outside || failed == std::errc();
                rewritten += line.substr(mark, at - mark);
            } else {
                rewritten += fmt::format("line {}", number - first + 1);
            }
        }
        // Stack frames outside the source are dropped whole, but a message line with such a
        // position is kept.
        if (!(outside && is_frame(line))) {
            if (!out.empty()) out += '\n';
            out += rewritten;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return EngineError(EngineError::Script{std::move(out)});
}

EngineResult<Envelope> parse_envelope(std::string_view text, std::string_view label) {
    Json value;
    auto parsed = schema::parse_json_text(text, "");
    if (!parsed) {
        return EngineError(EngineError::Script{fmt::format("{} returned non-JSON: {}", label, parsed.error().message)});
    }
    value = std::move(*parsed);
    const auto ok = value.is_object() ? value.find("ok") : value.end();
    // A missing or non-boolean ok counts as failure, just like false.
    if (!value.is_object() || ok == value.end() || !ok->is_boolean() || !ok->get<bool>()) {
        const auto error = value.is_object() ? value.find("error") : value.end();
        const std::string reason =
            value.is_object() && error != value.end() && error->is_string() ? error->get<std::string>() : "unknown error";
        return EngineError(EngineError::Script{fmt::format("{}: {}", label, reason)});
    }
    Envelope envelope;
    if (const auto set = value.find("set"); set != value.end() && set->is_object()) {
        for (const auto& [name, member] : set->items())
            if (auto text_value = scalarize(member)) envelope.vars[name] = std::move(*text_value);
    }
    if (const auto out = value.find("out"); out != value.end()) envelope.out = std::move(*out);
    return envelope;
}

// Null gives no value, a string its bare text, and the rest compact JSON, so [1, 2] becomes [1,2].
// Invalid UTF-8 is replaced, where dump would throw by default.
std::optional<std::string> scalarize(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An object yields one variable per non-null member. Another non-null value becomes one variable
// called name: 7 with name "n" gives n = "7".
schema::TextMap json_to_vars(Json value, std::string_view name) {
    schema::TextMap vars;
    if (value.is_null()) return vars;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            if (auto text = scalarize(member)) vars[key] = std::move(*text);
        return vars;
    }
    if (auto text = scalarize(value)) vars[std::string(name)] = std::move(*text);
    return vars;
}

// When there are logs, the result is a Script error whatever kind came in: "boom" with logs a and
// b reads "boom (log: a | b)".
EngineError with_logs(EngineError error, const std::vector<std::string>& logs) {
    if (logs.empty()) return error;
    const auto* script = error.get_if<EngineError::Script>();
    std::string message = script ? script->message : error.display();
    message += fmt::format(" (log: {})", fmt::join(logs, " | "));
    return EngineError(EngineError::Script{std::move(message)});
}

std::vector<protocol::ScriptLog> label_logs(std::string_view source, std::vector<std::string> lines) {
    std::vector<protocol::ScriptLog> labelled;
    labelled.reserve(lines.size());
    for (std::string& line : lines) labelled.push_back({std::string(source), std::move(line)});
    return labelled;
}

}  // namespace morvane::engine::scripting
