/*
 * Executes a single chain node and reports what it produced and which output ports become active.
 * exec_node switches on the node type: request nodes go through send_with_retry and then
 * extraction and tests, script nodes run in the script engine, and the remaining types mostly work
 * on the variables with the small helpers above it. Two kinds of failure are kept apart: a
 * returned EngineError means the node could not be executed, while out.error marks a node that ran
 * but whose checks did not hold. Logs and assertion results also travel through out, beside the
 * returned NodeResult.
 */
#include <algorithm>
#include <charconv>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "morvane/engine/chain/conditions.hpp"
#include "morvane/engine/chain/math.hpp"
#include "morvane/engine/chain/pipeline.hpp"
#include "morvane/engine/chain/run.hpp"
#include "morvane/engine/chain/transform.hpp"
#include "morvane/engine/dynamic_utility.hpp"
#include "morvane/engine/scripting/script_engine.hpp"
#include "morvane/schema/json_text.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine {

namespace asio = boost::asio;
using chain::Active;
using schema::ChainNodeKind;
using schema::TextMap;

namespace {

// A key that is present with an empty value returns that empty value; the fallback covers only a
// missing key.
std::string config_or(const schema::ChainNode& node, const std::string& key, std::string fallback) {
    const auto found = node.config.find(key);
    return found == node.config.end() ? std::move(fallback) : found->second;
}

std::string variable_or_empty(const TextMap& variables, const std::string& name) {
    const auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
}

// An optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> unsigned_ms(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // The second sign test refuses input such as "++5" once one plus has been removed. "+250"
    // gives 250, while "2.5" fails below because the point is left unread.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Suspends the coroutine without blocking its thread. The cap is applied before the conversion to
// milliseconds, so a huge configured value waits for max_pause_ms at most.
asio::awaitable<void> pause_ms(std::uint64_t ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(std::min(ms, chain::max_pause_ms)));
    co_await timer.async_wait(asio::use_awaitable);
}

// Returns the list held in one variable with the value of another appended, and leaves both
// variables untouched. With [1] in the list variable, an item of 2 gives [1,2], while an item of
// abc, which is not JSON, is appended as a string and gives [1,"abc"]. A list variable that is
// missing or holds something other than an array starts a new list.
std::string aggregate(const TextMap& variables, const std::string& from, const std::string& into) {
    schema::Json list = schema::parse_json_or_discarded(variable_or_empty(variables, into));
    if (!list.is_array()) list = schema::Json::array();
    const std::string item_text = variable_or_empty(variables, from);
    schema::Json item = schema::parse_json_or_discarded(item_text);
    if (item.is_discarded()) item = item_text;
    list.push_back(std::move(item));
    try {
        return list.dump();
    } catch (const schema::Json::exception&) {
        // A list that cannot be serialized comes back as an empty array, without the earlier
        // items, so the result is still JSON text.
        return "[]";
    }
}

std::string ambiguity(const schema::ChainNode& node, const std::vector<std::string>& ids) {
    return fmt::format(
        "assert node '{}' is downstream of {} request nodes ({}) — it cannot know which response to check. Give each "
        "request its own assert node, or move this one onto a single branch",
        node.id, ids.size(), fmt::join(ids, ", "));
}

// The messages of the checks that failed, joined; nothing when every check passed.
std::optional<std::string> failed_checks(const std::vector<chain::AssertionResult>& results) {
    std::vector<std::string> messages;
    for (const chain::AssertionResult& result : results)
        if (result.message) messages.push_back(*result.message);
    if (messages.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(messages, "; "));
}

}  // namespace

// Shared by request nodes and pipeline steps, so both judge a response in the same way. The
// variables are taken by value because the scope keeps them, and the cookies are fetched only when
// at least one test reads a cookie. A failed test is reported in the results, not as an error; the
// caller decides what it means.
std::vector<chain::AssertionResult> Engine::run_request_tests(const std::vector<schema::Assertion>& tests,
                                                              std::shared_ptr<const protocol::EngineResponse> response,
                                                              TextMap variables, const TextMap& secrets,
                                                              std::vector<schema::DeclaredResponse> declared) const {
    if (tests.empty()) return {};
    chain::AssertionScope scope;
    scope.variables = std::move(variables);
    scope.secrets = chain::secrets_named(tests, secrets);
    if (std::any_of(tests.begin(), tests.end(), [](const auto& test) { return test.source == schema::AssertSource::Cookie; }))
        scope.cookies = cookies();
    scope.declared = std::move(declared);
    scope.response = std::move(response);
    return chain::evaluate_assertions_with(tests, scope);
}

// Sends the request until send_with_auth returns a response or the attempts run out. A response
// ends the loop whatever its status; only an EngineError leads to another attempt. Since the send
// consumes its arguments, each attempt gets fresh copies of the same request, environment and
// context.
asio::awaitable<EngineResult<protocol::EngineResponse>> Engine::send_with_retry(const schema::ChainNode& node,
                                                                               const schema::Request& request,
                                                                               schema::Environment env,
                                                                               const chain::ChainSendCtx& ctx,
                                                                               bool& retried) {
    // The cap comes before the addition, so a very large retry value cannot wrap round to zero
    // attempts. A retry of 2 means up to three sends with at most two pauses; no retry value means
    // one send.
    const std::uint32_t attempts = std::min(node.ports.retry.value_or(0), chain::max_retries) + 1;
    std::optional<EngineError> last;
    for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
        // Named copies: GCC 12 can destroy a temporary argument of a co_await twice.
        schema::Request one = request;
        schema::Environment one_env = env;
        SendCtx one_ctx = ctx.auth;
        std::vector<schema::RouteMatcher> routes = ctx.routes;
        auto sent = co_await send_with_auth(std::move(one), std::move(one_env), std::move(one_ctx), std::move(routes));
        if (sent) {
            retried = attempt > 0;
            co_return std::move(sent).value();
        }
        EngineError error = std::move(sent).error();
        // An unresolved variable ends the loop at once, since the next attempt would start from
        // the same environment. The node id is added to the location so that the message points
        // into the chain.
        if (const auto* unresolved = error.get_if<EngineError::UnresolvedVariable>()) {
            co_return EngineError(EngineError::UnresolvedVariable{
                unresolved->name, fmt::format("{} (chain node '{}')", unresolved->location, node.id)});
        }
        last = std::move(error);
        if (attempt + 1 < attempts && node.ports.retryDelayMs) co_await pause_ms(*node.ports.retryDelayMs);
    }
    retried = false;
    // There is at least one attempt, and one that does not return has stored its error, so last is
    // set here.
    co_return std::move(*last);
}

// Values for later use go into result.produced, and the active ports start as all, so only the
// types that choose a branch narrow them. The target is taken by value because an assert node
// moves the response out of it. Set is the one case that also assigns into variables directly.
asio::awaitable<EngineResult<chain::NodeResult>> Engine::exec_node(chain::AssertTarget target,
                                                                   const schema::ChainNode& node, TextMap& variables,
                                                                   std::string env_name,
                                                                   const chain::ChainSendCtx& ctx, chain::NodeOut& out,
                                                                   const schema::Request* request,
                                                                   std::int64_t iteration) {
    chain::NodeResult result{{}, std::nullopt, Active::all()};
    switch (node.type) {
    case ChainNodeKind::Request: {
        if (!request) {
            co_return EngineError(
                EngineError::Pipeline{fmt::format("chain node '{}' (unresolved request)", node.id)});
        }
        schema::Environment env{std::move(env_name), variables};
        auto sent = co_await send_with_retry(node, *request, std::move(env), ctx, out.retried);
        if (!sent) co_return std::move(sent).error();
        protocol::EngineResponse response = std::move(sent).value();
        // Script variables go in first, so an extraction with the same name replaces them.
        result.produced = response.script_vars;
        for (const protocol::ScriptLog& log : response.script_logs) out.logs.push_back(log.message);
        // Built once and used for all the extractions. The response must stay in place until that
        // loop ends, because extract_value reads both.
        const path::ParsedBody body(response.body);
        for (const schema::Extraction& extraction : node.extract) {
            auto value = pipeline::extract_value(extraction, response, body);
            if (!value) co_return std::move(value).error();
            result.produced.insert_or_assign(extraction.var, std::move(value).value());
        }
        // The request's own tests judge the step as they judge a send of it alone: a failed one
        // fails the step, as a failed check of an assert node does, and the run goes on.
        if (request->tests && !request->tests->empty()) {
            // The response is moved into shared ownership for the tests and moved back afterwards,
            // which avoids copying the body. Nothing may read response between the two moves.
            auto held = std::make_shared<protocol::EngineResponse>(std::move(response));
            out.assertions = run_request_tests(*request->tests, held, variables, secrets_of(ctx.auth));
            response = std::move(*held);
            if (auto failed = failed_checks(out.assertions)) out.error = std::move(failed);
        }
        result.response = std::move(response);
        break;
    }
    case ChainNodeKind::Input:
        result.produced[config_or(node, "var", "value")] = chain::resolve(config_or(node, "value", ""), variables);
        break;
    case ChainNodeKind::Environment: {
        const std::string key = config_or(node, "key", "");
        result.produced[config_or(node, "var", key)] = variable_or_empty(variables, key);
        break;
    }
    case ChainNodeKind::Math: {
        const std::string expression = chain::resolve(config_or(node, "expr", ""), variables);
        // Only text that cannot be parsed fails the node. An expression such as 1/0 still
        // evaluates, and the variable then holds the text inf.
        const std::optional<double> number = chain::eval_number(expression);
        if (!number) {
            co_return EngineError(EngineError::Extraction{
                fmt::format("math node '{}': cannot evaluate '{}'", node.id, expression)});
        }
        result.produced[config_or(node, "var", "result")] = chain::format_number(*number);
        break;
    }
    case ChainNodeKind::Transform: {
        const std::string input = chain::resolve(config_or(node, "expr", ""), variables);
        result.produced[config_or(node, "var", "result")] =
            chain::transform(config_or(node, "op", "trim"), input, node.config);
        break;
    }
    case ChainNodeKind::Generator:
        // A generator node without a utility produces nothing and still succeeds.
        if (node.utility) {
            auto value = dynamic::eval_utility(*node.utility, iteration);
            if (!value) co_return std::move(value).error();
            result.produced[node.utility->var] = std::move(value).value();
        }
        break;
    case ChainNodeKind::Set:
        for (const schema::SetField& field : node.fields) {
            std::string value = chain::resolve(field.value, variables);
            // Stored at once so that later fields see it: if the first field sets a to 1, a second
            // field that refers to a resolves with 1.
            variables.insert_or_assign(field.var, value);
            result.produced.insert_or_assign(field.var, std::move(value));
        }
        break;
    case ChainNodeKind::Aggregate: {
        const std::string into = config_or(node, "intoVar", "items");
        result.produced[into] = aggregate(variables, config_or(node, "fromVar", ""), into);
        break;
    }
    case ChainNodeKind::Script: {
        // The cast gives null both when there is no engine and when it is of another type, and
        // either way the node reports that scripts are unavailable.
        auto* sandbox = dynamic_cast<scripting::ScriptEngine*>(scripts_.get());
        if (!sandbox) co_return EngineError(EngineError::NotImplemented{"script nodes need the script engine"});
        scripting::ScriptBindings bindings;
        bindings.variables = variables;
        bindings.environment = variables;
        // Secrets are looked up by node id, so the script receives just the entry listed for this
        // node, or none.
        if (const auto secrets = ctx.script_secrets.find(node.id); secrets != ctx.script_secrets.end()) {
            bindings.secrets = secrets->second;
        }
        const std::string source = node.script.value_or("");
        std::string program = scripting::node_wrapper(source);
        std::string label = "script node";
        scripting::Evaluation evaluation = co_await sandbox->evaluate(std::move(program), label, std::move(bindings));
        // The script runs inside the text that node_wrapper puts around it, so an error needs the
        // wrapper and the original source to be placed in the user's own lines. The logs are
        // attached to the error because the copy into out.logs further down is reached only on
        // success.
        auto positioned = [&](EngineError error) {
            return scripting::with_logs(scripting::in_user_lines(std::move(error), &scripting::node_wrapper, source),
                                        evaluation.logs);
        };
        if (!evaluation.outcome) co_return positioned(std::move(evaluation.outcome).error());
        auto envelope = scripting::parse_envelope(evaluation.outcome.value(), label);
        if (!envelope) co_return positioned(std::move(envelope).error());
        result.produced = std::move(envelope->vars);
        // Values from the script's output are added after its vars and win when the names match.
        for (auto& [name, value] : scripting::json_to_vars(std::move(envelope->out), config_or(node, "var", "result"))) {
            result.produced.insert_or_assign(name, std::move(value));
        }
        out.logs.insert(out.logs.end(), evaluation.logs.begin(), evaluation.logs.end());
        break;
    }
    case ChainNodeKind::Assert: {
        // With several possible responses no check is run at all: the node reports the ambiguity
        // and takes the fail port, and the chain gets a result rather than an EngineError.
        if (const auto* ambiguous = std::get_if<chain::AssertTarget::Ambiguous>(&target.kind)) {
            out.error = ambiguity(node, ambiguous->node_ids);
            result.active = Active::ports("fail");
            break;
        }
        chain::AssertionScope scope;
        scope.variables = variables;
        scope.cookies = cookies();
        // Without a response in the target, scope.response stays empty and the assertions are
        // still evaluated.
        if (auto* response = std::get_if<protocol::EngineResponse>(&target.kind)) {
            scope.response = std::make_shared<const protocol::EngineResponse>(std::move(*response));
        }
        out.assertions = chain::evaluate_assertions_with(node.assertions, scope);
        out.error = failed_checks(out.assertions);
        result.active = Active::ports(out.error ? "fail" : "pass");
        break;
    }
    case ChainNodeKind::Condition:
        result.active =
            Active::ports(chain::eval_condition(chain::resolve(config_or(node, "expr", ""), variables)) ? "true"
                                                                                                        : "false");
        break;
    case ChainNodeKind::Router:
        // Rules are tried in order and the first match wins, so a rule placed after a broader one
        // may never be reached. When no rule matches, no port becomes active.
        result.active = Active::none();
        for (const schema::BranchRule& rule : node.rules) {
            if (chain::rule_matches(rule, variables)) {
                result.active = Active::ports(rule.port);
                break;
            }
        }
        break;
    // Executing the loop node itself activates only its done port.
    case ChainNodeKind::Loop: result.active = Active::ports("done"); break;
    case ChainNodeKind::Merge:
    case ChainNodeKind::Split: break;
    case ChainNodeKind::Delay: {
        // A missing, malformed or zero delay passes straight through without an error. The setting
        // is read as written, without resolving variables in it.
        const auto ms = unsigned_ms(config_or(node, "ms", ""));
        if (ms && *ms > 0) co_await pause_ms(*ms);
        break;
    }
    }
    co_return result;
}

}  // namespace morvane::engine
